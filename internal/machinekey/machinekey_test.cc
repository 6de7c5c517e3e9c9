/*
 * Checks the key file format and the signed proofs against fixed vectors and against freshly
 * generated keys. The proof tests pin the exact payload text and signature, since a change in
 * either would break agreement with other implementations. The file tests use a temporary
 * directory to check round trips, permissions, error texts and what is left on disk after a
 * failure.
 */
#include "internal/machinekey/machinekey.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/keystore/fs_testutil.h"

namespace kavri::machinekey {
namespace {

namespace fs = std::filesystem;
using keystore::testutil::ModeOf;
using keystore::testutil::Names;
using keystore::testutil::TempDir;
using keystore::testutil::WriteText;

// RFC 8032 test 1: seed 9d61b1..., public key d75a98...
const char* kKeyText = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2DXWpgBgrEKt9VL/tPJZAc6DuFy89qmIyWvAhpo9wdRGg==";
// The last 32 bytes of the key above, encoded on their own.
const char* kPublicText = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// Decodes the vector without going through Load, so it can serve as an independent expected value
// in the Load test.
Key FixedKey() {
  auto raw = base::Base64Decode(kKeyText);
  EXPECT_TRUE(raw.has_value());
  Key k;
  std::copy(raw->begin(), raw->end(), k.bytes.begin());
  return k;
}

TEST(ProofTest, PayloadAndSignatureVector) {
  Key key = FixedKey();
  ASSERT_EQ(key.PublicText(), kPublicText);
  base::Time ten = base::Time::Unix(10);
  std::string payload = ProofPayload(key.PublicText(), "acct1", "", ten);
  // After the public key the text reads as "5:acct1", "0:" for the empty tunnel key and "2:10" for
  // the time.
  EXPECT_EQ(payload, std::string("44:") + kPublicText + "5:acct10:2:10");

  // Ed25519 is deterministic: the signature below was made by another
  // implementation from the same seed and payload.
  auto proof = Sign(key, key.PublicText(), "acct1", "", ten);
  ASSERT_TRUE(proof.has_value()) << proof.error().text();
  EXPECT_EQ(*proof, "HPqrQvco6ncLcKfqBem0wbxE0s99JFXVTAFKK/lm8QH8GPgFIYFriLLLE0zwwT0NdBAgaTcl2oQCt+sO6gpDCw==");
  EXPECT_EQ(proof->size(), 88u);
  EXPECT_TRUE(Verify(key.Public(), payload, *proof));
  // One extra byte, another account in the binding or a proof that is not base64 must each be
  // refused.
  EXPECT_FALSE(Verify(key.Public(), payload + "x", *proof));
  EXPECT_FALSE(Verify(key.Public(), ProofPayload(key.PublicText(), "acct2", "", ten), *proof));
  EXPECT_FALSE(Verify(key.Public(), payload, "not base64"));
}

TEST(ProofTest, PayloadUsesWholeUnixSecondsInAnyZone) {
  std::string tunnel = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  base::Time t = base::Time::Unix(1772845503, 100);
  std::string p = ProofPayload(kPublicText, "authkey:AbCdEf012345", tunnel, t);
  // The binding has 8 + 12 = 20 characters and the tunnel key 44, which gives the "20:" and the
  // "44:" that directly follows the binding's last digit.
  EXPECT_EQ(p, std::string("44:") + kPublicText + "20:authkey:AbCdEf01234544:" + tunnel + "10:1772845503");
  // The fraction is cut off, not rounded: 999999999 nanoseconds still belong to the same second.
  EXPECT_EQ(ProofPayload(kPublicText, "authkey:AbCdEf012345", tunnel, base::Time::Unix(1772845503, 999999999)), p);
  EXPECT_EQ(ProofPayload(kPublicText, "authkey:AbCdEf012345", tunnel, t.In(8 * 3600)), p);
  EXPECT_NE(ProofPayload(kPublicText, "authkey:AbCdEf012345", tunnel, base::Time::Unix(1772845504)), p);
}

TEST(MachineKeyTest, GenerateSaveLoad) {
  TempDir dir;
  auto key = Generate();
  ASSERT_TRUE(key.has_value()) << key.error().text();
  auto other = Generate();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*key, *other);

