// A coordination server that serves a very large peer list: past the
// agent's limit the list is refused whole and the mesh keeps the list it
// had; within a raised limit the agent takes it and still stops cleanly on
// SIGTERM.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/netns_testutil.h"
#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

// When a list was first served, on the wall clock (zero until then).
using ServedAt = std::shared_ptr<std::atomic<int64_t>>;

// Adds n made-up peers (from the first'th on) to every list the store
// serves; the result is set when the first such list goes out.
ServedAt ServeExtraPeers(Mesh& m, uint32_t n, uint32_t first = 0) {
  std::vector<protocol::Device> extra;
  for (uint32_t i = first; i < first + n; ++i) extra.push_back(devserver::SyntheticPeer(i));
  auto served = std::make_shared<std::atomic<int64_t>>(0);
  m.store->SetPeerListRewrite([extra = std::move(extra), served](protocol::PeerList& l) {
    l.Peers.insert(l.Peers.end(), extra.begin(), extra.end());
    int64_t zero = 0;
    served->compare_exchange_strong(zero, std::chrono::system_clock::now().time_since_epoch().count());
  });
  return served;
}

// Seconds from the first serving of a list to the host's next peer-list
// poll: its sync loop polls again only once it has applied what it got,
// so this is the list's way from the server to the tunnel and the host
// routes. Waits up to `limit`; none when the poll did not come.
std::optional<double> SecondsToApplied(Mesh& m, const Host& h, const ServedAt& served, base::Duration limit) {
  std::optional<double> out;
  Eventually(
      [&] {
        const int64_t at = served->load();
        if (at == 0) return false;
        for (const auto& d : m.store->AllDevices()) {
          if (d.Hostname != h.hostname || !d.LastSeenAt) continue;
          const int64_t seen = d.LastSeenAt->ToSystem().time_since_epoch().count();
          if (seen <= at) return false;
          out = std::chrono::duration<double>(std::chrono::system_clock::duration(seen - at)).count();
          return true;
        }
        return false;
      },
      limit);
  return out;
}

TEST(BigListE2eTest, ListPastTheLimitIsRefusedWholeAndTheMeshKeepsItsList) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  const std::vector<std::string> limit = {"--max-peers", "1000"};
  ASSERT_NO_FATAL_FAILURE(m.StartThree(limit, limit, limit));
  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  Host& c = *m.hosts[2];
  ASSERT_TRUE(m.Reaches(a, b.overlay));

  ServeExtraPeers(m, 1000);
  EXPECT_TRUE(Eventually([&] {
    return m.Log(a).find(
               "entries is more than the limit of 1000 (--max-peers); keeping the previous list of 3 "
               "entries") != std::string::npos;
  })) << m.Log(a);
  EXPECT_NE(m.Log(a).find("agent: ERROR peer list version"), std::string::npos);
  // Nothing of the refused list reached the tunnel; the old peers stay.
  EXPECT_EQ(m.PeerLine(a, "10.168.128.1"), "");
  EXPECT_NE(m.PeerLine(a, b.overlay), "");
  EXPECT_NE(m.PeerLine(a, c.overlay), "");
  EXPECT_TRUE(m.Reaches(a, b.overlay)) << m.Log(a);
  EXPECT_TRUE(m.Reaches(c, a.overlay)) << m.Log(c);

  // Back to a normal list: it applies again.
  m.store->SetPeerListRewrite([](protocol::PeerList& l) { l.Peers.push_back(devserver::SyntheticPeer(7)); });
  EXPECT_TRUE(Eventually([&] { return m.PeerLine(a, "10.168.128.7") != ""; })) << m.Log(a);
  m.store->SetPeerListRewrite(nullptr);
}

// How many times a text stands in the agent's log.
size_t Count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// A list of 20,000 entries (the default limit) reaches the tunnel, which
// is not judged wedged however long the write takes on a busy host, and a
// short list after it reaches the tunnel as well.
TEST(BigListE2eTest, TwentyThousandEntriesAreAppliedWithoutAWedgeAndAShortListFollows) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  Host& a = m.AddHost('a');
  ASSERT_NO_FATAL_FAILURE(m.Join(a, JoinBy::kLocalAPILogin));
  const uint32_t extra = 19999;  // with the host's own entry: 20,000
  auto served = ServeExtraPeers(m, extra);
  auto applied = SecondsToApplied(m, a, served, 300s);
  ASSERT_TRUE(applied) << m.Log(a).substr(0, 4000);
  std::fprintf(stderr, "20,000 entries applied %.2f s after they were served\n", *applied);
  EXPECT_GE(Count(m.Log(a), fmt::format("wg: SetPeers(N={}) changed=true", extra)), 1u) << m.Log(a).substr(0, 4000);

  ServeExtraPeers(m, 3, 100);
  ASSERT_TRUE(Eventually([&] { return Count(m.Log(a), "wg: SetPeers(N=3) changed=true") >= 1; }, 300s))
      << m.Log(a).substr(0, 4000);
  EXPECT_NE(m.PeerLine(a, "10.168.128.101"), "");
  EXPECT_EQ(m.PeerLine(a, "10.168.128.5"), "");
  EXPECT_EQ(m.Log(a).find("wedged(#210"), std::string::npos) << m.Log(a).substr(0, 4000);
  m.store->SetPeerListRewrite(nullptr);
}

// A file of /proc, empty once what it describes is gone (a thread can end
// between being listed and being read).
std::string ProcText(const std::string& path) {
  auto text = kavri::base::ReadFile(path);
  return text ? *text : std::string();
}

