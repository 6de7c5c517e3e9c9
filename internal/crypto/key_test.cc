/*
 * Tests key derivation against published vectors, the clamping of generated keys, and the base64
 * text form in both directions. The hex helpers turn vectors into keys and keys back into
 * comparable text, so a failure prints readable values.
 */
#include "internal/crypto/key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/base/encoding.h"

namespace kavri::crypto {
namespace {

// Meant for 64-digit literals, which give exactly 32 bytes; the size check does not stop the copy
// below it.
PrivateKey PrivFromHex(std::string_view hex) {
  auto raw = base::HexDecode(hex);
  EXPECT_TRUE(raw.has_value());
  PrivateKey k;
  EXPECT_EQ(raw->size(), k.bytes.size());
  std::copy(raw->begin(), raw->end(), k.bytes.begin());
  return k;
}

std::string Hex(const PublicKey& k) { return base::HexEncode(k.bytes); }

// RFC 7748: the base-point multiplications of section 6.1 (Alice and Bob)
// and the first iteration of section 5.2 (k = u = 9). None of the scalars
// is clamped, so these also show that Public clamps on the way in.
TEST(KeyTest, PublicMatchesRfc7748Vectors) {
  struct Case {
    const char* name;
    const char* priv;
    const char* pub;
  } cases[] = {
      {"alice", "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"bob", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
      {"iteration-1", "0900000000000000000000000000000000000000000000000000000000000000",
       "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateKey k = PrivFromHex(c.priv);
    EXPECT_EQ(Hex(k.Public()), c.pub);
    // Clamping changes the bytes but must not change the public key. For iteration-1, byte 0 goes
    // from 9 to 8 and byte 31 from 0 to 64.
    PrivateKey clamped = k;
    Clamp(clamped.bytes);
    EXPECT_EQ(Hex(clamped.Public()), c.pub) << "clamped form";
  }
}

TEST(KeyTest, GenerateKeyIsClampedAndDistinct) {
  // Starts as the zero key, so the first round also checks that the new key is not zero; later
  // rounds compare neighbouring keys.
  PrivateKey prev;
  for (int i = 0; i < 256; i++) {
    auto k = GenerateKey();
    ASSERT_TRUE(k.has_value()) << k.error().text();
    // Many rounds are needed because an unclamped random key would have its three low bits clear
    // one time in eight.
    EXPECT_EQ(k->bytes[0] & 7, 0);
    EXPECT_GE(k->bytes[31], 64);
    EXPECT_LE(k->bytes[31], 127);
    EXPECT_FALSE(k->IsZero());
    EXPECT_NE(*k, prev);
    EXPECT_FALSE(k->Public().IsZero());
    prev = *k;
  }
}

TEST(KeyTest, TextFormRoundTrips) {
  PrivateKey k = PrivFromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  PublicKey pub = k.Public();
  std::string text = pub.Base64();
  // Of the 32 bytes, 30 fill 40 characters, and the last two take three more plus one "=".
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  // The literal fixes the alphabet and padding, which a round trip alone would not notice if both
  // directions changed together.
  EXPECT_EQ(text, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  EXPECT_EQ(k.Base64(), "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  auto back = ParsePublicKey(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, pub);
  EXPECT_TRUE(PublicKey{}.IsZero());
  EXPECT_TRUE(PrivateKey{}.IsZero());
}

TEST(KeyTest, ParsePublicKeyErrors) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      // 44 characters that decode to 31 and to 33 bytes.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "public key must be 32 bytes"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "public key must be 32 bytes"},
      {"", "public key must be 32 bytes"},
      // URL-safe characters are not standard base64.
      {"hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=", "base64 decode: illegal base64 data at input byte 23"},
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm-=", "base64 decode: illegal base64 data at input byte 42"},
      // Unpadded.
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo", "base64 decode: illegal base64 data at input byte 40"},
  };
  // Empty text decodes without error to zero bytes, so it fails on size. In the unpadded text of
  // 43 characters the reported offset, 40, is where the incomplete last group of four begins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParsePublicKey(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.err);
  }
}

}  // namespace
}  // namespace kavri::crypto
