// Functions of deploy/agent/uninstall-linux.sh, taken from the script as
// it stands and run by bash: the rule for the record of kernel settings
// (the same cases as the agent's own rule), and the read and the write-back
// of the agent's files against a service user who swaps names in its
// directory or puts a FIFO in the way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/exec.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/swap_race_testutil.h"
#include "internal/base/text.h"
#include "internal/keystore/fs_testutil.h"
#include "tests/scripts/script_testutil.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kReadAgentFile = {"as_agent_user", "read_agent_file"};

// The named functions of the uninstaller.
std::string Functions(const std::vector<std::string>& names) {
  return scripttest::Functions(KAVRI_SOURCE_DIR "/deploy/agent/uninstall-linux.sh", names);
}

using scripttest::Bash;

TEST(UninstallerTest, TheRecordTakesOnlyTheChangesTheAgentMakes) {
  auto table = base::ReadFile(KAVRI_SOURCE_DIR "/internal/forward/testdata/sysctl_record_lines.txt");
  ASSERT_TRUE(table) << table.error().text();
  std::string record, want;
  int cases = 0;
  std::istringstream rows(*table);
  for (std::string row; std::getline(rows, row);) {
    if (row.empty() || row.starts_with('#')) continue;
    const size_t tab = row.find('\t');
    ASSERT_NE(tab, std::string::npos) << row;
    const std::string verdict = row.substr(0, tab), line = row.substr(tab + 1);
    ASSERT_TRUE(verdict == "taken" || verdict == "refused") << row;
    ++cases;
    record += line + "\n";
    if (verdict == "taken") {
      std::istringstream words(line);
      std::string key, orig, wrote;
      words >> key >> orig >> wrote;
      want += key + " " + orig + " " + wrote + "\n";
    }
  }
  ASSERT_GE(cases, 40);
  const std::string fns = Functions({"recordable_setting", "recorded_settings"});
  // The record arrives as the uninstaller reads it: the text of the file.
  auto r = Bash(fns + "recorded_settings <<<\"$1\"", {record});
  ASSERT_TRUE(r.ok()) << r.err.text() << r.output;
  EXPECT_EQ(r.output, want);
}

// The root tests: the script's functions run as the service user, here
// uid 65534, in a scratch directory that user may pass through.
class UninstallerRootTest : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = 65534;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!base::DefaultRunner().Run("setpriv", {"--version"}).ok()) GTEST_SKIP() << "no setpriv here";
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  }

  // The named functions of the script, run as that user.
  static std::string AsUser(const std::vector<std::string>& names) {
    return "agent_user=" + std::to_string(kUser) + "\n" + Functions(names);
  }

  keystore::testutil::TempDir scratch;
  const std::string& dir = scratch.path();
};

