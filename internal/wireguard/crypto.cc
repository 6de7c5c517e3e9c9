#include "internal/wireguard/crypto.h"

#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

namespace kavri::wireguard {
namespace {

// Algorithms are fetched once; fetching per call costs a lock and a lookup.
const EVP_MD* Blake2sMd() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) abort();
    return m;
  }();
  return md;
}

EVP_MAC* Blake2sMacAlg() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (m == nullptr) abort();
    return m;
  }();
  return mac;
}

const EVP_CIPHER* ChaChaPoly() {
  static EVP_CIPHER* c = [] {
    EVP_CIPHER* x = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (x == nullptr) abort();
    return x;
  }();
  return c;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One context per thread: the data path reuses it for every packet.
EVP_MD_CTX* ThreadMdCtx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

void Nonce(uint64_t counter, uint8_t out[12]) {
  memset(out, 0, 4);
  for (int i = 0; i < 8; i++) out[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) abort();
  }
};
void EnsureSodium() { static SodiumInit init; }

}  // namespace

Hash Blake2s(Bytes a, Bytes b, Bytes c) {
  Hash out{};
  EVP_MD_CTX* ctx = ThreadMdCtx();
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx, Blake2sMd(), nullptr) != 1 || EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 || EVP_DigestUpdate(ctx, c.data(), c.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) {
    abort();  // only fails on allocation failure inside OpenSSL
  }
  return out;
}

Mac Blake2sMac(Bytes key, Bytes data) {
  Mac out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMacAlg());
  if (ctx == nullptr) abort();
  size_t size = kMacLen;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  size_t len = 0;
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 || EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != kMacLen) {
    abort();
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

Hash HmacBlake2s(Bytes key, Bytes data) {
  constexpr size_t kBlock = 64;
  uint8_t k[kBlock] = {};
  if (key.size() > kBlock) {
    Hash h = Blake2s(key);
    memcpy(k, h.data(), h.size());
  } else if (!key.empty()) {
    memcpy(k, key.data(), key.size());
  }
  uint8_t ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; i++) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  Hash inner = Blake2s(Bytes(ipad, kBlock), data);
  Hash out = Blake2s(Bytes(opad, kBlock), inner);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  return out;
}

void Kdf(const Hash& key, Bytes input, Hash* t1, Hash* t2, Hash* t3) {
  Hash t0 = HmacBlake2s(key, input);
  uint8_t buf[kHashLen + 1];
  if (t1 == nullptr) return;
  buf[0] = 1;
  *t1 = HmacBlake2s(t0, Bytes(buf, 1));
  if (t2 != nullptr) {
    memcpy(buf, t1->data(), kHashLen);
    buf[kHashLen] = 2;
    *t2 = HmacBlake2s(t0, Bytes(buf, sizeof buf));
    if (t3 != nullptr) {
      memcpy(buf, t2->data(), kHashLen);
      buf[kHashLen] = 3;
      *t3 = HmacBlake2s(t0, Bytes(buf, sizeof buf));
    }
  }
  OPENSSL_cleanse(t0.data(), t0.size());
  OPENSSL_cleanse(buf, sizeof buf);
}

// X25519 comes from libsodium: OpenSSL's EVP form makes a key object (and
// derives its public key) for every call, twice the work, and a handshake
// initiation to each of a large mesh's silent peers every few seconds
// makes that most of an idle agent's CPU.
Key PublicFromPrivate(const Key& private_key) {
  EnsureSodium();
  Key pub{};
  if (crypto_scalarmult_base(pub.data(), private_key.data()) != 0) abort();
  return pub;
}

