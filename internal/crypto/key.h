// The tunnel's X25519 key pair: the device's WireGuard identity.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kavri::crypto {

inline constexpr size_t kKeySize = 32;

// The public half of a tunnel key pair. A plain value compared bytewise;
// the all-zero value stands for "no key".
struct PublicKey {
  std::array<uint8_t, kKeySize> bytes{};

  bool IsZero() const;
  // Standard base64 with padding: 44 characters ending in "=".
  std::string Base64() const;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;
};

// An X25519 private key. A plain value compared bytewise; the all-zero
// value stands for "no key".
struct PrivateKey {
  std::array<uint8_t, kKeySize> bytes{};

  bool IsZero() const;
  // The X25519 product of this scalar with the base point 9. The scalar is
  // clamped on the way in, so an unclamped key gives the same result as its
  // clamped form.
  PublicKey Public() const;
  // Standard base64 with padding: 44 characters ending in "=".
  std::string Base64() const;
  friend bool operator==(const PrivateKey&, const PrivateKey&) = default;
};

// A fresh private key from the cryptographic random source, clamped as
// X25519 requires. Fails with "read random: %w".
base::Result<PrivateKey> GenerateKey();

// Clears the three low bits of byte 0 and the top bit of byte 31, and sets
// the second-highest bit of byte 31.
void Clamp(std::span<uint8_t, kKeySize> scalar);

// Parses the 44-character standard base64 text of a public key:
// "base64 decode: %w" or "public key must be 32 bytes".
base::Result<PublicKey> ParsePublicKey(std::string_view text);

}  // namespace kavri::crypto
