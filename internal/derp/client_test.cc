/*
 * Drives the relay client end to end against an in-process development relay over real TCP or TLS
 * connections. Most tests follow one path: startRelay, dial, a wait until the relay or the client
 * reaches a known state, then sends and checks. Failures are produced by changing the relay's
 * faults while it runs, and the client's reaction is read from its public methods, its log lines
 * and the relay's own counters. Network work happens on real threads even where a fake clock
 * drives the client's timers, so the tests wait for a condition before they check a result that
 * arrives later.
 */
#include "internal/derp/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/logger.h"
#include "internal/httpx/testcert.h"
#include "internal/metrics/registry.h"
#include "internal/wireguard/crypto.h"
#include "tools/devserver/relay.h"

namespace kavri::derp {
namespace {

using devserver::Relay;
using devserver::RelayFaults;
using devserver::RelayOptions;
using testing::HasSubstr;

struct keyPair {
  Key priv, pub;
};

// The public key is derived from the private one, so a client dialled with the pair can answer the
// relay's proof of possession.
keyPair newKeys() {
  keyPair k;
  k.priv = wireguard::NewPrivateKey();
  k.pub = wireguard::PublicFromPrivate(k.priv);
  return k;
}

// An unset region becomes "r1", the same value dial expects by default, so a plain startRelay and
// dial pass the region check. A failed start is recorded as a test failure and gives null.
std::unique_ptr<Relay> startRelay(RelayOptions opts = {}) {
  if (opts.regionID.empty()) opts.regionID = "r1";
  auto r = Relay::Start(std::move(opts));
  EXPECT_TRUE(r) << r.error().text();
  return r ? std::move(*r) : nullptr;
}

// Dials over plain TCP with no socket hook. The 10 s context bounds the first dial and
// registration only, which is why cancelling it before the return leaves the running client
// untouched.
base::Result<std::shared_ptr<RelayClient>> dial(const Relay& relay, const keyPair& k, const Tuning& t = {},
                                                const std::string& expect = "r1") {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto c = DialWithPoPControl(ctx, relay.Addr(), std::nullopt, false, expect, {}, k.pub, k.priv, t);
  cancel();
  return c;
}

// Byte i is seed + i, wrapped at 256: pattern(4, 254) gives 254, 255, 0, 1. Different seeds make
// payloads of equal length tell apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(seed + i);
  return p;
}

// Blocks for up to 10 s for the next tunnel packet. On a timeout or a closed queue it records the
// failure and returns an empty message, so the caller's comparison fails too instead of reading a
// missing value.
wg::DerpMessage recvOne(RelayClient& c) {
  auto m = c.Recv().RecvFor(base::Context::Background(), std::chrono::seconds(10));
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : wg::DerpMessage{};
}

// Waits (real time) until cond holds.
bool eventually(const std::function<bool()>& cond, base::Duration limit = std::chrono::seconds(10)) {
  // Uses the steady clock, not a test's fake one: what is awaited here is work on other threads,
  // which takes real time even while the fake clock stands still.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// The same exchange runs with and without the relay's challenge, because registration takes a
// different path in each. The second half then covers how received packets are split between the
// two queues.
TEST(ClientTest, PacketsBothWaysAndDisco) {
  for (bool challenge : {true, false}) {
    SCOPED_TRACE(challenge ? "proof of possession" : "acknowledged at once");
    RelayOptions opts;
    opts.faults.noChallenge = !challenge;
    auto relay = startRelay(opts);
    auto ka = newKeys(), kb = newKeys();
    auto a = dial(*relay, ka);
    auto b = dial(*relay, kb);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    // Packets are addressed by public key, so both clients have to be registered at the relay
    // before one sends to the other.
    ASSERT_TRUE(relay->WaitUntil([](const Relay& r) { return r.Clients() == 2; }, std::chrono::seconds(5)));
    EXPECT_TRUE((*a)->Connected());

    auto p1 = pattern(1400, 1), p2 = pattern(1400, 2);
    ASSERT_TRUE((*a)->Send(kb.pub, p1));
    auto m = recvOne(**b);
    EXPECT_EQ(m.SrcKey, ka.pub);
    EXPECT_EQ(m.Payload, p1);
    ASSERT_TRUE((*b)->Send(ka.pub, p2));
    m = recvOne(**a);
    EXPECT_EQ(m.SrcKey, kb.pub);
    EXPECT_EQ(m.Payload, p2);
  }

  // Disco packets go to the disco queue only, and only once it exists.
  auto relay = startRelay();
  auto ka = newKeys(), kb = newKeys();
  auto a = dial(*relay, ka);
  auto b = dial(*relay, kb);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(relay->WaitUntil([](const Relay& r) { return r.Clients() == 2; }, std::chrono::seconds(5)));
  // The two packets share their first three bytes. The five-byte one is taken as disco; the other
  // ends before the fourth byte and must be treated as a tunnel packet.
  const std::vector<uint8_t> disco = {0xFF, 0x00, 0xFF, 0x00, 0x42};
  const std::vector<uint8_t> notDisco = {0xFF, 0x00, 0xFF};
  EXPECT_FALSE((*b)->DiscoRecv().has_value());
  ASSERT_TRUE((*a)->Send(kb.pub, disco));  // no queue yet: dropped
  // A marker sent behind the disco packet on the same connection. When it turns up first on Recv,
  // the disco packet has already been handled and cannot still be on its way.
  ASSERT_TRUE((*a)->Send(kb.pub, pattern(8, 0)));
  EXPECT_EQ(recvOne(**b).Payload, pattern(8, 0)) << "the disco packet before it never reached Recv";
  (*b)->EnableDisco();
  (*b)->EnableDisco();
  ASSERT_TRUE((*b)->DiscoRecv().has_value());
  ASSERT_TRUE((*a)->Send(kb.pub, disco));
  ASSERT_TRUE((*a)->Send(kb.pub, notDisco));
  auto d = (*b)->DiscoRecv()->RecvFor(base::Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Src, ka.pub);
  EXPECT_EQ(d->Payload, disco);
  EXPECT_FALSE(d->RecvAt.IsZero());
  auto m = recvOne(**b);
  EXPECT_EQ(m.Payload, notDisco) << "the 3-byte packet is a tunnel packet, and the first on Recv";
  // The tunnel packet was sent after the disco packet and has been received, so a second disco
  // entry, from a duplicate or from the three-byte packet, would be in the queue by now.
  EXPECT_FALSE((*b)->DiscoRecv()->TryRecv().has_value());
}

// Nobody reads from b while the packets arrive, so its receive queue fills up. The newest packets
// are the ones lost: 0 to 31 stay, 32 to 39 are dropped.
TEST(ClientTest, ReceiveQueueDropsWhenFull) {
  auto relay = startRelay();
  auto ka = newKeys(), kb = newKeys();
  auto a = dial(*relay, ka);
  auto b = dial(*relay, kb);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(relay->WaitUntil([](const Relay& r) { return r.Clients() == 2; }, std::chrono::seconds(5)));
  // The single payload byte is the packet's number, which lets the drain below check the order as
  // well as the count.
  for (int i = 0; i < 40; i++) ASSERT_TRUE((*a)->Send(kb.pub, std::vector<uint8_t>{static_cast<uint8_t>(i)}));
  // The relay forwarded all 40; the client kept the first 32 in order.
  ASSERT_TRUE(relay->WaitUntil([](const Relay& r) { return r.Stats().forwarded == 40; }, std::chrono::seconds(5)));
  ASSERT_TRUE(eventually([&] { return (*b)->Recv().Len() == kRecvQueue; }));
  // The queue length reaches 32 before the last 8 packets have necessarily been offered. Draining
  // it at once would free places for them, and both the empty queue and the count of 8 below would
  // come out wrong.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 32; i++) EXPECT_EQ(recvOne(**b).Payload, std::vector<uint8_t>{static_cast<uint8_t>(i)});
  EXPECT_FALSE((*b)->Recv().TryRecv().has_value());
  EXPECT_EQ((*b)->Recv().Dropped(), 8u);
}

// Frames that arrive together (one batch through the relay, so mostly one
// read) are offered together: tunnel packets in their order up to the
// queue's room, the rest dropped and counted, disco packets split off on
// the way; a packet read alone is not held back.
TEST(ClientTest, PacketsReadTogetherKeepOrderAndDropsAreCounted) {
  auto relay = startRelay();
  auto ka = newKeys(), kb = newKeys();
  auto a = dial(*relay, ka);
  auto b = dial(*relay, kb);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(relay->WaitUntil([](const Relay& r) { return r.Clients() == 2; }, std::chrono::seconds(5)));
  (*b)->EnableDisco();
  // Of the two disco packets, number 5 lies among the tunnel packets that are kept and number 50
  // among those that are dropped, so splitting is checked on both sides of the full queue. Sizes
  // grow from 200 to 1380 bytes, so a misread frame border shows up as a wrong payload.
  std::vector<std::vector<uint8_t>> pkts;
  for (int i = 0; i < 60; i++) {
    if (i == 5 || i == 50) {
      pkts.push_back({0xFF, 0x00, 0xFF, 0x00, static_cast<uint8_t>(i)});  // disco
    } else {
      pkts.push_back(pattern(200 + 20 * i, static_cast<uint8_t>(i)));
    }
  }
  // The views point into pkts, which therefore must not change or go away while they are in use.
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
  ASSERT_TRUE((*a)->SendBatch(kb.pub, views));
  ASSERT_TRUE(relay->WaitUntil([](const Relay& r) { return r.Stats().forwarded == 60; }, std::chrono::seconds(5)));
  // 58 tunnel packets for 32 places: the first 32 stay, 26 are dropped.
  ASSERT_TRUE(eventually([&] { return (*b)->Recv().Dropped() == 26; }));
  EXPECT_EQ((*b)->Recv().Len(), kRecvQueue);
  // want is the index in pkts, got the place in the queue. They part at the disco packet: got 4
  // matches index 4, got 5 matches index 6, and the last, got 31, matches index 32.
  size_t want = 0;
  for (size_t got = 0; got < kRecvQueue; got++, want++) {
    if (want == 5) want++;
    EXPECT_EQ(recvOne(**b).Payload, pkts[want]) << "packet " << got;
  }
  EXPECT_FALSE((*b)->Recv().TryRecv().has_value());
  // Packet 50 came in when the receive queue had no room left, yet it is here: the disco queue has
  // its own places and does not suffer from a full tunnel queue.
  for (uint8_t i : {5, 50}) {
    auto d = (*b)->DiscoRecv()->RecvFor(base::Context::Background(), std::chrono::seconds(10));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Payload.back(), i);
  }

  // A single packet is far below kRecvFlush (16), so it arrives only if an incomplete group is
  // offered as well. The receive queue was emptied above and has room for it.
  ASSERT_TRUE((*a)->Send(kb.pub, pattern(10, 9)));
  EXPECT_EQ(recvOne(**b).Payload, pattern(10, 9));
}

// A batch through the relay arrives whole and in order (it fits the receive
// queue, so nothing is dropped); a batch with one oversize packet writes
// nothing and keeps the connection.
TEST(ClientTest, SendBatchArrivesInOrder) {
  auto relay = startRelay();
  auto ka = newKeys(), kb = newKeys();
  auto a = dial(*relay, ka);
  auto b = dial(*relay, kb);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(relay->WaitUntil([](const Relay& r) { return r.Clients() == 2; }, std::chrono::seconds(5)));
  std::vector<std::vector<uint8_t>> pkts;
  pkts.reserve(kRecvQueue);
  // Exactly as many packets as the receive queue holds, from 100 to 1340 bytes, so none may be
  // missing even if the reader starts late.
  for (int i = 0; i < static_cast<int>(kRecvQueue); i++) pkts.push_back(pattern(100 + 40 * i, static_cast<uint8_t>(i)));
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());

