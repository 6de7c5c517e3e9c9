/*
 * Parses command-line flags the way Go's flag package does. Each definition wraps a variable in a
 * FlagValue and registers it through Define in formal_, together with its default as text. Parse
 * copies the arguments into args_ and calls ParseOne until the flags end, so what is left in args_
 * is the positional arguments. Flags that were set are also recorded in actual_, which Visit
 * walks. Parse errors are printed with the usage text before they are returned, so flags must be
 * defined, and any custom output or usage hook installed, before parsing.
 */
#include "internal/base/flag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/duration.h"
#include "internal/base/quote.h"
#include "internal/base/strconv.h"

namespace kavri::base {

// ExitStatus tells this apart from real errors, so asking for help exits with 0 and not 2.
const Error kErrHelp = Error::Sentinel("flag: help requested");

namespace {

// The value errors Go's flag package reports in place of strconv's.
const Error kErrParse = Error::New("parse error");
const Error kErrOutOfRange = Error::New("value out of range");

// Reduces a number parser's error to one of the two short texts above; whatever is not a range
// error becomes "parse error".
Error NumError(const Error& err) {
  if (Is(err, kErrRange)) return kErrOutOfRange;
  return kErrParse;
}

// Like the other value classes here, it only borrows the variable, which must stay alive as long
// as the flag is used.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Status Set(std::string_view s) override {
    *p_ = std::string(s);
    return Ok();
  }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Status Set(std::string_view s) override {
    Result<bool> v = ParseBool(s);
    // Returning before the assignment leaves the variable at its old value when the text is bad;
    // the numeric classes do the same.
    if (!v) return Fail(kErrParse);
    *p_ = *v;
    return Ok();
  }
  bool IsBool() const override { return true; }
  // With no type word, the help shows just the flag's name unless the usage text back-quotes one.
  std::string TypeName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }

 private:
  bool* p_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Status Set(std::string_view s) override {
    Result<int64_t> v = ParseInt(s, 0, 64);
    if (!v) return Fail(NumError(v.error()));
    *p_ = *v;
    return Ok();
  }
  std::string TypeName() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }

 private:
  int64_t* p_;
};

class UintValue : public FlagValue {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Status Set(std::string_view s) override {
    Result<uint64_t> v = ParseUint(s, 0, 64);
    if (!v) return Fail(NumError(v.error()));
    *p_ = *v;
    return Ok();
  }
  std::string TypeName() const override { return "uint"; }
  std::string ZeroText() const override { return "0"; }

 private:
  uint64_t* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  std::string String() const override { return FormatDuration(*p_); }
  Status Set(std::string_view s) override {
    Result<Duration> v = ParseDuration(s);
    // Every failure is reported as a parse error here, without the range case that NumError
    // separates.
    if (!v) return Fail(kErrParse);
    *p_ = *v;
    return Ok();
  }
  std::string TypeName() const override { return "duration"; }
  // Defaults compares this with the default's text, so it has to match what String() gives for
  // zero, or the help would show a needless default.
  std::string ZeroText() const override { return "0s"; }

 private:
  Duration* p_;
};

class FloatValue : public FlagValue {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  std::string String() const override { return FormatFloat(*p_, 'g'); }
  Status Set(std::string_view s) override {
    Result<double> v = ParseFloat(s);
    if (!v) return Fail(NumError(v.error()));
    *p_ = *v;
    return Ok();
  }
  std::string TypeName() const override { return "float"; }
  std::string ZeroText() const override { return "0"; }

 private:
  double* p_;
};

// Loops because write may accept only part of the text, and retries when a signal interrupts it.
// Any other error drops the rest, as there is nowhere left to report it.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Go's UnquoteUsage: a back-quoted word in the help names the value (and
// loses its quotes); otherwise the value's type word.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  const std::string& usage = f.usage;
  const size_t i = usage.find('`');
  if (i != std::string::npos) {
    const size_t j = usage.find('`', i + 1);
    // "write to `file` now" gives the name "file" and the help "write to file now". A lone back
    // quote has no partner, so the text stays as it is and the type word is used.
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  return {f.value->TypeName(), usage};
}

