/*
 * Creates, stores and uses an Ed25519 key pair held as 64 bytes. Generate draws the seed from
 * OpenSSL's random source and derives the public half from it, while Save and Load carry the bytes
 * to and from a base64 text file. Sign rebuilds the OpenSSL key from the seed, signs the text laid
 * out by ProofPayload and returns base64, which Verify checks against a payload supplied by its
 * caller. Verify reports any failure as plain false; the other fallible functions return an error.
 */
#include "internal/machinekey/machinekey.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/crypto/openssl_error.h"

namespace kavri::machinekey {
namespace {

// Lets a unique_ptr release the OpenSSL object on every return path, early error returns included.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The key pair for a 32-byte seed; null only when memory runs out.
PkeyPtr FromSeed(std::span<const uint8_t> seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// The length prefix fixes where a field ends, whatever it contains: "ab" and "c" give "2:ab1:c",
// while "a" and "bc" give "1:a2:bc".
void AppendField(std::string& out, std::string_view field) {
  fmt::format_to(std::back_inserter(out), "{}:", field.size());
  out.append(field);
}

}  // namespace

std::string Key::PublicText() const { return base::Base64Encode(Public()); }

base::Result<Key> Generate() {
  Key key;
  // Only 1 means success; on any other result the buffer must not be used as a seed.
  if (RAND_bytes(key.bytes.data(), 32) != 1) {
    return base::Fail(base::Wrap(crypto::OpenSSLError("RAND_bytes"), "machinekey: generate"));
  }
  PkeyPtr pkey = FromSeed(std::span(key.bytes).first<32>());
  // OpenSSL reads this as the room available and overwrites it with the length written, so it is
  // checked again afterwards.
  size_t len = kPublicKeySize;
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.bytes.data() + 32, &len) != 1 || len != kPublicKeySize) {
    return base::Fail(base::Wrap(crypto::OpenSSLError("ed25519"), "machinekey: generate"));
  }
  return key;
}

// A machine key file is a few lines of text.
constexpr size_t kMaxKeyFileBytes = 64u << 10;

base::Result<std::optional<Key>> Load(const std::string& path) {
  auto data = base::ReadRegularFile(path, kMaxKeyFileBytes);
  if (!data) {
    // A missing file is a normal outcome, kept apart from a file that exists but cannot be read.
    if (base::IsNotExist(data.error())) return std::optional<Key>();
    return base::Fail(base::Wrapf(data.error(), "machinekey: read {}", path));
  }
  auto raw = base::Base64Decode(base::TrimSpace(*data));
  if (!raw) return base::Fail(base::Wrapf(raw.error(), "machinekey: decode {}", path));
  // Valid base64 of the wrong length stops here, for example a file holding just the 32-byte
  // public key. The copy below relies on this check to stay within the array.
  if (raw->size() != kKeySize) {
    return base::Failf("machinekey: {}: expected {} bytes, got {}", path, kKeySize, raw->size());
  }
  Key key;
  std::copy(raw->begin(), raw->end(), key.bytes.begin());
  return std::optional<Key>(key);
}

base::Status Save(const std::string& path, std::span<const uint8_t> key) {
  // Checked before anything touches the disk, so a refused key leaves no directory behind.
  if (key.size() != kKeySize) return base::Failf("machinekey: refusing to save malformed key");
  std::string dir = base::DirPath(path);
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Fail(base::Wrapf(st.error(), "machinekey: mkdir {}", dir));
  }
  if (auto st = base::WriteFileAtomic(path, base::Base64Encode(key) + "\n", 0600); !st) {
    return base::Fail(base::WrapSaveError(st.error(), "machinekey"));
  }
  return base::Ok();
}

// The field order and number format are part of what is signed, so changing either makes existing
// proofs fail. An empty field still appears, as "0:".
std::string ProofPayload(std::string_view machine_public, std::string_view binding, std::string_view tunnel_public,
                         const base::Time& issued_at) {
  // Whole seconds since the epoch, whatever the time's zone.
  int64_t secs = issued_at.Unix();
  std::string out;
  AppendField(out, machine_public);
  AppendField(out, binding);
  AppendField(out, tunnel_public);
  AppendField(out, fmt::format("{}", secs));
  return out;
}

base::Result<std::string> Sign(const Key& key, std::string_view machine_public, std::string_view binding,
                               std::string_view tunnel_public, const base::Time& issued_at) {
  std::string payload = ProofPayload(machine_public, binding, tunnel_public, issued_at);
  PkeyPtr pkey = FromSeed(std::span(key.bytes).first<32>());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 64> sig{};
  size_t sig_len = sig.size();
  // The digest argument is null because Ed25519 does its own hashing, and the whole payload goes
  // through the one-shot call because OpenSSL offers no piecewise signing for this key type.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sig_len, reinterpret_cast<const uint8_t*>(payload.data()),
                     payload.size()) != 1) {
    return base::Fail(base::Wrap(crypto::OpenSSLError("ed25519"), "machinekey: sign"));
  }
  return base::Base64Encode(std::span(sig).first(sig_len));
}

bool Verify(std::span<const uint8_t> public_key, std::string_view payload, std::string_view proof) {
  if (public_key.size() != kPublicKeySize) return false;
  auto sig = base::Base64Decode(proof);
  if (!sig || sig->size() != 64) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Each step needs the one before it, so the chain stops at the first failure. The results are
  // compared with 1 because OpenSSL may also return negative values for errors.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const uint8_t*>(sig->data()), sig->size(),
                             reinterpret_cast<const uint8_t*>(payload.data()), payload.size()) == 1;
  // A failed check leaves entries in the thread's OpenSSL error queue; clearing them keeps them
  // out of a later, unrelated error report.
  ERR_clear_error();
  return ok;
}

}  // namespace kavri::machinekey
