// A coordination server that serves a very large peer list: past the
// agent's limit the list is refused whole and the mesh keeps the list it
// had; within a raised limit the agent takes it and still stops cleanly on
// SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

// Adds n made-up peers to every list the store serves.
void ServeExtraPeers(Mesh& m, uint32_t n) {
  std::vector<protocol::Device> extra;
  for (uint32_t i = 0; i < n; ++i) extra.push_back(devserver::SyntheticPeer(i));
  m.store->SetPeerListRewrite(
      [extra = std::move(extra)](protocol::PeerList& l) { l.Peers.insert(l.Peers.end(), extra.begin(), extra.end()); });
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

}  // namespace
}  // namespace kavri::e2e