// Scans left to right and doesn't look again at inserted text, so a replacement may contain the
// pattern, as the newline indent in Defaults does. The pattern must not be empty, or pos would
// never advance.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t i = s.find(from, pos);
    if (i == std::string_view::npos) break;
    out += s.substr(pos, i - pos);
    out += to;
    pos = i + from.size();
  }
  out += s.substr(pos);
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

// Registers one flag. Here owned is null when the caller keeps the value object, as in Var;
// otherwise it and value point to the same object. A bad or repeated name is a programming error
// and aborts.
void FlagSet::Define(std::unique_ptr<FlagValue> owned, FlagValue* value, std::string_view name,
                     std::string_view usage) {
  std::string key(name);
  // ParseOne could not reach such names: it rejects a name starting with '-' and cuts one at '='.
  if (key.empty() || key[0] == '-' || key.find('=') != std::string::npos) {
    Output(fmt::format("flag {} begins with - or contains =\n", Quote(key)));
    std::abort();
  }
  if (formal_.contains(key)) {
    Output(name_.empty() ? fmt::format("flag redefined: {}\n", key)
                         : fmt::format("{} flag redefined: {}\n", name_, key));
    std::abort();
  }
  if (owned) owned_values_.push_back(std::move(owned));
  // The default's text is taken from the variable now, so later changes to the variable don't
  // alter the help.
  formal_[key] = Flag{key, std::string(usage), value, value->String()};
}

// Allocates a variable that the set owns. A shared_ptr<void> still destroys the object as its real
// type, so one vector can hold them all, and the raw pointer stays valid when the vector grows.
template <typename T>
static T* Store(std::vector<std::shared_ptr<void>>& storage) {
  auto p = std::make_shared<T>();
  T* raw = p.get();
  storage.push_back(std::move(p));
  return raw;
}

// The returned pointer belongs to the set and holds the default until parsing or Set changes it.
// The other pointer-returning definitions work alike.
std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  auto* p = Store<std::string>(storage_);
  StringVar(p, name, def, usage);
  return p;
}
bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  auto* p = Store<bool>(storage_);
  BoolVar(p, name, def, usage);
  return p;
}
int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) {
  auto* p = Store<int64_t>(storage_);
  IntVar(p, name, def, usage);
  return p;
}
uint64_t* FlagSet::Uint(std::string_view name, uint64_t def, std::string_view usage) {
  auto* p = Store<uint64_t>(storage_);
  UintVar(p, name, def, usage);
  return p;
}
Duration* FlagSet::DurationFlag(std::string_view name, Duration def, std::string_view usage) {
  auto* p = Store<Duration>(storage_);
  DurationVar(p, name, def, usage);
  return p;
}
double* FlagSet::Float(std::string_view name, double def, std::string_view usage) {
  auto* p = Store<double>(storage_);
  FloatVar(p, name, def, usage);
  return p;
}

// The default must be stored before Define runs, because Define reads the default's text back
// through the value object. This holds for each typed variant below.
void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage) {
  *p = std::string(def);
  auto v = std::make_unique<StringValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, name, usage);
}
void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<BoolValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, name, usage);
}
void FlagSet::IntVar(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<IntValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, name, usage);
}
void FlagSet::UintVar(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<UintValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, name, usage);
}
void FlagSet::DurationVar(Duration* p, std::string_view name, Duration def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<DurationValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, name, usage);
}
void FlagSet::FloatVar(double* p, std::string_view name, double def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<FloatValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, name, usage);
}
// The caller keeps ownership, so the value must outlive its use by the set; its current text
// becomes the default.
void FlagSet::Var(FlagValue* value, std::string_view name, std::string_view usage) {
  Define(nullptr, value, name, usage);
}

// Passing an empty function goes back to standard error.
void FlagSet::SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

void FlagSet::Output(std::string_view text) const {
  if (out_) {
    out_(text);
  } else {
    WriteStderr(text);
  }
}

