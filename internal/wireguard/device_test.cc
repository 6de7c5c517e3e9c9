// Two devices against each other over an in-memory hub, on a fake clock
// with timers run by hand: the handshake, the data path, the timers,
// roaming, replays and the source check.
#include "internal/wireguard/device.h"

#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/wireguard/cookie.h"
#include "internal/wireguard/crypto.h"
#include "internal/wireguard/testing_net.h"
#include "internal/wireguard/testing_threads.h"

namespace kavri::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::Datagram;
using testing::Ipv4Packet;
using testing::IsType;
using testing::ThreadCount;

struct Side {
  std::string ip;
  uint16_t port;
  std::array<uint8_t, 4> overlay;
  Key priv{}, pub{};
  std::shared_ptr<testing::MemoryTun> tun;
  std::shared_ptr<testing::MemoryBind> bind;
  std::unique_ptr<Device> dev;
  std::string Address() const { return ip + ":" + std::to_string(port); }
};

std::string Hex(const Key& k) { return base::HexEncode(k); }

// The value of `key` in the first peer section of a dump.
std::string DumpValue(Device& d, const std::string& key) {
  auto text = d.IpcGet();
  if (!text) return "";
  size_t pos = text->find("\n" + key + "=");
  if (pos == std::string::npos) return "";
  pos += key.size() + 2;
  return text->substr(pos, text->find('\n', pos) - pos);
}

class DevicePairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Make(a_, "198.18.0.1", 51820, {10, 0, 0, 1});
    Make(b_, "198.18.0.2", 51821, {10, 0, 0, 2});
  }
  void TearDown() override {
    for (Side* s : {&a_, &b_}) s->dev.reset();
  }

  void Make(Side& s, std::string ip, uint16_t port, std::array<uint8_t, 4> overlay) {
    s.ip = std::move(ip);
    s.port = port;
    s.overlay = overlay;
    s.priv = NewPrivateKey();
    s.pub = PublicFromPrivate(s.priv);
    s.tun = std::make_shared<testing::MemoryTun>();
    s.bind = std::make_shared<testing::MemoryBind>(hub_, s.ip);
    DeviceOptions opts = options_;
    opts.clock = clock_;
    opts.manual_timers = true;
    s.dev = std::make_unique<Device>(s.tun, s.bind,
                                     Logger(true,
                                            [this, name = s.ip](std::string_view line) {
                                              std::lock_guard lock(log_mu_);
                                              log_.push_back(name + " " + std::string(line));
                                              log_cv_.notify_all();
                                            }),
                                     opts);
  }

  // Each side knows the other's key, overlay address and endpoint.
  void Configure(const std::string& extra_a = "", const std::string& extra_b = "") {
    for (auto [self, other, extra] : {std::tuple{&a_, &b_, extra_a}, std::tuple{&b_, &a_, extra_b}}) {
      std::string text =
          fmt::format("private_key={}\nlisten_port={}\npublic_key={}\nendpoint={}\nallowed_ip={}.{}.{}.{}/32\n{}",
                      Hex(self->priv), self->port, Hex(other->pub), other->Address(), other->overlay[0],
                      other->overlay[1], other->overlay[2], other->overlay[3], extra);
      ASSERT_TRUE(self->dev->IpcSet(text)) << text;
      ASSERT_TRUE(self->dev->Up());
    }
  }

  // A packet from `from`'s system to `to`'s overlay address; true when it
  // came out of `to`'s TUN device unchanged.
  bool Send(Side& from, Side& to, uint8_t fill = 0xab) {
    auto p = Ipv4Packet(from.overlay, to.overlay, 32, fill);
    from.tun->Inject(p);
    auto got = to.tun->Receive();
    return got && *got == p;
  }

  static bool From(const Datagram& d, const Side& s) { return d.from == s.Address(); }
  size_t Initiations(const Side& s) {
    return hub_.CountSent([&](const Datagram& d) { return From(d, s) && IsType(d, kMessageInitiation); });
  }
  size_t Keepalives(const Side& s) {
    return hub_.CountSent(
        [&](const Datagram& d) { return From(d, s) && IsType(d, kMessageTransport) && d.data.size() == 32; });
  }
  void Advance(base::Duration d) {
    clock_->Advance(d);
    a_.dev->ProcessTimers(clock_->Now());
    b_.dev->ProcessTimers(clock_->Now());
  }

  // Waits (real time) until the log lines so far satisfy `pred`.
  bool WaitLogs(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(log_mu_);
    return log_cv_.wait_for(lock, 5s, [&] { return pred(log_); });
  }
  // Waits (real time) for a log line containing `needle`.
  bool WaitLog(const std::string& needle) {
    return WaitLogs([&](const std::vector<std::string>& log) {
      return std::any_of(log.begin(), log.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    });
  }
  std::string Logs() {
    std::lock_guard lock(log_mu_);
    std::string out;
    for (const auto& l : log_) out += l + "\n";
    return out;
  }

  DeviceOptions options_;  // for the devices SetUp makes
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> log_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  testing::MemoryHub hub_;
  Side a_, b_;
};

TEST_F(DevicePairTest, HandshakeThenDataBothWays) {
  Configure();
  EXPECT_TRUE(Send(a_, b_));
  EXPECT_TRUE(Send(b_, a_));
  EXPECT_EQ(Initiations(a_), 1u);
  EXPECT_EQ(Initiations(b_), 0u);
  auto wall_sec = std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count();
  EXPECT_EQ(DumpValue(*a_.dev, "last_handshake_time_sec"), std::to_string(wall_sec));
  EXPECT_EQ(DumpValue(*b_.dev, "last_handshake_time_sec"), std::to_string(wall_sec));
  // The sender counts a datagram once the bind took it, which may be just
  // after the receiver counted it.
  auto counted = [&] {
    return DumpValue(*a_.dev, "tx_bytes") == DumpValue(*b_.dev, "rx_bytes") &&
           DumpValue(*b_.dev, "tx_bytes") == DumpValue(*a_.dev, "rx_bytes");
  };
  for (int i = 0; i < 500 && !counted(); i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(counted());
  // An initiation (148), a response (92) and two packets of 60 bytes padded
  // to 64 (+32); the first packet, staged, confirmed the session in place of
  // a keepalive.
  EXPECT_EQ(std::stoi(DumpValue(*a_.dev, "tx_bytes")) + std::stoi(DumpValue(*b_.dev, "tx_bytes")), 148 + 92 + 2 * 96);
}

TEST_F(DevicePairTest, PacketsSentBeforeTheSessionArriveInOrder) {
  hub_.SetFilter([](const Datagram& d) { return !IsType(d, kMessageResponse); });
  Configure();
  for (uint8_t i = 1; i <= 3; i++) a_.tun->Inject(Ipv4Packet(a_.overlay, b_.overlay, 32, i));
  ASSERT_TRUE(hub_.WaitSent([](const Datagram& d) { return IsType(d, kMessageResponse); }));
  EXPECT_EQ(b_.tun->Written(), 0u);
  hub_.SetFilter(nullptr);
  // The retry after REKEY_TIMEOUT completes the handshake; the staged
  // packets follow it.
  Advance(6s);
  for (uint8_t i = 1; i <= 3; i++) {
    auto got = b_.tun->Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->back(), i);
  }
}

