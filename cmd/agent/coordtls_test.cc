// Coordination TLS and profile paths at start, on temporary directories:
// the client certificate's 30 s margin, the trust anchors in TLS and plain
// mode, the salvaged coord-ca.crt, the ".migrated" marker and the active
// profile's paths.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "cmd/agent/wiring.h"
#include "internal/base/logger.h"
#include "internal/certstore/certstore.h"
#include "internal/certstore/pem.h"
#include "internal/httpx/testcert.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/profile/profile.h"

namespace kavri::agentmain {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Creates the missing parent directories first, so a case can name a file in a profile directory
// that does not exist yet. The stream is a temporary and closes at the end of its statement, so
// the text is written out before the caller runs the code under test.
void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes the first CERTIFICATE block and skips blocks of other types, such as a key. Text without a
// certificate gives "", which callers must rule out themselves, because clientCertUsable treats
// empty DER as usable with no known expiry.
std::string LeafDER(const std::string& pem) {
  for (const auto& b : certstore::DecodePEM(pem))
    if (b.type == "CERTIFICATE") return std::string(b.bytes.begin(), b.bytes.end());
  return "";
}

// Certificates for the cases, made once.
struct Certs {
  // The two CAs must stay declared before the certificates below: member initializers run in
  // declaration order, and Issue signs with bundleCA.
  httpx::testcert::Pem coordCA = httpx::testcert::MakeCA("coord CA").value();
  httpx::testcert::Pem bundleCA = httpx::testcert::MakeCA("bundle CA").value();
  httpx::testcert::Pem client = Issue(24h);
  // Ten seconds is less than the 30 s margin, so this certificate is refused from the moment it is
  // issued and no case has to wait for it to run out.
  httpx::testcert::Pem expiring = Issue(10s);

