/*
 * Exercises the profile layout against a real temporary state directory, checking returned values
 * and exact error texts as well as file contents, modes, owners and directory listings. The first
 * tests cover account ID checks, token parsing and the default path. Later ones run the active
 * pointer, the index, removal, listing and the adoption of key material. The migration tests build
 * a legacy tree with Legacy, run MigrateLegacy and compare the outcome through ExpectMigrated,
 * while Immutable blocks a single rename so that a retry can be tested. Tests that need root, or a
 * file system with immutable flags, skip themselves when these are not available.
 */
#include "internal/profile/profile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/process_testutil.h"
#include "internal/base/quote.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/keystore/keystore.h"

namespace kavri::profile {
namespace {

namespace fs = std::filesystem;
using base::testutil::ScopedEnv;
using keystore::testutil::ModeOf;
using keystore::testutil::Names;
using keystore::testutil::ReadText;
using keystore::testutil::TempDir;
using keystore::testutil::WriteText;

// An unsigned token whose payload is the given JSON.
std::string Token(std::string_view payload) {
  // The payload is encoded as unpadded URL-safe base64, the form a JWT segment needs. The
  // signature part is plain text, which is enough because the claim is read without checking it.
  return "eyJhbGciOiJub25lIn0." + base::Base64Encode(payload, base::Base64::kRawURL) + ".sig";
}

TEST(ProfileTest, ValidAccountID) {
  // Covers separators for paths on both slash styles, the colon, and control characters including
  // DEL (0x7f), which lies above the printable ASCII range and so would slip past a plain "below
  // 0x20" test. The failure message is base64 because several of these strings do not print.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:d", "a\tb", "x\x7f", "\n"}) {
    EXPECT_FALSE(ValidAccountID(bad)) << base::Base64Encode(std::string_view(bad));
  }
  // Three dots are an ordinary file name, unlike "." and "..", so the check must compare whole
  // names and not reject leading dots. Bytes of multi-byte UTF-8 characters must not be taken for
  // control characters either.
  for (const char* good : {"acct1", "账号一", "a.b", "...", "a b", "ü-ö_1"}) {
    EXPECT_TRUE(ValidAccountID(good)) << good;
  }
}

TEST(ProfileTest, AccountIDFromJWT) {
  // The padded token shows that "=" is refused: its payload segment has 18 data characters
  // followed by "==", so the first bad byte is at offset 18. An empty sub gives the same error as
  // a missing one, so callers do not get an empty account ID back as success.
  struct Case {
    std::string token;
    std::string want;  // account, or the error text
    bool ok;
  } cases[] = {
      {Token(R"({"sub":"acct-7","exp":1})"), "acct-7", true},
      {"a.b", "profile: token is not a JWT", false},
      {"a.b.c.d", "profile: token is not a JWT", false},
      {"abc", "profile: token is not a JWT", false},
      {"h.eyJzdWIiOiJhYmMifQ==.s", "profile: decode JWT payload: illegal base64 data at input byte 18", false},
      {Token("not json"), "profile: parse JWT payload: invalid character 'o' in literal null (expecting 'u')", false},
      {Token(R"({"exp":1})"), "profile: JWT has no sub claim", false},
      {Token(R"({"sub":""})"), "profile: JWT has no sub claim", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = AccountIDFromJWT(c.token);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // A number as sub is a parse error, not a missing claim. It stands outside the table because
  // just the start of the message is compared here, while the table compares whole texts.
  auto r = AccountIDFromJWT(Token(R"({"sub":42})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("profile: parse JWT payload: json: cannot unmarshal number"))
      << r.error().text();
}

TEST(ProfileTest, DefaultStateFilePath) {
  {
    ScopedEnv xdg("XDG_STATE_HOME", "/x/state");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(DefaultStateFilePath(), "/x/state/kavri-agent/state.json");
  }
  {
    // An empty XDG_STATE_HOME counts as unset and falls through to HOME; joining it as it stands
    // would give a path at the file system root.
    ScopedEnv xdg("XDG_STATE_HOME", "");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(DefaultStateFilePath(), "/home/u/.local/state/kavri-agent/state.json");
  }
  {
    // With neither variable to go on, the result is an empty string and not a relative path, so a
    // caller has to test for empty before using it.
    ScopedEnv xdg("XDG_STATE_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(DefaultStateFilePath(), "");
  }
}

TEST(ProfileTest, PathsAndEnsureDir) {
  TempDir dir;
  Layout layout{dir.path()};
  EXPECT_EQ(layout.StateFile("acct"), dir / "profiles/acct/state.json");
  EXPECT_EQ(layout.WGKeyFile("acct"), dir / "profiles/acct/wg.key");

  ASSERT_TRUE(layout.EnsureDir("账号").has_value());
  EXPECT_EQ(ModeOf(dir / "profiles/账号"), 0700);
  // The parent is created on the way and must be as private as the profile itself, since its entry
  // names are account IDs.
  EXPECT_EQ(ModeOf(dir / "profiles"), 0700);

  // Joined without a check, this ID would resolve to a directory beside "profiles", which is the
  // path tested below.
  auto st = layout.EnsureDir("../escape");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "profile: 拒绝创建 profile:\"../escape\" 不是合法的账号 ID(必须是单层名字,不能含路径分隔符或 ..)");
  EXPECT_FALSE(fs::exists(dir / "escape"));

  auto key = crypto::GenerateKey();
  // The path helpers do not check the ID, so SaveWGKey has to refuse it itself. Its message names
  // the key file, which tells this refusal apart from the one in EnsureDir.
  st = layout.SaveWGKey("a/b", *key);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "profile: 拒绝落盘 wg.key:\"a/b\" 不是合法的账号 ID(必须是单层名字,不能含路径分隔符或 ..)");
  ASSERT_TRUE(layout.SaveWGKey("acct", *key).has_value());
  // Saving to a profile that does not exist yet creates the directory, and the key is read back
  // through keystore to show that both sides agree on the file format.
  EXPECT_EQ(*keystore::Load(layout.WGKeyFile("acct")), *key);
  EXPECT_EQ(ModeOf(layout.WGKeyFile("acct")), 0600);
}

TEST(ProfileTest, ActivePointer) {
  TempDir dir;
  Layout layout{dir.path()};
  auto none = layout.Active();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");

  // Two newlines, one more than SetActive writes, check that a pointer edited by hand still reads
  // as the bare ID.
  WriteText(dir / "active", "acct\n\n");
  EXPECT_EQ(*layout.Active(), "acct");

  ASSERT_TRUE(layout.SetActive("acct2").has_value());
  EXPECT_EQ(ReadText(dir / "active"), "acct2\n");
  EXPECT_EQ(ModeOf(dir / "active"), 0600);
  EXPECT_EQ(*layout.Active(), "acct2");

  auto st = layout.SetActive("a:b");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "profile: 拒绝写活跃指针:\"a:b\" 不是合法的账号 ID");
  // The ID is checked before the write, so a refused change leaves the earlier pointer in force.
  EXPECT_EQ(ReadText(dir / "active"), "acct2\n");

  // Clearing writes an empty line instead of deleting the file, so Active must treat both a
  // missing file and a blank one as no active account.
  ASSERT_TRUE(layout.SetActive("").has_value());
  EXPECT_EQ(ReadText(dir / "active"), "\n");
  EXPECT_EQ(*layout.Active(), "");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"active"}) << "no temporary file is left";

  // A pointer written by hand that would lead out of the profiles
  // directory counts as none, and says so.
  base::LogCapture log;
  WriteText(dir / "active", "../../etc\n");
  auto bad = layout.Active();
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(*bad, "");
  EXPECT_TRUE(log.Contains("profile: WARNING ignoring active pointer \"../../etc\""))
      << testing::PrintToString(log.Texts());

  // A directory in place of the pointer makes the read itself fail. That must come back as an
  // error: reporting "none" would let a caller believe that no account is active and overwrite the
  // choice.
  fs::remove(dir / "active");
  fs::create_directory(dir / "active");
  auto unreadable = layout.Active();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().text().starts_with("profile: read active: ")) << unreadable.error().text();
}