TEST_F(DevicePairTest, InitiatorRekeysAfter120Seconds) {
  Configure();
  // Traffic both ways every 10 s keeps every other timer quiet.
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(b_, a_));
  for (int i = 0; i < 11; i++) {
    Advance(10s);
    ASSERT_TRUE(Send(a_, b_));
    ASSERT_TRUE(Send(b_, a_));
  }
  Advance(9s);  // 119 s
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(b_, a_));
  EXPECT_EQ(Initiations(a_), 1u);
  Advance(2s);  // 121 s
  // The responder does not rekey by age; the initiator does on its next send.
  EXPECT_TRUE(Send(b_, a_));
  EXPECT_EQ(Initiations(b_), 0u);
  EXPECT_TRUE(Send(a_, b_));
  EXPECT_TRUE(hub_.WaitCount([&](const Datagram& d) { return IsType(d, kMessageResponse) && From(d, b_); }, 2));
  EXPECT_EQ(Initiations(a_), 2u);
  // The new session carries traffic.
  EXPECT_TRUE(Send(a_, b_));
  EXPECT_TRUE(Send(b_, a_));
}

// An initiator that only receives never rekeys from its send path: it starts
// a handshake when a packet comes on a session about to expire (180 s less
// the keepalive and rekey timeouts), so that its peer has a new session
// before the old one is rejected.
TEST_F(DevicePairTest, InitiatorReceivingOnASessionAboutToExpireStartsAHandshake) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(b_, a_));
  // A answers B's packet with a keepalive; once B has taken it, no timer
  // is left on either side.
  const std::string rx = DumpValue(*b_.dev, "rx_bytes");
  Advance(kKeepaliveTimeout);
  for (int i = 0; i < 5000 && DumpValue(*b_.dev, "rx_bytes") == rx; i++) std::this_thread::sleep_for(1ms);
  ASSERT_NE(DumpValue(*b_.dev, "rx_bytes"), rx) << "no keepalive from A";

  const auto lastMinute = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;  // 165 s
  Advance(lastMinute - kKeepaliveTimeout - 1s);
  ASSERT_TRUE(Send(b_, a_));
  EXPECT_EQ(Initiations(a_), 1u) << "not yet";
  Advance(2s);
  ASSERT_TRUE(Send(b_, a_));
  EXPECT_TRUE(hub_.WaitCount([&](const Datagram& d) { return From(d, a_) && IsType(d, kMessageInitiation); }, 2))
      << Logs();
  EXPECT_EQ(Initiations(b_), 0u) << "the responder leaves it to the initiator";
  // The new session carries traffic both ways.
  EXPECT_TRUE(hub_.WaitSent([&](const Datagram& d) { return From(d, b_) && IsType(d, kMessageResponse); }));
  EXPECT_TRUE(Send(a_, b_));
  EXPECT_TRUE(Send(b_, a_));
  EXPECT_EQ(Initiations(a_), 2u);
}

TEST_F(DevicePairTest, SessionIsRejectedAfter180Seconds) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(b_, a_));
  // No handshake gets through any more.
  hub_.SetFilter([](const Datagram& d) { return IsType(d, kMessageTransport); });
  Advance(180s);
  b_.tun->Inject(Ipv4Packet(b_.overlay, a_.overlay));
  EXPECT_FALSE(a_.tun->Receive(200ms));
  EXPECT_EQ(Initiations(b_), 1u) << "an expired session makes the sender start a handshake";
}

TEST_F(DevicePairTest, RetriesEveryFiveSecondsAndGivesUpAfterNinety) {
  hub_.SetFilter([](const Datagram&) { return false; });  // the peer is unreachable
  Configure();
  a_.tun->Inject(Ipv4Packet(a_.overlay, b_.overlay));
  ASSERT_TRUE(hub_.WaitSent([&](const Datagram& d) { return IsType(d, kMessageInitiation); }));
  std::vector<base::SteadyTime> sent = {clock_->Now()};
  for (int i = 0; i < 1500; i++) {
    Advance(100ms);
    if (Initiations(a_) > sent.size()) sent.push_back(clock_->Now());
  }
  // The first initiation, 18 retries within 90 s and one more: then quiet.
  EXPECT_EQ(sent.size(), 20u) << Logs();
  for (size_t i = 1; i < sent.size(); i++) {
    auto gap = sent[i] - sent[i - 1];
    EXPECT_GE(gap, 5s);
    EXPECT_LE(gap, 5s + 434ms);
  }
  EXPECT_LE(sent.back() - sent.front(), 19 * (5s + 434ms));
}

