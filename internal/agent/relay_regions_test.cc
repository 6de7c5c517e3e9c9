// The region picker over loopback ports, the address-to-region mapping,
// the region-table helpers and the dial-override fallback periods.
#include "internal/agent/relay_regions.h"

#include <gtest/gtest.h>

#include "internal/base/logger.h"
#include "internal/netx/socket.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;

// The defaults mean no override, which is how sanitizeDialOverrides reads an empty dialHost with
// port 0.
protocol::DerpRegion R(std::string id, std::string host, int64_t port, std::string dialHost = "",
                       int64_t dialPort = 0) {
  return protocol::DerpRegion{.RegionID = std::move(id),
                              .RegionName = "",
                              .Hostname = std::move(host),
                              .Port = port,
                              .TLS = false,
                              .DialHost = std::move(dialHost),
                              .DialPort = dialPort};
}

// Port 0 lets the kernel choose a free port, which LocalAddr then reads back. The descriptor moves
// into keep, so the port goes on listening for as long as the caller holds it.
int ListeningPort(base::UniqueFd& keep, const std::string& addr) {
  auto fd = netx::ListenTCP(addr);
  EXPECT_TRUE(fd.has_value());
  keep = std::move(*fd);
  return netx::LocalAddr(keep.get())->port();
}

TEST(DerpPickerTest, ProbesEveryRegionAndPicksTheFastest) {
  base::UniqueFd v4, v6, closed;
  int open4 = ListeningPort(v4, "127.0.0.1:0");
  int closedPort = ListeningPort(closed, "127.0.0.1:0");
  // Closing the listener once its port is known leaves a port with no listener, so the connect for
  // region c is refused and its probe reports -1.
  closed.reset();
  auto six = netx::ListenTCP("[::1]:0");
  std::vector<protocol::DerpRegion> regions{R("b", "127.0.0.1", open4), R("c", "127.0.0.1", closedPort)};
  // Without an IPv6 loopback the listen fails and region a is left out. Index 2 then does not
  // exist, so its check below hangs on the same condition.
  if (six) {
    v6 = std::move(*six);
    regions.push_back(R("a", "::1", netx::LocalAddr(v6.get())->port()));
  }
  DerpPicker p{regions, 1s, nullptr};
  auto res = p.ProbeAll(base::Context::Background());
  ASSERT_EQ(res.size(), regions.size());
  for (size_t i = 0; i < regions.size(); ++i) EXPECT_EQ(res[i].Region, regions[i]);
  EXPECT_GE(res[0].LatencyMs, 0);
  EXPECT_EQ(res[1].LatencyMs, -1);
  if (six) {
    EXPECT_GE(res[2].LatencyMs, 0) << "an IPv6 literal is bracketed";
  }
  auto best = DerpPicker::Pick(res);
  ASSERT_TRUE(best);
  // Either a or b may win, since loopback latencies are close and can round to the same
  // millisecond. What is certain is that the unreachable c does not.
  EXPECT_NE(best->RegionID, "c");

  // A zero timeout fails every probe.
  DerpPicker zero{regions, 0s, nullptr};
  for (const auto& r : zero.ProbeAll(base::Context::Background())) EXPECT_EQ(r.LatencyMs, -1);
  EXPECT_FALSE(DerpPicker::Pick(zero.ProbeAll(base::Context::Background())));
  DerpPicker empty{{}, 1s, nullptr};
  EXPECT_TRUE(empty.ProbeAll(base::Context::Background()).empty());
}

TEST(DerpPickerTest, PickBreaksTiesByRegionID) {
  auto r = [](const std::string& id, int64_t ms) { return DerpProbeResult{R(id, "h", 1), ms}; };
  // Case one ties at 5 ms, and as text "10" sorts before "9". Case two shows 0 ms to be a real
  // latency. In case three a replaces b on the tie at 7, then c wins with 2. In case four x is
  // skipped, although -1 is the smallest number.
  struct Case {
    std::vector<DerpProbeResult> in;
    std::string want;
  } cases[] = {
      {{r("9", 5), r("10", 5)}, "10"},
      {{r("b", 0), r("a", 3)}, "b"},
      {{r("b", 7), r("a", 7), r("c", 2)}, "c"},
      {{r("x", -1), r("y", 0)}, "y"},
  };
  for (const auto& c : cases) {
    auto got = DerpPicker::Pick(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->RegionID, c.want);
  }
  // All probes failed and no regions at all give the same empty answer, so a caller needs one
  // check.
  EXPECT_FALSE(DerpPicker::Pick({r("x", -1)}));
  EXPECT_FALSE(DerpPicker::Pick({}));
}

