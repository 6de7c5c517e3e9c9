/*
 * Checks the metrics package from declaration to exposition text: metrics are declared on a
 * registry, updated, gathered and compared with the lines WriteText prints. Tests that need a
 * registry build their own, so names in one cannot collide with names in another and the
 * process-wide registry stays untouched. Bad declarations are checked both as returned errors and
 * as process death. The process collector runs once on the live /proc and once on a small fixture
 * tree with known numbers.
 */
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/metrics/process.h"
#include "internal/metrics/registry.h"
#include "internal/metrics/text.h"

namespace kavri::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drops the error that Gather may carry, so a test that cares about failed collectors calls Gather
// itself.
std::string Render(const Registry& reg) { return WriteText(reg.Gather().families); }

// The switch to an exponent depends on size: 123456 still prints in full while 1e6 becomes 1e+06,
// and 0.0001 stays plain while 0.00001 becomes 1e-05. 18446744073709551615.0 is rounded to 2^64 as
// a double, hence the digits ending in 552. Comparing text lets NaN be checked, which as a number
// never equals itself.
TEST(FormatValueTest, ShortestFormAsTheTextFormatWritesIt) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.1e-05, "2.1e-05"},
      {100000, "100000"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1048576, "1.048576e+06"},
      {1.71234567891e9, "1.71234567891e+09"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {1e100, "1e+100"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(RegistryTest, ExpositionIsSortedAndExact) {
  Registry reg;
  auto& c = MustNewCounter(reg, {.Name = "zz_requests_total", .Help = "Requests."});
  c.Inc();
  c.Add(2);
  // A counter without labels exists from its declaration, so it is printed as 0 although nothing
  // touches it.
  MustNewCounter(reg, {.Name = "aa_idle_total", .Help = "Never touched."});
  auto& g = MustNewGaugeVec(
      reg, {.Namespace = "vpn", .Subsystem = "agent", .Name = "derp_connected", .Help = "Line one\nback\\slash"},
      {"region", "kind"});
  // Values follow the declared order, region then kind, while the output lists the pairs sorted by
  // name, kind then region.
  g.WithLabelValues("2", "b").Set(1);
  g.WithLabelValues("10", "a").Set(0.5);
  g.WithLabelValues("2", "a\"q\n").Set(-3);
  // No label value is ever asked for, so there is no series and the family must be missing from
  // the text, HELP and TYPE lines included.
  MustNewCounterVec(reg, {.Name = "mm_unused_total", .Help = "Labelled, never used."}, {"x"});
  auto& h = MustNewHistogramVec(reg, {.Name = "kk_rtt_seconds", .Help = "RTT.", .Buckets = {0.01, 0.1, 1}}, {"path"});
  h.WithLabelValues("direct").Observe(0.01);  // on a bound: counts in that bucket
  h.WithLabelValues("direct").Observe(0.5);
  // Above the last bound, so it shows only in the +Inf bucket: the counts run 1, 1, 2 and then 3.
  h.WithLabelValues("direct").Observe(7);

  // Series are ordered by label values in the printed order, so kind decides first and region only
  // between equal kinds. The histogram sum is 0.01 + 0.5 + 7 = 7.51.
  EXPECT_EQ(Render(reg),
            "# HELP aa_idle_total Never touched.\n"
            "# TYPE aa_idle_total counter\n"
            "aa_idle_total 0\n"
            "# HELP kk_rtt_seconds RTT.\n"
            "# TYPE kk_rtt_seconds histogram\n"
            "kk_rtt_seconds_bucket{path=\"direct\",le=\"0.01\"} 1\n"
            "kk_rtt_seconds_bucket{path=\"direct\",le=\"0.1\"} 1\n"
            "kk_rtt_seconds_bucket{path=\"direct\",le=\"1\"} 2\n"
            "kk_rtt_seconds_bucket{path=\"direct\",le=\"+Inf\"} 3\n"
            "kk_rtt_seconds_sum{path=\"direct\"} 7.51\n"
            "kk_rtt_seconds_count{path=\"direct\"} 3\n"
            "# HELP vpn_agent_derp_connected Line one\\nback\\\\slash\n"
            "# TYPE vpn_agent_derp_connected gauge\n"
            "vpn_agent_derp_connected{kind=\"a\",region=\"10\"} 0.5\n"
            "vpn_agent_derp_connected{kind=\"a\\\"q\\n\",region=\"2\"} -3\n"
            "vpn_agent_derp_connected{kind=\"b\",region=\"2\"} 1\n"
            "# HELP zz_requests_total Requests.\n"
            "# TYPE zz_requests_total counter\n"
            "zz_requests_total 3\n");
}

// No Buckets are given, so the histogram falls back to the eleven default bounds. Constant labels
// are printed sorted by name, with le after them.
TEST(RegistryTest, DefaultBucketsAndConstLabels) {
  Registry reg;
  auto& h =
      MustNewHistogram(reg, {.Name = "poll_seconds", .Help = "h", .ConstLabels = {{"zone", "z1"}, {"app", "kavri"}}});
  // 0.2 lies between 0.1 and 0.25, so the cumulative count steps from 0 to 1 exactly there.
  h.Observe(0.2);
  std::string text = Render(reg);
  const char* bounds[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"};
  // Only the presence of a bucket is checked here. The closing quote in the pattern keeps bound 1
  // from matching 10.
  for (const char* b : bounds) {
    EXPECT_THAT(text, HasSubstr(fmt::format("poll_seconds_bucket{{app=\"kavri\",zone=\"z1\",le=\"{}\"}}", b)));
  }
  EXPECT_THAT(text, HasSubstr("poll_seconds_bucket{app=\"kavri\",zone=\"z1\",le=\"0.1\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("poll_seconds_bucket{app=\"kavri\",zone=\"z1\",le=\"0.25\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("poll_seconds_count{app=\"kavri\",zone=\"z1\"} 1\n"));
}

// Building a bad collector does not fail by itself; the error comes back from Describe and
// Register returns it. The duplicate name is the exception, found by Register against the
// dup_total declared first.
TEST(RegistryTest, RegistrationErrors) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<Collector>()> make;
    const char* want;
  } cases[] = {
      {"duplicate name",
       [] {
         // A gauge against a counter: names clash whatever the type or help text.
         return std::make_shared<GaugeVec>(Opts{.Name = "dup_total", .Help = "other"}, std::vector<std::string>{});
       },
       "already registered"},
      {"bad metric name", [] { return std::make_shared<CounterVec>(Opts{.Name = "1bad"}, std::vector<std::string>{}); },
       "\"1bad\" is not a valid metric name"},
      {"bad label name",
       [] { return std::make_shared<CounterVec>(Opts{.Name = "ok_total"}, std::vector<std::string>{"a-b"}); },
       "\"a-b\" is not a valid label name"},
      {"reserved label",
       [] { return std::make_shared<CounterVec>(Opts{.Name = "ok_total"}, std::vector<std::string>{"__x"}); },
       "not a valid label name"},
      {"duplicate label",
       [] {
         // Constant and variable labels end up in the same series, where "a" would then appear
         // twice.
         return std::make_shared<CounterVec>(Opts{.Name = "ok_total", .ConstLabels = {{"a", "1"}}},
                                             std::vector<std::string>{"a"});
       },
       "duplicate label names"},
      {"le in histogram",
       [] {
         // WriteText adds le itself to bucket lines, so a label of that name would appear twice.
         return std::make_shared<HistogramVec>(HistogramOpts{.Name = "ok_seconds"}, std::vector<std::string>{"le"});
       },
       "\"le\" is not allowed"},
      {"unsorted buckets",
       [] {
         // Bucket counts are cumulative, which needs rising bounds; 1 before 0.5 breaks that.
         return std::make_shared<HistogramVec>(HistogramOpts{.Name = "ok_seconds", .Buckets = {1, 0.5}},
                                               std::vector<std::string>{});
       },
       "increasing order"},
  };
  for (const auto& c : cases) {
    // A new registry per case, so dup_total can be declared again and the family count below
    // starts at one.
    Registry reg;
    MustNewCounter(reg, {.Name = "dup_total", .Help = "first"});
    auto st = reg.Register(c.make());
    // ASSERT, because st.error() is read next and needs a failed status.
    ASSERT_FALSE(st) << c.what;
    EXPECT_THAT(st.error().text(), HasSubstr(c.want)) << c.what;
    // A refused registration leaves the registry as it was.
    EXPECT_EQ(reg.Gather().families.size(), 1u) << c.what;
  }
}

// EXPECT_DEATH runs the block in a child process and matches its standard error against the
// pattern, which is where Fatal prints before it aborts. A plain and a labelled counter still
// clash, since only the family name counts.
TEST(RegistryDeathTest, DuplicateDeclarationStopsTheProcess) {
  EXPECT_DEATH(
      {
        Registry reg;
        MustNewCounter(reg, {.Name = "vpn_agent_logins_total", .Help = "x"});
        MustNewCounterVec(reg, {.Name = "vpn_agent_logins_total", .Help = "x"}, {"method"});
      },
      "metric family named \"vpn_agent_logins_total\" is already registered");
}

// Two labels are declared and one value is given. The lookup returns a reference and has no way to
// report an error, so the mismatch ends the process.
TEST(RegistryDeathTest, WrongLabelCountStopsTheProcess) {
  EXPECT_DEATH(
      {
        Registry reg;
        MustNewCounterVec(reg, {.Name = "x_total", .Help = "x"}, {"a", "b"}).WithLabelValues("1");
      },
      "inconsistent label cardinality");
}

// 1.5 + 1 = 2.5: the -4 is skipped because a counter may only rise, and the NaN because adding it
// would turn the total into NaN for good. A gauge goes both ways: 3 - 1 - 0.5 = 1.5.
TEST(MetricTest, CountersIgnoreNegativeAndKeepFractions) {
  Registry reg;
  auto& c = MustNewCounter(reg, {.Name = "c_total", .Help = "c"});
  c.Add(1.5);
  c.Add(-4);
  c.Add(std::nan(""));
  c.Inc();
  EXPECT_DOUBLE_EQ(c.Value(), 2.5);
  auto& g = MustNewGauge(reg, {.Name = "g", .Help = "g"});
  g.Set(3);
  g.Dec();
  g.Sub(0.5);
  EXPECT_DOUBLE_EQ(g.Value(), 1.5);
}

// The byte 0xFF never occurs in valid UTF-8. It comes out as U+FFFD, the three bytes EF BF BD, and
// the letters around it survive.
TEST(MetricTest, InvalidUtf8LabelValueIsReplaced) {
  Registry reg;
  auto& v = MustNewGaugeVec(reg, {.Name = "g", .Help = "g"}, {"region"});
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  v.WithLabelValues(std::string_view("a\xff"
                                     "b"))
      .Set(1);
  EXPECT_THAT(Render(reg), HasSubstr("g{region=\"a\xEF\xBF\xBD"
                                     "b\"} 1\n"));
}

// Eight threads add 20000 each to a counter and a shared histogram while the main thread gathers,
// so a lost update shows as a total under 160000.
TEST(MetricTest, ConcurrentUpdatesAreNotLost) {
  Registry reg;
  auto& c = MustNewCounterVec(reg, {.Name = "pk_total", .Help = "p"}, {"dir"});
  auto& h = MustNewHistogram(reg, {.Name = "sz", .Help = "s", .Buckets = {1, 2}});
  constexpr int kThreads = 8, kEach = 20000;
  {
    // The threads join when this vector goes out of scope, so the totals after the block are read
    // once all writers are done.
    std::vector<std::jthread> ts;
    ts.reserve(kThreads);
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop changes it while the threads start.
      ts.emplace_back([&, t] {
        // Four threads ask for each label value, possibly at the same moment; they must get the
        // same counter or the counts would split.
        auto& mine = c.WithLabelValues(t % 2 ? "rx" : "tx");
        for (int i = 0; i < kEach; i++) {
          mine.Inc();
          h.Observe(1.5);
        }
      });
    }
    // Scrapes while counting must stay internally consistent.
    for (int i = 0; i < 50; i++) {
      for (const auto& f : reg.Gather().families) {
        for (const auto& m : f.metrics) {
          if (f.type == MetricType::kHistogram) {
            // Each observation is 1.5 and falls under the last bound, 2, so at rest this bucket
            // equals the count. During updates it may lag but must not exceed it, or the +Inf
            // bucket, printed from count, would be below a finite one.
            EXPECT_LE(m.buckets.back().cumulativeCount, m.count);
          }
        }
      }
    }
  }
  EXPECT_EQ(c.WithLabelValues("rx").Value() + c.WithLabelValues("tx").Value(), kThreads * kEach);
  EXPECT_EQ(h.Count(),
            uint64_t{kThreads * kEach});  // NOLINT(bugprone-implicit-widening-of-multiplication-result): 160000
  // 1.5 and its partial sums are exact in a double, so the order of the additions cannot change
  // the result, 240000.
  EXPECT_DOUBLE_EQ(h.Sum(), 1.5 * kThreads * kEach);
}

// Declares a valid family, so registration succeeds, and then fails at each Collect without adding
// anything.
class FailingCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {Desc{.fqName = "broken_total", .help = "b"}}; }
  base::Status Collect(std::vector<MetricFamily>&) const override {
    return base::Fail(base::Error::New("read /nonexistent: permission denied"));
  }
};

