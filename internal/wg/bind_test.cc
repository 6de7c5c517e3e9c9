// The bind on loopback: what the UDP receive loop hands to whom, the relay
// receive loop over fake relay clients, the send paths and their errors,
// closing, and STUN discovery on the tunnel's own socket.
#include "internal/wg/bind.h"

#include <gtest/gtest.h>

#include <netinet/udp.h>

#include <future>
#include <thread>

#include "internal/base/logger.h"
#include "internal/disco/disco.h"
#include "internal/metrics/registry.h"
#include "internal/netx/socket.h"
#include "internal/stun/test_responder.h"
#include "internal/wg/testing_fakes.h"

namespace kavri::wg {
namespace {

using namespace std::chrono_literals;
using testing::FakeDerp;
using testing::FakeMultiSelector;
using testing::FakeSelector;
using testing::TestKey;

double CounterValue(const std::string& name, const std::string& reason) {
  for (const auto& f : metrics::ProcessRegistry().Gather().families) {
    if (f.name != name) continue;
    for (const auto& m : f.metrics) {
      for (const auto& [k, v] : m.labels) {
        if (k == "reason" && v == reason) return m.value;
      }
    }
  }
  return -1;
}

struct Got {
  base::Result<size_t> n = base::Fail(base::Error::New("not received"));
  std::vector<uint8_t> data;
  std::string endpoint;
  wireguard::EndpointPtr ep;
};

// A receive call running on its own thread.
class PendingReceive {
 public:
  PendingReceive(wireguard::ReceiveFunc fn, size_t buf_size = 2048) {
    auto promise = std::make_shared<std::promise<Got>>();
    future_ = promise->get_future();
    thread_ = std::jthread([fn = std::move(fn), promise, buf_size] {
      std::vector<uint8_t> storage(buf_size);
      std::span<uint8_t> bufs[1] = {storage};
      size_t sizes[1] = {0};
      wireguard::EndpointPtr eps[1];
      Got g;
      g.n = fn(bufs, sizes, eps);
      if (g.n) {
        g.data.assign(storage.begin(), storage.begin() + static_cast<long>(sizes[0]));
        g.ep = eps[0];
        g.endpoint = eps[0] ? eps[0]->DstToString() : "";
      }
      promise->set_value(std::move(g));
    });
  }
  bool Ready(std::chrono::milliseconds wait) { return future_.wait_for(wait) == std::future_status::ready; }
  Got Get() { return future_.get(); }

 private:
  std::future<Got> future_;
  std::jthread thread_;
};

class DualBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bind_ = DualBind::Create();
    auto o = bind_->Open(0);
    ASSERT_TRUE(o) << o.error().text();
    opened_ = *o;
    ASSERT_EQ(opened_.receivers.size(), 2u);
    auto fd = netx::ListenUDP("127.0.0.1:0");
    ASSERT_TRUE(fd);
    peer_ = std::move(*fd);
    peer_addr_ = *netx::LocalAddr(peer_.get());
  }
  void TearDown() override { (void)bind_->Close(); }

