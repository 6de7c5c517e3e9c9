/*
 * Pins the layout of disco packets byte by byte besides the round trip through Decode, so an
 * encoder and decoder that are wrong in the same way still fail. Refused packets are made from a
 * valid ping with one thing damaged, which ties the error to a single cause. Expected sizes add up
 * from the 45-byte header, a count byte and 3, 7 or 19 bytes per endpoint.
 */
#include "internal/disco/disco.h"

#include <gtest/gtest.h>

namespace kavri::disco {
namespace {

// The bytes run from 0xA0 to 0xBF, all different, so a shifted sender field is noticed.
Key TestKey() {
  Key k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(0xA0 + i);
  return k;
}

TEST(DiscoTest, PingAndPongRoundTrip) {
  for (auto [type, encoded] : {std::pair{TypePing, EncodePing(0x0102030405060708ull, TestKey())},
                               std::pair{TypePong, EncodePong(0x0102030405060708ull, TestKey())}}) {
    ASSERT_EQ(encoded.size(), kHeaderLen);
    EXPECT_EQ(encoded[4], type);
    // The nonce is written most significant byte first.
    EXPECT_EQ(std::vector<uint8_t>(encoded.begin() + 5, encoded.begin() + 13),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    auto h = Decode(encoded);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->type, type);
    EXPECT_EQ(h->nonce, 0x0102030405060708ull);
    EXPECT_EQ(h->sender, TestKey());
  }
}

TEST(DiscoTest, DecodeErrors) {
  std::vector<uint8_t> ping = EncodePing(7, TestKey());
  // 44 bytes is one short of a header.
  std::vector<uint8_t> short_one(ping.begin(), ping.begin() + 44);
  auto r = Decode(short_one);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTooShort));
  EXPECT_EQ(r.error().text(), "disco: packet too short");

  std::vector<uint8_t> bad = ping;
  // The last magic byte is the one changed, so a comparison that stopped early would let it
  // through.
  bad[3] = 0x01;
  r = Decode(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBadMagic));
  EXPECT_EQ(r.error().text(), "disco: bad magic");

  // Any type decodes; receivers ignore the ones they do not handle.
  std::vector<uint8_t> odd = ping;
  odd[4] = 7;
  ASSERT_TRUE(Decode(odd));
  EXPECT_EQ(Decode(odd)->type, 7);
}

TEST(DiscoTest, DecodeReadsOnlyTheHeader) {
  // A call-me-maybe whose count claims 3 endpoints but carries none.
  std::vector<uint8_t> p = EncodeCallMeMaybe(1, {}, TestKey());
  // With no endpoints the count is the final byte, at offset 45.
  p.back() = 3;
  auto h = Decode(p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, TypeCallMeMaybe);
}

TEST(DiscoTest, CallMeMaybeLayout) {
  auto empty = EncodeCallMeMaybe(9, {}, TestKey());
  ASSERT_EQ(empty.size(), 46u);
  EXPECT_EQ(empty.back(), 0);

  std::vector<netx::AddrPort> one = {netx::AddrPort::MustParse("192.0.2.1:443")};
  auto p = EncodeCallMeMaybe(9, one, TestKey());
  ASSERT_EQ(p.size(), 53u);
  // Count 1, address length 4, the four address bytes, then port 443 as 01 BB.
  EXPECT_EQ(std::vector<uint8_t>(p.end() - 8, p.end()),
            (std::vector<uint8_t>{0x01, 0x04, 0xC0, 0x00, 0x02, 0x01, 0x01, 0xBB}));

  // A mapped IPv4 address stays in its 16-byte form; an invalid one is a
  // zero length followed by its port.
  std::vector<netx::AddrPort> mixed = {netx::AddrPort::MustParse("[::ffff:192.0.2.1]:1"),
                                       netx::AddrPort(netx::Addr(), 0x1234)};
  p = EncodeCallMeMaybe(9, mixed, TestKey());
  // 19 is a length byte, 16 address bytes and a 2-byte port; 3 is a zero length and a port.
  ASSERT_EQ(p.size(), 46u + 19 + 3);
  EXPECT_EQ(p[46], 16);
  EXPECT_EQ(std::vector<uint8_t>(p.end() - 3, p.end()), (std::vector<uint8_t>{0, 0x12, 0x34}));
}

TEST(DiscoTest, CallMeMaybeCutsLongLists) {
  std::vector<netx::AddrPort> many(300, netx::AddrPort::MustParse("198.18.0.1:1"));
  auto p = EncodeCallMeMaybe(1, many, TestKey());
  EXPECT_EQ(p[45], 255);
  // The size shows that the entries were cut along with the count: 255 of 7 bytes each.
  EXPECT_EQ(p.size(), 46u + 255 * 7);
}

TEST(DiscoTest, LooksLikeDisco) {
  // Three correct bytes are still too few.
  EXPECT_FALSE(LooksLikeDisco(std::vector<uint8_t>{0xFF, 0x00, 0xFF}));
  EXPECT_TRUE(LooksLikeDisco(std::vector<uint8_t>{0xFF, 0x00, 0xFF, 0x00}));
  EXPECT_FALSE(LooksLikeDisco(std::vector<uint8_t>{1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kavri::disco
