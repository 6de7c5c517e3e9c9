// The coordination client's TLS at start: trust anchors from --coord-ca and
// the persisted bundle, and the persisted client certificate when it is
// still usable.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include "cmd/agent/wiring.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/path.h"
#include "internal/certstore/certstore.h"
#include "internal/certstore/pem.h"

namespace kavri::agentmain {

using namespace std::chrono_literals;

// An empty or unparsable certificate, or an unreadable expiry, returns the default CertUse.
// Otherwise notAfter is filled in even when the certificate has expired, so the caller can report
// the date.
CertUse clientCertUsable(std::string_view leafDER, base::Time now) {
  CertUse u;
  if (leafDER.empty()) return u;
  auto cert = certstore::ParseCertificate(leafDER);
  if (!cert) return u;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return u;
  // ASN1_TIME_to_tm gives UTC fields, so timegm is needed; mktime would read them as local time
  // and shift the expiry by the zone offset.
  u.notAfter = base::Time::Unix(timegm(&tm));
  // The certificate must outlive now by more than 30 seconds: with exactly 30 left it is unusable,
  // with 31 it is usable. This keeps it from expiring during a connection attempt that is just
  // starting.
  u.usable = now.Add(30s).Unix() < u.notAfter.Unix();
  return u;
}

std::optional<agent::RootPool> mergePersistedCAPEM(std::optional<agent::RootPool> pool, std::string_view pem) {
  return agent::withCA(std::move(pool), pem);
}

// Reads the CA file on its own, so trust in the server can survive when the full bundle is absent
// or fails to load. An unreadable file gives an empty string silently, while an invalid one also
// logs a warning.
std::string salvageCAPEM(const std::string& certDir) {
  const auto path = base::JoinPath({certDir, certstore::kCAFile});
  auto text = base::ReadFile(path);
  if (!text) return "";
  if (certstore::ValidCAPEM(*text)) return *text;
  base::LogWarnf("agent: WARNING {} is not a usable CA certificate; ignoring it", path);
  return "";
}

namespace {

// PEM of the CERTIFICATE blocks only.
bool hasCertificate(std::string_view pem) {
  // One certificate that parses is enough; blocks of other types and broken certificates are
  // passed over.
  for (const auto& b : certstore::DecodePEM(pem))
    if (b.type == "CERTIFICATE" && certstore::ParseCertificate(b.bytes)) return true;
  return false;
}

}  // namespace

// Trust is built up in steps: the --coord-ca file first, then the CA from the certificate
// directory, and the resulting pool is copied into the config last. Only a bad --coord-ca fails
// the call. Problems with the persisted bundle are logged and leave the client without a
// certificate of its own.
base::Result<CoordTLS> buildCoordTLS(const Options& o, const std::string& primary, const ProfilePaths& prof,
                                     const std::string& stateDir, bool persist) {
  CoordTLS t;
  t.tlsMode = o.tls || primary.starts_with("https://");
  std::string caPEM;
  if (!o.coordCA.empty()) {
    auto text = base::ReadFile(o.coordCA);
    if (!text)
      return base::Fail(
          base::Error::WithCause(fmt::format("read --coord-ca {}: {}", o.coordCA, text.error().text()), text.error()));
    if (!hasCertificate(*text)) return base::Failf("no certs found in --coord-ca {}", o.coordCA);
    caPEM = *text;
    base::Logf("agent: trusting coord CA from {}", o.coordCA);
  } else if (t.tlsMode) {
    base::LogWarn(
        "agent: WARNING --tls without --coord-ca; coord's server cert must be publicly-trusted (using system roots "
        "only)");
  }
  if (t.tlsMode) {
    // The false turns system roots off, so an explicit CA replaces them instead of adding to them.
    // Without a CA the pool stays unset at this point.
    if (!caPEM.empty()) t.pool = agent::RootPool{false, caPEM};
  } else {
    t.pool = mergePersistedCAPEM(std::nullopt, caPEM);
  }

  if (!prof.certDir.empty())
    t.certDir = prof.certDir;
  else if (!o.certDir.empty())
    t.certDir = o.certDir;
  else if (persist)
    t.certDir = base::JoinPath({stateDir, "certs"});

  // The directory is empty when neither the profile nor the options name one and persist is false;
  // no persisted bundle is then looked for.
  if (!t.certDir.empty()) {
    auto loaded = certstore::LoadTLSCertificate(t.certDir);
    if (!loaded) {
      base::LogWarnf(
          "agent: WARNING persisted cert bundle in {} corrupt ({}); continuing server-auth-only (will re-register "
          "over refresh token)",
          t.certDir, loaded.error().text());
      t.pool = mergePersistedCAPEM(t.pool, salvageCAPEM(t.certDir));
    } else if (!loaded->has_value()) {
      // Loading succeeded but found no bundle, which is not worth a warning; a CA file may still
      // be there by itself.
      t.pool = mergePersistedCAPEM(t.pool, salvageCAPEM(t.certDir));
    } else {
      const auto& kp = **loaded;
      // The first certificate in the chain is the leaf. An empty chain becomes an empty string,
      // which clientCertUsable reports as not usable.
      const std::string leaf = kp.pair.Certificate.empty() ? std::string() : kp.pair.Certificate.front();
      auto use = clientCertUsable(leaf, base::Time::Now());
      // The CA is merged before usability is considered, so an expired client certificate does not
      // cost the agent its trust in the server.
      t.pool = mergePersistedCAPEM(t.pool, kp.pem.CAPEM);
      t.certNotAfter = use.notAfter;
      const auto until = use.notAfter.Format(base::kRFC3339);
      if (use.usable) {
        base::Logf("agent: loaded persisted mTLS client cert from {} (valid until {})", t.certDir, until);
        t.config.client_cert_pem = kp.pem.CertPEM;
        t.config.client_key_pem = kp.pem.KeyPEM;
      } else {
        base::Logf(
            "agent: persisted mTLS client cert from {} expired at {}; not presenting it (server-auth-only TLS until "
            "re-registration heals it)",
            t.certDir, until);
      }
    }
  }

  // This must follow every merge above, because the config takes a copy of the pool's PEM. With no
  // pool, the config keeps its default roots.
  if (t.pool) {
    t.config.roots = t.pool->withSystem ? apiclient::TLSConfig::Roots::kSystemPlus : apiclient::TLSConfig::Roots::kOnly;
    t.config.roots_pem = t.pool->pem;
  }
  return t;
}

}  // namespace kavri::agentmain