  void SendToBind(std::vector<uint8_t> b) {
    auto sa = netx::ToSockAddr(netx::AddrPort(netx::Addr::MustParse("127.0.0.1"), bind_->Port()));
    ASSERT_EQ(::sendto(peer_.get(), b.data(), b.size(), 0, sa.get(), sa.len), static_cast<ssize_t>(b.size()));
  }
  std::vector<uint8_t> ReadAtPeer() {
    std::vector<uint8_t> buf(2048);
    auto ready = netx::WaitFd(base::Context::Background(), peer_.get(), POLLIN, std::chrono::steady_clock::now() + 5s);
    if (!ready) return {};
    ssize_t n = ::recv(peer_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  // An IPv4 sender on the dual-stack socket, as endpoints print it.
  std::string PeerMapped() const { return "127.0.0.1:" + std::to_string(peer_addr_.port()); }

  std::shared_ptr<DualBind> bind_;
  wireguard::BindOpened opened_;
  base::UniqueFd peer_;
  netx::AddrPort peer_addr_;
};

TEST_F(DualBindTest, UdpReceiveSeparatesStunDiscoAndTunnelPackets) {
  struct Disco {
    Key sender;
    std::vector<uint8_t> packet;
    std::string src;
  };
  std::mutex mu;
  std::vector<Disco> seen;
  bind_->SetDiscoHandler([&](const Key& k, std::vector<uint8_t> p, const netx::AddrPort& src) {
    std::lock_guard l(mu);
    seen.push_back({k, std::move(p), src.String()});
  });

  std::vector<uint8_t> ping = disco::EncodePing(42, TestKey(7));
  std::vector<uint8_t> short_disco(ping.begin(), ping.begin() + 44);
  // Disco magic at the start and the STUN cookie at bytes 4 to 7: STUN wins.
  std::vector<uint8_t> stun_like = {0xFF, 0x00, 0xFF, 0x00, 0x21, 0x12, 0xA4, 0x42};
  stun_like.resize(20, 0);
  SendToBind(short_disco);
  SendToBind(ping);
  SendToBind(stun_like);
  SendToBind({1, 2, 3});  // shorter than the magic: for the device

  PendingReceive r(opened_.receivers[0]);
  ASSERT_TRUE(r.Ready(5s));
  Got g = r.Get();
  ASSERT_TRUE(g.n) << g.n.error().text();
  EXPECT_EQ(g.data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(g.endpoint, PeerMapped());
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sender, TestKey(7));
  EXPECT_EQ(seen[0].packet, ping);
  EXPECT_EQ(seen[0].src, PeerMapped());
}

TEST_F(DualBindTest, DiscoWithoutHandlerIsDroppedNotDelivered) {
  SendToBind(disco::EncodePing(1, TestKey(1)));
  SendToBind({0x01, 0, 0, 0, 9});
  PendingReceive r(opened_.receivers[0]);
  ASSERT_TRUE(r.Ready(5s));
  Got g = r.Get();
  ASSERT_TRUE(g.n);
  EXPECT_EQ(g.data, (std::vector<uint8_t>{0x01, 0, 0, 0, 9}));
}

TEST_F(DualBindTest, ReceivedEndpointIsPlainIPv4AndKeepsItsSource) {
  SendToBind({4, 4, 4, 4});
  PendingReceive r(opened_.receivers[0]);
  ASSERT_TRUE(r.Ready(5s));
  Got g = r.Get();
  ASSERT_TRUE(g.n);
  EXPECT_EQ(g.ep->SrcToString(), "127.0.0.1");
  EXPECT_EQ(g.ep->DstToBytes().size(), 6u);
  auto parsed = bind_->ParseEndpoint(g.endpoint);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)->DstToString(), g.endpoint);
  EXPECT_EQ((*parsed)->DstToBytes(), g.ep->DstToBytes());
  g.ep->ClearSrc();
  EXPECT_EQ(g.ep->SrcToString(), "");

  // Sending back to that endpoint reaches the IPv4 sender.
  std::vector<uint8_t> a = {9, 9}, b = {8};
  std::span<const uint8_t> bufs[2] = {a, b};
  ASSERT_TRUE(bind_->Send(bufs, *g.ep));
  EXPECT_EQ(ReadAtPeer(), a);
  EXPECT_EQ(ReadAtPeer(), b);
}

// Runs of equal size leave as segmented sends where the kernel has them;
// the peer still sees every buffer as its own datagram, in order.
TEST_F(DualBindTest, UdpSendDeliversEveryBufferInOrder) {
  int room = 4 << 20;  // the whole batch waits in the peer's buffer
  ASSERT_TRUE(::setsockopt(peer_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) == 0 ||
              ::setsockopt(peer_.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room) == 0);
  std::vector<size_t> sizes;
  for (size_t n : {100, 1}) sizes.insert(sizes.end(), n, 1400);
  for (size_t s : {700, 0, 5, 5, 5, 3, 1200}) sizes.push_back(s);
  std::vector<std::vector<uint8_t>> msgs;
  for (size_t k = 0; k < sizes.size(); k++) {
    msgs.emplace_back(sizes[k]);
    for (size_t j = 0; j < sizes[k]; j++) msgs.back()[j] = static_cast<uint8_t>(k * 31 + j);
  }
  std::vector<std::span<const uint8_t>> bufs(msgs.begin(), msgs.end());
  auto ep = bind_->ParseEndpoint(peer_addr_.String());
  ASSERT_TRUE(ep);
  ASSERT_TRUE(bind_->Send(bufs, **ep));
  for (size_t k = 0; k < msgs.size(); k++) ASSERT_EQ(ReadAtPeer(), msgs[k]) << "datagram " << k;
}

