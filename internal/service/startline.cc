// The service's start line as systemd has loaded it, or a refusal.
#include "internal/service/startline.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/service/paths.h"
#include "internal/service/rootfile.h"

namespace kavri::service {

namespace {

constexpr size_t kMaxFileBytes = 1 << 20;

bool NameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }
bool ValidName(std::string_view s) {
  return !s.empty() && NameStart(s[0]) && std::all_of(s.begin(), s.end(), NameChar);
}
// systemd's white space, at which it splits a variable's value.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// The words of a variable's value as systemd splits it for a "$NAME" word:
// white space separates, quotes group. A backslash, which systemd reads
// by rules of its own, and an unclosed quote are refused.
base::Result<std::vector<std::string>> Words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  bool inWord = false;
  for (char c : s) {
    if (c == '\\') return base::Failf("a backslash, which is not read here");
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
      continue;
    }
    if (Blank(c)) {
      if (inWord) words.push_back(std::move(cur));
      cur.clear();
      inWord = false;
      continue;
    }
    cur += c;
    inWord = true;
  }
  if (quote != 0) return base::Failf("a quote is not closed");
  if (inWord) words.push_back(std::move(cur));
  return words;
}

// A variable's value and where it was set.
struct Var {
  std::string value;
  std::string from;
};
using Env = std::map<std::string, Var>;

std::string Unset(std::string_view name) {
  return fmt::format(
      "the start line takes ${}, which neither Environment= nor an environment file of the unit sets: systemd "
      "would give it a value of its own or of its manager's environment (set-environment), which is not read here",
      name);
}

// The value systemd puts in for a variable the unit does not set, where it
// is exactly known: a name of ours (which systemd never sets for a service)
// that the manager's environment does not hold is empty (a unit with a PAM
// session or PassEnvironment= is refused before). Units of earlier installs take
// $KAVRI_AGENT_FLAGS without setting it. Anything else is refused.
base::Result<Var> NotSetByTheUnit(std::string_view name, const LoadedService& unit) {
  const bool managerHolds = std::any_of(unit.managerEnvironment.begin(), unit.managerEnvironment.end(),
                                        [&](const std::string& a) { return a.starts_with(std::string(name) + "="); });
  if (!unit.managerAsked || !name.starts_with("KAVRI_") || managerHolds) {
    return base::Fail(base::Error::New(Unset(name)));
  }
  return Var{"", "no setting (empty)"};
}

// "${NAME}" replaced by its value, "$$" by "$"; any other "$" is refused.
base::Result<std::string> Dollars(std::string_view s, const Env& env, const LoadedService& unit) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$') {
      out += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    const size_t close = s.find('}', i);
    if (i + 1 < s.size() && s[i + 1] == '{' && close != std::string_view::npos &&
        ValidName(s.substr(i + 2, close - i - 2))) {
      const std::string name(s.substr(i + 2, close - i - 2));
      auto it = env.find(name);
      if (it == env.end()) {
        auto none = NotSetByTheUnit(name, unit);
        if (!none) return base::Fail(none.error());
        out += none->value;
      } else {
        out += it->second.value;
      }
      i = close;
      continue;
    }
    return base::Failf("a \"$\" that is not \"$$\", \"${{NAME}}\" or a whole word \"$NAME\", which is not read here");
  }
  return out;
}

// The assignments of an environment file as systemd reads them, in the
// plain form: NAME=value, the value bare or wholly in one kind of quotes.
// A line break is a line feed or a carriage return; a comment ("#" or ";"
// first on its line) runs to the next line break that no backslash
// escapes. A NUL, a byte-order mark, invalid UTF-8, a backslash, a dollar
// sign or any other quoting in a value, and a line that is not an
// assignment are refused.
base::Status ParseEnvFile(std::string_view text, const std::string& path, Env& env) {
  if (text.find('\0') != std::string_view::npos) return base::Failf("{}: a NUL byte, which is not read here", path);
  if (text.starts_with("\xEF\xBB\xBF")) return base::Failf("{}: a byte-order mark, which is not read here", path);
  if (!base::ValidUTF8(text)) return base::Failf("{}: text that is not UTF-8", path);
  auto lineBreak = [](char c) { return c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < text.size()) {
    if (Blank(text[i])) {
      ++i;
      continue;
    }
    if (text[i] == '#' || text[i] == ';') {
      for (; i < text.size() && !lineBreak(text[i]); ++i) {
        if (text[i] == '\\') ++i;  // the next character, a line break too, is the comment's
      }
      continue;
    }
    size_t end = i;
    while (end < text.size() && !lineBreak(text[end])) ++end;
    const std::string_view line = text.substr(i, end - i);
    i = end;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || !ValidName(Trim(line.substr(0, eq)))) {
      return base::Failf("{}: a line that is not NAME=value: {}", path, line);
    }
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.find_first_of("\"'\\$") != std::string_view::npos) {
      return base::Failf("{}: a value with quotes, a backslash or a dollar sign, which is not read here: {}", path,
                         line);
    }
    env[std::string(Trim(line.substr(0, eq)))] = {std::string(value), path};
  }
  return base::Ok();
}

}  // namespace

