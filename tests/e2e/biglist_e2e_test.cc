// A coordination server that serves a very large peer list: past the
// agent's limit the list is refused whole and the mesh keeps the list it
// had; within a raised limit the agent takes it and still stops cleanly on
// SIGTERM.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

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

}  // namespace
}  // namespace kavri::e2e
