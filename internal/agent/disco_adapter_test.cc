// The disco sender adapter: probe targets from a peer list and LAN
// subnets, the LAN endpoint helpers, and real sends over a transport bind
// to a loopback socket and through a local relay to a peer's relay client.
#include "internal/agent/disco_adapter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "internal/agent/agent.h"
#include "internal/agent/exit_fakes_test.h"
#include "internal/agent/fakes_test.h"
#include "internal/agent/relay_access_test.h"
#include "internal/base/encoding.h"
#include "internal/derp/client.h"
#include "internal/disco/disco.h"
#include "internal/netx/socket.h"
#include "internal/wg/bind.h"
#include "internal/wg/mock.h"
#include "internal/wireguard/crypto.h"
#include "tools/devserver/relay.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;

// The key is b repeated over its whole length, so two calls with the same b give equal keys. That
// is how a device built by deviceOf(2, ...) is found again through keyOf(2).
linkfsm::Key keyOf(uint8_t b) {
  linkfsm::Key k{};
  k.fill(b);
  return k;
}

// The public key is the base64 text of keyOf(seed), the form the target lookup compares with. An
// ep of nullopt stands for a device that published no endpoint.
protocol::Device deviceOf(uint8_t seed, std::optional<std::string> ep, std::vector<std::string> locals) {
  protocol::Device d;
  d.ID = "dev" + std::to_string(seed);
  d.PublicKey = base::Base64Encode(std::span<const uint8_t>(keyOf(seed)));
  d.Endpoint = std::move(ep);
  d.LocalEndpoints = std::move(locals);
  return d;
}

// Comparing texts keeps the order of the targets part of the check and makes a mismatch readable
// in the test output.
std::vector<std::string> texts(const std::vector<netx::AddrPort>& aps) {
  std::vector<std::string> out;
  out.reserve(aps.size());
  for (const auto& ap : aps) out.push_back(ap.String());
  return out;
}

TEST(DiscoAdapterTest, DirectProbeTargetsFromThePeerList) {
  std::vector<netx::Prefix> lan = {netx::Prefix::MustParse("192.168.1.0/24")};
  // Eight addresses are two more than kMaxPublicV6Targets, so the cap shows in the result.
  std::vector<std::string> eightV6;
  // Global addresses outside the documentation range, which is rejected.
  for (int i = 1; i <= 8; ++i) eightV6.push_back("[2a01:4f8:1::" + std::to_string(i) + "]:51820");
  // The link-local address goes in front on purpose: if it were taken, or merely counted towards
  // the cap of six, the result would no longer be the first six of eightV6.
  auto withLinkLocal = eightV6;
  withLinkLocal.insert(withLinkLocal.begin(), "[fe80::1]:51820");
  struct Case {
    std::string name;
    protocol::Device dev;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"relay published endpoint, LAN local still counts",
       deviceOf(2, "derp:" + deviceOf(2, {}, {}).PublicKey, {"192.168.1.20:443"}),
       {"192.168.1.20:443"}},
      {"local endpoint outside every LAN subnet", deviceOf(2, "198.51.100.0:1", {"192.168.2.20:443"}), {}},
      {"published then LAN local",
       deviceOf(2, "203.0.114.7:41641", {"192.168.1.20:443", "junk"}),
       {"203.0.114.7:41641", "192.168.1.20:443"}},
      {"same address published and local is probed once",
       deviceOf(2, "192.168.1.20:443", {"192.168.1.20:443"}),
       {"192.168.1.20:443"}},
      {"rejected published endpoint", deviceOf(2, "127.0.0.1:41641", {}), {}},
      {"six of eight global IPv6, never link-local", deviceOf(2, std::nullopt, withLinkLocal),
       std::vector<std::string>(eightV6.begin(), eightV6.begin() + 6)},
  };
  for (auto& c : cases) {
    auto got = computeDirectProbeTargetsFromInputs({deviceOf(9, "203.0.114.9:1", {}), c.dev}, lan, keyOf(2));
    EXPECT_EQ(texts(got), c.want) << c.name;
  }
  EXPECT_TRUE(computeDirectProbeTargetsFromInputs({deviceOf(9, "203.0.114.9:1", {})}, lan, keyOf(2)).empty())
      << "a peer missing from the list has no targets";
}