  // The oversize packet comes last, behind 32 valid ones. A client that wrote frames as it checked
  // them would already have sent those 32 before it found the bad one.
  std::vector<std::span<const uint8_t>> bad = views;
  std::vector<uint8_t> huge(kMaxSendPacket + 1);
  bad.push_back(huge);
  auto st = (*a)->SendBatch(kb.pub, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "derp: payload too large for SEND (65504)");
  EXPECT_TRUE((*a)->Connected());

  ASSERT_TRUE((*a)->SendBatch(kb.pub, views));
  for (const auto& p : pkts) {
    auto m = recvOne(**b);
    EXPECT_EQ(m.SrcKey, ka.pub);
    EXPECT_EQ(m.Payload, p);
  }
  // Only the accepted batch may be counted. Frames of the refused batch would have gone out
  // earlier on the same connection and raised the number above 32.
  EXPECT_EQ(relay->Stats().forwarded, kRecvQueue) << "the refused batch reached the relay";
}

// Covers first dials that must fail, each with the error text the caller sees. A first dial that
// fails gives no client, so there is no redial to wait for here.
TEST(ClientTest, RegionMismatchAndFailedRegistrations) {
  RelayOptions opts;
  opts.faults.reportRegion = "r2";
  auto relay = startRelay(opts);
  auto k = newKeys();
  auto c = dial(*relay, k);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrRelayRegionMismatch));
  EXPECT_EQ(c.error().text(),
            fmt::format(R"(derp: relay region mismatch: dialed {} expecting region "r1" but relay reports "r2")",
                        relay->Addr()));
  // The region name comes from the relay and ends up in an error text, so its length is limited:
  // of the 100 characters reported, 64 are kept, followed by the truncation mark.
  relay->UpdateFaults([](RelayFaults& f) { f.reportRegion = std::string(100, 'z'); });
  c = dial(*relay, k);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text(), testing::EndsWith("\"" + std::string(64, 'z') + "…(truncated)\""));
  // No expected region (an override dial): any report passes.
  EXPECT_TRUE(dial(*relay, k, {}, ""));

  struct Case {
    std::string name;
    std::function<void(RelayFaults&)> fault;
    // The start of the expected error, not the whole of it, since what follows may depend on how
    // the connection ended.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short challenge", [](RelayFaults& f) { f.challengeLen = 63; },
       "derp challenge: derp: challenge payload len 63, want 64"},
      {"long challenge", [](RelayFaults& f) { f.challengeLen = 65; },
       "derp challenge: derp: challenge payload len 65, want 64"},
      {"proof refused", [](RelayFaults& f) { f.refuseProof = true; }, "derp ack after proof: "},
      {"register unanswered", [](RelayFaults& f) { f.registerUnanswered = true; }, "derp ack: i/o timeout"},
  };
  for (const auto& tc : cases) {
    // Each case starts from default faults, so neither the false region above nor an earlier
    // case's fault carries over.
    RelayFaults f;
    tc.fault(f);
    relay->SetFaults(f);
    Tuning t;
    // Needed for the unanswered registration, which ends only at this deadline; with the default
    // it would take 20 s.
    t.attemptTimeout = std::chrono::milliseconds(300);
    // No deadline on the caller's context: the attempt deadline applies.
    auto r =
        DialWithPoPControl(base::Context::Background(), relay->Addr(), std::nullopt, false, "r1", {}, k.pub, k.priv, t);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_THAT(r.error().text(), testing::StartsWith(tc.want)) << tc.name;
  }

  // Nothing listening: the dial error.
  auto addr = relay->Addr();
  relay->Close();
  auto r = DialWithPoP(base::Context::Background(), addr, std::nullopt, false, "r1", k.pub, k.priv);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), testing::StartsWith("derp dial: dial tcp " + addr + ": connect: connection refused"));
}

