/*
 * Wraps OpenSSL for a TLS client and server, mainly by giving its raw objects owners and turning
 * its error queue into text. PEM text becomes certificates and a key in LoadKeyPair, which
 * UseKeyPair then installs on a context; MakeStore turns the same kind of text into trust anchors.
 * SetSocket puts a connected descriptor under an SSL object through a custom BIO method built once
 * per process. The OpenSSL error queue is state shared by calls on one thread, so functions here
 * either clear it after a failure they handle or empty it into a message with DrainErrors.
 */
#include "internal/httpx/tls_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "internal/netx/addr.h"

namespace kavri::httpx::tls {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from the caller's bytes without copying them, so data must outlive it.
BioPtr MemBio(std::string_view data) { return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer reset. This one is that BIO with send(2) and
// MSG_NOSIGNAL in its place; reading, the descriptor and the retry flags
// stay the socket BIO's own.
int NoSignalWrite(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // Stale retry flags go first, then the write flag is set only if errno from the send above means
  // "try again", such as EAGAIN. OpenSSL reports SSL_ERROR_WANT_WRITE on that flag; without it a
  // full socket buffer on a non-blocking descriptor would look like a fatal error.
  BIO_clear_retry_flags(b);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int NoSignalPuts(BIO* b, const char* text) { return NoSignalWrite(b, text, static_cast<int>(std::strlen(text))); }

const BIO_METHOD* NoSignalSocketMethod() {
  // Built on first use under the thread-safe initialisation of a local static and kept for the
  // life of the process, since live BIOs point at it. A failed build is remembered as null, which
  // SetSocket reports.
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* sock = BIO_s_socket();
    // The descriptor bit in the type lets OpenSSL find this BIO when it looks for one that holds a
    // socket, as SSL_get_fd does.
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    // The borrowed ctrl function is what answers BIO_set_fd and BIO_get_fd, so NoSignalWrite
    // depends on it to learn its descriptor.
    if (BIO_meth_set_write(m, NoSignalWrite) != 1 || BIO_meth_set_puts(m, NoSignalPuts) != 1 ||
        BIO_meth_set_read(m, BIO_meth_get_read(sock)) != 1 || BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(sock)) != 1 ||
        BIO_meth_set_create(m, BIO_meth_get_create(sock)) != 1 ||
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(sock)) != 1 ||
        BIO_meth_set_callback_ctrl(m, BIO_meth_get_callback_ctrl(sock)) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

}  // namespace

base::Status SetSocket(SSL* ssl, int fd) {
  const BIO_METHOD* method = NoSignalSocketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return base::Failf("tls: socket transport: {}", DrainErrors());
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  // The SSL object takes over the single reference, even though the BIO serves both directions, so
  // nothing is freed here. BIO_NOCLOSE above keeps the descriptor open when the SSL object later
  // frees the BIO.
  SSL_set_bio(ssl, bio, bio);
  return base::Ok();
}

// Certificates come out in the order of the text, which LoadKeyPair relies on to find the leaf.
// PEM blocks of other kinds are skipped, so a text that also holds a key works.
std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(pem);
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the read that ended the loop
  return out;
}

PkeyPtr ParsePrivateKey(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  if (!bio) return nullptr;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

base::Result<KeyPair> LoadKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair kp;
  kp.chain = ParseCertificates(cert_pem);
  if (kp.chain.empty()) return base::Fail(base::Error::New("tls: failed to find any PEM data in certificate input"));
  kp.key = ParsePrivateKey(key_pem);
  if (!kp.key) return base::Fail(base::Error::New("tls: failed to find any PEM data in key input"));
  // Only the first certificate is compared with the key, so the leaf has to lead the PEM text; the
  // rest of the chain is not checked here.
  if (X509_check_private_key(kp.chain.front().get(), kp.key.get()) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error::New("tls: private key does not match public key"));
  }
  return kp;
}

base::Result<StorePtr> MakeStore(bool system_roots, std::string_view extra_pem) {
  StorePtr store(X509_STORE_new());
  if (!store) return base::Fail(base::Error::New("tls: out of memory"));
  if (system_roots && X509_STORE_set_default_paths(store.get()) != 1) {
    ERR_clear_error();
  }
  // Without system roots the extra PEM is required: an empty text then yields no certificates and
  // fails, rather than giving a store with no anchors. With system roots an empty text skips this
  // block.
  if (!extra_pem.empty() || !system_roots) {
    auto certs = ParseCertificates(extra_pem);
    if (certs.empty()) return base::Fail(base::Error::New("tls: no certificates found in the trust anchor PEM"));
    for (auto& c : certs) {
      // The store takes its own reference, so the certificates may be released when certs goes out
      // of scope.
      if (X509_STORE_add_cert(store.get(), c.get()) != 1) ERR_clear_error();  // a duplicate is fine
    }
  }
  return store;
}