  // The public half is the seed's: a proof made with the key verifies.
  auto proof = Sign(*key, key->PublicText(), "renew:acct1", "", base::Time::Unix(5));
  ASSERT_TRUE(proof.has_value());
  EXPECT_TRUE(Verify(key->Public(), ProofPayload(key->PublicText(), "renew:acct1", "", base::Time::Unix(5)), *proof));

  // Neither directory level exists yet, so Save has to create both, and the mode of each is
  // checked below.
  std::string path = dir / "state/nested/machine.key";
  ASSERT_TRUE(Save(path, key->bytes).has_value());
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  // 64 bytes make 88 base64 characters, and the newline makes 89.
  EXPECT_EQ(text->size(), 89u);
  EXPECT_EQ(*text, base::Base64Encode(key->bytes) + "\n");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(dir / "state/nested"), 0700);
  EXPECT_EQ(ModeOf(dir / "state"), 0700);

  auto back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // The outer result says that reading worked, the inner optional that a key was there; both must
  // hold before the double dereference.
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, *key);
}

TEST(MachineKeyTest, LoadCases) {
  TempDir dir;
  auto missing = Load(dir / "none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  WriteText(dir / "padded", std::string("\n\n  ") + kKeyText + " \r\n\n");
  auto padded = Load(dir / "padded");
  ASSERT_TRUE(padded.has_value()) << padded.error().text();
  ASSERT_TRUE(padded->has_value());
  EXPECT_EQ(**padded, FixedKey());

  // A public key is valid base64 but decodes to only 32 bytes, so this reaches the length check
  // and not the decoding error.
  WriteText(dir / "short", std::string(kPublicText) + "\n");
  auto short_key = Load(dir / "short");
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().text(), "machinekey: " + (dir / "short") + ": expected 64 bytes, got 32");

  WriteText(dir / "bad", "not*base64\n");
  auto bad = Load(dir / "bad");
  ASSERT_FALSE(bad.has_value());
  // "not" takes up bytes 0 to 2, so the star is the illegal byte at 3.
  EXPECT_EQ(bad.error().text(), "machinekey: decode " + (dir / "bad") + ": illegal base64 data at input byte 3");

  // A directory exists at the path, so it must give a read error and not pass for a missing key.
  fs::create_directory(dir / "adir");
  auto unreadable = Load(dir / "adir");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().text().starts_with("machinekey: read " + (dir / "adir") + ": "))
      << unreadable.error().text();
}

TEST(MachineKeyTest, SaveRefusesMalformedAndCleansUp) {
  TempDir dir;
  std::array<uint8_t, 32> half{};
  auto st = Save(dir / "sub/machine.key", half);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "machinekey: refusing to save malformed key");
  EXPECT_FALSE(fs::exists(dir / "sub")) << "nothing is created for a refused key";

  // A non-empty directory in the key's place makes the rename fail; the
  // temporary file must not stay behind.
  fs::create_directories(dir / "machine.key/inside");
  st = Save(dir / "machine.key", FixedKey().bytes);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("machinekey: rename ")) << st.error().text();
  // Only the obstructing directory is left, which shows that the temporary file was removed.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"machine.key"});

  // A file where the directory should be.
  WriteText(dir / "plain", "x");
  st = Save(dir / "plain/machine.key", FixedKey().bytes);
  ASSERT_FALSE(st.has_value());
  // The path appears twice because Save adds its own prefix to an error that already names the
  // directory.
  EXPECT_EQ(st.error().text(),
            "machinekey: mkdir " + (dir / "plain") + ": mkdir " + (dir / "plain") + ": not a directory");
}

}  // namespace
}  // namespace kavri::machinekey
