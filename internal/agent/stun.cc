// The STUN resolver loop: asks ranked servers on two cadences, keeps this
// node's NAT signal current for the link machine, and reports a changed
// endpoint.
#include "internal/agent/agent.h"
#include "internal/agent/metrics.h"
#include "internal/stun/resolver/resolver.h"

namespace kavri::agent {

namespace {

// Finds this node's public endpoint through STUN and passes changes to the coordination API and
// the link machine. StartSTUNResolver checks its inputs and starts stunResolveLoop, which runs a
// full pass over the servers at once and then waits on two tickers and a report-now signal. A full
// pass may update the NAT mapping, while a fast one asks the first server and updates the endpoint
// only. The signal lives under mu, and calls to the network and the link machine happen outside
// it.
constexpr base::Duration kDefaultFastInterval = std::chrono::seconds(60);
constexpr base::Duration kDefaultClassifyEvery = std::chrono::seconds(300);
constexpr base::Duration kResolveBudget = std::chrono::seconds(15);
constexpr base::Duration kResolverReportBudget = std::chrono::seconds(10);

bool knownMapping(const std::string& m) { return m == "cone" || m == "symmetric"; }

linkfsm::NATClass natClass(const std::string& m) {
  if (m == "cone") return linkfsm::NATClass::kCone;
  if (m == "symmetric") return linkfsm::NATClass::kSymmetric;
  return linkfsm::NATClass::kUnknown;
}

}  // namespace

void Agent::SetSelfNATSignal(const agent::SelfNATSignal& s) {
  std::lock_guard lk(mu);
  endpoints.selfNATSignal = s;
}

agent::SelfNATSignal Agent::SelfNATSignal() const {
  std::lock_guard lk(mu);
  return endpoints.selfNATSignal;
}

base::Status Agent::StartSTUNResolver(const base::Context& ctx, const std::vector<std::string>& targets,
                                      base::Duration fastInterval, base::Duration classifyInterval) {
  reporterInputs in;
  {
    std::lock_guard lk(mu);
    // The device ID goes into every endpoint report, so an agent without one is refused here.
    // reporterInputsLocked needs mu, hence its call inside this block.
    if (session.device.ID.empty()) return base::Failf("agent: StartSTUNResolver requires Up");
    in = reporterInputsLocked(fastInterval > base::Duration::zero() ? fastInterval : kDefaultFastInterval);
  }
  if (targets.empty()) return base::Failf("agent: StartSTUNResolver requires >=1 target");
  base::Duration classify = classifyInterval > base::Duration::zero() ? classifyInterval : kDefaultClassifyEvery;
  // The lambda copies in and targets, since the caller's arguments may be gone while the loop
  // still runs.
  goReporter(ctx, [this, in, targets, classify](const base::Context& c) { stunResolveLoop(c, in, targets, classify); });
  return base::Ok();
}

void Agent::stunResolveLoop(const base::Context& ctx, const reporterInputs& in, const std::vector<std::string>& targets,
                            base::Duration classifyInterval) {
  using namespace stun::resolver;
  if (targets.empty()) return;
  ServerSet full, fast;
  std::string foreign;
  base::Signal reportNow;
  {
    std::lock_guard lk(mu);
    // Read once per loop: a foreign server set later is not used until the resolver is started
    // again.
    foreign = endpoints.foreignSTUNServer;
    reportNow = endpoints.endpointReportNow;
  }
  for (size_t i = 0; i < targets.size(); i++) {
    // The index is the rank. Targets a and b with foreign server f give a as primary 0, b as
    // secondary 1 and f as auxiliary 2; the fast set holds a alone.
    full.Servers.push_back(
        {targets[i], i == 0 ? Role::kDomesticPrimary : Role::kDomesticSecondary, static_cast<int>(i), ""});
  }
  if (!foreign.empty()) full.Servers.push_back({foreign, Role::kForeignAux, static_cast<int>(targets.size()), ""});
  fast.Servers.push_back({targets[0], Role::kDomesticPrimary, 0, ""});

  const Probe probe = [&in](const base::Context& c, const Server& s) -> base::Result<netx::AddrPort> {
    auto ep = in.discover(c, s.Addr, in.listenPort);
    if (!ep) return base::Fail(ep.error());
    return netx::AddrPort::Parse(*ep);
  };
  std::string lastReported;
  auto run = [&](const ServerSet& set, bool classify) {
    auto [rctx, cancel] = base::Context::WithTimeout(ctx, kResolveBudget);
    auto res = Resolve(rctx, set, probe);
    cancel();
    // A failed pass changes neither the stored signal nor lastReported, so the last good values
    // stand until a later pass.
    if (!res || !res->Endpoint.IsValid()) {
      agentMetrics().stunReports.WithLabelValues({"error"}).Inc();
      return;
    }
    const std::string ep = res->Endpoint.String();
    std::shared_ptr<linkfsm::LinkFSM> fsm;
    agent::SelfNATSignal sig;
    bool tellFSM = false;
    {
      // Reading and writing the signal under one lock keeps a concurrent SetSelfNATSignal from
      // being overwritten with an older copy.
      std::lock_guard lk(mu);
      fsm = relay.linkfsm;
      sig = endpoints.selfNATSignal;
      if (classify) {
        // A run that lost the classification keeps the known one.
        if (res->Mapping != NATMapping::kUnknown || !knownMapping(sig.Mapping)) {
          // With "cone" stored, an unknown result keeps both mapping and confidence, though the
          // endpoint below is still updated. With nothing known yet, the unknown result is stored.
          sig.Mapping = String(res->Mapping);
          sig.Confidence = String(res->Confidence);
        }
        sig.Endpoint = ep;
        endpoints.selfNATSignal = sig;
        tellFSM = true;
      } else if (ep != sig.Endpoint) {
        sig.Endpoint = ep;
        endpoints.selfNATSignal = sig;
      }
    }
    if (tellFSM && fsm) fsm->SetLocalNATSignal(natClass(sig.Mapping), sig.Confidence != "high");
    // Only a changed endpoint is reported. lastReported moves after a successful report, so a
    // failed one is tried again on the next pass that finds an endpoint.
    if (ep.empty() || ep == lastReported) return;
    auto [addrs, infos] = discoverLANCandidates(in.listenPort);
    auto [pctx, pcancel] = base::Context::WithTimeout(ctx, kResolverReportBudget);
    auto st = apiClient()->ReportEndpoint(pctx, in.deviceID, ep, "", addrs, infos);
    pcancel();
    if (!st) {
      agentMetrics().stunReports.WithLabelValues({"error"}).Inc();
      return;
    }
    // The link machine hears of the new endpoint only after the API has accepted it.
    if (fsm) fsm->OnLocalEndpointChanged(ep);
    lastReported = ep;
    agentMetrics().stunReports.WithLabelValues({"ok"}).Inc();
  };

  run(full, true);
  base::Ticker fastTick(*in.clock, in.interval);
  base::Ticker classifyTick(*in.clock, classifyInterval);
  base::Waiter w(ctx, *in.clock);
  w.Watch(fastTick).Watch(classifyTick).Watch(reportNow);
  while (w.Wait()) {
    // Both tickers are drained before choosing. With the defaults, both are due at 300 s, and the
    // full pass then stands in for the fast one instead of being followed by it.
    bool doClassify = classifyTick.TryTake().has_value();
    bool doFast = fastTick.TryTake().has_value();
    if (reportNow.TryTake()) doFast = true;
    if (ctx.Done()) break;
    if (doClassify) {
      run(full, true);
    } else if (doFast) {
      run(fast, false);
    }
  }
  fastTick.Stop();
  classifyTick.Stop();
}

}  // namespace kavri::agent
