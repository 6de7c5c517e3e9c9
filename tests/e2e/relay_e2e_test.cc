// Direct and relayed paths: with direct UDP between two hosts dropped in
// one of them (the relay's TCP and STUN spared), traffic moves onto the
// relay and `kavri peers` says so; with the rule gone the pair returns to
// the direct path and stays there. A relay server that goes away and
// comes back is dialled again. A host behind a NAT that changes ports is
// reached directly at the address its own packets come from, as soon with
// a stranger posing as it from many ports as without; and a stranger on
// the underlay that speaks disco with a peer's public key cannot draw the
// pair's traffic to itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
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
// sends `victim` disco pings in the peer's name, one every `every`, taking
// its source ports 40000, 40001, ... in turn (`ports` of them), and answers
// every ping it gets with a pong in the peer's name carrying the ping's
// nonce. It counts what it receives. The packets are built here from the
// disco format: magic FF 00 FF 00, the type (1 ping, 2 pong), the nonce
// as 8 bytes big-endian and the 32-byte sender key.
class Stranger {
 public:
  Stranger(const std::string& ns, const std::string& ownAddr, const std::string& victimEndpoint,
           std::array<uint8_t, 32> posingAs, int ports = 1, base::Duration every = 500ms)
      : key_(posingAs), every_(every) {
    base::testutil::InNetns(ns, [&] {
      for (int i = 0; i < ports; i++) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fds_.push_back(fd);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_port = htons(static_cast<uint16_t>(40000 + i));
        ASSERT_EQ(inet_pton(AF_INET, ownAddr.c_str(), &own.sin_addr), 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own), 0) << base::Error::FromErrno(errno).text();
      }
    });
    auto colon = victimEndpoint.rfind(':');
    victim_.sin_family = AF_INET;
    victim_.sin_port = htons(static_cast<uint16_t>(std::stoi(victimEndpoint.substr(colon + 1))));
    EXPECT_EQ(inet_pton(AF_INET, victimEndpoint.substr(0, colon).c_str(), &victim_.sin_addr), 1);
    if (!fds_.empty() && static_cast<int>(fds_.size()) == ports) {
      loop_ = std::jthread([this](const std::stop_token& st) { run(st); });
    }
  }
  ~Stranger() {
    loop_ = {};  // stops and joins
    for (int fd : fds_) close(fd);
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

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
    size_t nextPort = 0;
    std::vector<pollfd> pfds;
    pfds.reserve(fds_.size());
    for (int fd : fds_) pfds.push_back({fd, POLLIN, 0});
    while (!st.stop_requested()) {
      auto now = std::chrono::steady_clock::now();
      while (now >= nextPing) {
        uint64_t n = rng();
        uint8_t nonce[8];
        for (int i = 0; i < 8; i++) nonce[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
        auto ping = packet(1, nonce);
        (void)sendto(fds_[nextPort], ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&victim_),
                     sizeof victim_);
        nextPort = (nextPort + 1) % fds_.size();
        nextPing += every_;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPing - now).count();
      if (poll(pfds.data(), pfds.size(), static_cast<int>(std::clamp<int64_t>(wait, 1, 100))) <= 0) continue;
      for (const auto& pfd : pfds) {
        if ((pfd.revents & POLLIN) != 0) answer(pfd.fd);
      }
    }
  }
  void answer(int fd) {
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 4) return;
    if (n >= 45 && buf[0] == 0xFF && buf[1] == 0x00 && buf[2] == 0xFF && buf[3] == 0x00) {
      if (buf[4] != 1) return;
      auto pong = packet(2, buf + 5);
      (void)sendto(fd, pong.data(), pong.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      pingsAnswered++;
    } else if (buf[0] >= 1 && buf[0] <= 4 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0) {
      (buf[0] == 4 ? transport : handshakes)++;
    }
  }

  std::array<uint8_t, 32> key_;
  base::Duration every_;
  std::vector<int> fds_;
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
  // The mode and WireGuard's endpoint change in separate steps: the
  // endpoint follows, and it is b's own address, never the stranger's.
  EXPECT_TRUE(Eventually([&] { return EndpointCol(m, a, b.overlay) == b.underlay + ":51820"; }, 30s))
      << m.Kavri(a, {"peers"}).output;
  Mark("a and b direct, the stranger still at it");
  loss = PingLossPct(m, a, b.overlay, 200, &out);
  EXPECT_EQ(loss, 0.0) << out << m.Log(a);
  EXPECT_EQ(EndpointCol(m, a, b.overlay), b.underlay + ":51820");
  EXPECT_LE(stranger.transport.load(), 5);
  Mark("stranger got " + std::to_string(stranger.transport.load()) + " transport and " +
       std::to_string(stranger.handshakes.load()) + " handshake messages, answered " +
       std::to_string(stranger.pingsAnswered.load()) + " pings");
}