TEST_F(DualBindTest, SendDiscoUDPUsesTheTunnelSocket) {
  std::vector<uint8_t> pong = disco::EncodePong(5, TestKey(3));
  ASSERT_TRUE(bind_->SendDiscoUDP(peer_addr_, pong));
  EXPECT_EQ(ReadAtPeer(), pong);
  sockaddr_storage from{};
  (void)from;
  ASSERT_TRUE(bind_->Close());
  auto st = bind_->SendDiscoUDP(peer_addr_, pong);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "wg.DualBind: socket not open");
}

TEST_F(DualBindTest, RouteGuardKeepsDatagramsOutOfTunnelRoutes) {
  base::LogCapture logs;
  int caught = 0;
  bind_->SetRouteGuard({netx::Prefix::MustParse("127.0.0.0/24")}, [&] { ++caught; });
  std::vector<uint8_t> a = {1};
  std::span<const uint8_t> bufs[1] = {a};
  auto ep = bind_->ParseEndpoint(peer_addr_.String());
  ASSERT_TRUE(ep);
  // Tunnel packets and disco probes alike, as plain or mapped addresses.
  auto st = bind_->Send(bufs, **ep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "udp write: 127.0.0.1 lies in the tunnel route 127.0.0.0/24; dropped so it does not loop");
  auto mapped = netx::AddrPort(netx::Addr::MustParse("::ffff:127.0.0.1"), peer_addr_.port());
  EXPECT_FALSE(bind_->SendDiscoUDP(mapped, std::vector<uint8_t>{2}));
  EXPECT_EQ(caught, 1) << "one notice per address";
  EXPECT_EQ(bind_->CaughtAddrs(), std::vector<netx::Addr>{netx::Addr::MustParse("127.0.0.1")});
  EXPECT_TRUE(logs.Contains("wg: datagram for 127.0.0.1 dropped: the tunnel route 127.0.0.0/24 holds it"));

  // Outside the routes (or with none left) datagrams leave as before.
  bind_->SetRouteGuard({netx::Prefix::MustParse("127.0.1.0/24")}, [&] { ++caught; });
  ASSERT_TRUE(bind_->SendDiscoUDP(peer_addr_, std::vector<uint8_t>{3}));
  EXPECT_EQ(ReadAtPeer(), std::vector<uint8_t>{3});
  bind_->SetRouteGuard({}, nullptr);
  ASSERT_TRUE(bind_->Send(bufs, **ep));
  EXPECT_EQ(ReadAtPeer(), a);
  EXPECT_EQ(caught, 1);
}

TEST_F(DualBindTest, CloseEndsBothReceiveFunctionsPromptly) {
  PendingReceive udp(opened_.receivers[0]);
  PendingReceive relay(opened_.receivers[1]);
  EXPECT_FALSE(udp.Ready(50ms));
  ASSERT_TRUE(bind_->Close());
  ASSERT_TRUE(udp.Ready(10s));
  ASSERT_TRUE(relay.Ready(10s));
  for (Got g : {udp.Get(), relay.Get()}) {
    ASSERT_FALSE(g.n);
    EXPECT_TRUE(base::Is(g.n.error(), base::kErrClosed));
    EXPECT_EQ(g.n.error().text(), "use of closed network connection");
  }
  // A receive after the close fails at once; a second Close does nothing.
  PendingReceive late(opened_.receivers[0]);
  ASSERT_TRUE(late.Ready(10s));
  EXPECT_FALSE(late.Get().n);
  EXPECT_TRUE(bind_->Close());

  std::vector<uint8_t> a = {1};
  std::span<const uint8_t> bufs[1] = {a};
  auto ep = bind_->ParseEndpoint(peer_addr_.String());
  ASSERT_TRUE(ep);
  auto st = bind_->Send(bufs, **ep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "wg.DualBind: UDP socket not open");
}

