#include "internal/log/journal.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/log_testutil.h"

namespace kavri::log {
namespace {

using testutil::Eventually;

// The two ends of a stream socket like the journal's: the agent's end
// (blocking, as the service manager hands it over, with a small send
// buffer so that it fills fast) and the journal's end.
struct JournalPair {
  base::UniqueFd agent;
  base::UniqueFd journal;
};

JournalPair MakePair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  const int small = 4096;
  (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  return {base::UniqueFd(sv[0]), base::UniqueFd(sv[1])};
}

// Everything the journal's end holds now, without waiting.
std::string ReadAvailable(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1));
    text.remove_prefix(out.back().size());
  }
  return out;
}

TEST(JournalPriorityTest, StandardErrorLinesByTheirWords) {
  struct Row {
    const char* line;
    int priority;
  } rows[] = {
      {"agent: ERROR coordination refused the machine key", kJournalErr},
      {"agent: shutdown teardown panic: unknown exception", kJournalErr},
      {"agent: BUG: releaseDatapath without the lock", kJournalErr},
      {"terminate called after throwing an instance of 'std::bad_alloc'", kJournalErr},
      {"agent: WARNING overlay CIDR 100.64.0.0/10 collides", kJournalWarning},
      {"warning: managed log refused", kJournalWarning},
      {"iptables: Permission denied (you must be root)", kJournalWarning},
      {"RTNETLINK answers: Operation not permitted", kJournalWarning},
      {"resolvectl: Failed to set DNS configuration: Unit dbus.socket not found.", kJournalWarning},
      {"⚠️ 数据面对账失败", kJournalWarning},
      {"无法打开设备", kJournalWarning},
      {"Cannot find device \"utun\"", kJournalWarning},
      {"agent: local API listening on /run/kavri-agent/agent.sock", -1},
      {"", -1},
  };
  for (const auto& r : rows) EXPECT_EQ(JournalPriority(r.line), r.priority) << r.line;
}

// A sink that keeps what it is given, as the managed log would.
class Recorder final : public base::LogSink {
 public:
  void Write(std::string_view bytes) override { got.append(bytes); }
  std::string got;
};

// The logger's records reach the journal by the level they were logged at,
// not by their words: routine link lines full of "lost" and "fail" stay in
// the managed log, warnings that say nothing alarming go to the journal.
TEST(JournalTeeTest, LevelDecidesThePriority) {
  using base::LogLevel;
  struct Row {
    LogLevel level;
    std::string record;
    std::string journal;  // what the journal receives
  } rows[] = {
      {LogLevel::kInfo,
       "2026/12/16 02:00:00 linkfsm:transition peer=AbCdEfGh from=direct_preferred to=relay_only "
       "reason=direct_lost\n",
       ""},
      {LogLevel::kInfo, "2026/12/16 02:00:00 linkfsm:transition peer=AbCdEfGh to=relay_only reason=disco-fail-rounds\n",
       ""},
      {LogLevel::kInfo,
       "2026/12/16 02:00:00 linkfsm:transition peer=AbCdEfGh to=relay_only reason=disco-lost-consecbad\n", ""},
      {LogLevel::kInfo, "2026/12/16 02:00:00 agent: restored active exit node from state: failover-gw\n", ""},
      {LogLevel::kWarning,
       "2026/12/16 02:00:00 agent: peer \"twin\" skipped: virtualIP 10.168.0.1 is this host's own overlay address\n",
       "<4>agent: peer \"twin\" skipped: virtualIP 10.168.0.1 is this host's own overlay address\n"},
      {LogLevel::kWarning,
       "2026/12/16 02:00:00 agent: self VIP change ignored: the peer list names \"x\" / \"\", which do not parse\n",
       "<4>agent: self VIP change ignored: the peer list names \"x\" / \"\", which do not parse\n"},
      {LogLevel::kError, "2026/12/16 02:00:00 agent: ERROR coordination refused the key\nsecond line\n",
       "<3>agent: ERROR coordination refused the key\n<3>second line\n"},
      // Without a stamp (a nested record) the text goes as it is.
      {LogLevel::kWarning, "agent: split-DNS enable: boom\n", "<4>agent: split-DNS enable: boom\n"},
  };
  for (const auto& r : rows) {
    JournalPair p = MakePair();
    ASSERT_TRUE(p.agent.valid());
    auto log = std::make_shared<Recorder>();
    JournalTee tee(log, std::make_shared<JournalStream>(std::move(p.agent)));
    tee.WriteAt(r.level, r.record);
    EXPECT_EQ(ReadAvailable(p.journal.get()), r.journal) << r.record;
    EXPECT_EQ(log->got, r.record) << "the managed log keeps every record as it is";
  }
}

