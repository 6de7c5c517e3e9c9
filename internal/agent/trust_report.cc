// The trust report: which certificate authorities the agent trusts for the
// coordination server (the configured CA file and the one kept in the
// certificate directory), each summarised by name and SHA-256 fingerprint,
// and which client certificate it holds. Read-only; every problem becomes a
// status text so that the control state report is always complete.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/text.h"

namespace kavri::agent {

namespace {

// CA files above this size are not read.
// NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant
constexpr size_t kMaxCAFileBytes = 256 * 1024;
// Anchor lines kept before the summary line.
constexpr size_t kMaxAnchorLines = 12;

// The subject's common name; the whole subject in RFC 2253 form when the
// common name is empty.
std::string subjectName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return "";
  const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n > 0) {
      std::string cn(reinterpret_cast<char*>(utf8), n);
      OPENSSL_free(utf8);
      if (!cn.empty()) return cn;
    } else if (utf8) {
      OPENSSL_free(utf8);
    }
  }
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return "";
  X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253);
  char* text = nullptr;
  const long n = BIO_get_mem_data(b, &text);
  std::string out(text, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(b);
  return out;
}

std::string sha256Hex(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

}  // namespace

std::map<std::string, std::string> certFingerprints(std::string_view pem) {
  std::map<std::string, std::string> out;
  for (const auto& block : certstore::DecodePEM(pem)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = certstore::ParseCertificate(block.bytes);
    out[sha256Hex(block.bytes)] = cert ? subjectName(cert.get()) : "<unparseable>";
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> inspectCAFile(const std::string& path, const std::string& label) {
  if (path.empty()) return {"", {}};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {errno == ENOENT ? "missing" : "unreadable", {}};
  if (static_cast<uint64_t>(st.st_size) > kMaxCAFileBytes) return {"too-large", {}};
  // The limit again: the file may have grown since it was examined.
  auto text = base::ReadFileLimit(path, kMaxCAFileBytes);
  if (!text) return {"unreadable", {}};
  auto fps = certFingerprints(*text);
  if (fps.empty()) return {"unparseable", {}};
  std::vector<std::string> lines;
  lines.reserve(fps.size());
  for (const auto& [fp, name] : fps) lines.push_back(fmt::format("{}: CN={} sha256:{}", label, name, fp));
  return {"ok", std::move(lines)};
}

trustReport buildTrustReport(const std::string& coordCAPath, const std::string& certDir) {
  trustReport r;
  r.CoordCAPath = coordCAPath;
  std::vector<std::string> lines;
  std::tie(r.CoordCAStatus, lines) = inspectCAFile(coordCAPath, "coord-ca");
  if (!certDir.empty()) {
    auto [status, more] = inspectCAFile(certDir + "/" + std::string(certstore::kCAFile), "cert-dir");
    r.CertDirCAStatus = status;
    lines.insert(lines.end(), more.begin(), more.end());
  }
  r.TrustAnchorCount = static_cast<int>(lines.size());
  if (lines.size() > kMaxAnchorLines) {
    const size_t total = lines.size();
    lines.resize(kMaxAnchorLines);
    lines.push_back(fmt::format("\u2026({} more; {} total)", total - kMaxAnchorLines, total));
  }
  r.TrustAnchors = std::move(lines);
  return r;
}

std::pair<std::string, std::string> leafFromCertDir(const std::string& certDir) {
  if (certDir.empty()) return {};
  auto text = base::ReadFile(certDir + "/" + std::string(certstore::kCertFile));
  if (!text) return {};
  auto blocks = certstore::DecodePEM(*text);
  if (blocks.empty() || blocks.front().type != "CERTIFICATE") return {};
  auto cert = certstore::ParseCertificate(blocks.front().bytes);
  if (!cert) return {};
  std::string subject(base::TrimSpace(subjectName(cert.get())));
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return {"", subject};
  auto notAfter = base::Time::Unix(static_cast<int64_t>(timegm(&tm)));
  return {notAfter.UTC().RFC3339(), subject};
}

}  // namespace kavri::agent