TEST(RelayRegionsTest, MapOverrideToRegion) {
  // r1 carries an override and a mixed-case name, r2 a bare IPv6 literal that has to be matched in
  // its bracketed form.
  std::vector<protocol::DerpRegion> t{R("r1", "Relay1.Example", 443, "10.0.0.9", 8443), R("r2", "::1", 3478)};
  EXPECT_EQ(MapOverrideToRegion("  RELAY1.example:443 \n", t), "r1");
  EXPECT_EQ(MapOverrideToRegion("10.0.0.9:8443", t), "") << "dial overrides are not considered";
  EXPECT_EQ(MapOverrideToRegion("[::1]:3478", t), "r2");
  // The right host with another port is no match.
  EXPECT_EQ(MapOverrideToRegion("relay1.example:444", t), "");
}

TEST(RelayRegionsTest, SanitizeDropsCollidingOverrides) {
  base::LogCapture log;
  std::vector<protocol::DerpRegion> in{
      R("r2", "h2", 1, "front", 9),   // same override as r1: the larger id loses it
      R("r1", "h1", 1, "front", 9),   //
      R("r3", "h3", 1, "h4", 1),      // another region's canonical address
      R("r4", "h4", 1),               //
      R("r5", "h5", 1, "front5", 0),  // host without port: canonical
      R("r6", "h4", 1),               // shares r4's canonical address
  };
  // Overrides are taken in id order: r1 claims front:9, r2 finds it claimed though it stands first
  // in the input, and r3 runs into the canonical address of r4. r4 and r6 have no override to drop
  // and pass through unchanged.
  auto out = sanitizeDialOverrides(in);
  EXPECT_EQ(in[0].DialHost, "front") << "the input is not changed";
  EXPECT_EQ(out[1].DialAddr(), "front:9");
  EXPECT_EQ(out[0].DialAddr(), "h2:1");
  EXPECT_EQ(out[2].DialAddr(), "h3:1");
  EXPECT_EQ(out[4].DialHost, "front5");
  EXPECT_TRUE(log.Contains(
      "agent: dial override for region r2 (front:9) collides with region r1; dropping the override and dialing h2:1 "
      "instead — two regions on one relay process would make this device register twice under one public key"));
  EXPECT_TRUE(log.Contains("agent: dial override for region r3 (h4:1) collides with region r4;"));
  EXPECT_TRUE(log.Contains(
      "agent: regions r4 and r6 share canonical dial address h4:1 and neither is an override — the region table "
      "itself is misconfigured; leaving both as-is"));
}

TEST(RelayRegionsTest, SameRegionDialSet) {
  std::vector<protocol::DerpRegion> a{R("r1", "h1", 1, "o", 2), R("r2", "h2", 1)};
  auto renamed = a;
  renamed[0].RegionName = "other";
  // Reversed as well as renamed, so one check covers both the order and the name being ignored.
  std::reverse(renamed.begin(), renamed.end());
  EXPECT_TRUE(sameRegionDialSet(a, renamed));
  auto moved = a;
  moved[0].DialPort = 3;
  EXPECT_FALSE(sameRegionDialSet(a, moved));
  auto tls = a;
  tls[1].TLS = true;
  EXPECT_FALSE(sameRegionDialSet(a, tls));
  // r1 still dials its override o:2; just the address behind it differs.
  auto canon = a;
  canon[0].Hostname = "h9";
  EXPECT_FALSE(sameRegionDialSet(a, canon)) << "the canonical address behind an override counts";
  EXPECT_FALSE(sameRegionDialSet(a, {a[0]}));
}