base::Result<StartLine> StartLineOf(const LoadedService& unit, const RootFileReader& read) {
  if (unit.loadState != "loaded") {
    return base::Failf("{} is not loaded (LoadState={})", kUnitFileName,
                       unit.loadState.empty() ? std::string("?") : unit.loadState);
  }
  // systemd read these; root takes its configuration from them.
  std::vector<std::string> files;
  if (!unit.fragmentPath.empty()) files.push_back(unit.fragmentPath);
  files.insert(files.end(), unit.dropInPaths.begin(), unit.dropInPaths.end());
  for (const std::string& f : files) {
    if (auto text = read(f); !text) {
      return base::Failf("a file of {} that root does not take its configuration from: {}", kUnitFileName,
                         text.error().text());
    }
  }
  if (unit.execStart.empty()) return base::Failf("no ExecStart= for {}", kUnitFileName);
  if (unit.execStart.size() > 1) return base::Failf("more than one ExecStart= for {}", kUnitFileName);
  if (!unit.unsetEnvironment.empty()) {
    return base::Failf("UnsetEnvironment= of {} is not read here", kUnitFileName);
  }
  // Sources of the environment that change it after this reading or that
  // it cannot read: the variables of a PAM session (pam_env reads files and
  // settings of its own, and overrides the unit's), and those the service
  // manager passes on from its own process environment (the kernel command
  // line, a container's), which is not its Environment property.
  if (!unit.pamName.empty()) {
    return base::Failf(
        "PAMName={} of {} is not read here: a PAM session may set any variable of the start line after this reading",
        unit.pamName, kUnitFileName);
  }
  if (!unit.passEnvironment.empty()) {
    return base::Failf(
        "PassEnvironment={} of {} is not read here: it takes values from the service manager's own process "
        "environment",
        fmt::join(unit.passEnvironment, " "), kUnitFileName);
  }

  Env env;
  for (const std::string& a : unit.environment) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos || !ValidName(std::string_view(a).substr(0, eq))) continue;
    env[a.substr(0, eq)] = {a.substr(eq + 1), "Environment="};
  }
  // The files' variables override Environment=, a later file an earlier.
  for (const LoadedService::EnvFile& f : unit.environmentFiles) {
    const std::string flag = "EnvironmentFile=" + std::string(f.optional ? "-" : "") + f.path;
    if (f.path.find_first_of("*?[") != std::string::npos) {
      return base::Failf("{}: a pattern, whose matches systemd reads and this reading does not", flag);
    }
    auto text = read(f.path);
    if (!text) {
      if (f.optional && base::IsNotExist(text.error())) continue;
      return base::Failf("{}: {}", flag, text.error().text());
    }
    if (base::Status st = ParseEnvFile(*text, f.path, env); !st) return base::Failf("{}: {}", flag, st.error().text());
  }

  const LoadedService::Command& cmd = unit.execStart.front();
  bool expand = true;
  for (const std::string& flag : cmd.flags) {
    if (flag == "no-env-expand") expand = false;
  }
  if (cmd.argv.empty() || cmd.path != kAgentExe || cmd.argv[0] != kAgentExe) {
    if (!cmd.argv.empty() && cmd.path != cmd.argv[0]) {
      return base::Failf("the start line of {} runs {} under the name {}", kUnitFileName, cmd.path, cmd.argv[0]);
    }
    return base::Failf("the start line of {} runs {}, not {}, whose flags are read here", kUnitFileName,
                       cmd.path.empty() ? std::string("nothing") : cmd.path, kAgentExe);
  }
  StartLine line;
  for (size_t i = 1; i < cmd.argv.size(); ++i) {
    const std::string& word = cmd.argv[i];
    if (!expand) {
      line.args.push_back({"ExecStart=", word});
      continue;
    }
    if (word.size() > 1 && word[0] == '$' && ValidName(std::string_view(word).substr(1))) {
      const std::string name = word.substr(1);
      auto it = env.find(name);
      if (it == env.end()) {
        // A whole word of a variable with no value is left out, as systemd does.
        if (auto none = NotSetByTheUnit(name, unit); !none) return base::Fail(none.error());
        continue;
      }
      auto split = Words(it->second.value);
      if (!split) return base::Failf("the value of {} ({}): {}", name, it->second.from, split.error().text());
      for (std::string& v : *split) line.args.push_back({"$" + name + " of " + it->second.from, std::move(v)});
      continue;
    }
    auto text = Dollars(word, env, unit);
    if (!text) return base::Failf("{} in the start line of {}", text.error().text(), kUnitFileName);
    line.args.push_back({"ExecStart=", std::move(*text)});
  }
  for (const StartArg& a : line.args) {
    if (a.value.find_first_of("\t\n\r") != std::string::npos) {
      return base::Failf("{}: an argument of the start line holds a tab or a line break", a.from);
    }
  }
  for (auto& [name, var] : env) line.env[name] = var.value;
  line.fragmentPath = unit.fragmentPath;
  return line;
}

