/*
 * Turns PEM text into DER blocks, certificates and checked TLS key pairs. DecodePEM does the
 * splitting for both ValidCAPEM and X509KeyPair, and ParseCertificate turns one block into an X509
 * object. The functions clear OpenSSL's error queue after calls that may fail, so that a stale
 * entry is not blamed on later work in the same thread.
 */
#include "internal/certstore/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kavri::certstore {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The space in the suffix matters: "RSA PRIVATE KEY" matches, "XPRIVATE KEY" does not.
bool IsPrivateKeyType(std::string_view type) { return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY"); }

// The type list as Go prints a slice of strings: [A B].
std::string TypeList(const std::vector<std::string>& types) { return fmt::format("[{}]", fmt::join(types, " ")); }

}  // namespace

std::vector<PEMBlock> DecodePEM(std::string_view text) {
  std::vector<PEMBlock> blocks;
  if (text.empty()) return blocks;
  // The BIO reads the caller's memory without copying it, so text must stay valid until the loop
  // ends.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    // PEM_read_bio allocates all three buffers on success and leaves freeing them to the caller,
    // so they start as null in every round.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // The bytes are copied into the block before the OpenSSL buffers are freed below.
    blocks.push_back(PEMBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The loop ends on "no start line" or a malformed block; neither is an
  // error for a reader that takes what it finds.
  ERR_clear_error();
  return blocks;
}

X509Ptr ParseCertificate(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past the bytes it used, which is what lets the next check find trailing data.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the certificate make it unparseable, as in Go.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

bool ValidCAPEM(std::string_view pem) {
  bool any = false;
  for (const PEMBlock& block : DecodePEM(pem)) {
    if (block.type != "CERTIFICATE") continue;
    X509Ptr cert = ParseCertificate(block.bytes);
    // X509_check_ca is non-zero for a certificate with basicConstraints
    // CA:TRUE (and for old v1 roots); require the extension itself.
    if (!cert || (X509_get_extension_flags(cert.get()) & EXFLAG_CA) == 0) return false;
    any = true;
  }
  // Still false when the text held no CERTIFICATE block, so empty or key-only input is refused.
  return any;
}

// The checks run in a fixed order: certificate blocks, key block, leaf, key, key type, key match.
// The first failure decides the error, so reordering them changes the messages callers see.
base::Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  std::vector<std::string> skipped;
  for (PEMBlock& block : DecodePEM(cert_pem)) {
    if (block.type == "CERTIFICATE") {
      pair.Certificate.push_back(std::move(block.bytes));
    } else {
      skipped.push_back(block.type);
    }
  }
  if (pair.Certificate.empty()) {
    if (skipped.empty()) return base::Failf("tls: failed to find any PEM data in certificate input");
    // The hint about switched inputs needs a lone key block; a key next to some other block gets
    // the general message with the type list.
    if (skipped.size() == 1 && IsPrivateKeyType(skipped[0])) {
      return base::Failf(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return base::Failf(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: {}",
        TypeList(skipped));
  }

  skipped.clear();
  const PEMBlock* key_block = nullptr;
  // key_block points into this vector, so it must live until the key is parsed.
  std::vector<PEMBlock> key_blocks = DecodePEM(key_pem);
  for (const PEMBlock& block : key_blocks) {
    if (IsPrivateKeyType(block.type)) {
      key_block = &block;
      break;
    }
    skipped.push_back(block.type);
  }
  if (key_block == nullptr) {
    if (skipped.empty()) return base::Failf("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return base::Failf("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return base::Failf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: {}",
        TypeList(skipped));
  }

  // Only the leaf is parsed; the rest of the chain is carried as raw DER.
  X509Ptr leaf = ParseCertificate(pair.Certificate.front());
  if (!leaf) return base::Failf("x509: malformed certificate");

  const unsigned char* p = reinterpret_cast<const unsigned char*>(key_block->bytes.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->bytes.size()));
  ERR_clear_error();
  if (key == nullptr) return base::Failf("tls: failed to parse private key");
  // Ownership passes at once, so the error returns below free the key; the raw pointer is still
  // used for the comparisons.
  pair.PrivateKey.reset(key, PkeyFree());

  EVP_PKEY* leaf_pub = X509_get0_pubkey(leaf.get());
  if (leaf_pub == nullptr) return base::Failf("tls: failed to parse certificate public key");
  // Without this test, keys of different types would be reported as a plain mismatch, because
  // EVP_PKEY_eq also returns something other than 1 for them.
  if (EVP_PKEY_get_base_id(leaf_pub) != EVP_PKEY_get_base_id(key)) {
    return base::Failf("tls: private key type does not match public key type");
  }
  if (EVP_PKEY_eq(leaf_pub, key) != 1) {
    ERR_clear_error();
    return base::Failf("tls: private key does not match public key");
  }
  pair.Leaf.reset(leaf.release(), X509Free());
  return pair;
}

}  // namespace kavri::certstore
