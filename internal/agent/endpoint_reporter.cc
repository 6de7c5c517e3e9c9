// The endpoint reporter: one loop at a time keeps the coordination server
// told this device's public endpoint and LAN candidates, from a static
// endpoint (the flag's or the server's) or from STUN.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/agent/agent.h"
#include "internal/agent/metrics.h"
#include "internal/base/logger.h"
#include "internal/stun/stun.h"

namespace kavri::agent {

namespace {

constexpr base::Duration kDefaultReportInterval = std::chrono::seconds(60);
constexpr base::Duration kDefaultClassifyInterval = std::chrono::seconds(300);
constexpr base::Duration kLegacyDiscoverBudget = std::chrono::seconds(5);
// Shared by the whole walk over the relay regions, not granted to each one.
constexpr base::Duration kCrossCheckBudget = std::chrono::seconds(3);
constexpr base::Duration kCrossCheckEvery = std::chrono::seconds(300);

// "host:3478", the host in brackets when it is an IPv6 literal.
std::string stunHostPort(const std::string& host) {
  // Any colon marks the host as IPv6, so it must come without a port or brackets: "fd00::1" gives
  // "[fd00::1]:3478", "a.example" gives "a.example:3478".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:3478", host);
  return host + ":3478";
}

void countReport(const char* result) { agentMetrics().stunReports.WithLabelValues({result}).Inc(); }

}  // namespace

// Reaches loops started afterwards; a running loop keeps the function it was started with. An
// empty function brings back stun::DiscoverEndpoint.
void Agent::SetDiscoverFunc(DiscoverFunc fn) {
  std::lock_guard lk(mu);
  endpoints.discoverFunc = std::move(fn);
}

void Agent::SetForeignSTUNServer(const std::string& addr) {
  std::lock_guard lk(mu);
  endpoints.foreignSTUNServer = addr;
}

// Takes the first two regions that have a hostname, in the order given. Hostnames "", "a", "b",
// "c" give "a:3478" and "b:3478"; the nameless one does not use up a place.
std::vector<std::string> Agent::STUNTargetsFromRegions(const std::vector<protocol::DerpRegion>& regions) {
  std::vector<std::string> out;
  for (const auto& r : regions) {
    if (r.Hostname.empty()) continue;
    out.push_back(stunHostPort(r.Hostname));
    if (out.size() == 2) break;
  }
  return out;
}

// The caller holds mu. The result travels with the loop, which then needs no lock to read these
// values. A zero or negative interval becomes the 60-second default.
Agent::reporterInputs Agent::reporterInputsLocked(base::Duration interval) const {
  reporterInputs in;
  in.deviceID = session.device.ID;
  in.listenPort = endpoints.listenPort;
  in.discover = endpoints.discoverFunc;
  if (!in.discover) in.discover = stun::DiscoverEndpoint;
  in.interval = interval > base::Duration::zero() ? interval : kDefaultReportInterval;
  in.clock = endpoints.clock;
  return in;
}

// The task outlives this call, so it captures ctx by value and takes fn over.
bool Agent::goReporter(const base::Context& ctx, std::function<void(const base::Context&)> fn) {
  return lifecycle.processTasks.Go([ctx, fn = std::move(fn)](const base::Context& group) {
    // Ends with the reporter's context or when the agent goes.
    auto [c, cancel] = base::Context::WithCancel(ctx);
    auto stop = group.OnDone(cancel);
    fn(c);
    cancel();
  });
}

// Needs a device ID, and stores nothing without one. The reconcile runs after mu is released
// because it takes mu itself. If the source and endpoint come out as before, the loop already
// running is kept.
base::Status Agent::ConfigureEndpointReporting(const base::Context& ctx, const EndpointReporterSpec& spec) {
  {
    std::lock_guard lk(mu);
    if (session.device.ID.empty()) return base::Failf("agent: endpoint reporting requires Up");
    endpoints.endpointSpec = spec;
    endpoints.endpointReporterParent = ctx;
  }
  reconcileEndpointReporter();
  return base::Ok();
}

// Before reporting is configured the value is only stored, as the reconcile returns early without
// a parent context; the later configuration then picks it up.
void Agent::SetCoordStaticEndpoint(const std::string& endpoint) {
  {
    std::lock_guard lk(mu);
    if (endpoints.coordStaticEndpoint == endpoint) return;
    endpoints.coordStaticEndpoint = endpoint;
  }
  reconcileEndpointReporter();
}

// Worked out afresh from the current settings, not read from a loop, so it answers even when none
// has been started.
std::string Agent::EndpointSource() const {
  std::lock_guard lk(mu);
  return endpointSource(endpoints.endpointSpec, endpoints.coordStaticEndpoint).first;
}

// Replaces the current loop when the settings call for another one. The decision and the swap of
// key and cancel function happen under mu; cancelling, logging and starting follow outside it.
void Agent::reconcileEndpointReporter() {
  base::CancelFunc prevCancel;
  std::string prevKey, key, source, endpoint;
  base::Context loopCtx;
  EndpointReporterSpec spec;
  reporterInputs in;
  {
    std::lock_guard lk(mu);
    if (!endpoints.endpointReporterParent) return;
    spec = endpoints.endpointSpec;
    std::tie(source, endpoint) = endpointSource(spec, endpoints.coordStaticEndpoint);
    key = source + "|" + endpoint;
    // The same source and endpoint are already being served, so a repeated call neither restarts
    // the loop nor logs again.
    if (key == endpoints.endpointReporterKey) return;
    base::CancelFunc cancel;
    std::tie(loopCtx, cancel) = base::Context::WithCancel(*endpoints.endpointReporterParent);
    // Exchanging the cancel function and the key in the same hold of mu as the comparison means
    // that, of two concurrent callers, the later one receives the earlier one's cancel function
    // and no loop is left without an owner.
    prevCancel = std::exchange(endpoints.endpointReporterCancel, cancel);
    prevKey = std::exchange(endpoints.endpointReporterKey, key);
    in = reporterInputsLocked(spec.Interval);
  }
  // The old loop stops at its next wait; a pass in flight may still finish.
  if (prevCancel) prevCancel();
  if (!prevKey.empty()) base::Logf("agent: endpoint reporter switching {} -> {}", prevKey, key);

  // The old loop is already cancelled here, and the "none" key stays stored, so a later source is
  // seen as a change and starts its loop.
  if (source == "none") {
    base::Logf("agent: endpoint reporting disabled (no STUN target, no static endpoint)");
    return;
  }
  if (source == "stun" && spec.UseResolver) {
    base::Logf("agent: endpoint source = stun resolver ({} target(s))", spec.STUNTargets.size());
    base::Duration classify =
        spec.ClassifyInterval > base::Duration::zero() ? spec.ClassifyInterval : kDefaultClassifyInterval;
    goReporter(loopCtx, [this, in, targets = spec.STUNTargets, classify](const base::Context& c) {
      stunResolveLoop(c, in, targets, classify);
    });
    return;
  }
  if (source == "stun") {
    // This loop uses the first target only. front() needs a non-empty list, so "stun" must be
    // chosen only when there is a target.
    std::string server = spec.STUNTargets.front();
    base::Logf("agent: endpoint source = stun legacy ({})", server);
    goReporter(loopCtx, [this, in, server](const base::Context& c) { endpointReportLoop(c, in, server); });
    return;
  }
  base::Logf("agent: endpoint source = {} ({})", source, endpoint);
  goReporter(loopCtx, [this, in, endpoint](const base::Context& c) { staticEndpointReportLoop(c, in, endpoint); });
}

// Starts a loop apart from the reconciled one: no key or cancel function is stored, so a change of
// settings does not stop it. It ends with ctx or with the agent.
base::Status Agent::StartEndpointReporter(const base::Context& ctx, const std::string& server,
                                          base::Duration interval) {
  reporterInputs in;
  {
    std::lock_guard lk(mu);
    if (session.device.ID.empty()) return base::Failf("agent: StartEndpointReporter requires Up");
    in = reporterInputsLocked(interval);
  }
  goReporter(ctx, [this, in, server](const base::Context& c) { endpointReportLoop(c, in, server); });
  return base::Ok();
}

// Like StartEndpointReporter, this leaves the reconciler's state alone, and the caller's ctx
// governs how long the loop runs.
base::Status Agent::StartStaticEndpointReporter(const base::Context& ctx, const std::string& endpoint,
                                                base::Duration interval) {
  reporterInputs in;
  {
    std::lock_guard lk(mu);
    if (session.device.ID.empty()) return base::Failf("agent: StartStaticEndpointReporter requires Up");
    in = reporterInputsLocked(interval);
  }
  goReporter(ctx, [this, in, endpoint](const base::Context& c) { staticEndpointReportLoop(c, in, endpoint); });
  return base::Ok();
}

namespace {

// Runs pass once, then at every tick of the interval or report-now signal,
// until ctx ends.
template <typename Pass>
void reporterSchedule(const base::Context& ctx, const base::Clock& clock, base::Duration interval,
                      base::Signal reportNow, Pass pass) {
  // Runs before the ticker exists, so the first report does not wait for an interval to pass.
  pass();
  base::Ticker tick(clock, interval);
  base::Waiter w(ctx, clock);
  w.Watch(tick).Watch(reportNow);
  while (w.Wait()) {
    // Tick and signal are both taken on one wake-up, so when they arrive together they cause one
    // pass, not two.
    bool due = tick.TryTake().has_value();
    if (reportNow.TryTake()) due = true;
    // The context may have ended by the time of the wake-up, and no new pass should begin then.
    if (due && !ctx.Done()) pass();
  }
  tick.Stop();
}

}  // namespace

void Agent::endpointReportLoop(const base::Context& ctx, const reporterInputs& in, const std::string& server) {
  std::string lastKey;
  // A STUN server that does not answer (blocked on a relay-only host) or a
  // report the server refuses: said when it starts, changes and ends, not
  // at every pass.
  base::ConditionLog failing;
  base::Signal reportNow;
  {
    std::lock_guard lk(mu);
    reportNow = endpoints.endpointReportNow;
  }
  reporterSchedule(ctx, *in.clock, in.interval, reportNow, [&] {
    // Derived from ctx, so discovery is bounded by the five seconds and also by the end of the
    // loop.
    auto [dctx, cancel] = base::Context::WithTimeout(ctx, kLegacyDiscoverBudget);
    auto ep = in.discover(dctx, server, in.listenPort);
    cancel();
    if (!ep) {
      failing.Holds("stun", fmt::format("agent: STUN discovery error: {}", ep.error().text()),
                    fmt::format("agent: STUN discovery through {} works again", server));
      countReport("error");
      // lastKey is kept, so if discovery recovers with the same endpoint and candidates, nothing
      // is sent again.
      return;
    }
    failing.Ends("stun");
    auto [addrs, infos] = discoverLANCandidates(in.listenPort);
    // Endpoint E with candidates A and B gives "E|A,B", so a change in either part causes a new
    // report.
    std::string key = *ep + "|" + fmt::format("{}", fmt::join(addrs, ","));
    // An unchanged pass sends nothing and counts as neither "ok" nor "error".
    if (key == lastKey) return;
    auto st = apiClient()->ReportEndpoint(ctx, in.deviceID, *ep, "", addrs, infos);
    if (!st) {
      failing.Holds("report", fmt::format("agent: ReportEndpoint error: {}", st.error().text()),
                    "agent: ReportEndpoint works again");
      countReport("error");
      return;
    }
    failing.Ends("report");
    // Set only after the server accepted the report, so a refused one is tried again at the next
    // pass even if nothing changed.
    lastKey = key;
    countReport("ok");
  });
}

// Asks the relay regions in order which endpoint they see and returns the first non-empty answer,
// or "" if there is none. The list is copied under mu so that the lock is not held during network
// calls.
std::string Agent::crossCheckObservedEndpoint(const base::Context& ctx, const reporterInputs& in) {
  std::vector<protocol::DerpRegion> regions;
  {
    std::lock_guard lk(mu);
    regions = relay.derpEagerRegions;
  }
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, kCrossCheckBudget);
  for (const auto& r : regions) {
    if (r.Hostname.empty()) continue;
    // One slow region can use up the shared three seconds; the rest are then skipped.
    if (cctx.Done()) break;
    auto ep = in.discover(cctx, stunHostPort(r.Hostname), in.listenPort);
    if (ep && !ep->empty()) {
      cancel();
      return *ep;
    }
  }
  cancel();
  return "";
}

