// Userspace tunnels over in-memory TUN devices, each with its real bind on
// loopback: the direct path, the relay path through a fake relay, the
// roamed-peer repair, STUN on the tunnel socket, and start failures.
#include "internal/wg/userspace.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/base/encoding.h"
#include "internal/base/logger.h"
#include "internal/disco/disco.h"
#include "internal/stun/test_responder.h"
#include "internal/wg/testing_fakes.h"
#include "internal/wireguard/crypto.h"
#include "internal/wireguard/testing_net.h"

namespace kavri::wg {
namespace {

using namespace std::chrono_literals;
using wireguard::testing::Ipv4Packet;
using wireguard::testing::MemoryTun;

// Runs Userspace tunnels against each other in one process, with memory devices in place of the
// kernel's TUN. Make gives a Node its keys, overlay address and tunnel, and installs a factory
// that records the devices it hands out; a test then starts the tunnels, sets peers, and uses Ping
// to inject a packet at one end and read it at the other. A test that needs a relay client builds
// a second tunnel from the Node's keys and must install the factory again, since it belongs to the
// tunnel. The last test swaps in a device whose close hangs.
struct Node {
  Key priv{}, pub{};
  std::array<uint8_t, 4> overlay{};
  std::shared_ptr<testing::FakeDerp> relay;
  std::unique_ptr<Userspace> tunnel;
  std::vector<std::shared_ptr<MemoryTun>> tuns;  // one per start
  std::vector<int> mtus;

  std::string Pub() const { return base::Base64Encode(pub); }
  std::string Overlay() const { return fmt::format("{}.{}.{}.{}/32", overlay[0], overlay[1], overlay[2], overlay[3]); }
  // Needs a running tunnel: Bind is null otherwise, and with ListenPort 0 the port is not known
  // before the start.
  std::string Direct() { return "127.0.0.1:" + std::to_string(tunnel->Bind()->Port()); }
  // The newest device belongs to the latest start; earlier ones are closed. Call it only after a
  // start has created one.
  std::shared_ptr<MemoryTun> Tun() { return tuns.back(); }
};

class UserspaceTest : public ::testing::Test {
 protected:
  // Any PrivateKey in config is overwritten with the node's new key. The factory refers to n, so n
  // must stay in place for as long as the tunnel may start. With last = 2 the overlay address is
  // 10.168.0.2.
  void Make(Node& n, uint8_t last, Config config = {}) {
    n.priv = wireguard::NewPrivateKey();
    n.pub = wireguard::PublicFromPrivate(n.priv);
    n.overlay = {10, 168, 0, last};
    config.PrivateKey = base::Base64Encode(n.priv);
    n.tunnel = std::make_unique<Userspace>(config);
    n.tunnel->SetTunFactoryForTest([&n](const std::string&, int mtu) -> base::Result<std::shared_ptr<wireguard::Tun>> {
      n.tuns.push_back(std::make_shared<MemoryTun>(mtu));
      n.mtus.push_back(mtu);
      return std::shared_ptr<wireguard::Tun>(n.tuns.back());
    });
  }
  // A packet from one node's overlay address to the other's arrives there.
  // A first handshake can take a retry (5 s) when both sides initiate at
  // once, so the packet is offered again a few times.
  bool Ping(Node& from, Node& to, uint8_t mark) {
    // Each attempt lasts 6 s, longer than the 5 s handshake retry, so a retry can complete within
    // the attempt that needed it. Three attempts make 18 s at most.
    for (int attempt = 0; attempt < 3; attempt++) {
      from.Tun()->Inject(Ipv4Packet(from.overlay, to.overlay, 32, mark));
      auto deadline = std::chrono::steady_clock::now() + 6s;
      while (std::chrono::steady_clock::now() < deadline) {
        // Passes on just the time that is left, so unrelated packets cannot stretch the attempt.
        // No packet ends the attempt and the next one injects again.
        auto p = to.Tun()->Receive(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!p) break;
        // The packet is 60 bytes long and ends in mark. Use a new mark for each Ping in a test, or
        // a late copy of an earlier packet could pass for this one.
        if (p->size() == 60 && (*p)[59] == mark) return true;
      }
    }
    return false;
  }
  Peer PeerOf(Node& n, std::string endpoint, bool keep = false) {
    return Peer{n.Pub(), std::move(endpoint), {n.Overlay()}, 25, keep};
  }