TEST(ClientTest, SocketHookAndCancelledDial) {
  RelayOptions opts;
  auto relay = startRelay(opts);
  auto k = newKeys();
  // The hook captures this by reference and the client stores the hook, so the vector is declared
  // before the client and outlives it.
  std::vector<std::string> seen;
  SocketControl hook = [&](std::string_view network, std::string_view address, int fd) -> base::Status {
    seen.push_back(std::string(network) + " " + std::string(address));
    EXPECT_GE(fd, 0);
    return base::Ok();
  };
  auto c =
      DialWithPoPControl(base::Context::Background(), relay->Addr(), std::nullopt, false, "r1", hook, k.pub, k.priv);
  ASSERT_TRUE(c) << c.error().text();
  // One entry means one socket for one dial. The network reads "tcp4" because the relay's address
  // is an IPv4 one.
  EXPECT_EQ(seen, std::vector<std::string>{"tcp4 " + relay->Addr()});
  // An error from the hook ends the dial, and its text has to reach the caller.
  SocketControl refuse = [](std::string_view, std::string_view, int) -> base::Status {
    return base::Fail(base::Error::New("hook says no"));
  };
  auto refused =
      DialWithPoPControl(base::Context::Background(), relay->Addr(), std::nullopt, false, "r1", refuse, k.pub, k.priv);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("hook says no"));

  // A cancelled context ends a registration the relay never answers.
  relay->UpdateFaults([](RelayFaults& f) { f.registerUnanswered = true; });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The delay lets the dial get past connecting and into the wait for the acknowledgement; the
  // "derp ack: " prefix below confirms that the cancel struck there. The thread holds its own copy
  // of the cancel function and is joined at the end of the test.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto r = DialWithPoPControl(ctx, relay->Addr(), std::nullopt, false, "r1", {}, k.pub, k.priv);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), testing::StartsWith("derp ack: "));
  EXPECT_TRUE(base::Is(r.error(), base::kErrClosed)) << "ended by the cancel, not by the attempt deadline";
}