// What the journal's end receives until until(got) holds, waiting for it
// (the notice is sent by the stream's own watcher, not by a further
// record); what arrived so far when the generous guard passes first.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& until,
                      std::chrono::seconds guard = std::chrono::seconds(60)) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!until(got) && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) got += ReadAvailable(fd);
  }
  return got;
}

std::string Notice(uint64_t n) {
  return fmt::format(
      "<4>log: {} records were not sent to the journal while it did not read; the managed log has them\n", n);
}

bool HasNotice(const std::string& got) { return got.find("<4>log: ") != std::string::npos; }

// The ids of this process's threads now.
std::set<std::string> Threads() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) out.insert(e.path().filename());
  return out;
}

// The records the notices in got report, all together (a notice glued to
// a cut line counts too: the checks of the lines show it).
uint64_t Noticed(const std::string& got) {
  constexpr std::string_view kMark = "<4>log: ";
  uint64_t n = 0;
  for (size_t at = got.find(kMark); at != std::string::npos; at = got.find(kMark, at + 1)) {
    n += std::stoull(got.substr(at + kMark.size()));
  }
  return n;
}

// A journal that never reads: senders on several threads all return (they
// would each wait on the full socket otherwise), the records that found no
// room are counted, and what did go is whole lines. Once the journal reads
// again, a notice with the count follows them, with no further record.
TEST(JournalStreamTest, NeverWaitsForAJournalThatDoesNotRead) {
  JournalPair p = MakePair();
  ASSERT_TRUE(p.agent.valid());
  JournalStream journal(std::move(p.agent));
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::atomic<bool> giveUp{false};
  std::atomic<int> finished{0};
  {
    std::vector<std::jthread> senders;
    senders.reserve(kThreads);
    for (int t = 0; t < kThreads; t++) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach && !giveUp; i++) {
          journal.Send(kJournalWarning, fmt::format("agent: relay {} failed: {} {}", t, i, std::string(100, 'x')));
        }
        finished++;
      });
    }
    // Generous: only a sender that waits on the journal comes near it.
    const bool all = Eventually([&] { return finished == kThreads; }, std::chrono::seconds(60));
    giveUp = !all;
    ASSERT_TRUE(all) << finished << " of " << kThreads << " senders returned";
  }
  const uint64_t dropped = journal.Dropped();
  EXPECT_GT(dropped, 0U);
  std::vector<std::string> got = Lines(ReadUntil(p.journal.get(), HasNotice));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), Notice(dropped)) << "the notice comes last, with the count, once the journal reads";
  got.pop_back();
  EXPECT_EQ(got.size() + dropped, static_cast<size_t>(kThreads * kEach));
  for (const auto& l : got) {
    EXPECT_THAT(l, ::testing::MatchesRegex("<4>agent: relay [0-9] failed: [0-9]+ x{100}\n")) << "a cut line";
  }
}

