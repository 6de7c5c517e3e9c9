// A soak run, not a check: one agent of a three-host mesh has its
// relay-only setting toggled through its local API over and over while it
// pings a peer, and its resident memory, threads and CPU are printed once a
// minute. Run it by hand with --gtest_also_run_disabled_tests
// --gtest_filter='*RelayOnlyToggle*'; KAVRI_SOAK_MINUTES sets its length
// (default 2).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

TEST(SoakE2eTest, DISABLED_RelayOnlyToggleMemoryFigures) {
  int minutes = 2;
  if (const char* env = std::getenv("KAVRI_SOAK_MINUTES")) minutes = std::max(1, std::atoi(env));
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  ASSERT_NO_FATAL_FAILURE(m.StartThree());
  Host& a = *m.hosts[0];
  Host& b = *m.hosts[1];
  ASSERT_TRUE(m.Reaches(a, b.overlay)) << m.Log(a);

  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto start = std::chrono::steady_clock::now();
  ProcessUse last = UseOf(a.pid);
  std::fprintf(stderr, "SOAK minute 0: RSS %ld kB, threads %ld\n", last.rssKB, last.threads);
  long toggles = 0;
  long failures = 0;
  bool on = false;
  for (int minute = 1; minute <= minutes; ++minute) {
    const auto end = start + std::chrono::minutes(minute);
    while (std::chrono::steady_clock::now() < end) {
      on = !on;
      auto r = m.Kavri(a, {"relay-only", on ? "on" : "off"}, 20s);
      ++toggles;
      if (!r.ok()) ++failures;
      (void)m.Ping(a, b.overlay);
    }
    ProcessUse now = UseOf(a.pid);
    std::fprintf(stderr,
                 "SOAK minute %d: RSS %ld kB (%+ld), threads %ld, CPU %.0f %% of a core, toggles %ld (%ld failed)\n",
                 minute, now.rssKB, now.rssKB - last.rssKB, now.threads,
                 100.0 * static_cast<double>(now.ticks - last.ticks) / hz / 60.0, toggles, failures);
    last = now;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(m.Reaches(a, b.overlay)) << m.Log(a).substr(0, 4000);
}

}  // namespace
}  // namespace kavri::e2e
