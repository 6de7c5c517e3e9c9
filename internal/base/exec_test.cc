#include "internal/base/exec.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/process_testutil.h"

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

CommandResult Sh(const std::string& script, const CommandOptions& opts = {}) {
  return ExecRunner().Run("sh", {"-c", script}, opts);
}

// Waits (bounded) until pid no longer runs: gone, or a zombie waiting for
// whoever adopted it.
bool GoneWithin(pid_t pid, Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat) {
      auto paren = stat->rfind(')');
      if (paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z') return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ExecTest, OutputAndErrorTexts) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string output;
    std::string err;  // "" for success
  };
  const Case cases[] = {
      {"success", "echo", {"hello", "world"}, "hello world\n", ""},
      {"combined output in order, exit status",
       "sh",
       {"-c", "echo out; echo err >&2; echo out2; exit 3"},
       "out\nerr\nout2\n",
       "exit status 3"},
      {"killed by a signal", "sh", {"-c", "echo bye; kill -TERM $$"}, "bye\n", "signal: terminated"},
      {"not in PATH",
       "kavri-no-such-program",
       {},
       "",
       "exec: \"kavri-no-such-program\": executable file not found in $PATH"},
      {"missing path", "/nonexistent/kavri", {}, "", "fork/exec /nonexistent/kavri: no such file or directory"},
      {"arguments are not a shell string", "echo", {"$HOME; rm -rf /", "`id`"}, "$HOME; rm -rf / `id`\n", ""},
      {"stdin is /dev/null", "cat", {}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ExecRunner().Run(c.program, c.args);
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.err.ok() ? "" : r.err.text(), c.err) << c.name;
  }
}

TEST(ExecTest, StandardErrorApartWhenAsked) {
  CommandOptions o;
  o.split_stderr = true;
  auto r = Sh("echo '{\"available\":true}'; echo 'warning: old' >&2; exit 1", o);
  EXPECT_EQ(r.output, "{\"available\":true}\n");
  EXPECT_EQ(r.stderr_output, "warning: old\n");
  EXPECT_EQ(r.err.text(), "exit status 1");
  EXPECT_TRUE(Sh("echo x >&2").stderr_output.empty());  // combined by default
}

// Environment entries by name; an entry without "=" is a name with an empty
// value, and a later entry of a name replaces an earlier one.
std::map<std::string, std::string> EnvByName(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const std::string& e : entries) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) {
      out.insert_or_assign(e, std::string());
    } else {
      out.insert_or_assign(e.substr(0, eq), e.substr(eq + 1));
    }
  }
  return out;
}

// The child gets the caller's environment, whatever it holds, with LC_ALL=C
// and the additions over it. The whole environment is compared, so nothing
// is assumed of what the one running the tests has set.
TEST(ExecTest, EnvironmentIsParentsPlusAdditionsLastWins) {
  // Names the additions replace are set in the parent too, so a child
  // that kept the parent's value shows it.
  testutil::ScopedEnv replaced("KAVRI_EXEC_TEST_T", "parent");
  testutil::ScopedEnv locale("LC_ALL", "en_US.UTF-8");
  testutil::ScopedEnv kept("KAVRI_EXEC_TEST_KEPT", "parent");
  CommandOptions o;
  o.env = {"KAVRI_EXEC_TEST_T=1", "KAVRI_EXEC_TEST_U=x", "KAVRI_EXEC_TEST_T=2"};
  auto r = ExecRunner().Run("env", {"-0"}, o);
  ASSERT_TRUE(r.ok()) << r.err.text();
  std::vector<std::string> childEntries;
  std::istringstream out(r.output);
  for (std::string e; std::getline(out, e, '\0');) childEntries.push_back(e);

  std::vector<std::string> parentEntries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) parentEntries.emplace_back(*e);
  auto want = EnvByName(parentEntries);
  want["LC_ALL"] = "C";
  want["KAVRI_EXEC_TEST_T"] = "2";
  want["KAVRI_EXEC_TEST_U"] = "x";
  EXPECT_EQ(EnvByName(childEntries), want);
  EXPECT_EQ(childEntries.size(), want.size()) << "a name given twice";

  o.env = {"LC_ALL=en_US.UTF-8"};  // a caller may still choose the locale
  EXPECT_NE(ExecRunner().Run("env", {}, o).output.find("LC_ALL=en_US.UTF-8\n"), std::string::npos);
}

TEST(ExecTest, MergeEnv) {
  EXPECT_EQ(MergeEnv({"A=1", "B=2", "A=3"}, {"C=4", "B=5"}), (std::vector<std::string>{"A=3", "B=5", "C=4"}));
  EXPECT_EQ(MergeEnv({}, {"X=", "X=y=z"}), std::vector<std::string>{"X=y=z"});
}

