/*
 * Checks that a certificate bundle written by Save comes back through Load and LoadTLSCertificate,
 * pinning file modes, file names and error texts. X509KeyPair and ValidCAPEM are tested on PEM
 * texts alone, without touching the disk. The tests share one CA and two client certificates from
 * TestCerts, and those that write files use a TempDir of their own, so they do not depend on
 * running order.
 */
#include "internal/certstore/certstore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/base/file.h"
#include "internal/httpx/testcert.h"
#include "internal/keystore/fs_testutil.h"

namespace kavri::certstore {
namespace {

namespace fs = std::filesystem;
using httpx::testcert::Pem;
using keystore::testutil::ModeOf;
using keystore::testutil::Names;
using keystore::testutil::ReadText;
using keystore::testutil::TempDir;
using keystore::testutil::WriteText;

struct Certs {
  Pem ca;
  Pem client;
  Pem other;  // another client certificate with its own key
};

// Built on the first call and then shared, so the keys are generated once per process. Both client
// certificates come from the same CA and differ in name and key, so swapping them leaves the
// issuer unchanged.
const Certs& TestCerts() {
  static const Certs certs = [] {
    Certs c;
    c.ca = *httpx::testcert::MakeCA("Test CA");
    httpx::testcert::Spec spec;
    spec.common_name = "device-1";
    spec.server = false;
    c.client = *httpx::testcert::Issue(c.ca, spec);
    spec.common_name = "device-2";
    c.other = *httpx::testcert::Issue(c.ca, spec);
    return c;
  }();
  return certs;
}

TEST(CertStoreTest, SaveAndLoadKeepModes) {
  const Certs& c = TestCerts();
  TempDir dir;
  // Neither level of this path exists yet, so Save has to create the parent as well.
  std::string certs = dir / "profiles/acct";
  ASSERT_TRUE(Save(certs, c.client.cert, c.client.key, c.ca.cert).has_value());
  EXPECT_EQ(ModeOf(certs), 0700);
  EXPECT_EQ(ModeOf(certs + "/client.crt"), 0644);
  EXPECT_EQ(ModeOf(certs + "/client.key"), 0600);
  EXPECT_EQ(ModeOf(certs + "/coord-ca.crt"), 0644);
  // The whole listing is compared, so a temporary file left behind by Save would fail here.
  EXPECT_EQ(Names(certs), (std::vector<std::string>{"client.crt", "client.key", "coord-ca.crt"}));

  auto loaded = Load(certs);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // The outer value means that no error occurred, the inner one that a bundle was found; both must
  // hold before the double dereference.
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, (Bundle{c.client.cert, c.client.key, c.ca.cert}));

  // Saving again keeps the modes of the replaced files.
  ASSERT_TRUE(Save(certs, c.other.cert, c.other.key, c.ca.cert).has_value());
  EXPECT_EQ(ModeOf(certs + "/client.crt"), 0644);
  EXPECT_EQ(ModeOf(certs + "/client.key"), 0600);
  EXPECT_EQ(ModeOf(certs + "/coord-ca.crt"), 0644);
  EXPECT_EQ(ReadText(certs + "/client.key"), c.other.key);

  auto tls = LoadTLSCertificate(certs);
  ASSERT_TRUE(tls.has_value()) << tls.error().text();
  ASSERT_TRUE(tls->has_value());
  EXPECT_EQ((*tls)->pem.CertPEM, c.other.cert);
  // The chain has one entry because the CA is kept in its own file and is not appended to
  // client.crt.
  ASSERT_EQ((*tls)->pair.Certificate.size(), 1u);
  ASSERT_NE((*tls)->pair.Leaf, nullptr);
  ASSERT_NE((*tls)->pair.PrivateKey, nullptr);
}

TEST(CertStoreTest, SaveWithoutCAKeepsTheOldCA) {
  const Certs& c = TestCerts();
  TempDir dir;
  // The seeded text is not PEM, so finding it unchanged shows that an empty CA argument leaves the
  // file alone.
  WriteText(dir / "coord-ca.crt", "old ca");
  ASSERT_TRUE(Save(dir.path(), c.client.cert, c.client.key, "").has_value());
  EXPECT_EQ(ReadText(dir / "coord-ca.crt"), "old ca");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"client.crt", "client.key", "coord-ca.crt"}));
}