// CPU ticks of one thread, or -1 when it is gone.
long TaskTicks(pid_t pid, pid_t tid) {
  const std::string all = ProcText(fmt::format("/proc/{}/task/{}/stat", pid, tid));
  const size_t paren = all.rfind(')');
  if (paren == std::string::npos || paren + 2 > all.size()) return -1;
  std::istringstream rest(all.substr(paren + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

// A thread's name ("comm"), empty when it is gone.
std::string ThreadName(pid_t pid, pid_t tid) {
  std::string name = ProcText(fmt::format("/proc/{}/task/{}/comm", pid, tid));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The address ranges of a process's own program code (its executable's
// mappings that can run).
std::vector<std::pair<uint64_t, uint64_t>> ProgramCode(pid_t pid) {
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::istringstream maps(ProcText(fmt::format("/proc/{}/maps", pid)));
  for (std::string line; std::getline(maps, line);) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) != 3 || perms[2] != 'x') continue;
    const size_t path = line.find('/');
    if (!exe.empty() && path != std::string::npos && line.substr(path) == exe) ranges.emplace_back(lo, hi);
  }
  return ranges;
}

// Holds one thread of another process stopped, as a wedged device holds
// the thread that writes to it: the rest of the process runs on. Released
// when dropped; a process that exits meanwhile takes the thread with it.
class HeldThread {
 public:
  HeldThread() = default;
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;
  ~HeldThread() { Release(); }

  // Stops tid, a thread of this test's child process pid, in the program's
  // own code: a device that wedges holds its writer on the device's locks or
  // in the kernel, never inside the C library, where a thread stopped in the
  // allocator would hold a lock that every thread of the process may need.
  // The thread is interrupted and let run on until it is caught there, a
  // bounded number of rounds. False when it could not be: Errno() is the
  // reason, 0 when the thread ended or was never caught in the program.
  bool Hold(pid_t pid, pid_t tid) {
    errno_ = 0;
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
      errno_ = errno;
      return false;
    }
    tid_ = tid;
    const auto code = ProgramCode(pid);
    for (int round = 0; round < 2000; ++round) {
      int st = 0;
      if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || waitpid(tid, &st, __WALL) != tid || !WIFSTOPPED(st)) {
        break;
      }
      user_regs_struct regs{};
      if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0 && std::any_of(code.begin(), code.end(), [&](const auto& r) {
            return regs.rip >= r.first && regs.rip < r.second;
          })) {
        return true;
      }
      if (ptrace(PTRACE_CONT, tid, nullptr, nullptr) != 0) break;
      std::this_thread::sleep_for(50us);
    }
    Release();
    return false;
  }
  // Reaps the thread once its process has ended (a traced thread must be
  // waited for by its tracer before the process can be reaped).
  void ReapIfGone() {
    if (tid_ <= 0) return;
    int st = 0;
    const pid_t r = waitpid(tid_, &st, __WALL | WNOHANG);
    if (r == tid_ && (WIFEXITED(st) || WIFSIGNALED(st))) tid_ = -1;
    if (r < 0) tid_ = -1;
  }
  void Release() {
    if (tid_ <= 0) return;
    (void)ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    tid_ = -1;
  }
  int Errno() const { return errno_; }

 private:
  pid_t tid_ = -1;
  int errno_ = 0;
};

// Holds the thread of a large tunnel write of process pid: the tunnel call
// that runs long enough to use CPU time (a short list's write is over in
// well under a tick). False when there is none now or it could not be held.
bool HoldLargeWrite(HeldThread& held, pid_t pid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const pid_t tid = std::stoi(e.path().filename().string());
    if (ThreadName(pid, tid) != "tun-set_peers") continue;
    if (TaskTicks(pid, tid) >= 3 && held.Hold(pid, tid)) return true;
  }
  return false;
}

// The tunnel write of a 20,000-entry list hangs (its thread held stopped
// in the device's code, as a wedged device holds it). `kavri down` must
// still answer at its own deadline rather than one that grows with the
// peers, with the tunnel judged wedged; SIGTERM after it must end the
// process within the shutdown budget, with a clean exit status, although
// the write never returns.
TEST(BigListE2eTest, AHungWriteOfALargeListHoldsNeitherDownNorTheExit) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  Host& a = m.AddHost('a');
  ASSERT_NO_FATAL_FAILURE(m.Join(a, JoinBy::kLocalAPILogin));
  const pid_t pid = a.pid;

  // The large write is the tunnel call that runs long enough to use CPU
  // time: a short list's write is over in well under a tick. Should a write
  // end before it is caught, another large list makes another one.
  HeldThread held;
  auto holdWrite = [&] { return HoldLargeWrite(held, pid); };
  bool holding = false;
  for (int list = 0; list < 10 && !holding; ++list) {
    ServeExtraPeers(m, 19999, list % 2 == 0 ? 0 : 20000);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!holding && std::chrono::steady_clock::now() < until) {
      holding = holdWrite();
      if (held.Errno() == EPERM) GTEST_SKIP() << "this host does not let the test trace the agent's threads";
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_TRUE(holding) << m.Log(a).substr(0, 4000);

  const auto d0 = std::chrono::steady_clock::now();
  auto down = m.Kavri(a, {"down"}, 120s);
  const double downSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count();
  std::fprintf(stderr, "kavri down during the hung write: %.1f s: %s\n", downSecs, down.output.c_str());
  EXPECT_FALSE(down.ok());
  EXPECT_NE(down.output.find("wedged(#210)"), std::string::npos) << down.output;
  // The stop's own 5 s after the tear-down, not 5 s and a millisecond a
  // peer (25 s).
  EXPECT_LT(downSecs, 20.0);

  const auto k0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  bool exited = false;
  int status = 0;
  while (!exited && std::chrono::steady_clock::now() - k0 < 60s) {
    held.ReapIfGone();
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      a.pid = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const double exitSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - k0).count();
  std::fprintf(stderr, "SIGTERM with the write still hung to exit: %.1f s\n", exitSecs);
  held.Release();
  ASSERT_TRUE(exited) << m.Log(a).substr(m.Log(a).size() > 4000 ? m.Log(a).size() - 4000 : 0);
  // Within the shutdown budget (8 s): nothing at exit waits for the write.
  EXPECT_LT(exitSecs, 12.0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = m.Log(a);
  EXPECT_NE(log.find("agent: stopped cleanly"), std::string::npos)
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  m.store->SetPeerListRewrite(nullptr);
}

// Every thread of a process at the given nice value; threads it starts
// later inherit it from theirs.
void Renice(pid_t pid, int nice) {
  for (int pass = 0; pass < 2; ++pass) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(e.path().filename().string())), nice);
    }
  }
}

