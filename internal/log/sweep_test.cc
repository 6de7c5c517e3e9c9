/*
 * Runs the retention sweep on real files in a temporary directory and checks both the names left
 * behind and the numbers in the report. The fixture fixes the current time and builds archives
 * whose name stamp, size and modification time are set independently, so a result shows which of
 * the two times a pass went by. The last test swaps the scan and the removal for fakes to imitate
 * an unreadable directory; the others use the defaults.
 */
#include "internal/log/sweep.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/log_testutil.h"

namespace kavri::log {
namespace {

using namespace testutil;
using ::testing::ElementsAre;

constexpr int64_t kMiB = 1 << 20;

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override { own_ = *NewOwnership(dir_ / "agent.log"); }
  // An archive of agent.log stamped at day d of March 2026, 00:00 local.
  std::string Archive(int d, int64_t size, const base::Time& mtime, std::string_view suffix = "") {
    // The stamp in the name and the modification time are separate inputs and may disagree. The
    // suffix follows ".log", so day 5 with ".gz" ends in "05T00-00-00.000.log.gz".
    std::string name = fmt::format("agent-2026-03-{:02}T00-00-00.000.log{}", d, suffix);
    MakeSparse(dir_ / name, size, mtime);
    return name;
  }
  ManagedPolicy Policy(int maxBackups) {
    ManagedPolicy p;
    p.maxBackups = maxBackups;
    return p;
  }

