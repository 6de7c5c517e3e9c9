// Direct and relayed paths: with direct UDP between two hosts dropped in
// one of them (the relay's TCP and STUN spared), traffic moves onto the
// relay and `kavri peers` says so; with the rule gone the pair returns to
// the direct path and stays there. A relay server that goes away and
// comes back is dialled again.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

// Shortened link machine times: probes every second, short cooldowns.
const std::vector<std::string> kQuickLinks = {"--probe-active=1s", "--cooldown-soft=2s", "--cooldown-hard=2s"};

// The MODE column of `kavri peers` on h for the overlay address.
std::string Mode(Mesh& m, const Host& h, const std::string& overlay) {
  std::istringstream in(m.PeerLine(h, overlay));
  std::string vip, mode;
  in >> vip >> mode;
  return mode;
}

// Drops (op "-A") or lets through again (op "-D") UDP between h and the
// peer's underlay address.
void DirectUDP(Mesh& m, const Host& h, const Host& peer, const std::string& op) {
  for (const auto& rule :
       {std::vector<std::string>{"iptables", op, "OUTPUT", "-p", "udp", "-d", peer.underlay, "-j", "DROP"},
        std::vector<std::string>{"iptables", op, "INPUT", "-p", "udp", "-s", peer.underlay, "-j", "DROP"}}) {
    auto r = m.Exec(h, rule);
    ASSERT_TRUE(r.ok()) << r.output;
  }
}

// The link machine's transitions for one peer in a stretch of an agent's
// log, as "from>to" texts in order.
std::vector<std::string> Transitions(const std::string& log, const std::string& peerShort) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("linkfsm:transition peer=" + peerShort + " ") == std::string::npos) continue;
    auto field = [&](const std::string& name) {
      auto at = line.find(" " + name + "=");
      if (at == std::string::npos) return std::string();
      at += name.size() + 2;
      return line.substr(at, line.find(' ', at) - at);
    };
    out.push_back(field("from") + ">" + field("to"));
  }
  return out;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += e + " ";
  return s;
}