  Node a_, b_;
};

TEST_F(UserspaceTest, DirectPathAndPeerConfiguration) {
  Make(a_, 1);
  Make(b_, 2, Config{.MTU = 1420});
  ASSERT_TRUE(a_.tunnel->Start());
  ASSERT_TRUE(b_.tunnel->Start());
  EXPECT_EQ(a_.tunnel->EffectiveMTU(), 1280);
  // The factory is given the default already filled in, not the 0 from Config.
  EXPECT_EQ(a_.mtus, std::vector<int>{1280});
  EXPECT_EQ(b_.tunnel->EffectiveMTU(), 1420);
  // The name is the one the device reports, not the "utun" that was asked for.
  EXPECT_EQ(a_.tunnel->Name(), "mem0");

  // B learns A's endpoint from A's handshake, so only A initiates.
  ASSERT_TRUE(b_.tunnel->SetPeers({PeerOf(a_, "")}));
  // Capturing starts after B's SetPeers, so the lines checked below come from A's calls.
  base::LogCapture logs;
  auto changed = a_.tunnel->SetPeers({PeerOf(b_, b_.Direct())});
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(*changed);
  // A peer is logged as the first 8 characters of its base64 key, an arrow and the endpoint
  // written. The byte count is left open.
  EXPECT_TRUE(logs.Contains("wg: SetPeers(N=1) changed=true wrote=[" + b_.Pub().substr(0, 8) + "\u2192" + b_.Direct() +
                            "] n=1 uapi_bytes="));
  ASSERT_TRUE(Ping(a_, b_, 1));
  ASSERT_TRUE(Ping(b_, a_, 2));

  // The same list again writes nothing.
  logs.Clear();
  changed = a_.tunnel->SetPeers({PeerOf(b_, b_.Direct())});
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  // An unchanged list is silent too, so repeated calls do not fill the log.
  EXPECT_TRUE(logs.Texts().empty());

  auto peers = a_.tunnel->Peers();
  ASSERT_TRUE(peers) << peers.error().text();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].PublicKey, b_.Pub());
  EXPECT_EQ((*peers)[0].AllowedIPs, std::vector<std::string>{b_.Overlay()});
  EXPECT_FALSE((*peers)[0].LastHandshake.IsZero());
  uint64_t rx = (*peers)[0].RxBytes, tx = (*peers)[0].TxBytes;
  EXPECT_GT(rx, 0u);
  ASSERT_TRUE(Ping(a_, b_, 3));
  // The counter is bumped once the send returns, which may be just after
  // the packet arrived.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto stats = a_.tunnel->PeerStats(b_.Pub());
  // An error also ends the loop, and the assertion after it reports it.
  while (stats && stats->TxBytes <= tx && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    stats = a_.tunnel->PeerStats(b_.Pub());
  }
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->TxBytes, tx);
  // The same 32 bytes without the trailing '=', 43 characters instead of 44. The look-up compares
  // the padded form, so this names no peer.
  std::string url_key = base::Base64Encode(b_.pub, base::Base64::kRawStd);
  EXPECT_TRUE(base::Is(a_.tunnel->PeerStats(url_key).error(), ErrPeerNotFound));

  // A peer left out of the list is removed from the device.
  changed = a_.tunnel->SetPeers({});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(a_.tunnel->Peers()->empty());
}

TEST_F(UserspaceTest, StopAndStartAgain) {
  Make(a_, 1);
  EXPECT_TRUE(a_.tunnel->Stop());  // never started: nothing happens
  ASSERT_TRUE(a_.tunnel->Start());
  // A second start is refused and leaves the running tunnel as it was.
  auto again = a_.tunnel->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "wg.Userspace: already running");

  auto first = a_.tunnel->Bind();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(a_.tunnel->Stop());
  EXPECT_FALSE(a_.tunnel->IsRunning());
  EXPECT_EQ(a_.tunnel->Bind(), nullptr);
  // Name and MTU keep their last values after a stop, while the bind is dropped and the peer calls
  // fail.
  EXPECT_EQ(a_.tunnel->Name(), "mem0");
  EXPECT_EQ(a_.tunnel->EffectiveMTU(), 1280);
  EXPECT_TRUE(base::Is(a_.tunnel->Peers().error(), ErrTunnelNotRunning));
  EXPECT_TRUE(base::Is(a_.tunnel->PeerStats(a_.Pub()).error(), ErrTunnelNotRunning));
  EXPECT_TRUE(base::Is(a_.tunnel->SetPeers({}).error(), ErrTunnelNotRunning));
  EXPECT_TRUE(base::Is(a_.tunnel->DiscoverSTUNEndpoint(base::Context::Background(), "127.0.0.1:1").error(),
                       ErrTunnelNotRunning));

  ASSERT_TRUE(a_.tunnel->Start());
  auto second = a_.tunnel->Bind();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  // The old bind stays closed after the restart, so a caller that kept it gets an error and must
  // fetch the new one through Bind.
  EXPECT_EQ(first->SendDiscoUDP(netx::AddrPort::MustParse("127.0.0.1:9"), std::vector<uint8_t>{1}).error().text(),
            "wg.DualBind: socket not open");
  // Three calls to Start but two devices: the refused one returned before creating any.
  EXPECT_EQ(a_.tuns.size(), 2u);
}

