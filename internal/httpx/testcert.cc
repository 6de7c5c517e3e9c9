/*
 * Builds P-256 keys and X.509 certificates in memory and returns them as PEM text. MakeCA and
 * Issue both start from Skeleton, then set the issuer name, add extensions and sign last, because
 * the signature covers all that was set before it. Issue parses the CA back from its PEM, so the
 * two share no state.
 */
#include "internal/httpx/testcert.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "internal/httpx/tls_util.h"

namespace kavri::httpx::testcert {
namespace {

tls::PkeyPtr NewKey() { return tls::PkeyPtr(EVP_EC_gen("P-256")); }

std::string CertPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The data pointer refers to the BIO's own buffer, so the text is copied before the BIO is
  // freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The context supplies the certificates that values such as "hash" and "keyid:always" are
  // computed from: the subject's key comes from cert, the authority's key id from issuer.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

tls::X509Ptr Skeleton(const std::string& cn, EVP_PKEY* key, std::chrono::seconds nb, std::chrono::seconds na,
                      long serial) {
  tls::X509Ptr x(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  if (serial == 0) {
    unsigned char r[8];
    RAND_bytes(r, sizeof r);
    // With the top bit clear (0xff becomes 0x7f) the serial fits in eight bytes as a positive DER
    // integer.
    r[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(r, sizeof r, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
  } else {
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  }
  // Both times are offsets in seconds from now; minus one hour is -3600.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(nb.count()));
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(na.count()));
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_pubkey(x.get(), key);
  return x;
}

}  // namespace

base::Result<Pem> MakeCA(const std::string& common_name) {
  auto key = NewKey();
  if (!key) return base::Fail(base::Errorf("testcert: {}", tls::DrainErrors()));
  auto x = Skeleton(common_name, key.get(), std::chrono::hours(-1), std::chrono::hours(24 * 30), 0);
  // Issuer and subject are the same name, and the key below signs its own certificate.
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  AddExt(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  // Hashes the public key that Skeleton has set. Issue's authority key identifier refers back to
  // this value.
  AddExt(x.get(), x.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) {
    return base::Fail(base::Errorf("testcert: {}", tls::DrainErrors()));
  }
  return Pem{CertPem(x.get()), KeyPem(key.get())};
}

base::Result<Pem> Issue(const Pem& ca, const Spec& spec) {
  auto ca_certs = tls::ParseCertificates(ca.cert);
  auto ca_key = tls::ParsePrivateKey(ca.key);
  if (ca_certs.empty() || !ca_key) return base::Fail(base::Error::New("testcert: bad CA PEM"));
  // The first certificate in the PEM is the issuer. The pointer is borrowed from ca_certs, which
  // has to outlive its uses below.
  X509* issuer = ca_certs.front().get();
  auto key = NewKey();
  if (!key) return base::Fail(base::Errorf("testcert: {}", tls::DrainErrors()));
  auto x = Skeleton(spec.common_name, key.get(), spec.not_before, spec.not_after, spec.serial);
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer));
  AddExt(x.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(x.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  std::string eku;
  // Both flags give "serverAuth,clientAuth"; with neither, the extension is left out.
  if (spec.server) eku = "serverAuth";
  if (spec.client) eku += eku.empty() ? "clientAuth" : ",clientAuth";
  if (!eku.empty()) AddExt(x.get(), issuer, NID_ext_key_usage, eku);
  std::string san;
  for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty() && !AddExt(x.get(), issuer, NID_subject_alt_name, san)) {
    return base::Fail(base::Errorf("testcert: bad subjectAltName {}", san));
  }
  AddExt(x.get(), issuer, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(x.get(), ca_key.get(), EVP_sha256()) <= 0) {
    return base::Fail(base::Errorf("testcert: {}", tls::DrainErrors()));
  }
  return Pem{CertPem(x.get()), KeyPem(key.get())};
}

}  // namespace kavri::httpx::testcert