TEST(ProfileTest, IndexReadAndWrite) {
  TempDir dir;
  Layout layout{dir.path()};
  EXPECT_TRUE(layout.Index()->empty());

  // The second sample is valid JSON with one value of the wrong type; the whole index then counts
  // as empty, not just that entry. The last sample is a file of zero length, which is not an error
  // either.
  for (const char* junk : {"[1,2]", "{\"a@x\": 1}", "not json", ""}) {
    WriteText(dir / "index.json", junk);
    auto idx = layout.Index();
    ASSERT_TRUE(idx.has_value()) << junk;
    EXPECT_TRUE(idx->empty()) << junk;
  }

  std::map<std::string, std::string> index = {{"b@example.com", "acct2"}, {"a<&>@example.com", "acct1"}};
  ASSERT_TRUE(layout.SaveIndex(index).has_value());
  EXPECT_EQ(ReadText(dir / "index.json"),
            "{\n  \"a\\u003c\\u0026\\u003e@example.com\": \"acct1\",\n  \"b@example.com\": \"acct2\"\n}\n");
  EXPECT_EQ(ModeOf(dir / "index.json"), 0600);
  EXPECT_EQ(*layout.Index(), index);

  // An empty index is written as "{}" on one line, without the line break and indent that entries
  // bring.
  ASSERT_TRUE(layout.SaveIndex({}).has_value());
  EXPECT_EQ(ReadText(dir / "index.json"), "{}\n");
}

