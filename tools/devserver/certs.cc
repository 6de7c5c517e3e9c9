/*
 * Creates a certificate authority, or loads one from PEM, and issues server and client
 * certificates signed by it. A CertAuthority holds the parsed key and certificate for signing,
 * plus their PEM text for handing out. The public issuing calls choose a usage and go through
 * issue, which makes a fresh key, has makeCert build and sign the certificate, and returns both as
 * PEM. Failures travel back as base::Result errors, and OpenSSL's own are turned into text by
 * opensslError.
 */
#include "tools/devserver/certs.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "internal/httpx/tls_util.h"

namespace kavri::devserver {

namespace {

using httpx::tls::PkeyPtr;
using httpx::tls::X509Ptr;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

base::Error opensslError(std::string_view what) {
  // Takes the earliest queued error, then clears the rest of this thread's queue, so leftovers are
  // not reported as the cause of a later, unrelated failure.
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return base::Errorf("devserver: {}: {}", what, buf);
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  // The bytes belong to the BIO and carry no terminating NUL, so they are copied by length while
  // the BIO is still alive.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

base::Result<std::string> keyPEM(EVP_PKEY* key) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase, the private key is written as unencrypted PEM.
  if (!b || PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(opensslError("write key"));
  }
  return bioText(b.get());
}

base::Result<std::string> certPEM(X509* cert) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert) != 1) return base::Fail(opensslError("write certificate"));
  return bioText(b.get());
}

base::Result<PkeyPtr> newKey() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return base::Fail(opensslError("generate key"));
  return key;
}

// Builds one extension from OpenSSL's config-style text, where a leading "critical," sets the
// critical flag. The context supplies what some values refer to: "hash" digests the public key of
// cert, and "keyid" reads the key identifier of issuer.
base::Status addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return base::Fail(opensslError("certificate extension " + value));
  // Position -1 appends. X509_add_ext stores a copy, so ext is freed here whether or not the call
  // succeeds.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::Fail(opensslError("add certificate extension"));
  return base::Ok();
}

bool isIP(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; the parsed bytes are
  // discarded.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A certificate for `subjectKey` signed by issuerKey; self-signed when
// issuer is null.
base::Result<X509Ptr> makeCert(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
                               base::Duration validity, const std::vector<std::pair<int, std::string>>& exts) {
  X509Ptr cert(X509_new());
  if (!cert) return base::Fail(opensslError("new certificate"));
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) return base::Fail(opensslError("serial"));
  // Clearing the top bit keeps the serial positive in DER without an extra leading zero byte: a
  // first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Backdated by an hour, so a peer whose clock runs slightly behind still accepts a new
  // certificate. The end is counted from now, not from this start: a validity of 24 hours gives a
  // 25-hour window.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(validity).count()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // The name pointer is owned by cert and must not be freed. Without an issuer, the certificate's
  // own subject becomes its issuer name, as self-signing requires.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // The public key has to be in place before the extensions, because a subject key identifier of
  // "hash" is computed from it.
  if (X509_set_pubkey(cert.get(), subjectKey) != 1) return base::Fail(opensslError("set public key"));
  for (const auto& [nid, value] : exts) {
    if (auto st = addExt(cert.get(), issuer ? issuer : cert.get(), nid, value); !st) return base::Fail(st.error());
  }
  // Signing comes last because the signature covers all the fields set above; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return base::Fail(opensslError("sign certificate"));
  return cert;
}

}  // namespace

struct CertAuthority::Impl {
  PkeyPtr key;
  X509Ptr cert;
};