// The service user (here uid 65534) swaps a directory on the record's path
// with a link to a directory only root may enter, as fast as it can, while
// the uninstaller's read_agent_file reads the record 40 times. Behind the
// link lies a regular file of root's under the record's name, so a read
// that opens as root opens that file whenever the link is in place at its
// open, with or without a check before (about every other read), and a
// read as the service user cannot pass the link at all: root's file is
// never opened, and every read gives the record or refuses. (With a FIFO
// at the record's own name a read as root was caught only when a swap fell
// between its check and its open: on a busy machine once in a few hundred
// reads.) The rounds bound the race, however long a busy machine takes for
// them: each read ends within the script's own bound.
TEST_F(UninstallerRootTest, ReadingTheRecordNeverOpensWhatTheServiceUserSwapsIn) {
  constexpr int kRounds = 40;
  const std::string rootonly = dir + "/rootonly", state = dir + "/state", sub = state + "/sub";
  ASSERT_EQ(::mkdir(rootonly.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string record = sub + "/sysctl-originals", text = "net/ipv4/ip_forward 0 1\n";
  ASSERT_TRUE(base::WriteFileAtomic(record, text, 0600));
  ASSERT_TRUE(base::WriteFileAtomic(rootonly + "/sysctl-originals", "net/ipv4/ip_forward 2 1\n", 0600));
  base::testutil::OpenCounter roots(rootonly + "/sysctl-originals");
  ASSERT_EQ(::symlink(rootonly.c_str(), (state + "/swap").c_str()), 0);
  for (const std::string& p : {state, sub, record, state + "/swap"}) {
    ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p;
  }

  // The script reads as the service user it names; here that user.
  const std::string read = AsUser(kReadAgentFile) + "for i in $(seq " + std::to_string(kRounds) +
                           "); do\n"
                           "  if t=$(read_agent_file \"$1\" 65536); then\n"
                           "    [ \"$t\" = \"${2%$'\\n'}\" ] && echo read || echo wrong\n"
                           "  else echo refused; fi\n"
                           "done\n";
  std::string out;
  {
    base::testutil::SwapRacer swap(sub, state + "/swap", kUser, kUser);
    ASSERT_TRUE(swap.started());
    // No bound of the test's own: the script's for each read (10 s, then
    // 5 s to the kill), for every round, only catches a read that never ends.
    auto r = Bash(read, {record, text}, kRounds * 15s);
    ASSERT_TRUE(r.ok()) << r.err.text() << r.output;
    out = r.output;
  }
  EXPECT_EQ(roots.Opens(), 0);
  int reads = 0, refused = 0, wrong = 0;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    if (l == "read") ++reads;
    if (l == "refused") ++refused;
    if (l == "wrong") ++wrong;
  }
  EXPECT_EQ(reads + refused, kRounds) << out;
  EXPECT_EQ(wrong, 0);

  // Once the user stops, the record reads; a file of another owner
  // (root's here, which the service user cannot open) is refused.
  if (fs::is_symlink(sub)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, (state + "/swap").c_str(), RENAME_EXCHANGE), 0);
  }
  const std::string once = AsUser(kReadAgentFile) + "read_agent_file \"$1\" 65536";
  auto r = Bash(once, {record});
  EXPECT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, text);
  ASSERT_EQ(::chown(record.c_str(), 0, 0), 0);
  r = Bash(once, {record});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.output.find("net/ipv4"), std::string::npos) << r.output;
}

// Whether the process pid has ended or is ending: gone, a zombie, or with
// SIGKILL pending (delivered when it next runs).
bool Ending(const std::string& pid) {
  auto status = base::ReadFile("/proc/" + pid + "/status");
  if (!status) return true;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key == "State:" && (value == "Z" || value == "X")) return true;
    if ((key == "SigPnd:" || key == "ShdPnd:") && (std::stoull(value, nullptr, 16) & (1ULL << (SIGKILL - 1))) != 0) {
      return true;
    }
  }
  return false;
}

