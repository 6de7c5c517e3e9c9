/*
 * Exercises a managed log writer on real files in a temporary directory, with a fake clock and a
 * sink wrapper that fails on request. The tests open the writer through the fixture, write records
 * and, where background work matters, start the retention worker and poll until its effect shows
 * in the stats or the file. The fake clock stands still between explicit advances, so deadlines
 * and archive names can be compared exactly. Metrics live in a registry shared by the whole
 * process, so counters are compared as differences and the drop-mode gauge by its value. The last
 * test covers schedule arithmetic without a writer.
 */
#include "internal/log/writer.h"

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/log_testutil.h"
#include "internal/metrics/registry.h"

namespace kavri::log {
namespace {

using namespace testutil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kMiB = 1 << 20;

// A file that does not exist reads as an empty string, so polling helpers may call this before the
// file is created.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process registry's value of an unlabelled log family.
double ProcessMetric(std::string_view name) {
  for (const auto& f : metrics::ProcessRegistry().Gather().families) {
    if (f.name == name) return f.metrics.at(0).value;
  }
  // Fails the test without stopping it; -1 equals neither gauge value, 0 or 1, that the tests
  // expect.
  ADD_FAILURE() << name << " is not registered";
  return -1;
}

// Failures to inject into the sinks a writer makes.
struct Faults {
  std::atomic<int> writes{0};     // non-empty writes to fail
  std::atomic<int> opens{0};      // zero-byte (materialising) writes to fail
  std::atomic<int> rotations{0};  // Rotate calls to fail
  std::atomic<int> made{0};       // sinks made
};

// A real rotating sink that fails on demand.
class FlakySink : public Sink {
 public:
  // The faults are shared with the fixture, so a test can arm them after the sink is made and they
  // also apply to sinks made later by a retry.
  FlakySink(std::shared_ptr<Faults> f, std::unique_ptr<Sink> real) : f_(std::move(f)), real_(std::move(real)) {}
  SinkWrite Write(std::string_view p) override {
    // Empty and non-empty writes have separate budgets, so a test can make a replacement sink fail
    // to open without spending the failure meant for a record.
    std::atomic<int>& budget = p.empty() ? f_->opens : f_->writes;
    // The real sink is not reached and zero bytes are reported, so an injected failure leaves the
    // file as it was.
    if (Take(budget)) return SinkWrite{0, false, base::Error::FromErrno(EIO)};
    return real_->Write(p);
  }
  base::Status Rotate() override {
    // The real rotation is skipped: the active file keeps its contents and no archive appears
    // until a later attempt succeeds.
    if (Take(f_->rotations)) return base::Fail(base::Error::FromErrno(EIO));
    return real_->Rotate();
  }
  base::Status Close() override { return real_->Close(); }

 private:
  // Spends one unit of the budget if there is one. The compare-and-swap keeps two threads from
  // spending the same unit: a failed exchange reloads v, and the loop tests it again before
  // retrying. With a budget of 1, one caller gets true and the rest get false, and the count never
  // goes below zero.
  static bool Take(std::atomic<int>& n) {
    int v = n.load();
    while (v > 0) {
      if (n.compare_exchange_weak(v, v - 1)) return true;
    }
    return false;
  }
  std::shared_ptr<Faults> f_;
  std::unique_ptr<Sink> real_;
};

// Writers made here keep a pointer to clock_, so they must not outlive the fixture; the tests hold
// them in local variables. dir_ has to be declared before active_, whose initialiser uses it.
class WriterTest : public ::testing::Test {
 protected:
  WriterTest() : clock_(LocalTime(2026, 3, 7, 9, 5, 3, 42).ToSystem()) {}