// Impl is complete from here on, which the members that may destroy one need, so they are defined
// below it.
CertAuthority::CertAuthority(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CertAuthority::CertAuthority(CertAuthority&&) noexcept = default;
CertAuthority& CertAuthority::operator=(CertAuthority&&) noexcept = default;
CertAuthority::~CertAuthority() = default;

base::Result<CertAuthority> CertAuthority::New(const std::string& commonName) {
  auto impl = std::make_unique<Impl>();
  auto key = newKey();
  if (!key) return base::Fail(key.error());
  impl->key = std::move(*key);
  // The same key is subject and signer, and the null issuer makes this a self-signed root, valid
  // for 8760 hours (365 days). The subject key identifier added here is what issued certificates
  // point back to through "keyid".
  auto cert = makeCert(commonName, impl->key.get(), nullptr, impl->key.get(), std::chrono::hours(24 * 365),
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  if (!cert) return base::Fail(cert.error());
  impl->cert = std::move(*cert);
  auto cpem = certPEM(impl->cert.get());
  if (!cpem) return base::Fail(cpem.error());
  auto kpem = keyPEM(impl->key.get());
  if (!kpem) return base::Fail(kpem.error());
  CertAuthority ca(std::move(impl));
  ca.ca_ = CertKeyPEM{std::move(*cpem), std::move(*kpem)};
  return ca;
}

base::Result<CertAuthority> CertAuthority::FromPEM(const std::string& certPEM, const std::string& keyPEM) {
  auto kp = httpx::tls::LoadKeyPair(certPEM, keyPEM);
  if (!kp) return base::Fail(base::Wrap(kp.error(), "devserver: load CA"));
  // X509_check_ca returns 0 for a non-CA certificate and various nonzero codes otherwise, so the
  // test is against 0, not 1. Only the first certificate in the chain is checked and kept for
  // signing.
  if (X509_check_ca(kp->chain.front().get()) == 0) return base::Failf("devserver: load CA: not a CA certificate");
  auto impl = std::make_unique<Impl>();
  impl->cert = std::move(kp->chain.front());
  impl->key = std::move(kp->key);
  CertAuthority ca(std::move(impl));
  // Keeps the caller's text as given, including any further certificates in it, rather than
  // encoding the parsed objects again.
  ca.ca_ = CertKeyPEM{certPEM, keyPEM};
  return ca;
}

base::Result<CertKeyPEM> CertAuthority::issue(const std::string& commonName, base::Duration validity,
                                              std::vector<std::pair<int, std::string>> exts) const {
  auto key = newKey();
  if (!key) return base::Fail(key.error());
  // Shared by server and client certificates, so callers pass just what differs. CA:FALSE stops an
  // issued certificate from acting as an authority itself.
  exts.insert(exts.begin(), {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_authority_key_identifier, "keyid"}});
  auto cert = makeCert(commonName, key->get(), impl_->cert.get(), impl_->key.get(), validity, exts);
  if (!cert) return base::Fail(cert.error());
  auto cpem = certPEM(cert->get());
  if (!cpem) return base::Fail(cpem.error());
  auto kpem = keyPEM(key->get());
  if (!kpem) return base::Fail(kpem.error());
  return CertKeyPEM{std::move(*cpem), std::move(*kpem)};
}

base::Result<CertKeyPEM> CertAuthority::IssueServer(const std::vector<std::string>& hosts,
                                                    base::Duration validity) const {
  std::string san;
  for (const std::string& h : hosts) {
    if (!san.empty()) san += ",";
    san += (isIP(h) ? "IP:" : "DNS:") + h;
  }
  std::vector<std::pair<int, std::string>> exts = {{NID_ext_key_usage, "serverAuth"}};
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  return issue(hosts.empty() ? "devserver" : hosts.front(), validity, std::move(exts));
}

base::Result<CertKeyPEM> CertAuthority::IssueClient(const std::string& commonName, base::Duration validity) const {
  return issue(commonName, validity, {{NID_ext_key_usage, "clientAuth"}});
}

base::Result<protocol::ClientCertBundle> CertAuthority::IssueClientBundle(const std::string& commonName,
                                                                          base::Duration validity) const {
  // Computed separately, not read back from the certificate. It is cut to whole seconds, the
  // precision of the certificate's times: one hour from 12:00:00.7 gives 13:00:00.
  const base::Time notAfter = base::Time::Now().UTC().Add(validity).Truncate(std::chrono::seconds(1));
  auto cert = IssueClient(commonName, validity);
  if (!cert) return base::Fail(cert.error());
  // Includes the CA's certificate but not its key, so the receiver can verify certificates from
  // this authority but cannot issue them.
  return protocol::ClientCertBundle{cert->certPEM, cert->keyPEM, ca_.certPEM, notAfter};
}

}  // namespace kavri::devserver