std::string UnitObjectPath(std::string_view unit) {
  std::string out = "/org/freedesktop/systemd1/unit/";
  for (char c : unit) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      out += fmt::format("_{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

namespace {

base::Result<std::string> Str(const base::json::Value& v) {
  if (!v.is_string()) return base::Failf("a {} where a string was expected", v.KindName());
  return v.str();
}

base::Result<std::vector<std::string>> Strs(const base::json::Value& v) {
  if (!v.is_array()) return base::Failf("a {} where a list was expected", v.KindName());
  std::vector<std::string> out;
  for (const base::json::Value& item : v.items()) {
    auto s = Str(item);
    if (!s) return base::Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

base::Status Property(const std::string& name, const base::json::Value& data, LoadedService& unit) {
  if (name == "LoadState" || name == "FragmentPath" || name == "PAMName") {
    auto s = Str(data);
    if (!s) return base::Fail(s.error());
    (name == "LoadState" ? unit.loadState : name == "FragmentPath" ? unit.fragmentPath : unit.pamName) = std::move(*s);
  } else if (name == "DropInPaths" || name == "Environment" || name == "UnsetEnvironment" ||
             name == "PassEnvironment") {
    auto s = Strs(data);
    if (!s) return base::Fail(s.error());
    (name == "DropInPaths"        ? unit.dropInPaths
     : name == "Environment"      ? unit.environment
     : name == "UnsetEnvironment" ? unit.unsetEnvironment
                                  : unit.passEnvironment) = std::move(*s);
  } else if (name == "EnvironmentFiles") {
    if (!data.is_array()) return base::Failf("a {} where a list was expected", data.KindName());
    for (const base::json::Value& item : data.items()) {
      if (!item.is_array() || item.items().size() != 2 || !item.items()[1].is_bool()) {
        return base::Failf("an entry that is not (path, optional)");
      }
      auto path = Str(item.items()[0]);
      if (!path) return base::Fail(path.error());
      unit.environmentFiles.push_back({std::move(*path), item.items()[1].boolean()});
    }
  } else if (name == "ExecStartEx") {
    if (!data.is_array()) return base::Failf("a {} where a list was expected", data.KindName());
    for (const base::json::Value& item : data.items()) {
      if (!item.is_array() || item.items().size() < 3) return base::Failf("an entry that is not a command");
      auto path = Str(item.items()[0]);
      auto argv = Strs(item.items()[1]);
      auto flags = Strs(item.items()[2]);
      if (!path || !argv || !flags) return base::Failf("an entry that is not a command");
      unit.execStart.push_back({std::move(*path), std::move(*argv), std::move(*flags)});
    }
  } else {
    return base::Failf("a property that is not read here");
  }
  return base::Ok();
}

}  // namespace

base::Status ParseBusProperties(std::string_view output, const std::vector<std::string>& names, LoadedService& unit) {
  size_t at = 0;
  for (const std::string& name : names) {
    size_t used = 0;
    auto v = base::json::ParseFirst(output.substr(at), &used);
    if (!v) return base::Failf("busctl's {}: {}", name, v.error().text());
    at += used;
    const base::json::Value* data = v->is_object() ? v->Find("data") : nullptr;
    if (data == nullptr) return base::Failf("busctl's {}: no \"data\"", name);
    if (base::Status st = Property(name, *data, unit); !st) {
      return base::Failf("busctl's {}: {}", name, st.error().text());
    }
  }
  if (!Trim(output.substr(at)).empty()) return base::Failf("busctl: more output than the properties asked for");
  return base::Ok();
}

namespace {

// Whether the start line names a variable of ours ("$KAVRI_…" or
// "${KAVRI_…}") that the unit's Environment= does not set.
bool TakesAnUnsetNameOfOurs(const LoadedService& unit) {
  for (const LoadedService::Command& cmd : unit.execStart) {
    for (const std::string& word : cmd.argv) {
      for (size_t at = word.find('$'); at != std::string::npos; at = word.find('$', at + 1)) {
        size_t from = at + 1;
        if (from < word.size() && word[from] == '{') ++from;
        size_t end = from;
        while (end < word.size() && NameChar(word[end])) ++end;
        const std::string name = word.substr(from, end - from);
        if (!name.starts_with("KAVRI_")) continue;
        const bool set = std::any_of(unit.environment.begin(), unit.environment.end(),
                                     [&](const std::string& a) { return a.starts_with(name + "="); });
        if (!set) return true;
      }
    }
  }
  return false;
}

}  // namespace

base::Result<LoadedService> QueryLoadedService(base::CommandRunner& runner, std::string_view unitName) {
  const std::string object = UnitObjectPath(unitName);
  LoadedService unit;
  auto ask = [&](const std::string& path, const std::string& iface, const std::vector<std::string>& names,
                 LoadedService& into) -> base::Status {
    std::vector<std::string> args = {"--json=short", "get-property", "org.freedesktop.systemd1", path,
                                     "org.freedesktop.systemd1." + iface};
    args.insert(args.end(), names.begin(), names.end());
    base::CommandOptions o;
    o.timeout = std::chrono::seconds(15);
    o.split_stderr = true;
    base::CommandResult r = runner.Run("busctl", args, o);
    if (!r.ok()) {
      return base::Failf("ask systemd for {}: {}: {}", unitName, r.err.text(),
                         std::string(Trim(r.stderr_output.empty() ? r.output : r.stderr_output)));
    }
    return ParseBusProperties(r.output, names, into);
  };
  if (base::Status st = ask(object, "Unit", {"LoadState", "FragmentPath", "DropInPaths"}, unit); !st) {
    return base::Fail(st.error());
  }
  if (unit.loadState != "loaded") return unit;
  if (base::Status st = ask(
          object, "Service",
          {"ExecStartEx", "Environment", "EnvironmentFiles", "UnsetEnvironment", "PassEnvironment", "PAMName"}, unit);
      !st) {
    return base::Fail(st.error());
  }
  if (!TakesAnUnsetNameOfOurs(unit)) return unit;
  // What else could give that name a value: the manager's own
  // environment, which it gives every service.
  LoadedService manager;
  if (base::Status st = ask("/org/freedesktop/systemd1", "Manager", {"Environment"}, manager); !st) {
    return base::Fail(st.error());
  }
  unit.managerEnvironment = std::move(manager.environment);
  unit.managerAsked = true;
  return unit;
}

base::Result<bool> UnitNeedsDaemonReload(base::CommandRunner& runner, std::string_view unitName) {
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(15);
  o.split_stderr = true;
  base::CommandResult r = runner.Run("busctl",
                                     {"--json=short", "get-property", "org.freedesktop.systemd1",
                                      UnitObjectPath(unitName), "org.freedesktop.systemd1.Unit", "NeedDaemonReload"},
                                     o);
  if (!r.ok()) {
    return base::Failf("ask systemd whether {} needs a daemon-reload: {}: {}", unitName, r.err.text(),
                       std::string(Trim(r.stderr_output.empty() ? r.output : r.stderr_output)));
  }
  auto v = base::json::Parse(Trim(r.output));
  const base::json::Value* data = v && v->is_object() ? v->Find("data") : nullptr;
  if (data == nullptr || !data->is_bool()) {
    return base::Failf("busctl's NeedDaemonReload of {}: not a boolean: {}", unitName, std::string(Trim(r.output)));
  }
  return data->boolean();
}

base::Result<std::string> ReadRootUnitFile(const std::string& path) {
  // A drop-in or an environment file linked to the null device is one
  // systemd has switched off: it reads as empty.
  return ReadRootFile(path, kMaxFileBytes, 0, /*null_device=*/true);
}

std::string NameSpecifierIn(std::string_view text) {
  constexpr std::string_view kByName = "nNpPiIjJfyY";
  bool lineStart = true, comment = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      lineStart = true;
      comment = false;
      continue;
    }
    if (lineStart && (c == ' ' || c == '\t')) continue;
    if (lineStart) comment = c == '#' || c == ';';
    lineStart = false;
    if (comment || c != '%' || i + 1 >= text.size()) continue;
    if (kByName.find(text[i + 1]) != std::string_view::npos) return std::string("%") + text[i + 1];
    ++i;  // "%%" and the other specifiers
  }
  return "";
}

base::Result<StartLine> ServiceStartLine(base::CommandRunner& runner) {
  auto unit = QueryLoadedService(runner);
  if (!unit) return base::Fail(unit.error());
  return StartLineOf(*unit, ReadRootUnitFile);
}

}  // namespace kavri::service