// Timers of many peers, each armed at its own time: every peer retries on
// its own schedule and gives up, and a peer removed while its retry is
// queued sends nothing more, while the others keep theirs.
TEST_F(DevicePairTest, ManyPeersEachRetryOnTheirOwnScheduleAndGiveUp) {
  constexpr int kPeers = 300;
  hub_.SetFilter([](const Datagram&) { return false; });  // no peer answers
  Configure();
  std::vector<Key> keys;
  std::string text;
  for (int i = 0; i < kPeers; i++) {
    keys.push_back(PublicFromPrivate(NewPrivateKey()));
    text += fmt::format("public_key={}\nendpoint=198.18.1.{}:{}\nallowed_ip=10.1.{}.{}/32\n", Hex(keys.back()),
                        i % 250 + 1, 1000 + i, i / 250, i % 250 + 1);
  }
  ASSERT_TRUE(a_.dev->IpcSet(text));
  auto initiationTo = [](int i) {
    return [to = fmt::format("198.18.1.{}:{}", i % 250 + 1, 1000 + i)](const Datagram& d) {
      return d.to == to && IsType(d, kMessageInitiation);
    };
  };
  auto sentTo = [&](int i) { return hub_.CountSent(initiationTo(i)); };
  // A packet for each peer, 10 ms apart: the first initiations, and so
  // every retry, are spread out.
  for (int i = 0; i < kPeers; i++) {
    a_.tun->Inject(Ipv4Packet(a_.overlay, {10, 1, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1)}));
    ASSERT_TRUE(hub_.WaitSent(initiationTo(i))) << i;
    Advance(10ms);
  }
  // Halfway through the retries, every other peer is removed.
  for (int step = 0; step < 1100; step++) {
    Advance(100ms);
    if (step != 450) continue;
    std::string removal;
    for (int i = 1; i < kPeers; i += 2) removal += fmt::format("public_key={}\nremove=true\n", Hex(keys[i]));
    ASSERT_TRUE(a_.dev->IpcSet(removal));
  }
  int removedSent = 0;
  for (int i = 0; i < kPeers; i++) {
    if (i % 2 == 0) {
      // The first initiation, 18 retries and one more.
      EXPECT_EQ(sentTo(i), 20u) << "peer " << i;
    } else {
      removedSent = std::max(removedSent, static_cast<int>(sentTo(i)));
    }
  }
  // Removed 45 s after the first initiations: nine or ten of them each.
  EXPECT_LE(removedSent, 10);
  // Only keys wait to be wiped: the next timer is minutes away.
  auto next = a_.dev->ProcessTimers(clock_->Now());
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next - clock_->Now(), 5min);
}

TEST_F(DevicePairTest, ReceiverSendsKeepaliveAfterTenQuietSeconds) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(b_, a_));
  ASSERT_TRUE(Send(a_, b_));
  size_t before = Keepalives(b_);
  Advance(9s);
  EXPECT_EQ(Keepalives(b_), before);
  Advance(1s);
  EXPECT_EQ(Keepalives(b_), before + 1);
  // A keepalive carries nothing to the other side's TUN device.
  EXPECT_FALSE(a_.tun->Receive(100ms));
}

TEST_F(DevicePairTest, InitiatorStartsNewHandshakeWhenItStopsHearingBack) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  hub_.SetFilter([&](const Datagram& d) { return !From(d, b_); });
  ASSERT_TRUE(Send(a_, b_));
  Advance(14s);
  EXPECT_EQ(Initiations(a_), 1u);
  Advance(1500ms);
  EXPECT_EQ(Initiations(a_), 2u);
}

// The timer is armed by the first packet that goes unanswered: packets
// sent after it do not push it back, or a peer that keeps sending to a
// silent one would never start a new handshake.
TEST_F(DevicePairTest, InitiatorKeepsSendingAndStillStartsNewHandshakeInTime) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  hub_.SetFilter([&](const Datagram& d) { return !From(d, b_); });
  ASSERT_TRUE(Send(a_, b_));
  for (int i = 0; i < 14; i++) {
    Advance(1s);
    ASSERT_TRUE(Send(a_, b_)) << i;
  }
  EXPECT_EQ(Initiations(a_), 1u);
  // Keepalive timeout + rekey timeout + the most jitter after the first.
  Advance(kKeepaliveTimeout + kRekeyTimeout + kRekeyTimeoutJitterMax - 14s);
  EXPECT_EQ(Initiations(a_), 2u);
}

TEST_F(DevicePairTest, PersistentKeepaliveRunsWithoutTraffic) {
  Configure();
  ASSERT_TRUE(a_.dev->IpcSet(fmt::format("public_key={}\npersistent_keepalive_interval=25\n", Hex(b_.pub))));
  // Switching keepalive on while up sends one at once, which needs a session.
  ASSERT_TRUE(hub_.WaitSent([&](const Datagram& d) { return From(d, a_) && IsType(d, kMessageInitiation); }));
  ASSERT_TRUE(hub_.WaitSent([&](const Datagram& d) { return From(d, a_) && IsType(d, kMessageTransport); }));
  size_t before = Keepalives(a_);
  Advance(24s);
  EXPECT_EQ(Keepalives(a_), before);
  Advance(1s);
  EXPECT_EQ(Keepalives(a_), before + 1);
  Advance(25s);
  EXPECT_EQ(Keepalives(a_), before + 2);
}

TEST_F(DevicePairTest, EndpointFollowsTheLastAuthenticatedPacket) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(b_, a_));
  b_.bind->SetIp("198.18.0.3");
  b_.ip = "198.18.0.3";
  ASSERT_TRUE(Send(b_, a_));
  EXPECT_EQ(DumpValue(*a_.dev, "endpoint"), "198.18.0.3:51821");
  EXPECT_TRUE(Send(a_, b_));
}

// Where a peer proved itself: the source of its last authenticated
// packet, which a configured endpoint does not move and a packet that
// does not open under the peer's session cannot reach.
TEST_F(DevicePairTest, AuthenticatedSourceIsWhereThePeerLastProvedItself) {
  EXPECT_TRUE(a_.dev->AuthenticatedDirectSources().empty());
  Configure();
  EXPECT_TRUE(a_.dev->AuthenticatedDirectSources().empty()) << "a configured endpoint proves nothing";
  ASSERT_TRUE(Send(a_, b_));  // the handshake response authenticates b
  auto got = a_.dev->AuthenticatedDirectSources();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].public_key, b_.pub);
  EXPECT_EQ(got[0].endpoint, b_.Address());
  Advance(7s);
  got = a_.dev->AuthenticatedDirectSources();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].age, 7s);
  hub_.ClearSent();
  ASSERT_TRUE(Send(b_, a_));
  EXPECT_EQ(a_.dev->AuthenticatedDirectSources()[0].age, 0s);

  // Setting another endpoint (as for a relay or a disco-learned address)
  // leaves the record alone, and so does a packet from elsewhere that
  // does not open (here a replay of b's).
  ASSERT_TRUE(a_.dev->IpcSet("public_key=" + Hex(b_.pub) + "\nendpoint=198.18.0.66:40000\n"));
  EXPECT_EQ(DumpValue(*a_.dev, "endpoint"), "198.18.0.66:40000");
  auto sent = hub_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  Datagram replay = sent[0];
  replay.from = "198.18.0.66:40000";
  hub_.Deliver(replay);
  EXPECT_FALSE(a_.tun->Receive(200ms));
  EXPECT_EQ(a_.dev->AuthenticatedDirectSources()[0].endpoint, b_.Address());

  // The peer moves: the record follows its authenticated packets.
  b_.bind->SetIp("198.18.0.3");
  b_.ip = "198.18.0.3";
  ASSERT_TRUE(Send(b_, a_));
  EXPECT_EQ(a_.dev->AuthenticatedDirectSources()[0].endpoint, "198.18.0.3:51821");
}

