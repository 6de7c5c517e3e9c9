/*
 * Exercises name matching, path cleaning and the link-refusing file check on single values, then
 * scanning and deletion on real files in a temporary directory. SetUp lays out plain archives,
 * hard links, a symbolic link and unrelated files side by side, and the byte counts expected later
 * add up from the sizes written there. The deletion test scans once and then alters the directory
 * step by step, so that DeleteOwnedFile works from a listing that no longer matches the disk.
 */
#include "internal/log/ownership.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/log_testutil.h"

namespace kavri::log {
namespace {

using namespace testutil;
using ::testing::HasSubstr;

// A stamp must be a real calendar time with three millisecond digits, so month 13, February 30,
// hour 24 and ".42" are all refused. For numbered backups "07" counts because one digit is not 0,
// while "0" and "00" do not. An autostart archive must be credited to the autostart base, although
// its name also begins with "kavri-agent-".
TEST(OwnershipTest, NamesOfTheFamily) {
  auto own = NewOwnership("/var/lib/kavri-agent/logs/agent.log");
  ASSERT_TRUE(own);
  auto kavri = NewOwnership("/var/log/kavri-agent.log");
  ASSERT_TRUE(kavri);
  // ElementsAre also checks the order: "-" sorts before ".", so the autostart name comes first.
  EXPECT_THAT(kavri->basenames, ::testing::ElementsAre("kavri-agent-autostart.log", "kavri-agent.log"));

  struct Case {
    const Ownership* own;
    const char* name;
    bool owned;
    OwnedKind kind;
    const char* base;
  } cases[] = {
      {&*own, "agent.log", true, OwnedKind::kBase, "agent.log"},
      {&*own, "agent-2026-03-07T09-05-03.042.log", true, OwnedKind::kTimestamped, "agent.log"},
      {&*own, "agent-2026-03-07T09-05-03.042.log.gz", true, OwnedKind::kTimestamped, "agent.log"},
      {&*own, "agent-2026-03-07T09-05-03.42.log", false, {}, ""},
      {&*own, "agent-2026-13-07T09-05-03.042.log", false, {}, ""},
      {&*own, "agent-2026-02-30T09-05-03.042.log", false, {}, ""},
      {&*own, "agent-2026-03-07T24-05-03.042.log", false, {}, ""},
      {&*own, "agent-2026-03-07T09:05:03.042.log", false, {}, ""},
      {&*own, "agent-2026-03-07T09-05-03.042.txt", false, {}, ""},
      {&*own, "agent.log.3", true, OwnedKind::kNumbered, "agent.log"},
      {&*own, "agent.log.07", true, OwnedKind::kNumbered, "agent.log"},
      {&*own, "agent.log.3.gz", true, OwnedKind::kNumbered, "agent.log"},
      {&*own, "agent.log.0", false, {}, ""},
      {&*own, "agent.log.00", false, {}, ""},
      {&*own, "agent.log.", false, {}, ""},
      {&*own, "agent.log.x", false, {}, ""},
      {&*own, "other.log", false, {}, ""},
      {&*kavri, "kavri-agent.log", true, OwnedKind::kBase, "kavri-agent.log"},
      {&*kavri, "kavri-agent-autostart.log", true, OwnedKind::kBase, "kavri-agent-autostart.log"},
      {&*kavri, "kavri-agent-autostart-2026-03-07T09-05-03.042.log", true, OwnedKind::kTimestamped,
       "kavri-agent-autostart.log"},
      {&*kavri, "kavri-agent-2026-03-07T09-05-03.042.log", true, OwnedKind::kTimestamped, "kavri-agent.log"},
      {&*kavri, "kavri-agent.log.1", true, OwnedKind::kNumbered, "kavri-agent.log"},
  };
  for (const auto& c : cases) {
    auto m = c.own->MatchName(c.name);
    ASSERT_EQ(m.has_value(), c.owned) << c.name;
    // The kind and base of a refused name are placeholders in the table and are not compared.
    if (!m) continue;
    EXPECT_EQ(m->kind, c.kind) << c.name;
    EXPECT_EQ(m->base, c.base) << c.name;
    if (c.kind == OwnedKind::kTimestamped) {
      // The timestamped rows share one stamp, so a single expected value serves them; it is built
      // in local time because archive names carry local time.
      EXPECT_TRUE(m->archiveTime.Equal(LocalTime(2026, 3, 7, 9, 5, 3, 42))) << c.name;
    }
  }
}

TEST(OwnershipTest, PathsAndArchiveNames) {
  struct Bad {
    const char* path;
    const char* want;
  } bad[] = {
      {"", "active log path is empty"},
      {"/", "invalid active log basename \"/\""},
  };
  for (const auto& b : bad) {
    auto own = NewOwnership(b.path);
    ASSERT_FALSE(own) << b.path;
    EXPECT_EQ(own.error().text(), b.want);
  }

  // Neither "logs" nor "x" is created here, so the path has to be cleaned as text: "./" drops out
  // and "x/.." cancels, which leaves logs/agent.log under the working directory.
  auto rel = NewOwnership("logs/./x/../agent.log");
  ASSERT_TRUE(rel);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(rel->activePath, std::string(cwd) + "/logs/agent.log");
  EXPECT_EQ(rel->dir, std::string(cwd) + "/logs");

  base::Time t = LocalTime(2026, 3, 7, 9, 5, 3, 42);
  EXPECT_EQ(ArchivePathAt("/var/lib/kavri-agent/logs/agent.log", t),
            "/var/lib/kavri-agent/logs/agent-2026-03-07T09-05-03.042.log");
  // 42 ms plus 999 microseconds still prints as 042, so the stamp is cut to milliseconds and not
  // rounded up to 043. A base name without a dot gets no extension.
  EXPECT_EQ(ArchivePathAt("/l/agent", t.Add(std::chrono::microseconds(999))), "/l/agent-2026-03-07T09-05-03.042");
  // Only the last dot splits the name: the stem is "a.b" and the extension ".log".
  EXPECT_EQ(ArchivePathAt("/l/a.b.log", t), "/l/a.b-2026-03-07T09-05-03.042.log");
}

// The link points at a regular file in the same directory and is still refused, because the path
// itself is judged before it is followed.
TEST(OwnershipTest, StableCheckRefusesLinksAndOtherTypes) {
  TempDir dir;
  WriteText(dir / "real.log", "x");
  ASSERT_EQ(::symlink((dir / "real.log").c_str(), (dir / "agent.log").c_str()), 0);
  auto st = StableRegularFileInfo(dir / "agent.log");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "managed log path \"" + (dir / "agent.log") + "\" is not a regular file");