TEST(ProfileTest, PutIndexAndRemoveIndex) {
  TempDir dir;
  Layout layout{dir.path()};
  // A broken index is replaced by one holding only the new entry.
  WriteText(dir / "index.json", "not json");
  ASSERT_TRUE(layout.PutIndex("a@x", "acct1").has_value());
  EXPECT_EQ(ReadText(dir / "index.json"), "{\n  \"a@x\": \"acct1\"\n}\n");
  // An e-mail maps to one account: a second put replaces it.
  ASSERT_TRUE(layout.PutIndex("a@x", "acct2").has_value());
  ASSERT_TRUE(layout.PutIndex("b@x", "acct2").has_value());
  ASSERT_TRUE(layout.PutIndex("c@x", "acct3").has_value());
  EXPECT_EQ(*layout.Index(),
            (std::map<std::string, std::string>{{"a@x", "acct2"}, {"b@x", "acct2"}, {"c@x", "acct3"}}));
  // Both e-mails of one account go; comparison is exact.
  ASSERT_TRUE(layout.RemoveIndex("acct2").has_value());
  // "acct" is a prefix of the remaining "acct3" but maps to nothing, so a prefix or substring
  // match would show up here as a lost entry.
  ASSERT_TRUE(layout.RemoveIndex("acct").has_value());
  EXPECT_EQ(*layout.Index(), (std::map<std::string, std::string>{{"c@x", "acct3"}}));
  ASSERT_TRUE(layout.RemoveIndex("acct3").has_value());
  EXPECT_EQ(ReadText(dir / "index.json"), "{}\n");
}

TEST(ProfileTest, RemoveNeverFollowsLinks) {
  TempDir dir;
  TempDir outside;
  Layout layout{dir.path()};
  // This file is the canary: it sits outside the state directory, behind the links made below, and
  // must survive the removals.
  WriteText(outside / "keep/secret", "s");
  ASSERT_TRUE(layout.PutIndex("a@x", "acct").has_value());
  ASSERT_TRUE(layout.PutIndex("l@x", "linked").has_value());

  // A profile with nested directories and a link inside that leads out.
  WriteText(layout.StateFile("acct"), "{}");
  WriteText(layout.Dir("acct") + "/sub/deeper/f", "x");
  fs::create_directory_symlink(outside / "keep", layout.Dir("acct") + "/sub/out");
  ASSERT_TRUE(layout.Remove("acct").has_value());
  // symlink_status looks at the name itself. Plain exists would follow a link and report a
  // dangling one as gone even though the link was still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.Dir("acct"))));
  // A profile directory that is itself a link is unlinked as a link.
  fs::create_directory_symlink(outside / "keep", layout.Dir("linked"));
  ASSERT_TRUE(layout.Remove("linked").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.Dir("linked"))));
  EXPECT_EQ(ReadText(outside / "keep/secret"), "s");
  EXPECT_TRUE(layout.Index()->empty());

  // A missing profile is no error and still rewrites the index.
  WriteText(dir / "index.json", "{\"z@x\":\"gone\"}");
  ASSERT_TRUE(layout.Remove("gone").has_value());
  EXPECT_EQ(ReadText(dir / "index.json"), "{}\n");

  // Ids that are paths are refused before anything is touched.
  for (const char* bad : {"a/b", "..", "", "x:y"}) {
    auto st = layout.Remove(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().text(),
              "profile: 拒绝删除:" + base::Quote(bad) + " 不是合法的账号 ID(必须是单层名字,不能含路径分隔符或 ..)");
  }

  // "profiles" itself replaced by a link: refused, the target untouched,
  // the index left as it was.
  ASSERT_TRUE(layout.PutIndex("k@x", "keep").has_value());
  // The new link leads to a directory that really contains "keep", the account about to be
  // removed. Following "profiles" would therefore delete the canary file, so Remove has to refuse
  // at the open of that directory.
  fs::remove_all(dir / "profiles");
  fs::create_directory_symlink(outside.path(), dir / "profiles");
  auto st = layout.Remove("keep");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("profile: remove keep: open " + layout.ProfilesDir() + ": "))
      << st.error().text();
  EXPECT_EQ(ReadText(outside / "keep/secret"), "s");
  // Removal of the directory comes before the index change, so a failure there keeps the entry and
  // the account can still be found for another attempt.
  EXPECT_EQ(layout.Index()->size(), 1u);
}