  // Signs with bundleCA, not coordCA, so that a bundle saved with bundleCA holds a certificate and
  // the CA that issued it. Despite its name, notAfter is a span such as 24h and not a point in
  // time.
  httpx::testcert::Pem Issue(std::chrono::seconds notAfter) const {
    httpx::testcert::Spec s;
    s.common_name = "device-1";
    s.server = false;
    s.not_after = notAfter;
    return httpx::testcert::Issue(bundleCA, s).value();
  }
};
const Certs& TestCerts() {
  // Built on the first call and shared by later ones; it is not deleted, so nothing is torn down
  // at exit while a test may still refer to it. The short-lived certificate may have run out by
  // the time a case uses it, which changes no result: the margin refuses it either way.
  static const Certs* c = new Certs;
  return *c;
}

TEST(CoordTLSTest, ClientCertificateIsUsableUntil30SecondsBeforeItsExpiry) {
  const std::string der = LeafDER(TestCerts().client.cert);
  ASSERT_FALSE(der.empty());
  // The expiry is read back through the function under test, with the epoch as "now". The cases
  // are offsets from it, so the outcome does not depend on the real clock.
  const base::Time notAfter = clientCertUsable(der, base::Time::Unix(0)).notAfter;
  ASSERT_FALSE(notAfter.IsZero());
  struct Case {
    const char* name;
    std::string der;
    base::Time now;
    bool usable;
    bool expiryKnown;
  };
  // The margin's edge is exclusive: 31 s left is usable, exactly 30 s is not. A missing or
  // unparsable certificate counts as usable with a zero expiry, since there is no date to hold
  // against it.
  const Case cases[] = {
      {"31 s left", der, notAfter.Add(-31s), true, true},  {"30 s left", der, notAfter.Add(-30s), false, true},
      {"10 s left", der, notAfter.Add(-10s), false, true}, {"expired", der, notAfter.Add(1s), false, true},
      {"no certificate", "", notAfter, true, false},       {"unparsable", "not DER", notAfter, true, false},
  };
  for (const auto& c : cases) {
    const CertUse u = clientCertUsable(c.der, c.now);
    EXPECT_EQ(u.usable, c.usable) << c.name;
    EXPECT_EQ(!u.notAfter.IsZero(), c.expiryKnown) << c.name;
    if (c.expiryKnown) {
      EXPECT_EQ(u.notAfter.Unix(), notAfter.Unix()) << c.name;
    }
  }
}

// The trust anchors and the client certificate that start-up builds from
// --tls, --coord-ca and the persisted bundle.
TEST(CoordTLSTest, TrustAnchorsAndThePersistedBundle) {
  const Certs& certs = TestCerts();
  const std::string leaf = certs.client.cert;  // a certificate without the CA flag
  // What lies in the profile's certificate directory before start-up. The switch below turns each
  // value into files.
  enum class Dir { kNone, kCAOnly, kLeafAsCA, kBundle, kExpiring, kCorrupt };
  struct Case {
    const char* name;
    std::string primary;
    bool tlsFlag;
    bool coordCA;
    Dir dir;
    bool tlsMode;
    std::optional<apiclient::TLSConfig::Roots> roots;  // none: the system's alone
    std::vector<std::string> anchors;                  // PEMs among the roots
    bool presented;                                    // a client certificate is presented
    std::string log;                                   // logged
  };
  const std::string coordCA = certs.coordCA.cert, bundleCA = certs.bundleCA.cert;
  using R = apiclient::TLSConfig::Roots;
  // With TLS, --coord-ca replaces the system's roots (kOnly); in plain mode it adds to them
  // (kSystemPlus). A CA from the directory joins whichever set is in force, so without --coord-ca
  // it gives kSystemPlus. An empty log column means that no line is checked, not that nothing was
  // logged.
  const Case cases[] = {
      {"https without --coord-ca",
       "https://c.test",
       false,
       false,
       Dir::kNone,
       true,
       std::nullopt,
       {},
       false,
       "agent: WARNING --tls without --coord-ca; coord's server cert must be publicly-trusted"},
      {"the scheme's test is case-sensitive",
       "HTTPS://c.test",
       false,
       false,
       Dir::kNone,
       false,
       std::nullopt,
       {},
       false,
       ""},
      {"--tls with plain http", "http://c.test", true, false, Dir::kNone, true, std::nullopt, {}, false, ""},
      {"TLS with --coord-ca trusts only it",
       "https://c.test",
       false,
       true,
       Dir::kNone,
       true,
       R::kOnly,
       {coordCA},
       false,
       "agent: trusting coord CA from "},
      {"plain with --coord-ca adds it to the system's",
       "http://c.test",
       false,
       true,
       Dir::kNone,
       false,
       R::kSystemPlus,
       {coordCA},
       false,
       ""},
      {"a salvaged coord-ca.crt joins the anchors",
       "https://c.test",
       false,
       true,
       Dir::kCAOnly,
       true,
       R::kOnly,
       {coordCA, bundleCA},
       false,
       ""},
      {"a leaf as coord-ca.crt contributes nothing",
       "https://c.test",
       false,
       true,
       Dir::kLeafAsCA,
       true,
       R::kOnly,
       {coordCA},
       false,
       "is not a usable CA certificate; ignoring it"},
      {"a usable bundle is presented",
       "https://c.test",
       false,
       false,
       Dir::kBundle,
       true,
       R::kSystemPlus,
       {bundleCA},
       true,
       "agent: loaded persisted mTLS client cert from "},
      {"a bundle expiring in 10 s is not presented",
       "https://c.test",
       false,
       false,
       Dir::kExpiring,
       true,
       R::kSystemPlus,
       {bundleCA},
       false,
       "; not presenting it (server-auth-only TLS until re-registration heals it)"},
      {"a corrupt bundle leaves server auth only",
       "https://c.test",
       false,
       true,
       Dir::kCorrupt,
       true,
       R::kOnly,
       {coordCA, bundleCA},
       false,
       "corrupt ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keystore::testutil::TempDir tmp;
    const std::string certDir = tmp / "profile";
    switch (c.dir) {
      case Dir::kNone:
        break;
      case Dir::kCAOnly:
        // No certificate or key is written beside it, so the anchor has to be picked up without a
        // loadable bundle.
        WriteText(certDir + "/coord-ca.crt", bundleCA);
        break;
      case Dir::kLeafAsCA:
        // The leaf is well-formed PEM and parses as a certificate, so only a check of its CA flag
        // can turn it away.
        WriteText(certDir + "/coord-ca.crt", leaf);
        break;
      case Dir::kBundle:
        ASSERT_TRUE(certstore::Save(certDir, certs.client.cert, certs.client.key, bundleCA).has_value());
        break;
      case Dir::kExpiring:
        ASSERT_TRUE(certstore::Save(certDir, certs.expiring.cert, certs.expiring.key, bundleCA).has_value());
        break;
      case Dir::kCorrupt:
        // The key belongs to the other certificate, so the pair does not match. Save still
        // succeeds, and the mismatch comes to light only when the bundle is loaded. The CA file is
        // intact, which is why this case still expects bundleCA among the anchors.
        ASSERT_TRUE(certstore::Save(certDir, certs.client.cert, certs.expiring.key, bundleCA).has_value());
        break;
    }
    Options o;
    o.tls = c.tlsFlag;
    if (c.coordCA) {
      o.coordCA = tmp / "ca.pem";
      WriteText(o.coordCA, coordCA);
    }
    ProfilePaths prof;
    // For kNone the path stays empty. With no --cert-dir and persistence off in the call below, no
    // certificate directory is then chosen at all.
    if (c.dir != Dir::kNone) prof.certDir = certDir;
    // Has to exist before buildCoordTLS runs to catch its lines, and is made anew in each round so
    // that one case cannot match another's log.
    base::LogCapture logs;
    auto t = buildCoordTLS(o, c.primary, prof, tmp.path(), false);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->tlsMode, c.tlsMode);
    // The pool is engaged exactly when there are anchors beyond the system's, so roots and
    // roots_pem are compared only in that case.
    EXPECT_EQ(t->pool.has_value(), c.roots.has_value());
    if (c.roots) {
      EXPECT_EQ(t->config.roots, *c.roots);
      for (const auto& pem : c.anchors) EXPECT_THAT(t->config.roots_pem, HasSubstr(pem));
      if (c.dir == Dir::kLeafAsCA) {
        // The warning alone would not prove that the leaf stayed out of the roots.
        EXPECT_THAT(t->config.roots_pem, Not(HasSubstr(leaf)));
      }
    }
    EXPECT_EQ(!t->config.client_cert_pem.empty(), c.presented);
    if (c.presented) {
      EXPECT_EQ(t->config.client_key_pem, certs.client.key);
    }
    // The expiry is known for every parsable bundle, presented or not.
    EXPECT_EQ(!t->certNotAfter.IsZero(), c.dir == Dir::kBundle || c.dir == Dir::kExpiring);
    // The message says "expired at" and gives the certificate's real end, even while some of its
    // ten seconds are left.
    if (c.dir == Dir::kExpiring) {
      EXPECT_TRUE(logs.Contains("agent: persisted mTLS client cert from " + certDir + " expired at " +
                                t->certNotAfter.Format(base::kRFC3339)));
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log)) << c.log;
    }
  }
}