  EXPECT_FALSE(StableRegularFileInfo(dir.path()));
  // The lstat error must come through unwrapped enough for IsMissing to recognise it, since
  // callers treat a missing file differently from a refused one.
  auto missing = StableRegularFileInfo(dir / "none.log");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsMissing(missing.error()));
  EXPECT_TRUE(StableRegularFileInfo(dir / "real.log"));

  base::Error changed = PathChangedError("/l/agent.log", base::Error::New("boom"));
  EXPECT_EQ(changed.text(), "managed log path changed during validation: \"/l/agent.log\": boom");
  EXPECT_TRUE(base::Is(changed, kErrManagedLogPathChanged));
}

// Shared directory for the scan and deletion tests; a changed size or name here changes the totals
// and lists they expect.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    own_ = *NewOwnership(dir_ / "agent.log");
    WriteText(dir_ / "agent.log", "active!");  // 7 bytes
    WriteText(dir_ / "agent-2026-03-01T00-00-00.000.log", std::string(100, 'a'));
    WriteText(dir_ / "agent.log.2", std::string(50, 'b'));
    WriteText(dir_ / "unrelated.log", std::string(1000, 'c'));
    WriteText(dir_ / "outside.txt", std::string(300, 'd'));
    // Two names of one archive.
    WriteText(dir_ / "agent-2026-03-02T00-00-00.000.log", std::string(20, 'e'));
    // Both names share one inode of 20 bytes, so a scan lists two files but adds 20 bytes once.
    Link("agent-2026-03-02T00-00-00.000.log", "agent-2026-03-02T00-00-00.001.log");
    // A hard link of the active file under an archive name.
    Link("agent.log", "agent-2026-03-03T00-00-00.000.log");
    // A symbolic link named like an archive.
    ASSERT_EQ(::symlink((dir_ / "outside.txt").c_str(), (dir_ / "agent-2026-01-01T00-00-00.000.log").c_str()), 0);
  }
  // A failed ASSERT leaves only this helper, not SetUp, so a link that could not be made is
  // reported while the setup goes on.
  void Link(const char* from, const char* to) { ASSERT_EQ(::link((dir_ / from).c_str(), (dir_ / to).c_str()), 0); }
  std::vector<std::string> ListedNames(const ScanResult& r) {
    std::vector<std::string> out;
    out.reserve(r.files.size());
    for (const auto& f : r.files) out.push_back(f.name);
    return out;
  }

  TempDir dir_;
  Ownership own_;
};