TEST(CertStoreTest, EmptyCertOrKeyIsRefused) {
  TempDir dir;
  for (auto [cert, key] : {std::pair{"", "k"}, std::pair{"c", ""}}) {
    auto st = Save(dir / "sub", cert, key, "ca");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "certstore: refusing to save bundle with empty cert or key");
  }
  // The refusal must come before any directory is created.
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(CertStoreTest, LoadPresence) {
  TempDir dir;
  // A directory without a bundle is a normal state: the call succeeds and holds an empty optional.
  auto none = Load(dir.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto none_tls = LoadTLSCertificate(dir.path());
  ASSERT_TRUE(none_tls.has_value());
  EXPECT_FALSE(none_tls->has_value());

  // A certificate without its key still counts as no bundle.
  WriteText(dir / "client.crt", "c");
  auto cert_only = Load(dir.path());
  ASSERT_TRUE(cert_only.has_value());
  EXPECT_FALSE(cert_only->has_value());

  // Load does not parse what it reads, so one-letter contents will do. A missing CA file shows as
  // an empty string, not as an error.
  WriteText(dir / "client.key", "k");
  auto no_ca = Load(dir.path());
  ASSERT_TRUE(no_ca.has_value());
  ASSERT_TRUE(no_ca->has_value());
  EXPECT_EQ(**no_ca, (Bundle{"c", "k", ""}));

  // A directory in place of the file makes the read fail for a reason other than absence, which
  // must be reported and not taken for a missing CA.
  fs::create_directory(dir / "coord-ca.crt");
  auto bad = Load(dir.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("certstore: read coord-ca.crt: ")) << bad.error().text();
}

TEST(CertStoreTest, MismatchedCertificateAndKey) {
  const Certs& c = TestCerts();
  TempDir dir;
  // Save accepts a pair that does not belong together; the mismatch shows when LoadTLSCertificate
  // parses it.
  ASSERT_TRUE(Save(dir.path(), c.client.cert, c.other.key, c.ca.cert).has_value());
  auto start = std::chrono::steady_clock::now();
  auto r = LoadTLSCertificate(dir.path());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "certstore: parse keypair: tls: private key does not match public key");
  // Only a lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(took, std::chrono::milliseconds(50)) << "the pair is read a second time after 50 ms";
}

TEST(KeyPairTest, Errors) {
  const Certs& c = TestCerts();
  struct Case {
    std::string cert, key, err;
  } cases[] = {
      {"", c.client.key, "tls: failed to find any PEM data in certificate input"},
      {c.client.key, c.client.cert,
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
       "have been switched"},
      {c.client.cert, "junk", "tls: failed to find any PEM data in key input"},
      {c.client.cert, c.client.cert, "tls: found a certificate rather than a key in the PEM for the private key"},
      {c.client.cert, c.ca.key, "tls: private key does not match public key"},
  };
  // Each case stops at a different check of X509KeyPair. The last one pairs a valid certificate
  // with a valid key of the same type, so it gets as far as comparing the keys.
  for (const Case& k : cases) {
    auto r = X509KeyPair(k.cert, k.key);
    ASSERT_FALSE(r.has_value()) << k.err;
    EXPECT_EQ(r.error().text(), k.err);
  }
  // A chain keeps every certificate, leaf first.
  auto chain = X509KeyPair(c.client.cert + c.ca.cert, c.client.key);
  ASSERT_TRUE(chain.has_value()) << chain.error().text();
  EXPECT_EQ(chain->Certificate.size(), 2u);
}

TEST(ValidCAPEMTest, OnlyCACertificates) {
  const Certs& c = TestCerts();
  struct Case {
    const char* name;
    std::string pem;
    bool want;
  } cases[] = {
      {"ca", c.ca.cert, true},
      {"ca then a key block", c.ca.cert + c.ca.key, true},
      {"key block then ca", c.ca.key + c.ca.cert, true},
      {"ca twice", c.ca.cert + "\n" + c.ca.cert, true},
      {"leaf", c.client.cert, false},
      {"ca then leaf", c.ca.cert + c.client.cert, false},
      {"leaf then ca", c.client.cert + c.ca.cert, false},
      {"key only", c.ca.key, false},
      {"empty", "", false},
      {"garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
  };
  // One leaf spoils the result wherever it stands, while key blocks are passed over. The garbage
  // case is a complete PEM block whose bytes are not a certificate.
  for (const Case& k : cases) {
    EXPECT_EQ(ValidCAPEM(k.pem), k.want) << k.name;
  }
}

}  // namespace
}  // namespace kavri::certstore