TEST(DiscoAdapterTest, TextsAndLANHelpers) {
  auto ping = disco::EncodePing(0x0123456789abcdefULL, keyOf(1));
  EXPECT_EQ(discoProbeNonce(ping), 0x0123456789abcdefULL);
  EXPECT_EQ(shortDiscoNonce(discoProbeNonce(ping)), "01234567");
  // 44 bytes is one short of the minimum, so the nonce reads as 0 even though its eight bytes are
  // present in the packet.
  EXPECT_EQ(shortDiscoNonce(discoProbeNonce(std::span<const uint8_t>(ping).first(44))), "00000000");
  EXPECT_EQ(shortDiscoKey(keyOf(0)), "AAAAAAAA");

  std::vector<netx::Prefix> lan = {netx::Prefix::MustParse("192.168.1.0/24"), netx::Prefix::MustParse("10.168.0.0/16")};
  std::vector<netx::Prefix> overlay = {netx::Prefix::MustParse("10.168.0.0/16")};
  EXPECT_EQ(matchLANEndpoint({"x", "10.0.0.1:1", "192.168.1.9:41641", "192.168.1.8:1"}, lan), "192.168.1.9:41641");
  EXPECT_EQ(matchLANEndpoint({"10.0.0.1:1"}, lan), "");
  struct Case {
    std::string ep;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"", false},
                                         {"derp:AAAA", false},
                                         {"192.168.1.9", false},
                                         {"192.168.1.9:41641", true},
                                         {"10.168.0.5:41641", false},
                                         {"192.168.2.9:41641", false}}) {
    EXPECT_EQ(selectedEndpointIsLAN(c.ep, lan, overlay), c.want) << c.ep;
  }
}

// The in-memory tunnel with a real transport bind under it.
class bindTunnel final : public wg::Tunnel {
 public:
  // Only this call differs from the mock: it hands the adapter a real bind to send through. The
  // other methods forward to the mock unchanged.
  std::shared_ptr<wg::DualBind> Bind() override { return bind; }
  int EffectiveMTU() override { return mock.EffectiveMTU(); }
  bool IsRunning() override { return mock.IsRunning(); }
  std::string Name() override { return mock.Name(); }
  base::Result<wg::PeerStats> PeerStats(const std::string& k) override { return mock.PeerStats(k); }
  base::Result<std::vector<wg::PeerInfo>> Peers() override { return mock.Peers(); }
  base::Result<bool> SetPeers(const std::vector<wg::Peer>& p) override { return mock.SetPeers(p); }
  base::Status Start() override { return mock.Start(); }
  base::Status Stop() override { return mock.Stop(); }

  std::shared_ptr<wg::DualBind> bind;
  wg::Mock mock;
};

// A selector naming one fixed region.
struct fixedSelector final : wg::RelaySelector {
  // The same region is returned for whichever peer is asked about, and it may name one that has no
  // client, which the relay test uses.
  std::string region;
  std::string RelayForSend(const wg::Key&) override { return region; }
};