// The batch read that the link machine makes five times a second keeps
// its slots from one read to the next and remakes texts only for moved
// endpoints: at every step it must say what a lookup of each peer says,
// also when the keys come in another order or one is unknown.
TEST_F(DevicePairTest, PeersLiveReadAgainIntoTheSameSlotsFollowsEveryChange) {
  Key unknown{};
  unknown.fill(7);
  std::vector<PeerLiveSlot> slots;
  auto agrees = [&](std::vector<Key> keys) {
    a_.dev->ReadPeersLive(keys, slots);
    if (slots.size() != keys.size()) return ::testing::AssertionFailure() << "slots " << slots.size();
    for (size_t i = 0; i < keys.size(); ++i) {
      auto want = a_.dev->LookupPeer(keys[i]);
      const PeerLiveSlot& got = slots[i];
      if (got.key != keys[i] || got.found != want.has_value()) {
        return ::testing::AssertionFailure() << "slot " << i << " found " << got.found;
      }
      if (!want) continue;
      if (got.endpoint != want->endpoint || got.authenticated_endpoint != want->authenticated_endpoint ||
          got.last_handshake_ns != want->last_handshake_ns || got.authenticated_age != want->authenticated_age) {
        return ::testing::AssertionFailure()
               << "slot " << i << ": endpoint " << got.endpoint << " / " << want->endpoint << ", authenticated "
               << got.authenticated_endpoint << " / " << want->authenticated_endpoint;
      }
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(agrees({b_.pub, unknown}));
  Configure();
  EXPECT_TRUE(agrees({b_.pub, unknown}));
  ASSERT_TRUE(Send(a_, b_));
  EXPECT_TRUE(agrees({b_.pub, unknown}));
  EXPECT_FALSE(slots[0].authenticated_endpoint.empty());
  Advance(7s);
  EXPECT_TRUE(agrees({b_.pub, unknown}));
  ASSERT_TRUE(a_.dev->IpcSet("public_key=" + Hex(b_.pub) + "\nendpoint=198.18.0.66:40000\n"));
  EXPECT_TRUE(agrees({unknown, b_.pub}));
  EXPECT_EQ(slots[1].endpoint, "198.18.0.66:40000");
  b_.bind->SetIp("198.18.0.3");
  b_.ip = "198.18.0.3";
  ASSERT_TRUE(Send(b_, a_));
  EXPECT_TRUE(agrees({unknown, b_.pub}));
  EXPECT_EQ(slots[1].authenticated_endpoint, "198.18.0.3:51821");
  ASSERT_TRUE(a_.dev->IpcSet("public_key=" + Hex(b_.pub) + "\nremove=true\n"));
  EXPECT_TRUE(agrees({unknown, b_.pub}));
  EXPECT_FALSE(slots[1].found);
}

TEST_F(DevicePairTest, NewListenPortKeepsTheSession) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(b_, a_));
  ASSERT_TRUE(a_.dev->IpcSet("listen_port=51999\n"));
  EXPECT_EQ(a_.dev->ListenPort(), 51999);
  a_.port = 51999;
  ASSERT_TRUE(Send(a_, b_));
  EXPECT_EQ(DumpValue(*b_.dev, "endpoint"), "198.18.0.1:51999");
  EXPECT_TRUE(Send(b_, a_));
  EXPECT_EQ(hub_.CountSent([](const Datagram& d) { return IsType(d, kMessageInitiation); }), 1u);
}

TEST_F(DevicePairTest, ReplayedDataPacketIsDroppedAndMovesNothing) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(b_, a_));
  hub_.ClearSent();
  ASSERT_TRUE(Send(b_, a_, 0x77));
  auto sent = hub_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  Datagram replay = sent[0];
  replay.from = "198.18.0.66:4444";
  hub_.Deliver(replay);
  EXPECT_FALSE(a_.tun->Receive(200ms));
  EXPECT_EQ(DumpValue(*a_.dev, "endpoint"), b_.Address());
}

// A captured initiation delivered again, once the initiation rate limit
// has passed and from another address: its timestamp is not newer than the
// one already taken, so it gets no response, moves no endpoint and leaves
// the session as it was.
TEST_F(DevicePairTest, ReplayedInitiationIsRefusedAndKeepsTheSession) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(b_, a_));
  Datagram initiation;
  for (const auto& d : hub_.Sent()) {
    if (From(d, a_) && IsType(d, kMessageInitiation)) initiation = d;
  }
  ASSERT_FALSE(initiation.data.empty());
  auto from_b_response = [&](const Datagram& d) { return From(d, b_) && IsType(d, kMessageResponse); };
  auto responses = [&] { return hub_.CountSent(from_b_response); };
  ASSERT_EQ(responses(), 1u);
  Advance(1s);
  initiation.from = "198.18.0.66:4444";
  hub_.Deliver(initiation);
  // B refuses it or takes it, and then answers: wait for whichever it does.
  bool refused = false;
  ASSERT_TRUE(WaitLogs([&](const std::vector<std::string>& log) {
    size_t taken = 0;
    for (const auto& l : log) {
      if (!l.starts_with(b_.ip + " ")) continue;
      refused = refused || l.find("Received invalid initiation message from 198.18.0.66:4444") != std::string::npos;
      taken += l.find("Received handshake initiation") != std::string::npos ? 1 : 0;
    }
    return refused || taken > 1;
  }));
  if (!refused) hub_.WaitCount(from_b_response, 2);
  ASSERT_EQ(responses(), 1u) << "the replay was answered";
  EXPECT_EQ(DumpValue(*b_.dev, "endpoint"), a_.Address());
  EXPECT_TRUE(Send(b_, a_));
  EXPECT_TRUE(Send(a_, b_));
  EXPECT_EQ(Initiations(a_), 1u);
}

