/*
 * Runs the sink against real files in a temporary directory and checks the names, contents and
 * modes left behind. The fake clock stands still unless a test advances it, so archive names can
 * be written out in full. Faults that are hard to cause on a real file system are injected through
 * the rename hook or the fallback's step arguments. Several tests go on using the sink after a
 * failure to show whether it was poisoned.
 */
#include "internal/log/sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/log_testutil.h"

namespace kavri::log {
namespace {

using namespace testutil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A missing file reads as an empty string, so a match with non-empty text also proves that the
// file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SinkTest : public ::testing::Test {
 protected:
  // The fake wall clock reads 09:05:03.042 local time on 7 March 2026.
  SinkTest() : clock_(LocalTime(2026, 3, 7, 9, 5, 3, 42).ToSystem()) {}

  // The default of 100 bytes is more than these tests write to one file, so archives come only
  // from explicit Rotate calls. The sink refers to clock_ and must not outlive the fixture.
  std::unique_ptr<RotatingFileSink> NewSink(int64_t maxBytes = 100) {
    return std::make_unique<RotatingFileSink>(dir_ / "logs/agent.log", maxBytes, &clock_);
  }
  // An ASSERT here returns from the helper only; the test is marked as failed but carries on with
  // its next line.
  static void Append(Sink& s, std::string_view text) {
    SinkWrite w = s.Write(text);
    ASSERT_FALSE(w.err) << w.err.text();
    ASSERT_EQ(w.written, text.size());
  }

  TempDir dir_;
  base::FakeClock clock_;
};

TEST_F(SinkTest, ArchivesUnderTheTimestampedName) {
  auto sink = NewSink();
  Append(*sink, "first\n");
  ASSERT_TRUE(sink->Rotate());
  EXPECT_THAT(Names(dir_ / "logs"), ElementsAre("agent-2026-03-07T09-05-03.042.log", "agent.log"));
  EXPECT_EQ(ReadAll(dir_ / "logs/agent-2026-03-07T09-05-03.042.log"), "first\n");
  EXPECT_EQ(SizeOf(dir_ / "logs/agent.log"), 0);

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The clock does not move, so each rotation starts again at .042. The first finds it taken and
// gets .043; the second finds both taken and gets .044.
TEST_F(SinkTest, SameMillisecondNeverOverwrites) {
  WriteText(dir_ / "logs/agent-2026-03-07T09-05-03.042.log", "older archive\n");
  auto sink = NewSink();
  Append(*sink, "one\n");
  ASSERT_TRUE(sink->Rotate());
  Append(*sink, "two\n");
  ASSERT_TRUE(sink->Rotate());
  EXPECT_THAT(Names(dir_ / "logs"),
              ElementsAre("agent-2026-03-07T09-05-03.042.log", "agent-2026-03-07T09-05-03.043.log",
                          "agent-2026-03-07T09-05-03.044.log", "agent.log"));
  EXPECT_EQ(ReadAll(dir_ / "logs/agent-2026-03-07T09-05-03.042.log"), "older archive\n");
  EXPECT_EQ(ReadAll(dir_ / "logs/agent-2026-03-07T09-05-03.043.log"), "one\n");
  EXPECT_EQ(ReadAll(dir_ / "logs/agent-2026-03-07T09-05-03.044.log"), "two\n");
}

// Following the link would append to target.log, so its unchanged content is the real check.
// Rotate has no open handle either and must pass the same validation.
TEST_F(SinkTest, SymlinkedActivePathIsRefused) {
  WriteText(dir_ / "target.log", "keep\n");
  std::filesystem::create_directories(dir_ / "logs");
  ASSERT_EQ(::symlink((dir_ / "target.log").c_str(), (dir_ / "logs/agent.log").c_str()), 0);
  auto sink = NewSink();
  SinkWrite w = sink->Write("x\n");
  ASSERT_TRUE(w.err);
  EXPECT_THAT(w.err.text(), HasSubstr("managed log path \"" + (dir_ / "logs/agent.log") + "\" is not a regular file"));
  EXPECT_EQ(ReadAll(dir_ / "target.log"), "keep\n");
  EXPECT_FALSE(sink->Rotate());
  EXPECT_EQ(ReadAll(dir_ / "target.log"), "keep\n");
}

TEST_F(SinkTest, ThresholdRules) {
  auto sink = NewSink(10);
  // Exactly the threshold into an empty file is written; one more is
  // refused without poisoning the sink.
  Append(*sink, "0123456789");
  // Eleven bytes could not fit even in an empty file, so the size check refuses them before any
  // rotation is tried.
  SinkWrite big = sink->Write("0123456789A");
  ASSERT_TRUE(big.err);
  EXPECT_EQ(big.err.text(), "write length 11 exceeds maximum file size 10");
  // The full file is archived before the next record.
  SinkWrite w = sink->Write("x");
  EXPECT_FALSE(w.err);
  EXPECT_TRUE(w.rotated);
  EXPECT_EQ(ReadAll(dir_ / "logs/agent.log"), "x");

  // A file already at the threshold is archived when opened, even for a
  // zero-byte write.
  ASSERT_TRUE(sink->Close());
  WriteText(dir_ / "logs/agent.log", "0123456789");
  // Gives the next archive the stamp 09-05-04.042, clear of the one made above.
  clock_.Advance(std::chrono::seconds(1));
  auto fresh = NewSink(10);
  // Only the check at opening fires here: 10 >= 10 - 0 holds, while the check for a held file, 10
  // > 10, does not. This is why a new sink is used.
  w = fresh->Write({});
  EXPECT_FALSE(w.err);
  EXPECT_TRUE(w.rotated);
  EXPECT_EQ(ReadAll(dir_ / "logs/agent-2026-03-07T09-05-04.042.log"), "0123456789");
  EXPECT_EQ(SizeOf(dir_ / "logs/agent.log"), 0);
}

TEST_F(SinkTest, EmptyOrDeletedActiveFileIsNotArchived) {
  auto sink = NewSink();
  // Writes no bytes but still opens the sink, which creates the empty file.
  ASSERT_FALSE(sink->Write({}).err);
  ASSERT_TRUE(sink->Rotate());  // empty: reopened
  EXPECT_THAT(Names(dir_ / "logs"), ElementsAre("agent.log"));

  Append(*sink, "gone soon\n");
  ASSERT_EQ(::unlink((dir_ / "logs/agent.log").c_str()), 0);
  ASSERT_TRUE(sink->Rotate());  // deleted from outside: recreated
  EXPECT_THAT(Names(dir_ / "logs"), ElementsAre("agent.log"));
  Append(*sink, "after\n");
  EXPECT_EQ(ReadAll(dir_ / "logs/agent.log"), "after\n");
}

TEST_F(SinkTest, NewActiveFileKeepsModeAndOwner) {
  auto sink = NewSink();
  Append(*sink, "x\n");
  // Differs from the 0600 of a first file, so the check below can pass only if the mode was
  // carried over.
  ASSERT_EQ(::chmod((dir_ / "logs/agent.log").c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "logs/agent.log").c_str(), &before), 0);
  ASSERT_TRUE(sink->Rotate());
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "logs/agent.log").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // The archive still holds the old inode, so its number cannot be reused and a different one
  // proves that a new file was created.
  EXPECT_NE(after.st_ino, before.st_ino);
}