TEST(ClientTest, Tls) {
  auto ca = httpx::testcert::MakeCA("relay test CA");
  ASSERT_TRUE(ca);
  httpx::testcert::Spec goodSpec, otherSpec;
  goodSpec.common_name = "relay";
  goodSpec.ip_addresses = {"127.0.0.1"};
  otherSpec.common_name = "other";
  otherSpec.dns_names = {"other.example"};
  auto good = httpx::testcert::Issue(*ca, goodSpec);
  auto other = httpx::testcert::Issue(*ca, otherSpec);
  ASSERT_TRUE(good && other);
  auto k = newKeys();
  TlsConfig tls;
  tls.RootCAsPEM = ca->cert;

  RelayOptions opts;
  opts.tlsCertKeyPEM = std::make_pair(good->cert, good->key);
  auto relay = startRelay(opts);
  auto c = DialWithPoP(base::Context::Background(), relay->Addr(), tls, true, "r1", k.pub, k.priv);
  ASSERT_TRUE(c) << c.error().text();
  // A second client, so that a packet crosses TLS twice: into the relay and out again.
  auto k2 = newKeys();
  auto c2 = DialWithPoP(base::Context::Background(), relay->Addr(), tls, true, "r1", k2.pub, k2.priv);
  ASSERT_TRUE(c2) << c2.error().text();
  ASSERT_TRUE(relay->WaitUntil([](const Relay& r) { return r.Clients() == 2; }, std::chrono::seconds(5)));
  auto p = pattern(1400, 9);
  ASSERT_TRUE((*c)->Send(k2.pub, p));
  EXPECT_EQ(recvOne(**c2).Payload, p);

  // A certificate for another name is refused, and so is one from a CA we
  // do not trust.
  RelayOptions wrong;
  wrong.tlsCertKeyPEM = std::make_pair(other->cert, other->key);
  auto relay2 = startRelay(wrong);
  auto bad = DialWithPoP(base::Context::Background(), relay2->Addr(), tls, true, "r1", k.pub, k.priv);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("derp dial: tls: failed to verify certificate"));
  // The same relay and certificate that were accepted above; the difference is a config that does
  // not carry the test CA.
  auto untrusted = DialWithPoP(base::Context::Background(), relay->Addr(), TlsConfig{}, true, "r1", k.pub, k.priv);
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().text(), HasSubstr("failed to verify certificate"));
}