// Needs a non-empty chain, which LoadKeyPair guarantees. The context takes its own references, so
// kp stays the caller's and may be freed afterwards.
base::Status UseKeyPair(SSL_CTX* ctx, const KeyPair& kp) {
  if (SSL_CTX_use_certificate(ctx, kp.chain.front().get()) != 1 || SSL_CTX_use_PrivateKey(ctx, kp.key.get()) != 1) {
    return base::Fail(base::Errorf("tls: {}", DrainErrors()));
  }
  // Starts at 1 because the leaf is already installed, and it must be: chain certificates attach
  // to the context's current certificate. The add1 form raises the reference count; add0 would
  // take ownership and free what kp also frees.
  for (std::size_t i = 1; i < kp.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, kp.chain[i].get()) != 1) {
      return base::Fail(base::Errorf("tls: {}", DrainErrors()));
    }
  }
  return base::Ok();
}

std::string AlertText(int alert) {
  switch (alert) {
    case 0:
      return "close notify";
    case 10:
      return "unexpected message";
    case 20:
      return "bad record MAC";
    case 21:
      return "decryption failed";
    case 22:
      return "record overflow";
    case 30:
      return "decompression failure";
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 44:
      return "revoked certificate";
    case 45:
      return "expired certificate";
    case 46:
      return "unknown certificate";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown certificate authority";
    case 49:
      return "access denied";
    case 50:
      return "error decoding message";
    case 51:
      return "error decrypting message";
    case 60:
      return "export restriction";
    case 70:
      return "protocol version not supported";
    case 71:
      return "insufficient security level";
    case 80:
      return "internal error";
    case 86:
      return "inappropriate fallback";
    case 90:
      return "user canceled";
    case 100:
      return "no renegotiation";
    case 109:
      return "missing extension";
    case 110:
      return "unsupported extension";
    case 111:
      return "certificate unobtainable";
    case 112:
      return "unrecognized name";
    case 113:
      return "bad certificate status response";
    case 114:
      return "bad certificate hash value";
    case 115:
      return "unknown PSK identity";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    case 121:
      return "encrypted client hello required";
    default:
      // Numbers not listed keep their value in the text: 41 gives "alert(41)".
      return fmt::format("alert({})", alert);
  }
}

// Errors are popped oldest first and joined with "; ". The queue belongs to the calling thread, so
// call this on the thread where the failure happened, before other OpenSSL calls add to it.
std::string DrainErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

namespace {

// Calls fn for each subjectAltName entry; a certificate without the extension gives no calls. The
// entries are freed before this returns, so fn must copy what it keeps.
template <typename Fn>
void ForEachSan(X509* cert, Fn fn) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) fn(sk_GENERAL_NAME_value(names, i));
  GENERAL_NAMES_free(names);
}

}  // namespace

std::vector<std::string> DnsNames(X509* cert) {
  std::vector<std::string> out;
  ForEachSan(cert, [&](GENERAL_NAME* n) {
    if (n->type != GEN_DNS) return;
    const unsigned char* p = ASN1_STRING_get0_data(n->d.dNSName);
    // The length is passed explicitly because an ASN.1 string may contain zero bytes.
    out.emplace_back(reinterpret_cast<const char*>(p), ASN1_STRING_length(n->d.dNSName));
  });
  return out;
}

std::vector<std::string> IpAddresses(X509* cert) {
  std::vector<std::string> out;
  ForEachSan(cert, [&](GENERAL_NAME* n) {
    if (n->type != GEN_IPADD) return;
    const unsigned char* p = ASN1_STRING_get0_data(n->d.iPAddress);
    int len = ASN1_STRING_length(n->d.iPAddress);
    // The entry holds raw address bytes, 4 for IPv4 and 16 for IPv6; an entry of another length is
    // left out.
    if (len == 4) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), p, 4);
      out.push_back(netx::Addr::From4(b).String());
    } else if (len == 16) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), p, 16);
      out.push_back(netx::Addr::From16(b).String());
    }
  });
  return out;
}

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Starting from -1 searches from the beginning, so the first common name in the subject is used.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // Converts from whichever ASN.1 string type the certificate uses into a new buffer, which has to
  // be released with OPENSSL_free. A negative length means failure with no buffer to free.
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), len);
  OPENSSL_free(utf8);
  return out;
}

}  // namespace kavri::httpx::tls
