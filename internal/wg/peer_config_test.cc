// The configuration texts SetPeers writes, its change list, the roamed-peer
// rule, the dump parser and peer equality.
#include "internal/wg/peer_config.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/wg/endpoint.h"
#include "internal/wg/testing_fakes.h"

namespace kavri::wg {
namespace {

using testing::TestKey;

// B64 and Hex spell the same key in its two forms. Peers and PeerMap go by the base64 text, while
// the configuration text and the map of live endpoints go by the hex text, so a test that mixes
// them up finds no match.
std::string B64(uint8_t seed) { return base::Base64Encode(TestKey(seed)); }
std::string Hex(uint8_t seed) { return base::HexEncode(TestKey(seed)); }

// Runs parseEndpoint and keeps only its error, so the texts refused here are the ones the real
// parser refuses. The parsed endpoint itself is thrown away.
EndpointCheck Check() {
  return [](std::string_view t) -> base::Status {
    auto ep = parseEndpoint(t);
    if (!ep) return base::Fail(ep.error());
    return base::Ok();
  };
}

// The braces fill Peer by position, so the order must follow the fields of Peer: key, endpoint,
// allowed IPs, keepalive, KeepLiveDirect.
Peer P(uint8_t seed, std::string ep, std::vector<std::string> ips, int ka = 0, bool keep = false) {
  return Peer{B64(seed), std::move(ep), std::move(ips), ka, keep};
}

// Keys each peer by its own PublicKey, as SetPeers does. Of two peers with one key the later wins,
// and the order given in a test does not survive, since the map sorts by key.
PeerMap Map(std::initializer_list<Peer> peers) {
  PeerMap m;
  for (const auto& p : peers) m[p.PublicKey] = p;
  return m;
}

TEST(PeerConfigTest, KeyConversions) {
  auto hex = base64ToHex(B64(1));
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, Hex(1));
  auto back = hexToBase64(base::HexEncode(TestKey(1)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, B64(1));
  // TestKey(1) is the bytes 0x01 to 0x20, so its hex holds letters as well as digits (0a to 0f, 1a
  // to 1f) and upper-casing really changes the text.
  std::string upper = Hex(1);
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(*hexToBase64(upper), B64(1));

  // Four characters are a full base64 group, so the error comes from the alphabet at byte 0 and
  // not from the length.
  EXPECT_EQ(base64ToHex("!!!!").error().text(), "base64 decode: illegal base64 data at input byte 0");
  // 31 bytes encode to well-formed base64, so the decoder accepts the text and only the length
  // check can refuse it. The hex "abcd" below does the same with 2 bytes.
  EXPECT_EQ(base64ToHex(base::Base64Encode(std::string(31, 'x'))).error().text(), "key must be 32 bytes, got 31");
  EXPECT_EQ(hexToBase64("abc").error().text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(hexToBase64("abcd").error().text(), "key must be 32 bytes, got 2");
}

TEST(PeerConfigTest, PeersEqual) {
  struct Case {
    const char* name;
    Peer a, b;
    bool equal;
  };
  // The two duplicate cases differ on purpose. {a, b} against {a, b, b} is caught by length alone,
  // but {a, a, b} and {a, b, b} have the same length and the same set of values, and only
  // comparing the sorted lists tells them apart.
  std::vector<Case> cases = {
      {"same", P(1, "1.2.3.4:5", {"10.0.0.1/32"}, 25), P(1, "1.2.3.4:5", {"10.0.0.1/32"}, 25), true},
      {"allowed order", P(1, "", {"a", "b"}), P(1, "", {"b", "a"}), true},
      {"duplicate added", P(1, "", {"a", "b"}), P(1, "", {"a", "b", "b"}), false},
      {"same length other duplicates", P(1, "", {"a", "a", "b"}), P(1, "", {"a", "b", "b"}), false},
      {"endpoint", P(1, "1.2.3.4:5", {}), P(1, "1.2.3.4:6", {}), false},
      {"keepalive", P(1, "", {}, 25), P(1, "", {}, 0), false},
      {"keep live direct ignored", P(1, "derp:x", {}, 0, true), P(1, "derp:x", {}, 0, false), true},
      {"key ignored", P(1, "", {}), P(2, "", {}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(peersEqual(c.a, c.b), c.equal) << c.name;
}

TEST(PeerConfigTest, PerChangeText) {
  std::string d1 = DerpEndpointText(TestKey(1));
  struct Case {
    const char* name;
    PeerMap last, desired;
    std::string text;
    std::vector<std::string> changes;
  };
  // Keys 1 and 2 in base64 order: "AQIDBAUG..." < "AgMEBQYH...".
  ASSERT_LT(B64(1), B64(2));
  // Each text is compared byte for byte, so the order of lines within a section counts. The first
  // full case passes key 2 before key 1 and still expects key 1 first. The keepalive cases go
  // together: a new peer with 0 gets no keepalive line, but 25 going to 0 must be written as 0, or
  // the device would keep 25. An emptied endpoint has no line at all and shows as "-" in the
  // change list.
  std::vector<Case> cases = {
      {"nothing at all", {}, {}, "", {}},
      {"first call writes every peer in key order",
       {},
       Map({P(2, "198.18.0.2:51820", {"10.168.0.2/32"}, 25), P(1, d1, {"10.168.0.1/32", "fd5e::1/128"}, 25)}),
       "public_key=" + Hex(1) + "\nendpoint=" + d1 +
           "\nreplace_allowed_ips=true\nallowed_ip=10.168.0.1/32\nallowed_ip=fd5e::1/128\n"
           "persistent_keepalive_interval=25\n"
           "public_key=" +
           Hex(2) +
           "\nendpoint=198.18.0.2:51820\nreplace_allowed_ips=true\nallowed_ip=10.168.0.2/32\n"
           "persistent_keepalive_interval=25\n",
       {B64(1).substr(0, 8) + "\u2192" + d1, B64(2).substr(0, 8) + "\u2192198.18.0.2:51820"}},
      {"unchanged, reordered allowed IPs and KeepLiveDirect alone write nothing",
       Map({P(1, d1, {"a/1", "b/2"}, 25, false)}),
       Map({P(1, d1, {"b/2", "a/1"}, 25, true)}),
       "",
       {}},
      {"a duplicate prefix rewrites the whole section",
       Map({P(1, "", {"10.0.0.1/32"})}),
       Map({P(1, "", {"10.0.0.1/32", "10.0.0.1/32"})}),
       "public_key=" + Hex(1) + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.1/32\nallowed_ip=10.0.0.1/32\n",
       {B64(1).substr(0, 8) + "\u2192-"}},
      {"dropped peer is removed",
       Map({P(1, "", {}), P(2, "", {})}),
       Map({P(1, "", {})}),
       "public_key=" + Hex(2) + "\nremove=true\n",
       {B64(2).substr(0, 8) + "\u2192(removed)"}},
      {"new peer without keepalive has no keepalive line",
       {},
       Map({P(1, "", {}, 0)}),
       "public_key=" + Hex(1) + "\nreplace_allowed_ips=true\n",
       {B64(1).substr(0, 8) + "\u2192-"}},
      {"keepalive switched off is written as 0",
       Map({P(1, "198.18.0.1:1", {}, 25)}),
       Map({P(1, "198.18.0.1:1", {}, 0)}),
       "public_key=" + Hex(1) + "\nendpoint=198.18.0.1:1\nreplace_allowed_ips=true\npersistent_keepalive_interval=0\n",
       {B64(1).substr(0, 8) + "\u2192198.18.0.1:1"}},
      {"endpoint emptied keeps the device's endpoint",
       Map({P(1, "198.18.0.1:1", {})}),
       Map({P(1, "", {})}),
       "public_key=" + Hex(1) + "\nreplace_allowed_ips=true\n",
       {B64(1).substr(0, 8) + "\u2192-"}},
  };
  for (const auto& c : cases) {
    auto d = diffPeersUAPI(c.last, c.desired, Check());
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(d) << c.name << ": " << d.error().text();
    EXPECT_EQ(d->text, c.text) << c.name;
    EXPECT_EQ(d->changes, c.changes) << c.name;
    // No field written in these cases is refused, so a dropped entry here means that a check has
    // become too strict.
    EXPECT_TRUE(d->dropped.empty()) << c.name;
  }
}

TEST(PeerConfigTest, BadFieldsAreLeftOutAndTheRestIsWritten) {
  auto d = diffPeersUAPI(
      {}, Map({P(1, "host.example:51820", {"10.0.0.1/32", "10.0.0.300/32"}, 25), P(2, "derp:short", {"10.0.0.2/32"})}),
      Check());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "public_key=" + Hex(1) +
                         "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.1/32\npersistent_keepalive_interval=25\n"
                         "public_key=" +
                         Hex(2) + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.2/32\n");
  // The size is asserted first because the lines below index the vector. The entries follow the
  // order of writing: the endpoint of key 1, its allowed IP, then the endpoint of key 2.
  ASSERT_EQ(d->dropped.size(), 3u);
  EXPECT_EQ(d->dropped[0].field, "endpoint");
  EXPECT_EQ(d->dropped[0].value, "host.example:51820");
  EXPECT_EQ(d->dropped[1].field, "allowed_ip");
  EXPECT_EQ(d->dropped[1].value, "10.0.0.300/32");
  EXPECT_EQ(d->dropped[2].value, "derp:short");
}

TEST(PeerConfigTest, BadKeyBlocksTheWholeUpdate) {
  PeerMap desired;
  // Ten good peers surround the case: a single key that does not convert must fail the whole diff
  // and not just lose its own section.
  for (uint8_t i = 1; i <= 10; i++) desired[B64(i)] = P(i, "", {});
  // The 31 bytes of 'k' encode to a text beginning "a2tr", which sorts after the ten good keys
  // (key 10 begins with "C"). The bad key is therefore the last in map order.
  Peer bad{base::Base64Encode(std::string(31, 'k')), "", {}, 0, false};
  desired[bad.PublicKey] = bad;
  auto d = diffPeersUAPI({}, desired, Check());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "build UAPI: peer public key: key must be 32 bytes, got 31");
}

TEST(PeerConfigTest, ChangeLogLine) {
  // Key 3 is only in the last map and keys 1 and 2 only in the desired one, which gives two new
  // peers and one removal.
  auto d = diffPeersUAPI(Map({P(3, "", {})}), Map({P(1, "198.18.0.1:1", {}), P(2, "", {})}), Check());
  ASSERT_TRUE(d);
  // Added by hand, since no live endpoint is read here. With the three changes it makes n=4, while
  // N is simply the first argument of changeLogLine; the two being equal is chance.
  d->repushes.push_back("ZZZZZZZZ\u2192derp:x");
  EXPECT_EQ(changeLogLine(4, *d),
            "wg: SetPeers(N=4) changed=true wrote=[" + B64(1).substr(0, 8) + "\u2192198.18.0.1:1," +
                B64(2).substr(0, 8) + "\u2192-," + B64(3).substr(0, 8) +
                "\u2192(removed),ZZZZZZZZ\u2192derp:x] n=4 uapi_bytes=" + std::to_string(d->text.size()));
}

// A large change is logged as counts, not key by key; up to the limit the
// list form stays.
TEST(PeerConfigTest, ChangeLogLineOfALargeChangeGivesCounts) {
  PeerMap last, desired;
  // Keys 31 to 40 are in both maps and equal, so they write nothing. That leaves 41 to 100 as 60
  // new peers and 1 to 30 as 30 removals; with the re-push added below, n is 91, past the limit of
  // 64.
  for (uint8_t i = 1; i <= 40; i++) last[B64(i)] = P(i, "", {});
  for (uint8_t i = 31; i <= 100; i++) desired[B64(i)] = P(i, "", {});
  auto big = diffPeersUAPI(last, desired, Check());
  ASSERT_TRUE(big);
  big->repushes.push_back("ZZZZZZZZ\u2192derp:x");
  EXPECT_EQ(changeLogLine(70, *big),
            "wg: SetPeers(N=70) changed=true wrote=(60 new or changed, 30 removed, 1 re-pushed) n=91 uapi_bytes=" +
                std::to_string(big->text.size()));

  desired.clear();
  // Exactly kChangeLineKeysMax entries, the largest change that still lists its keys. The expected
  // lines spell out 64, so they must be edited together with the constant.
  for (uint8_t i = 1; i <= kChangeLineKeysMax; i++) desired[B64(i)] = P(i, "", {});
  auto atLimit = diffPeersUAPI({}, desired, Check());
  ASSERT_TRUE(atLimit);
  const std::string line = changeLogLine(kChangeLineKeysMax, *atLimit);
  EXPECT_TRUE(line.starts_with("wg: SetPeers(N=64) changed=true wrote=[" + B64(1).substr(0, 8))) << line;
  EXPECT_NE(line.find("] n=64 uapi_bytes="), std::string::npos) << line;
}

TEST(PeerConfigTest, RoamedPeerRule) {
  std::string relay = DerpEndpointText(TestKey(1));
  std::string direct = "198.18.0.1:51820";
  // The same address as direct in its IPv4-mapped form. The "same kind" case passes only if the
  // rule compares relay against direct and not the texts of the endpoints.
  std::string live_direct = "[::ffff:198.18.0.1]:51820";
  struct Case {
    const char* name;
    Peer last, desired;
    std::string live;
    bool repush;
  };
  std::vector<Case> cases = {
      {"relay wanted, roamed direct", P(1, relay, {}, 25), P(1, relay, {}, 25), live_direct, true},
      {"relay wanted, direct held", P(1, relay, {}, 25), P(1, relay, {}, 25, true), live_direct, false},
      {"direct wanted, on relay", P(1, direct, {}, 25), P(1, direct, {}, 25), relay, true},
      {"same kind", P(1, direct, {}, 25), P(1, direct, {}, 25), live_direct, false},
      {"no live endpoint yet", P(1, relay, {}, 25), P(1, relay, {}, 25), "", false},
      {"changed peer is already in the diff", P(1, direct, {}, 25), P(1, relay, {}, 25), live_direct, false},
      {"no desired endpoint", P(1, "", {}), P(1, "", {}), relay, false},
  };
  for (const auto& c : cases) {
    PeerMap last = Map({c.last}), desired = Map({c.desired});
    // The diff comes first, as in SetPeers, because the rule adds to it. A peer that changed
    // already has its section there and must not get a second one.
    auto d = diffPeersUAPI(last, desired, Check());
    ASSERT_TRUE(d);
    std::string diff_text = d->text;
    // The live map goes by hex key. For "no live endpoint yet" the key is present with an empty
    // text, which must not count as a direct path.
    reconcileRoamedPeers(last, desired, {{Hex(1), c.live}}, Check(), *d);
    // Compared with the text from before the call and not with an empty one: the changed peer has
    // a section from the diff, and that must stay as it was.
    if (!c.repush) {
      EXPECT_EQ(d->text, diff_text) << c.name;
      EXPECT_TRUE(d->repushes.empty()) << c.name;
      continue;
    }
    // The peers in the re-push cases are unchanged, so the diff was empty and the text is the
    // re-pushed section alone. It is a full section, with the allowed IPs replaced and the
    // keepalive of 25.
    EXPECT_EQ(d->text, "public_key=" + Hex(1) + "\nendpoint=" + c.desired.Endpoint +
                           "\nreplace_allowed_ips=true\npersistent_keepalive_interval=25\n")
        << c.name;
    EXPECT_EQ(d->repushes, std::vector<std::string>{B64(1).substr(0, 8) + "\u2192" + c.desired.Endpoint}) << c.name;
  }
}

TEST(PeerConfigTest, ParseDump) {
  // The device's own lines come before the first public_key and belong to no peer. The key "zz" is
  // not hex, so the lines after it, up to the next key, must be skipped. The last peer has a
  // counter that is not a number, the largest 64-bit counter, a handshake of zero and a line
  // without "=".
  std::string dump = "private_key=" + Hex(9) +
                     "\nlisten_port=51820\n"
                     "public_key=" +
                     Hex(1) +
                     "\n"
                     "endpoint=[::ffff:198.18.0.2]:51820\n"
                     "allowed_ip=10.168.0.2/32\nallowed_ip=fd5e::2/128\n"
                     "rx_bytes=1234\ntx_bytes=99\n"
                     "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n"
                     "persistent_keepalive_interval=25\nprotocol_version=1\n"
                     "public_key=zz\n"
                     "endpoint=ignored:1\nrx_bytes=7\n"
                     "public_key=" +
                     Hex(2) +
                     "\n"
                     "rx_bytes=notanumber\ntx_bytes=18446744073709551615\n"
                     "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                     "garbage line\n"
                     "errno=0\n";
  auto peers = parseUAPIPeers(dump);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].PublicKey, B64(1));
  EXPECT_EQ(peers[0].Endpoint, "[::ffff:198.18.0.2]:51820");
  EXPECT_EQ(peers[0].AllowedIPs, (std::vector<std::string>{"10.168.0.2/32", "fd5e::2/128"}));
  // Still 1234: the rx_bytes=7 that follows the bad key must not land on the peer before it.
  EXPECT_EQ(peers[0].RxBytes, 1234u);
  EXPECT_EQ(peers[0].TxBytes, 99u);
  // Seconds and nanoseconds are joined: 1700000000 seconds and 5 nanoseconds give
  // 1700000000000000005.
  EXPECT_EQ(peers[0].LastHandshake.UnixNano(), 1700000000000000005);
  EXPECT_EQ(peers[1].PublicKey, B64(2));
  EXPECT_EQ(peers[1].Endpoint, "");
  // A counter that does not parse reads as 0 and does not cost the peer its other fields.
  EXPECT_EQ(peers[1].RxBytes, 0u);
  EXPECT_EQ(peers[1].TxBytes, 18446744073709551615u);
  EXPECT_TRUE(peers[1].LastHandshake.IsZero());

  auto stats = parseUAPIPeerStats(dump);
  // The statistics must skip the bad key just as the peer list does, so both parsers see two peers
  // in the same dump.
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[B64(1)].RxBytes, 1234u);
  EXPECT_TRUE(stats[B64(2)].LastHandshake.IsZero());
  EXPECT_TRUE(parseUAPIPeers("").empty());
}

}  // namespace
}  // namespace kavri::wg
