/*
 * Checks the agent's metric families as a scrape would show them, the relay server's families
 * beside them, the swappable host lookup, and the labels the link state machine's adapter writes.
 * The registry is shared by the whole process, so tests that depend on untouched values or on an
 * exact set of series run their check in a newly started copy of the program. The adapter test
 * runs in the shared process and compares a counter before and after each call instead. The lookup
 * test also changes process-wide state and puts the default back at its end.
 */
#include "internal/agent/metrics.h"

#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "internal/agent/agent.h"
#include "internal/metrics/registry.h"
#include "internal/metrics/text.h"

namespace kavri::agent {
namespace {

// The pointer refers into g, so it is valid only while g lives and is not assigned again. Null
// means that no family of that name was gathered.
const metrics::MetricFamily* findFamily(const metrics::Gathered& g, std::string_view name) {
  for (const auto& f : g.families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Runs check in a fresh start of this test program, whose families are as
// the program starts them whatever other tests of this process moved
// before; the test fails with what failed there, which that start tells on
// its standard error.
void InAFreshProcess(void (*check)()) {
  // The style is a process-wide flag, so it is saved here and put back below to leave other death
  // tests as they were.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // "threadsafe" starts the program anew rather than forking this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the block and must exit with 0. Failures inside check would not set that exit
  // code by themselves, so they are collected in results and counted. The reporter lives in an
  // inner scope so that normal reporting is back before the results are read. It takes failures of
  // the current thread only, so a check must not assert from threads of its own.
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray results;
        {
          ::testing::ScopedFakeTestPartResultReporter take(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
          check();
        }
        int failed = 0;
        for (int i = 0; i < results.size(); ++i) {
          const ::testing::TestPartResult& r = results.GetTestPartResult(i);
          // Successes and skips can be among the results too; only failures decide the exit code.
          if (!r.failed()) continue;
          ++failed;
          // The parent sees no more than an exit code, so the place and message of each failure go
          // out through standard error.
          std::fprintf(stderr, "%s:%d: %s\n", r.file_name(), r.line_number(), r.message());
        }
        _exit(failed == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Reached in the parent only, since the child leaves through _exit, and reached even when the
  // expectation failed, because EXPECT_EXIT does not return from the function.
  GTEST_FLAG_SET(death_test_style, style);
}

// Every family without labels is on the first scrape, at zero.
void UnlabelledFamiliesAtZero() {
  (void)agentMetrics();
  // A snapshot of the registry; the families in it were registered before main, not by the
  // agentMetrics call.
  auto g = metrics::ProcessRegistry().Gather();
  struct Want {
    const char* name;
    metrics::MetricType type;
    const char* help;
  };
  // One histogram, five gauges and one counter, matching the declarations without labels in
  // AgentMetrics. Nothing compares this list with the registry, so a new family without labels has
  // to be added here by hand.
  const std::vector<Want> wants = {
      {"vpn_agent_sync_poll_duration_seconds", metrics::MetricType::kHistogram, "Sync-loop ListPeers latency."},
      {"vpn_agent_wg_peers", metrics::MetricType::kGauge, "Current count of WireGuard peers configured on the tunnel."},
      {"vpn_agent_enroll_unclaimed_total", metrics::MetricType::kCounter,
       "Auth-key enrollments landed on disk but not claimed by this process (F4)."},
      {"vpn_agent_subnet_routes_installed", metrics::MetricType::kGauge,
       "Subnet routes currently installed via --accept-routes."},
      {"vpn_agent_tunnel_wedged", metrics::MetricType::kGauge,
       "1 if the WG tunnel is judged permanently wedged (#210); process restart required."},
      {"vpn_agent_reexec_failed", metrics::MetricType::kGauge,
       "1 if the last re-exec attempt failed during preparation or execve (datapath was torn down first; "
       "auto-up restart attempted)."},
      {"kavri_link_fsm_unstable_peers", metrics::MetricType::kGauge, "Peers currently flagged as unstable."},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    const auto* f = findFamily(g, w.name);
    // Fatal because the lines below dereference f; it ends the check, and the child then reports
    // the failure.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->help, w.help);
    EXPECT_EQ(f->type, w.type);
    ASSERT_EQ(f->metrics.size(), 1u);
    EXPECT_TRUE(f->metrics[0].labels.empty());
    // Value and count are both asked of every type, so the loop needs no case for the histogram,
    // whose number of observations is in count.
    EXPECT_EQ(f->metrics[0].value, 0);
    EXPECT_EQ(f->metrics[0].count, 0u);
  }

  // The served text carries the same help lines.
  std::string text = metrics::WriteText(g.families);
  for (const auto& w : wants) {
    // The space after the name keeps a longer name with the same beginning from matching.
    EXPECT_NE(text.find(std::string("# HELP ") + w.name + " "), std::string::npos) << w.name;
  }

  // The poll histogram has the registry's default buckets.
  const auto* hist = findFamily(g, "vpn_agent_sync_poll_duration_seconds");
  std::vector<double> bounds;
  for (const auto& b : hist->metrics[0].buckets) bounds.push_back(b.upperBound);
  // The declaration of this histogram sets no buckets, so these bounds come from the registry. The
  // list ends at 10, with no infinite bound among them.
  EXPECT_EQ(bounds, (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));
}

// A labelled family shows the label values used, and only those.
void LabelledFamiliesOnceUsed() {
  const auto& m = agentMetrics();
  // Only "relay" is used, so the family must show exactly one series below; a "direct" observation
  // made earlier in the same process would break that count, hence the fresh start.
  m.discoRTT.WithLabelValues("relay").Observe(0.015);
  m.discoRaddrMatch.WithLabelValues("direct", "true").Inc();
  auto g = metrics::ProcessRegistry().Gather();

  const auto* rtt = findFamily(g, "kavri_disco_rtt_seconds");
  ASSERT_NE(rtt, nullptr);
  EXPECT_EQ(rtt->help, "DISCO probe RTT by path (direct/relay).");
  ASSERT_EQ(rtt->metrics.size(), 1u);
  std::vector<double> bounds;
  for (const auto& b : rtt->metrics[0].buckets) bounds.push_back(b.upperBound);
  // These are the bounds given in the declaration, which differ from the default ones, for example
  // 0.02 in place of 0.025.
  EXPECT_EQ(bounds, (std::vector<double>{0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 3}));
  EXPECT_EQ(rtt->metrics[0].labels, (metrics::LabelPairs{{"path", "relay"}}));

  const auto* match = findFamily(g, "kavri_disco_raddr_match_total");
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(match->help,
            "Direct-pong raddr vs probed-target match (true/false/unknown). Non-zero false is the benign NAT "
            "baseline; unknown is an invariant tripwire.");
  // Labels come out sorted by name, so match stands before path although the family is declared
  // with path first and the values are passed in that order.
  EXPECT_EQ(match->metrics[0].labels, (metrics::LabelPairs{{"match", "true"}, {"path", "direct"}}));

  // Help texts of a few labelled families, spelled out.
  const std::vector<std::pair<const char*, const char*>> helps = {
      {"vpn_agent_state_transitions_total", "Agent state-machine transitions."},
      {"vpn_agent_datapath_reconcile_total", "Datapath reconcile outcomes (repaired/healthy/failed/skipped/busy)."},
      {"vpn_agent_coord_return_probe_total",
       "coordReturnLoop return attempts: ok returned to endpoints[0]; fail stayed put (unreachable, not-writable, "
       "or nil-writable gate)."},
      {"kavri_relay_congestion_episodes_total",
       "Relay congestion episodes per DERP region (rising edges of FrameEchoBusy-reported queue-full). "
       "Measure-only."},
  };
  // Asking for a series is enough to create it: none of these four is incremented, yet their
  // families must appear in the next gathering.
  m.stateTransitions.WithLabelValues("logged_out", "logging_in");
  m.datapathReconcile.WithLabelValues("busy");
  m.coordReturnProbe.WithLabelValues("ok");
  m.relayCongestion.WithLabelValues("1");
  // The first snapshot was taken before these series existed. Assigning to g ends the use of rtt
  // and match, which point into the old one.
  g = metrics::ProcessRegistry().Gather();
  for (const auto& [name, help] : helps) {
    const auto* f = findFamily(g, name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->help, help);
  }
}

TEST(AgentMetricsTest, UnlabelledFamiliesOnFirstScrapeAtZero) { InAFreshProcess(UnlabelledFamiliesAtZero); }

TEST(AgentMetricsTest, LabelledFamiliesAppearOnceUsed) { InAFreshProcess(LabelledFamiliesOnceUsed); }

// Runs in the shared process, so it expects that no earlier test of the same run has moved a relay
// family.
TEST(AgentMetricsTest, RelayServerFamiliesServedAtZero) {
  (void)Agent::New(nullptr, nullptr, std::make_shared<agent::Broker>());
  const std::string text = metrics::WriteText(metrics::ProcessRegistry().Gather().families);
  for (const char* name :
       {"vpn_derp_clients_active", "vpn_derp_packets_forwarded_total", "vpn_derp_bytes_forwarded_total",
        "vpn_derp_dropped_packets_total", "vpn_derp_register_timeout_total", "vpn_derp_accept_retry_total",
        "vpn_derp_tls_handshakes_total", "vpn_derp_cert_reload_total", "vpn_derp_pop_grace_accept_total",
        "vpn_derp_pop_reject_total", "vpn_derp_pop_proof_timeout_total", "vpn_derp_pop_verify_fail_total"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
  }
  // A labelled series that is served before any use, unlike the agent's own labelled families,
  // which appear once a label value is asked for.
  EXPECT_NE(text.find("vpn_derp_dropped_packets_total{reason=\"slow_client\"} 0\n"), std::string::npos) << text;
  size_t samples = 0;
  // Sample lines begin with the name, while HELP and TYPE lines begin with "#", so the leading
  // newline in the search picks out samples only. Stepping pos by one moves past that newline and
  // lets the search find the next line.
  for (size_t pos = 0; (pos = text.find("\nvpn_derp_", pos)) != std::string::npos; pos++) {
    const size_t end = text.find('\n', pos + 1);
    // Compares the last two characters of the line: a sample of 0 ends in " 0", whereas 10 ends in
    // "10" and fails.
    EXPECT_EQ(text.substr(end - 2, 2), " 0") << text.substr(pos + 1, end - pos - 1);
    samples++;
  }
  // The sum is 23 samples, more than the twelve names above because a family can have several
  // lines. Adding a family with this prefix, or a label value created at start, changes it.
  EXPECT_EQ(samples, 1u + 2 + 2 + 3 + 1 + 6 + 2 + 2 + 4);
}

TEST(AgentMetricsTest, SecondDeclarationIsRefused) {
  (void)agentMetrics();
  // A gauge, a counter family and a histogram family, each offered again as a counter family
  // labelled result: the name alone is enough for refusal, whatever the kind or labels.
  for (const char* name : {"vpn_agent_wg_peers", "vpn_agent_sync_polls_total", "kavri_disco_rtt_seconds"}) {
    auto dup = std::make_shared<metrics::CounterVec>(metrics::Opts{.Name = name, .Help = "x"},
                                                     std::vector<std::string>{"result"});
    EXPECT_FALSE(metrics::ProcessRegistry().Register(dup)) << name;
  }
}

TEST(AgentLookupHostTest, DefaultAndReplacement) {
  // A literal needs no resolver.
  auto got = lookupHostFn()(base::Context(), "198.18.0.7");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, std::vector<std::string>{"198.18.0.7"});

  // The prefix in the answer shows which function ran, and the made-up name is never sent to a
  // resolver.
  setLookupHostFn([](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"lookup:" + host};
  });
  got = lookupHostFn()(base::Context(), "relay.example");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"lookup:relay.example"});
  setLookupHostFn(nullptr);
  // With the replacement still in place this would give "lookup:::1", so the bare address shows
  // that the default is back.
  got = lookupHostFn()(base::Context(), "::1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"::1"});
}

// The link machine's metrics adapter names the five states and the two raddr
// verdicts; anything else is counted as "unknown".
TEST(AgentMetricsTest, LinkAdapterLabelsAnythingElseUnknown) {
  const auto& m = agentMetrics();
  fsmMetricsAdapter hook;
  // Reading through WithLabelValues creates a series that does not exist yet, so the first reading
  // of a new label pair is a plain 0.
  auto count = [](metrics::CounterVec& v, std::string_view a, std::string_view b) {
    return v.WithLabelValues({a, b}).Value();
  };
  struct Transition {
    linkfsm::State from, to;
    std::string wantFrom, wantTo;
  };
  // The casts produce values outside the named states. They are tried once as the target and once
  // as the source, to show that each side falls back to "unknown" without disturbing the other.
  for (const auto& c : std::vector<Transition>{
           {linkfsm::State::kInit, linkfsm::State::kRelayOnly, "init", "relay_only"},
           {linkfsm::State::kDirectPreferred, linkfsm::State::kDirectDegrade, "direct_preferred", "direct_degrade"},
           {linkfsm::State::kDirectLost, static_cast<linkfsm::State>(5), "direct_lost", "unknown"},
           {static_cast<linkfsm::State>(200), linkfsm::State::kInit, "unknown", "init"},
       }) {
    SCOPED_TRACE(c.wantFrom + " -> " + c.wantTo);
    // Other tests, and several cases of one table, can count into the same series, so only the
    // growth by one is checked.
    const double before = count(m.fsmStateTransitions, c.wantFrom, c.wantTo);
    hook.OnStateTransition(c.from, c.to);
    EXPECT_EQ(count(m.fsmStateTransitions, c.wantFrom, c.wantTo), before + 1);
  }
  // The verdicts are "match" and "mismatch"; "true" is a label value, not a verdict, so passing it
  // in is counted as "unknown" rather than let through.
  for (const auto& [verdict, want] : std::vector<std::pair<std::string, std::string>>{
           {"match", "true"}, {"mismatch", "false"}, {"unknown", "unknown"}, {"", "unknown"}, {"true", "unknown"}}) {
    SCOPED_TRACE(verdict);
    const double before = count(m.discoRaddrMatch, "relay", want);
    hook.OnDiscoRaddrMatch("relay", verdict);
    EXPECT_EQ(count(m.discoRaddrMatch, "relay", want), before + 1);
  }
}

}  // namespace
}  // namespace kavri::agent