TEST(RelayE2eTest, BlockedDirectUdpMovesThePairToTheRelayAndBack) {
  // After the block is lifted the pair sits in direct_lost: the soft
  // cooldown (2 s here) must pass, and five direct pongs in a row are needed
  // at that state's 5 s probe interval, the first one up to an interval
  // late, each answered within the 3 s probe timeout; add a few seconds for
  // the re-apply and the tool.
  constexpr auto kBackToDirect = 2s + 6 * 5s + 3s + 5s;
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree(kQuickLinks, kQuickLinks, kQuickLinks));
  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  Host& c = *m.hosts[2];
  auto devB = m.Device(b);
  auto devA = m.Device(a);
  ASSERT_TRUE(devA && devB);
  const std::string shortA = devA->PublicKey.substr(0, 8), shortB = devB->PublicKey.substr(0, 8);
  ASSERT_TRUE(m.Reaches(a, b.overlay)) << m.Log(a);
  // Fresh agents find the direct path on their own: five pongs at the
  // first state's 1 s probe interval.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}, std::pair{&a, &c}}) {
    ASSERT_TRUE(Eventually([&] { return Mode(m, *from, to->overlay) == "direct"; }, 30s))
        << from->hostname << " -> " << to->hostname << "\n"
        << m.Kavri(*from, {"peers"}).output << m.Log(*from);
  }
  Mark("direct");

  const size_t blockedAtA = m.Log(a).size(), blockedAtB = m.Log(b).size();
  ASSERT_NO_FATAL_FAILURE(DirectUDP(m, a, b, "-A"));
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    EXPECT_TRUE(Eventually([&] { return Mode(m, *from, to->overlay) == "relay"; }, 45s))
        << from->hostname << " -> " << to->hostname << "\n"
        << m.Kavri(*from, {"peers"}).output << m.Log(*from);
  }
  Mark("relayed");
  const uint64_t forwarded = m.relay->Stats().forwarded;
  EXPECT_TRUE(m.Reaches(a, b.overlay, 20s)) << "traffic goes on through the relay";
  EXPECT_TRUE(m.Reaches(b, a.overlay, 20s));
  std::string why;
  auto [sent, got] = m.Transfer(a, b, 1 << 20, &why);
  EXPECT_FALSE(sent.empty()) << why;
  EXPECT_EQ(sent, got) << why;
  EXPECT_GT(m.relay->Stats().forwarded, forwarded) << "the relay carried it";
  // a and c are untouched.
  EXPECT_EQ(Mode(m, a, c.overlay), "direct");
  // Nothing went back to direct while the block held.
  for (auto [h, at, peer] : {std::tuple{&a, blockedAtA, shortB}, std::tuple{&b, blockedAtB, shortA}}) {
    for (const auto& t : Transitions(m.Log(*h).substr(at), peer)) {
      EXPECT_FALSE(t.ends_with(">direct_preferred")) << h->hostname << ": " << t;
    }
  }

  const size_t unblockedAtA = m.Log(a).size(), unblockedAtB = m.Log(b).size();
  ASSERT_NO_FATAL_FAILURE(DirectUDP(m, a, b, "-D"));
  Mark("unblocked");
  const auto unblocked = std::chrono::steady_clock::now();
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    EXPECT_TRUE(Eventually([&] { return Mode(m, *from, to->overlay) == "direct"; },
                           kBackToDirect - (std::chrono::steady_clock::now() - unblocked)))
        << from->hostname << " -> " << to->hostname << "\n"
        << m.Kavri(*from, {"peers"}).output << m.Log(*from);
  }
  Mark("direct again");
  // Back on direct, it stays there: traffic flows, the mode holds, and
  // each side made exactly one move back to direct_preferred since the
  // block was lifted, with nothing after it.
  for (int i = 0; i < 10; i++) {
    EXPECT_TRUE(m.Ping(a, b.overlay));
    EXPECT_EQ(Mode(m, a, b.overlay), "direct") << m.Kavri(a, {"peers"}).output;
    EXPECT_EQ(Mode(m, b, a.overlay), "direct") << m.Kavri(b, {"peers"}).output;
    std::this_thread::sleep_for(1s);
  }
  for (auto [h, at, peer] : {std::tuple{&a, unblockedAtA, shortB}, std::tuple{&b, unblockedAtB, shortA}}) {
    auto moves = Transitions(m.Log(*h).substr(at), peer);
    ASSERT_FALSE(moves.empty()) << h->hostname;
    auto toDirect = [](const std::string& t) { return t.ends_with(">direct_preferred"); };
    EXPECT_TRUE(toDirect(moves.back())) << h->hostname << ": " << Joined(moves);
    EXPECT_EQ(std::count_if(moves.begin(), moves.end(), toDirect), 1) << h->hostname << ": " << Joined(moves);
  }
}

TEST(RelayE2eTest, RelayedPairRecoversAfterTheRelayRestarts) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree());
  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  // The pair talks through the relay only.
  for (Host* h : {&a, &b}) {
    auto r = m.Kavri(*h, {"relay-only", "on"});
    ASSERT_TRUE(r.ok()) << r.output;
  }
  ASSERT_TRUE(Eventually([&] { return Mode(m, a, b.overlay) == "relay"; }, 30s)) << m.Kavri(a, {"peers"}).output;
  ASSERT_TRUE(m.Reaches(a, b.overlay)) << m.Log(a);
  const size_t registered = m.relay->Registrations().size();

  m.StopRelay();
  EXPECT_FALSE(m.Ping(a, b.overlay)) << "nothing else carries the pair";
  ASSERT_NO_FATAL_FAILURE(m.RestartRelay());
  EXPECT_TRUE(Eventually([&] { return m.relay->Registrations().size() >= registered + 2; }, 60s))
      << "both agents dial the relay again\n"
      << m.Log(a);
  EXPECT_TRUE(m.Reaches(a, b.overlay, 30s)) << m.Log(a);
  EXPECT_TRUE(m.Reaches(b, a.overlay, 30s)) << m.Log(b);
}

}  // namespace
}  // namespace kavri::e2e
