/*
 * Exercises the key file on a real file system, in a temporary directory made for each test. The
 * first test saves and loads a generated key, the second feeds hand-written file contents to Load,
 * and the third checks that Save leaves no trace when it refuses.
 */
#include "internal/keystore/keystore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/base/file.h"
#include "internal/keystore/fs_testutil.h"

namespace kavri::keystore {
namespace {

using testutil::ModeOf;
using testutil::Names;
using testutil::TempDir;
using testutil::WriteText;

const char* kKeyText = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";

TEST(KeystoreTest, SaveWritesTextFileAndLoadReadsIt) {
  TempDir dir;
  auto key = crypto::GenerateKey();
  ASSERT_TRUE(key.has_value());
  std::string path = dir / "profiles/acct/wg.key";
  auto st = Save(path, *key);
  ASSERT_TRUE(st.has_value()) << st.error().text();

  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  // 32 key bytes give 44 base64 characters, and the newline makes 45.
  EXPECT_EQ(text->size(), 45u);
  EXPECT_EQ(*text, key->Base64() + "\n");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(dir / "profiles/acct"), 0700);
  EXPECT_EQ(ModeOf(dir / "profiles"), 0700);
  // The key file alone is left: the atomic write leaves no temporary file beside it.
  EXPECT_EQ(Names(dir / "profiles/acct"), std::vector<std::string>{"wg.key"});

  auto back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, *key);

  // Saving again replaces the key in place.
  auto next = crypto::GenerateKey();
  ASSERT_TRUE(Save(path, *next).has_value());
  EXPECT_EQ(*Load(path), *next);
}

TEST(KeystoreTest, LoadCases) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    std::string err;      // empty: success with kKeyText
  } cases[] = {
      {"crlf", std::string(kKeyText) + "\r\n", ""},
      {"spaces", std::string("  ") + kKeyText + "\n\n", ""},
      {"33 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n", ": expected 32 bytes, got 33"},
      {"bad base64", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo\n", "decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    WriteText(path, c.content);
    auto r = Load(path);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->Base64(), kKeyText);
    } else if (c.err == "decode") {
      ASSERT_FALSE(r.has_value());
      // The text lacks its "=" and has 43 characters. Ten groups of four end at 40, where the
      // short last group starts.
      EXPECT_EQ(r.error().text(), "keystore: decode " + path + ": illegal base64 data at input byte 40");
    } else {
      ASSERT_FALSE(r.has_value());
      // 44 characters without padding decode to 44 / 4 * 3 = 33 bytes, so the text passes the
      // decoder and fails on its size.
      EXPECT_EQ(r.error().text(), "keystore: " + path + c.err);
    }
  }

  auto missing = Load(dir / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->IsZero());

  // A directory exists but is no regular file. It must give a read error, not the zero key of a
  // missing file.
  std::filesystem::create_directory(dir / "adir");
  auto unreadable = Load(dir / "adir");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().text().starts_with("keystore: read " + (dir / "adir") + ": "));
}

TEST(KeystoreTest, ZeroKeyIsRefusedBeforeTouchingDisk) {
  TempDir dir;
  auto st = Save(dir / "new/wg.key", crypto::PrivateKey{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "keystore: refusing to save zero-value key");
  // The parent "new" is absent too, so the refusal came before MkdirAll.
  EXPECT_TRUE(Names(dir.path()).empty());
}

}  // namespace
}  // namespace kavri::keystore