// A --coord-ca that cannot be read or holds no certificate is an error, not a silent return to the
// system's roots.
TEST(CoordTLSTest, CoordCAErrorsAndTheCertificateDirectory) {
  keystore::testutil::TempDir tmp;
  Options o;
  o.coordCA = tmp / "missing.pem";
  auto missing = buildCoordTLS(o, "https://c.test", {}, tmp.path(), false);
  ASSERT_FALSE(missing.has_value());
  // Only the start is compared, because the reason after the colon comes from the failed read.
  EXPECT_THAT(missing.error().text(), ::testing::StartsWith("read --coord-ca " + o.coordCA + ": "));
  o.coordCA = tmp / "empty.pem";
  WriteText(o.coordCA, "no certificate here\n");
  auto empty = buildCoordTLS(o, "https://c.test", {}, tmp.path(), false);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "no certs found in --coord-ca " + o.coordCA);

  // The profile's directory, else --cert-dir, else "certs" in the state
  // directory with persistence, else none.
  struct Case {
    std::string profile, flag;
    bool persist;
    std::string want;
  };
  // Each row takes away one more source. None of these directories is created here, so certDir
  // states a choice and does not show that a bundle is there.
  const Case cases[] = {
      {tmp / "p", tmp / "flag", true, tmp / "p"},
      {"", tmp / "flag", true, tmp / "flag"},
      {"", "", true, tmp / "certs"},
      {"", "", false, ""},
  };
  for (const auto& c : cases) {
    Options d;
    d.certDir = c.flag;
    ProfilePaths prof;
    prof.certDir = c.profile;
    auto t = buildCoordTLS(d, "http://c.test", prof, tmp.path(), c.persist);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->certDir, c.want);
  }
}