TEST(ExecTest, TimeoutAndCancelKillTheWholeGroup) {
  CommandOptions quick;
  quick.timeout = 100ms;
  EXPECT_EQ(ExecRunner().Run("sleep", {"30"}, quick).err.text(), "signal: killed");

  auto [ctx, cancel] = Context::WithCancel(Context());
  CommandOptions cancellable;
  cancellable.ctx = ctx;
  // The child tells through a FIFO that it has started its own child and
  // written its pid; then the test cancels.
  std::string fifo = ::testing::TempDir() + "kavri-exec-fifo-" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread t([&, cancel = cancel] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char b;
    if (fd >= 0) (void)::read(fd, &b, 1);
    ::close(fd);
    cancel();
  });
  auto c = Sh("sleep 30 & echo $!; echo > '" + fifo + "'; wait", cancellable);
  t.join();
  ::unlink(fifo.c_str());
  EXPECT_EQ(c.err.text(), "signal: killed");
  // The output so far is kept: the grandchild's pid. The grandchild held
  // the pipe too; killing the group ended both.
  pid_t grandchild = std::atoi(c.output.c_str());
  ASSERT_GT(grandchild, 0) << c.output;
  EXPECT_TRUE(GoneWithin(grandchild, 10s));
}

TEST(ExecTest, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
  auto start = std::chrono::steady_clock::now();
  auto r = Sh("sleep 30 & echo $!");  // the child ends at once
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.ok()) << r.err.text();
  pid_t grandchild = std::atoi(r.output.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_LT(took, 4s);  // well inside the 5 s default, not 30 s
  ::kill(grandchild, SIGKILL);
}

// What the child wrote before it ended is its output, however late the
// runner's thread comes back to read it, as on a loaded host. Here the test
// thread and the child it starts run first-in-first-out at one priority on
// one processor, so the child runs to its end before the runner goes on
// (unless it waits on the disk), and the runner finds it gone, with a grace
// of zero run out, before it read anything.
TEST(ExecRootTest, OutputIsReadWhenTheRunnerComesBackAfterTheGrace) {
  struct Scheduling {
    cpu_set_t cpus{};
    int policy = -1;
    sched_param param{};
    bool Save() {
      policy = ::sched_getscheduler(0);
      return policy >= 0 && ::sched_getparam(0, &param) == 0 && ::sched_getaffinity(0, sizeof cpus, &cpus) == 0;
    }
    ~Scheduling() {
      if (policy < 0) return;
      (void)::sched_setscheduler(0, policy, &param);
      (void)::sched_setaffinity(0, sizeof cpus, &cpus);
    }
  } saved;
  ASSERT_TRUE(saved.Save()) << ErrnoText(errno);
  const int cpu = ::sched_getcpu();
  ASSERT_GE(cpu, 0) << ErrnoText(errno);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0) << ErrnoText(errno);
  const sched_param fifo{1};
  if (::sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) {
    GTEST_SKIP() << "no first-in-first-out scheduling here: " << ErrnoText(errno);
  }
  for (int i = 0; i < 5; i++) {
    CommandResult r = ExecRunner(Duration::zero()).Run("sh", {"-c", "echo hi"});
    EXPECT_EQ(r.output, "hi\n") << "run " << i;
    EXPECT_TRUE(r.ok()) << r.err.text();
  }
}

TEST(ExecTest, ChildStartsWithDefaultSignalsAndNoExtraDescriptors) {
  // Block SIGTERM and ignore SIGPIPE here, as the daemon does.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct sigaction ign {
  }, old_pipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose

  auto r = ExecRunner().Run("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  auto fds = ExecRunner().Run("ls", {"/proc/self/fd"});

  ::close(leaked);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Signals 1-31 (glibc's spawn leaves its two internal real-time signals
  // ignored in the child; nothing uses them there).
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << r.output;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u);
  // 0-2 and the directory ls itself reads.
  EXPECT_EQ(fds.output, "0\n1\n2\n3\n");
}

// A daemon raises its own limit of open files; the programs it runs (and a
// detached upgrade) start with the limit it was given. In a child process,
// so that this one keeps its limit.
TEST(ExecTest, ChildrenStartWithTheOpenFilesLimitTheProcessWasGiven) {
  std::string out = testutil::InChild([]() -> std::string {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max <= 256) return "skip: hard limit too low";
    rl.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return "skip: setrlimit";
    const rlim_t hard = rl.rlim_max;
    RaiseOpenFilesLimit();
    std::string got;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return "getrlimit";
    const rlim_t raised = hard == RLIM_INFINITY ? rlim_t{1} << 20 : hard;
    got += rl.rlim_cur == raised ? "raised;" : "not raised;";
    got += Sh("ulimit -Sn; ulimit -Hn").output;
    std::string file = ::testing::TempDir() + "kavri-limit-" + std::to_string(::getpid());
    DetachedOptions o;
    o.output_path = file;
    auto pid = StartDetached("sh", {"-c", "ulimit -Sn"}, o);
    if (!pid) return pid.error().text();
    int status = 0;
    ::waitpid(*pid, &status, 0);
    got += ReadFile(file).value_or("no output");
    ::unlink(file.c_str());
    // The children's limits are their own.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return "getrlimit";
    got += rl.rlim_cur == raised ? "still raised;" : "lowered;";
    RestoreOpenFilesLimit();
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return "getrlimit";
    got += "restored " + std::to_string(rl.rlim_cur);
    return got;
  });
  if (out.starts_with("skip: ")) GTEST_SKIP() << out;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  const std::string hard = rl.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(rl.rlim_max);
  EXPECT_EQ(out, "raised;256\n" + hard + "\n256\nstill raised;restored 256");
}

