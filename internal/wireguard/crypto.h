// The protocol's primitives: BLAKE2s hashing and MACs, HMAC-BLAKE2s and the
// HKDF built on it, X25519, ChaCha20-Poly1305 and XChaCha20-Poly1305.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kavri::wireguard {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kMacLen = 16;
inline constexpr size_t kAeadTagLen = 16;
inline constexpr size_t kXNonceLen = 24;

using Key = std::array<uint8_t, kKeyLen>;
using Hash = std::array<uint8_t, kHashLen>;
using Mac = std::array<uint8_t, kMacLen>;
using Bytes = std::span<const uint8_t>;

// BLAKE2s-256 over the concatenation of up to three inputs.
Hash Blake2s(Bytes a, Bytes b = {}, Bytes c = {});
// Keyed BLAKE2s with a 16-byte output (key of 1 to 32 bytes).
Mac Blake2sMac(Bytes key, Bytes data);
// HMAC (RFC 2104) with BLAKE2s-256 as the hash, 64-byte blocks.
Hash HmacBlake2s(Bytes key, Bytes data);
// The protocol's KDF: t0 = HMAC(key, input), t1 = HMAC(t0, 0x1),
// t2 = HMAC(t0, t1 || 0x2), t3 = HMAC(t0, t2 || 0x3). Null outputs are
// skipped (and stop the chain).
void Kdf(const Hash& key, Bytes input, Hash* t1, Hash* t2 = nullptr, Hash* t3 = nullptr);

// X25519. A private key is used as given (the function clamps internally).
Key PublicFromPrivate(const Key& private_key);
Key NewPrivateKey();
// False when the shared secret is all zeros (a low-order point).
[[nodiscard]] bool X25519(const Key& private_key, const Key& public_key, Key* shared);

// ChaCha20-Poly1305 with the nonce 32 zero bits || little-endian counter.
// `out` holds plaintext.size() + 16 bytes; in-place use (out == plaintext)
// is allowed.
[[nodiscard]] bool AeadSeal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out);
// `out` holds ciphertext.size() - 16 bytes; in place is allowed. False when
// the tag does not verify or the input is shorter than the tag.
[[nodiscard]] bool AeadOpen(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out);

// One message of a batch for AeadSealBatch and AeadOpenBatch: the AEAD
// above with no associated data, in place, the tag right after the bytes.
struct AeadJob {
  const Key* key = nullptr;
  uint64_t counter = 0;
  uint8_t* data = nullptr;  // plaintext to seal, or ciphertext to open
  size_t len = 0;           // without the tag; data has len + 16 bytes
  bool ok = false;          // set by the call: sealed, or opened and authentic
};
// Seals every job, byte for byte as AeadSeal would, sharing the
// per-message costs across the batch where the CPU allows.
void AeadSealBatch(std::span<AeadJob> jobs);
// Opens every job whose tag verifies; the bytes of one that fails are not
// to be used.
void AeadOpenBatch(std::span<AeadJob> jobs);
// Whether the batch calls take the vector path on this machine; tests can
// force the plain one.
bool AeadBatchVectorized();
void AeadBatchForcePortable(bool portable);

// XChaCha20-Poly1305 (cookie replies).
[[nodiscard]] bool XAeadSeal(const Key& key, const std::array<uint8_t, kXNonceLen>& nonce, Bytes plaintext, Bytes ad,
                             uint8_t* out);
[[nodiscard]] bool XAeadOpen(const Key& key, const std::array<uint8_t, kXNonceLen>& nonce, Bytes ciphertext, Bytes ad,
                             uint8_t* out);

void RandomBytes(std::span<uint8_t> out);
uint32_t RandomUniform(uint32_t upper);  // in [0, upper)
bool ConstantTimeEqual(Bytes a, Bytes b);
bool IsZero(Bytes a);
void SecureZero(std::span<uint8_t> a);

}  // namespace kavri::wireguard