// A relay reached by name (from its address, or named in the settings)
// must show a certificate for that name: every certificate below chains to
// the trusted CA, so only the name check tells them apart. "localhost"
// comes from the system resolver; the relay listens on 127.0.0.1.
TEST(ClientTest, TlsByNameTakesOnlyACertificateForThatName) {
  auto ca = httpx::testcert::MakeCA("relay name CA");
  ASSERT_TRUE(ca);
  // One row is one certificate set against one way of naming the relay. A name from the settings
  // replaces the dialled host in the check: the row whose certificate lists just the dialled
  // address is refused although that address is correct. A wildcard counts when it stands for a
  // whole label, so "*.example.test" covers relay.example.test and "rel*.example.test" does not.
  struct Case {
    const char* name;
    std::vector<std::string> dnsNames, ipAddresses;
    const char* host;        // dialled host
    const char* serverName;  // the settings' name; empty: the host's
    bool accepted;
  };
  const Case cases[] = {
      {"dialled name in the certificate", {"localhost"}, {}, "localhost", "", true},
      {"dialled name, certificate for another name", {"relay.other.test"}, {}, "localhost", "", false},
      {"dialled name, certificate for the address only", {}, {"127.0.0.1"}, "localhost", "", false},
      {"set name in the certificate", {"relay.example.test"}, {}, "127.0.0.1", "relay.example.test", true},
      {"set name, certificate for another name", {"relay.other.test"}, {}, "127.0.0.1", "relay.example.test", false},
      {"set name, certificate for the dialled address only",
       {},
       {"127.0.0.1"},
       "127.0.0.1",
       "relay.example.test",
       false},
      {"set name under a whole-label wildcard", {"*.example.test"}, {}, "127.0.0.1", "relay.example.test", true},
      {"set name under a partial wildcard", {"rel*.example.test"}, {}, "127.0.0.1", "relay.example.test", false},
  };
  auto k = newKeys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpx::testcert::Spec spec;
    spec.common_name = "relay";
    spec.dns_names = c.dnsNames;
    spec.ip_addresses = c.ipAddresses;
    auto leaf = httpx::testcert::Issue(*ca, spec);
    ASSERT_TRUE(leaf);
    RelayOptions opts;
    opts.tlsCertKeyPEM = std::make_pair(leaf->cert, leaf->key);
    auto relay = startRelay(opts);
    ASSERT_TRUE(relay);
    TlsConfig tls;
    tls.RootCAsPEM = ca->cert;
    // Left empty, the name to check comes from the dialled host, here "localhost".
    tls.ServerName = c.serverName;
    // Built from the row's host, since relay->Addr() would give the numeric address and the rows
    // that dial by name would test nothing.
    const std::string addr = std::string(c.host) + ":" + std::to_string(relay->Port());
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    auto got = DialWithPoPControl(ctx, addr, tls, true, "r1", {}, k.pub, k.priv);
    cancel();
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE((*got)->Close());
    } else if (got) {
      // Recorded without leaving the test, so the client is still closed and the remaining rows
      // run.
      ADD_FAILURE() << "a certificate without the name was taken";
      EXPECT_TRUE((*got)->Close());
    } else {
      EXPECT_THAT(got.error().text(), HasSubstr("derp dial: tls: failed to verify certificate"));
    }
  }
}

TEST(ClientTest, RedialBackoff) {
  // Starts before the dial, so that the "connected" line is captured as well.
  base::LogCapture logs;
  auto relay = startRelay();
  auto k = newKeys();
  Tuning t;
  t.stableConnection = base::Duration::zero();  // the drop below redials at once
  auto c = dial(*relay, k, t);
  ASSERT_TRUE(c);
  const std::string addr = relay->Addr();
  EXPECT_TRUE(logs.Contains("derp: connected to " + addr));

  relay->Stop();
  // The wait doubles with each failed dial, from kBackoffStart: 500 ms, 1 s, 2 s. Waiting for the
  // lines in this order also holds the relay down until the third failure.
  for (auto wait : {"500ms", "1s", "2s"}) {
    ASSERT_TRUE(logs.WaitFor(fmt::format("(retry in {})", wait), std::chrono::seconds(10))) << wait;
  }
  EXPECT_FALSE((*c)->Connected());
  EXPECT_TRUE(base::Is((*c)->Send(k.pub, pattern(10, 0)).error(), errClientNotConnected));
  for (const auto& line : logs.Texts()) {
    if (line.find("derp: redial") != std::string::npos) {
      EXPECT_THAT(line, testing::MatchesRegex("derp: redial " + addr + " failed: derp .* \\(retry in .*\\)"));
    }
  }
  ASSERT_TRUE(relay->Restart());
  // The client sits in a backoff wait when the relay returns and dials only once that has run out,
  // so the limit is well above the 2 s logged last.
  ASSERT_TRUE(logs.WaitFor("derp: reconnected to " + addr, std::chrono::seconds(15)));
  EXPECT_TRUE(eventually([&] { return (*c)->Connected(); }));
  ASSERT_TRUE((*c)->Send(k.pub, pattern(10, 0)));
}

// A registration that succeeds does not by itself reset the backoff. Each connection here ends
// long before the 10 s of kStableConnection and so counts as a failed dial.
TEST(ClientTest, RelayClosingAtOnceIsDialledAtGrowingGaps) {
  RelayOptions opts;
  opts.faults.closeAfterRegister = true;
  auto relay = startRelay(opts);
  auto k = newKeys();
  // The first registration is answered by a CLOSE; the client still counts
  // as dialled.
  auto c = dial(*relay, k);
  ASSERT_TRUE(c);
  // Four registrations give the three gaps checked below. They need at least 0.5 + 1 + 2 = 3.5 s
  // of real time.
  ASSERT_TRUE(relay->WaitUntil([](const Relay& r) { return r.Registrations().size() >= 4; }, std::chrono::seconds(15)));
  auto regs = relay->Registrations();
  const std::vector<base::Duration> minGap = {std::chrono::milliseconds(500), std::chrono::seconds(1),
                                              std::chrono::seconds(2)};
  for (size_t i = 0; i < minGap.size(); i++) {
    // A lower bound only: a busy machine can lengthen a gap but must not shorten it.
    EXPECT_GE(regs[i + 1] - regs[i], minGap[i]) << "gap " << i;
  }
}

