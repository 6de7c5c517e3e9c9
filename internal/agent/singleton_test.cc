#include "internal/agent/singleton.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/agent/selfexec_test.h"

namespace kavri::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The daemon's part: take the lock for KAVRI_TEST_SOCK the way the start-up
// road does, and then, by KAVRI_TEST_MODE:
//   "hold"      print LOCKED and keep the lock until killed;
//   "once"      print LOCKED and exit 0 (exit 1 with the refusal when held);
//   "hold-exec" start a child program that outlives us (it execs "sleep"),
//               print its pid and exit at once.
TEST(SingletonHelper, Run) {
  if (!RunningAsHelper("singleton")) GTEST_SKIP() << "helper process only";
  std::string sock = std::getenv("KAVRI_TEST_SOCK");
  std::string mode = std::getenv("KAVRI_TEST_MODE");
  auto rel = AcquireAgentSingleton(sock, "");
  if (!rel) {
    std::fprintf(stderr, "agent: %s\n", rel.error().text().c_str());
    std::fflush(stderr);
    ::_exit(1);
  }
  std::printf("LOCKED\n");
  std::fflush(stdout);
  if (mode == "hold") {
    for (;;) ::pause();
  }
  if (mode == "hold-exec") {
    int sync[2];
    if (::pipe2(sync, O_CLOEXEC) != 0) ::_exit(3);
    pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(sync[1]);
    char b;
    (void)::read(sync[0], &b, 1);  // end of file: the child has exec'd
    std::printf("CHILD %d\n", static_cast<int>(child));
    std::fflush(stdout);
  }
  ::_exit(0);
}

struct TempSock {
  fs::path dir;
  TempSock() {
    dir = fs::temp_directory_path() / ("kavri-singleton-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempSock() { fs::remove_all(dir); }
  std::string Sock(const std::string& name) const { return (dir / name).string(); }
};

std::vector<std::string> helperEnv(const std::string& sock, const std::string& mode) {
  return {"KAVRI_TEST_HELPER=singleton", "KAVRI_TEST_SOCK=" + sock, "KAVRI_TEST_MODE=" + mode};
}

TEST(SingletonTest, LockPaths) {
  EXPECT_EQ(DeriveLockPath("/run/kavri-agent/agent.sock", "/var/lib/kavri"), "/run/kavri-agent/agent.sock.lock");
  TempSock t;
  EXPECT_EQ(DeriveLockPath("\\\\.\\pipe\\kavri", t.dir.string()), (t.dir / "agent.lock").string());
  std::string viaTmp = DeriveLockPath("\\\\.\\pipe\\kavri", "");
  EXPECT_TRUE(viaTmp.ends_with("/agent.lock")) << viaTmp;
  // The prefix alone (8 characters) is an ordinary path.
  EXPECT_EQ(DeriveLockPath("\\\\.\\pipe", ""), "\\\\.\\pipe.lock");
}

TEST(SingletonTest, SecondDaemonOnOneSocketRefusedAfterFiveSeconds) {
  TempSock t;
  std::string sock = t.Sock("agent.sock");
  auto holder = HelperProcess::Start("SingletonHelper.Run", helperEnv(sock, "hold"));
  ASSERT_GT(holder.pid, 0);
  ASSERT_TRUE(holder.WaitFor("LOCKED")) << holder.seen;

  // A second socket path runs side by side.
  auto other = HelperProcess::Start("SingletonHelper.Run", helperEnv(t.Sock("other.sock"), "once"));
  EXPECT_TRUE(other.WaitFor("LOCKED")) << other.seen;
  EXPECT_EQ(other.Wait(), 0);

  auto start = std::chrono::steady_clock::now();
  auto second = HelperProcess::Start("SingletonHelper.Run", helperEnv(sock, "once"));
  int status = second.Wait(30s);
  auto took = std::chrono::steady_clock::now() - start;
  second.Drain(1s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_GE(took, 5s);
  std::string want = "agent: another kavri-agent already holds " + sock +
                     ".lock; refusing to start (avoids "
                     "duplicate-agent): singleton lock " +
                     sock + ".lock: held by another process after 5s";
  EXPECT_NE(second.seen.find(want), std::string::npos) << second.seen;
  EXPECT_EQ(second.seen.find("LOCKED"), std::string::npos);

  // Once the holder is gone (a crash leaves its file behind), the lock is
  // free again and the file is still there with mode 0600.
  holder.Kill();
  auto rel = tryLockFile(sock + ".lock");
  ASSERT_TRUE(rel.has_value());
  struct stat st {};
  ASSERT_EQ(::stat((sock + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE((*rel)().has_value());
  EXPECT_FALSE((*rel)().has_value()) << "a second release has no file";
  EXPECT_TRUE(fs::exists(sock + ".lock"));
}

TEST(SingletonTest, ChildExecedByTheHolderDoesNotHoldTheLock) {
  TempSock t;
  std::string sock = t.Sock("agent.sock");
  auto holder = HelperProcess::Start("SingletonHelper.Run", helperEnv(sock, "hold-exec"));
  ASSERT_TRUE(holder.WaitFor("CHILD ")) << holder.seen;
  ASSERT_TRUE(WIFEXITED(holder.Wait()));
  holder.Drain(1s);
  pid_t child = std::atoi(holder.seen.substr(holder.seen.find("CHILD ") + 6).c_str());
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(child, 0), 0) << "the exec'd child still runs";
  auto rel = tryLockFile(sock + ".lock");
  EXPECT_TRUE(rel.has_value()) << rel.error().text();
  ::kill(child, SIGKILL);
  if (rel) {
    EXPECT_TRUE((*rel)().has_value());
  }
}

TEST(SingletonTest, ContentionAndUnwritableDirectory) {
  TempSock t;
  std::string lock = t.Sock("a.sock.lock");
  auto first = tryLockFile(lock);
  ASSERT_TRUE(first.has_value());
  auto again = tryLockFile(lock);  // another open file description: contended
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrLockContended));
  EXPECT_EQ(again.error().text(), "lock contended");
  EXPECT_TRUE((*first)().has_value());

  std::string bad = (t.dir / "missing" / "x.lock").string();
  auto start = std::chrono::steady_clock::now();
  auto err = acquireSingleton(bad, 5s, 250ms);
  ASSERT_FALSE(err.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "no retries";
  EXPECT_EQ(err.error().text(), "singleton lock " + bad + ": open " + bad + ": no such file or directory");
}

}  // namespace
}  // namespace kavri::agent