// A load run for bench/biglist_bench.sh BUSY=1 (it starts 8 busy loops
// beside it), not a check CI runs: host a, at nice 19, uses b as its exit
// node with forward-NAT on, takes a list of 20,000 entries, then small
// endpoint changes of it, a large write held past its deadline and let go
// (the verdict must end with it), then a flap between 20,000 and 4 entries every
// 2 s for KAVRI_BIGLIST_FLAP seconds (default 120), and last another
// 20,000-entry list with SIGTERM while it is applied. It fails when a
// wedged verdict outlasts the write it names, when the last list does not
// reach the tunnel, or when the exit leaves routes, rules or DNS behind.
// The system DNS is a stand-in resolvectl that the bench script puts on
// PATH, noting each call in KAVRI_BIGLIST_DNS_LOG. Lines start with "BENCH".
TEST(BigListE2eTest, DISABLED_BusyHostFigures) {
  const char* flapEnv = std::getenv("KAVRI_BIGLIST_FLAP");
  const int flapSeconds = flapEnv && *flapEnv ? std::atoi(flapEnv) : 120;
  constexpr uint32_t kExtra = 19997;  // with a, b and c: 20,000 entries
  // The stand-in resolvectl the bench script puts first on PATH writes
  // here ("TIME ARGS..." a call); no DNS is checked without it.
  const char* dnsEnv = std::getenv("KAVRI_BIGLIST_DNS_LOG");
  const std::string dnsLog = dnsEnv ? dnsEnv : "";

  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  const std::vector<std::string> small = {"--max-peers", "100"};
  std::vector<std::string> exitFlags = small;
  exitFlags.push_back("--advertise-exit-node");
  ASSERT_NO_FATAL_FAILURE(m.StartThree({}, exitFlags, small));
  Host& a = *m.hosts[0];
  const pid_t pid = a.pid;
  Renice(pid, 19);
  auto secs = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  };

  ASSERT_TRUE(Eventually(
      [&] {
        return m.Kavri(a, {"exit-node", "ls"}).output.find("host-b") != std::string::npos;
      },
      120s));
  auto use = m.Kavri(a, {"exit-node", "use", "host-b"}, 120s);
  ASSERT_TRUE(use.ok()) << use.output;
  std::string devID;
  if (auto d = m.Device(a)) devID = d->ID;
  // a routes a LAN of its own for the mesh, with forward-NAT on.
  m.AddNetworkBehind(a, "10.78.0.0/24", "l");
  ASSERT_FALSE(HasFatalFailure());
  auto adv = m.CoordCall("PATCH", "/v1/devices/" + devID + "/advertised-routes", R"({"routes":["10.78.0.0/24"]})");
  ASSERT_TRUE(adv.ok()) << adv.output;
  auto nat = m.AdminCall("POST", "/v1/admin/devices/" + devID + "/diag",
                         R"({"action":"set_forward_nat","params":{"on":true}})");
  ASSERT_TRUE(nat.ok()) << nat.output;
  ASSERT_TRUE(Eventually([&] { return m.Exec(a, {"iptables-save"}).output.find("KAVRI") != std::string::npos; }, 120s))
      << m.Exec(a, {"iptables-save"}).output;

  // The served list: the extras (endpoints of the first `moved` moved by
  // `shift`), from `first` on.
  auto serve = [&](uint32_t n, uint32_t first, uint32_t moved = 0, int shift = 0) {
    std::vector<protocol::Device> extra;
    for (uint32_t i = first; i < first + n; ++i) {
      auto d = devserver::SyntheticPeer(i);
      if (i - first < moved) d.Endpoint = fmt::format("198.18.{}.{}:{}", 200 + i % 50, i % 250 + 1, 41641 + shift);
      extra.push_back(d);
    }
    m.store->SetPeerListRewrite([extra = std::move(extra)](protocol::PeerList& l) {
      l.Peers.insert(l.Peers.end(), extra.begin(), extra.end());
    });
  };
  const std::string bigWrite = fmt::format("wg: SetPeers(N={}) changed=true", kExtra + 2);
  auto writes = [&] { return Count(m.Log(a), bigWrite); };
  // A list that changes a few endpoints of silent peers changes little or
  // nothing in the tunnel (the link machine keeps them on the relay): its
  // application is what is waited for.
  const std::string bigApplied = fmt::format("applied: {} entries in", kExtra + 3);
  auto applies = [&] { return Count(m.Log(a), bigApplied); };

  auto t0 = std::chrono::steady_clock::now();
  serve(kExtra, 0);
  ASSERT_TRUE(Eventually([&] { return writes() >= 1; }, 900s)) << m.Log(a).substr(0, 4000);
  std::fprintf(stderr, "BENCH busy: 20,000 entries to the tunnel's write in %.1f s\n", secs(t0));
  for (int change = 1; change <= 5; ++change) {
    const size_t before = applies();
    t0 = std::chrono::steady_clock::now();
    serve(kExtra, 0, 2, change);
    const bool applied = Eventually([&] { return applies() > before; }, 300s);
    std::fprintf(stderr, "BENCH busy: endpoint change %d of 2 peers applied: %s%.1f s\n", change,
                 applied ? "" : "not in ", secs(t0));
    EXPECT_TRUE(applied);
  }

  // A write held past its deadline (its thread stopped in the agent's
  // code, as a device that hangs holds it), then let go: the verdict lasts
  // while it is held, and the next list reaches the tunnel.
  {
    HeldThread held;
    bool holding = false;
    for (int list = 0; list < 6 && !holding; ++list) {
      serve(kExtra, list % 2 == 0 ? 20000 : 0);
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!holding && std::chrono::steady_clock::now() < until && held.Errno() != EPERM) {
        holding = HoldLargeWrite(held, pid);
        std::this_thread::sleep_for(2ms);
      }
    }
    if (!holding) {
      std::fprintf(stderr, "BENCH busy: no large write could be held (errno %d); that part is left out\n",
                   held.Errno());
    } else {
      t0 = std::chrono::steady_clock::now();
      const bool judged = Eventually([&] { return Count(m.Log(a), "判定隧道 wedged(#210)") > 0; }, 180s);
      const double judgedAt = secs(t0);
      std::this_thread::sleep_for(5s);
      held.Release();
      const auto r0 = std::chrono::steady_clock::now();
      const bool ended = Eventually([&] { return Count(m.Log(a), "is no longer judged wedged") > 0; }, 120s);
      std::fprintf(stderr,
                   "BENCH busy: a large write held: judged wedged after %.1f s, held 5 s more; the verdict lifted "
                   "%.1f s after the write was let go\n",
                   judgedAt, secs(r0));
      EXPECT_TRUE(judged);
      EXPECT_TRUE(ended) << "the verdict outlasted the write";
      const size_t before = applies();
      t0 = std::chrono::steady_clock::now();
      serve(kExtra, 0, 2, 9);
      EXPECT_TRUE(Eventually([&] { return applies() > before; }, 300s));
      EXPECT_TRUE(Eventually([&] { return m.Kavri(a, {"status"}).output.find("wedged") == std::string::npos; }, 60s));
      EXPECT_TRUE(Eventually([&] { return m.PeerLine(a, devserver::SyntheticPeer(3).VirtualIP) != ""; }, 300s));
      std::fprintf(stderr, "BENCH busy: the next list applied and in the tunnel %.1f s after it was served\n",
                   secs(t0));
    }
  }

  const auto flapEnd = std::chrono::steady_clock::now() + std::chrono::seconds(flapSeconds);
  bool big = false;
  int flaps = 0;
  while (std::chrono::steady_clock::now() < flapEnd) {
    big = !big;
    serve(big ? kExtra : 1, big ? 0 : 20000);
    ++flaps;
    std::this_thread::sleep_for(2s);
  }
  serve(1, 20000);
  t0 = std::chrono::steady_clock::now();
  const std::string lastPeer = devserver::SyntheticPeer(20000).VirtualIP;
  const bool settled = Eventually(
      [&] { return m.PeerLine(a, lastPeer) != "" && m.PeerLine(a, devserver::SyntheticPeer(5).VirtualIP) == ""; },
      900s);
  std::fprintf(stderr, "BENCH busy: %d flaps over %d s; the 4-entry list in the tunnel %.1f s after the last\n", flaps,
               flapSeconds, secs(t0));
  EXPECT_TRUE(settled);
  {
    // Every wedged verdict ended with its call.
    const std::string log = m.Log(a);
    const size_t judged = Count(log, "判定隧道 wedged(#210)");
    const size_t ended = Count(log, "is no longer judged wedged");
    std::fprintf(stderr, "BENCH busy: wedged verdicts %zu, ended %zu\n", judged, ended);
    auto status = m.Kavri(a, {"status"});
    EXPECT_EQ(status.output.find("wedged"), std::string::npos) << status.output;
    // A verdict names the oldest call running; several overruns behind it
    // share it, and its end lifts it once.
    if (judged > 0) {
      EXPECT_GE(ended, 1u) << "a verdict outlasted its call";
    }
  }

  // SIGTERM while another list of 20,000 is applied.
  const std::string dnsBefore = dnsLog.empty() ? "" : base::ReadFile(dnsLog).value_or("");
  // (Fetched and decoded in about a second here; applied over the next.)
  serve(kExtra, 20000);
  std::this_thread::sleep_for(1500ms);
  const auto k0 = std::chrono::steady_clock::now();
  const int64_t signalled = std::chrono::system_clock::now().time_since_epoch().count();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  bool exited = false;
  int status = 0;
  while (secs(k0) < 30) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      a.pid = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const double stop = secs(k0);
  std::fprintf(
      stderr, "BENCH busy: SIGTERM during a 20,000-entry apply, exit node and forward-NAT on, to exit: %.2f s\n", stop);
  ASSERT_TRUE(exited);
  EXPECT_LT(stop, 8.0 + 2.0);  // the teardown's 8 s and the local API's stop
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = m.Log(a);
  EXPECT_EQ(log.find("shutdown teardown did not finish"), std::string::npos);
  // Nothing left behind: the exit's routes and rules, the NAT rules, DNS.
  const std::string routes = m.Exec(a, {"ip", "route", "show", "table", "all"}).output +
                             m.Exec(a, {"ip", "-6", "route", "show", "table", "all"}).output;
  const std::string rules = m.Exec(a, {"ip", "rule", "show"}).output + m.Exec(a, {"ip", "-6", "rule", "show"}).output;
  const std::string filter = m.Exec(a, {"iptables-save"}).output + m.Exec(a, {"ip6tables-save"}).output;
  EXPECT_EQ(routes.find("proto 107"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("utun"), std::string::npos) << routes;
  EXPECT_EQ(filter.find("KAVRI"), std::string::npos) << filter;
  EXPECT_EQ(filter.find("MASQUERADE"), std::string::npos) << filter;
  std::fprintf(stderr, "BENCH busy: after exit: rules\n%s", rules.c_str());
  // DNS: the last call for the tunnel's link reverts it, and nothing sets
  // it after the signal.
  if (dnsLog.empty()) {
    m.store->SetPeerListRewrite(nullptr);
    return;
  }
  const std::string dns = base::ReadFile(dnsLog).value_or("");
  std::istringstream calls(dns.substr(dnsBefore.size()));
  std::string last;
  for (std::string line; std::getline(calls, line);) {
    std::istringstream f(line);
    double at = 0;
    std::string verb;
    f >> at >> verb;
    const bool after = at * 1e9 > static_cast<double>(signalled);
    EXPECT_FALSE(after && verb != "revert") << "DNS set after the signal: " << line;
    last = line;
  }
  if (!dns.empty() && last.empty()) {
    // No call since the list: the last one before it must be a revert or
    // the exit's own setting, undone then.
    std::istringstream all(dns);
    for (std::string line; std::getline(all, line);) last = line;
  }
  std::fprintf(stderr, "BENCH busy: last resolvectl call: %s\n", last.c_str());
  EXPECT_NE(last.find(" revert "), std::string::npos) << dns;
  m.store->SetPeerListRewrite(nullptr);
}

