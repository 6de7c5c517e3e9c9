// Direct and relayed paths: with direct UDP between two hosts dropped in
// one of them (the relay's TCP and STUN spared), traffic moves onto the
// relay and `kavri peers` says so; with the rule gone the pair returns to
// the direct path and stays there. A relay server that goes away and
// comes back is dialled again. A host behind a NAT that changes ports is
// reached directly at the address its own packets come from; and a
// stranger on the underlay that speaks disco with a peer's public key
// cannot draw the pair's traffic to itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "internal/base/encoding.h"
#include "internal/base/netns_testutil.h"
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

// The ENDPOINT column of `kavri peers` on h for the overlay address.
std::string EndpointCol(Mesh& m, const Host& h, const std::string& overlay) {
  std::istringstream in(m.PeerLine(h, overlay));
  std::string vip, mode, intent, endpoint;
  in >> vip >> mode >> intent >> endpoint;
  // An IPv4 peer on the dual-stack socket may show as [::ffff:a.b.c.d]:port.
  if (endpoint.starts_with("[::ffff:")) {
    auto close = endpoint.find(']');
    if (close != std::string::npos) endpoint = endpoint.substr(8, close - 8) + endpoint.substr(close + 1);
  }
  return endpoint;
}

// Seconds since t, for the progress lines.
std::string SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count()) + " s";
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
  const auto listed = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.Reaches(a, b.overlay)) << m.Log(a);
  // Fresh agents find the direct path on their own: five pongs at the
  // first state's 1 s probe interval.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}, std::pair{&a, &c}}) {
    ASSERT_TRUE(Eventually([&] { return Mode(m, *from, to->overlay) == "direct"; }, 30s))
        << from->hostname << " -> " << to->hostname << "\n"
        << m.Kavri(*from, {"peers"}).output << m.Log(*from);
    Mark(from->hostname + " -> " + to->hostname + " direct " + SecondsSince(listed) +
         " after the three saw each other");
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

// A stranger on the underlay that holds no key of the mesh but knows a
// peer's public key (public keys are not secret): from its own address it
// sends `victim` a disco ping in the peer's name every 0.5 s, and answers
// every ping it gets with a pong in the peer's name carrying the ping's
// nonce. It counts what it receives. The packets are built here from the
// disco format: magic FF 00 FF 00, the type (1 ping, 2 pong), the nonce
// as 8 bytes big-endian and the 32-byte sender key.
class Stranger {
 public:
  Stranger(const std::string& ns, const std::string& ownAddr, const std::string& victimEndpoint,
           std::array<uint8_t, 32> posingAs)
      : key_(posingAs) {
    base::testutil::InNetns(ns, [&] {
      fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd_, 0);
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_port = htons(40000);
      ASSERT_EQ(inet_pton(AF_INET, ownAddr.c_str(), &own.sin_addr), 1);
      ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own), 0) << base::Error::FromErrno(errno).text();
    });
    auto colon = victimEndpoint.rfind(':');
    victim_.sin_family = AF_INET;
    victim_.sin_port = htons(static_cast<uint16_t>(std::stoi(victimEndpoint.substr(colon + 1))));
    EXPECT_EQ(inet_pton(AF_INET, victimEndpoint.substr(0, colon).c_str(), &victim_.sin_addr), 1);
    if (fd_ >= 0) loop_ = std::jthread([this](const std::stop_token& st) { run(st); });
  }
  ~Stranger() {
    loop_ = {};  // stops and joins
    if (fd_ >= 0) close(fd_);
  }

  std::atomic<int> pingsAnswered{0};  // the victim's pings it answered
  std::atomic<int> transport{0};      // WireGuard transport messages (type 4)
  std::atomic<int> handshakes{0};     // other WireGuard messages (types 1-3)

 private:
  std::vector<uint8_t> packet(uint8_t type, const uint8_t nonce[8]) const {
    std::vector<uint8_t> p = {0xFF, 0x00, 0xFF, 0x00, type};
    p.insert(p.end(), nonce, nonce + 8);
    p.insert(p.end(), key_.begin(), key_.end());
    return p;
  }
  void run(const std::stop_token& st) {
    std::mt19937_64 rng(std::random_device{}());
    auto nextPing = std::chrono::steady_clock::now();
    while (!st.stop_requested()) {
      if (std::chrono::steady_clock::now() >= nextPing) {
        uint64_t n = rng();
        uint8_t nonce[8];
        for (int i = 0; i < 8; i++) nonce[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
        auto ping = packet(1, nonce);
        (void)sendto(fd_, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&victim_), sizeof victim_);
        nextPing += 500ms;
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 4) continue;
      if (n >= 45 && buf[0] == 0xFF && buf[1] == 0x00 && buf[2] == 0xFF && buf[3] == 0x00) {
        if (buf[4] != 1) continue;
        auto pong = packet(2, buf + 5);
        (void)sendto(fd_, pong.data(), pong.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        pingsAnswered++;
      } else if (buf[0] >= 1 && buf[0] <= 4 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0) {
        (buf[0] == 4 ? transport : handshakes)++;
      }
    }
  }

  std::array<uint8_t, 32> key_;
  int fd_ = -1;
  sockaddr_in victim_{};
  std::jthread loop_;
};