void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  Output(name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [key, f] : formal_) {
    std::string b = "  -" + f.name;
    auto [name, usage] = UnquoteUsage(f);
    if (!name.empty()) {
      b += ' ';
      b += name;
    }
    // A one-letter flag with no value word keeps its help on the same line.
    if (b.size() <= 4) {
      // "  -v" is exactly four characters; "  -n int" is longer, so its help moves to an indented
      // line of its own.
      b += '\t';
    } else {
      b += "\n    \t";
    }
    b += ReplaceAll(usage, "\n", "\n    \t");
    // An int flag with default 0 shows no default, while one with 5 ends in "(default 5)".
    if (f.def_value != f.value->ZeroText()) {
      b += f.value->QuoteDefault() ? fmt::format(" (default {})", Quote(f.def_value))
                                   : fmt::format(" (default {})", f.def_value);
    }
    out += b;
    out += '\n';
  }
  return out;
}

void FlagSet::PrintDefaults() const { Output(Defaults()); }

// Prints the message and the usage, then returns the same message as an error, so callers need not
// print it again.
Error FlagSet::Failf(std::string msg) {
  Output(msg + "\n");
  Usage();
  return Error::New(std::move(msg));
}

// Handles one argument: true means a flag was consumed and there may be more, false means the
// flags have ended and args_ holds the rest.
Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, since erasing the front of args_ would invalidate a reference.
  const std::string s = args_.front();
  // A lone "-" or a word without a dash ends the flags and stays in args_ as a positional
  // argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Failf("bad flag syntax: " + s));

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first '=' only, so "-o=a=b" sets o to "a=b".
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the set doesn't define the name itself, so a program may have its own -h
    // or -help.
    if (name == "help" || name == "h") {
      Usage();
      return Fail(kErrHelp);
    }
    return Fail(Failf("flag provided but not defined: -" + name));
  }
  Flag& flag = it->second;
  // For "-v false" this sets v to true and leaves "false" behind, which then ends the flags as a
  // positional argument.
  if (flag.value->IsBool()) {
    // A bool takes its value only after "=".
    if (has_value) {
      if (Status st = flag.value->Set(value); !st) {
        return Fail(Failf(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, st.error())));
      }
    } else if (Status st = flag.value->Set("true"); !st) {
      return Fail(Failf(fmt::format("invalid boolean flag {}: {}", name, st.error())));
    }
  } else {
    // The next argument is taken even if it starts with a dash, so "-n -5" works. "-n=" already
    // has a value, an empty one, and takes nothing.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail(Failf("flag needs an argument: -" + name));
    if (Status st = flag.value->Set(value); !st) {
      return Fail(Failf(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, st.error())));
    }
  }
  // Recorded only once the value was accepted. A repeated flag calls Set again, so for the
  // built-in types the last one wins.
  actual_[name] = &flag;
  return true;
}

// Stops at the first error; flags handled before it keep their new values, and parsed_ is true
// even then.
Status FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  while (true) {
    Result<bool> seen = ParseOne();
    if (!seen) return Fail(seen.error());
    if (!*seen) return Ok();
  }
}

// Gives -1 when parsing succeeded and the program should go on, 0 after a help request and 2 for
// any other error.
int FlagSet::ExitStatus(const Status& parse_result) {
  if (parse_result) return -1;
  return Is(parse_result.error(), kErrHelp) ? 0 : 2;
}

// Returns only on success; the reason for an exit has already been printed during parsing.
void FlagSet::ParseOrExit(std::span<const std::string> args) {
  const Status st = Parse(args);
  if (!st) std::exit(ExitStatus(st));  // NOLINT(concurrency-mt-unsafe): at start-up, before any thread
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOrExit(args);
}

// Null if the flag isn't defined; otherwise a pointer into the set's own table.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(std::string(name));
  return it == formal_.end() ? nullptr : &it->second;
}

// Sets a flag from code. Unlike parsing, it prints nothing and hands back the value's own error;
// on success the flag counts as set for Visit.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(std::string(name));
  if (it == formal_.end()) return Fail(Errorf("no such flag -{}", name));
  if (Status st = it->second.value->Set(value); !st) return st;
  actual_[it->first] = &it->second;
  return Ok();
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

// Covers only flags that were set, including those set to a value equal to their default.
void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : actual_) fn(*f);
}

}  // namespace kavri::base