TEST_F(DevicePairTest, SecondInitiationWithin50msOfTheLastIsNotAnswered) {
  // A's initiations are held back so that two fresh ones, with rising
  // timestamps, can reach B back to back.
  hub_.SetFilter([&](const Datagram& d) { return !(From(d, a_) && IsType(d, kMessageInitiation)); });
  Configure();
  a_.tun->Inject(Ipv4Packet(a_.overlay, b_.overlay));
  ASSERT_TRUE(hub_.WaitCount([&](const Datagram& d) { return From(d, a_) && IsType(d, kMessageInitiation); }, 1));
  Advance(6s);  // A's retry: a new ephemeral key and a later timestamp
  ASSERT_TRUE(hub_.WaitCount([&](const Datagram& d) { return From(d, a_) && IsType(d, kMessageInitiation); }, 2));
  std::vector<Datagram> initiations;
  for (const auto& d : hub_.Sent()) {
    if (From(d, a_) && IsType(d, kMessageInitiation)) initiations.push_back(d);
  }
  ASSERT_EQ(initiations.size(), 2u);
  ASSERT_NE(initiations[0].data, initiations[1].data);
  hub_.SetFilter(nullptr);

  auto from_b_response = [&](const Datagram& d) { return From(d, b_) && IsType(d, kMessageResponse); };
  auto responses = [&] { return hub_.CountSent(from_b_response); };
  hub_.Deliver(initiations[0]);
  ASSERT_TRUE(hub_.WaitCount(from_b_response, 1)) << Logs();
  // B's clock has stood still: the second comes 0 ms after the first.
  hub_.Deliver(initiations[1]);
  // B refuses it or answers it: wait for whichever it does.
  bool refused = false;
  ASSERT_TRUE(WaitLogs([&](const std::vector<std::string>& log) {
    size_t taken = 0;
    for (const auto& l : log) {
      if (!l.starts_with(b_.ip + " ")) continue;
      refused = refused || l.find("Received invalid initiation message from " + a_.Address()) != std::string::npos;
      taken += l.find("Received handshake initiation") != std::string::npos ? 1 : 0;
    }
    return refused || taken > 1;
  })) << Logs();
  if (!refused) hub_.WaitCount(from_b_response, 2);
  EXPECT_EQ(responses(), 1u) << "an initiation within 50 ms of the last was answered";

  // Past the limit the same peer may start again: the newer of the two,
  // never accepted, is answered now.
  Advance(51ms);
  hub_.Deliver(initiations[1]);
  EXPECT_TRUE(hub_.WaitCount(from_b_response, 2)) << Logs();
}

TEST_F(DevicePairTest, PacketsFromOutsideTheSendersAllowedIpsAreDropped) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  b_.tun->Inject(Ipv4Packet({10, 0, 0, 99}, a_.overlay));
  EXPECT_FALSE(a_.tun->Receive(200ms));
  EXPECT_TRUE(Send(b_, a_));
}

TEST_F(DevicePairTest, DisallowedSourcesAmongAllowedOnesAreDroppedOneByOne) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  // One batch from B whose sources alternate between B's own address and
  // others (a neighbour first: an address that differs in one byte): each
  // packet is judged by its own source, whatever the one before it had.
  const std::array<std::array<uint8_t, 4>, 6> sources = {
      b_.overlay, std::array<uint8_t, 4>{10, 0, 0, 99}, std::array<uint8_t, 4>{10, 0, 0, 99}, b_.overlay,
      b_.overlay, std::array<uint8_t, 4>{10, 0, 0, 98}};
  std::vector<std::vector<uint8_t>> want;
  for (size_t i = 0; i < sources.size(); i++) {
    auto p = Ipv4Packet(sources[i], a_.overlay, 32, static_cast<uint8_t>(i));
    if (sources[i] == b_.overlay) want.push_back(p);
    b_.tun->Inject(std::move(p));
  }
  for (const auto& w : want) {
    auto got = a_.tun->Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, w);
  }
  EXPECT_FALSE(a_.tun->Receive(200ms));
}

TEST_F(DevicePairTest, PacketsWithoutAPeerAreNotSent) {
  Configure();
  a_.tun->Inject(Ipv4Packet(a_.overlay, {10, 0, 0, 77}));
  ASSERT_TRUE(Send(a_, b_));  // processed after the one above
  EXPECT_EQ(Initiations(a_), 1u);
  EXPECT_EQ(b_.tun->Written(), 0u);
}

TEST_F(DevicePairTest, CookieReplyMakesTheNextInitiationCarryMac2) {
  // B is "under load": it answers A's initiation with a cookie reply only.
  hub_.SetFilter([&](const Datagram& d) { return !From(d, a_); });
  Configure();
  a_.tun->Inject(Ipv4Packet(a_.overlay, b_.overlay));
  ASSERT_TRUE(hub_.WaitSent([&](const Datagram& d) { return IsType(d, kMessageInitiation); }));
  Datagram first = hub_.Sent().back();

  CookieChecker checker;
  checker.Init(b_.pub);
  ASSERT_TRUE(checker.CheckMac1(first.data));
  std::vector<uint8_t> source = {198, 18, 0, 1, 0x6C, 0xCA};  // 198.18.0.1:51820
  uint8_t reply[kCookieReplySize];
  checker.CreateReply(first.data, LoadLe32(first.data.data() + kInitSender), source, clock_->Now(), reply);
  hub_.Deliver({b_.Address(), a_.Address(), {reply, reply + sizeof reply}});
  ASSERT_TRUE(WaitLog("Received cookie reply"));

  hub_.ClearSent();
  Advance(6s);  // the retry
  ASSERT_TRUE(hub_.WaitSent([&](const Datagram& d) { return IsType(d, kMessageInitiation); }));
  Datagram second = hub_.Sent().back();
  EXPECT_FALSE(checker.CheckMac2(first.data, source, clock_->Now()));
  EXPECT_TRUE(checker.CheckMac2(second.data, source, clock_->Now()));
}