TEST_F(DualBindTest, OpenTwiceFailsAndKeepsTheSocket) {
  auto again = bind_->Open(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "wg.DualBind: already open");
  ASSERT_TRUE(bind_->SendDiscoUDP(peer_addr_, std::vector<uint8_t>{7}));
  EXPECT_EQ(ReadAtPeer(), std::vector<uint8_t>{7});

  // After a close the bind opens afresh with working receive functions.
  ASSERT_TRUE(bind_->Close());
  auto re = bind_->Open(0);
  ASSERT_TRUE(re) << re.error().text();
  opened_ = *re;
  SendToBind({5});
  PendingReceive r(opened_.receivers[0]);
  ASSERT_TRUE(r.Ready(5s));
  EXPECT_TRUE(r.Get().n);
}

TEST(DualBindOpenTest, ListenFailures) {
  auto first = DualBind::Create();
  auto o = first->Open(0);
  ASSERT_TRUE(o);
  auto second = DualBind::Create();
  auto taken = second->Open(o->port);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().text().starts_with("wg.DualBind open udp: listen udp :")) << taken.error().text();
  EXPECT_TRUE(base::IsErrno(taken.error(), EADDRINUSE));

  std::string seen_network;
  auto hooked = DualBind::Create(nullptr, [&](std::string_view network, std::string_view, int) -> base::Status {
    seen_network = network;
    return base::Failf("hook says no");
  });
  auto refused = hooked->Open(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "wg.DualBind open udp: listen udp :0: hook says no");
  EXPECT_EQ(seen_network, "udp6");
  (void)first->Close();
}

// Receives batches on a thread of its own until `want` datagrams came or
// the time is up; what came, in order, with each call's count.
struct Batches {
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::string> from;
  std::vector<size_t> calls;
  std::string error;
};
Batches ReceiveBatches(const wireguard::ReceiveFunc& fn, size_t want, size_t batch = 8) {
  auto promise = std::make_shared<std::promise<Batches>>();
  auto fut = promise->get_future();
  std::jthread t([fn, want, batch, promise] {
    std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(batch);
    std::vector<wireguard::EndpointPtr> eps(batch);
    Batches b;
    while (b.data.size() < want) {
      auto n = fn(bufs, sizes, eps);
      if (!n) {
        b.error = n.error().text();
        break;
      }
      b.calls.push_back(*n);
      for (size_t i = 0; i < *n; i++) {
        b.data.emplace_back(storage[i].begin(), storage[i].begin() + static_cast<long>(sizes[i]));
        b.from.push_back(eps[i] ? eps[i]->DstToString() : "");
      }
    }
    promise->set_value(std::move(b));
  });
  if (fut.wait_for(10s) != std::future_status::ready) {
    t.detach();  // the bind's Close in TearDown ends it
    Batches b;
    b.error = "timed out";
    return b;
  }
  return fut.get();
}

