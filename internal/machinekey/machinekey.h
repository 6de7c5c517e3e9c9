// The host's long-lived Ed25519 identity, apart from its tunnel key and its
// account, and the short signed proofs made with it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/walltime.h"

namespace kavri::machinekey {

inline constexpr size_t kKeySize = 64;  // seed, then public key
inline constexpr size_t kPublicKeySize = 32;

// Purpose tags that begin the binding text of a proof. The coordination
// server knows them; they must stay the same in every program.
// Enrolment with an auth key: the tag followed by the auth key ID.
inline constexpr std::string_view kEnrollPurpose = "authkey:";
// Certificate renewal and machine hand-over: the tag and the account ID.
inline constexpr std::string_view kRenewPurpose = "renew:";
static_assert(kEnrollPurpose.size() == 8 && kRenewPurpose.size() == 6);

// An Ed25519 private key of 64 bytes: the 32-byte seed, then the 32-byte
// public key.
struct Key {
  std::array<uint8_t, kKeySize> bytes{};

  std::span<const uint8_t, kPublicKeySize> Public() const {
    return std::span<const uint8_t, kKeySize>(bytes).subspan<32, kPublicKeySize>();
  }
  // The public key in standard base64 (44 characters), as sent in
  // `machineKey`.
  std::string PublicText() const;
  friend bool operator==(const Key&, const Key&) = default;
};

// A new key from the cryptographic random source; "machinekey: generate: %w".
base::Result<Key> Generate();

// The key in the file at path; no key (and no error) when the file does not
// exist. White space around the base64 text is ignored.
base::Result<std::optional<Key>> Load(const std::string& path);

// Writes the key file atomically: standard base64 of the 64 bytes and "\n",
// mode 0600, parent directories created 0700. Any length but 64 is refused.
base::Status Save(const std::string& path, std::span<const uint8_t> key);

// The signed payload: four length-prefixed fields ("len:bytes") one after
// another: machine public key text, binding, tunnel public key text (may be
// empty) and the issue time as decimal Unix seconds.
std::string ProofPayload(std::string_view machine_public, std::string_view binding, std::string_view tunnel_public,
                         const base::Time& issued_at);

// The proof: the Ed25519 signature of ProofPayload of the same values, in
// standard base64 (88 characters).
base::Result<std::string> Sign(const Key& key, std::string_view machine_public, std::string_view binding,
                               std::string_view tunnel_public, const base::Time& issued_at);

// Whether proof (standard base64) is a valid signature of payload by the
// given 32-byte public key. For the server side and for tests.
bool Verify(std::span<const uint8_t> public_key, std::string_view payload, std::string_view proof);

}  // namespace kavri::machinekey
