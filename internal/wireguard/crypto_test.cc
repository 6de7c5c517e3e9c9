/*
 * Checks the primitives against published vectors, OpenSSL's own HMAC and direct libsodium calls,
 * so that a mistake made alike in sealing and opening still shows. Beyond single calls, it covers
 * state that outlives a call: the AEAD contexts each thread keeps keyed, and batches in which many
 * messages are handled together. The tampering cases matter as much as the matching ones, because
 * a wrong key, counter, tag or associated data has to be refused.
 */
#include "internal/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace kavri::wireguard {
namespace {

std::vector<uint8_t> Unhex(std::string_view h) { return *base::HexDecode(h); }
// Expects exactly 64 hex digits: fewer would leave the tail of k unset, and more would write past
// its end.
Key KeyOf(std::string_view h) {
  Key k;
  auto b = Unhex(h);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}
Bytes Str(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(CryptoTest, Blake2sKnownAnswer) {
  EXPECT_EQ(base::HexEncode(Blake2s(Str("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Inputs are concatenated.
  EXPECT_EQ(Blake2s(Str("a"), Str("b"), Str("c")), Blake2s(Str("abc")));
}

TEST(CryptoTest, HmacMatchesOpenSslHmacOverBlake2s) {
  // The lengths straddle the 64-byte block: up to 64 the key is padded with zeros, while 65 and
  // 100 are hashed down to 32 bytes first.
  for (size_t key_len : {0, 16, 32, 64, 65, 100}) {
    std::vector<uint8_t> key(key_len, 0x5a);
    auto data = Str("the quick brown fox");
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // An empty vector may return a null pointer, which EVP_MAC_init takes as no key given rather
    // than as a key of length 0.
    uint8_t keybuf[1] = {0};
    ASSERT_EQ(EVP_MAC_init(ctx, key.empty() ? keybuf : key.data(), key.size(), params), 1);
    ASSERT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
    Hash want;
    size_t len = 0;
    ASSERT_EQ(EVP_MAC_final(ctx, want.data(), &len, want.size()), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    EXPECT_EQ(HmacBlake2s(key, data), want) << "key length " << key_len;
  }
}

TEST(CryptoTest, KdfChainsItsOutputs) {
  Hash key = Blake2s(Str("key"));
  Hash t1, t2, t3;
  Kdf(key, Str("input"), &t1, &t2, &t3);
  // Rebuilds the chain by hand: each later output is the HMAC under t0 of the previous output
  // followed by its index, 33 bytes in all.
  Hash t0 = HmacBlake2s(key, Str("input"));
  uint8_t one = 1;
  EXPECT_EQ(t1, HmacBlake2s(t0, Bytes(&one, 1)));
  std::vector<uint8_t> in2(t1.begin(), t1.end());
  in2.push_back(2);
  EXPECT_EQ(t2, HmacBlake2s(t0, in2));
  std::vector<uint8_t> in3(t2.begin(), t2.end());
  in3.push_back(3);
  EXPECT_EQ(t3, HmacBlake2s(t0, in3));
  // With t2 and t3 null the chain stops early, which must not change t1.
  Hash only;
  Kdf(key, Str("input"), &only);
  EXPECT_EQ(only, t1);
}

TEST(CryptoTest, X25519KnownAnswerAndLowOrderPoints) {
  // RFC 7748, section 6.1.
  Key alice = KeyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = KeyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(base::HexEncode(PublicFromPrivate(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key shared;
  ASSERT_TRUE(X25519(alice, PublicFromPrivate(bob), &shared));
  EXPECT_EQ(base::HexEncode(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // The all-zero point gives an all-zero secret, which is refused.
  EXPECT_FALSE(X25519(alice, Key{}, &shared));
}

TEST(CryptoTest, AeadMatchesLibsodiumAndRefusesTampering) {
  Key key = Blake2s(Str("aead key"));
  std::vector<uint8_t> plain(100, 0x42);
  std::vector<uint8_t> ad = {1, 2, 3};
  // Eight different bytes, so that a wrong byte order in the nonce cannot pass unnoticed.
  uint64_t counter = 0x0102030405060708;
  std::vector<uint8_t> sealed(plain.size() + kAeadTagLen);
  ASSERT_TRUE(AeadSeal(key, counter, plain, ad, sealed.data()));

  // Four zero bytes, then the counter with its lowest byte, 8, first.
  uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<uint8_t> want(plain.size() + kAeadTagLen);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(want.data(), &len, plain.data(), plain.size(), ad.data(), ad.size(),
                                            nullptr, nonce, key.data());
  EXPECT_EQ(sealed, want);

  std::vector<uint8_t> opened(plain.size());
  ASSERT_TRUE(AeadOpen(key, counter, sealed, ad, opened.data()));
  EXPECT_EQ(opened, plain);
  // The refusals differ in what is wrong: the counter, the missing associated data, a changed
  // ciphertext byte, and an input of 15 bytes, shorter than the tag.
  EXPECT_FALSE(AeadOpen(key, counter + 1, sealed, ad, opened.data()));
  EXPECT_FALSE(AeadOpen(key, counter, sealed, {}, opened.data()));
  sealed[5] ^= 1;
  EXPECT_FALSE(AeadOpen(key, counter, sealed, ad, opened.data()));
  EXPECT_FALSE(AeadOpen(key, counter, Bytes(sealed.data(), 15), ad, opened.data()));

  // In place, and with nothing to encrypt (a keepalive).
  std::vector<uint8_t> buf(plain);
  // Grown before sealing, because the tag is written right behind the plaintext and growing may
  // move the buffer.
  buf.resize(plain.size() + kAeadTagLen);
  ASSERT_TRUE(AeadSeal(key, 7, Bytes(buf.data(), plain.size()), {}, buf.data()));
  ASSERT_TRUE(AeadOpen(key, 7, buf, {}, buf.data()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
  uint8_t tag[kAeadTagLen];
  // An empty message seals to its 16-byte tag alone, and opening it writes no plaintext, so a null
  // output will do.
  ASSERT_TRUE(AeadSeal(key, 9, {}, {}, tag));
  EXPECT_TRUE(AeadOpen(key, 9, Bytes(tag, sizeof tag), {}, nullptr));
}

// The thread's AEAD contexts keep their key between calls: a run of calls
// that changes key, counter, length and associated data, with failed opens
// among them, must give exactly what a fresh implementation gives.
TEST(CryptoTest, AeadKeptContextsMatchLibsodiumAcrossKeyChangesAndFailures) {
  Key k1 = Blake2s(Str("session one"));
  Key k2 = Blake2s(Str("session two"));
  struct Step {
    const Key* key;
    uint64_t counter;
    size_t len;
    bool with_ad;
    bool forge;  // open a tampered copy first, which must fail
  };
  // The order matters: steps 0 to 2 stay on k1, step 3 moves to k2 and step 4 returns to k1, so
  // contexts are both reused and keyed again. The counter ~0ull >> 1 is 2^63 - 1 and fills all
  // eight counter bytes of the nonce.
  const Step steps[] = {
      {&k1, 0, 1420, false, false},  {&k1, 1, 1420, false, false}, {&k1, 2, 0, false, true},
      {&k2, 0, 64, false, false},    {&k1, 3, 1420, true, false},  {&k1, 4, 1, false, true},
      {&k2, 1, 1420, false, true},   {&k2, 2, 17, true, false},    {&k1, ~0ull >> 1, 300, false, false},
      {&k1, 5, 65535, false, false},
  };
  for (size_t i = 0; i < std::size(steps); i++) {
    const Step& st = steps[i];
    SCOPED_TRACE(i);
    std::vector<uint8_t> plain(st.len);
    for (size_t j = 0; j < plain.size(); j++) plain[j] = static_cast<uint8_t>(j * 7 + i);
    std::vector<uint8_t> ad;
    if (st.with_ad) ad = {9, 8, 7, static_cast<uint8_t>(i)};
    uint8_t nonce[12] = {};
    for (int b = 0; b < 8; b++) nonce[4 + b] = static_cast<uint8_t>(st.counter >> (8 * b));
    std::vector<uint8_t> want(st.len + kAeadTagLen);
    unsigned long long wlen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(want.data(), &wlen, plain.data(), plain.size(), ad.data(), ad.size(),
                                              nullptr, nonce, st.key->data());

    std::vector<uint8_t> sealed(st.len + kAeadTagLen);
    ASSERT_TRUE(AeadSeal(*st.key, st.counter, plain, ad, sealed.data()));
    EXPECT_EQ(sealed, want);
    // One spare byte keeps data() from being null in the zero-length step.
    std::vector<uint8_t> opened(st.len + 1);
    if (st.forge) {
      std::vector<uint8_t> bad = sealed;
      // The middle byte is ciphertext for a long message (718 of 1436) but part of the tag for a
      // short one (8 of 16 when the plaintext is empty), so both kinds of damage are tried.
      bad[bad.size() / 2] ^= 0x80;
      EXPECT_FALSE(AeadOpen(*st.key, st.counter, bad, ad, opened.data()));
    }
    // The other key under the same counter does not open it either.
    EXPECT_FALSE(AeadOpen(st.key == &k1 ? k2 : k1, st.counter, sealed, ad, opened.data()));
    // The refused open just before left this thread's context on the other key, so success here
    // needs it to be keyed again.
    ASSERT_TRUE(AeadOpen(*st.key, st.counter, sealed, ad, opened.data()));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened.begin()));
  }
}

// Batches mix sessions, counters past 32 bits and every length class (empty,
// inside one block, block edges, a full 1420-byte MTU, longer than the vector
// path takes), in batch sizes around the vector lanes and chunks. Each
// message must equal libsodium's, open again, and a forged one must fail
// alone. Runs on the vector path where this CPU has it, and on the plain one.
class AeadBatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !AeadBatchVectorized()) GTEST_SKIP() << "no AVX-512 IFMA on this CPU";
    AeadBatchForcePortable(!GetParam());
  }
  // Lifts the forced path, so that the choice made for one instance does not carry over into later
  // tests.
  void TearDown() override { AeadBatchForcePortable(false); }
};

TEST_P(AeadBatchTest, MatchesLibsodiumAndRefusesForgeriesOneByOne) {
  const Key keys[3] = {Blake2s(Str("batch one")), Blake2s(Str("batch two")), Blake2s(Str("batch three"))};
  const size_t lens[] = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1000, 1419, 1420, 1424, 1440, 65535, 65537};
  for (size_t batch : {1, 7, 8, 9, 16, 17, 33, 70}) {
    SCOPED_TRACE(batch);
    std::vector<std::vector<uint8_t>> plains(batch), bufs(batch);
    std::vector<AeadJob> jobs(batch);
    for (size_t i = 0; i < batch; i++) {
      // 7 shares no factor with the 18 lengths, so any 18 messages in a row meet all of them, and
      // adding the batch size shifts the start. A batch of 8 begins with 127, 1440 and 17.
      size_t len = lens[(i * 7 + batch) % std::size(lens)];
      plains[i].resize(len);
      for (size_t b = 0; b < len; b++) plains[i][b] = static_cast<uint8_t>(b * 31 + i * 3 + batch);
      bufs[i] = plains[i];
      bufs[i].resize(len + kAeadTagLen);
      // The job points into bufs[i], which therefore must not be resized from here on. The low
      // counter word starts 16 short of wrapping: message 16 gets exactly 1 << 32, which tests the
      // carry into the upper word.
      jobs[i] = {.key = &keys[i % 3],
                 .counter = (uint64_t{i % 4} << 32) + 0xfffffff0u + i,
                 .data = bufs[i].data(),
                 .len = len};
    }
    AeadSealBatch(jobs);
    for (size_t i = 0; i < batch; i++) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(jobs[i].ok);
      uint8_t nonce[12] = {};
      for (int b = 0; b < 8; b++) nonce[4 + b] = static_cast<uint8_t>(jobs[i].counter >> (8 * b));
      std::vector<uint8_t> want(plains[i].size() + kAeadTagLen);
      unsigned long long wlen = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(want.data(), &wlen, plains[i].data(), plains[i].size(), nullptr, 0,
                                                nullptr, nonce, jobs[i].key->data());
      ASSERT_EQ(bufs[i], want);
    }
    // Forge every third message: in its bytes, in its tag, or by another
    // session's key.
    std::vector<bool> forged(batch);
    // Message 0 gets a flipped middle byte, 3 a flipped last tag byte, 6 the wrong key, and 9
    // starts over. The two after each stay intact, so forged and good messages share a batch.
    for (size_t i = 0; i < batch; i += 3) {
      forged[i] = true;
      switch ((i / 3) % 3) {
        case 0:
          bufs[i][bufs[i].size() / 2] ^= 0x20;
          break;
        case 1:
          bufs[i].back() ^= 1;
          break;
        default:
          jobs[i].key = &keys[(i + 1) % 3];
      }
    }
    // Sealing left every flag true; clearing them means that a true flag afterwards was set by the
    // open.
    for (AeadJob& j : jobs) j.ok = false;
    AeadOpenBatch(jobs);
    for (size_t i = 0; i < batch; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(jobs[i].ok, !forged[i]);
      // The bytes of a failed message are unspecified, so only intact ones are compared.
      if (!forged[i]) {
        EXPECT_TRUE(std::equal(plains[i].begin(), plains[i].end(), bufs[i].begin()));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, AeadBatchTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Vector" : "Plain"; });

TEST(CryptoTest, XAeadRoundTripAndTampering) {
  Key key = Blake2s(Str("cookie key"));
  std::array<uint8_t, kXNonceLen> nonce{};
  nonce[23] = 9;
  Mac cookie{};
  cookie.fill(0x33);
  uint8_t ad[16] = {7};
  // 16 bytes of cookie and 16 of tag.
  uint8_t sealed[32];
  ASSERT_TRUE(XAeadSeal(key, nonce, cookie, Bytes(ad, 16), sealed));
  Mac out{};
  ASSERT_TRUE(XAeadOpen(key, nonce, Bytes(sealed, 32), Bytes(ad, 16), out.data()));
  EXPECT_EQ(out, cookie);
  // The associated data is not part of the sealed bytes, yet changing one bit of it must make the
  // open fail; this is what ties a cookie reply to one MAC1.
  ad[0] ^= 1;
  EXPECT_FALSE(XAeadOpen(key, nonce, Bytes(sealed, 32), Bytes(ad, 16), out.data()));
}

}  // namespace
}  // namespace kavri::wireguard