// The share of pings from `from` to addr lost over count pings 0.1 s
// apart, in percent; 100 when ping's summary cannot be read.
double PingLossPct(Mesh& m, const Host& from, const std::string& addr, int count, std::string* out) {
  auto r = m.Exec(from, {"ping", "-q", "-c", std::to_string(count), "-i", "0.1", "-W", "1", addr},
                  std::chrono::seconds(count / 10 + 30));
  *out = r.output;
  std::smatch sm;
  if (!std::regex_search(r.output, sm, std::regex(R"((\d+) packets transmitted, (\d+) received)"))) return 100;
  double sent = std::stod(sm[1]), got = std::stod(sm[2]);
  return sent == 0 ? 100 : 100 * (sent - got) / sent;
}

TEST(RelayE2eTest, StrangerPosingAsAPeerCannotTakeTheDirectPathOver) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  // a logs its disco events too.
  std::vector<std::string> flagsA = kQuickLinks;
  flagsA.push_back("--link-log=debug");
  ASSERT_NO_FATAL_FAILURE(m.StartThree(flagsA, kQuickLinks, kQuickLinks));
  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  auto devA = m.Device(a), devB = m.Device(b);
  ASSERT_TRUE(devA && devB);
  const std::string shortB = devB->PublicKey.substr(0, 8);
  auto keyB = base::Base64Decode(devB->PublicKey);
  ASSERT_TRUE(keyB && keyB->size() == 32);
  std::array<uint8_t, 32> posingAs;
  std::copy(keyB->begin(), keyB->end(), posingAs.begin());
  ASSERT_TRUE(Eventually([&] { return !m.Device(a)->Endpoint.value_or("").empty(); })) << "a reports its endpoint";
  const std::string endpointA = m.Device(a)->Endpoint.value_or("");

  // a and b reach each other only through the relay, as behind a firewall.
  ASSERT_NO_FATAL_FAILURE(DirectUDP(m, a, b, "-A"));
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    ASSERT_TRUE(Eventually([&] { return Mode(m, *from, to->overlay) == "relay"; }, 60s))
        << from->hostname << " -> " << to->hostname << "\n"
        << m.Kavri(*from, {"peers"}).output;
  }
  ASSERT_TRUE(m.Reaches(a, b.overlay)) << m.Log(a);
  Mark("a and b relayed");

  // The stranger on the same underlay, posing as b towards a. The attack
  // is under way once a has probed the stranger's address and had its
  // answer (a probes a relayed peer directly once a minute).
  Host& d = m.AddHost('d');
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  Stranger stranger(d.ns, d.underlay, endpointA, posingAs);
  ASSERT_TRUE(Eventually([&] { return stranger.pingsAnswered > 0; }, 90s)) << m.Log(a);
  Mark("the stranger answers a's probes");
  const size_t attackedAt = m.Log(a).size();

  // A minute of pings from a to b while the attack goes on: they keep
  // arriving through the relay, and a's WireGuard sends the stranger
  // (next to) nothing.
  std::string out;
  double loss = PingLossPct(m, a, b.overlay, 600, &out);
  Mark("a minute of pings under attack: " + std::to_string(loss) + " % lost");
  EXPECT_LT(loss, 5.0) << out << m.Kavri(a, {"peers"}).output << m.Log(a).substr(attackedAt);
  EXPECT_LE(stranger.transport.load(), 5) << "transport messages that reached the stranger";
  EXPECT_EQ(Mode(m, a, b.overlay), "relay");
  EXPECT_NE(EndpointCol(m, a, b.overlay), d.underlay + ":40000");
  for (const auto& t : Transitions(m.Log(a).substr(attackedAt), shortB)) {
    EXPECT_FALSE(t.ends_with(">direct_preferred")) << t;
  }
  const std::string attackLog = m.Log(a).substr(attackedAt);
  EXPECT_NE(attackLog.find("disco:probe-unvouched peer=" + shortB), std::string::npos)
      << "the stranger's pongs reached a's link machine and were not taken";

  // With a healthy direct path the stranger changes nothing either.
  ASSERT_NO_FATAL_FAILURE(DirectUDP(m, a, b, "-D"));
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    ASSERT_TRUE(Eventually([&] { return Mode(m, *from, to->overlay) == "direct"; }, 90s))
        << from->hostname << " -> " << to->hostname << "\n"
        << m.Kavri(*from, {"peers"}).output << m.Log(*from);
  }
  EXPECT_EQ(EndpointCol(m, a, b.overlay), b.underlay + ":51820");
  Mark("a and b direct, the stranger still at it");
  loss = PingLossPct(m, a, b.overlay, 200, &out);
  EXPECT_EQ(loss, 0.0) << out << m.Log(a);
  EXPECT_EQ(EndpointCol(m, a, b.overlay), b.underlay + ":51820");
  EXPECT_LE(stranger.transport.load(), 5);
  Mark("stranger got " + std::to_string(stranger.transport.load()) + " transport and " +
       std::to_string(stranger.handshakes.load()) + " handshake messages, answered " +
       std::to_string(stranger.pingsAnswered.load()) + " pings");
}