Key NewPrivateKey() {
  Key k{};
  RandomBytes(k);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

bool X25519(const Key& private_key, const Key& public_key, Key* shared) {
  EnsureSodium();
  // libsodium refuses a low-order point and an all-zero result itself; the
  // check below keeps that guarantee explicit.
  if (crypto_scalarmult(shared->data(), private_key.data(), public_key.data()) != 0) {
    shared->fill(0);
    return false;
  }
  return !IsZero(*shared);
}

namespace {

// A thread's ChaCha20-Poly1305 context for one direction and the key it
// holds. The data path seals (or opens) packet after packet with the same
// session key, so the context is keyed once and then only given the next
// nonce: no provider context freed and made again, no key set up, per
// packet.
// Four words compared without a branch on the bytes.
bool SameKey(const Key& a, const Key& b) {
  uint64_t x[4], y[4];
  memcpy(x, a.data(), sizeof x);
  memcpy(y, b.data(), sizeof y);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}

struct AeadCtx {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx{EVP_CIPHER_CTX_new()};
  Key key{};
  bool keyed = false;

  ~AeadCtx() { OPENSSL_cleanse(key.data(), key.size()); }

  // Readies the context for one message under `key` and `nonce`.
  bool Begin(bool encrypt, const Key& k, const uint8_t nonce[12]) {
    if (ctx == nullptr) return false;
    auto init = encrypt ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
    if (keyed && SameKey(key, k)) {
      if (init(ctx.get(), nullptr, nullptr, nonce, nullptr) == 1) return true;
    }
    keyed = false;
    if (init(ctx.get(), ChaChaPoly(), k.data(), nonce, nullptr) != 1) return false;
    key = k;
    keyed = true;
    return true;
  }
};

AeadCtx& ThreadSealCtx() {
  thread_local AeadCtx ctx;
  return ctx;
}
AeadCtx& ThreadOpenCtx() {
  thread_local AeadCtx ctx;
  return ctx;
}

}  // namespace

bool AeadSeal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out) {
  AeadCtx& a = ThreadSealCtx();
  uint8_t nonce[12];
  Nonce(counter, nonce);
  if (!a.Begin(/*encrypt=*/true, key, nonce)) return false;
  EVP_CIPHER_CTX* ctx = a.ctx.get();
  int len = 0;
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    a.keyed = false;
    return false;
  }
  int n = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    a.keyed = false;
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx, out + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, out + plaintext.size()) != 1) {
    a.keyed = false;
    return false;
  }
  return true;
}

bool AeadOpen(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out) {
  if (ciphertext.size() < kAeadTagLen) return false;
  size_t plain_len = ciphertext.size() - kAeadTagLen;
  AeadCtx& a = ThreadOpenCtx();
  uint8_t nonce[12];
  Nonce(counter, nonce);
  uint8_t tag[kAeadTagLen];
  memcpy(tag, ciphertext.data() + plain_len, kAeadTagLen);
  if (!a.Begin(/*encrypt=*/false, key, nonce)) return false;
  EVP_CIPHER_CTX* ctx = a.ctx.get();
  int len = 0;
  // A forged packet fails only at the tag; the context stays keyed. Any
  // other failure drops the key so the next call starts afresh.
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    a.keyed = false;
    return false;
  }
  int n = 0;
  if (plain_len > 0 && EVP_DecryptUpdate(ctx, out, &n, ciphertext.data(), static_cast<int>(plain_len)) != 1) {
    a.keyed = false;
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, tag) != 1) {
    a.keyed = false;
    return false;
  }
  return EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
}

bool XAeadSeal(const Key& key, const std::array<uint8_t, kXNonceLen>& nonce, Bytes plaintext, Bytes ad, uint8_t* out) {
  EnsureSodium();
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                                    nullptr, nonce.data(), key.data()) == 0;
}

bool XAeadOpen(const Key& key, const std::array<uint8_t, kXNonceLen>& nonce, Bytes ciphertext, Bytes ad, uint8_t* out) {
  EnsureSodium();
  if (ciphertext.size() < kAeadTagLen) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, ciphertext.data(), ciphertext.size(), ad.data(),
                                                    ad.size(), nonce.data(), key.data()) == 0;
}

void RandomBytes(std::span<uint8_t> out) {
  EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

uint32_t RandomUniform(uint32_t upper) {
  EnsureSodium();
  return upper == 0 ? 0 : randombytes_uniform(upper);
}

bool ConstantTimeEqual(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsZero(Bytes a) {
  uint8_t acc = 0;
  for (uint8_t b : a) acc |= b;
  return acc == 0;
}

void SecureZero(std::span<uint8_t> a) { OPENSSL_cleanse(a.data(), a.size()); }

}  // namespace kavri::wireguard
