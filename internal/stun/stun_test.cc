/*
 * Checks the codec against bytes worked out by hand, by round trips and with damaged messages.
 * Round trips alone would miss a mistake made alike in writing and reading, so the layout tests
 * pin the bytes themselves. Messages are built by Request or Response with the fixed ID of TestTx,
 * and the damaged ones are then altered at known offsets.
 */
#include "internal/stun/stun.h"

#include <gtest/gtest.h>

namespace kavri::stun {
namespace {

// Bytes 1 to 12: fixed for exact comparisons, and all different so that a shifted or swapped copy
// shows.
TxID TestTx() {
  TxID tx;
  for (size_t i = 0; i < tx.size(); i++) tx[i] = static_cast<uint8_t>(i + 1);
  return tx;
}

TEST(StunTest, RequestLayout) {
  auto req = Request(TestTx());
  ASSERT_EQ(req.size(), kHeaderLen);
  EXPECT_EQ(req[0], 0x00);
  EXPECT_EQ(req[1], 0x01);
  EXPECT_EQ(req[2], 0x00);
  EXPECT_EQ(req[3], 0x00);
  EXPECT_EQ(std::vector<uint8_t>(req.begin() + 4, req.begin() + 8), (std::vector<uint8_t>{0x21, 0x12, 0xA4, 0x42}));
  EXPECT_TRUE(Is(req));
  auto m = Parse(req);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->type, kBindingRequest);
  EXPECT_EQ(m->tx, TestTx());
}

TEST(StunTest, TransactionIdsDiffer) {
  auto a = NewTxID();
  auto b = NewTxID();
  ASSERT_TRUE(a && b);
  // With 96 random bits an accidental match is negligible.
  EXPECT_NE(*a, *b);
}

// The IPv6 address also covers the part of the mask that comes from the transaction ID.
TEST(StunTest, ResponseRoundTrip) {
  for (const char* text : {"203.0.113.7:51820", "[2001:db8::1]:3478", "198.18.0.1:1"}) {
    auto mapped = netx::AddrPort::MustParse(text);
    auto r = ParseResponse(Response(TestTx(), mapped));
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(r->tx, TestTx());
    EXPECT_EQ(r->mapped, mapped) << text;
  }
}

TEST(StunTest, KnownXorMappedAddressBytes) {
  // 203.0.113.7:51820 under the cookie: port 0xCA6C ^ 0x2112, address
  // CB 00 71 07 ^ 21 12 A4 42.
  auto r = Response(TestTx(), netx::AddrPort::MustParse("203.0.113.7:51820"));
  // 20 bytes of header, 4 of attribute header and 8 of value.
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 20, r.end()),
            (std::vector<uint8_t>{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xCA ^ 0x21, 0x6C ^ 0x12, 0xCB ^ 0x21,
                                  0x00 ^ 0x12, 0x71 ^ 0xA4, 0x07 ^ 0x42}));
}

TEST(StunTest, PlainMappedAddressIsTheFallback) {
  std::vector<uint8_t> msg = Request(TestTx());
  msg[0] = 0x01;
  msg[1] = 0x01;
  // The length covers 4 bytes of attribute header and 8 of value.
  msg[3] = 12;
  for (uint8_t b : {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x01, 0xBB, 192, 0, 2, 1}) msg.push_back(b);
  auto r = ParseResponse(msg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->mapped.String(), "192.0.2.1:443");
  auto m = Parse(msg);
  ASSERT_TRUE(m);
  // The fallback belongs to ParseResponse; this method itself reports the missing attribute.
  auto x = m->XorMappedAddress();
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().text(), "stun: attribute not found");
}

TEST(StunTest, MalformedMessages) {
  auto good = Response(TestTx(), netx::AddrPort::MustParse("203.0.113.7:1"));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  auto cut = good;
  // 30 bytes remain while the header still announces 12 after its own 20.
  cut.resize(good.size() - 2);
  auto no_cookie = good;
  no_cookie[5] = 0;
  auto top_bits = good;
  top_bits[0] |= 0x80;
  auto long_attr = good;
  long_attr[23] = 40;  // attribute claims more bytes than there are
  auto bad_family = good;
  // Byte 24 starts the attribute value and byte 25 is the family.
  bad_family[25] = 7;
  auto request = Request(TestTx());
  // The request parses without error and is refused for its type alone.
  std::vector<Case> cases = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 19), "stun: not a STUN message"},
      {"length mismatch", cut, "stun: bad message length"},
      {"no cookie", no_cookie, "stun: not a STUN message"},
      {"top bits", top_bits, "stun: not a STUN message"},
      {"attribute overruns", long_attr, "stun: truncated attribute"},
      {"family", bad_family, "stun: unknown address family 7"},
      {"request", request, "stun: not a binding success response"},
  };
  for (const auto& c : cases) {
    auto r = ParseResponse(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kavri::stun
