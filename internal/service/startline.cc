// The service's start line as systemd reads it, or a refusal.
#include "internal/service/startline.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "internal/base/file.h"
#include "internal/service/paths.h"

namespace kavri::service {

namespace {

constexpr size_t kMaxUnitFileBytes = 1 << 20;

bool NameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }
bool ValidName(std::string_view s) {
  return !s.empty() && NameStart(s[0]) && std::all_of(s.begin(), s.end(), NameChar);
}

// The lines of text, without their line feeds.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The words of s as systemd reads them: blanks separate, quotes group, a
// backslash takes a quote or a backslash after it as it is. Every other
// escape is refused: systemd gives it a meaning of its own ("\x20" a
// blank, "\s" a space) that this reading does not follow.
base::Result<std::vector<std::string>> Words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  bool inWord = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 == s.size()) return base::Failf("a backslash ends the text");
      c = s[++i];
      if (c != '"' && c != '\'' && c != '\\') {
        return base::Failf("an escape other than of a quote or a backslash (\"\\{}\"), which is not read here",
                           std::string(1, c));
      }
      cur += c;
      inWord = true;
      continue;
    }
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
    if (c == ' ' || c == '\t') {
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

// "%%" as "%"; every other specifier is refused.
base::Result<std::string> Percent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 1 == s.size() || s[i + 1] != '%') {
      return base::Failf("a specifier other than \"%%\" ({}), which is not read here",
                         i + 1 == s.size() ? std::string("%") : std::string(s.substr(i, 2)));
    }
    out += '%';
    ++i;
  }
  return out;
}

using Env = std::map<std::string, std::pair<std::string, std::string>>;  // name → (value, file)

// "${NAME}" replaced by its value, "$$" by "$"; any other "$" is refused.
base::Result<std::string> Dollars(std::string_view s, const Env& env) {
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
    size_t close = s.find('}', i);
    if (i + 1 < s.size() && s[i + 1] == '{' && close != std::string_view::npos &&
        ValidName(s.substr(i + 2, close - i - 2))) {
      auto it = env.find(std::string(s.substr(i + 2, close - i - 2)));
      if (it != env.end()) out += it->second.first;
      i = close;
      continue;
    }
    return base::Failf("a \"$\" that is not \"$$\", \"${{NAME}}\" or a whole word \"$NAME\", which is not read here");
  }
  return out;
}