  // Builds a writer whose sinks are FlakySinks around real rotating files, with a threshold given
  // in MiB. A failed construction is recorded as a test failure and gives null.
  std::shared_ptr<ManagedWriter> Open(ManagedPolicy policy = {}, int maxBackups = 3) {
    ManagedWriterDeps deps;
    deps.clock = &clock_;
    deps.newSink = [f = faults_, clock = &clock_](const std::string& path, int mb) -> std::unique_ptr<Sink> {
      // Counting the sinks lets a test see that a retry really made a replacement.
      f->made++;
      return std::make_unique<FlakySink>(f, std::make_unique<RotatingFileSink>(path, mb * kMiB, clock));
    };
    auto w = ManagedWriter::NewWith(active_, 1, maxBackups, policy, std::move(deps));
    EXPECT_TRUE(w) << w.error().text();
    return w ? *w : nullptr;
  }
  // Waits for the first sweep, so that start-up work is over before a test arms a fault or moves
  // the clock.
  void StartAndSettle(ManagedWriter& w) {
    w.StartRetention();
    ASSERT_TRUE(Eventually([&] { return w.StatsForTest().sweeps >= 1; }));
  }
  bool ActiveHas(std::string_view text) {
    return Eventually([&] { return ReadAll(active_).find(text) != std::string::npos; });
  }
  base::Time Wall() { return base::Time::FromSystem(clock_.WallNow()); }