TEST_F(DevicePairTest, ResponderUnderLoadAsksForACookieFirst) {
  Configure();
  // A flood of initiations with a valid MAC1 fills B's handshake queue.
  Hash mac1_key = MacKeys::For(b_.pub).mac1_key;
  for (int i = 0; i < 1000; i++) {
    std::vector<uint8_t> junk(kInitiationSize, static_cast<uint8_t>(i));
    junk[0] = kMessageInitiation;
    junk[1] = junk[2] = junk[3] = 0;
    Mac mac = Blake2sMac(mac1_key, std::span(junk).first(kInitMac1));
    std::copy(mac.begin(), mac.end(), junk.begin() + kInitMac1);
    hub_.Deliver({"198.18.0.9:9", b_.Address(), junk});
  }
  // One with a wrong MAC1 from a sender of its own, queued before A's.
  std::vector<uint8_t> bad(kInitiationSize, 0x5c);
  bad[0] = kMessageInitiation;
  bad[1] = bad[2] = bad[3] = 0;
  Mac mac = Blake2sMac(mac1_key, std::span(bad).first(kInitMac1));
  mac[0] ^= 1;
  std::copy(mac.begin(), mac.end(), bad.begin() + kInitMac1);
  hub_.Deliver({"198.18.0.7:7", b_.Address(), bad});
  a_.tun->Inject(Ipv4Packet(a_.overlay, b_.overlay));
  ASSERT_TRUE(hub_.WaitSent([&](const Datagram& d) { return d.to == a_.Address() && IsType(d, kMessageCookieReply); }))
      << Logs();
  EXPECT_EQ(hub_.CountSent([&](const Datagram& d) { return From(d, b_) && IsType(d, kMessageResponse); }), 0u);
  // A cookie reply only where MAC1 was right: the wrong one, handled
  // before A's, got nothing.
  EXPECT_EQ(hub_.CountSent([&](const Datagram& d) { return d.to == "198.18.0.7:7"; }), 0u);
  ASSERT_TRUE(WaitLog("Received cookie reply"));
  // Once the load is gone the retry completes the handshake.
  Advance(6s);
  EXPECT_TRUE(b_.tun->Receive());
}

TEST_F(DevicePairTest, InitiationWithAWrongMac1GetsNoAnswer) {
  // A's first initiation is held back; B gets it by hand.
  hub_.SetFilter([&](const Datagram& d) { return !(From(d, a_) && IsType(d, kMessageInitiation)); });
  Configure();
  a_.tun->Inject(Ipv4Packet(a_.overlay, b_.overlay));
  ASSERT_TRUE(hub_.WaitSent([&](const Datagram& d) { return From(d, a_) && IsType(d, kMessageInitiation); }));
  Datagram genuine;
  for (const auto& d : hub_.Sent()) {
    if (From(d, a_) && IsType(d, kMessageInitiation)) genuine = d;
  }
  hub_.SetFilter(nullptr);
  // The genuine message with one bit of MAC1 flipped is dropped before any
  // public-key work: no "invalid initiation" (what the handshake itself
  // says of a message it refuses), and no response.
  Datagram forged = genuine;
  forged.data[kInitMac1 + 5] ^= 0x10;
  hub_.Deliver(forged);
  EXPECT_TRUE(WaitLog("Received packet with invalid mac1"));
  {
    std::lock_guard lock(log_mu_);
    for (const auto& line : log_) {
      if (line.starts_with(b_.ip + " ")) {
        EXPECT_EQ(line.find("initiation"), std::string::npos) << line;
      }
    }
  }
  EXPECT_EQ(hub_.CountSent([&](const Datagram& d) { return From(d, b_); }), 0u);
  // The same message unchanged is answered.
  hub_.Deliver(genuine);
  EXPECT_TRUE(hub_.WaitSent([&](const Datagram& d) { return From(d, b_) && IsType(d, kMessageResponse); }));
  EXPECT_TRUE(b_.tun->Receive());
}

TEST_F(DevicePairTest, NewPrivateKeyEndsTheOldSessionsAtOnce) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(b_, a_));
  // The session A seals on, named by the receiver index B gave it.
  auto receiver_of = [](const Datagram& d) { return LoadLe32(d.data.data() + 4); };
  uint32_t old_session = 0;
  for (const auto& d : hub_.Sent()) {
    if (From(d, a_) && IsType(d, kMessageTransport)) old_session = receiver_of(d);
  }
  ASSERT_NE(old_session, 0u);
  // A takes a new key (B learns it); the traffic that follows must not be
  // sealed on the old session even once: it waits for a new handshake.
  Key old_pub = a_.pub;
  a_.priv = NewPrivateKey();
  a_.pub = PublicFromPrivate(a_.priv);
  ASSERT_TRUE(
      b_.dev->IpcSet(fmt::format("public_key={}\nremove=true\npublic_key={}\nendpoint={}\nallowed_ip=10.0.0.1/32\n",
                                 Hex(old_pub), Hex(a_.pub), a_.Address())));
  hub_.ClearSent();
  ASSERT_TRUE(a_.dev->IpcSet("private_key=" + Hex(a_.priv) + "\n"));
  for (uint8_t i = 1; i <= 20; i++) a_.tun->Inject(Ipv4Packet(a_.overlay, b_.overlay, 32, i));
  for (uint8_t i = 1; i <= 20; i++) {
    auto got = b_.tun->Receive();
    ASSERT_TRUE(got) << "packet " << int(i) << "\n" << Logs();
  }
  EXPECT_EQ(Initiations(a_), 1u);
  EXPECT_EQ(hub_.CountSent([&](const Datagram& d) {
    return From(d, a_) && IsType(d, kMessageTransport) && receiver_of(d) == old_session;
  }),
            0u)
      << "a packet was sealed on the retired session";
  EXPECT_TRUE(Send(b_, a_));
}

TEST_F(DevicePairTest, CloseIsIdempotentAndEndsTheDevice) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  a_.dev->Close();
  a_.dev->Close();
  EXPECT_TRUE(a_.dev->IsClosed());
  EXPECT_FALSE(a_.dev->IpcSet("listen_port=1\n"));
  b_.tun->Inject(Ipv4Packet(b_.overlay, a_.overlay));
  EXPECT_FALSE(a_.tun->Receive(100ms));
}