// A load run, not a check: one agent taking 100,000 made-up peers (limit
// raised), with the figures printed (apply time, resident memory, CPU while
// idle, the return to a normal list, time to stop on SIGTERM). Run it by
// hand with --gtest_also_run_disabled_tests --gtest_filter='*HundredThousand*'.
TEST(BigListE2eTest, DISABLED_HundredThousandPeersLoadFigures) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  Host& a = m.AddHost('a', {"--max-peers", "200000"});
  ASSERT_NO_FATAL_FAILURE(m.Join(a, JoinBy::kLocalAPILogin));
  const std::string big = "wg: SetPeers(N=100000) changed=true";
  ProcessUse before = UseOf(a.pid);
  const auto t0 = std::chrono::steady_clock::now();
  ServeExtraPeers(m, 100000);
  ASSERT_TRUE(Eventually([&] { return Count(m.Log(a), big) == 1; }, 300s));
  const auto applied = std::chrono::steady_clock::now();
  ProcessUse atApply = UseOf(a.pid);
  std::this_thread::sleep_for(60s);  // settle: first handshakes, link-machine rounds, a full re-sync
  ProcessUse settled = UseOf(a.pid);
  std::this_thread::sleep_for(60s);
  ProcessUse idle = UseOf(a.pid);
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::fprintf(stderr,
               "LOAD 100000 peers: list to tunnel %.1f s; RSS before %ld MB, at apply %ld MB, after 60 s %ld MB, "
               "after 120 s %ld MB; CPU over the second minute %.0f %% of a core\n",
               secs(applied - t0), before.rssKB / 1024, atApply.rssKB / 1024, settled.rssKB / 1024, idle.rssKB / 1024,
               100.0 * static_cast<double>(idle.ticks - settled.ticks) / hz / 60.0);

  // Back to a normal list: the extra peers leave the tunnel.
  const auto r0 = std::chrono::steady_clock::now();
  m.store->SetPeerListRewrite(nullptr);
  ASSERT_TRUE(Eventually([&] { return m.Log(a).find("wg: SetPeers(N=0) changed=true") != std::string::npos; }, 300s));
  const auto removed = std::chrono::steady_clock::now();
  auto peers = m.Kavri(a, {"peers"}, 20s);
  EXPECT_EQ(peers.output.find("10.168.128."), std::string::npos) << peers.output.substr(0, 2000);
  std::this_thread::sleep_for(20s);
  ProcessUse afterRemoval = UseOf(a.pid);
  std::fprintf(stderr, "LOAD back to the normal list: peers gone from the tunnel in %.1f s; RSS 20 s later %ld MB\n",
               secs(removed - r0), afterRemoval.rssKB / 1024);

  // The large list again, then SIGTERM under it.
  ServeExtraPeers(m, 100000);
  ASSERT_TRUE(Eventually([&] { return Count(m.Log(a), big) == 2; }, 300s));
  std::this_thread::sleep_for(30s);
  const auto s0 = std::chrono::steady_clock::now();
  m.StopAgent(a, SIGTERM);
  const auto stopped = std::chrono::steady_clock::now();
  std::fprintf(stderr, "LOAD SIGTERM with 100000 peers to exit: %.1f s\n", secs(stopped - s0));
  EXPECT_NE(m.Log(a).find("agent: stopped cleanly"), std::string::npos) << m.Log(a).substr(0, 4000);
  m.store->SetPeerListRewrite(nullptr);
}