TEST_F(UserspaceTest, StartFailuresLeaveNothingRunning) {
  Node fd, bad, port;
  // A TunFD above 0 selects adoption, which is refused on Linux, so descriptor 3 is never used.
  Make(fd, 1, Config{.TunFD = 3});
  auto st = fd.tunnel->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "create TUN: wg: TUN-from-fd unsupported on this platform");
  EXPECT_FALSE(fd.tunnel->IsRunning());
  // The factory was not asked, so adoption does not fall back to creating a device.
  EXPECT_TRUE(fd.tuns.empty());

  Make(bad, 2);
  // Make would replace the key, so the tunnel is built again here. The text is valid base64 for 31
  // bytes, so it fails on length and not on decoding.
  bad.tunnel = std::make_unique<Userspace>(Config{.PrivateKey = base::Base64Encode(std::string(31, 'k'))});
  bad.tunnel->SetTunFactoryForTest(
      [&bad](const std::string&, int mtu) -> base::Result<std::shared_ptr<wireguard::Tun>> {
        bad.tuns.push_back(std::make_shared<MemoryTun>(mtu));
        return std::shared_ptr<wireguard::Tun>(bad.tuns.back());
      });
  st = bad.tunnel->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "build initial UAPI: private key: key must be 32 bytes, got 31");
  EXPECT_FALSE(bad.tunnel->IsRunning());
  // The TUN device of the failed start is closed.
  ASSERT_EQ(bad.tuns.size(), 1u);
  // Read needs somewhere to put a packet, though a closed device returns its error instead of
  // filling the buffer.
  std::vector<uint8_t> storage(100);
  std::span<uint8_t> bufs[1] = {storage};
  size_t sizes[1];
  EXPECT_TRUE(base::Is(bad.tuns[0]->Read(bufs, sizes, 0).error(), base::kErrClosed));

  // This socket stays open to the end of the test, which keeps the port busy while the tunnel
  // tries to bind it.
  auto taken = netx::ListenUDP(":0");
  ASSERT_TRUE(taken);
  int busy = netx::LocalAddr(taken->get())->port();
  Make(port, 3, Config{.ListenPort = busy});
  st = port.tunnel->Start();
  ASSERT_FALSE(st);
  // The port and the system's wording follow this prefix, so just the start is compared.
  EXPECT_TRUE(st.error().text().starts_with("device up: wg.DualBind open udp: listen udp :")) << st.error().text();
  // The errno survives the added context, so callers can tell a busy port from other failures
  // without parsing text.
  EXPECT_TRUE(base::IsErrno(st.error(), EADDRINUSE));
  EXPECT_FALSE(port.tunnel->IsRunning());
}

TEST(UserspaceConfigTest, InitialText) {
  // 32 bytes of 0x01 become 64 hex digits, "01" repeated 32 times.
  std::string key = base::Base64Encode(std::string(32, '\x01'));
  auto text = buildUAPI(Config{.PrivateKey = key, .ListenPort = 51820});
  ASSERT_TRUE(text);
  std::string hex;
  for (int i = 0; i < 32; i++) hex += "01";
  EXPECT_EQ(*text, "private_key=" + hex + "\nlisten_port=51820\nreplace_peers=true\n");
  text = buildUAPI(Config{.PrivateKey = key});
  ASSERT_TRUE(text);
  // Port 0 leaves the line out altogether instead of writing listen_port=0.
  EXPECT_EQ(text->find("listen_port"), std::string::npos);
  // '%' is not in the base64 alphabet, so decoding stops at byte 0, before the length is looked
  // at.
  EXPECT_EQ(buildUAPI(Config{.PrivateKey = "%%"}).error().text(),
            "private key: base64 decode: illegal base64 data at input byte 0");
}

