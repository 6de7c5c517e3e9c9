#include "internal/log/setup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/logger.h"
#include "internal/log/log_testutil.h"

namespace kavri::log {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFd2(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// These tests replace descriptor 2 and the process logger, so each runs in
// a child process of its own (the test binary run again); the child's
// standard error (what reached the original descriptor 2) is matched by the
// parent.
class StderrCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A directory that parent and child share: the parent makes it and hands
// its path down through the environment, which the child inherits. It is
// made and dropped on the test's own thread; no thread of the test reads
// the environment meanwhile.
// NOLINTBEGIN(concurrency-mt-unsafe): see above
class SharedDir {
 public:
  SharedDir() {
    if (const char* p = ::getenv(kEnv)) {
      path_ = p;  // the child
      return;
    }
    owned_.emplace();
    path_ = owned_->path();
    ::setenv(kEnv, path_.c_str(), 1);
  }
  ~SharedDir() {
    if (owned_) ::unsetenv(kEnv);
  }
  // NOLINTEND(concurrency-mt-unsafe)
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  static constexpr const char* kEnv = "KAVRI_LOG_TEST_SHARED_DIR";
  std::optional<TempDir> owned_;
  std::string path_;
};

TEST_F(StderrCaptureTest, LongLineArrivesInPiecesAndCloseRestores) {
  EXPECT_EXIT(
      {
        std::mutex mu;
        std::vector<size_t> pieces;
        auto cap = StartStderrCapture([&](std::string_view p) {
          std::lock_guard lk(mu);
          pieces.push_back(p.size());
        });
        if (!cap) ::_exit(10);
        if (!WriteFd2(std::string(100000, 'x') + "\n")) ::_exit(11);
        if (!WriteFd2("short\n")) ::_exit(12);
        if (!(*cap)->Close()) ::_exit(13);
        if (pieces != std::vector<size_t>{65536, 34465, 6}) ::_exit(14);
        WriteFd2("back on the original stderr\n");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Eq("back on the original stderr\n"));
}

TEST_F(StderrCaptureTest, HandleLogsBothSourcesAndGivesThemBack) {
  SharedDir dir;
  const std::string path = dir / "logs/agent.log";
  EXPECT_EXIT(
      {
        auto h = InitAgentLogWithCapture(path, 10, 3, true, StartStderrCapture);
        if (!h) ::_exit(10);
        base::Log("agent: hello");
        WriteFd2("raw stderr line\n");
        if (!(*h)->Close()) ::_exit(11);
        if (!(*h)->Close()) ::_exit(12);  // once; the same result
        base::Log("agent: after close");
        WriteFd2("raw after close\n");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::ContainsRegex("agent: after close\nraw after close\n$"));
  std::string log = ReadAll(path);
  EXPECT_TRUE(
      std::regex_search(log, std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} agent: hello\n")))
      << log;
  EXPECT_THAT(log, HasSubstr("\nraw stderr line\n"));
  EXPECT_THAT(log, Not(HasSubstr("after close")));
}

TEST_F(StderrCaptureTest, PrepareReexecRestoresAtOnce) {
  SharedDir dir;
  const std::string path = dir / "agent.log";
  EXPECT_EXIT(
      {
        auto h = SetupAgentLog(path, true);
        if (!h) ::_exit(10);
        WriteFd2("into the log\n");
        if (!h->PrepareReexec()) ::_exit(11);
        // Standard error and the logger are back before the close finishes.
        WriteFd2("after prepare\n");
        if (!h->PrepareReexec()) ::_exit(12);
        if (!h->Close()) ::_exit(13);
        h.reset();  // joins the background close, as the exec would end it
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Eq("after prepare\n"));
  EXPECT_EQ(ReadAll(path), "into the log\n");
}

TEST_F(StderrCaptureTest, UnusableLogPathWarnsAndRunsOn) {
  EXPECT_EXIT(
      {
        auto h = SetupAgentLog("/proc/kavri-no-such/logs/agent.log", true);
        if (h) ::_exit(10);
        base::Log("agent: still logging");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::ContainsRegex("^warning: 无法初始化日志文件 /proc/kavri-no-such/logs/agent.log: open managed log: "
                               "materialize managed log sink: create managed log directory: mkdir "
                               "/proc/kavri-no-such: no such file or directory;继续运行,日志写到 stderr\n"
                               "[0-9/]+ [0-9:]+ agent: still logging\n$"));
}

// A path the writer refuses (it starts dropping everything) is named once
// on the standard error the process started with, with the reason; the
// agent runs on, and nothing else reaches that standard error.
TEST_F(StderrCaptureTest, RefusedLogPathIsNamedOnceOnTheOriginalStderr) {
  SharedDir dir;
  {
    std::ofstream(dir / "plain") << "a file, not a directory\n";
    std::ofstream(dir / "elsewhere.log") << "";
  }
  if (!Exists(dir / "agent.log")) {
    ASSERT_EQ(::symlink((dir / "elsewhere.log").c_str(), (dir / "agent.log").c_str()), 0);
  }
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {dir / "plain/agent.log", "lstat " + dir / "plain/agent.log" + ": not a directory"},
      {dir / "agent.log", "managed log path \"" + dir / "agent.log" + "\" is not a regular file"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          auto h = SetupAgentLog(c.path, true);
          if (!h) ::_exit(10);
          base::Log("agent: dropped");
          WriteFd2("captured and dropped\n");
          if (!h->Close()) ::_exit(11);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::Eq("warning: managed log " + c.path + " refused (" + c.reason +
                      "); its records are dropped until the path is fixed, running on\n"))
        << c.path;
  }
  EXPECT_EQ(ReadAll(dir / "elsewhere.log"), "");
}

// The journal is the agent's standard error when JOURNAL_STREAM names
// descriptor 2 (a stream socket here, as the service manager gives it):
// the logger's warning and error records and the lines of standard error
// that read as such reach it with their priority and without the log's
// time stamp; the managed log keeps every line. When JOURNAL_STREAM names another file, nothing goes
// there.
TEST_F(StderrCaptureTest, WarningsAndErrorsReachTheJournal) {
  SharedDir dir;
  for (bool named : {true, false}) {
    const std::string path = dir / (named ? "named/agent.log" : "other/agent.log");
    EXPECT_EXIT(
        {
          int sv[2];
          if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) ::_exit(10);
          const int original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
          if (original < 0 || ::dup2(sv[0], STDERR_FILENO) < 0) ::_exit(11);
          struct stat st {};
          if (::fstat(STDERR_FILENO, &st) != 0) ::_exit(12);
          const std::string stream = fmt::format("{}:{}", st.st_dev, named ? st.st_ino : st.st_ino + 1);
          ::setenv("JOURNAL_STREAM", stream.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): one thread yet
          auto h = SetupAgentLog(path, true);
          if (!h) ::_exit(13);
          base::LogWarn("agent: split-DNS enable: splitdns linux: resolvectl dns: exit status 1");
          base::LogError("agent: ERROR coordination refused the key\nsecond line");
          base::Log("agent: local API listening on /run/kavri-agent/agent.sock");
          base::Log("linkfsm:transition peer=AbCdEfGh to=relay_only reason=direct_lost");
          WriteFd2("warning: from a library\n");
          WriteFd2("plain stderr\n");
          if (!h->Close()) ::_exit(14);
          h.reset();  // its duplicate of the journal's descriptor too
          // What the journal's end of the socket received, its lines
          // sorted (the two sources race), on the original standard error.
          if (::dup2(original, STDERR_FILENO) < 0) ::_exit(15);
          ::close(sv[0]);
          std::string got;
          char buf[4096];
          for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
          std::vector<std::string> lines;
          for (std::string_view rest = got; !rest.empty();) {
            size_t nl = rest.find('\n');
            lines.emplace_back(rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1));
            rest.remove_prefix(lines.back().size());
          }
          std::sort(lines.begin(), lines.end());
          for (const auto& l : lines) WriteFd2(l);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::Eq(named ? "<3>agent: ERROR coordination refused the key\n"
                              "<3>second line\n"
                              "<4>agent: split-DNS enable: splitdns linux: resolvectl dns: exit status 1\n"
                              "<4>warning: from a library\n"
                            : ""))
        << (named ? "named" : "another file");
    const std::string log = ReadAll(path);
    for (const char* line : {"listening on /run/kavri-agent/agent.sock\n", "reason=direct_lost\n", "\nplain stderr\n",
                             "\nwarning: from a library\n", "agent: ERROR coordination refused the key\nsecond line\n"})
      EXPECT_THAT(log, HasSubstr(line)) << log;
  }
}

// A journal that does not read (restarting or frozen) holds up no one:
// with descriptor 2 a stream socket that is never read, a thread logging
// warnings, a thread logging routine lines and a thread writing warning
// lines to standard error (through the capture's drain) all finish. The
// journal's share is dropped and counted; the managed log has every line.
TEST_F(StderrCaptureTest, AJournalThatDoesNotReadHoldsUpNoOne) {
  SharedDir dir;
  const std::string path = dir / "stuck/agent.log";
  constexpr int kEach = 2000;
  EXPECT_EXIT(
      {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) ::_exit(10);
        const int small = 4096;
        (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (::dup2(sv[0], STDERR_FILENO) < 0) ::_exit(11);
        struct stat st {};
        if (::fstat(STDERR_FILENO, &st) != 0) ::_exit(12);
        const std::string stream = fmt::format("{}:{}", st.st_dev, st.st_ino);
        ::setenv("JOURNAL_STREAM", stream.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): one thread yet
        auto h = SetupAgentLog(path, false);
        if (!h || !h->journal()) ::_exit(13);
        const std::string pad(200, 'p');
        std::atomic<int> finished{0};
        std::jthread warner([&] {
          for (int i = 0; i < kEach; i++) base::LogWarnf("agent: relay dial failed: attempt {} {}", i, pad);
          finished++;
        });
        std::jthread routine([&] {
          for (int i = 0; i < kEach; i++) base::Logf("linkfsm:transition peer=AbCdEfGh reason=direct_lost n={}", i);
          finished++;
        });
        std::jthread raw([&] {
          for (int i = 0; i < kEach; i++) WriteFd2(fmt::format("warning: from a library {} {}\n", i, pad));
          finished++;
        });
        // Generous: only a thread that waits on the journal comes near it.
        if (!Eventually([&] { return finished == 3; }, std::chrono::seconds(60))) ::_exit(14);
        warner.join();
        routine.join();
        raw.join();
        if (h->journal()->Dropped() == 0) ::_exit(15);
        if (!h->Close()) ::_exit(16);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string log = ReadAll(path);
  for (const std::string& line : {fmt::format("attempt {} ", kEach - 1), fmt::format("n={}\n", kEach - 1),
                                  fmt::format("\nwarning: from a library {} ", kEach - 1)})
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing from the managed log";
}

// The child of AnotherWriterAndAReexecNeitherGlueNorCut: exits 0 when every
// line the journal received is whole and the notice came, otherwise says
// why on the original standard error.
[[noreturn]] void ReexecWithAFullJournal(const std::string& path, const std::string& big) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) ::_exit(10);
  const int small = 4096;
  (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const int original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (original < 0 || ::dup2(sv[0], STDERR_FILENO) < 0) ::_exit(11);
  ::close(sv[0]);
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) ::_exit(12);
  const std::string stream = fmt::format("{}:{}", st.st_dev, st.st_ino);
  ::setenv("JOURNAL_STREAM", stream.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): one thread yet
  auto fail = [original](int code, std::string_view why) {
    (void)::write(original, why.data(), why.size());
    ::_exit(code);
  };
  // As the agent does first: the process's stream.
  std::shared_ptr<JournalStream> journal = JournalStream::Detect();
  if (!journal) fail(13, "no journal stream\n");
  // Before the capture the logger writes to descriptor 2: it fills
  // the journal and goes on. Generous: only a write that waits on the
  // journal comes near the guard.
  std::atomic<bool> filled{false};
  std::jthread before([&] {
    for (int i = 0; journal->Dropped() < 3; i++) base::LogWarnf("agent: before the capture {}", i);
    filled = true;
  });
  if (!Eventually([&] { return filled.load(); }, std::chrono::seconds(60))) fail(14, "a write waited\n");
  before.join();
  auto h = SetupAgentLog(path, false);
  if (!h || h->journal() != journal) fail(15, "the log has another stream\n");
  // The journal reads a little: some room, far less than the long record
  // needs (and too little for the notice's watcher to wake).
  std::string got;
  char buf[65536];
  if (ssize_t n = ::recv(sv[1], buf, 200, MSG_DONTWAIT); n > 0) got.append(buf, static_cast<size_t>(n));
  base::LogWarn(big);
  if (!h->PrepareReexec()) fail(16, "PrepareReexec failed\n");
  // The next image writes to the restored descriptor 2, waiting for
  // room as a plain write does; this image's logger does not wait.
  std::jthread next([] { WriteFd2("agent: a line of the next image\n"); });
  // Until the journal is full again: the last record is a dropped one, so
  // only the watcher can send its notice.
  for (uint64_t before = journal->Dropped(); journal->Dropped() < before + 2;) {
    base::LogWarn("agent: after the preparation");
  }
  // The journal reads again; nothing more is logged. The notices (one
  // may have gone with a record while the journal had a little room)
  // come to every record dropped.
  const uint64_t dropped = journal->Dropped();
  auto noticed = [](const std::string& text) {
    constexpr std::string_view kMark = "<4>log: ";
    uint64_t n = 0;
    for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1)) {
      n += std::stoull(text.substr(at + kMark.size()));
    }
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(noticed(got) >= dropped && got.find("next image") != std::string::npos) &&
         std::chrono::steady_clock::now() < end) {
    pollfd p{sv[1], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  next.join();
  const std::regex whole(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} agent: (before the capture [0-9]+|after the "
      "preparation)\n|agent: a line of the next image\n|<4>log: [0-9]+ records were not sent to the journal while "
      "it did not read; ([0-9]+ of them were written outside the managed log and are lost|the managed log has "
      "them)\n");
  for (std::string_view rest = got; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string line(rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1));
    rest.remove_prefix(line.size());
    if (!std::regex_match(line, whole)) fail(17, "cut or glued: " + line.substr(0, 120) + "\n");
  }
  if (noticed(got) != dropped || got.find("next image") == std::string::npos) {
    fail(18, fmt::format("notices of {} records, {} dropped, in:\n{}", noticed(got), dropped, got));
  }
  h.reset();
  journal.reset();  // its watcher ends with it
  ::_exit(0);
}

// The journal's stream has more writers than the logger: before the
// capture starts and from PrepareReexec on, descriptor 2 itself is the
// journal again, and the next image writes there. While the journal does
// not read, no record of this process waits for it or leaves part of
// itself in the socket for another writer's line to be glued to; once it
// reads again, the notice comes without a further record.
TEST_F(StderrCaptureTest, AnotherWriterAndAReexecNeitherGlueNorCut) {
  SharedDir dir;
  const std::string path = dir / "reexec/agent.log";
  const std::string big = "agent: a long warning " + std::string(65536, 'b');
  EXPECT_EXIT(ReexecWithAFullJournal(path, big), ::testing::ExitedWithCode(0), "");
  EXPECT_NE(ReadAll(path).find(big + "\n"), std::string::npos)
      << "the managed log keeps the record the journal did not get";
}

TEST(AgentLogStartTest, LockComesFirst) {
  struct Call {
    bool lockTaken = false;
    bool setupRan = false;
    bool retention = false;
  };
  auto run = [](bool skip, bool lockFails, Call& c) {
    LockFn lock = [&]() -> base::Result<std::function<void()>> {
      c.lockTaken = true;
      if (lockFails) return base::Failf("another kavri-agent is running");
      return std::function<void()>([] {});
    };
    SetupFn setup = [&](std::string_view, bool retention) {
      c.setupRan = true;
      c.retention = retention;
      return std::unique_ptr<AgentLogHandle>();
    };
    return AcquireSingletonThenStartLogging(skip, "/l/agent.log", lock, setup);
  };

  Call normal;
  ASSERT_TRUE(run(false, false, normal));
  EXPECT_TRUE(normal.lockTaken && normal.setupRan && normal.retention);

  Call enrollOnce;
  auto r = run(true, false, enrollOnce);
  ASSERT_TRUE(r);
  EXPECT_FALSE(enrollOnce.lockTaken);
  EXPECT_TRUE(enrollOnce.setupRan);
  EXPECT_FALSE(enrollOnce.retention);
  r->release();

  Call locked;
  auto failed = run(false, true, locked);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "another kavri-agent is running");
  EXPECT_FALSE(locked.setupRan);

  EXPECT_EQ(SetupAgentLog("", true), nullptr);
}

}  // namespace
}  // namespace kavri::log