  TempDir dir_;
  const std::string active_ = dir_ / "agent.log";
  base::FakeClock clock_;
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
};

TEST_F(WriterTest, DropsAtTheLimitAndResumesAfterTheSweep) {
  ManagedPolicy policy;
  policy.limitBytes = 400;
  policy.targetBytes = 300;
  // The archive's 250 bytes count towards the 400-byte limit together with the active file.
  WriteText(ArchivePathAt(active_, Wall().Add(-std::chrono::hours(1))), std::string(250, 'a'));
  auto w = Open(policy);
  // Earlier tests in the same process may have raised these counters, so only the change is
  // checked.
  const double droppedBefore = ProcessMetric("kavri_agent_log_dropped_records_total");
  const double bytesBefore = ProcessMetric("kavri_agent_log_dropped_bytes_total");

  const std::string rec130 = std::string(129, 'r') + "\n";
  EXPECT_EQ(w->Write(rec130), 130u);
  EXPECT_EQ(w->Write("123456789\n"), 10u);
  // 250 + 130 + 10 = 390: ten bytes of room; eleven do not fit.
  EXPECT_EQ(w->Write("1234567890\n"), 11u);
  auto s = w->StatsForTest();
  EXPECT_TRUE(s.dropMode);
  EXPECT_FALSE(s.degraded);
  EXPECT_EQ(s.droppedRecords, 1u);
  EXPECT_EQ(s.droppedBytes, 11u);
  EXPECT_EQ(ProcessMetric("kavri_agent_log_drop_mode"), 1);
  EXPECT_EQ(ProcessMetric("kavri_agent_log_dropped_records_total") - droppedBefore, 1);
  EXPECT_EQ(ProcessMetric("kavri_agent_log_dropped_bytes_total") - bytesBefore, 11);
  // The two refused records add up to 11 + 13 = 24 bytes, the totals in the resume notice below.
  EXPECT_EQ(w->Write("also dropped\n"), 13u);

  // The first sweep makes room (the archive goes) and resumes.
  w->StartRetention();
  // This text ends the second notice, so once it is there both lines can be compared as a whole.
  ASSERT_TRUE(ActiveHas("limit=400\n"));
  // Removing the archive takes the family from 390 to 390 - 250 = 140 bytes, below the target of
  // 300. The notices' own bytes are not in these figures.
  EXPECT_EQ(ReadAll(active_), rec130 + "123456789\n" +
                                  "agent: log-retention resumed dropped_records=2 dropped_bytes=24 errors=0 "
                                  "before=390 after=140\n"
                                  "agent: log-retention pruned files=1 bytes=250 before=390 after=140 limit=400\n");
  EXPECT_THAT(Names(dir_.path()), ElementsAre("agent.log"));
  EXPECT_EQ(ProcessMetric("kavri_agent_log_drop_mode"), 0);
  EXPECT_EQ(w->Write("back\n"), 5u);
  EXPECT_THAT(ReadAll(active_), ::testing::EndsWith("limit=400\nback\n"));
  EXPECT_TRUE(w->Close());
}

TEST_F(WriterTest, TwelveHoursAfterTheFirstRecordRotate) {
  auto w = Open();
  StartAndSettle(*w);
  EXPECT_EQ(w->Write(""), 0u);
  EXPECT_FALSE(w->StatsForTest().rotationDueAt) << "an empty record opens no segment";

  // The clock does not move between this reading and the write, so the deadline must be exactly
  // twelve hours after it.
  const base::SteadyTime first = clock_.Now();
  EXPECT_EQ(w->Write("first\n"), 6u);
  EXPECT_EQ(w->StatsForTest().rotationDueAt, first + std::chrono::hours(12));
  clock_.Advance(std::chrono::hours(12));
  // The archive is named after the time of rotation, so its path is worked out after the clock has
  // advanced.
  const std::string archive = ArchivePathAt(active_, Wall());
  ASSERT_TRUE(Eventually([&] { return Exists(archive); }));
  EXPECT_EQ(ReadAll(archive), "first\n");
  // The archive can become visible before the worker has updated its stats, so the cleared
  // deadline is polled for separately. The next record will open a new segment.
  ASSERT_TRUE(Eventually([&] { return !w->StatsForTest().rotationDueAt; }));
  EXPECT_EQ(SizeOf(active_), 0);
  EXPECT_EQ(w->Write("second\n"), 7u);
  EXPECT_EQ(ReadAll(active_), "second\n");
}

TEST_F(WriterTest, SinkFailureRecoversWithDoublingBackoff) {
  auto w = Open();
  StartAndSettle(*w);
  faults_->writes = 1;
  // The write that meets the fault adds to the error count, not to droppedRecords; only the
  // following record, refused in drop mode, is counted there.
  EXPECT_EQ(w->Write("boom\n"), 5u);  // answered in full, not counted as dropped
  EXPECT_EQ(w->Write("lost\n"), 5u);
  auto s = w->StatsForTest();
  EXPECT_TRUE(s.dropMode && s.degraded && s.sinkDegraded);
  EXPECT_EQ(s.droppedRecords, 1u);
  EXPECT_EQ(ProcessMetric("kavri_agent_log_drop_mode"), 1);

  // The first retry comes 1 s after the failure; its replacement sink fails
  // to open, so the next one waits 2 s.
  ASSERT_TRUE(Eventually([&] { return w->StatsForTest().retryAt.has_value(); }));
  EXPECT_EQ(*w->StatsForTest().retryAt, clock_.Now() + std::chrono::seconds(1));
  // Armed while the clock stands still, so the retry cannot run before both the fault and the sink
  // count are in place.
  faults_->opens = 1;
  const int made = faults_->made;
  clock_.Advance(std::chrono::seconds(1));
  // Both conditions are needed: a new sink shows that the retry ran, and the two-second deadline
  // shows that it failed and was rescheduled.
  ASSERT_TRUE(Eventually([&] {
    auto r = w->StatsForTest().retryAt;
    return faults_->made == made + 1 && r && *r == clock_.Now() + std::chrono::seconds(2);
  }));
  EXPECT_TRUE(w->StatsForTest().dropMode);

  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(ActiveHas("log-retention resumed"));
  // The two errors are the failed write and the failed open. The five dropped bytes are "lost\n"
  // alone, and the sizes are 0 because the failed write stored nothing.
  EXPECT_EQ(ReadAll(active_),
            "agent: log-retention resumed dropped_records=1 dropped_bytes=5 errors=2 before=0 after=0\n");
  ASSERT_TRUE(Eventually([&] { return !w->StatsForTest().retryAt; }));
  EXPECT_EQ(w->Write("back\n"), 5u);
  EXPECT_THAT(ReadAll(active_), ::testing::EndsWith("after=0\nback\n"));
}

TEST_F(WriterTest, FailedRotationIsCompletedByTheRetry) {
  ManagedPolicy policy;
  policy.auditInterval = std::chrono::hours(100);  // no audit sweep at the 12th hour
  auto w = Open(policy);
  StartAndSettle(*w);
  EXPECT_EQ(w->Write("first\n"), 6u);
  faults_->rotations = 1;
  clock_.Advance(std::chrono::hours(12));
  // The rotation runs on the worker, so the degraded state is awaited before the next record is
  // written; otherwise that record might be accepted.
  ASSERT_TRUE(Eventually([&] { return w->StatsForTest().rotationDegraded; }));
  EXPECT_EQ(ProcessMetric("kavri_agent_log_drop_mode"), 1);
  EXPECT_EQ(w->Write("dropped\n"), 8u);

  ASSERT_TRUE(Eventually([&] { return w->StatsForTest().retryAt.has_value(); }));
  // Taken before the advance that sets off the retry: the archive bears the time of the successful
  // rotation, one second after the failed one.
  const base::Time retryWall = Wall().Add(std::chrono::seconds(1));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(ActiveHas("log-retention resumed"));
  // The replacement sink finished the rotation before the resume notice.
  const std::string archive = ArchivePathAt(active_, retryWall);
  EXPECT_EQ(ReadAll(archive), "first\n");
  // The size stays at 6 because "first\n" only moved to the archive, which still counts. The eight
  // dropped bytes are "dropped\n".
  EXPECT_EQ(ReadAll(active_),
            "agent: log-retention resumed dropped_records=1 dropped_bytes=8 errors=1 before=6 after=6\n");
  EXPECT_FALSE(w->StatsForTest().rotationDegraded);
}

TEST_F(WriterTest, StartArchivesThePreviousRunsLog) {
  WriteText(active_, "previous run\n");
  auto w = Open();
  // This record is appended to the old file, so it ends up in the same archive as the previous
  // run's text.
  EXPECT_EQ(w->Write("before the worker\n"), 18u);
  EXPECT_FALSE(w->StatsForTest().rotationDueAt) << "no segment while the start-up rotation is pending";
  w->StartRetention();
  const std::string archive = ArchivePathAt(active_, Wall());
  // Waits for the empty active file as well as the archive, since a rotation does both and a poll
  // could fall between them.
  ASSERT_TRUE(Eventually([&] { return Exists(archive) && SizeOf(active_) == 0; }));
  EXPECT_EQ(ReadAll(archive), "previous run\nbefore the worker\n");
}

TEST_F(WriterTest, FamilyOverTheLimitStartsDroppingWithoutOpeningTheFile) {
  ManagedPolicy policy;
  policy.limitBytes = 100;
  policy.targetBytes = 80;
  // 150 bytes of archive already exceed the limit of 100, so the writer is in drop mode before its
  // first record.
  WriteText(ArchivePathAt(active_, Wall()), std::string(150, 'a'));
  auto w = Open(policy);
  EXPECT_TRUE(w->StatsForTest().dropMode);
  EXPECT_FALSE(Exists(active_));
  EXPECT_EQ(ProcessMetric("kavri_agent_log_drop_mode"), 1);
  EXPECT_EQ(w->Write("x\n"), 2u);
  EXPECT_EQ(w->StatsForTest().droppedRecords, 1u);
  EXPECT_TRUE(w->Close());
  // Closing clears the gauge, although the family is still over its limit.
  EXPECT_EQ(ProcessMetric("kavri_agent_log_drop_mode"), 0);
}

TEST_F(WriterTest, ExactFitIsAdmitted) {
  ManagedPolicy policy;
  policy.limitBytes = 10;
  auto w = Open(policy);
  // Ten bytes against a limit of ten are accepted; the single byte after them is what starts drop
  // mode.
  EXPECT_EQ(w->Write("123456789\n"), 10u);
  EXPECT_FALSE(w->StatsForTest().dropMode);
  EXPECT_EQ(w->Write("x"), 1u);
  EXPECT_TRUE(w->StatsForTest().dropMode);
  EXPECT_EQ(ReadAll(active_), "123456789\n");
}

TEST_F(WriterTest, BadPaths) {
  auto w = ManagedWriter::New("", 10, 3);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "active log path is empty");