TEST_F(UserspaceTest, RelayPathThroughTheRelayClients) {
  testing::FakeRelay relay;
  Make(a_, 1);
  Make(b_, 2);
  // The relay knows clients by public key, so joining has to wait until Make has generated the
  // keys.
  a_.relay = relay.Join(wireguard::PublicFromPrivate(a_.priv));
  b_.relay = relay.Join(wireguard::PublicFromPrivate(b_.priv));
  // Derp is fixed when the tunnel is built, so the one from Make is replaced; the keys stay the
  // same, and PeerOf still names the right peer.
  a_.tunnel = std::make_unique<Userspace>(Config{.PrivateKey = base::Base64Encode(a_.priv), .Derp = a_.relay});
  b_.tunnel = std::make_unique<Userspace>(Config{.PrivateKey = base::Base64Encode(b_.priv), .Derp = b_.relay});
  for (Node* n : {&a_, &b_}) {
    // Captures the pointer by value, because the loop variable is gone by the time a later start
    // could call the factory.
    n->tunnel->SetTunFactoryForTest([n](const std::string&, int mtu) -> base::Result<std::shared_ptr<wireguard::Tun>> {
      n->tuns.push_back(std::make_shared<MemoryTun>(mtu));
      return std::shared_ptr<wireguard::Tun>(n->tuns.back());
    });
    ASSERT_TRUE(n->tunnel->Start());
  }
  // B is given no endpoint for A. It learns the relay address from A's handshake, which is how its
  // own Ping gets back.
  ASSERT_TRUE(b_.tunnel->SetPeers({PeerOf(a_, "")}));
  ASSERT_TRUE(a_.tunnel->SetPeers({PeerOf(b_, DerpEndpointText(b_.pub))}));
  ASSERT_TRUE(Ping(a_, b_, 7));
  ASSERT_TRUE(Ping(b_, a_, 8));
  // Everything went through the relay clients, addressed by peer key.
  ASSERT_FALSE(a_.relay->SentPackets().empty());
  EXPECT_EQ(a_.relay->SentPackets()[0].peer, b_.pub);
  auto peers = a_.tunnel->Peers();
  ASSERT_TRUE(peers);
  EXPECT_EQ((*peers)[0].Endpoint, DerpEndpointText(b_.pub));

  // A disco packet from the relay never reaches the device; tunnel traffic
  // behind it still flows.
  b_.relay->Deliver(a_.pub, disco::EncodePing(1, a_.pub));
  ASSERT_TRUE(Ping(a_, b_, 9));
}

TEST_F(UserspaceTest, RoamedPeerIsPulledBackUnlessHeld) {
  testing::FakeRelay relay;
  Make(a_, 1);
  Make(b_, 2);
  a_.relay = relay.Join(a_.pub);
  b_.relay = relay.Join(b_.pub);
  // Just A's tunnel gets a relay client. B's tunnel keeps the plain configuration from Make, so
  // its packets can travel by UDP alone.
  a_.tunnel = std::make_unique<Userspace>(Config{.PrivateKey = base::Base64Encode(a_.priv), .Derp = a_.relay});
  a_.tunnel->SetTunFactoryForTest([this](const std::string&, int mtu) -> base::Result<std::shared_ptr<wireguard::Tun>> {
    a_.tuns.push_back(std::make_shared<MemoryTun>(mtu));
    return std::shared_ptr<wireguard::Tun>(a_.tuns.back());
  });
  ASSERT_TRUE(a_.tunnel->Start());
  ASSERT_TRUE(b_.tunnel->Start());
  // A wants the relay for B; B talks to A directly, so A's device roams B
  // to B's UDP address.
  Peer toB = PeerOf(b_, DerpEndpointText(b_.pub));
  ASSERT_TRUE(a_.tunnel->SetPeers({toB}));
  // Comes after both starts, since Direct reads the port from A's running bind.
  ASSERT_TRUE(b_.tunnel->SetPeers({PeerOf(a_, a_.Direct())}));
  ASSERT_TRUE(Ping(b_, a_, 1));
  auto peers = a_.tunnel->Peers();
  ASSERT_TRUE(peers);
  std::string live = (*peers)[0].Endpoint;
  // The device now reports B's UDP address although SetPeers asked for the relay.
  EXPECT_EQ(live, "127.0.0.1:" + std::to_string(b_.tunnel->Bind()->Port()));

  // Held on the live direct path: nothing is written.
  Peer held = toB;
  held.KeepLiveDirect = true;
  auto changed = a_.tunnel->SetPeers({held});
  ASSERT_TRUE(changed);
  // The listed endpoint differs from the live one, yet KeepLiveDirect stops that from counting as
  // a change.
  EXPECT_FALSE(*changed);
  EXPECT_EQ((*a_.tunnel->Peers())[0].Endpoint, live);

  // Not held: pushed back to the relay.
  base::LogCapture logs;
  changed = a_.tunnel->SetPeers({toB});
  ASSERT_TRUE(changed);
  // The relay endpoint was already the last one written for B. What makes this a change is the
  // live endpoint the device had roamed to.
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(logs.Contains("wrote=[" + b_.Pub().substr(0, 8) + "\u2192" + DerpEndpointText(b_.pub) + "] n=1"));
  EXPECT_EQ((*a_.tunnel->Peers())[0].Endpoint, DerpEndpointText(b_.pub));
}