TEST(OverrideFallbackTest, PeriodsDoubleWithEveryFallback) {
  base::LogCapture log;
  overrideFallback fb;
  // The one reading of the real clock. Later times are computed from it and passed in, so over an
  // hour of periods is covered without sleeping.
  auto t0 = base::RealClock().Now();
  EXPECT_FALSE(fb.UseCanonical("r2", t0)) << "a region never seen";
  struct Step {
    int trips;
    base::Duration period;
  } steps[] = {{1, 1min}, {2, 2min}, {3, 4min}, {4, 8min}, {5, 16min}, {6, 32min}, {7, 64min}, {8, 64min}};
  auto t = t0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.trips);
    fb.OnDialResult("r2", false, t);
    fb.OnDialResult("r2", false, t);
    // Two failures stay below the threshold of three. From the second step on this also proves
    // that the restore reset the failure count; otherwise the first failure would already fall
    // back.
    EXPECT_FALSE(fb.UseCanonical("r2", t));
    fb.OnDialResult("r2", false, t);
    EXPECT_EQ(fb.Snapshot("r2").trips, s.trips);
    // The period is half-open: canonical up to one nanosecond before its end, the override again
    // exactly at the end, even before a dial has succeeded.
    EXPECT_TRUE(fb.UseCanonical("r2", t + s.period - 1ns));
    EXPECT_FALSE(fb.UseCanonical("r2", t + s.period));
    // Failing again while fallen back restarts the period without a trip.
    fb.OnDialResult("r2", false, t + 1s);
    EXPECT_EQ(fb.Snapshot("r2").trips, s.trips);
    EXPECT_TRUE(fb.UseCanonical("r2", t + 1s + s.period - 1ns));
    // A success before the period leaves it fallen back; after it, restores.
    fb.OnDialResult("r2", true, t + 1s + s.period - 1ns);
    EXPECT_TRUE(fb.UseCanonical("r2", t + 1s + s.period - 1ns));
    fb.OnDialResult("r2", true, t + 1s + s.period);
    EXPECT_FALSE(fb.UseCanonical("r2", t + 1s + s.period));
    // The restore happened one period and a second after t, so two periods on lies past it: in
    // step one 61 s against 120 s. Times passed in thus never run backwards.
    t += 2 * s.period;
  }
  EXPECT_TRUE(log.Contains(
      "agent: dial override for region r2 failed 3 times in a row; falling back to the canonical address for 1m0s "
      "(trip 1) — a pinned pair would otherwise black-hole rather than degrade"));
  // Trip 7 shifts 60 s by 6, giving 3840 s. Trip 8 has the same shift, which is why the last two
  // steps share 64 minutes.
  EXPECT_TRUE(log.Contains("falling back to the canonical address for 1h4m0s (trip 7)"));
  EXPECT_TRUE(
      log.Contains("agent: dial override for region r2 dialled clean after the 2m0s cooldown; restoring the override"));
  fb.ClearTrips("r2");
  EXPECT_EQ(fb.Snapshot("r2").trips, 0);
}

TEST(OverrideFallbackTest, WedgeOf90SecondsFallsBack) {
  base::LogCapture log;
  overrideFallback fb;
  auto t = base::RealClock().Now();
  fb.OnWedged("r1", 89s, t);
  EXPECT_FALSE(fb.UseCanonical("r1", t));
  // The extra 400 ms pass the 90 s threshold and are rounded away in the log, which reads 1m30s.
  fb.OnWedged("r1", 90s + 400ms, t);
  EXPECT_TRUE(fb.UseCanonical("r1", t));
  EXPECT_EQ(fb.Snapshot("r1").trips, 1);
  // No dial was reported here; OnWedged sets the count itself.
  EXPECT_EQ(fb.Snapshot("r1").fails, 3);
  EXPECT_TRUE(log.Contains(
      "agent: region r1 has been wedged for 1m30s while dialling its override address; falling back to canonical. "
      "The client's own redial loop reuses the address it was built with, so nothing else would ever move it off a "
      "dead front door."));
  fb.OnWedged("r1", 200s, t + 1s);  // already fallen back: ignored
  // Repeated reports of one wedge must not add trips, or each would double the period.
  EXPECT_EQ(fb.Snapshot("r1").trips, 1);
}

}  // namespace
}  // namespace kavri::agent