// As root with a state directory that belongs to the service user: what
// root creates gets that owner, what it replaces keeps its own.
TEST(ProfileRootTest, CreatedFilesTakeTheStateDirectoryOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  // chown takes plain numbers, so no user with this ID has to exist on the machine. It differs
  // from root, which makes an owner that was not handed over visible.
  ASSERT_EQ(::chown(dir.path().c_str(), 998, 998), 0);
  Layout layout{dir.path()};
  ASSERT_TRUE(layout.PutIndex("a@x", "acct").has_value());
  ASSERT_TRUE(layout.SetActive("acct").has_value());
  ASSERT_TRUE(layout.EnsureDir("acct").has_value());
  // EnsureDir makes two directories in one call, the parent and the profile, and both must be
  // handed over; a parent left to root with mode 0700 would lock the service user out of the
  // profile below it.
  for (const std::string& p : {layout.IndexFile(), layout.ActiveFile(), layout.ProfilesDir(), layout.Dir("acct")}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 998u) << p;
    EXPECT_EQ(st.st_gid, 998u) << p;
  }
  EXPECT_EQ(ModeOf(layout.IndexFile()), 0600);
  // A replaced file keeps the owner it had.
  ASSERT_EQ(::chown(layout.ActiveFile().c_str(), 1001, 1001), 0);
  ASSERT_TRUE(layout.SetActive("other").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(layout.ActiveFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(st.st_gid, 1001u);
}

void SetMtime(const std::string& path, time_t sec) {
  // The two entries are access time and modification time, in that order; List sorts by the
  // second. A failed assertion returns from this helper but not from the calling test.
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

TEST(ProfileTest, ListNewestFirst) {
  TempDir dir;
  Layout layout{dir.path()};
  auto empty = layout.List();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  WriteText(layout.StateFile("old"), "{}");
  SetMtime(layout.StateFile("old"), 1000);
  WriteText(layout.StateFile("new"), "{}");
  SetMtime(layout.StateFile("new"), 2000);
  // This profile has no state file, so its time is zero and it must sort after the two dated ones.
  ASSERT_TRUE(layout.EnsureDir("never").has_value());
  WriteText(dir / "profiles/plain-file", "x");
  // Neither the plain file above nor this link may be listed: the link points at a real profile,
  // which would otherwise appear twice under different names.
  fs::create_directory_symlink(layout.Dir("new"), dir / "profiles/link");
  // The index entry for "deleted" has no directory behind it. The list is built from the
  // directories and the index just supplies e-mails, so three profiles are expected.
  ASSERT_TRUE(layout.SaveIndex({{"n@x", "new"}, {"o@x", "old"}, {"gone@x", "deleted"}}).has_value());

  auto list = layout.List();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].AccountID, "new");
  EXPECT_EQ((*list)[0].Email, "n@x");
  EXPECT_EQ((*list)[0].LastUsed.Unix(), 2000);
  EXPECT_EQ((*list)[1].AccountID, "old");
  EXPECT_EQ((*list)[1].Email, "o@x");
  EXPECT_EQ((*list)[2].AccountID, "never");
  EXPECT_EQ((*list)[2].Email, "");
  EXPECT_TRUE((*list)[2].LastUsed.IsZero());
}