// A load run, not a check: one agent whose normal list of 3 peers gains
// KAVRI_BIGLIST_PEERS (default 19,999) made-up ones and loses them again,
// twice (KAVRI_BIGLIST_ROUNDS), with the time from the list served to the
// list applied each way, the CPU and resident memory while idle with the
// large list, and the resident memory with the normal list and 60 s after
// each return; then the large list again and
// SIGTERM under it, with the time until the signal is logged as received
// and until the agent has exited (KAVRI_BIGLIST_HOLD: see below). Run it
// by hand with
// --gtest_also_run_disabled_tests --gtest_filter='*ExtraPeersMemory*'.
TEST(BigListE2eTest, DISABLED_ExtraPeersMemoryAndStopFigures) {
  uint32_t n = 19999;
  if (const char* env = std::getenv("KAVRI_BIGLIST_PEERS")) n = static_cast<uint32_t>(std::atol(env));
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  Host& a = m.AddHost('a', {"--max-peers", "200000"});
  // The normal list: three peers.
  ServeExtraPeers(m, 3);
  ASSERT_NO_FATAL_FAILURE(m.Join(a, JoinBy::kLocalAPILogin));
  const std::string normal = "wg: SetPeers(N=3) changed=true";
  const std::string big = fmt::format("wg: SetPeers(N={}) changed=true", n + 3);
  ASSERT_TRUE(Eventually([&] { return Count(m.Log(a), normal) >= 1; }, 60s)) << m.Log(a);
  std::this_thread::sleep_for(30s);
  const long first = UseOf(a.pid).rssKB;
  std::fprintf(stderr, "LOAD normal list of 3: RSS %ld MB\n", first / 1024);
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  int rounds = 2;
  if (const char* env = std::getenv("KAVRI_BIGLIST_ROUNDS")) rounds = std::atoi(env);
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int round = 1; round <= rounds; ++round) {
    const size_t bigBefore = Count(m.Log(a), big);
    auto served = ServeExtraPeers(m, n + 3);
    auto toBig = SecondsToApplied(m, a, served, 300s);
    ASSERT_TRUE(toBig) << "no poll after the large list";
    ASSERT_TRUE(Eventually([&] { return Count(m.Log(a), big) > bigBefore; }, 60s));
    // Settle (first handshakes, link-machine rounds, a full re-sync), then
    // a minute of idling with the silent peers.
    std::this_thread::sleep_for(60s);
    const ProcessUse settled = UseOf(a.pid);
    std::this_thread::sleep_for(60s);
    const ProcessUse idle = UseOf(a.pid);
    const size_t normalBefore = Count(m.Log(a), normal);
    served = ServeExtraPeers(m, 3);
    auto toNormal = SecondsToApplied(m, a, served, 300s);
    ASSERT_TRUE(toNormal) << "no poll after the normal list";
    ASSERT_TRUE(Eventually([&] { return Count(m.Log(a), normal) > normalBefore; }, 60s));
    std::this_thread::sleep_for(60s);
    const long after = UseOf(a.pid).rssKB;
    std::fprintf(stderr,
                 "LOAD round %d: %u extra peers received to applied in %.2f s; idle with them %.1f %% of a core, RSS "
                 "%ld MB; back to 3 received to applied in %.2f s, RSS 60 s later %ld MB (%+ld MB against the "
                 "first)\n",
                 round, n + 3, *toBig, 100.0 * static_cast<double>(idle.ticks - settled.ticks) / hz / 60.0,
                 idle.rssKB / 1024, *toNormal, after / 1024, (after - first) / 1024);
  }
  const size_t longestLine = [&] {
    size_t most = 0;
    std::istringstream in(m.Log(a));
    for (std::string line; std::getline(in, line);) most = std::max(most, line.size());
    return most;
  }();
  std::fprintf(stderr, "LOAD longest log line: %zu bytes\n", longestLine);
  // KAVRI_BIGLIST_HOLD=S keeps the agent with its normal list for S more
  // seconds, for a look at it from outside (/proc/PID/smaps, gdb).
  if (const char* env = std::getenv("KAVRI_BIGLIST_HOLD")) {
    std::fprintf(stderr, "LOAD holding agent pid %d for %s s\n", a.pid, env);
    std::this_thread::sleep_for(std::chrono::seconds(std::atol(env)));
  }

  // The large list again, then SIGTERM under it: 30 s after it was
  // applied, or, with KAVRI_BIGLIST_STOP_DURING_APPLY, half a second after
  // a list of as many other peers was served (while it is being applied).
  const size_t bigBefore = Count(m.Log(a), big);
  ServeExtraPeers(m, n + 3);
  ASSERT_TRUE(Eventually([&] { return Count(m.Log(a), big) > bigBefore; }, 300s));
  std::this_thread::sleep_for(30s);
  if (std::getenv("KAVRI_BIGLIST_STOP_DURING_APPLY")) {
    auto served = ServeExtraPeers(m, n + 3, n + 3);
    ASSERT_TRUE(Eventually([&] { return served->load() != 0; }, 60s));
    std::this_thread::sleep_for(500ms);
  }
  const pid_t pid = a.pid;
  const auto s0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  std::optional<double> noticed;
  while (std::chrono::steady_clock::now() - s0 < 30s) {
    if (!noticed && m.Log(a).find("agent: shutdown signal received") != std::string::npos) {
      noticed = secs(std::chrono::steady_clock::now() - s0);
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      a.pid = -1;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const double exited = secs(std::chrono::steady_clock::now() - s0);
  if (!noticed && m.Log(a).find("agent: shutdown signal received") != std::string::npos) noticed = exited;
  std::fprintf(stderr, "LOAD SIGTERM with %u extra peers: logged as received after %.2f s, exited after %.2f s\n", n,
               noticed.value_or(-1), exited);
  EXPECT_EQ(a.pid, -1) << "still running 30 s after SIGTERM";
  {
    // The shutdown as the agent logged it.
    const std::string log = m.Log(a);
    std::istringstream in(log.substr(log.rfind(big)));
    for (std::string line; std::getline(in, line);) {
      if (line.find("linkfsm:") == std::string::npos) std::fprintf(stderr, "LOG %s\n", line.substr(0, 300).c_str());
    }
  }
  m.StopAgent(a, SIGKILL);
  EXPECT_NE(m.Log(a).find("agent: stopped cleanly"), std::string::npos);
  m.store->SetPeerListRewrite(nullptr);
}

// Follows a log file from where it ends now, noting when each awaited text
// first shows in a line that comes later.
class LogFollower {
 public:
  explicit LogFollower(std::string path) : path_(std::move(path)) {
    std::error_code ec;
    offset_ = std::filesystem::file_size(path_, ec);
    if (ec) offset_ = 0;
  }
  // Passes every line come so far: the next wait looks at later ones only.
  void Skip() {
    read();
    next_ = lines_.size();
  }
  // Waits up to limit for a line holding text, after the one the last wait
  // found; the line and the wall time it was seen (within the 20 ms
  // between looks), or none.
  std::optional<std::pair<std::string, int64_t>> WaitFor(const std::string& text, base::Duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; next_ < lines_.size(); ++next_) {
        if (lines_[next_].first.find(text) != std::string::npos) return lines_[next_++];
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      read();
      if (next_ == lines_.size()) std::this_thread::sleep_for(20ms);
    }
  }

 private:
  void read() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto size = static_cast<uintmax_t>(in.tellg());
    if (size < offset_) offset_ = 0;  // rolled over
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    const int64_t now = std::chrono::system_clock::now().time_since_epoch().count();
    partial_ += chunk;
    size_t start = 0;
    for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
      std::string line = partial_.substr(start, nl - start);
      // Only the lines a run waits for are kept.
      if (line.find("wg: SetPeers(") != std::string::npos || line.find("agent: peer list") != std::string::npos) {
        lines_.emplace_back(std::move(line), now);
      }
      start = nl + 1;
    }
    partial_.erase(0, start);
  }

  std::string path_;
  uintmax_t offset_ = 0;
  std::string partial_;
  std::vector<std::pair<std::string, int64_t>> lines_;
  size_t next_ = 0;
};

