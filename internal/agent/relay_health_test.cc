/*
 * Drives the relay wedge detector through a real Agent and checks its verdicts, wedge times and
 * log lines. The fixture advances a fake time by 3 s per evaluation and feeds in hand-built
 * signals, so timestamps and streak lengths are exact. State carries over between evaluations on
 * one fixture, which makes the order of ticks part of each scenario. Captured log lines are
 * drained on reading, so an assertion sees what was logged since the previous read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/base/logger.h"
#include "internal/wg/mock.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// Starts at 01:05:03, so the third tick falls at 01:05:12, the wedge time expected in the log.
struct healthFixture {
  std::shared_ptr<Agent> a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<agent::Broker>());
  agentTestAccess t{*a};
  base::Time now = base::Time::Date(2026, 3, 7, 1, 5, 3, 0);
  base::LogCapture logs;

  // One evaluation, 3 s after the previous one.
  void tick(const relaySignals& sig, base::Time graceEnd = {}) {
    now = base::Time::Unix(now.Unix() + 3);
    t.evaluateRelayWedge(now, graceEnd, sig);
  }
  // Reading also clears the capture, so a later IsEmpty check proves that nothing new was logged.
  std::vector<std::string> lines() {
    auto out = logs.Texts();
    logs.Clear();
    return out;
  }
};

regionSignals healthy() { return {.connected = true, .dataPathStalled = false, .serverControlReachable = true}; }
regionSignals stalled() { return {.connected = true, .dataPathStalled = true, .serverControlReachable = true}; }

relaySignals signals(std::map<std::string, regionSignals> regions, base::Time coordDownSince = {}) {
  relaySignals s;
  s.regions = std::move(regions);
  // The anchor counts as reachable once one region is connected. Passing only unconnected regions
  // is therefore how a test simulates a dead uplink.
  for (const auto& [_, r] : s.regions) s.anchorReachable = s.anchorReachable || r.connected;
  s.coordUnreachableSince = coordDownSince;
  return s;
}

TEST(RelayHealthTest, ThreeStalledEvaluationsMakeAWedge) {
  struct Case {
    std::string name;
    base::Time coordDown;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"coordination reachable", {}, {"idle", "idle", "wedge"}},
      {"coordination unreachable", base::Time::Date(2026, 3, 7, 0, 0, 0, 0), {"stale", "stale", "wedge"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps the streak and the log of one case out of the next.
    healthFixture f;
    std::vector<std::string> reasons;
    for (int i = 0; i < 3; i++) {
      f.tick(signals({{"r1", stalled()}}, c.coordDown));
      reasons.push_back(f.a->RegionHealthReason("r1"));
    }
    EXPECT_EQ(reasons, c.reasons);
    // The third tick is the one that wedges, so its time is the expected start, not that of the
    // first stall.
    const base::Time wedgedAt = f.now;
    EXPECT_FALSE(f.a->RelayHealthy());
    EXPECT_FALSE(*f.t.relayHealthPtr());
    EXPECT_EQ(f.a->RelayWedged(), 1);
    EXPECT_EQ(f.a->RegionWedgedSince("r1"), wedgedAt);
    EXPECT_THAT(f.a->WedgedRegions(), ElementsAre("r1"));
    // Three evaluations give two reason lines, because the second repeats the first one's reason.
    // The summary line follows the reason lines.
    EXPECT_THAT(f.lines(),
                ElementsAre("agent: relay region r1 health reason=" + c.reasons[0] + " wedged=false since=-",
                            "agent: relay region r1 health reason=wedge wedged=true since=2026-03-07T01:05:12Z",
                            "agent: relay health true->false wedgedRegions=r1"));

    // A fourth stalled evaluation keeps the wedge time and logs nothing.
    f.tick(signals({{"r1", stalled()}}, c.coordDown));
    EXPECT_EQ(f.a->RegionWedgedSince("r1"), wedgedAt);
    EXPECT_THAT(f.lines(), IsEmpty());

    // Healthy again: recovered, then idle.
    f.tick(signals({{"r1", healthy()}}));
    EXPECT_EQ(f.a->RegionHealthReason("r1"), "recovered");
    EXPECT_TRUE(f.a->RelayHealthy());
    EXPECT_EQ(f.a->RelayWedged(), 0);
    EXPECT_TRUE(f.a->RegionWedgedSince("r1").IsZero());
    // The wedged list is empty after the arrow to true, since the names are gathered after the
    // region was cleared.
    EXPECT_THAT(f.lines(), ElementsAre("agent: relay region r1 health reason=recovered wedged=false since=-",
                                       "agent: relay health false->true wedgedRegions="));
    f.tick(signals({{"r1", healthy()}}));
    EXPECT_EQ(f.a->RegionHealthReason("r1"), "idle");
  }
}

TEST(RelayHealthTest, StreaksAndClears) {
  // The streak runs 1, 2, 0, 1, 2 and so stays below the threshold of 3, although four of the five
  // evaluations were stalled.
  healthFixture f;
  // Two stalled, one healthy, two stalled: the streak starts over.
  for (auto s : {stalled(), stalled(), healthy(), stalled(), stalled()}) f.tick(signals({{"r1", s}}));
  EXPECT_TRUE(f.a->RelayHealthy());
  EXPECT_EQ(f.a->RegionHealthReason("r1"), "idle");

  // The streak may already stand at 2 from earlier ticks, in which case the first of these three
  // wedges r1 and the other two keep it wedged. r2 stays healthy, so the count is 1.
  auto wedge = [&] {
    for (int i = 0; i < 3; i++) f.tick(signals({{"r1", stalled()}, {"r2", healthy()}}));
    ASSERT_EQ(f.a->RelayWedged(), 1);
  };
  struct Case {
    std::string name;
    std::function<void()> step;
    std::string r1, r2;
  };
  const std::vector<Case> cases = {
      {"grace",
       [&] {
         // Grace ends 60 s after the current time while the tick moves 3 s, so this evaluation
         // falls well inside it. The still stalled r1 loses its wedge anyway.
         f.tick(signals({{"r1", stalled()}, {"r2", healthy()}}), base::Time::Unix(f.now.Unix() + 60));
       },
       "grace", "grace"},
      {"uplink down",
       [&] {
         // Default signals leave both regions unconnected, so the anchor is unreachable and r2 is
         // cleared along with r1.
         f.tick(signals({{"r1", regionSignals{}}, {"r2", regionSignals{}}}));
       },
       "uplink-down", "uplink-down"},
      {"relay server down",
       [&] {
         // The stall flag stays set here to show that an unreachable relay server takes precedence
         // over a stalled data path. Only r1 is affected; r2 reports "idle".
         auto r1 = stalled();
         r1.serverControlReachable = false;
         f.tick(signals({{"r1", r1}, {"r2", healthy()}}));
       },
       "relay-server-down", "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wedge();
    c.step();
    EXPECT_TRUE(f.a->RelayHealthy());
    EXPECT_EQ(f.a->RelayWedged(), 0);
    EXPECT_THAT(f.a->WedgedRegions(), IsEmpty());
    EXPECT_EQ(f.a->RegionHealthReason("r1"), c.r1);
    EXPECT_EQ(f.a->RegionHealthReason("r2"), c.r2);
    // The streak starts over: two more stalls make no wedge.
    f.tick(signals({{"r1", stalled()}, {"r2", healthy()}}));
    // This is the second stall since the clear. Had the old streak survived, the region would be
    // wedged again by now.
    f.tick(signals({{"r1", stalled()}, {"r2", healthy()}}));
    EXPECT_TRUE(f.a->RelayHealthy());
  }
}

TEST(RelayHealthTest, VanishedRegionsAndOrder) {
  healthFixture f;
  // The regions are given out of order on purpose: the result must come back sorted as a, b, and
  // the healthy c must not appear.
  for (int i = 0; i < 3; i++) f.tick(signals({{"b", stalled()}, {"a", stalled()}, {"c", healthy()}}));
  EXPECT_THAT(f.a->WedgedRegions(), ElementsAre("a", "b"));
  EXPECT_EQ(f.a->RelayWedged(), 2);
  EXPECT_THAT(f.lines(), testing::Contains("agent: relay health true->false wedgedRegions=a,b"));

  // recomputeRelayHealthy forgets nothing and logs no reasons.
  f.t.recomputeRelayHealthy();
  EXPECT_EQ(f.a->RelayWedged(), 2);
  EXPECT_THAT(f.lines(), IsEmpty());

  // "b" disappears from the signals: forgotten, reason included.
  f.tick(signals({{"a", stalled()}, {"c", healthy()}}));
  EXPECT_EQ(f.a->RegionHealthReason("b"), "");
  EXPECT_THAT(f.a->WedgedRegions(), ElementsAre("a"));
  // The count drops from 2 to 1 while the agent stays unhealthy, as "a" is still wedged.
  EXPECT_EQ(f.a->RelayWedged(), 1);

  // With no client at all only the recount runs: the verdicts stay.
  f.t.locked([](agentTestAccess& t) { t.relayWedge()->zeroCounters(); });
  // The counters were wiped directly, leaving the stored reasons alone. The recount thus flips the
  // health flag, yet "a" still reports "wedge" and no reason line appears.
  f.t.recomputeRelayHealthy();
  EXPECT_TRUE(f.a->RelayHealthy());
  EXPECT_EQ(f.a->RegionHealthReason("a"), "wedge");
  EXPECT_THAT(f.lines(), ElementsAre("agent: relay health false->true wedgedRegions="));
}

TEST(RelayHealthTest, FormatSince) {
  EXPECT_EQ(formatSince(base::Time()), "-");
  // The last argument is a zone offset of 8 hours in seconds. The output shifts back to 01:05:03Z
  // and drops the fraction.
  EXPECT_EQ(formatSince(base::Time::Date(2026, 3, 7, 9, 5, 3, 123, 8 * 3600)), "2026-03-07T01:05:03Z");
}

}  // namespace
}  // namespace kavri::agent