TEST_F(DevicePairTest, SetconfKeepsTheSessionOfAnUnchangedPeer) {
  Configure();
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(b_, a_));
  // What `wg setconf` sends for A's unchanged configuration, plus a peer
  // that the next text leaves out.
  auto conf = [&](bool with_other) {
    std::string text = fmt::format(
        "private_key={}\nlisten_port={}\nreplace_peers=true\npublic_key={}\nendpoint={}\n"
        "replace_allowed_ips=true\nallowed_ip=10.0.0.2/32\n",
        Hex(a_.priv), a_.port, Hex(b_.pub), b_.Address());
    if (with_other) text += "public_key=" + std::string(64, '7') + "\nallowed_ip=10.9.0.0/16\n";
    return text;
  };
  ASSERT_TRUE(a_.dev->IpcSet(conf(true)));
  // Packets keep flowing while the same configuration is set again and
  // again: none is lost, in order, and no new handshake is needed.
  constexpr int kCount = 400;
  std::jthread setconf([&] {
    for (int i = 0; i < 40; i++) EXPECT_TRUE(a_.dev->IpcSet(conf(i % 2 == 0)));
  });
  for (int i = 0; i < kCount; i++) a_.tun->Inject(Ipv4Packet(a_.overlay, b_.overlay, 32, static_cast<uint8_t>(i)));
  for (int i = 0; i < kCount; i++) {
    auto got = b_.tun->Receive();
    ASSERT_TRUE(got) << "packet " << i << " lost";
    EXPECT_EQ(got->back(), static_cast<uint8_t>(i));
  }
  setconf.join();
  EXPECT_EQ(Initiations(a_) + Initiations(b_), 1u);
  auto dump = a_.dev->IpcGet();
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->find(std::string(64, '7')), std::string::npos) << "the peer left out is removed";
  EXPECT_NE(DumpValue(*a_.dev, "last_handshake_time_sec"), "0");
  // A changed preshared key is a new peer: its old session goes.
  ASSERT_TRUE(a_.dev->IpcSet(conf(false) + "preshared_key=" + std::string(64, '1') + "\n"));
  EXPECT_EQ(DumpValue(*a_.dev, "last_handshake_time_sec"), "0");
}

// A TUN device whose reads ignore Close until the test lets them go.
class StuckTun final : public Tun {
 public:
  base::Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::unique_lock lock(mu_);
    reading_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    if (returned_) return base::Fail(base::kErrClosed);
    returned_ = true;
    // One packet for the task to handle once it is free.
    auto p = Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2});
    memcpy(bufs[0].data() + offset, p.data(), p.size());
    sizes[0] = p.size();
    return size_t{1};
  }
  base::Status Write(std::span<const std::span<const uint8_t>>) override { return base::Ok(); }
  int Mtu() const override { return 1420; }
  base::Result<std::string> Name() const override { return std::string("stuck0"); }
  base::Status Close() override { return base::Ok(); }
  size_t BatchSize() const override { return 1; }

  void WaitReading() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reading_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false, released_ = false, returned_ = false;
};