// Seconds in a duration the agent logged ("1m2.5s", "1.234s", "812ms", "0s").
double LoggedSeconds(const std::string& text) {
  static const std::regex part("([0-9.]+)(h|ms|m|s|us|µs|ns)");
  double total = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), part); it != std::sregex_iterator(); ++it) {
    const double v = std::stod((*it)[1]);
    const std::string u = (*it)[2];
    total += u == "h"    ? v * 3600
             : u == "m"  ? v * 60
             : u == "s"  ? v
             : u == "ms" ? v / 1e3
             : u == "ns" ? v / 1e9
                         : v / 1e6;
  }
  return total;
}

// CPU ticks (user and system) of every thread of a process, by thread id.
std::map<pid_t, long> ThreadTicks(pid_t pid) {
  std::map<pid_t, long> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const pid_t tid = std::stoi(e.path().filename().string());
    if (const long ticks = TaskTicks(pid, tid); ticks >= 0) out[tid] = ticks;
  }
  return out;
}

// The innermost frames of each thread, by thread id, from one gdb stack
// sample of the process (empty without gdb).
std::map<pid_t, std::string> ThreadStacks(pid_t pid) {
  auto r = base::testutil::RunCmd(
      {"gdb", "-p", std::to_string(pid), "-batch", "-ex", "set pagination off", "-ex", "thread apply all bt 8"}, 60s);
  std::map<pid_t, std::string> out;
  std::istringstream in(r.output);
  pid_t tid = 0;
  static const std::regex head(R"(^Thread \d+ .*\(LWP (\d+)\))");
  for (std::string line; std::getline(in, line);) {
    std::smatch mt;
    if (std::regex_search(line, mt, head)) {
      tid = std::stoi(mt[1]);
      continue;
    }
    if (tid == 0 || !line.starts_with("#")) continue;
    // "#3  0x... in kavri::agent::Agent::f(...) () from ..." -> the function.
    auto in_ = line.find(" in ");
    std::string fn = line.substr(in_ == std::string::npos ? line.find(' ') + 1 : in_ + 4);
    if (auto p = fn.find(" ("); p != std::string::npos) fn.resize(p);
    if (fn.size() > 90) fn = fn.substr(0, 90) + "...";
    auto& s = out[tid];
    s += (s.empty() ? "" : " < ") + fn;
  }
  return out;
}