TEST_F(ScanTest, ListsTheFamilyOnceAndNothingElse) {
  ScanResult r = Scan(own_);
  EXPECT_EQ(r.errors, 0);
  // The archive-named hard link of the active file, the symbolic link and the unrelated files must
  // be absent.
  EXPECT_THAT(ListedNames(r), ::testing::ElementsAre("agent.log", "agent-2026-03-01T00-00-00.000.log",
                                                     "agent-2026-03-02T00-00-00.000.log",
                                                     "agent-2026-03-02T00-00-00.001.log", "agent.log.2"));
  EXPECT_TRUE(r.files[0].active);
  // The sum is 177: 7 active, 100 and 50 for the single archives, and 20 once for the linked pair.
  EXPECT_EQ(r.totalBytes, 7 + 100 + 20 + 50);

  // A missing directory is an empty, clean family.
  auto gone = *NewOwnership(dir_ / "nowhere/agent.log");
  ScanResult empty = Scan(gone);
  EXPECT_TRUE(empty.files.empty());
  EXPECT_EQ(empty.errors, 0);

  // A symbolic link at the active path is an error of the scan.
  ASSERT_EQ(::unlink((dir_ / "agent.log").c_str()), 0);
  // The same kind of link under an archive name was skipped without an error above; at the active
  // path it has to count as one.
  ASSERT_EQ(::symlink((dir_ / "outside.txt").c_str(), (dir_ / "agent.log").c_str()), 0);
  EXPECT_EQ(Scan(own_).errors, 1);
}

TEST_F(ScanTest, GuardedDeletion) {
  ScanResult r = Scan(own_);
  // Returns a copy of the listed entry, so a test can alter it without touching the scan result.
  // An unknown name fails the test but yields an empty entry.
  auto find = [&](std::string_view name) {
    for (const auto& f : r.files) {
      if (f.name == name) return f;
    }
    ADD_FAILURE() << name;
    return OwnedFile{};
  };
  const DeleteDeps deps = DefaultDeleteDeps();

  // The first of two hard links frees nothing; the second frees the file.
  RetentionReport rep;
  EXPECT_EQ(DeleteOwnedFile(own_, rep, find("agent-2026-03-02T00-00-00.000.log"), deps), 0);
  EXPECT_EQ(DeleteOwnedFile(own_, rep, find("agent-2026-03-02T00-00-00.001.log"), deps), 20);
  EXPECT_EQ(rep.deletedFiles, 2);
  EXPECT_EQ(rep.deletedBytes, 20);
  EXPECT_TRUE(rep.scanOK);

  // A file that changed since the scan stays, and the sweep's view is
  // marked untrustworthy.
  WriteText(dir_ / "agent.log.2", std::string(51, 'b'));
  // The report is cleared before each new case so that its counters describe one deletion only.
  // The size went from 50 to 51 bytes, so the snapshot differs whatever the modification time
  // says.
  rep = {};
  EXPECT_EQ(DeleteOwnedFile(own_, rep, find("agent.log.2"), deps), 0);
  EXPECT_TRUE(Exists(dir_ / "agent.log.2"));
  EXPECT_EQ(rep.errors, 1);
  EXPECT_FALSE(rep.scanOK);

  // Replaced by a symbolic link after the scan: not followed, not removed.
  OwnedFile archive = find("agent-2026-03-01T00-00-00.000.log");
  ASSERT_EQ(::unlink(archive.path.c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "outside.txt").c_str(), archive.path.c_str()), 0);
  rep = {};
  EXPECT_EQ(DeleteOwnedFile(own_, rep, archive, deps), 0);
  EXPECT_TRUE(Exists(archive.path));
  // The target keeps its 300 bytes, which shows that the link was not followed.
  EXPECT_EQ(SizeOf(dir_ / "outside.txt"), 300);
  EXPECT_FALSE(rep.scanOK);

  // The active file, listed under another name, is never removed.
  OwnedFile aliased = find("agent.log");
  // The entry keeps the active file's status but names its other hard link, so the snapshot
  // comparison would match; only the check against the active file can stop the removal.
  aliased.path = dir_ / "agent-2026-03-03T00-00-00.000.log";
  rep = {};
  EXPECT_EQ(DeleteOwnedFile(own_, rep, aliased, deps), 0);
  EXPECT_TRUE(Exists(aliased.path));
  EXPECT_EQ(rep.errors, 0);

  // Already gone: nothing counted as deleted, its bytes are free.
  OwnedFile vanished = find("agent.log.2");
  // The status is read again because the file now has 51 bytes; the listing still says 50.
  vanished.info = *Lstat(dir_ / "agent.log.2");
  ASSERT_EQ(::unlink(vanished.path.c_str()), 0);
  rep = {};
  // The bytes are returned so the caller can lower its total, yet the report books no deletion
  // because this call removed nothing.
  EXPECT_EQ(DeleteOwnedFile(own_, rep, vanished, deps), 51);
  EXPECT_EQ(rep.deletedFiles, 0);
  EXPECT_EQ(rep.deletedBytes, 0);
}

}  // namespace
}  // namespace kavri::log