// Rounds of each kind in LearnedEndpointBehindAPortChangingNATGoesDirect
// (KAVRI_E2E_NAT_ROUNDS, 1 when unset): each round is a new mesh.
int NATRounds() {
  const char* v = getenv("KAVRI_E2E_NAT_ROUNDS");
  int n = v == nullptr ? 1 : atoi(v);
  return n < 1 ? 1 : n;
}

// Seconds from `since` until cond holds, trying it every 200 ms up to
// limit; -1 when it never did.
double SecondsUntil(std::chrono::steady_clock::time_point since, const std::function<bool()>& cond,
                    base::Duration limit) {
  if (!Eventually(cond, limit - (std::chrono::steady_clock::now() - since))) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A round's seconds as text: "never" for -1.
std::string SecondsText(double s) { return s < 0 ? "never" : fmt::format("{:.1f}", s); }

// The median of rounds' seconds, a round that never got there (-1)
// counting as longer than any; -1 when that is the median.
double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  for (double& s : v) s = s < 0 ? std::numeric_limits<double>::infinity() : s;
  std::sort(v.begin(), v.end());
  double m = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return std::isinf(m) ? -1 : m;
}

// One round of a host x behind a NAT that picks a new port for every flow,
// and a host a on the underlay: x publishes an endpoint (its STUN mapping)
// that no peer can use; a learns the address x's own packets come from,
// and the pair goes direct there. With `attack`, a stranger posing as x
// sends a disco pings from 200 source ports (50 a second) and answers a's
// pings there, from before a lists x. The seconds from the two listing
// each other until a, then x, holds the other direct (-1: never).
std::pair<double, double> NATRound(bool attack) {
  std::pair<double, double> took{-1, -1};
  Mesh m;
  m.Start();
  if (testing::Test::HasFatalFailure()) return took;
  Host& a = m.AddHost('a', kQuickLinks);
  Host& gw = m.AddHost('g');
  Host& x = m.AddHostBehindNAT(gw, 'x', "10.78.0.0/24");
  Host* d = attack ? &m.AddHost('d') : nullptr;
  if (testing::Test::HasFatalFailure()) return took;
  x.flags = kQuickLinks;
  m.Join(a, JoinBy::kLocalAPILogin);
  if (testing::Test::HasFatalFailure()) return took;
  if (!Eventually([&] { return !m.Device(a)->Endpoint.value_or("").empty(); })) {
    ADD_FAILURE() << "a reports no endpoint";
    return took;
  }
  const std::string endpointA = m.Device(a)->Endpoint.value_or("");
  m.Join(x, JoinBy::kLocalAPILogin);
  if (testing::Test::HasFatalFailure()) return took;
  std::unique_ptr<Stranger> stranger;
  if (attack) {
    auto keyX = base::Base64Decode(m.Device(x)->PublicKey);
    if (!keyX || keyX->size() != 32) {
      ADD_FAILURE() << "x has no key";
      return took;
    }
    std::array<uint8_t, 32> posingAs;
    std::copy(keyX->begin(), keyX->end(), posingAs.begin());
    stranger = std::make_unique<Stranger>(d->ns, d->underlay, endpointA, posingAs, 200, 20ms);
    if (testing::Test::HasFatalFailure()) return took;
  }
  for (auto [from, to] : {std::pair{&a, &x}, std::pair{&x, &a}}) {
    if (!Eventually([&] { return !m.PeerLine(*from, to->overlay).empty(); })) {
      ADD_FAILURE() << from->hostname << " never listed " << to->hostname << "\n" << m.Kavri(*from, {"peers"}).output;
      return took;
    }
  }
  const auto listed = std::chrono::steady_clock::now();
  const size_t listedAtA = m.Log(a).size();
  if (!Eventually([&] { return !m.Device(x)->Endpoint.value_or("").empty(); })) {
    ADD_FAILURE() << "x reports no endpoint";
    return took;
  }
  const std::string published = m.Device(x)->Endpoint.value_or("");
  EXPECT_TRUE(published.starts_with(gw.underlay + ":")) << published;

  // Some traffic, as a user makes it; both ends go direct.
  for (auto [from, to, secs] : {std::tuple{&a, &x, &took.first}, std::tuple{&x, &a, &took.second}}) {
    *secs = SecondsUntil(
        listed,
        [&] {
          (void)m.Ping(x, a.overlay);
          return Mode(m, *from, to->overlay) == "direct";
        },
        60s);
    EXPECT_GE(*secs, 0) << from->hostname << " -> " << to->hostname << "\n"
                        << m.Kavri(*from, {"peers"}).output << m.Log(*from);
    Mark(from->hostname + " -> " + to->hostname + " direct: " + SecondsText(*secs) + " s after the two saw each other" +
         (attack ? " (under attack)" : ""));
  }
  if (took.first < 0 || took.second < 0) return took;
  // a sends to the address x's packets come from: the NAT's mapping for
  // this flow, not the published one, and not the stranger's.
  const std::string used = EndpointCol(m, a, x.overlay);
  EXPECT_TRUE(used.starts_with(gw.underlay + ":")) << used;
  EXPECT_NE(used, published);
  EXPECT_TRUE(m.Reaches(a, x.overlay, 10s));
  EXPECT_TRUE(m.Reaches(x, a.overlay, 10s));
  if (!attack) return took;
  // Direct, it stays so while the stranger goes on, and a's WireGuard
  // sends the stranger (next to) nothing.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(Mode(m, a, x.overlay), "direct") << m.Kavri(a, {"peers"}).output;
    std::this_thread::sleep_for(1s);
  }
  const std::string shortX = m.Device(x)->PublicKey.substr(0, 8);
  // Once direct, a never moved x back to the relay.
  auto moves = Transitions(m.Log(a).substr(listedAtA), shortX);
  auto direct =
      std::find_if(moves.begin(), moves.end(), [](const std::string& t) { return t.ends_with(">direct_preferred"); });
  EXPECT_TRUE(std::none_of(direct, moves.end(), [](const std::string& t) {
    return t.ends_with(">relay_only") || t.ends_with(">direct_lost");
  })) << Joined(moves);
  EXPECT_TRUE(EndpointCol(m, a, x.overlay).starts_with(gw.underlay + ":"));
  EXPECT_LE(stranger->transport.load(), 5) << "transport messages that reached the stranger";
  Mark("stranger got " + std::to_string(stranger->transport.load()) + " transport and " +
       std::to_string(stranger->handshakes.load()) + " handshake messages, answered " +
       std::to_string(stranger->pingsAnswered.load()) + " pings");
  return took;
}

// A host behind a NAT that changes ports goes direct at the address its
// packets come from, and a stranger that poses as it from many source
// ports does not keep the pair off that path: the time to direct under
// attack is printed beside the time without.
TEST(RelayE2eTest, LearnedEndpointBehindAPortChangingNATGoesDirect) {
  std::vector<double> plain, attacked;
  const int rounds = NATRounds();
  for (bool attack : {false, true}) {
    for (int i = 0; i < rounds; i++) {
      Mark(std::string(attack ? "round under attack " : "round ") + std::to_string(i + 1));
      auto [aToX, xToA] = NATRound(attack);
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      (attack ? attacked : plain).push_back(aToX);
    }
  }
  std::string text = "seconds to direct (a -> x) without the stranger:";
  for (double s : plain) text += " " + SecondsText(s);
  text += "; median " + SecondsText(Median(plain)) + "; under attack:";
  for (double s : attacked) text += " " + SecondsText(s);
  text += "; median " + SecondsText(Median(attacked));
  Mark(text);
}

}  // namespace
}  // namespace kavri::e2e
