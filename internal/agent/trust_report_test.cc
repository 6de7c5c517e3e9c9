// The trust report over CA files and client certificates in a temporary
// directory: every file status, the anchor lines and their cut, and the
// client-certificate summary.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/file.h"
#include "internal/keystore/fs_testutil.h"
#include "tools/devserver/certs.h"

namespace kavri::agent {
namespace {

using keystore::testutil::TempDir;

// A CA whose subject has no common name (C=NL, O=Kavri Test Org,
// OU=Trust Fixtures), valid until 2126-11-20T21:19:15Z.
constexpr std::string_view kNoCNCert = R"(-----BEGIN CERTIFICATE-----
MIIB1jCCAXugAwIBAgIUTVRIt6hX15l+o/fTffbLX53oqd4wCgYIKoZIzj0EAwIw
PzELMAkGA1UEBhMCTkwxFzAVBgNVBAoMDkthdnJpIFRlc3QgT3JnMRcwFQYDVQQL
DA5UcnVzdCBGaXh0dXJlczAgFw0yNjEyMTQyMTE5MTVaGA8yMTI2MTEyMDIxMTkx
NVowPzELMAkGA1UEBhMCTkwxFzAVBgNVBAoMDkthdnJpIFRlc3QgT3JnMRcwFQYD
VQQLDA5UcnVzdCBGaXh0dXJlczBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABD9M
LEBnXMp8ttepJYHuV1MUZl0f2Q3pZVUNHmQcbhhaMONJu003AGX7EkqlHXp1yiFi
U9z7wy9PkmzSIrd8qHSjUzBRMB0GA1UdDgQWBBS1aLDb2PX9DCdt8wpLQHofKIOe
zDAfBgNVHSMEGDAWgBS1aLDb2PX9DCdt8wpLQHofKIOezDAPBgNVHRMBAf8EBTAD
AQH/MAoGCCqGSM49BAMCA0kAMEYCIQCZuyM3S7xOML07fFbkGQ5x13KoWRBVOwrC
aeudBvPYjwIhAOl66AZOokkoShjgn42X0qvItervA4JlmhPwSJnT6qqw
-----END CERTIFICATE-----
)";
constexpr std::string_view kNoCNSubject = "OU=Trust Fixtures,O=Kavri Test Org,C=NL";
constexpr std::string_view kNoCNFingerprint = "d2930e9396a1e685b301b89e540abfb90021b0616162bb3829c40f3de2324d34";

void write(const std::string& path, std::string_view data) { ASSERT_TRUE(base::WriteFileAtomic(path, data, 0600)); }

std::string caPEM(const std::string& cn) { return devserver::CertAuthority::New(cn).value().CertPEM(); }

TEST(TrustReportTest, FileStatuses) {
  TempDir dir;
  const std::string key = devserver::CertAuthority::New("k").value().KeyPEM();
  write(dir / "key-only.pem", key);
  write(dir / "large.pem", std::string(256 * 1024 + 1, 'x'));
  // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant that fits in int
  write(dir / "at-limit.pem", std::string(kNoCNCert) + std::string(256 * 1024 - kNoCNCert.size(), '\n'));
  write(dir / "garbage.pem", "not a certificate at all\n");
  ASSERT_TRUE(base::MkdirAll(dir / "a-dir", 0700));
  struct Case {
    std::string file;
    std::string status;
    size_t lines;
  } cases[] = {
      {"", "", 0},
      {"nope.pem", "missing", 0},
      {"large.pem", "too-large", 0},
      {"at-limit.pem", "ok", 1},
      {"key-only.pem", "unparseable", 0},
      {"garbage.pem", "unparseable", 0},
      {"a-dir", "unreadable", 0},
  };
  for (const auto& c : cases) {
    const std::string path = c.file.empty() ? "" : dir / c.file;
    auto [status, lines] = inspectCAFile(path, "coord-ca");
    EXPECT_EQ(status, c.status) << c.file;
    EXPECT_EQ(lines.size(), c.lines) << c.file;
  }
}

TEST(TrustReportTest, AnchorLinesNamesAndTheCut) {
  TempDir dir;
  // A CA without common name shows its whole subject; a repeated
  // certificate and a key block between certificates add nothing.
  const std::string key = devserver::CertAuthority::New("k").value().KeyPEM();
  write(dir / "nocn.pem", std::string(kNoCNCert) + key + std::string(kNoCNCert));
  auto [status, lines] = inspectCAFile(dir / "nocn.pem", "coord-ca");
  EXPECT_EQ(status, "ok");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("coord-ca: CN={} sha256:{}", kNoCNSubject, kNoCNFingerprint));