// The socket is shared with disco and STUN, whose packets can arrive in the
// middle of a coalesced run of tunnel packets (same sender, same size):
// each must be taken out wherever it sits, and the tunnel packets around it
// reach the device complete and in order, with the offloads on and off.
TEST(DualBindSplitTest, StunAndDiscoAreTakenOutOfBatchesWithAndWithoutOffloads) {
  for (bool offloads : {true, false}) {
    SCOPED_TRACE(offloads ? "offloads on" : "offloads off");
    auto bind = DualBind::Create(nullptr, nullptr, {.gso = offloads, .gro = offloads});
    auto o = bind->Open(0);
    ASSERT_TRUE(o) << o.error().text();
    std::mutex mu;
    std::vector<std::vector<uint8_t>> discos;
    bind->SetDiscoHandler([&](const Key&, std::vector<uint8_t> p, const netx::AddrPort&) {
      std::lock_guard l(mu);
      discos.push_back(std::move(p));
    });
    auto peer = netx::ListenUDP("127.0.0.1:0");
    ASSERT_TRUE(peer);
    const std::string from = "127.0.0.1:" + std::to_string(netx::LocalAddr(peer->get())->port());

    // Segments of one size: tunnel, disco, tunnel, STUN, tunnel, and a
    // shorter tunnel one at the end.
    const std::vector<uint8_t> ping = disco::EncodePing(7, TestKey(3));
    const size_t seg = ping.size();
    auto tunnel = [&](uint8_t tag, size_t len) {
      std::vector<uint8_t> p(len, tag);
      p[0] = 4;
      return p;
    };
    std::vector<uint8_t> stun_like(seg, 0);
    stun_like[4] = 0x21, stun_like[5] = 0x12, stun_like[6] = 0xA4, stun_like[7] = 0x42;
    const std::vector<std::vector<uint8_t>> run = {tunnel(1, seg), ping,           tunnel(2, seg),
                                                   stun_like,      tunnel(3, seg), tunnel(4, seg - 5)};
    auto dst = netx::ToSockAddr(netx::AddrPort(netx::Addr::MustParse("127.0.0.1"), bind->Port()));
    // As one segmented send where the kernel has it, so that a GRO socket
    // reads the run as one coalesced datagram.
    int gso = static_cast<int>(seg);
    bool segmented = offloads && ::setsockopt(peer->get(), SOL_UDP, UDP_SEGMENT, &gso, sizeof gso) == 0;
    if (segmented) {
      std::vector<uint8_t> all;
      for (const auto& p : run) all.insert(all.end(), p.begin(), p.end());
      ASSERT_EQ(::sendto(peer->get(), all.data(), all.size(), 0, dst.get(), dst.len), static_cast<ssize_t>(all.size()));
    } else {
      for (const auto& p : run) {
        ASSERT_EQ(::sendto(peer->get(), p.data(), p.size(), 0, dst.get(), dst.len), static_cast<ssize_t>(p.size()));
      }
    }
    // Then plain datagrams: a disco packet first, so that one call's batch
    // starts with a packet taken out.
    for (const auto& p : {ping, tunnel(5, 40), tunnel(6, 1)}) {
      ASSERT_EQ(::sendto(peer->get(), p.data(), p.size(), 0, dst.get(), dst.len), static_cast<ssize_t>(p.size()));
    }

    Batches got = ReceiveBatches(o->receivers[0], 6, /*batch=*/3);
    ASSERT_EQ(got.error, "");
    const std::vector<std::vector<uint8_t>> want = {tunnel(1, seg),     tunnel(2, seg), tunnel(3, seg),
                                                    tunnel(4, seg - 5), tunnel(5, 40),  tunnel(6, 1)};
    EXPECT_EQ(got.data, want);
    for (const auto& f : got.from) EXPECT_EQ(f, from);
    {
      std::lock_guard l(mu);
      EXPECT_EQ(discos, (std::vector<std::vector<uint8_t>>{ping, ping}));
    }
    (void)bind->Close();
  }
}

// ---------------------------------------------------------------------------
// Relay paths