TEST(DeviceCloseTest, TaskLeftRunningOwnsTheClockAndTheLogSink) {
  auto tun = std::make_shared<StuckTun>();
  testing::MemoryHub hub;
  auto clock = std::make_shared<base::FakeClock>();
  auto lines = std::make_shared<std::vector<std::string>>();
  std::weak_ptr<base::FakeClock> clock_seen = clock;
  std::weak_ptr<std::vector<std::string>> sink_seen = lines;
  DeviceOptions opts;
  opts.clock = clock;
  opts.manual_timers = true;
  auto dev =
      std::make_unique<Device>(tun, std::make_shared<testing::MemoryBind>(hub, "198.18.0.1"),
                               Logger(true, [lines](std::string_view l) { lines->emplace_back(l); }), std::move(opts));
  Key peer = PublicFromPrivate(NewPrivateKey());
  ASSERT_TRUE(dev->IpcSet(fmt::format("private_key={}\npublic_key={}\nendpoint=198.18.0.2:1\nallowed_ip=10.0.0.2/32\n",
                                      Hex(NewPrivateKey()), Hex(peer))));
  ASSERT_TRUE(dev->Up());
  tun->WaitReading();
  // Close gives up on the stuck reader after its wait; the caller then
  // drops the clock, the sink and the device.
  dev->Close();
  dev.reset();
  clock.reset();
  lines.reset();
  EXPECT_FALSE(clock_seen.expired()) << "the task still running holds the clock";
  EXPECT_FALSE(sink_seen.expired()) << "and the log sink";
  // Once free, the task takes its packet through the device, reads again,
  // sees the close and ends, letting go of both.
  tun->Release();
  for (int i = 0; i < 1000 && !(clock_seen.expired() && sink_seen.expired()); i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(clock_seen.expired());
  EXPECT_TRUE(sink_seen.expired());
}

// How the devices spread a batch's crypto over threads.
struct Spread {
  const char* name;
  int crypto_workers;
  size_t parallel_min_batch;
  int io_threads;
};

// The same devices with the crypto spread over threads: the worker pool
// forced on for every batch, or several I/O threads taking turns with whole
// batches (one stream's batches then overtake each other in sealing and
// opening). A third side makes A's batches mix two peers.
class DevicePoolTest : public DevicePairTest, public ::testing::WithParamInterface<Spread> {
 protected:
  void SetUp() override {
    threads_before_ = ThreadCount();
    options_.crypto_workers = GetParam().crypto_workers;
    options_.parallel_min_batch = GetParam().parallel_min_batch;
    options_.io_threads = GetParam().io_threads;
    DevicePairTest::SetUp();
    Make(c_, "198.18.0.3", 51822, {10, 0, 0, 3});
  }
  void TearDown() override {
    c_.dev.reset();
    DevicePairTest::TearDown();
  }

  // A peers with B and C; B and C each peer with A only.
  void ConfigureThree() {
    auto peer = [](const Side& s) {
      return fmt::format("public_key={}\nendpoint={}\nallowed_ip={}.{}.{}.{}/32\n", Hex(s.pub), s.Address(),
                         s.overlay[0], s.overlay[1], s.overlay[2], s.overlay[3]);
    };
    auto self = [](const Side& s) { return fmt::format("private_key={}\nlisten_port={}\n", Hex(s.priv), s.port); };
    ASSERT_TRUE(a_.dev->IpcSet(self(a_) + peer(b_) + peer(c_)));
    ASSERT_TRUE(b_.dev->IpcSet(self(b_) + peer(a_)));
    ASSERT_TRUE(c_.dev->IpcSet(self(c_) + peer(a_)));
    for (Side* s : {&a_, &b_, &c_}) ASSERT_TRUE(s->dev->Up());
  }

  // Packet `seq` from `from` to `to`: its length and bytes depend on seq.
  static std::vector<uint8_t> Numbered(const Side& from, const Side& to, uint32_t seq) {
    auto p = Ipv4Packet(from.overlay, to.overlay, 8 + (seq * 97) % 1350, static_cast<uint8_t>(seq * 13));
    StoreLe32(p.data() + 28, seq);
    return p;
  }

  // Waits for `count` packets from `from` on `to`'s TUN device; true when
  // they are exactly Numbered(from, to, 0..count-1) in that order.
  static ::testing::AssertionResult ReceivesInOrder(const Side& from, Side& to, uint32_t count) {
    for (uint32_t seq = 0; seq < count; seq++) {
      auto got = to.tun->Receive();
      if (!got) return ::testing::AssertionFailure() << "packet " << seq << " of " << count << " never came";
      if (*got != Numbered(from, to, seq)) {
        uint32_t was = got->size() >= 32 ? LoadLe32(got->data() + 28) : ~0u;
        return ::testing::AssertionFailure()
               << "expected packet " << seq << ", got " << was << " (" << got->size() << " bytes)";
      }
    }
    return ::testing::AssertionSuccess();
  }

  Side c_;
  size_t threads_before_ = 0;
};

TEST_P(DevicePoolTest, BatchesArriveIntactAndInOrderBothWays) {
  ConfigureThree();
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(a_, c_));
  constexpr uint32_t kCount = 2000;
  // A sends to B and C interleaved (runs of 1 to 3 for each) while both
  // answer at once, so A's pool seals and opens at the same time.
  std::jthread to_a([&] {
    for (uint32_t i = 0; i < kCount; i++) {
      b_.tun->Inject(Numbered(b_, a_, i));
      if (i < kCount / 2) c_.tun->Inject(Numbered(c_, a_, i));
    }
  });
  uint32_t to_b = 0, to_c = 0;
  for (uint32_t i = 0; to_b < kCount || to_c < kCount; i++) {
    for (uint32_t k = 0; k <= i % 3 && to_b < kCount; k++) a_.tun->Inject(Numbered(a_, b_, to_b++));
    for (uint32_t k = 0; k <= (i + 1) % 3 && to_c < kCount; k++) a_.tun->Inject(Numbered(a_, c_, to_c++));
  }
  EXPECT_TRUE(ReceivesInOrder(a_, b_, kCount));
  EXPECT_TRUE(ReceivesInOrder(a_, c_, kCount));
  // A's TUN device gets B's and C's packets interleaved: split them.
  std::vector<std::vector<uint8_t>> from_b, from_c;
  while (from_b.size() + from_c.size() < kCount + kCount / 2) {
    auto got = a_.tun->Receive();
    ASSERT_TRUE(got) << from_b.size() << " from B, " << from_c.size() << " from C";
    ((*got)[15] == b_.overlay[3] ? from_b : from_c).push_back(std::move(*got));
  }
  ASSERT_EQ(from_b.size(), kCount);
  for (uint32_t i = 0; i < kCount; i++) ASSERT_EQ(from_b[i], Numbered(b_, a_, i)) << i;
  for (uint32_t i = 0; i < kCount / 2; i++) ASSERT_EQ(from_c[i], Numbered(c_, a_, i)) << i;
  // Every packet's nonce was used once: the counters moved by exactly the
  // packets sent, and no replay was refused on the way.
  EXPECT_EQ(hub_.CountSent([&](const Datagram& d) { return From(d, a_) && IsType(d, kMessageTransport); }),
            2 * kCount + 2);
}

// One packet at a time each way (a ping) is read and delivered by one I/O
// thread per direction: a batch that small is not handed to another thread,
// whose wake-up would cost more than the packet's crypto.
TEST_P(DevicePoolTest, PacketsOneAtATimeStayWithOneThreadEachWay) {
  ConfigureThree();
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(b_, a_));
  for (Side* s : {&a_, &b_}) {
    s->tun->TakeReaders();
    s->bind->TakeReaders();
  }
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(Send(a_, b_)) << i;
    ASSERT_TRUE(Send(b_, a_)) << i;
  }
  for (Side* s : {&a_, &b_}) {
    EXPECT_EQ(s->tun->TakeReaders(), 1u);
    EXPECT_EQ(s->bind->TakeReaders(), 1u);
  }
}

TEST_P(DevicePoolTest, CloseDuringTrafficIsPromptAndLeavesNoThread) {
  ConfigureThree();
  ASSERT_TRUE(Send(a_, b_));
  ASSERT_TRUE(Send(b_, a_));
  std::atomic<bool> stop{false};
  std::jthread flood([&] {
    for (uint32_t i = 0; !stop; i++) {
      a_.tun->Inject(Numbered(a_, b_, i));
      b_.tun->Inject(Numbered(b_, a_, i));
      if (i % 64 == 63) std::this_thread::yield();
    }
  });
  ASSERT_TRUE(b_.tun->Receive());
  ASSERT_TRUE(a_.tun->Receive());
  for (Side* s : {&a_, &b_, &c_}) {
    auto t0 = std::chrono::steady_clock::now();
    s->dev->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  }
  stop = true;
  flood.join();
  for (Side* s : {&a_, &b_, &c_}) s->dev.reset();
  EXPECT_EQ(ThreadCount(), threads_before_);
}

INSTANTIATE_TEST_SUITE_P(Spreads, DevicePoolTest,
                         ::testing::Values(Spread{"Pool", 4, 1, 1}, Spread{"IoThreads", 0, 0, 4},
                                           Spread{"Both", 2, 1, 3}),
                         [](const ::testing::TestParamInfo<Spread>& info) { return info.param.name; });

}  // namespace
}  // namespace kavri::wireguard
