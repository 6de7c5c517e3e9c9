// The state directory and `kavri profile ls|rm`.
#include <sys/stat.h>

#include <cstdlib>

#include "cmd/cli/cli.h"
#include "cmd/cli/client.h"
#include "cmd/cli/prompt.h"
#include "cmd/cli/service.h"
#include "internal/base/path.h"
#include "internal/base/tabwriter.h"
#include "internal/base/text.h"
#include "internal/service/paths.h"

namespace kavri::cli {

namespace {

// Taken only on the "linux" branch of resolveStateDirCore; the other platforms build their own
// default.
constexpr std::string_view kDefaultStateDir = service::kStateDir;

// A variable that is unset and one set to nothing both come back as "", so callers test only for
// emptiness.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The agent reports its state directory, and root then reads, writes and
// deletes under it: the answer counts only as an absolute path of a
// directory that is not a link.
bool UsableAgentDir(const std::string& dir) {
  // This also turns away "", which queryAgentStateDir returns when the agent gives no usable
  // reply.
  if (!dir.starts_with("/")) return false;
  struct stat st {};
  // lstat looks at the last path component itself, so a link to a directory fails S_ISDIR here
  // where stat would follow it and pass.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The flag set of one profile subcommand; a flag error ends the command
// with the flag set's status (exitStatus), as the dispatcher's own flag
// sets do.
struct profileFlags {
  // The two pointers below are set by the constructor, but they hold the operator's values only
  // after Parse has succeeded.
  base::FlagSet fs;
  std::string* stateDir;
  std::string* socket;

  profileFlags(const char* name, const Writer& err) : fs(name) {
    stateDir = fs.String("state-dir", "", "覆盖本机 profile 状态目录(默认按平台走安装路径;也可用 KAVRI_STATE_DIR)");
    socket = socketFlag(fs);
    // The lambda keeps its own copy of err, so later flag messages do not depend on the caller's
    // reference.
    fs.SetOutput([err](std::string_view text) { (void)err(text); });
  }
  base::Status Parse(const std::vector<std::string>& args) { return flagParseResult(fs.Parse(args)); }
};

}  // namespace

std::string* socketFlag(base::FlagSet& fs) {
  return fs.String("socket", defaultSocketPath(), "agent Unix socket path");
}

// Takes every input as a parameter, the existence test included, so the choice can be exercised
// without touching the disk. The agent's directory wins, then the default if it exists, then the
// legacy one if it exists. With no agent directory, a missing default and an existing legacy
// directory, the legacy one is returned.
std::string resolveStateDirCore(const std::string& agentDir, std::string_view platform, const std::string& programData,
                                const std::string& legacyDir, const std::function<bool(const std::string&)>& exists) {
  if (!agentDir.empty()) return agentDir;
  std::string def;
  if (platform == "windows") {
    // Trailing separators are stripped before the name is joined: "D:\Data\" becomes "D:\Data" and
    // then "D:\Data\kavri".
    std::string pd = programData.empty() ? "C:\\ProgramData" : programData;
    while (!pd.empty() && (pd.back() == '/' || pd.back() == '\\')) pd.pop_back();
    def = pd + "\\kavri";
  } else if (platform == "linux") {
    def = std::string(kDefaultStateDir);
  } else {
    def = "/var/lib/kavri";
  }
  if (exists(def)) return def;
  if (!legacyDir.empty() && exists(legacyDir)) return legacyDir;
  // Neither directory exists yet, so the answer is the place where a new one belongs.
  return def;
}

// The flag, then the environment variable, end the search at once, without a request to the agent
// and without the UsableAgentDir test, which applies to the agent's answer alone.
std::string resolveStateDir(const std::string& flag, const std::string& socket) {
  if (!flag.empty()) return flag;
  if (std::string env = Getenv("KAVRI_STATE_DIR"); !env.empty()) return env;
  std::string legacy;
  if (std::string file = profile::DefaultStateFilePath(); !file.empty()) legacy = base::DirPath(file);
  std::string agent = serviceHooks().agentStateDirFn(socket);
  // An unusable answer counts as no answer, and the search goes on with the default and legacy
  // directories.
  if (!UsableAgentDir(agent)) agent.clear();
  return resolveStateDirCore(agent, "linux", Getenv("ProgramData"), legacy, pathExists);
}

// The entries and the active account are both read before the first row is written, so a failure
// in either prints no partial table.
base::Status runProfileList(const Writer& out, const profile::Layout& layout) {
  auto entries = layout.List();
  if (!entries) return base::Fail(entries.error());
  auto active = layout.Active();
  if (!active) return base::Fail(active.error());
  base::TabWriter tw(out);
  tw.Write("\t邮箱\t账号 ID\t最后使用\n");
  for (const profile::Entry& e : *entries) {
    tw.Printf("{}\t{}\t{}\t{}\n", e.AccountID == *active ? "*" : " ", e.Email.empty() ? "(未记录)" : Shown(e.Email),
              Shown(e.AccountID), e.LastUsed.IsZero() ? "-" : e.LastUsed.Local().Format("2006-01-02 15:04"));
  }
  // The result of Flush is the command's result, unlike Printf on a Writer, which drops it.
  return tw.Flush();
}

base::Status cmdProfileList(const std::vector<std::string>& args, const Writer& out, const Writer& err) {
  profileFlags f("profile ls", err);
  if (base::Status st = f.Parse(args); !st) return st;
  profile::Layout layout{resolveStateDir(*f.stateDir, *f.socket)};
  return runProfileList(out, layout);
}

// Refuses the active account before anything is deleted; if the active account cannot be read,
// nothing is removed either.
base::Status runProfileRemove(const profile::Layout& layout, const std::string& account) {
  auto active = layout.Active();
  if (!active) return base::Fail(active.error());
  if (account == *active) return base::Failf("acct {} 正在使用中:先 `kavri logout` 再删", account);
  return layout.Remove(account);
}

base::Status cmdProfileRemove(const std::vector<std::string>& args, const Writer& out, const Writer& err) {
  // Splitting first lets flags follow the account, as in `profile rm acct1 --state-dir /x`.
  auto [flag_args, positional] = splitPositional(args);
  profileFlags f("profile rm", err);
  if (base::Status st = f.Parse(flag_args); !st) return st;
  // Whatever the flag set left unparsed counts toward the single account allowed below.
  for (const std::string& a : f.fs.Args()) positional.push_back(a);
  if (positional.size() != 1) {
    return base::Failf("用法: kavri profile rm <账号ID> [--state-dir DIR] [--socket PATH]");
  }
  profile::Layout layout{resolveStateDir(*f.stateDir, *f.socket)};
  if (base::Status st = runProfileRemove(layout, positional[0]); !st) return st;
  Printf(out, "已删除本机 profile: {}\n", positional[0]);
  return base::Ok();
}

}  // namespace kavri::cli