TEST(ClientTest, ReconnectRedialsAtOnceEvenRightAfterARegistration) {
  // A Reconnect the owner asks for (a network change) is no failed dial:
  // however soon after the registration it comes, the client dials again
  // without waiting out a backoff. The fake clock never moves, so a backoff
  // wait would never end.
  base::FakeClock clock;
  auto relay = startRelay();
  auto k = newKeys();
  auto c = dial(*relay, k, {.clock = &clock});
  ASSERT_TRUE(c);
  // The first dial already made one registration, so after the i-th Reconnect the relay must have
  // seen i + 1.
  for (size_t i = 1; i <= 3; i++) {
    (*c)->Reconnect();
    ASSERT_TRUE(
        relay->WaitUntil([&](const Relay& r) { return r.Registrations().size() >= i + 1; }, std::chrono::seconds(10)))
        << "reconnect " << i;
    // The next Reconnect should hit an established connection, not a dial still in progress, which
    // is another test's case.
    ASSERT_TRUE(eventually([&] { return (*c)->Connected(); })) << "reconnect " << i;
  }
}

// A Reconnect while the relay could not be reached (a network change) is
// not lost: it cuts the backoff wait or the redial attempt in progress and
// the client dials again at once. The fake clock never moves and the
// attempt deadline is an hour, so without the cut neither would ever end.
// (The relay keeps its port throughout: a stopped relay's port may not be
// bound again while its closed connections linger.)
TEST(ClientTest, ReconnectCutsTheBackoffWaitAndTheDialInProgress) {
  // Counts REGISTER frames the relay has read, answered or not. This shows that a redial is under
  // way when no registration can complete.
  auto registers = [](const Relay& r) {
    auto frames = r.Frames();
    return std::count_if(frames.begin(), frames.end(),
                         [](const devserver::SeenFrame& f) { return f.type == kFrameRegister; });
  };
  struct Case {
    const char* name;
    bool refuse;  // every registration refused (failed dials, backoff); else REGISTER never answered
  };
  for (const Case& tc :
       {Case{"registrations refused: backoff wait", true}, Case{"REGISTER unanswered: dial in progress", false}}) {
    SCOPED_TRACE(tc.name);
    base::LogCapture logs;
    base::FakeClock clock;
    auto relay = startRelay();
    auto k = newKeys();
    auto c = dial(*relay, k, {.attemptTimeout = std::chrono::hours(1), .clock = &clock});
    ASSERT_TRUE(c);
    // Both counts are taken before the fault is set, so what comes on top of them belongs to the
    // redials.
    const size_t before = relay->Registrations().size();
    const auto seen = registers(*relay);
    // Set before the Reconnect below, so that the redial it starts runs into the fault and stays
    // there until it is cut.
    relay->UpdateFaults([&](RelayFaults& f) { (tc.refuse ? f.refuseProof : f.registerUnanswered) = true; });
    (*c)->Reconnect();
    if (tc.refuse) {
      // The line shows that the refused dial is over and that the client has turned to its backoff
      // wait, which the unmoving clock cannot end.
      ASSERT_TRUE(logs.WaitFor("(retry in 500ms)", std::chrono::seconds(10)));
    } else {
      ASSERT_TRUE(relay->WaitUntil([&](const Relay& r) { return registers(r) > seen; }, std::chrono::seconds(10)))
          << "the redial's REGISTER is in and waits for its answer";
    }
    EXPECT_FALSE((*c)->Connected());
    // Reachable again; the owner asks for a new connection.
    relay->UpdateFaults([](RelayFaults& f) { f = RelayFaults{}; });
    (*c)->Reconnect();
    ASSERT_TRUE(
        relay->WaitUntil([&](const Relay& r) { return r.Registrations().size() > before; }, std::chrono::seconds(10)));
    ASSERT_TRUE(eventually([&] { return (*c)->Connected(); }));
    ASSERT_TRUE((*c)->Send(k.pub, pattern(10, 0)));
  }
}

TEST(ClientTest, RegisterUnansweredOnRedialFailsAtTheAttemptDeadline) {
  base::LogCapture logs;
  auto relay = startRelay();
  auto k = newKeys();
  Tuning t;
  // The redial has no caller's context to bound it, so this deadline alone ends a wait for an
  // answer that never comes.
  t.attemptTimeout = std::chrono::milliseconds(300);
  t.stableConnection = base::Duration::zero();
  auto c = dial(*relay, k, t);
  ASSERT_TRUE(c);
  relay->UpdateFaults([](RelayFaults& f) { f.registerUnanswered = true; });
  (*c)->Reconnect();
  // The text is the same as for a first dial that runs out of time, and the 500 ms show that this
  // is the first failure of a new backoff.
  ASSERT_TRUE(
      logs.WaitFor(fmt::format("derp: redial {} failed: derp ack: i/o timeout (retry in 500ms)", relay->Addr())));
  relay->UpdateFaults([](RelayFaults& f) { f.registerUnanswered = false; });
  ASSERT_TRUE(logs.WaitFor("derp: reconnected to " + relay->Addr()));
}

