// PEM blocks and X.509 key pairs, read with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kavri::certstore {

struct PEMBlock {
  std::string type;   // the word(s) after "BEGIN", e.g. "CERTIFICATE"
  std::string bytes;  // the decoded DER
};

// Every well-formed PEM block of text, in order. Text between blocks is
// skipped; an empty or PEM-less text gives an empty list.
std::vector<PEMBlock> DecodePEM(std::string_view text);

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The certificate in DER bytes; null when they do not parse.
X509Ptr ParseCertificate(std::string_view der);

// Whether every CERTIFICATE block of pem is an X.509 certificate marked as a
// CA by its basic constraints, and there is at least one. Blocks of other
// types are ignored.
bool ValidCAPEM(std::string_view pem);

// A TLS key pair: the certificate chain, leaf first, and its private key.
struct KeyPair {
  std::vector<std::string> Certificate;  // DER of each certificate
  std::shared_ptr<EVP_PKEY> PrivateKey;
  std::shared_ptr<X509> Leaf;
};

// Builds a key pair from PEM texts: every CERTIFICATE block of cert_pem
// (the first is the leaf) and the first "PRIVATE KEY" block of key_pem,
// which must match the leaf's public key ("tls: private key does not match
// public key").
base::Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace kavri::certstore