void Agent::staticEndpointReportLoop(const base::Context& ctx, const reporterInputs& in, const std::string& endpoint) {
  std::string observed;
  // Starting from now puts the first cross-check at least 300 seconds off, so the first report
  // goes out at once with an empty observed endpoint. At the default 60-second interval the check
  // falls on the fifth tick.
  base::SteadyTime lastCheck = in.clock->Now();
  bool announced = false;
  base::ConditionLog failing;  // a refused report, said once per change
  base::Signal reportNow;
  {
    std::lock_guard lk(mu);
    reportNow = endpoints.endpointReportNow;
  }
  reporterSchedule(ctx, *in.clock, in.interval, reportNow, [&] {
    if (in.clock->Now() - lastCheck >= kCrossCheckEvery) {
      // An empty answer keeps the endpoint observed earlier, so one failed check does not erase
      // it.
      if (auto seen = crossCheckObservedEndpoint(ctx, in); !seen.empty()) observed = seen;
      // Read again after the check and set even when it found nothing, so the next attempt is 300
      // seconds from the end of this one.
      lastCheck = in.clock->Now();
    }
    auto [addrs, infos] = discoverLANCandidates(in.listenPort);
    // Sent on every pass, changed or not, unlike in the STUN loop, which compares keys first.
    auto st = apiClient()->ReportEndpoint(ctx, in.deviceID, endpoint, observed, addrs, infos);
    if (!st) {
      failing.Holds("report", fmt::format("agent: ReportEndpoint (static) error: {}", st.error().text()),
                    "agent: ReportEndpoint (static) works again");
      countReport("error");
      return;
    }
    failing.Ends("report");
    // Logged once per loop, and only after a report was accepted.
    if (!announced) {
      base::Logf("agent: advertised static endpoint {} (+{} LAN candidate(s))", endpoint, addrs.size());
      announced = true;
    }
    countReport("ok");
  });
}

}  // namespace kavri::agent