// Records of every size go whole or not at all: a full socket takes no
// part of one (which another writer's line would be glued to), and one
// larger than the socket can ever hold whole is dropped rather than sent
// in pieces (its notice may come at once: the journal reads). Every line
// the journal reads is one that was sent, or a notice.
TEST(JournalStreamTest, RecordsGoWholeOrNotAtAll) {
  JournalPair p = MakePair();
  ASSERT_TRUE(p.agent.valid());
  JournalStream journal(std::move(p.agent));
  const size_t sizes[] = {40, 700, 3000, 5000, 65536, 1};
  std::vector<std::string> sent;
  for (int i = 0; journal.Dropped() < 12; i++) {
    ASSERT_LT(i, 100000) << "the socket never filled";
    std::string text = fmt::format("agent: record {} ", i);
    text.append(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
    journal.Send(kJournalErr, text);
    sent.push_back("<3>" + text + "\n");
  }
  const uint64_t dropped = journal.Dropped();
  const std::string all = ReadUntil(p.journal.get(), [dropped](const std::string& g) { return Noticed(g) >= dropped; });
  EXPECT_EQ(Noticed(all), dropped) << "the notices together count every record dropped, once";
  std::vector<std::string> got = Lines(all);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().substr(0, 8), "<4>log: ") << "a notice comes last";
  std::erase_if(got, [](const std::string& l) { return l.starts_with("<4>log: "); });
  EXPECT_EQ(got.size() + dropped, sent.size());
  size_t next = 0;  // the lines come in the order sent, each whole
  for (const auto& l : got) {
    while (next < sent.size() && sent[next] != l) next++;
    ASSERT_LT(next, sent.size()) << "a line that was not sent whole: " << l.substr(0, 80) << "… (" << l.size()
                                 << " bytes)";
  }
}

// The count starts again after each notice: later records go without it,
// and a second stall is reported with its own count, not the sum. Each
// stall has its own watcher, which ends once its notice went, rather than
// wake for nothing for the rest of the process's life.
TEST(JournalStreamTest, EachStallHasItsOwnNotice) {
  JournalPair p = MakePair();
  ASSERT_TRUE(p.agent.valid());
  JournalStream journal(std::move(p.agent));
  // A runtime may start helper threads of its own at the process's first
  // thread creation (ThreadSanitizer does): let them start before the count.
  std::thread([] {}).join();
  const std::string pad(300, 'p');
  uint64_t before = 0;
  for (auto [stall, drops] : {std::pair{"first", 3}, std::pair{"second", 5}}) {
    SCOPED_TRACE(stall);
    const std::set<std::string> threadsBefore = Threads();
    for (int i = 0; journal.Dropped() < before + drops; i++) {
      ASSERT_LT(i, 100000) << "the socket never filled";
      journal.Send(kJournalWarning, fmt::format("agent: {} stall {} {}", stall, i, pad));
    }
    const std::set<std::string> threadsInStall = Threads();
    std::vector<std::string> watcher;
    std::ranges::set_difference(threadsInStall, threadsBefore, std::back_inserter(watcher));
    ASSERT_EQ(watcher.size(), 1U) << "one watcher waits for the journal to read";
    const uint64_t own = journal.Dropped() - before;
    before = journal.Dropped();
    std::vector<std::string> got = Lines(ReadUntil(p.journal.get(), HasNotice));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), Notice(own));
    ASSERT_TRUE(Eventually([&] { return !Threads().contains(watcher[0]); })) << "the watcher runs on after its notice";
    got.pop_back();
    for (const auto& l : got) EXPECT_THAT(l, ::testing::StartsWith(fmt::format("<4>agent: {} stall ", stall)));

    // More records once the journal reads: each goes alone.
    for (int i = 0; i < 3; i++) journal.Send(kJournalErr, fmt::format("agent: after the {} stall {}", stall, i));
    EXPECT_EQ(ReadUntil(p.journal.get(), [](const std::string& g) { return Lines(g).size() >= 3; }),
              fmt::format("<3>agent: after the {0} stall 0\n<3>agent: after the {0} stall 1\n"
                          "<3>agent: after the {0} stall 2\n",
                          stall));
  }
}

}  // namespace
}  // namespace kavri::log