TEST_F(DualBindTest, RelayReceiveTakesFromEveryRegionAndWakesOnNewClients) {
  // No clients at all: the loop waits until a set is installed.
  PendingReceive r(opened_.receivers[1]);
  EXPECT_FALSE(r.Ready(100ms));
  auto a = std::make_shared<FakeDerp>();
  auto b = std::make_shared<FakeDerp>();
  bind_->SetDerpClients({{"1", a}, {"2", b}}, nullptr);
  b->Deliver(TestKey(9), {0xAB, 0xCD});
  ASSERT_TRUE(r.Ready(5s));
  Got g = r.Get();
  ASSERT_TRUE(g.n);
  EXPECT_EQ(g.data, (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(g.endpoint, DerpEndpointText(TestKey(9)));
  EXPECT_TRUE(dynamic_cast<DerpEndpoint*>(g.ep.get()) != nullptr);

  // A region whose queue ended does not stop the others.
  (void)a->Close();
  PendingReceive r2(opened_.receivers[1]);
  b->Deliver(TestKey(10), {1});
  ASSERT_TRUE(r2.Ready(5s));
  EXPECT_EQ(r2.Get().endpoint, DerpEndpointText(TestKey(10)));
  ASSERT_TRUE(bind_->DerpClients());
  EXPECT_EQ(bind_->DerpClients()->size(), 2u);

  // What is queued comes out in one call, in order; a disco packet that
  // slipped through the client is left out.
  b->Deliver(TestKey(11), {1});
  b->Deliver(TestKey(11), disco::EncodePing(1, TestKey(11)));
  b->Deliver(TestKey(11), {2});
  b->Deliver(TestKey(11), {3});
  Batches got = ReceiveBatches(opened_.receivers[1], 3);
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.data, (std::vector<std::vector<uint8_t>>{{1}, {2}, {3}}));
  EXPECT_EQ(got.calls, std::vector<size_t>{3});
}

TEST_F(DualBindTest, RelayReceiveUsesTheSingleClientWithoutARegionMap) {
  auto single = std::make_shared<FakeDerp>();
  auto b = DualBind::Create(single);
  auto o = b->Open(0);
  ASSERT_TRUE(o);
  EXPECT_FALSE(b->DerpClients());
  single->Deliver(TestKey(1), {3});
  PendingReceive r(o->receivers[1]);
  ASSERT_TRUE(r.Ready(5s));
  EXPECT_EQ(r.Get().data, std::vector<uint8_t>{3});
  (void)b->Close();
}

TEST_F(DualBindTest, OversizeRelayPayloadIsDroppedAndCounted) {
  auto c = std::make_shared<FakeDerp>();
  bind_->SetDerpClients({{"1", c}}, nullptr);
  double before = CounterValue("vpn_agent_derp_recv_dropped_total", "oversize");
  base::LogCapture logs;
  c->Deliver(TestKey(2), std::vector<uint8_t>(65, 1));  // one byte too long
  c->Deliver(TestKey(2), std::vector<uint8_t>(64, 2));  // exactly the buffer
  PendingReceive r(opened_.receivers[1], 64);
  ASSERT_TRUE(r.Ready(5s));
  Got g = r.Get();
  ASSERT_TRUE(g.n);
  EXPECT_EQ(g.data, std::vector<uint8_t>(64, 2));
  EXPECT_EQ(CounterValue("vpn_agent_derp_recv_dropped_total", "oversize"), before + 1);
}

TEST_F(DualBindTest, RelaySendPicksTheClient) {
  auto single = std::make_shared<FakeDerp>();
  auto r1 = std::make_shared<FakeDerp>();
  auto r2 = std::make_shared<FakeDerp>();
  Key peer = TestKey(50);
  DerpEndpoint ep(peer);
  std::vector<uint8_t> pkt = {1, 2, 3};
  std::span<const uint8_t> bufs[1] = {pkt};

  // Nothing installed at all.
  auto st = bind_->Send(bufs, ep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "wg.DualBind: no derp client available; cannot send to derp endpoint");

  // The tunnel's single client.
  auto b = DualBind::Create(single);
  ASSERT_TRUE(b->Send(bufs, ep));
  EXPECT_EQ(single->SentPackets().size(), 1u);
  EXPECT_EQ(single->SentPackets()[0].peer, peer);

  // With a map, the selector's region wins over the single client.
  b->SetDerpClients({{"r1", r1}, {"r2", r2}}, std::make_shared<FakeSelector>("r2"));
  ASSERT_TRUE(b->Send(bufs, ep));
  EXPECT_EQ(r2->SentPackets().size(), 1u);
  EXPECT_EQ(r1->SentPackets().size(), 0u);

  // A fan-out list naming only regions without a client falls back to the
  // selector's single region.
  b->SetDerpClients({{"r1", r1}, {"r2", r2}},
                    std::make_shared<FakeMultiSelector>("r1", std::vector<std::string>{"r9"}));
  ASSERT_TRUE(b->Send(bufs, ep));
  EXPECT_EQ(r1->SentPackets().size(), 1u);

  // A single-client failure stops at the first buffer.
  r1->FailAfter(0);
  b->SetDerpClients({{"r1", r1}}, std::make_shared<FakeSelector>("r1"));
  st = b->Send(bufs, ep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "derp send: relay refused");
}

TEST_F(DualBindTest, FanOutSucceedsWhenOneRegionTakesEverything) {
  auto r1 = std::make_shared<FakeDerp>();
  auto r2 = std::make_shared<FakeDerp>();
  r1->FailAfter(1);
  bind_->SetDerpClients({{"r1", r1}, {"r2", r2}},
                        std::make_shared<FakeMultiSelector>("", std::vector<std::string>{"r1", "r2"}));
  double before = CounterValue("vpn_agent_derp_send_dropped_total", "all_regions_failed");
  std::vector<uint8_t> a = {1}, b = {2};
  std::span<const uint8_t> bufs[2] = {a, b};
  ASSERT_TRUE(bind_->Send(bufs, DerpEndpoint(TestKey(1))));
  EXPECT_EQ(r1->SentPackets().size(), 1u);
  EXPECT_EQ(r2->SentPackets().size(), 2u);
  EXPECT_EQ(CounterValue("vpn_agent_derp_send_dropped_total", "all_regions_failed"), before);
}

TEST_F(DualBindTest, FanOutFailureIsReportedOncePerWindowAndCountedAlways) {
  auto r1 = std::make_shared<FakeDerp>();
  auto r2 = std::make_shared<FakeDerp>();
  r1->FailAfter(1, "r1 down");
  r2->FailAfter(0, "r2 down");
  Key peer = TestKey(0xDE);
  std::vector<uint8_t> a = {1}, b = {2};
  std::span<const uint8_t> bufs[2] = {a, b};
  double before = CounterValue("vpn_agent_derp_send_dropped_total", "all_regions_failed");
  base::LogCapture logs;

  bind_->SetDerpClients({{"1", r1}, {"2", r2}},
                        std::make_shared<FakeMultiSelector>("", std::vector<std::string>{"2", "1"}));
  auto st = bind_->Send(bufs, DerpEndpoint(peer));
  ASSERT_FALSE(st);
  // Region 1 sent one of two buffers, so one packet is lost.
  EXPECT_EQ(st.error().text(),
            "derp send: 1 packet(s) dropped, all 2 relay region(s) refused (first report): 2: r2 down; 1: r1 down");
  auto texts = logs.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            "wg: dropped 1 relayed packet(s) for peer dedfe0e1: all 2 relay region(s) refused [1,2] (first report; "
            "see vpn_agent_derp_send_dropped_total{reason=\"all_regions_failed\"}): 2: r2 down; 1: r1 down");
  EXPECT_EQ(CounterValue("vpn_agent_derp_send_dropped_total", "all_regions_failed"), before + 1);

  // The same set listed the other way round shares the window: counted,
  // not logged, and the device sees success.
  bind_->SetDerpClients({{"1", r1}, {"2", r2}},
                        std::make_shared<FakeMultiSelector>("", std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(bind_->Send(bufs, DerpEndpoint(peer)));
  EXPECT_EQ(logs.Texts().size(), 1u);
  EXPECT_EQ(CounterValue("vpn_agent_derp_send_dropped_total", "all_regions_failed"), before + 3);
}

TEST_F(DualBindTest, UnknownEndpointTypeIsRefused) {
  class OtherEndpoint final : public wireguard::Endpoint {
   public:
    void ClearSrc() override {}
    netx::Addr SrcIP() const override { return {}; }
    std::string SrcToString() const override { return ""; }
    netx::Addr DstIP() const override { return {}; }
    std::string DstToString() const override { return "x"; }
    std::vector<uint8_t> DstToBytes() const override { return {}; }
  };
  std::vector<uint8_t> a = {1};
  std::span<const uint8_t> bufs[1] = {a};
  auto st = bind_->Send(bufs, OtherEndpoint());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("wg.DualBind: unknown endpoint type ")) << st.error().text();
  EXPECT_NE(st.error().text().find("OtherEndpoint"), std::string::npos);
}

// ---------------------------------------------------------------------------
// STUN on the tunnel socket

class DualBindStunTest : public DualBindTest {
 protected:
  void SetUp() override {
    DualBindTest::SetUp();
    auto r = stun::TestResponder::Start();
    ASSERT_TRUE(r);
    responder_ = std::move(*r);
    // Answers reach a discovery only through the running UDP receive loop,
    // as they do under the device.
    loop_ = std::jthread([fn = opened_.receivers[0]] {
      std::vector<uint8_t> storage(2048);
      std::span<uint8_t> bufs[1] = {storage};
      size_t sizes[1];
      wireguard::EndpointPtr eps[1];
      while (fn(bufs, sizes, eps) || false) {
      }
    });
  }
  void TearDown() override {
    (void)bind_->Close();
    loop_ = {};
  }
  std::unique_ptr<stun::TestResponder> responder_;
  std::jthread loop_;
};

TEST_F(DualBindStunTest, DiscoversTheMappedEndpoint) {
  auto ep = bind_->DiscoverSTUNEndpoint(base::Context::Background(), responder_->Address());
  ASSERT_TRUE(ep) << ep.error().text();
  EXPECT_EQ(*ep, "127.0.0.1:" + std::to_string(bind_->Port()));

  responder_->SetMapped(netx::AddrPort::MustParse("[2001:db8::1]:3478"));
  ep = bind_->DiscoverSTUNEndpoint(base::Context::Background(), responder_->Address());
  ASSERT_TRUE(ep) << ep.error().text();
  EXPECT_EQ(*ep, "[2001:db8::1]:3478");
}

TEST_F(DualBindStunTest, IgnoresOtherTransactionsAndResendsOnSchedule) {
  responder_->SendDecoys(true);
  responder_->IgnoreNext(3);
  auto start = std::chrono::steady_clock::now();
  auto ep = bind_->DiscoverSTUNEndpoint(base::Context::Background(), responder_->Address());
  ASSERT_TRUE(ep) << ep.error().text();
  EXPECT_EQ(*ep, "127.0.0.1:" + std::to_string(bind_->Port()));
  auto times = responder_->RequestTimes();
  ASSERT_EQ(times.size(), 4u);
  // Resends after 250 ms, then 500 ms, then 1 s.
  auto gap = [&](size_t i) { return times[i] - (i == 0 ? start : times[i - 1]); };
  EXPECT_GE(gap(1), 200ms);
  EXPECT_GE(gap(2), 450ms);
  EXPECT_GE(gap(3), 950ms);
}

TEST_F(DualBindStunTest, Failures) {
  // No answer before the context's deadline, which replaces the 5 s.
  responder_->IgnoreNext(100);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 600ms);
  auto ep = bind_->DiscoverSTUNEndpoint(ctx, responder_->Address());
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().text(), "wg.DualBind: STUN discovery timed out");

  // An answer without a mapped address.
  responder_->IgnoreNext(0);
  responder_->OmitAddress(true);
  ep = bind_->DiscoverSTUNEndpoint(base::Context::Background(), responder_->Address());
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().text(), "XOR-MAPPED-ADDRESS: stun: attribute not found");

  ep = bind_->DiscoverSTUNEndpoint(base::Context::Background(), "not-an-address");
  ASSERT_FALSE(ep);
  EXPECT_TRUE(ep.error().text().starts_with("resolve \"not-an-address\": ")) << ep.error().text();

  // A cancelled context and a bind that closes mid-wait.
  responder_->IgnoreNext(100);
  // Each interruption comes once the discovery's request has gone out.
  auto after_next_request = [this](std::function<void()> act) {
    size_t seen = responder_->RequestTimes().size();
    return std::jthread([this, seen, act = std::move(act)] {
      while (responder_->RequestTimes().size() <= seen) std::this_thread::sleep_for(2ms);
      act();
    });
  };
  auto [cctx, ccancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread canceller = after_next_request(ccancel);
  ep = bind_->DiscoverSTUNEndpoint(cctx, responder_->Address());
  ASSERT_FALSE(ep);
  EXPECT_TRUE(base::Is(ep.error(), base::kErrCanceled));

  canceller.join();
  std::jthread closer = after_next_request([b = bind_] { (void)b->Close(); });
  ep = bind_->DiscoverSTUNEndpoint(base::Context::Background(), responder_->Address());
  ASSERT_FALSE(ep);
  EXPECT_TRUE(base::Is(ep.error(), base::kErrClosed));

  ep = bind_->DiscoverSTUNEndpoint(base::Context::Background(), responder_->Address());
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().text(), "wg.DualBind: UDP socket not open");
}

}  // namespace
}  // namespace kavri::wg