  TempDir dir_;
  Ownership own_;
  // With the default cutoff of 29 days the age limit falls on 9 February 2026, so archives stamped
  // in March pass it unless a test shortens the cutoff.
  const base::Time now_ = LocalTime(2026, 3, 10, 12, 0, 0);
  const base::Time recent_ = LocalTime(2026, 3, 9, 0, 0, 0);
};

TEST_F(SweepTest, KeepsTheNewestBackups) {
  MakeSparse(dir_ / "agent.log", 10, recent_);
  for (int d = 1; d <= 4; d++) Archive(d, 100, recent_);
  Archive(5, 100, recent_, ".gz");
  // The five archives share one modification time, so the stamp decides which are newest: days 3,
  // 4 and 5 stay, the compressed one filling a slot like the rest. Days 1 and 2 go, leaving 510 -
  // 200 = 310 bytes; the active file takes no slot.
  RetentionReport rep = SweepOwned(own_, Policy(3), now_, false);
  EXPECT_THAT(Names(dir_.path()), ElementsAre("agent-2026-03-03T00-00-00.000.log", "agent-2026-03-04T00-00-00.000.log",
                                              "agent-2026-03-05T00-00-00.000.log.gz", "agent.log"));
  EXPECT_EQ(rep.deletedFiles, 2);
  EXPECT_EQ(rep.deletedBytes, 200);
  EXPECT_EQ(rep.beforeBytes, 510);
  EXPECT_EQ(rep.afterBytes, 310);
  EXPECT_TRUE(rep.scanOK);
  EXPECT_EQ(rep.errors, 0);
  EXPECT_FALSE(rep.capacityRequired);
}

TEST_F(SweepTest, HardLinkedArchivesAreOneBackup) {
  Archive(4, 100, recent_);
  std::string linked = Archive(3, 100, recent_);
  // Two names for one inode count once: 300 bytes rather than 400, and one of the two backup
  // slots. Counted apart, they would push out more than the archive of day 2.
  ASSERT_EQ(::link((dir_ / linked).c_str(), (dir_ / "agent.log.1").c_str()), 0);
  Archive(2, 100, recent_);
  RetentionReport rep = SweepOwned(own_, Policy(2), now_, false);
  EXPECT_THAT(Names(dir_.path()),
              ElementsAre("agent-2026-03-03T00-00-00.000.log", "agent-2026-03-04T00-00-00.000.log", "agent.log.1"));
  EXPECT_EQ(rep.beforeBytes, 300);
  EXPECT_EQ(rep.deletedFiles, 1);
}

TEST_F(SweepTest, AgeUsesTheStampAndTargetUsesTheModificationTime) {
  MakeSparse(dir_ / "agent.log", 10, now_);
  // Stamped long ago, but written recently: too old for the age pass.
  Archive(1, 100, now_);
  base::Time old = LocalTime(2026, 1, 1, 0, 0, 0);
  MakeSparse(dir_ / "agent.log.2", 100, old);                        // old by its modification time
  MakeSparse(dir_ / "agent-2026-03-09T00-00-00.000.log", 100, old);  // recent stamp, old mtime
  ManagedPolicy p = Policy(0);
  // The cutoff lands on 5 March. Day 1 goes by its stamp despite its fresh modification time,
  // agent.log.2 has no stamp and goes by its modification time, and day 9 stays. A backup limit of
  // 0 removes nothing here.
  p.ageCutoff = std::chrono::hours(24 * 5);
  RetentionReport rep = SweepOwned(own_, p, now_, false);
  EXPECT_THAT(Names(dir_.path()), ElementsAre("agent-2026-03-09T00-00-00.000.log", "agent.log"));
  EXPECT_EQ(rep.deletedFiles, 2);

  // With room asked for, the target pass goes by modification time: the
  // recently stamped archive with the old mtime goes first.
  Archive(8, 100, now_);
  // The family holds 10 + 100 + 100 = 210 bytes, so one removal brings it to 110, under 150. The
  // long cutoff keeps the age pass out of the way.
  p.targetBytes = 150;
  p.ageCutoff = std::chrono::hours(24 * 365);
  rep = SweepOwned(own_, p, now_, true);
  EXPECT_TRUE(rep.capacityRequired);
  EXPECT_THAT(Names(dir_.path()), ElementsAre("agent-2026-03-08T00-00-00.000.log", "agent.log"));

  // Under the target the capacity flag removes nothing more.
  rep = SweepOwned(own_, p, now_, true);
  EXPECT_EQ(rep.deletedFiles, 0);
  EXPECT_EQ(rep.afterBytes, 110);
}

TEST_F(SweepTest, OversizedFamilyIsCutToTheTargetKeepingTheActiveFile) {
  // 1126 MiB (1.1 GiB), sparse, nothing past the age cutoff.
  MakeSparse(dir_ / "agent.log", 126 * kMiB, now_);
  for (int d = 1; d <= 4; d++) Archive(d, 250 * kMiB, LocalTime(2026, 3, d, 1, 0, 0));
  // The caller passes false, yet the 1126 MiB exceed the 1024 MiB limit and the sweep itself asks
  // for room. Removing days 1 and 2 gives 1126 - 500 = 626 MiB; after day 1 alone, 876 would still
  // be over the target of 800.
  RetentionReport rep = SweepOwned(own_, Policy(10), now_, false);
  EXPECT_TRUE(rep.capacityRequired);
  EXPECT_EQ(rep.beforeBytes, 1126 * kMiB);
  EXPECT_LE(rep.afterBytes, 800 * kMiB);
  EXPECT_EQ(rep.afterBytes, 626 * kMiB);
  EXPECT_THAT(Names(dir_.path()),
              ElementsAre("agent-2026-03-03T00-00-00.000.log", "agent-2026-03-04T00-00-00.000.log", "agent.log"));
  EXPECT_EQ(SizeOf(dir_ / "agent.log"), 126 * kMiB);

  // An active file larger than the target on its own stays.
  MakeSparse(dir_ / "agent.log", 900 * kMiB, now_);
  rep = SweepOwned(own_, Policy(10), now_, false);
  EXPECT_THAT(Names(dir_.path()), ElementsAre("agent.log"));
  EXPECT_EQ(rep.afterBytes, 900 * kMiB);
}

TEST_F(SweepTest, SymlinksAreNeitherFollowedNorRemoved) {
  TempDir outside;
  MakeSparse(outside / "precious", 500, LocalTime(2025, 1, 1, 0, 0, 0));
  ASSERT_EQ(::symlink((outside / "precious").c_str(), (dir_ / "agent-2025-01-01T00-00-00.000.log").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "precious").c_str(), (dir_ / "agent.log.9").c_str()), 0);
  ManagedPolicy p = Policy(1);
  // Together with the backup limit of 1 and the stamp from 2025, a target of 0 gives the passes
  // every reason to remove the links.
  p.targetBytes = 0;
  RetentionReport rep = SweepOwned(own_, p, now_, true);
  EXPECT_EQ(rep.deletedFiles, 0);
  EXPECT_TRUE(Exists(dir_ / "agent-2025-01-01T00-00-00.000.log"));
  EXPECT_TRUE(Exists(dir_ / "agent.log.9"));
  EXPECT_EQ(SizeOf(outside / "precious"), 500);
}

TEST_F(SweepTest, UnreadableDirectoryCountsEveryScanAndRemovesNothing) {
  Archive(1, 100, LocalTime(2025, 1, 1, 0, 0, 0));
  DeleteDeps deps = DefaultDeleteDeps();
  deps.scan = [](const Ownership&) { return ScanResult{{}, 0, 1, base::Error::New("unreadable")}; };
  int removals = 0;
  deps.remove = [&](const std::string&) {
    removals++;
    return base::Ok();
  };
  RetentionReport rep = SweepOwnedWithDeps(own_, Policy(3), now_, true, deps);
  EXPECT_FALSE(rep.scanOK);
  // Each fake scan reports one error, so the 4 is the sum over the scans of a single sweep.
  EXPECT_EQ(rep.errors, 4);
  EXPECT_EQ(removals, 0);
}

}  // namespace
}  // namespace kavri::log