// The steps build on one state directory and must keep their order: no pointer, a pointer without
// its directory, then both. The machine key's path stays the same throughout, as it belongs to the
// state directory and not to a profile.
TEST(ProfilePathsTest, TheActiveProfilesFiles) {
  keystore::testutil::TempDir tmp;
  const profile::Layout layout{tmp.path()};
  const std::string machineKey = tmp / "machine.key";

  auto none = resolveProfilePaths(tmp.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->active, "");
  EXPECT_EQ(none->stateFile, "");
  EXPECT_EQ(none->certDir, "");
  EXPECT_EQ(none->machineKeyPath, machineKey);

  // A pointer at a profile whose directory is gone: a logged-out start.
  ASSERT_TRUE(layout.SetActive("acct1").has_value());
  base::LogCapture logs;
  auto gone = resolveProfilePaths(tmp.path());
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->active, "");
  EXPECT_EQ(gone->keyFile, "");
  EXPECT_EQ(gone->machineKeyPath, machineKey);
  EXPECT_TRUE(logs.Contains("agent: WARNING active profile \"acct1\" 的目录不存在;按未登录启动。"));

  // Creating the directory is enough to make the profile active, which shows that the logged-out
  // start above left the pointer in place.
  ASSERT_TRUE(layout.EnsureDir("acct1").has_value());
  auto active = resolveProfilePaths(tmp.path());
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->active, "acct1");
  EXPECT_EQ(active->stateFile, layout.StateFile("acct1"));
  EXPECT_EQ(active->keyFile, layout.WGKeyFile("acct1"));
  EXPECT_EQ(active->certDir, layout.Dir("acct1"));
  EXPECT_EQ(active->machineKeyPath, machineKey);

  // A pointer that cannot be read (a directory in its place) ends start-up.
  keystore::testutil::TempDir broken;
  // A directory fails to read as a file even for root, whereas permission bits would not stop a
  // test run as root.
  std::filesystem::create_directories(profile::Layout{broken.path()}.ActiveFile());
  EXPECT_FALSE(resolveProfilePaths(broken.path()).has_value());
}

TEST(ProfilePathsTest, LegacyMigrationRunsOnceAndLeavesAMarker) {
  keystore::testutil::TempDir tmp;
  const std::string legacy = tmp / "state.json";
  const std::string marker = tmp / ".migrated";
  // A token whose subject is "acct1".
  const std::string legacyState = R"({"token":"h.eyJzdWIiOiJhY2N0MSJ9.s","deviceId":"d1"})";
  WriteText(legacy, legacyState);
  base::LogCapture logs;
  // The token's outer parts are single letters, so the subject has to be taken without checking a
  // signature.
  ASSERT_TRUE(migrateLegacyOnce(tmp.path(), legacy).has_value());
  const profile::Layout layout{tmp.path()};
  EXPECT_FALSE(std::filesystem::exists(legacy));
  // The text must arrive byte for byte, so fields the migration has no use for survive as well.
  EXPECT_EQ(ReadText(layout.StateFile("acct1")), legacyState);
  EXPECT_EQ(layout.Active().value(), "acct1");
  EXPECT_TRUE(logs.Contains("agent: 已迁移到多 profile 布局(profile=acct1,active=\"acct1\")"));
  EXPECT_EQ(ReadText(marker), "1\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With the marker in place a legacy file that shows up again is left
  // alone.
  WriteText(legacy, R"({"token":"h.eyJzdWIiOiJhY2N0MiJ9.s"})");
  // The new file's token names another subject, so a second migration would show up as a directory
  // of its own and not hide inside acct1's.
  ASSERT_TRUE(migrateLegacyOnce(tmp.path(), legacy).has_value());
  EXPECT_TRUE(std::filesystem::exists(legacy));
  EXPECT_FALSE(std::filesystem::exists(layout.Dir("acct2")));

  // Nothing to migrate still leaves the marker, so the look happens once.
  keystore::testutil::TempDir fresh;
  ASSERT_TRUE(migrateLegacyOnce(fresh.path(), fresh / "state.json").has_value());
  EXPECT_EQ(ReadText(fresh / ".migrated"), "1\n");
}

}  // namespace
}  // namespace kavri::agentmain