// A host behind a NAT that picks a new port for every flow publishes an
// endpoint (its STUN mapping) that no peer can use; a peer learns the
// address the host's own packets come from, and the pair goes direct
// there.
TEST(RelayE2eTest, LearnedEndpointBehindAPortChangingNATGoesDirect) {
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  Host& a = m.AddHost('a', kQuickLinks);
  Host& gw = m.AddHost('g');
  Host& x = m.AddHostBehindNAT(gw, 'x', "10.78.0.0/24");
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  x.flags = kQuickLinks;
  for (Host* h : {&a, &x}) ASSERT_NO_FATAL_FAILURE(m.Join(*h, JoinBy::kLocalAPILogin));
  for (auto [from, to] : {std::pair{&a, &x}, std::pair{&x, &a}}) {
    ASSERT_TRUE(Eventually([&] { return !m.PeerLine(*from, to->overlay).empty(); }))
        << from->hostname << " never listed " << to->hostname << "\n"
        << m.Kavri(*from, {"peers"}).output;
  }
  const auto listed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return !m.Device(x)->Endpoint.value_or("").empty(); })) << "x reports its endpoint";
  const std::string published = m.Device(x)->Endpoint.value_or("");
  EXPECT_TRUE(published.starts_with(gw.underlay + ":")) << published;

  // Some traffic, as a user makes it; both ends go direct.
  for (auto [from, to] : {std::pair{&a, &x}, std::pair{&x, &a}}) {
    EXPECT_TRUE(Eventually(
        [&] {
          (void)m.Ping(x, a.overlay);
          return Mode(m, *from, to->overlay) == "direct";
        },
        60s))
        << from->hostname << " -> " << to->hostname << "\n"
        << m.Kavri(*from, {"peers"}).output << m.Log(*from);
    Mark(from->hostname + " -> " + to->hostname + " direct " + SecondsSince(listed) + " after the two saw each other");
  }
  // a sends to the address x's packets come from: the NAT's mapping for
  // this flow, not the published one.
  const std::string used = EndpointCol(m, a, x.overlay);
  EXPECT_TRUE(used.starts_with(gw.underlay + ":")) << used;
  EXPECT_NE(used, published);
  EXPECT_TRUE(m.Reaches(a, x.overlay, 10s));
  EXPECT_TRUE(m.Reaches(x, a.overlay, 10s));
}

}  // namespace
}  // namespace kavri::e2e