TEST_F(SinkTest, FallbackRenameThatCannotUnlinkPoisonsTheSink) {
  WriteText(dir_ / "a", "data");
  // Sets errno because the fallback reads it after a failed remove, as it would after unlink.
  auto failRemove = [](const char*) {
    errno = EBUSY;
    return -1;
  };
  base::Status st = RenameNoReplaceFallbackWith(dir_ / "a", dir_ / "b", ::link, failRemove);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrNoReplaceRenameLinked));
  EXPECT_THAT(st.error().text(), HasSubstr("rename-partial " + (dir_ / "a") + " " + (dir_ / "b") + ": "));
  EXPECT_TRUE(Exists(dir_ / "a"));
  EXPECT_TRUE(Exists(dir_ / "b"));
  // The link step refuses an existing target, as the real rename does.
  st = RenameNoReplaceFallbackWith(dir_ / "a", dir_ / "b", ::link, ::unlink);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsErrno(st.error(), EEXIST));
  EXPECT_TRUE(base::IsErrno(RenameNoReplace(dir_ / "a", dir_ / "b").error(), EEXIST));

  auto sink = NewSink();
  // The link step is real, so the archive name does appear, and only the removal of the active
  // name fails.
  sink->SetRenameForTest([&](const std::string& from, const std::string& to) {
    return RenameNoReplaceFallbackWith(from, to, ::link, failRemove);
  });
  Append(*sink, "x\n");
  base::Status rotated = sink->Rotate();
  ASSERT_FALSE(rotated);
  EXPECT_THAT(rotated.error().text(), HasSubstr("archive managed log: rename-partial"));
  EXPECT_THAT(Names(dir_ / "logs"), ElementsAre("agent-2026-03-07T09-05-03.042.log", "agent.log"));
  // Poisoned: every later call answers with the first error.
  SinkWrite w = sink->Write("y\n");
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err.text(), rotated.error().text());
  // The refused record must not reach the file, which the archive name shares through the hard
  // link.
  EXPECT_EQ(ReadAll(dir_ / "logs/agent.log"), "x\n");
}

TEST_F(SinkTest, OtherArchiveFailureDoesNotPoison) {
  auto sink = NewSink();
  int calls = 0;
  sink->SetRenameForTest([&](const std::string& from, const std::string& to) -> base::Status {
    // Fails only the first rename, before anything has moved; later calls do the real work.
    if (calls++ == 0) return base::Fail(base::LinkError("rename", from, to, EIO));
    return RenameNoReplace(from, to);
  });
  Append(*sink, "x\n");
  base::Status st = sink->Rotate();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("archive managed log: rename "));
  // The handle is closed; the next write reopens and appends.
  Append(*sink, "y\n");
  EXPECT_EQ(ReadAll(dir_ / "logs/agent.log"), "x\ny\n");
  // The sink is fully usable again: this rotation archives both records through the real rename.
  EXPECT_TRUE(sink->Rotate());
}

}  // namespace
}  // namespace kavri::log
