/*
 * Tests the self-check against real files in temporary directories, hand-written mount tables and,
 * as root, a real bind mount. The tool cases go through CheckCLI for the exact message and then
 * through Run for the combined verdict, which also reads this process's own mount table. The
 * bind-mount test does its work in a forked child with its own mount namespace, so the parent's
 * mounts stay as they were, and learns the result from the exit status.
 */
#include "internal/selfcheck/selfcheck.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kavri::selfcheck {
namespace {

namespace fs = std::filesystem;

// A scratch directory that is emptied when made and deleted when dropped. Its path is built from
// the process id and name, so two alive at once in one process need different names.
struct InstallDir {
  fs::path dir;
  explicit InstallDir(const std::string& name = "bin") {
    dir = fs::temp_directory_path() / ("kavri-selfcheck-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~InstallDir() { fs::remove_all(dir); }
  // The temporary stream is closed before the mode is set, so even a mode without write permission
  // can be given. The explicit chmod makes the mode exact whatever the umask is.
  std::string File(const std::string& name, mode_t mode) const {
    std::string p = (dir / name).string();
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string Exe() const { return (dir / "kavri-agent").string(); }
};

TEST(SelfcheckTest, ToolBesideTheExecutable) {
  struct Case {
    std::string name;
    mode_t mode;  // 0: no tool file; S_IFDIR: a directory; S_IFLNK: a link to an 0755 file
    std::string code;
    std::string detailSuffix;
  };
  std::vector<Case> cases = {
      {"0644", 0644, "not-executable", "没有任何可执行位, mode -rw-r--r--"},
      {"0100", 0100, "ok", ""},
      {"0755", 0755, "ok", ""},
      {"link", S_IFLNK, "ok", ""},
      {"dir", S_IFDIR, "not-regular", "不是普通文件, mode drwxr-xr-x"},
      {"none", 0, "missing", "stat "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallDir d(c.name);
    d.File("kavri-agent", 0755);
    std::string cli = (d.dir / "kavri").string();
    // The mode doubles as a selector: the two file-type values are compared whole, zero creates
    // nothing, and anything else is the permission set of a plain file.
    if (c.mode == S_IFDIR) {
      fs::create_directory(cli);
      ::chmod(cli.c_str(), 0755);
    } else if (c.mode == S_IFLNK) {
      // The target has another name, so the tool's own path is only a link; "ok" shows that the
      // check judges what the link leads to.
      std::string target = d.File("kavri-real", 0755);
      fs::create_symlink(target, cli);
    } else if (c.mode != 0) {
      d.File("kavri", c.mode);
    }
    auto [code, detail] = CheckCLI(d.Exe(), cli);
    EXPECT_EQ(code, c.code);
    if (c.code == "ok") {
      EXPECT_EQ(detail, "");
    } else if (c.code == "missing") {
      EXPECT_EQ(detail, "CLI 路径 " + cli + " 是按 agent 可执行文件 " + d.Exe() +
                            " 的同目录兄弟【推导】出来的,不是登记值;stat " + cli + ": no such file or directory");
    } else {
      EXPECT_EQ(detail, cli + " " + c.detailSuffix);
    }
    Report r = selfcheck::Run(d.Exe());
    EXPECT_EQ(r.DerivedCLI, cli);
    EXPECT_EQ(r.CLI.Code, c.code);
    EXPECT_EQ(r.Dir.Code, "ok");
    // The directory exists and the agent is not mounted on, so the tool's code alone decides the
    // verdict.
    EXPECT_EQ(r.Verdict, c.code == "ok" ? "ok" : "no");
  }
}

TEST(SelfcheckTest, EmptyExecutablePath) {
  Report r = selfcheck::Run("");
  EXPECT_EQ(r.Verdict, "no");
  EXPECT_EQ(r.DerivedCLI, "");
  EXPECT_EQ(r.CLI.Code, "missing");
  EXPECT_EQ(r.CLI.Detail, "agent exe path not captured (cannot derive kavri CLI path)");
  EXPECT_EQ(r.Mount.Code, "unknown");
  EXPECT_EQ(r.Mount.Detail, "未推导出 CLI 路径,跳过");
  EXPECT_EQ(r.Dir.Code, "unknown");
  EXPECT_EQ(r.Dir.Detail, "未推导出 CLI 路径,跳过");
}

TEST(SelfcheckTest, InstallDirectory) {
  InstallDir d;
  std::string file = d.File("plain", 0644);
  EXPECT_EQ(CheckInstallDir(d.Exe()).first, "ok");
  // Taking the last name off this path leaves the plain file itself, which exists but is no
  // directory.
  auto [code, detail] = CheckInstallDir(file + "/kavri-agent");
  EXPECT_EQ(code, "dir-not-dir");
  EXPECT_EQ(detail, file + " 不是目录, mode -rw-r--r--");
  auto missing = CheckInstallDir((d.dir / "gone" / "kavri-agent").string());
  EXPECT_EQ(missing.first, "dir-missing");
  EXPECT_EQ(missing.second,
            (d.dir / "gone").string() + ": stat " + (d.dir / "gone").string() + ": no such file or directory");
}

TEST(SelfcheckTest, Verdicts) {
  Status ok{"ok", ""}, unk{"unknown", "x"}, bad{"is-mountpoint", "x"};
  EXPECT_EQ(Verdict(ok, ok, ok), "ok");
  EXPECT_EQ(Verdict(ok, unk, ok), "unknown");  // an unreadable mount table does not fail
  // The failure comes after the unknown here, so a loop that stopped at the first unknown would be
  // caught.
  EXPECT_EQ(Verdict(ok, unk, bad), "no");
  EXPECT_EQ(Verdict(bad, unk, ok), "no");
}

TEST(SelfcheckTest, MountTableEscapesAndUnreadableTable) {
  InstallDir d;
  std::string table = (d.dir / "mountinfo").string();
  // The doubled backslashes put the four characters \040 in the file, as the kernel would. The
  // last line has two fields and must be skipped without harm.
  std::ofstream(table) << "22 1 0:21 / / rw - ext4 /dev/root rw\n"
                          "36 22 0:5 /x /opt/my\\040app/kavri-agent rw,relatime - ext4 /dev/sda1 rw\n"
                          "37 22 0:5 /y /opt/tab\\011and\\134slash rw - ext4 /dev/sda1 rw\n"
                          "short line\n";
  EXPECT_EQ(CheckNotMountpointIn("/opt/my app/kavri-agent", table).first, "is-mountpoint");
  EXPECT_EQ(CheckNotMountpointIn("/opt/tab\tand\\slash", table).first, "is-mountpoint");
  // A directory above a mount point is not one itself.
  EXPECT_EQ(CheckNotMountpointIn("/opt/my app", table).first, "ok");
  // Only the table's side is unescaped, so a path that really contains a backslash and digits does
  // not match the blank.
  EXPECT_EQ(CheckNotMountpointIn("/opt/my\\040app/kavri-agent", table).first, "ok");
  auto [code, detail] = CheckNotMountpointIn("/x", (d.dir / "absent").string());
  EXPECT_EQ(code, "unknown");
  EXPECT_EQ(detail,
            "读 /proc/self/mountinfo 失败: open " + (d.dir / "absent").string() + ": no such file or directory");
  // The last escape has two digits, one short, and is kept as text.
  EXPECT_EQ(UnescapeMountField("a\\040b\\012c\\07"), "a b\nc\\07");
}

// In a private mount namespace of a child, the executable bind-mounted on
// itself is a mount point; the child reports the report's fields through
// its exit status.
int MountpointVerdictInChild(const std::string& exe) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The statuses 10 to 16 each name the step that failed. _exit ends the child without running
    // destructors, so the parent's scratch directory is not deleted from under it.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
    // Marks every mount private first; with shared propagation the bind mount below could spread
    // out of the child's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (selfcheck::Run(exe).Mount.Code != "ok") ::_exit(12);  // not yet a mount point
    if (::mount(exe.c_str(), exe.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(13);
    Report r = selfcheck::Run(exe);
    if (r.Mount.Code != "is-mountpoint") ::_exit(14);
    if (r.Verdict != "no") ::_exit(15);
    // Position 0 means the detail starts with the path in its real spelling, blank included.
    if (r.Mount.Detail.rfind(exe + " 自身是挂载点", 0) != 0) ::_exit(16);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit by itself, as when a signal killed it. Its namespace
  // goes with it, and so does the bind mount.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(SelfcheckRootTest, ExecutableBindMountedOnItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The second name puts a blank in the path, which the kernel writes as \040, so the unescaping
  // is tried on a real table. The tool is present and executable, leaving the mount as the only
  // reason for "no".
  for (std::string name : {"plain", "with blank"}) {
    SCOPED_TRACE(name);
    InstallDir d(name);
    d.File("kavri", 0755);
    std::string exe = d.File("kavri-agent", 0755);
    EXPECT_EQ(MountpointVerdictInChild(exe), 0);
  }
}

}  // namespace
}  // namespace kavri::selfcheck