// Figures for bench/biglist_bench.sh, a load run rather than a check: host
// a, with hosts b and c as real peers and one made-up peer, is served a
// list of 20,000 entries (19,997 made-up peers more) and then its list of
// 3 peers again, KAVRI_BIGLIST_ROUNDS times (default 2). Each way it
// prints the time from the list served to the tunnel's write logged and
// to the list applied (the host's next poll), with the agent's own times
// of the steps between; with the large list, the resident memory when it
// is applied, and the CPU each thread used over the 10 s before 30 s and
// over the KAVRI_BIGLIST_WINDOW seconds (default 115: one round of
// WireGuard's handshake attempts to a silent peer, 90 s of attempts and the
// 25 s keepalive after them) before KAVRI_BIGLIST_IDLE seconds (default
// 180) after that, with the resident memory then. Then the
// list flaps between the two every 2 s for KAVRI_BIGLIST_FLAP seconds
// (default 120), ending with the 3 peers, and the resident memory 30 s
// later is compared with the one before the first large list. Last, the
// large list once more and SIGTERM under it. Lines start with "BENCH".
// b and c refuse lists past 100 entries, so only a takes the large one.
TEST(BigListE2eTest, DISABLED_BenchFigures) {
  auto envInt = [](const char* name, int dflt) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : dflt;
  };
  const int rounds = envInt("KAVRI_BIGLIST_ROUNDS", 2);
  const int flapSeconds = envInt("KAVRI_BIGLIST_FLAP", 120);
  const int idleSeconds = envInt("KAVRI_BIGLIST_IDLE", 180);
  const int windowSeconds = envInt("KAVRI_BIGLIST_WINDOW", 115);
  const bool stacks = envInt("KAVRI_BIGLIST_GDB", 0) != 0;
  constexpr uint32_t kExtra = 19997;  // with a, b and c: 20,000 entries
  Mesh m;
  // The server's own long poll (35 s), as an idle agent meets it: with
  // the tests' short one the large list would come every 5 s.
  MeshOptions opts;
  opts.longPoll = std::chrono::seconds(35);
  ASSERT_NO_FATAL_FAILURE(m.Start(opts));
  const std::vector<std::string> small = {"--max-peers", "100"};
  ASSERT_NO_FATAL_FAILURE(m.StartThree({}, small, small));
  Host& a = *m.hosts[0];
  const pid_t pid = a.pid;
  const std::string bigWrite = fmt::format("wg: SetPeers(N={}) changed=true", kExtra + 2);
  const std::string normalWrite = "wg: SetPeers(N=3) changed=true";
  auto secs = [](int64_t from, int64_t to) {
    return std::chrono::duration<double>(std::chrono::system_clock::duration(to - from)).count();
  };
  auto rssMB = [&] { return static_cast<double>(UseOf(pid).rssKB) / 1024.0; };
  LogFollower follow(a.log);

  // One change of a's list: the served list to the tunnel's write and to
  // the next poll, with the agent's steps.
  auto serve = [&](const char* what, uint32_t extra, uint32_t first, const std::string& write) {
    follow.Skip();
    auto served = ServeExtraPeers(m, extra, first);
    auto wrote = follow.WaitFor(write, 300s);
    // The agent's line for this list follows its write.
    auto line = follow.WaitFor(fmt::format("applied: {} entries in", extra + 3), 300s);
    auto applied = SecondsToApplied(m, a, served, 300s);
    const int64_t s0 = served->load();
    std::string steps = line ? line->first.substr(line->first.find("agent: peer list")) : "(no line)";
    double fetch = -1;
    if (line) {
      static const std::regex total(R"(entries in ([0-9.hmsµun]+) )");
      std::smatch mt;
      if (std::regex_search(line->first, mt, total)) fetch = secs(s0, line->second) - LoggedSeconds(mt[1]);
    }
    std::fprintf(stderr,
                 "BENCH %s: served to tunnel write logged %.2f s, to applied (next poll) %.2f s; served to received "
                 "(fetch and decode) ~%.2f s\nBENCH   %s\n",
                 what, wrote ? secs(s0, wrote->second) : -1.0, applied.value_or(-1), fetch, steps.c_str());
    return wrote.has_value();
  };

  ASSERT_TRUE(serve("to 3 peers (first)", 1, 20000, normalWrite));
  std::this_thread::sleep_for(20s);
  const double baseline = rssMB();
  std::fprintf(stderr, "BENCH RSS with 3 peers, settled: %.1f MB\n", baseline);

  // The CPU each thread used over the window before `until`, with the
  // threads' names, and the resident memory then.
  auto idleSample = [&](int round, const char* when, std::chrono::steady_clock::time_point until,
                        std::chrono::seconds window) {
    std::this_thread::sleep_until(until - window);
    std::fprintf(stderr, "BENCH round %d idle %s, from now for %lld s: agent pid %d\n", round, when,
                 static_cast<long long>(window.count()), pid);
    const auto t0 = ThreadTicks(pid);
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(until);
    const auto t1 = ThreadTicks(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::vector<std::pair<double, pid_t>> use;
    double all = 0;
    for (const auto& [tid, ticks] : t1) {
      auto it = t0.find(tid);
      const double pct = 100.0 * static_cast<double>(ticks - (it == t0.end() ? 0 : it->second)) / hz / wall;
      all += pct;
      if (pct > 0) use.emplace_back(pct, tid);
    }
    std::sort(use.rbegin(), use.rend());
    std::fprintf(
        stderr, "BENCH round %d idle %s with 20,000 entries: %.1f %% of a core over %.0f s, %zu threads; RSS %.1f MB\n",
        round, when, all, wall, t1.size(), rssMB());
    const auto frames = stacks ? ThreadStacks(pid) : std::map<pid_t, std::string>{};
    for (size_t i = 0; i < use.size() && i < 8; ++i) {
      auto f = frames.find(use[i].second);
      std::fprintf(stderr, "BENCH   thread %d \"%s\"%s: %.1f %%%s%s\n", use[i].second,
                   ThreadName(pid, use[i].second).c_str(), use[i].second == pid ? " (main)" : "", use[i].first,
                   f == frames.end() ? "" : "  ", f == frames.end() ? "" : f->second.c_str());
    }
  };

  for (int round = 1; round <= rounds; ++round) {
    ASSERT_TRUE(serve(fmt::format("round {}: to 20,000 entries", round).c_str(), kExtra, 0, bigWrite));
    const auto applied = std::chrono::steady_clock::now();
    std::fprintf(stderr, "BENCH round %d RSS when applied: %.1f MB\n", round, rssMB());
    idleSample(round, "30 s after", applied + 30s, 10s);
    if (idleSeconds > 30) {
      idleSample(round, fmt::format("{} s after", idleSeconds).c_str(), applied + std::chrono::seconds(idleSeconds),
                 std::chrono::seconds(std::clamp(windowSeconds, 1, idleSeconds - 30)));
    }
    ASSERT_TRUE(serve(fmt::format("round {}: back to 3 peers", round).c_str(), 1, 20000, normalWrite));
  }

  // Flapping, ending with the list of 3.
  const auto flapEnd = std::chrono::steady_clock::now() + std::chrono::seconds(flapSeconds);
  bool big = false;
  int flaps = 0;
  while (std::chrono::steady_clock::now() < flapEnd) {
    big = !big;
    ServeExtraPeers(m, big ? kExtra : 1, big ? 0 : 20000);
    ++flaps;
    std::this_thread::sleep_for(2s);
  }
  if (big) ServeExtraPeers(m, 1, 20000);
  ASSERT_TRUE(follow.WaitFor(normalWrite, 300s).has_value());
  std::this_thread::sleep_for(30s);
  const double flapped = rssMB();
  std::fprintf(stderr, "BENCH RSS 30 s after %d flaps over %d s, back to 3 peers: %.1f MB (%+.1f MB against %.1f MB)\n",
               flaps, flapSeconds, flapped, flapped - baseline, baseline);

  // SIGTERM with the large list in place.
  ASSERT_TRUE(serve("to 20,000 entries before SIGTERM", kExtra, 0, bigWrite));
  std::this_thread::sleep_for(10s);
  const auto k0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  bool exited = false;
  while (std::chrono::steady_clock::now() - k0 < 30s) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      exited = true;
      a.pid = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const double stop = std::chrono::duration<double>(std::chrono::steady_clock::now() - k0).count();
  std::fprintf(
      stderr, "BENCH SIGTERM with 20,000 entries to exit: %.2f s%s; %s\n", stop, exited ? "" : " (still running)",
      m.Log(a).find("agent: stopped cleanly") != std::string::npos ? "stopped cleanly" : "no clean stop logged");
  EXPECT_TRUE(exited);
  m.store->SetPeerListRewrite(nullptr);
}

}  // namespace
}  // namespace kavri::e2e
