/*
 * Generates, derives and parses X25519 keys, using OpenSSL for the random bytes and the curve
 * arithmetic. GenerateKey clamps what it draws, and Public derives the matching public key on each
 * call without storing it.
 */
#include "internal/crypto/key.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "internal/base/encoding.h"
#include "internal/crypto/openssl_error.h"

namespace kavri::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

bool AllZero(const std::array<uint8_t, kKeySize>& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

}  // namespace

bool PublicKey::IsZero() const { return AllZero(bytes); }
bool PrivateKey::IsZero() const { return AllZero(bytes); }

std::string PublicKey::Base64() const { return base::Base64Encode(bytes); }
std::string PrivateKey::Base64() const { return base::Base64Encode(bytes); }

// The masks leave byte 31 between 64 and 127: 0xFF becomes 0x7F and 0x00 becomes 0x40. Clamping
// twice changes nothing more.
void Clamp(std::span<uint8_t, kKeySize> scalar) {
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
}

PublicKey PrivateKey::Public() const {
  PublicKey pub;
  // OpenSSL clamps the scalar itself; creating the key and reading its
  // public half fail only when memory runs out, which leaves the zero key.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
  if (!pkey) return pub;
  size_t len = pub.bytes.size();
  // len goes in as the buffer size and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.bytes.data(), &len) != 1 || len != kKeySize) {
    pub.bytes.fill(0);
  }
  return pub;
}

base::Result<PrivateKey> GenerateKey() {
  PrivateKey key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    // The OpenSSL error is fetched before any other OpenSSL call can change the queue.
    return base::Fail(base::Wrap(OpenSSLError("RAND_bytes"), "read random"));
  }
  Clamp(key.bytes);
  return key;
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "base64 decode"));
  // This must precede the copy, which would otherwise overrun or only partly fill the 32-byte
  // array.
  if (raw->size() != kKeySize) return base::Failf("public key must be 32 bytes");
  PublicKey pub;
  std::copy(raw->begin(), raw->end(), pub.bytes.begin());
  return pub;
}

}  // namespace kavri::crypto