// A failing collector costs only its own families: the error travels in Gathered beside the rest,
// and broken_total gets no HELP or TYPE line.
TEST(RegistryTest, FailingCollectorStillServesTheRest) {
  Registry reg;
  MustNewGauge(reg, {.Name = "up", .Help = "u"}).Set(1);
  reg.MustRegister(std::make_shared<FailingCollector>());
  Gathered g = reg.Gather();
  ASSERT_TRUE(g.err);
  EXPECT_EQ(g.err.text(), "read /nonexistent: permission denied");
  EXPECT_EQ(WriteText(g.families), "# HELP up u\n# TYPE up gauge\nup 1\n");
}

// Real values vary, so the test checks relations that hold for a running process instead of exact
// numbers.
TEST(ProcessCollectorTest, ReadsTheLiveProcess) {
  Registry reg;
  reg.MustRegister(std::make_shared<ProcessCollector>());
  Gathered g = reg.Gather();
  EXPECT_TRUE(g.err.ok()) << g.err.text();
  std::map<std::string, double> v;
  // at(0) is valid because Gather drops families without metrics.
  for (const auto& f : g.families) v[f.name] = f.metrics.at(0).value;
  // Checked before the lookups below, because operator[] would add a missing name and raise the
  // size.
  EXPECT_EQ(v.size(), 9u);
  EXPECT_GT(v["process_resident_memory_bytes"], 0);
  EXPECT_GE(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  EXPECT_GE(v["process_open_fds"], 3);
  EXPECT_GT(v["process_max_fds"], v["process_open_fds"]);
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
  double now = static_cast<double>(::time(nullptr));
  // One second of slack, since the boot time is given in whole seconds and the clock is read
  // separately.
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  // Seconds since boot alone would be far below this bound, so it shows that the boot time was
  // added.
  EXPECT_GT(v["process_start_time_seconds"], now - 24 * 3600 * 365.0);
}

// The collector reads its files afresh at each Gather, so one registry serves both halves: first
// with the files in place, then with limits removed.
TEST(ProcessCollectorTest, FixtureValuesAndPartialFailure) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path dir = fs::path(::testing::TempDir()) / ("proc-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "self" / "fd");
  fs::create_directories(dir / "self" / "net");
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is read.
  auto write = [](const fs::path& p, std::string_view s) { std::ofstream(p) << s; };
  // Four entries, so the count is 4; the name 7 shows that entries are counted and not the highest
  // number taken.
  for (const char* n : {"0", "1", "2", "7"}) write(dir / "self" / "fd" / n, "");
  // Field 2 holds blanks and a ')' of its own.
  write(dir / "self" / "stat",
        "4242 (kavri agent) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 9 0 "
        "5000 123456789 300 18446744073709551615\n");
  // btime is not on the first line, so the collector has to search for it.
  write(dir / "stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  // Soft and hard limits differ, so picking the wrong column would show 524288 instead of 1024.
  write(dir / "self" / "limits",
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max address space         unlimited            unlimited            bytes     \n"
        "Max open files            1024                 524288               files     \n");
  // The TcpExt pair has the same layout and must be passed over. In the IpExt pair InOctets is the
  // second column, 1500.
  write(dir / "self" / "net" / "netstat",
        "TcpExt: SyncookiesSent\nTcpExt: 0\nIpExt: InNoRoutes InOctets OutOctets\nIpExt: 0 1500 2500\n");

  Registry reg;
  reg.MustRegister(std::make_shared<ProcessCollector>((dir / "self").string(), (dir / "stat").string()));
  // Taken from the system as the collector does, so the expected texts hold for any tick rate and
  // page size. With 100 ticks a second, 250 + 150 ticks give 4 seconds of CPU time and the start
  // is 1700000050.
  double tck = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  Gathered g = reg.Gather();
  EXPECT_TRUE(g.err.ok()) << g.err.text();
  std::string text = WriteText(g.families);
  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total " +
                              FormatValue(400 / tck) + "\n"));
  EXPECT_THAT(text, HasSubstr("process_open_fds 4\n"));
  EXPECT_THAT(text, HasSubstr("process_max_fds 1024\n"));
  EXPECT_THAT(text, HasSubstr("process_virtual_memory_bytes 1.23456789e+08\n"));
  // "unlimited" becomes the largest uint64, which rounds to this value as a double.
  EXPECT_THAT(text, HasSubstr("process_virtual_memory_max_bytes 1.8446744073709552e+19\n"));
  EXPECT_THAT(text, HasSubstr("process_resident_memory_bytes " + FormatValue(300 * page) + "\n"));
  EXPECT_THAT(text, HasSubstr("process_start_time_seconds " + FormatValue(1700000000 + 5000 / tck) + "\n"));
  EXPECT_THAT(text, HasSubstr("process_network_receive_bytes_total 1500\n"));
  EXPECT_THAT(text, HasSubstr("process_network_transmit_bytes_total 2500\n"));

  // Without the limits file the other families are still there.
  fs::remove(dir / "self" / "limits");
  g = reg.Gather();
  ASSERT_TRUE(g.err);
  EXPECT_THAT(g.err.text(), HasSubstr("limits"));
  text = WriteText(g.families);
  // A value that could not be read is left out, not printed as 0.
  EXPECT_THAT(text, Not(HasSubstr("process_max_fds")));
  EXPECT_THAT(text, HasSubstr("process_open_fds 4\n"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavri::metrics