TEST(ExecTest, WaitStatusTexts) {
  struct Case {
    int status;
    std::string want;
  };
  const Case cases[] = {
      {0, ""},
      {1 << 8, "exit status 1"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGINT, "signal: interrupt"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGXCPU, "signal: CPU time limit exceeded"},
      {SIGRTMIN + 1, fmt::format("signal: signal {}", SIGRTMIN + 1)},
  };
  for (const auto& c : cases) {
    Error e = WaitStatusError(c.status);
    EXPECT_EQ(e.ok() ? "" : e.text(), c.want) << c.status;
  }
}

TEST(ExecTest, LookPathAndExecutablePath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(LookPath("./relative").value(), "./relative");
  EXPECT_EQ(LookPath("").error().text(), "exec: \"\": executable file not found in $PATH");

  EXPECT_EQ(TrimDeletedSuffix("/usr/local/bin/kavri-agent (deleted)"), "/usr/local/bin/kavri-agent");
  EXPECT_EQ(TrimDeletedSuffix("/usr/local/bin/kavri-agent"), "/usr/local/bin/kavri-agent");
  EXPECT_EQ(TrimDeletedSuffix("/x (deleted) (deleted)"), "/x (deleted)");
  auto self = ExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->ends_with("/kavri_base_test")) << *self;
}

TEST(ExecTest, RecordingRunnerAnswersByLongestPrefix) {
  RecordingRunner rr;
  rr.On({"ip", "route"}, "", Error::New("exit status 2"));
  rr.On({"ip", "route", "add"}, "RTNETLINK answers: File exists\n", Error::New("exit status 2"));
  rr.On({"ip"}, "generic\n");
  rr.OnCall({"sysctl"}, [](const RecordingRunner::Call& c) { return CommandResult{c.args.back() + " = 1\n", {}}; });
  CommandRunner& r = rr;
  auto add = r.Run("ip", {"route", "add", "10.168.0.0/16", "dev", "utun"});
  EXPECT_EQ(add.output, "RTNETLINK answers: File exists\n");
  EXPECT_EQ(add.err.text(), "exit status 2");
  EXPECT_EQ(r.Run("ip", {"route", "del", "x"}).err.text(), "exit status 2");
  EXPECT_EQ(r.Run("ip", {"link"}).output, "generic\n");
  EXPECT_EQ(r.Run("sysctl", {"-n", "net.ipv4.ip_forward"}).output, "net.ipv4.ip_forward = 1\n");
  CommandOptions o;
  o.env = {"A=1"};
  EXPECT_TRUE(r.Run("iptables", {"-N", "KAVRI_FWD"}, o).ok());  // unscripted: success
  EXPECT_EQ(rr.Lines(), (std::vector<std::string>{"ip route add 10.168.0.0/16 dev utun", "ip route del x", "ip link",
                                                  "sysctl -n net.ipv4.ip_forward", "iptables -N KAVRI_FWD"}));
  EXPECT_EQ(rr.Calls().back().env, std::vector<std::string>{"A=1"});
  rr.ClearCalls();
  EXPECT_TRUE(rr.Calls().empty());
}

TEST(ExecTest, StartDetachedRunsInANewSession) {
  std::string out = ::testing::TempDir() + "kavri-detached-" + std::to_string(::getpid());
  ::unlink(out.c_str());
  DetachedOptions o;
  o.output_path = out;
  o.env = {"KAVRI_DETACHED=yes"};
  auto pid =
      StartDetached("sh", {"-c", "cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/0; echo $KAVRI_DETACHED"}, o);
  ASSERT_TRUE(pid) << pid.error().text();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_FALSE(ReapDetached(*pid));  // already reaped
  auto text = ReadFile(out);
  ::unlink(out.c_str());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::to_string(*pid) + "\n/dev/null\nyes\n");

  // Output onto a descriptor the caller opened (a log with a header).
  auto log = OpenFile(out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_TRUE(log);
  ASSERT_EQ(::write(log->get(), "header\n", 7), 7);
  DetachedOptions fd_opts;
  fd_opts.output_fd = log->get();
  auto pid2 = StartDetached("sh", {"-c", "echo out; echo err >&2"}, fd_opts);
  ASSERT_TRUE(pid2);
  log->reset();
  ASSERT_EQ(::waitpid(*pid2, &status, 0), *pid2);
  EXPECT_EQ(ReadFile(out).value_or(""), "header\nout\nerr\n");
  ::unlink(out.c_str());
}

}  // namespace
}  // namespace kavri::base