// Agent, key, emitter and adapter wired together for one test. The adapter holds the agent weakly,
// so the fixture's own pointer is what keeps it alive. em has a default initializer, which runs
// before the constructor body, so it is ready when the adapter takes it.
struct SendFixture {
  explicit SendFixture(std::shared_ptr<wg::Tunnel> t) : tun(std::move(t)) {
    a = Agent::New(apiclient::Client::New("http://127.0.0.1:9").value(), tun, std::make_shared<agent::Broker>());
    self.bytes = wireguard::NewPrivateKey();
    // The key is set under the agent's lock, as the adapter reads it there. The relay test dials
    // with this same key so that the relay knows the agent by it.
    agentTestAccess(*a).locked([&](agentTestAccess& x) { x.wgKey() = self; });
    adapter = std::make_shared<discoSenderAdapter>(a, em);
  }
  std::shared_ptr<wg::Tunnel> tun;
  std::shared_ptr<Agent> a;
  crypto::PrivateKey self;
  std::shared_ptr<recordingEmitter> em = std::make_shared<recordingEmitter>();
  std::shared_ptr<discoSenderAdapter> adapter;
};

TEST(DiscoAdapterTest, DirectProbesLeaveFromTheBind) {
  auto t = std::make_shared<bindTunnel>();
  t->bind = wg::DualBind::Create();
  ASSERT_TRUE(t->bind->Open(0).has_value());
  SendFixture f(t);
  auto sock = netx::ListenUDP("127.0.0.1:0").value();
  // Port 0 lets the system choose a free port, so the real target has to be read back from the
  // socket.
  auto to = netx::LocalAddr(sock.get()).value();

  auto ping = disco::EncodePing(0xfeedface00000001ULL, keyOf(1));
  ASSERT_TRUE(f.adapter->SendDirectProbe(keyOf(2), {to}, ping).has_value());
  // SendDirectProbe succeeds even when a write fails, so only the arrival proves the send. The
  // wait is bounded so that a lost datagram fails the test instead of blocking in recv.
  auto ready = netx::WaitFd(base::Context::Background(), sock.get(), POLLIN, base::RealClock().Now() + 5s);
  ASSERT_TRUE(ready.has_value());
  // The buffer is larger than the ping, so an overlong datagram shows as a wrong size instead of
  // being cut to the expected one.
  std::vector<uint8_t> buf(128);
  auto n = ::recv(sock.get(), buf.data(), buf.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(ping.size()));
  buf.resize(static_cast<size_t>(n));
  EXPECT_EQ(buf, ping);
  std::string peer2 = shortDiscoKey(keyOf(2)), peer3 = shortDiscoKey(keyOf(3));
  // A peer not in the list: nothing to send to, still reported.
  ASSERT_TRUE(f.adapter->SendDirectProbe(keyOf(3), {}, ping).has_value());
  // feedface is the upper half of the nonce 0xfeedface00000001. Take also empties the emitter, so
  // a later call sees only newer events.
  EXPECT_EQ(f.em->Take(), (std::vector<std::string>{
                              "disco:probe-send peer=" + peer2 + " nonce=feedface path=direct target=" + to.String(),
                              "disco:probe-send peer=" + peer3 + " nonce=feedface path=direct target=",
                          }));

  // No bind: nothing sent or reported.
  SendFixture off(std::make_shared<wg::Mock>());
  ASSERT_TRUE(off.adapter->SendDirectProbe(keyOf(2), {to}, ping).has_value());
  EXPECT_TRUE(off.em->Take().empty());
  (void)t->bind->Close();
}