// The assignments of an environment file, in the plain form only: NAME=value
// with the value bare or wholly in one kind of quotes; a backslash, a
// dollar sign or any other quoting is refused.
base::Status EnvFile(std::string_view text, const std::string& path, Env& env) {
  for (std::string_view line : Lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || !ValidName(line.substr(0, eq))) {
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
    env[std::string(line.substr(0, eq))] = {std::string(value), path};
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<StartArg>> ParseStartLine(const std::vector<UnitSource>& files, const EnvFileReader& read) {
  Env env;
  std::vector<std::string> envFiles;
  std::string exec;
  std::string execFrom;
  int execs = 0;
  for (const UnitSource& file : files) {
    auto fail = [&](const std::string& why) { return base::Failf("{}: {}", file.path, why); };
    std::string section;
    std::string acc;
    bool more = false;
    for (std::string_view raw : Lines(file.text)) {
      std::string line(raw);
      if (line.ends_with('\r')) line.pop_back();
      std::string_view lead = Trim(line);
      if (more) {
        if (lead.starts_with('#') || lead.starts_with(';')) continue;
        line = acc + line;
      } else if (lead.empty() || lead.starts_with('#') || lead.starts_with(';')) {
        continue;
      }
      if (line.ends_with('\\')) {
        acc = line.substr(0, line.size() - 1) + " ";
        more = true;
        continue;
      }
      more = false;
      std::string_view l = Trim(line);
      if (l.starts_with('[')) {
        section.clear();
        for (char c : l) {
          if (c != ' ' && c != '\t') section += c;
        }
        continue;
      }
      const size_t eq = l.find('=');
      if (section != "[Service]" || eq == std::string_view::npos) continue;
      const std::string key(Trim(l.substr(0, eq)));
      const std::string_view value = Trim(l.substr(eq + 1));
      if (key == "ExecStart") {
        if (value.empty()) {
          execs = 0;
          exec.clear();
          continue;
        }
        if (++execs > 1) return fail("more than one ExecStart= for the service");
        exec = std::string(value);
        execFrom = file.path;
      } else if (key == "Environment") {
        if (value.empty()) {
          env.clear();
          continue;
        }
        auto words = Words(value);
        if (!words) return fail(words.error().text() + ": " + line);
        for (const std::string& w : *words) {
          auto text = Percent(w);
          if (!text) return fail(text.error().text() + ": " + line);
          const size_t at = text->find('=');
          if (at != std::string::npos && at > 0) env[text->substr(0, at)] = {text->substr(at + 1), file.path};
        }
      } else if (key == "EnvironmentFile") {
        if (value.empty()) {
          envFiles.clear();
          continue;
        }
        auto path = Percent(value);
        if (!path) return fail(path.error().text() + ": " + line);
        envFiles.push_back(*path);
      } else if (key == "UnsetEnvironment" || key == "PassEnvironment") {
        if (!value.empty()) return fail(key + "= is not read here: " + line);
      }
    }
  }
  // The files' variables override the assignments of Environment=.
  for (std::string path : envFiles) {
    const bool must = !path.starts_with('-');
    if (!must) path.erase(0, 1);
    auto text = read(path);
    if (!text) {
      if (!must && base::IsNotExist(text.error())) continue;
      return base::Failf("cannot read {}, which EnvironmentFile= names: {}", path, text.error().text());
    }
    if (base::Status st = EnvFile(*text, path, env); !st) return base::Fail(st.error());
  }
  if (exec.empty()) return base::Failf("no ExecStart= for {}", kUnitFileName);
  bool expand = true;
  std::string_view line = exec;
  while (!line.empty() && std::string_view("-@:+!|").find(line[0]) != std::string_view::npos) {
    if (line[0] == '@') {
      return base::Failf("{}: the start line names the program apart from its first argument (\"@\")", execFrom);
    }
    if (line[0] == ':') expand = false;
    line.remove_prefix(1);
  }
  auto words = Words(line);
  if (!words) return base::Failf("{}: {} in its start line", execFrom, words.error().text());
  std::vector<StartArg> args;
  for (const std::string& w : *words) {
    auto word = Percent(w);
    if (!word) return base::Failf("{}: {} in its start line", execFrom, word.error().text());
    if (*word == ";") return base::Failf("{}: the start line runs more than one command", execFrom);
    if (expand && word->size() > 1 && (*word)[0] == '$' && ValidName(std::string_view(*word).substr(1))) {
      auto it = env.find(word->substr(1));
      if (it == env.end()) continue;
      auto split = Words(it->second.first);
      if (!split)
        return base::Failf("{}: the value of {}: {}", it->second.second, word->substr(1), split.error().text());
      for (std::string& v : *split) args.push_back({it->second.second, std::move(v)});
      continue;
    }
    if (!expand) {
      args.push_back({execFrom, *word});
      continue;
    }
    auto text = Dollars(*word, env);
    if (!text) return base::Failf("{}: {} in its start line", execFrom, text.error().text());
    args.push_back({execFrom, std::move(*text)});
  }
  if (args.empty() || args[0].value != kAgentExe) {
    return base::Failf("{}: the start line runs {}, not {}, whose flags are read here", execFrom,
                       args.empty() ? std::string("nothing") : args[0].value, kAgentExe);
  }
  args.erase(args.begin());
  for (const StartArg& a : args) {
    if (a.value.find_first_of("\t\n") != std::string::npos) {
      return base::Failf("{}: an argument of the start line holds a tab or a line feed", a.from);
    }
  }
  return args;
}

namespace {

// systemd's unit search path of the system manager, in its order of
// preference; the first four come before /etc/systemd/system.
constexpr std::string_view kSearchPath[] = {
    "/etc/systemd/system.control",   "/run/systemd/system.control",  "/run/systemd/transient",
    "/run/systemd/generator.early",  "/etc/systemd/system",          "/etc/systemd/system.attached",
    "/run/systemd/system",           "/run/systemd/system.attached", "/run/systemd/generator",
    "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",      "/lib/systemd/system",
    "/run/systemd/generator.late",
};
constexpr size_t kPreferredToEtc = 4;
// The drop-in directories that apply to the unit: its own, its name's
// prefix up to the dash, and every service's.
constexpr std::string_view kDropInNames[] = {"kavri-agent.service.d", "kavri-.service.d", "service.d"};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The "*.conf" names of dir, sorted; none when it does not exist.
std::vector<std::string> ConfNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 5 && name.ends_with(".conf")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<std::vector<UnitSource>> ServiceUnitFiles(const StartLineOptions& options) {
  const std::string& root = options.root;
  for (size_t i = 0; i < kPreferredToEtc; ++i) {
    std::string path = root + std::string(kSearchPath[i]) + "/" + std::string(kUnitFileName);
    if (Exists(path)) {
      return base::Failf("{}: a unit file of {} that systemd prefers to {}, which is not read here", path,
                         kUnitFileName, kUnitPath);
    }
  }
  const std::string etcDropIns = root + std::string(kDropInDir);
  const std::string runDropIns = root + std::string(kRunDropInDir);
  for (std::string_view dir : kSearchPath) {
    for (std::string_view name : kDropInNames) {
      std::string path = root + std::string(dir) + "/" + std::string(name);
      if (path == etcDropIns || path == runDropIns) continue;
      std::vector<std::string> confs = ConfNames(path);
      if (!confs.empty()) {
        return base::Failf("{}/{}: a drop-in that applies to {} in a directory that is not read here", path,
                           confs.front(), kUnitFileName);
      }
    }
  }
  std::vector<UnitSource> files;
  const std::string unit = options.unit.empty() ? root + std::string(kUnitPath) : options.unit;
  auto text = base::ReadRegularFile(unit, kMaxUnitFileBytes);
  if (!text) return base::Failf("read the unit: {}", text.error().text());
  files.push_back({unit, std::move(*text)});

  std::map<std::string, std::string> dropIns;  // name → path; /etc before /run
  for (const std::string& name : ConfNames(etcDropIns)) {
    if (!options.dropInOverride.contains(name)) dropIns.emplace(name, etcDropIns + "/" + name);
  }
  for (const auto& [name, path] : options.dropInOverride) {
    if (!path.empty()) dropIns[name] = path;
  }
  for (const std::string& name : ConfNames(runDropIns)) dropIns.emplace(name, runDropIns + "/" + name);
  for (const auto& [name, path] : dropIns) {
    auto conf = base::ReadRegularFile(path, kMaxUnitFileBytes);
    if (!conf) return base::Failf("read the drop-in: {}", conf.error().text());
    files.push_back({path, std::move(*conf)});
  }
  return files;
}

base::Result<std::vector<StartArg>> ServiceStartLine(const StartLineOptions& options) {
  auto files = ServiceUnitFiles(options);
  if (!files) return base::Fail(files.error());
  return ParseStartLine(*files, [](const std::string& path) { return base::ReadRegularFile(path, kMaxUnitFileBytes); });
}

}  // namespace kavri::service