TEST(ProfileTest, AdoptKeyMaterial) {
  TempDir dir;
  Layout layout{dir.path()};
  ASSERT_EQ(layout.AdoptKeyMaterial("a/b", "", "").error().text(),
            "profile: 拒绝搬移密钥材料:\"a/b\" 不是合法的账号 ID");

  // Loose key and bundle move in.
  WriteText(dir / "wg.key", "key-a\n");
  WriteText(dir / "certs/client.crt", "crt");
  WriteText(dir / "certs/client.key", "ckey");
  // The bundle has no coord-ca.crt here; a missing part is passed over without an error and
  // nothing is created in its place.
  ASSERT_TRUE(layout.AdoptKeyMaterial("acct", dir / "wg.key", dir / "certs").has_value());
  EXPECT_EQ(ReadText(layout.WGKeyFile("acct")), "key-a\n");
  EXPECT_EQ(ReadText(layout.Dir("acct") + "/client.crt"), "crt");
  EXPECT_EQ(ReadText(layout.Dir("acct") + "/client.key"), "ckey");
  EXPECT_FALSE(fs::exists(dir / "wg.key"));
  EXPECT_FALSE(fs::exists(layout.Dir("acct") + "/coord-ca.crt"));

  // The profile's own key stays where it is.
  ASSERT_TRUE(layout.AdoptKeyMaterial("acct", layout.WGKeyFile("acct"), layout.Dir("acct")).has_value());
  EXPECT_EQ(ReadText(layout.WGKeyFile("acct")), "key-a\n");

  // An existing key in the profile is kept, and the source stays put.
  WriteText(dir / "other.key", "key-b\n");
  // The call succeeds although the key is not moved, so success does not mean that the source is
  // gone. An empty certificate directory means there is no bundle to move.
  ASSERT_TRUE(layout.AdoptKeyMaterial("acct", dir / "other.key", "").has_value());
  EXPECT_EQ(ReadText(layout.WGKeyFile("acct")), "key-a\n");
  EXPECT_EQ(ReadText(dir / "other.key"), "key-b\n");

  // Another account's key material is not taken.
  WriteText(layout.WGKeyFile("acct2"), "key-c\n");
  WriteText(layout.Dir("acct2") + "/client.crt", "crt2");
  ASSERT_TRUE(layout.AdoptKeyMaterial("acct3", layout.WGKeyFile("acct2"), layout.Dir("acct2")).has_value());
  EXPECT_EQ(ReadText(layout.WGKeyFile("acct2")), "key-c\n");
  EXPECT_EQ(ReadText(layout.Dir("acct2") + "/client.crt"), "crt2");
  // With both sources left alone there is nothing to store, and the profile directory is not
  // created either, so a stray empty account does not turn up in the list.
  EXPECT_FALSE(fs::exists(layout.Dir("acct3")));
}

// Marks a file immutable (even root cannot rename it) while it lives: the
// way a test makes one step of the migration fail.
class Immutable {
 public:
  // The result of Set is kept in ok_ because the flag needs both privilege and file system
  // support; a test asks ok() and skips instead of failing.
  explicit Immutable(const std::string& path) : path_(path) { ok_ = Set(true); }
  ~Immutable() { Clear(); }
  bool ok() const { return ok_; }
  // Resetting ok_ makes a second call do nothing. The destructor runs after an explicit Clear, by
  // which time the retried migration has moved the file away from path_.
  void Clear() {
    if (ok_) Set(false);
    ok_ = false;
  }