  // 15 certificates in the configured file and 2 in the certificate
  // directory: 12 lines, the configured file's first, then the summary.
  std::string bundle;
  for (int i = 0; i < 15; ++i) bundle += caPEM(fmt::format("ca-{}", i));
  write(dir / "bundle.pem", bundle);
  ASSERT_TRUE(base::MkdirAll(dir / "certs", 0700));
  write(dir / "certs/coord-ca.crt", caPEM("dir-1") + caPEM("dir-2"));
  auto r = buildTrustReport(dir / "bundle.pem", dir / "certs");
  EXPECT_EQ(r.CoordCAPath, dir / "bundle.pem");
  EXPECT_EQ(r.CoordCAStatus, "ok");
  EXPECT_EQ(r.CertDirCAStatus, "ok");
  EXPECT_EQ(r.TrustAnchorCount, 17);
  ASSERT_EQ(r.TrustAnchors.size(), 13u);
  for (size_t i = 0; i < 12; ++i) EXPECT_TRUE(r.TrustAnchors[i].starts_with("coord-ca: CN=ca-")) << r.TrustAnchors[i];
  // In fingerprint order.
  for (size_t i = 1; i < 12; ++i) {
    EXPECT_LT(r.TrustAnchors[i - 1].substr(r.TrustAnchors[i - 1].find("sha256:")),
              r.TrustAnchors[i].substr(r.TrustAnchors[i].find("sha256:")));
  }
  EXPECT_EQ(r.TrustAnchors[12], "\u2026(5 more; 17 total)");

  // Neither configured: nothing at all.
  auto none = buildTrustReport("", "");
  EXPECT_EQ(none.CoordCAStatus, "");
  EXPECT_EQ(none.CertDirCAStatus, "");
  EXPECT_TRUE(none.TrustAnchors.empty());
  EXPECT_EQ(none.TrustAnchorCount, 0);
  // A certificate directory without its CA file.
  auto missing = buildTrustReport("", dir / "bundle-dir-none");
  EXPECT_EQ(missing.CertDirCAStatus, "missing");
}

TEST(TrustReportTest, ClientCertificateSummary) {
  TempDir dir;
  auto ca = devserver::CertAuthority::New("root").value();
  auto leaf = ca.IssueClient("  device-7  ").value();
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    std::string notAfter;
    std::string subject;
  } cases[] = {
      {"no file", "", "", ""},
      {"subject without common name", std::string(kNoCNCert), "2126-11-20T21:19:15Z", std::string(kNoCNSubject)},
      {"key block first", leaf.keyPEM + leaf.certPEM, "", ""},
      {"no PEM", "hello\n", "", ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (!c.content.empty()) write(d / "client.crt", c.content);
    auto [notAfter, subject] = leafFromCertDir(d.path());
    EXPECT_EQ(notAfter, c.notAfter) << c.name;
    EXPECT_EQ(subject, c.subject) << c.name;
  }
  EXPECT_EQ(leafFromCertDir(""), (std::pair<std::string, std::string>{}));
  // The common name trimmed; the expiry in UTC with whole seconds.
  write(dir / "client.crt", leaf.certPEM);
  auto [notAfter, subject] = leafFromCertDir(dir.path());
  EXPECT_EQ(subject, "device-7");
  auto t = base::Time::ParseRFC3339(notAfter);
  ASSERT_TRUE(t) << notAfter;
  EXPECT_TRUE(notAfter.ends_with("Z")) << notAfter;
  EXPECT_EQ(notAfter.size(), 20u) << notAfter;
  EXPECT_GT(t->Unix(), base::Time::Now().Unix());
}

}  // namespace
}  // namespace kavri::agent