TEST_F(UserspaceTest, StunAndDiscoOnTheTunnelSocket) {
  Make(a_, 1);
  ASSERT_TRUE(a_.tunnel->Start());
  auto responder = stun::TestResponder::Start();
  ASSERT_TRUE(responder);
  auto ep = a_.tunnel->DiscoverSTUNEndpoint(base::Context::Background(), (*responder)->Address());
  ASSERT_TRUE(ep) << ep.error().text();
  // On loopback no address is translated, so the responder sees the sending socket itself. The
  // bind's own port in the answer shows that the request left through the tunnel socket.
  EXPECT_EQ(*ep, "127.0.0.1:" + std::to_string(a_.tunnel->Bind()->Port()));

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Key> sender;
  // The handler may run on another thread while the test waits, so sender is set and read under
  // mu.
  a_.tunnel->Bind()->SetDiscoHandler([&](const Key& k, const std::vector<uint8_t>&, const netx::AddrPort&) {
    std::lock_guard l(mu);
    sender = k;
    cv.notify_all();
  });
  auto sock = netx::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(sock);
  auto ping = disco::EncodePing(3, testing::TestKey(4));
  auto sa = netx::ToSockAddr(netx::AddrPort::MustParse(a_.Direct()));
  // Sent from a plain socket with no peer configured: the bind picks out disco packets itself,
  // before any tunnel state matters.
  ASSERT_GT(::sendto(sock->get(), ping.data(), ping.size(), 0, sa.get(), sa.len), 0);
  std::unique_lock l(mu);
  // The predicate covers a handler that ran before the wait began.
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return sender.has_value(); }));
  // The sender's key travels inside the ping, where EncodePing put it; the handler gets it from
  // there.
  EXPECT_EQ(*sender, testing::TestKey(4));
}

}  // namespace
}  // namespace kavri::wg

namespace kavri::wg {
namespace {

TEST_F(UserspaceTest, RefusedWritesAreResentAndBadFieldsLeftOut) {
  Make(a_, 1);
  Make(b_, 2);
  ASSERT_TRUE(a_.tunnel->Start());
  base::LogCapture logs;

  // The device refuses a keepalive it cannot hold; nothing is recorded as
  // written, so the same call writes the same text again.
  Peer refused = PeerOf(b_, "198.18.0.2:51820");
  // The interval is a 16-bit number of seconds, so 70000 is over the limit of 65535.
  refused.PersistentKeepalive = 70000;
  for (int i = 0; i < 2; i++) {
    auto r = a_.tunnel->SetPeers({refused});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("persistent_keepalive_interval"), std::string::npos) << r.error().text();
  }
  size_t writes = 0;
  // The line is logged for a refused write as well, so two lines mean that both calls reached the
  // device.
  for (const auto& t : logs.Texts()) writes += t.starts_with("wg: SetPeers(N=1) changed=true") ? 1 : 0;
  EXPECT_EQ(writes, 2u);