 private:
  bool Set(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first and one bit is changed, since the set call replaces the
    // whole set and would otherwise drop the file's other attributes.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  std::string path_;
  bool ok_ = false;
};

// A legacy layout under dir: the state file under a non-default name, the
// tunnel key beside it and a full certificate bundle in "certs".
struct Legacy {
  // Kept so that tests pass the same path to MigrateLegacy; the key and the certificates are found
  // relative to it.
  std::string state;
  explicit Legacy(const TempDir& dir, const std::string& account = "acct-1") {
    state = dir / "agent-state.json";
    // The token can be placed inside the JSON without escaping, as it consists of base64url
    // characters and dots.
    WriteText(state, R"({"version":1,"token":")" + Token(R"({"sub":")" + account + R"("})") +
                         R"(","refreshToken":"r1","deviceId":"dev-1"})");
    WriteText(dir / "wg.key", "legacy-key\n");
    WriteText(dir / "certs/client.crt", "crt");
    WriteText(dir / "certs/client.key", "ckey");
    WriteText(dir / "certs/coord-ca.crt", "ca");
  }
};

// Expects the default account of Legacy. The state text must be captured before the migration,
// because the comparison shows that the file was moved unchanged, with fields such as refreshToken
// intact.
void ExpectMigrated(const TempDir& dir, const Legacy& legacy, const std::string& state_text) {
  Layout layout{dir.path()};
  EXPECT_EQ(ReadText(layout.StateFile("acct-1")), state_text);
  EXPECT_EQ(ReadText(layout.WGKeyFile("acct-1")), "legacy-key\n");
  EXPECT_EQ(ReadText(layout.Dir("acct-1") + "/client.crt"), "crt");
  EXPECT_EQ(ReadText(layout.Dir("acct-1") + "/client.key"), "ckey");
  EXPECT_EQ(ReadText(layout.Dir("acct-1") + "/coord-ca.crt"), "ca");
  EXPECT_FALSE(fs::exists(legacy.state));
  EXPECT_FALSE(fs::exists(dir / "wg.key"));
  // The bundle's files move one by one; the emptied "certs" directory may stay behind.
  EXPECT_TRUE(Names(dir / "certs").empty());
}

TEST(MigrateTest, NonDefaultStateFileName) {
  TempDir dir;
  Legacy legacy(dir);
  std::string state_text = ReadText(legacy.state);
  // A file that merely carries the default name is not the one read.
  WriteText(dir / "state.json", "unrelated");
  Layout layout{dir.path()};

  // The path given decides what is migrated, so the tree's own "state.json" must be neither read
  // nor moved.
  auto r = MigrateLegacy(layout, legacy.state);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->account, "acct-1");
  EXPECT_TRUE(r->migrated);
  ExpectMigrated(dir, legacy, state_text);
  EXPECT_EQ(ReadText(dir / "state.json"), "unrelated");
  EXPECT_EQ(*layout.Active(), "acct-1");
  EXPECT_EQ(ModeOf(layout.Dir("acct-1")), 0700);

  // Nothing left to do the second time.
  auto again = MigrateLegacy(layout, legacy.state);
  ASSERT_TRUE(again.has_value());
  // A state file that is gone is a success with migrated false and no account, which lets a caller
  // run the migration at each start.
  EXPECT_FALSE(again->migrated);
  EXPECT_EQ(again->account, "");
}

TEST(MigrateTest, NothingToMigrate) {
  TempDir dir;
  Layout layout{dir.path()};
  auto missing = MigrateLegacy(layout, dir / "state.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->migrated);

  // Logged out: no token, nothing moves.
  WriteText(dir / "state.json", R"({"version":1,"forceRelay":true})");
  WriteText(dir / "wg.key", "k\n");
  auto logged_out = MigrateLegacy(layout, dir / "state.json");
  ASSERT_TRUE(logged_out.has_value());
  EXPECT_FALSE(logged_out->migrated);
  // The key is left in place because without a token there is no account to file it under.
  EXPECT_TRUE(fs::exists(dir / "wg.key"));
  EXPECT_FALSE(fs::exists(dir / "profiles"));
}

TEST(MigrateTest, UnusableLegacyStateFailsBeforeCreatingAnything) {
  TempDir dir;
  Layout layout{dir.path()};
  struct Case {
    std::string content;
    std::string err;
  } cases[] = {
      {R"({"token":")" + Token(R"({"exp":1})") + R"("})",
       "profile: cannot derive account from legacy token: profile: JWT has no sub claim"},
      {R"({"token":"opaque"})", "profile: cannot derive account from legacy token: profile: token is not a JWT"},
      {R"({"token":")" + Token(R"({"sub":"../up"})") + R"("})",
       "profile: 拒绝创建 profile:\"../up\" 不是合法的账号 ID(必须是单层名字,不能含路径分隔符或 ..)"},
      {"{", "profile: parse legacy state: unexpected end of JSON input"},
  };
  // The cases share one directory on purpose: a failure must leave nothing behind, so a profile
  // created by one case would also be caught in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteText(dir / "state.json", c.content);
    auto r = MigrateLegacy(layout, dir / "state.json");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.err);
    EXPECT_FALSE(fs::exists(dir / "profiles"));
    EXPECT_FALSE(fs::exists(dir / "active"));
  }
}

