/*
 * Pins the exact output and error texts of the Base64 and hex helpers. Encoding is checked against
 * fixed strings for several alphabets and padding modes, decoding mostly through tables of good
 * and bad input. Failures are compared by their full text, including the byte offset, so moving
 * the point where decoding stops breaks these tests.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(EncodingTest, Base64Encode) {
  // The 24 bits regroup as 62, 63, 60, 1. The first two values are where the alphabets differ:
  // "+/" in the standard one, "-_" in the URL one.
  const std::string data = "\xfb\xff\x01";
  EXPECT_EQ(Base64Encode(data, Base64::kStd), "+/8B");
  EXPECT_EQ(Base64Encode(data, Base64::kURL), "-_8B");
  EXPECT_EQ(Base64Encode("A", Base64::kStd), "QQ==");
  EXPECT_EQ(Base64Encode("AB", Base64::kStd), "QUI=");
  EXPECT_EQ(Base64Encode("A", Base64::kRawStd), "QQ");
  EXPECT_EQ(Base64Encode(R"({"sub":"abc"})", Base64::kRawURL), "eyJzdWIiOiJhYmMifQ");
  EXPECT_EQ(Base64Encode("", Base64::kStd), "");
  // A 32-byte key is 44 characters ending in "=".
  const std::string key(32, '\x42');
  // 32 bytes are ten full groups (40 characters) plus two bytes, which take three characters and
  // one "=".
  const std::string text = Base64Encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(Str(*Base64Decode(text)), key);
}

TEST(EncodingTest, Base64DecodeStd) {
  const std::string key = Base64Encode(std::string(32, '\x07'));
  struct Case {
    std::string in;
    std::string want;  // empty with err set means failure
    const char* err;
  };
  // A null err means success, so the last row expects empty output without an error. The first row
  // loses only its "=", and offset 40 is the start of the incomplete group. In "QR==" the spare
  // low bits are non-zero and dropped. Line breaks are skipped, but a space or tab is rejected.
  const Case cases[] = {
      {key.substr(0, 43), "", "illegal base64 data at input byte 40"},
      {"QQ", "", "illegal base64 data at input byte 0"},
      {"-_-_", "", "illegal base64 data at input byte 0"},
      {"QR==", "A", nullptr},
      {"QQ==", "A", nullptr},
      {"Q\r\nQ==\n", "A", nullptr},
      {"QU\nI=", "AB", nullptr},
      {"QQ= =", "", "illegal base64 data at input byte 2"},
      {"QQ\t==", "", "illegal base64 data at input byte 2"},
      {"QQ=", "", "illegal base64 data at input byte 3"},
      {"QQ==QQ==", "", "illegal base64 data at input byte 4"},
      {"Q===", "", "illegal base64 data at input byte 1"},
      {"=", "", "illegal base64 data at input byte 0"},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    Result<Bytes> r = Base64Decode(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err) << c.in;
    } else {
      // The streamed message is evaluated only on failure, so r.error() is not read while r holds
      // a value.
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(Str(*r), c.want);
    }
  }
}

TEST(EncodingTest, Base64DecodeRawURL) {
  EXPECT_EQ(Str(*Base64Decode("eyJzdWIiOiJhYmMifQ", Base64::kRawURL)), R"({"sub":"abc"})");
  EXPECT_EQ(Base64Decode("eyJzdWIiOiJhYmMifQ==", Base64::kRawURL).error().text(),
            "illegal base64 data at input byte 18");
  EXPECT_EQ(Base64Decode("a+b", Base64::kRawURL).error().text(), "illegal base64 data at input byte 1");
  // One character carries six bits, too few for a byte.
  EXPECT_EQ(Base64Decode("Q", Base64::kRawURL).error().text(), "illegal base64 data at input byte 0");
  // URL-safe or unpadded text is not standard text.
  EXPECT_FALSE(Base64Decode("-_8B", Base64::kStd));
  EXPECT_EQ(Str(*Base64Decode("-_8B", Base64::kURL)), "\xfb\xff\x01");
}

TEST(EncodingTest, Hex) {
  EXPECT_EQ(HexEncode(std::string("\xde\xad\xbe\xef", 4)), "deadbeef");
  EXPECT_EQ(Str(*HexDecode("DEADbeef")), "\xde\xad\xbe\xef");
  EXPECT_EQ(Str(*HexDecode("")), "");
  struct Bad {
    std::string in;
    const char* err;
  };
  // A bad digit is reported ahead of odd length: "abz" has both problems and the text names 'z'.
  const Bad bad[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"}, {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},   {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"a\n", "encoding/hex: invalid byte: U+000A"},    {"a\xe4", "encoding/hex: invalid byte: U+00E4 '\xc3\xa4'"},
  };
  for (const Bad& b : bad) {
    Result<Bytes> r = HexDecode(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().text(), b.err);
  }
}

}  // namespace
}  // namespace kavri::base