TEST(DiscoAdapterTest, RelayProbesAndCallMeMaybeThroughALocalRelay) {
  devserver::RelayOptions o;
  o.regionID = "r2";
  auto relay = devserver::Relay::Start(o).value();
  SendFixture f(std::make_shared<wg::Mock>());
  // The context bounds the dial alone: it is cancelled as soon as the dial returns, and the client
  // goes on being used afterwards.
  auto dial = [&](const wireguard::Key& priv) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto c = derp::DialWithPoPControl(ctx, relay->Addr(), std::nullopt, false, "r2", {},
                                      wireguard::PublicFromPrivate(priv), priv);
    cancel();
    return c;
  };
  // This client logs in with the agent's own key, which is why the peer later sees that key as the
  // packet's source.
  auto mine = dial(f.self.bytes);
  ASSERT_TRUE(mine);
  auto peerPriv = wireguard::NewPrivateKey();
  auto peerPub = wireguard::PublicFromPrivate(peerPriv);
  auto peer = dial(peerPriv);
  ASSERT_TRUE(peer);
  (*peer)->EnableDisco();
  auto inbox = *(*peer)->DiscoRecv();

  auto ping = disco::EncodePing(0xabcdef0100000000ULL, keyOf(1));
  // Without any client: nothing sent or reported; call-me-maybe fails.
  EXPECT_TRUE(f.adapter->SendRelayProbe(peerPub, ping).has_value());
  // With no client the two calls differ: the probe above reports success, while this one returns
  // an error.
  auto cmm = f.adapter->SendCallMeMaybe(peerPub, {});
  ASSERT_FALSE(cmm.has_value());
  EXPECT_EQ(cmm.error().text(), "no relay client for peer");
  EXPECT_TRUE(f.em->Take().empty());

  // The selector names r1, which has no client: the probe takes r2's.
  auto sel = std::make_shared<fixedSelector>();
  sel->region = "r1";
  relayTestAccess(*f.a).locked([&](auto& relay, auto&) {
    // Both fields are replaced inside one locked call, so the adapter cannot see the new clients
    // with the old selector.
    relay.derpClis = {{"r2", *mine}};
    relay.relaySelector = sel;
  });
  ASSERT_TRUE(f.adapter->SendRelayProbe(peerPub, ping).has_value());
  auto got = inbox.RecvFor(base::Context::Background(), 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Payload, ping);
  EXPECT_EQ(got->Src, wireguard::PublicFromPrivate(f.self.bytes));

  ASSERT_TRUE(f.adapter->SendRelayProbeVia("r2", peerPub, ping).has_value());
  // The packet sent through r2 is taken out of the inbox here, so the call-me-maybe received
  // further down is not mistaken for it.
  ASSERT_TRUE(inbox.RecvFor(base::Context::Background(), 10s));
  ASSERT_TRUE(f.adapter->SendRelayProbeVia("r1", peerPub, ping).has_value());
  std::string pk = shortDiscoKey(peerPub);
  // A probe sent through the selected relay is logged without a region, while one sent through a
  // named region carries it and the path relay-cmp. The r1 call returned success as well, so only
  // the absence of a third line tells that it sent nothing.
  EXPECT_EQ(f.em->Take(),
            (std::vector<std::string>{
                "disco:probe-send peer=" + pk + " nonce=abcdef01 path=relay target=derp:" + pk,
                "disco:probe-send peer=" + pk + " nonce=abcdef01 path=relay-cmp region=r2 target=derp:" + pk,
            }))
      << "the region without a client reports nothing";

  // Call-me-maybe: 46 bytes from this host's key, nonce from the clock.
  auto prev = SetDiscoNonceClock([] { return base::Time::FromSystem(std::chrono::system_clock::time_point(42ns)); });
  ASSERT_TRUE(f.adapter->SendCallMeMaybe(peerPub, {}).has_value());
  // The clock is global to the process, so it is put back right after the send, before the packet
  // is examined, to keep the fixed time out of other tests.
  SetDiscoNonceClock(prev);
  got = inbox.RecvFor(base::Context::Background(), 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Payload.size(), 46u);
  auto h = disco::Decode(got->Payload).value();
  EXPECT_EQ(h.type, disco::TypeCallMeMaybe);
  // The clock stood at 42 ns after the epoch, so the nonce is the wall time in nanoseconds.
  EXPECT_EQ(h.nonce, 42u);
  EXPECT_EQ(h.sender, f.self.Public().bytes);
  EXPECT_TRUE(f.em->Take().empty()) << "call-me-maybe is not a probe";
  (void)(*mine)->Close();
  (void)(*peer)->Close();
}

}  // namespace
}  // namespace kavri::agent