TEST(MigrateTest, KeepsAnotherActivePointer) {
  TempDir dir;
  Legacy legacy(dir);
  Layout layout{dir.path()};
  // The pointer names an account without a profile directory; it still counts as active, and the
  // migration leaves the choice alone while moving the files.
  ASSERT_TRUE(layout.SetActive("someone-else").has_value());
  auto r = MigrateLegacy(layout, legacy.state);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->migrated);
  EXPECT_EQ(*layout.Active(), "someone-else");
}

TEST(MigrateTest, NeverReplacesAKeyOrSessionInTheProfile) {
  TempDir dir;
  Legacy legacy(dir);
  Layout layout{dir.path()};
  // The profile already holds a different key than the legacy tree. Replacing it would lose a key
  // for good, so the migration must fail and leave both copies readable.
  WriteText(layout.WGKeyFile("acct-1"), "profile-key\n");
  std::string state_text = ReadText(legacy.state);

  auto r = MigrateLegacy(layout, legacy.state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "profile: move wg.key: rename " + (dir / "wg.key") + " " + layout.WGKeyFile("acct-1") + ": file exists");
  // Nothing moved at all.
  EXPECT_EQ(ReadText(layout.WGKeyFile("acct-1")), "profile-key\n");
  EXPECT_EQ(ReadText(dir / "wg.key"), "legacy-key\n");
  EXPECT_EQ(ReadText(legacy.state), state_text);
  // The three certificates have no conflict of their own. Finding them still in place shows that
  // the key is checked before the first move and not when its turn comes.
  EXPECT_EQ(Names(dir / "certs").size(), 3u);
  EXPECT_EQ(*layout.Active(), "");
}

// The migration fails half way, at the state file and then at a
// certificate; each time a retry finishes it and no key or session is lost.
TEST(MigrateTest, FailureHalfWayThenRetry) {
  struct Case {
    const char* name;
    // The state file moves last, so when it is stuck the key and bundle are already in the
    // profile. The retry then finds a profile key but no legacy one, which must count as done and
    // not as a conflict.
    std::string stuck;  // relative to the state directory
  } cases[] = {{"state file", "agent-state.json"}, {"certificate", "certs/client.key"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Legacy legacy(dir);
    std::string state_text = ReadText(legacy.state);
    Layout layout{dir.path()};

    // Declared after the temporary directory and therefore destroyed before it: the flag is off
    // again before the directory is cleaned up, also when an assertion ends the test early.
    Immutable stuck(dir / c.stuck);
    if (!stuck.ok()) GTEST_SKIP() << "the file system cannot mark files immutable here (needs root)";
    auto failed = MigrateLegacy(layout, legacy.state);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(
        failed.error().text().starts_with("profile: move " + fs::path(c.stuck).filename().string() + ": rename "))
        << failed.error().text();
    EXPECT_TRUE(failed.error().text().ends_with(": operation not permitted")) << failed.error().text();
    // The session has not moved, so no profile is active yet, and the old
    // state file is still where a start on the old layout looks.
    EXPECT_EQ(ReadText(legacy.state), state_text);
    // The pointer is set after the state file has moved. Setting it earlier would make a profile
    // active that holds no session.
    EXPECT_EQ(*layout.Active(), "");

    stuck.Clear();
    auto retried = MigrateLegacy(layout, legacy.state);
    ASSERT_TRUE(retried.has_value()) << retried.error().text();
    // The retry reports a migration even if some files had moved in the first run, and the end
    // state must match that of a run without a failure.
    EXPECT_TRUE(retried->migrated);
    ExpectMigrated(dir, legacy, state_text);
    EXPECT_EQ(*layout.Active(), "acct-1");
  }
}

}  // namespace
}  // namespace kavri::profile