// A run as the service user from root's terminal: in a session of its own
// with no controlling terminal, standard input from /dev/null, no
// descriptor of root's terminal; one that ignores SIGTERM ends by SIGKILL
// after its bound, with the process it left in the background.
TEST_F(UninstallerRootTest, TheServiceUsersRunHasNoTerminalOfRootsAndEndsWhole) {
  if (!base::DefaultRunner().Run("script", {"-V"}).ok()) GTEST_SKIP() << "no script here";
  // The user's command: where it stands, then a child in the background
  // and a wait, both deaf to SIGTERM.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/user.sh",
                                    "trap '' TERM\n"
                                    "read -r pid comm state ppid pgrp sid tty rest </proc/$$/stat\n"
                                    "echo \"user $sid $tty\"\n"
                                    "for f in /proc/$$/fd/*; do echo \"fd ${f##*/} $(readlink \"$f\")\"; done\n"
                                    "sleep 1000 &\n"
                                    "echo \"child $!\"\n"
                                    "wait\n",
                                    0644));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/root.sh",
                                    AsUser({"as_agent_user"}) +
                                        "read -r pid comm state ppid pgrp sid tty rest </proc/$$/stat\n"
                                        "echo \"root $sid $tty\"\n"
                                        "as_agent_user 1 4096 sh \"$1\"\n"
                                        "echo \"status $?\"\n",
                                    0644));
  // script(1) gives the root shell a terminal of its own.
  auto r = Bash("script -qec \"bash $1/root.sh $1/user.sh\" /dev/null", {dir}, 120s);
  ASSERT_TRUE(r.ok()) << r.err.text() << r.output;
  std::map<std::string, std::string> seen;
  std::vector<std::string> fds;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    if (line.starts_with("fd ")) {
      fds.push_back(line.substr(3));
    } else {
      seen[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  const auto root = base::Fields(seen["root"]), user = base::Fields(seen["user"]);
  ASSERT_EQ(root.size(), 2U) << r.output;
  ASSERT_EQ(user.size(), 2U) << r.output;
  ASSERT_NE(root[1], "0") << "root's shell has no terminal here: " << r.output;
  EXPECT_NE(user[0], root[0]) << "the same session as root's shell";
  EXPECT_EQ(user[1], "0") << "a controlling terminal";
  ASSERT_FALSE(fds.empty()) << r.output;
  EXPECT_EQ(fds.front(), "0 /dev/null");
  for (const std::string& fd : fds) {
    EXPECT_EQ(fd.find("/dev/pts"), std::string::npos) << fd;
    EXPECT_EQ(fd.find("/dev/tty"), std::string::npos) << fd;
  }
  EXPECT_NE(seen["status"], "0") << r.output;
  ASSERT_FALSE(seen["child"].empty()) << r.output;
  EXPECT_TRUE(Ending(seen["child"])) << "the child of the run outlived its bound";
}

// The whole uninstaller with --purge, as root runs it on a host where a
// process of the service user still makes and renames files in the state
// directory: the purge ends that process first, and then the directory
// and the user go. The host is the test's own copy: namespaces of mounts
// (/etc, /var and /usr/local each an overlay over the real one, an empty
// /run/systemd so that no systemd is asked), of processes (the script's
// kill of every process of the user reaches only these) and of the network
// (its packet filters and routes), all gone when the run ends.
TEST_F(UninstallerRootTest, ThePurgeEndsTheServiceUsersProcessesBeforeItRemovesTheirFiles) {
  for (const char* tool : {"unshare", "useradd", "pgrep"}) {
    if (!Bash("command -v \"$1\"", {tool}).ok()) GTEST_SKIP() << "no " << tool << " here";
  }
  if (auto r = Bash("unshare --mount --net --pid --fork --mount-proc true"); !r.ok()) {
    GTEST_SKIP() << "no namespaces of mounts, processes and the network here: " << r.output;
  }
  const std::string sandbox = dir + "/sandbox";
  ASSERT_EQ(::mkdir(sandbox.c_str(), 0700), 0);
  // Relative paths from the sandbox's tmpfs, which the overlays may hide
  // from its own path (a scratch directory under /var).
  const std::string host = R"(set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t tmpfs -o mode=0700 kavri-test "$1"
cd "$1"
cp "$2" uninstall-linux.sh
for d in /etc /var /usr/local; do
  [ -d "$d" ] || continue
  n=${d//\//_}
  mkdir "$n.up" "$n.work"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=$n.up,workdir=$n.work" "$d"
done
[ ! -d /run/systemd ] || mount -t tmpfs kavri-test /run/systemd
getent passwd kavri >/dev/null || useradd --system --user-group --no-create-home --no-log-init \
  --shell /usr/sbin/nologin kavri
uid=$(id -u kavri)
install -d -o kavri -g kavri -m 0700 /var/lib/kavri-agent
setpriv --reuid=kavri --regid=kavri --clear-groups sh -c 'cd /var/lib/kavri-agent &&
  while :; do mkdir -p c/d && touch c/d/f && mv c/d c/e; rm -rf c/e; done' </dev/null >/dev/null 2>&1 &
for i in $(seq 10000); do [ ! -e /var/lib/kavri-agent/c ] || break; sleep 0.01; done
pgrep -U "$uid" >/dev/null && echo "churning"
rc=0
bash uninstall-linux.sh --purge 2>&1 || rc=$?
echo "status $rc"
[ ! -e /var/lib/kavri-agent ] || echo "the state stays"
! getent passwd kavri >/dev/null || echo "the user stays"
! pgrep -U "$uid" >/dev/null || echo "processes of the user stay"
)";
  auto r = Bash("unshare --mount --net --pid --fork --mount-proc bash -c \"$1\" bash \"$2\" \"$3\"",
                {host, sandbox, KAVRI_SOURCE_DIR "/deploy/agent/uninstall-linux.sh"}, 180s);
  ASSERT_TRUE(r.ok()) << r.err.text() << "\n" << r.output;
  ASSERT_NE(r.output.find("churning\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nkavri-agent removed, with its state\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nstatus 0\n"), std::string::npos) << r.output;
  for (const char* left : {"the state stays", "the user stays", "processes of the user stay"}) {
    EXPECT_EQ(r.output.find(left), std::string::npos) << r.output;
  }
}

// What lies at path, without waiting on it: the text of a regular file,
// "<fifo>" for a FIFO (opened for reading without waiting for a writer,
// and not read), "<other>" for anything else.
std::string Lies(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<open: " + std::string(std::error_code(errno, std::generic_category()).message()) + ">";
  base::UniqueFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return "<fstat: " + std::string(std::error_code(errno, std::generic_category()).message()) + ">";
  if (S_ISFIFO(st.st_mode)) return "<fifo>";
  if (!S_ISREG(st.st_mode)) return "<other>";
  auto text = base::ReadFile("/proc/self/fd/" + std::to_string(fd));
  return text ? *text : "<read: " + text.error().text() + ">";
}

// The write-back of the record as the service user, against that user
// putting a FIFO at the temporary name as soon as it appears. A round
// whose write meets the FIFO ends within the script's bound, fails, and
// the record keeps what the last write that went through left. A FIFO put
// there after the text was written goes to the record's name with the
// rename, and the write ends with status 0: the service user's own file,
// as it could have put it there itself (no read of it opens it). Rounds
// until the FIFO was met once.
TEST_F(UninstallerRootTest, TheWriteBackEndsWhenTheServiceUserPutsAFifoInItsWay) {
  constexpr int kRounds = 50;
  const std::string state = dir + "/state", record = state + "/sysctl-originals";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  ASSERT_TRUE(base::WriteFileAtomic(record, "round 0\n", 0600));
  for (const std::string& p : {state, record}) ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p;
  const std::string write = AsUser({"as_agent_user", "write_agent_file"}) + "write_agent_file \"$1\" \"$2\"";

  base::testutil::FifoPlanter planter(state, "sysctl-originals.", kUser, kUser);
  ASSERT_TRUE(planter.started());
  std::string last = "round 0\n";
  bool met = false;
  for (int round = 1; round <= kRounds && !met; ++round) {
    const std::string text = "round " + std::to_string(round) + "\n";
    // Only catches a write that never ends: the script's bound is 10 s,
    // then 5 s to the kill.
    auto r = Bash(write, {record, text}, 240s);
    ASSERT_TRUE(r.ok() || r.err.text().starts_with("exit status")) << "the write-back did not end: " << r.err.text();
    const std::string now = Lies(record);
    if (r.ok()) {
      // The new text, or the FIFO the rename took along.
      EXPECT_TRUE(now == text || now == "<fifo>") << "round " << round << ": " << now;
      last = now;
    } else {
      met = true;
      EXPECT_EQ(now, last) << "round " << round << ": " << r.output;
    }
  }
  EXPECT_TRUE(met) << "no write met the FIFO in " << kRounds << " rounds";
}

}  // namespace
}  // namespace kavri