TEST(ClientTest, MismatchAlarmOnRedials) {
  auto relay = startRelay();
  auto k = newKeys();
  Tuning t;
  t.stableConnection = base::Duration::zero();
  auto c = dial(*relay, k, t);
  ASSERT_TRUE(c);
  // Atomic because the callbacks run on the client's connection task while the test thread reads
  // the counts.
  std::atomic<int> mismatches{0}, resolved{0};
  (*c)->SetRegionMismatchAlarm(
      [&](const base::Error& e) {
        EXPECT_TRUE(base::Is(e, ErrRelayRegionMismatch));
        ++mismatches;
      },
      [&] { ++resolved; });
  relay->UpdateFaults([](RelayFaults& f) { f.reportRegion = "r9"; });
  (*c)->Reconnect();
  // Two calls show that the alarm is raised for each refused redial and not just for the first.
  // None of them may count as resolved.
  ASSERT_TRUE(eventually([&] { return mismatches.load() >= 2; }));
  EXPECT_EQ(resolved.load(), 0);
  relay->UpdateFaults([](RelayFaults& f) { f.reportRegion.clear(); });
  // The backoff has grown during the refusals, so the successful redial may be some seconds away.
  ASSERT_TRUE(eventually([&] { return resolved.load() == 1; }, std::chrono::seconds(15)));
  ASSERT_TRUE((*c)->Close());
  relay->UpdateFaults([](RelayFaults& f) { f.reportRegion = "r9"; });
  // Read after Close has returned. From here on the count must stand still, even though the relay
  // reports the wrong region again.
  const int before = mismatches.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(mismatches.load(), before);
}

TEST(ClientTest, CloseAndReconnect) {
  auto relay = startRelay();
  auto ka = newKeys(), kb = newKeys();
  auto a = dial(*relay, ka);
  auto b = dial(*relay, kb);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(relay->WaitUntil([](const Relay& r) { return r.Clients() == 2; }, std::chrono::seconds(5)));

  // Reconnect: sends fail until the new registration, then go out on the
  // new connection.
  (*a)->Reconnect();
  auto st = (*a)->Send(kb.pub, pattern(5, 1));
  // Either outcome is right: the send may fall between the two connections and be refused, or the
  // redial may already be done.
  if (!st) {
    EXPECT_TRUE(base::Is(st.error(), errClientNotConnected));
  }
  // Two registrations from the dials above plus the one that follows the Reconnect.
  ASSERT_TRUE(relay->WaitUntil([](const Relay& r) { return r.Stats().registrations >= 3; }, std::chrono::seconds(5)));
  ASSERT_TRUE(eventually([&] { return (*a)->Connected(); }));
  ASSERT_TRUE((*a)->Send(kb.pub, pattern(5, 2)));
  EXPECT_EQ(recvOne(**b).Payload, pattern(5, 2));
  EXPECT_TRUE((*a)->Ping());

  // Close: final, idempotent, ends Recv and Done.
  ASSERT_TRUE((*b)->Close());
  // A second Close must report success as well.
  ASSERT_TRUE((*b)->Close());
  EXPECT_FALSE((*b)->Connected());
  EXPECT_TRUE((*b)->Done().Closed());
  auto sent = (*b)->Send(ka.pub, pattern(5, 3));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "derp: client not connected");
  EXPECT_FALSE((*b)->Ping());
  // Recv is closed when the connection task ends, so the reader gets an error instead of waiting
  // forever. The 5 s give the task time to finish.
  auto end = (*b)->Recv().RecvFor(base::Context::Background(), std::chrono::seconds(5));
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::kErrChanClosed));
}

// ---- liveness, on a fake clock ----

struct fakeTime {
  // The client keeps a reference to this clock, so a fakeTime is declared before the client it
  // drives.
  base::FakeClock clock;
  // Moves time on in 1 s steps, each once the client's two liveness tasks
  // wait again.
  void advance(base::Duration d) {
    // Steps of one second keep the keepalive and echo timers in their real order. One large jump
    // would make several of them due together, and the tasks would see a single late moment
    // instead of each interval.
    for (base::Duration done{}; done < d; done += std::chrono::seconds(1)) {
      ASSERT_TRUE(clock.WaitForSleepers(2));
      clock.Advance(std::chrono::seconds(1));
    }
    // Waits once more after the last step, so that what it set off in the two tasks is done before
    // the caller checks.
    ASSERT_TRUE(clock.WaitForSleepers(2));
  }
};

TEST(ClientTest, SilentRelayIsDeadAfterFifteenSeconds) {
  base::LogCapture logs;
  RelayOptions opts;
  opts.faults.silent = true;
  auto relay = startRelay(opts);
  auto k = newKeys();
  fakeTime ft;
  auto c = dial(*relay, k, {.clock = &ft.clock});
  ASSERT_TRUE(c);
  // The limit must be exceeded, not just reached: 15 s of silence still counts as connected, 16 s
  // does not. Connected() turns false from the silence alone, ahead of the drop. The keepalive
  // cycle at 15 s therefore finds nothing wrong, and the next one, 5 s later, ends the connection.
  ft.advance(std::chrono::seconds(15));
  EXPECT_TRUE((*c)->Connected());
  ft.advance(std::chrono::seconds(1));
  EXPECT_FALSE((*c)->Connected());
  // The keepalive cycle at 20 s drops the connection; the redial follows.
  ft.advance(std::chrono::seconds(4));
  ASSERT_TRUE(logs.WaitFor("derp: reconnected to " + relay->Addr())) << testing::PrintToString(logs.Texts());
  EXPECT_TRUE(eventually([&] { return (*c)->Connected(); }));
  EXPECT_FALSE((*c)->DataPathStalled(std::chrono::seconds(30))) << "a relay that never answered echoes never stalls";
}