  // A symbolic link at the active path makes the scan untrustworthy: the
  // writer starts degraded and never writes through the link.
  WriteText(dir_ / "real", "");
  ASSERT_EQ(::symlink((dir_ / "real").c_str(), active_.c_str()), 0);
  auto linked = Open();
  auto s = linked->StatsForTest();
  EXPECT_TRUE(s.dropMode && s.degraded);
  EXPECT_EQ(linked->Write("secret\n"), 7u);
  // The write was answered in full, yet nothing reached the link's target.
  EXPECT_EQ(SizeOf(dir_ / "real"), 0);
}

TEST_F(WriterTest, CloseIsFinal) {
  auto w = Open();
  StartAndSettle(*w);
  EXPECT_EQ(w->Write("kept\n"), 5u);
  EXPECT_TRUE(w->Close());
  // A late record is still answered with its full length but counts as dropped, and a second Close
  // succeeds.
  EXPECT_EQ(w->Write("after close\n"), 12u);
  EXPECT_EQ(w->StatsForTest().droppedRecords, 1u);
  EXPECT_TRUE(w->Close());
  EXPECT_EQ(ReadAll(active_), "kept\n");
}

TEST_F(WriterTest, ConcurrentRecordsStayWholeAcrossRotations) {
  // With 100 backups allowed no archive is pruned, so all records can be found again. Each record
  // has 87 to 90 bytes, so 24000 of them pass the 1 MiB threshold more than once.
  auto w = Open({}, 100);
  constexpr int kThreads = 8, kEach = 3000;
  {
    // The threads join at the end of this block, before the writer is closed.
    std::vector<std::jthread> ts;
    ts.reserve(kThreads);
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) w->Write(fmt::format("t{} i{} {}\n", t, i, std::string(80, 'x')));
      });
    }
  }
  ASSERT_TRUE(w->Close());
  std::set<std::string> seen;
  size_t files = 0;
  for (const auto& name : Names(dir_.path())) {
    files++;
    std::istringstream in(ReadAll(dir_ / name));
    for (std::string line; std::getline(in, line);) {
      // A whole line has 80 characters after its second space. In "t0 i0 xxx..." that space is at
      // index 5, so the length must be 5 + 81 = 86; a torn or merged line breaks the sum.
      EXPECT_EQ(line.size(), line.find(' ', line.find(' ') + 1) + 81) << line;
      // The thread and record numbers form a unique key, so a repeated key means a record was
      // written twice; the count below shows that none was lost.
      EXPECT_TRUE(seen.insert(line.substr(0, line.find(' ', line.find(' ') + 1))).second) << line;
    }
  }
  EXPECT_EQ(seen.size(),
            size_t{kThreads * kEach});  // NOLINT(bugprone-implicit-widening-of-multiplication-result): 24000
  EXPECT_GE(files, 2u) << "the size threshold rotated the file";
}

TEST(RotationScheduleTest, DeadlinesAndDelays) {
  const base::SteadyTime now = base::SteadyTime(std::chrono::hours(1000));
  const auto h12 = std::chrono::hours(12);
  EXPECT_FALSE(RotationDeadline(now, std::nullopt, h12));
  // A segment begun an hour ago has eleven of its twelve hours left. One that seems to begin in
  // the future, as on the next line, is treated as beginning now, so the wait never exceeds the
  // interval.
  EXPECT_EQ(RotationDeadline(now, now - std::chrono::hours(1), h12), now + std::chrono::hours(11));
  EXPECT_EQ(RotationDeadline(now, now + std::chrono::hours(1), h12), now + h12) << "clock set back";
  // Without a deadline the delay is the full interval; an overdue deadline gives zero, not a
  // negative delay.
  EXPECT_EQ(RotationDelay(now, std::nullopt, h12), h12);
  EXPECT_EQ(RotationDelay(now, now + std::chrono::hours(3), h12), std::chrono::hours(3));
  EXPECT_EQ(RotationDelay(now, now - std::chrono::hours(3), h12), base::Duration::zero());
}

}  // namespace
}  // namespace kavri::log
