/*
 * Judges whether an installed agent can be replaced by swapping files, by deriving the tool's path
 * from the executable's and asking stat and the kernel's mount table about both. Run drives it:
 * with no path derived it stops at once, otherwise the three checks each return a code and a
 * detail, and Verdict folds the codes into one word. The mount check turns each table line into
 * fields, undoes the kernel's escapes in the fifth and compares whole paths. No state is kept
 * between calls, so each Run looks at the disk afresh.
 */
#include "internal/selfcheck/selfcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "internal/base/filemode.h"
#include "internal/base/path.h"
#include "internal/base/scanner.h"
#include "internal/base/text.h"

namespace kavri::selfcheck {
namespace {

// Fills both Mount and Dir when Run has no tool path, so the two skipped checks read alike.
constexpr std::string_view kNoCLISkip = "未推导出 CLI 路径,跳过";
// NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant that fits in int
constexpr size_t kMountinfoMaxLine = 1024 * 1024;

// The character of a three-digit octal escape.
std::string OctalChar(std::string_view s) {
  // Each digit weighs 64, 8 or 1: "040" gives 4 * 8 = 32, a blank, and "134" gives 64 + 24 + 4 =
  // 92, a backslash. The caller passes exactly three octal digits.
  int v = (s[0] - '0') * 64 + (s[1] - '0') * 8 + (s[2] - '0');
  return std::string(1, static_cast<char>(v));
}

// Runs of blanks count as one separator, so no field is ever empty. The views point into line and
// are good only as long as its text is.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                               line[i] == '\f' || line[i] == '\n'))
      i++;
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                                line[i] == '\f' || line[i] == '\n'))
      i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); i++) {
    // All three digits must lie inside the field, so a backslash with fewer characters after it is
    // copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view code = field.substr(i + 1, 3);
      if (code == "040" || code == "011" || code == "012" || code == "134") {
        out += OctalChar(code);
        // Skips the digits; the loop's own step passes the backslash. The decoded character is
        // thus never read again as the start of another escape.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

base::Result<std::string> SiblingCLIPath(const std::string& exePath) {
  if (exePath.empty()) return base::Failf("agent exe path not captured (cannot derive kavri CLI path)");
  return base::JoinPath({base::DirPath(exePath), "kavri"});
}

std::pair<std::string, std::string> CheckCLI(const std::string& exePath, const std::string& cliPath) {
  struct stat st {};
  if (::stat(cliPath.c_str(), &st) != 0) {
    base::Error err = base::PathError("stat", cliPath, errno);
    return {"missing", fmt::format("CLI 路径 {} 是按 agent 可执行文件 {} 的同目录兄弟【推导】出来的,不是登记值;{}",
                                   cliPath, exePath, err.text())};
  }
  // The type comes before the execute bits because a directory normally carries those too and
  // would pass as a tool.
  if (!S_ISREG(st.st_mode)) {
    return {"not-regular", fmt::format("{} 不是普通文件, mode {}", cliPath, base::FileModeString(st.st_mode))};
  }
  // Any one of the three execute bits is enough, so 0100 passes; whether this process may run the
  // file is not asked.
  if ((st.st_mode & 0111) == 0) {
    return {"not-executable",
            fmt::format("{} 没有任何可执行位, mode {}", cliPath, base::FileModeString(st.st_mode & 0777))};
  }
  return {"ok", ""};
}

std::pair<std::string, std::string> CheckNotMountpoint(const std::string& path) {
  return CheckNotMountpointIn(path, "/proc/self/mountinfo");
}

std::pair<std::string, std::string> CheckNotMountpointIn(const std::string& path, const std::string& mountinfo) {
  int fd = ::open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    base::Error err = base::PathError("open", mountinfo, errno);
    return {"unknown", fmt::format("读 /proc/self/mountinfo 失败: {}", err.text())};
  }
  // Unescaped mount points, kept once each however many mounts are stacked on the same place.
  std::set<std::string> points;
  {
    auto sc = base::LineScanner::FromFd(fd, base::Context::Background(), kMountinfoMaxLine);
    while (sc.Scan()) {
      auto f = Fields(sc.Text());
      // In mountinfo the fifth field is the mount point: "36 22 0:5 /x /opt/a rw" yields /opt/a.
      // Shorter lines are passed over.
      if (f.size() >= 5) points.insert(UnescapeMountField(f[4]));
    }
    // A read error part-way simply ends the set.
  }
  ::close(fd);
  std::string clean = base::CleanPath(path);
  // Only the whole path counts: a mount on a directory above it, such as "/", does not make path
  // itself a mount point.
  if (points.count(clean)) {
    return {"is-mountpoint", fmt::format("{} 自身是挂载点(多为容器 bind-mount);挂载点上 rename 必然 "
                                         "EBUSY,这台设备无法通过换文件升级,请从宿主/镜像侧更新",
                                         path)};
  }
  return {"ok", ""};
}

std::pair<std::string, std::string> CheckInstallDir(const std::string& exePath) {
  std::string dir = base::DirPath(exePath);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    base::Error err = base::PathError("stat", dir, errno);
    return {"dir-missing", fmt::format("{}: {}", dir, err.text())};
  }
  if (!S_ISDIR(st.st_mode)) {
    return {"dir-not-dir", fmt::format("{} 不是目录, mode {}", dir, base::FileModeString(st.st_mode))};
  }
  return {"ok", ""};
}

std::string Verdict(const Status& cli, const Status& mount, const Status& dir) {
  bool unknown = false;
  for (const Status* s : {&cli, &mount, &dir}) {
    // A definite failure ends the loop, while "unknown" is only remembered, since a later check
    // may still turn the answer into "no".
    if (s->Code != "ok" && s->Code != "unknown") return "no";
    if (s->Code == "unknown") unknown = true;
  }
  return unknown ? "unknown" : "ok";
}

Report Run(const std::string& exePath) {
  Report r;
  auto cli = SiblingCLIPath(exePath);
  if (!cli) {
    r.CLI = {"missing", cli.error().text()};
    r.Mount = {"unknown", std::string(kNoCLISkip)};
    r.Dir = {"unknown", std::string(kNoCLISkip)};
    r.Verdict = "no";
    return r;
  }
  // From here all three checks run even when an early one fails, so the report shows each problem
  // at once. The mount and directory checks take the agent's path, not the tool's.
  r.DerivedCLI = *cli;
  auto [cc, cd] = CheckCLI(exePath, *cli);
  r.CLI = {cc, cd};
  auto [mc, md] = CheckNotMountpoint(exePath);
  r.Mount = {mc, md};
  auto [dc, dd] = CheckInstallDir(exePath);
  r.Dir = {dc, dd};
  r.Verdict = Verdict(r.CLI, r.Mount, r.Dir);
  return r;
}

}  // namespace kavri::selfcheck