TEST(ClientTest, WedgedRelayStallsAgainAfterReconnect) {
  base::LogCapture logs;
  auto relay = startRelay();
  auto k = newKeys();
  fakeTime ft;
  auto c = dial(*relay, k, {.clock = &ft.clock});
  ASSERT_TRUE(c);
  (*c)->SetLivenessTuning(base::Duration::zero(), std::chrono::hours(1000));
  // In the tuning above, zero is not positive and leaves the keepalive interval at 5 s. The huge
  // dead limit keeps silence from dropping the connection, so what changes below is the echo
  // verdict.
  ft.advance(std::chrono::seconds(10));  // first echo
  ASSERT_TRUE(eventually([&] { return (*c)->EverReplied(); }));
  relay->UpdateFaults([](RelayFaults& f) { f.wedge = true; });
  ft.advance(std::chrono::seconds(30));
  EXPECT_FALSE((*c)->DataPathStalled(std::chrono::seconds(30))) << "two misses so far";
  // Brings the time to 50 s. All conditions now hold: three misses in a row (echoFailK), 40 s
  // since the reply at 10 s, which is over the 30 s span, and the 30 s warm-up passed.
  ft.advance(std::chrono::seconds(10));
  EXPECT_TRUE((*c)->DataPathStalled(std::chrono::seconds(30)));
  EXPECT_TRUE((*c)->Connected()) << "keepalives are still answered";

  (*c)->Reconnect();
  ASSERT_TRUE(logs.WaitFor("derp: reconnected to " + relay->Addr()));
  // The new connection starts with no misses and a new warm-up, so the old verdict must not stick
  // to it.
  EXPECT_FALSE((*c)->DataPathStalled(std::chrono::seconds(30)));
  // Long enough for the 30 s warm-up and for three echoes of 10 s interval and 2 s timeout, 36 s
  // at most. No echo has been answered on this connection; that the relay supports them is
  // remembered from the earlier one.
  ft.advance(std::chrono::seconds(45));
  EXPECT_TRUE((*c)->DataPathStalled(std::chrono::seconds(30)));
  EXPECT_TRUE((*c)->EverReplied());
  EXPECT_FALSE((*c)->RelayCongested(std::chrono::seconds(60)));
}

TEST(ClientTest, BusyRelayIsCongestedAcrossReconnect) {
  base::LogCapture logs;
  RelayOptions opts;
  opts.faults.busy = true;
  auto relay = startRelay(opts);
  auto k = newKeys();
  fakeTime ft;
  auto c = dial(*relay, k, {.clock = &ft.clock});
  ASSERT_TRUE(c);
  (*c)->SetLivenessTuning(base::Duration::zero(), std::chrono::hours(1000));
  EXPECT_FALSE((*c)->RelayCongested(std::chrono::seconds(60)));
  ft.advance(std::chrono::seconds(10));
  ASSERT_TRUE(eventually([&] { return (*c)->RelayCongested(std::chrono::seconds(60)); }));
  // From here the relay answers echoes neither with a reply nor with a busy frame, so the time of
  // the last ECHO_BUSY stays where it is and can age.
  relay->UpdateFaults([](RelayFaults& f) {
    f.busy = false;
    f.wedge = true;
  });
  (*c)->Reconnect();
  ASSERT_TRUE(logs.WaitFor("derp: reconnected to " + relay->Addr()));
  EXPECT_TRUE((*c)->RelayCongested(std::chrono::seconds(60)));
  EXPECT_FALSE((*c)->EverReplied()) << "a busy answer is not a reply";
  // The busy frame came at 10 s. After 49 s it is still younger than the 60 s span; 11 s more make
  // it exactly 60 s old, which is no longer less than the span.
  ft.advance(std::chrono::seconds(49));
  EXPECT_TRUE((*c)->RelayCongested(std::chrono::seconds(60)));
  ft.advance(std::chrono::seconds(11));
  EXPECT_FALSE((*c)->RelayCongested(std::chrono::seconds(60)));
}

TEST(ClientTest, RelayServerFamiliesReadZero) {
  RegisterMetrics();
  auto g = metrics::ProcessRegistry().Gather();
  int found = 0;
  for (const auto& fam : g.families) {
    // The registry is shared by the whole process, so families from other packages are passed
    // over.
    if (!fam.name.starts_with("vpn_derp_")) continue;
    ++found;
    for (const auto& m : fam.metrics) EXPECT_EQ(m.value, 0) << fam.name;
  }
  // The exact number guards the declared set: adding or removing a relay-server family means
  // changing it here. It also keeps the loop above from passing with nothing found.
  EXPECT_EQ(found, 12);
}

}  // namespace
}  // namespace kavri::derp
