// OpenSSL helpers shared by the client and the server: PEM material and
// the texts of TLS failures.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kavri::httpx::tls {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Every certificate in a PEM text; an empty list when there is none.
std::vector<X509Ptr> ParseCertificates(std::string_view pem);
// The first private key in a PEM text, or null.
PkeyPtr ParsePrivateKey(std::string_view pem);

// A certificate chain and its key, checked to belong together.
struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  PkeyPtr key;
};
base::Result<KeyPair> LoadKeyPair(std::string_view cert_pem, std::string_view key_pem);

// A trust store: the system roots and/or the given certificates.
base::Result<StorePtr> MakeStore(bool system_roots, std::string_view extra_pem);

// Makes the connected socket fd the transport of ssl, for reading and
// writing (fd stays the caller's to close). Writes go out with
// MSG_NOSIGNAL: a peer that has gone makes them fail with EPIPE rather
// than raise SIGPIPE, which would end a process that does not ignore it.
base::Status SetSocket(SSL* ssl, int fd);

// Installs the key pair on ctx.
base::Status UseKeyPair(SSL_CTX* ctx, const KeyPair& kp);

// Go's text of a TLS alert: 42 -> "bad certificate".
std::string AlertText(int alert);

// The queued OpenSSL error texts, joined; clears the queue.
std::string DrainErrors();

// The subjectAltName DNS names and IP addresses of a certificate.
std::vector<std::string> DnsNames(X509* cert);
std::vector<std::string> IpAddresses(X509* cert);
std::string CommonName(X509* cert);

}  // namespace kavri::httpx::tls
