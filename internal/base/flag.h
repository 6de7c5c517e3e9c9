// Command-line flags with Go's flag package behaviour:
// - "-name", "--name", "-name=value", "-name value"; a bool flag takes a
//   value only after "=" ("-b false" sets b and leaves "false" as the
//   first positional argument);
// - parsing stops at the first non-flag ("-" alone is one) and after "--";
// - "-h" / "-help" (unless defined) print the usage and give kErrHelp;
// - an error prints its message and the usage, e.g.
//   "flag provided but not defined: -x".
// Parse never exits: the caller decides. ParseOrExit gives Go's exiting
// behaviour in one line (status 0 after help, 2 after an error).
//
//   FlagSet fs("kavri-agent");
//   std::string* coord = fs.String("coord", "http://127.0.0.1:8080", "coordination server URL");
//   int64_t* mtu = fs.Int("mtu", 0, "tunnel MTU");
//   fs.ParseOrExit(argc, argv);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kavri::base {

// "flag: help requested": Parse's result for -h / -help.
extern const Error kErrHelp;

// A flag's value. Implement it for custom flag types.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The current value as text (the default shown in the usage is this
  // text at definition time).
  virtual std::string String() const = 0;
  // Sets from text; the error's text follows "invalid value "x" for flag
  // -name: ".
  virtual Status Set(std::string_view text) = 0;
  // True for flags that need no value ("-v" means "-v=true").
  virtual bool IsBool() const { return false; }
  // The word after the flag name in the usage ("string", "int", ...); a
  // back-quoted word in the help text wins. Empty for bools.
  virtual std::string TypeName() const { return "value"; }
  // The text of this type's zero value; the usage shows "(default ...)"
  // only when the default differs from it.
  virtual std::string ZeroText() const { return ""; }
  // True if the default is shown quoted (strings).
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  FlagValue* value;
  std::string def_value;  // value->String() when defined
};

class FlagSet {
 public:
  // `name` heads the default usage: "Usage of <name>:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Definitions. The returned storage lives as long as the set. Defining a
  // name twice is a programming error: it prints "<set> flag redefined:
  // <name>" and aborts.
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t def, std::string_view usage);
  uint64_t* Uint(std::string_view name, uint64_t def, std::string_view usage);
  Duration* DurationFlag(std::string_view name, Duration def, std::string_view usage);
  double* Float(std::string_view name, double def, std::string_view usage);
  // The same, storing into caller-owned variables, which get `def` now.
  void StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void UintVar(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage);
  void DurationVar(Duration* p, std::string_view name, Duration def, std::string_view usage);
  void FloatVar(double* p, std::string_view name, double def, std::string_view usage);
  // A custom value; the caller keeps `value` alive as long as the set.
  void Var(FlagValue* value, std::string_view name, std::string_view usage);

  // Parses the arguments after the program or command name. On an error
  // the message and the usage have been written to the output; kErrHelp
  // after -h / -help. Flags parsed before an error keep their values.
  Status Parse(std::span<const std::string> args);
  Status Parse(const std::vector<std::string>& args) { return Parse(std::span<const std::string>(args)); }
  // Go's exiting behaviour: Parse, then exit 0 after help and 2 after an
  // error.
  void ParseOrExit(std::span<const std::string> args);
  void ParseOrExit(const std::vector<std::string>& args) { ParseOrExit(std::span<const std::string>(args)); }
  // argv[1..argc) of main.
  void ParseOrExit(int argc, char** argv);
  // The exit status Go's exiting flag set would use for Parse's result:
  // -1 for success, 0 for kErrHelp, 2 for any other error.
  static int ExitStatus(const Status& parse_result);

  bool Parsed() const { return parsed_; }
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, "" past the end.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  // The number of flags that were set.
  size_t NFlag() const { return actual_.size(); }

  // The flag, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // True if the flag was set by Parse or Set.
  bool IsSet(std::string_view name) const { return actual_.contains(std::string(name)); }
  // Sets a flag as if parsed; "no such flag -x" for an unknown name.
  Status Set(std::string_view name, std::string_view value);
  // Flags in name order: every one, or only those that were set.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  const std::string& Name() const { return name_; }
  // Where messages and usage go (standard error by default).
  void SetOutput(std::function<void(std::string_view)> out);
  void Output(std::string_view text) const;
  // Replaces the usage printer (default: "Usage of <name>:" and the
  // defaults; "Usage:" for an unnamed set).
  void SetUsage(std::function<void()> usage);
  void Usage() const;
  // One entry per flag, sorted by name, in Go's layout.
  void PrintDefaults() const;
  // PrintDefaults' text.
  std::string Defaults() const;

 private:
  void Define(std::unique_ptr<FlagValue> owned, FlagValue* value, std::string_view name, std::string_view usage);
  // Parses one flag; true if one was consumed.
  Result<bool> ParseOne();
  Error Failf(std::string msg);

  std::string name_;
  std::map<std::string, Flag> formal_;
  std::map<std::string, const Flag*> actual_;
  std::vector<std::unique_ptr<FlagValue>> owned_values_;
  std::vector<std::shared_ptr<void>> storage_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::function<void(std::string_view)> out_;
  std::function<void()> usage_;
};

}  // namespace kavri::base