  // A malformed endpoint or prefix is left out; the rest goes through.
  logs.Clear();
  // An endpoint must be an IP address and port, and a host name is not one; 300 does not fit in an
  // address byte. The second allowed prefix is the bad one, so the first must survive it.
  Peer messy{b_.Pub(), "peer.example:51820", {b_.Overlay(), "10.168.0.300/32"}, 25, false};
  auto r = a_.tunnel->SetPeers({messy});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  auto peers = a_.tunnel->Peers();
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  // The peer is still added, just without an endpoint, and would have to be heard from first.
  EXPECT_EQ((*peers)[0].Endpoint, "");
  EXPECT_EQ((*peers)[0].AllowedIPs, std::vector<std::string>{b_.Overlay()});
  std::string who = b_.Pub().substr(0, 8);
  EXPECT_TRUE(
      logs.Contains("wg: SetPeers peer=" + who +
                    ": left out endpoint \"peer.example:51820\": wg: bad UDP endpoint \"peer.example:51820\": "));
  EXPECT_TRUE(logs.Contains("wg: SetPeers peer=" + who + ": left out allowed_ip \"10.168.0.300/32\": "));

  // The same fault again within the minute is not logged again.
  logs.Clear();
  messy.Endpoint = "peer.example:51821";
  ASSERT_TRUE(a_.tunnel->SetPeers({messy}));
  // The port differs from the first call, so a changed value does not get round the one-minute
  // window.
  for (const auto& t : logs.Texts()) EXPECT_FALSE(t.find("left out endpoint") != std::string::npos) << t;
}

}  // namespace
}  // namespace kavri::wg

namespace kavri::wg {
namespace {

// A TUN device whose close hangs until the test lets it go.
class SlowCloseTun final : public wireguard::Tun {
 public:
  base::Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    return inner_.Read(bufs, sizes, offset);
  }
  base::Status Write(std::span<const std::span<const uint8_t>> packets) override { return inner_.Write(packets); }
  int Mtu() const override { return inner_.Mtu(); }
  base::Result<std::string> Name() const override { return std::string("slow0"); }
  size_t BatchSize() const override { return inner_.BatchSize(); }
  // Announces that it was entered, then hangs until Release. The wait gives up mu_, so WaitEntered
  // and Release can lock it meanwhile. Both flags stay set once set, so a late waiter or a second
  // Close passes straight through. The wait has no time limit: without Release, Stop does not
  // return.
  base::Status Close() override {
    {
      std::unique_lock l(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
    }
    // mu_ is released by now, so the real close does not run under the test's lock.
    return inner_.Close();
  }
  bool WaitEntered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  MemoryTun inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;   // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

TEST(UserspaceStopTest, ReadersDoNotWaitBehindAClose) {
  auto slow = std::make_shared<SlowCloseTun>();
  Userspace u(Config{.PrivateKey = base::Base64Encode(wireguard::NewPrivateKey())});
  // The lambda shares ownership with the test, which needs the device to call Release while the
  // tunnel is closing it.
  u.SetTunFactoryForTest(
      [slow](const std::string&, int) -> base::Result<std::shared_ptr<wireguard::Tun>> { return slow; });
  ASSERT_TRUE(u.Start());
  // Stop cannot return before Release, so it needs a thread of its own. Being declared after u,
  // the thread is joined before u is destroyed.
  std::jthread stopper([&] { (void)u.Stop(); });
  // Without this the readers might run before Stop reached the close and prove nothing.
  ASSERT_TRUE(slow->WaitEntered());

  // While the close hangs, every reader answers.
  auto readers = std::async(std::launch::async, [&] {
    // Already false while the close hangs: Stop clears the shared fields first and closes the
    // device afterwards, outside the lock that readers take.
    EXPECT_FALSE(u.IsRunning());
    EXPECT_EQ(u.Bind(), nullptr);
    EXPECT_EQ(u.Name(), "slow0");
    EXPECT_EQ(u.EffectiveMTU(), 1280);
    EXPECT_TRUE(base::Is(u.Peers().error(), ErrTunnelNotRunning));
    // "x" is no key at all, yet the answer is that the tunnel is not running, so that check comes
    // first.
    EXPECT_TRUE(base::Is(u.PeerStats("x").error(), ErrTunnelNotRunning));
  });
  // The readers have a thread of their own, so one that blocks shows up as a timeout here instead
  // of hanging the test.
  bool answered = readers.wait_for(5s) == std::future_status::ready;
  // Release comes before the result is checked, so that stopper and any blocked reader can finish
  // even when the test fails.
  slow->Release();
  stopper.join();
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace kavri::wg
