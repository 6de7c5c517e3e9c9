// The agent's wiring on the road: process facts and certificates, tuning,
// managers, restores and boot flushes, DNS.
#include <unistd.h>

#include "cmd/agent/wiring.h"
#include "internal/agent/linklog/logger.h"
#include "internal/agent/upgrade.h"
#include "internal/base/exec.h"
#include "internal/base/logger.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"
#include "internal/dnsmgr/linux.h"
#include "internal/forward/linux.h"
#include "internal/route/linux.h"
#include "internal/selfcheck/selfcheck.h"
#include "internal/splitdns/linux.h"

namespace kavri::agentmain {

using namespace std::chrono_literals;

// At most one half of the pair is true: "off" and the empty string give (false, false), "measure"
// (true, false), "enforce" (false, true). The match is exact and case-sensitive, so "Enforce" is
// an error that quotes the value back.
base::Result<std::pair<bool, bool>> parseQualityRerouteMode(std::string_view v) {
  if (v.empty() || v == "off") return std::pair{false, false};
  if (v == "measure") return std::pair{true, false};
  if (v == "enforce") return std::pair{false, true};
  return base::Failf("invalid --quality-reroute {}: want off|measure|enforce", base::Quote(v));
}

// Copies the link flags into a config field by field. The reroute mode is parsed first because it
// is the only flag here that can be refused; the numbers go through without a range check, the
// counts narrowed to int.
base::Result<agent::linkfsm::Config> buildLinkFSMConfig(const Options& o) {
  auto mode = parseQualityRerouteMode(o.qualityReroute);
  if (!mode) return base::Fail(mode.error());
  agent::linkfsm::Config c{};
  c.ProbeActiveInterval = o.probeActive;
  c.ProbeProbingInterval = o.probeProbing;
  c.ProbeTimeout = o.probeTimeout;
  c.CooldownSoft = o.cooldownSoft;
  c.CooldownHard = o.cooldownHard;
  c.SamplesBackToDirect = static_cast<int>(o.samplesBackDirect);
  c.SamplesBackToDirectStrict = static_cast<int>(o.samplesBackDirectStrict);
  c.QualityRatio = o.qualityRatio;
  c.CallMeMaybeThrottle = o.callMeMaybeThrottle;
  c.WGFreshHandshakeWindow = o.wgFreshWindow;
  c.DegradeConsecBad = static_cast<int>(o.degradeConsecBad);
  c.DetectMult = static_cast<int>(o.detectMult);
  c.MaxDegradeDwell = o.maxDegradeDwell;
  c.DegradeRTTRatio = o.degradeRTTRatio;
  // With "enforce" the measure field stays false and only QualityRerouteEnabled is set, so a
  // reader of the config must not take measure as implied by enforce.
  c.QualityRerouteMeasure = mode->first;
  c.QualityRerouteEnabled = mode->second;
  c.StabilityEnabled = o.linkStability;
  return c;
}

// Walks from comma to comma. " a,,b " has size 6: the pieces " a", "" and "b " become "a", nothing
// and "b".
std::vector<std::string> splitTags(std::string_view tags) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is <= so that the piece after the last comma is visited even when it is empty. For
  // "a," start reaches 2, equal to the size, where substr is still valid and yields an empty
  // piece; start then becomes 3 and the loop ends. Empty input takes one pass and returns an empty
  // list.
  while (start <= tags.size()) {
    size_t comma = tags.find(',', start);
    if (comma == std::string_view::npos) comma = tags.size();
    auto part = base::TrimSpace(tags.substr(start, comma - start));
    if (!part.empty()) out.emplace_back(part);
    start = comma + 1;
  }
  return out;
}

// Gives the agent its identity, paths, hooks and coordination servers. Nothing here ends start-up:
// each step that reports a failure logs a warning and the rest goes on. Optional inputs (machine
// key, state directory, log handle, real tunnel, host name) leave their setter uncalled when
// absent.
void wireEarly(agent::Agent& a, const Options& o, const base::Context& root, const std::vector<std::string>& coords,
               const std::string& primary, const std::string& stateDir, const std::string& keyFile, const CoordTLS& tls,
               const std::optional<machinekey::Key>& mkey, const std::shared_ptr<agent::StatePersister>& persister,
               log::AgentLogHandle* logHandle, const std::shared_ptr<wg::Userspace>& realTun) {
  (void)realTun;
  if (mkey) a.SetMachineKey(*mkey);
  if (auto st = a.StartUpgradeResultReporter(root, 0s); !st)
    base::LogWarnf("agent: start upgrade-result reporter: {}", st.error().text());
  if (auto exe = base::ExecutablePath(); !exe) {
    base::LogWarnf("agent: executable path unavailable (self-upgrade re-exec disabled): {}", exe.error().text());
  } else {
    a.SetExePath(*exe);
    // The self-check runs here, during start-up, and its report is handed over whatever the
    // verdict. Unlike runInstallSelfcheck, a "no" does not stop the agent.
    a.SetSelfcheck(selfcheck::Run(*exe));
  }
  a.SetSocketPath(o.socket);
  if (!stateDir.empty()) a.SetStateDir(stateDir);
  auto* self = &a;
  // The hooks keep a plain pointer to the agent, so it must outlive them. Down gets a background
  // context, so a cancelled root does not cut it short, and its result is dropped. _exit ends the
  // process at once, without atexit handlers or static destructors.
  a.SetReexecHooks([self] { (void)self->Down(base::Context::Background()); }, [self] { return self->MarkReexecUp(); },
                   [] { ::_exit(75); });
  // The handle is captured as a raw pointer and must stay alive as long as the agent may call this
  // hook.
  if (logHandle) a.SetReexecPrepare([logHandle] { return logHandle->PrepareReexec(); });
  // Started only after the hooks and the prepare step are set, so the watch cannot find them
  // missing.
  a.StartReexecWatch(root);
  // Each bring-up watches the host's network through its own monitor.
  a.SetLinkMonFactory([]() -> base::Result<std::shared_ptr<agent::linkmon::Monitor>> { return agent::linkmon::New(); });
  // With the real tunnel, STUN leaves from the tunnel's own socket, so the
  // mapping learned is the one WireGuard traffic gets.
  if (realTun) {
    // The lambda holds its own shared reference, which keeps the tunnel alive for as long as the
    // agent keeps the function. The integer argument is ignored, since the tunnel's own socket is
    // used.
    a.SetDiscoverFunc([realTun](const base::Context& ctx, const std::string& server, int) {
      return realTun->DiscoverSTUNEndpoint(ctx, server);
    });
  }
  if (!o.hostname.empty()) a.SetHostnameOverride(o.hostname);
  a.SetCoordURL(primary);
  a.SetCertConfig(primary, tls.pool, tls.certDir);
  a.SetWGKeyFile(keyFile);
  a.SetCoordCAPath(o.coordCA);
  if (!tls.certNotAfter.IsZero()) a.SetCertNotAfter(tls.certNotAfter);
  a.SetStatePersister(persister);
  a.SetBootstrapCoords(coords);
  // Needs the persister and the bootstrap list set just above. The client's endpoints are taken
  // from EffectiveCoords afterwards, so the order of these calls must stay.
  if (auto st = a.RestoreCoordServersFromState(); !st)
    base::LogWarnf("agent: restore learned coord servers: {}", st.error().text());
  a.APIClient()->SetEndpoints(a.EffectiveCoords());
}

// Fails only for a bad --quality-reroute value. The key, port and probe settings are already
// applied by then, while the link-log level and tags are not, so a caller must not treat the agent
// as tuned after an error.
base::Status wireTuning(agent::Agent& a, const Options& o, const crypto::PrivateKey& key) {
  a.SetPrivateKey(key);
  a.SetListenPort(static_cast<int>(o.listenPort));
  a.SetResyncFloor(o.resyncFloor);
  a.SetFallbackTuning(o.fallbackThreshold, o.fallbackInterval);
  // A flag of 0 reaches the agent as a negative duration, so this setter never sees zero from
  // here; 30 s is passed on as 30 s.
  a.SetDirectProbeInterval(o.directProbeInterval == base::Duration::zero() ? base::Duration(-1)
                                                                           : o.directProbeInterval);
  a.SetLinkFSMDisable(o.linkFSMDisable);
  auto cfg = buildLinkFSMConfig(o);
  if (!cfg) return base::Fail(cfg.error());
  a.SetLinkFSMTuning(*cfg);
  const auto level = agent::linklog::ParseLevel(o.linkLog);
  base::Logf("agent: link-log level={}", agent::linklog::String(level));
  a.SetLinkLogLevel(level);
  if (auto tags = splitTags(o.tags); !tags.empty()) {
    a.SetRequestedTags(tags);
    base::Logf("agent: claiming tags at next register: [{}]", fmt::join(tags, " "));
  }
  if (!o.advertiseRoutes.empty())
    base::Logf(
        "agent: --advertise-routes={} is DEPRECATED and ignored; advertise subnet routes via the WebUI "
        "(/ui/admin/routes), which updates coord directly",
        base::Quote(o.advertiseRoutes));
  return base::Ok();
}

// Sets managers first, then restores saved state, then DNS. The flushes act on host settings and
// are tied to ownsHost, while the restores run either way.
std::optional<bool> wireManagersAndRestores(agent::Agent& a, const Options& o, const base::Context& root,
                                            const std::string& primary,
                                            const std::shared_ptr<agent::StatePersister>& persister, bool exitDNSGiven,
                                            bool ownsHost) {
  // Managers. The kernel settings a killed earlier process changed go back
  // first, so that the managers take what they find for the host's own.
  // A run without the singleton lock may have a live agent beside it whose
  // routes, rules, filters, kernel settings and record these are: it gets
  // no manager and leaves all of them alone.
  if (ownsHost) {
    // The record sits beside the state file: /var/lib/x/state.json puts it in /var/lib/x. It is
    // named before the forward managers are created; without a state file no record is named.
    if (!o.noState && !o.stateFile.empty()) {
      forward::UseSysctlRecord(base::JoinPath({base::DirPath(o.stateFile), forward::kSysctlRecordName}));
    }
    a.SetRouteManager(route::NewLinuxRouteManager(base::DefaultRunner()));
    a.SetForwardManager(forward::NewManager());
    a.SetExitNATManager(forward::NewExitManager());
    a.SetSplitManager(splitdns::NewSystemManager());
  }
  if (o.realTun) a.SetSelfConfigure(true);
  if (o.force) a.SetForceStart(true);

  // Bypass list: the coordination and --derp hosts here, the relay hosts'
  // addresses by the agent itself.
  auto bypass = resolveBypassIPs(primary, o.derp);
  a.SetExitNodeBypassIPs(bypass);
  if (!bypass.empty()) base::Logf("agent: exit-node bypass IPs: [{}]", fmt::join(bypass, " "));
  {
    // The 15 s deadline keeps slow lookups from holding up start-up; cancel releases the timer as
    // soon as the refresh returns.
    auto [ctx, cancel] = base::Context::WithTimeout(root, 15s);
    a.RefreshResolvedBypass(ctx);
    cancel();
  }
  a.SetExitLanAccess(o.exitLanAccess);
  a.SetMaxPeers(o.maxPeers);
  if (o.exitLanAccess)
    base::Log("agent: exit-node LAN access ON — RFC1918 stays on the local gateway when an exit is active");

  // Token callbacks.
  a.WireRefreshCallbacks(a.APIClient());

  // Restores and boot flushes, in this order; failures are logged and
  // skipped.
  auto logErr = [](const base::Status& st, std::string_view what) {
    if (!st) base::LogWarnf("agent: {}: {}", what, st.error().text());
  };
  logErr(a.RestoreForceRelayFromState(), "restore relay-only state (skipping)");
  logErr(a.RestoreMultiRelayFromState(), "restore multi-relay state (skipping)");
  logErr(initAcceptRoutes(root, a, o.acceptRoutes, persister), "init accept-routes");
  // Each flush comes before its restore, so that leftovers of an earlier run are cleared first and
  // the flush cannot undo what the restore brings back. The same holds for split DNS below.
  if (ownsHost) a.FlushForwardNATOnStart();
  logErr(a.RestoreForwardNATFromState(), "restore forward-NAT state (skipping)");
  if (ownsHost) a.FlushSplitDNSOnStart();
  logErr(a.RestoreSplitDNSFromState(), "restore split-DNS state (skipping)");
  if (ownsHost) {
    a.FlushExitNATOnStart();
    a.FlushSubnetRoutesOnStart();
  }
  logErr(a.RestoreRelaySelfHealFromState(), "restore relay-self-heal");
  // Runs after the restore so that a saved toggle is known when the flag is weighed. The returned
  // source only feeds the log line.
  auto [heal, source] = a.InitRelaySelfHealEnabled(o.relaySelfHeal);
  if (heal)
    base::Logf("agent: relay self-heal ENABLED (source={}); detector always-on, healer gated on this toggle", source);
  else
    base::Logf("agent: relay self-heal DISABLED (source={}); detector still runs for telemetry", source);
  const std::optional<bool> linkStability = restoreLinkStability(a, o.linkStability);
  logErr(a.RestoreRecoverSymmetryFromState(), "restore recover-symmetry");
  (void)a.InitRecoverSymmetry(o.recoverSymmetry);
  logErr(a.RestoreLongLivedFromState(), "restore longlived state (skipping)");
  // Without the flag the saved intent is restored here. With it, the restore is skipped and the
  // flag is applied further down, once the DNS manager is set.
  if (!exitDNSGiven) {
    a.RestoreExitDNSIntent();
    base::Logf("agent: exit-dns posture: {}", a.ExitDNSPostureString());
  }
  logErr(a.RestoreQualityRerouteModeFromState(), "restore quality-reroute mode (skipping)");

  // DNS.
  if (ownsHost) a.SetDNSManager(dnsmgr::NewLinuxManager(base::DefaultRunner()));
  if (exitDNSGiven) {
    auto [disabled, servers] = agent::ParseExitDNSFlag(o.exitDNS);
    if (disabled) {
      a.SetExitDNSDisabled(true);
      // The flag's choice is saved as well as applied: no servers and true when disabled, the
      // parsed list and false otherwise.
      a.PersistExitDNSIntent({}, true);
    } else {
      a.SetExitDNSServers(servers);
      a.PersistExitDNSIntent(servers, false);
    }
    base::Logf("agent: exit-dns posture: {}", a.ExitDNSPostureString());
  }
  a.SetDNSRefreshInterval(o.dnsRefreshInterval);
  if (ownsHost) a.FlushExitRoutesOnStart();
  return linkStability;
}

// The restore must precede InitLinkStability, which settles between the saved value and the flag.
// Flag on with false saved gives false; flag on with nothing saved gives true. A failed restore is
// only logged, and the flag is still offered.
std::optional<bool> restoreLinkStability(agent::Agent& a, bool flag) {
  if (auto st = a.RestoreLinkStabilityFromState(); !st)
    base::LogWarnf("agent: restore link-stability: {}", st.error().text());
  return a.InitLinkStability(flag);
}

// Both restores run whatever the flag says, and their failures are only logged. The returned error
// can come only from seeding the toggle.
base::Status initAcceptRoutes(const base::Context& ctx, agent::Agent& a, bool flag,
                              const std::shared_ptr<agent::StatePersister>& persister) {
  if (auto st = a.RestoreAcceptRoutesFromState(); !st)
    base::LogWarnf("agent: restore accept-routes state (skipping): {}", st.error().text());
  if (auto st = a.RestoreRouteAcceptPeersFromState(); !st)
    base::LogWarnf("agent: restore route-accept-peers state (skipping): {}", st.error().text());
  // An unset flag changes nothing, so it cannot turn off a toggle that was saved as on.
  if (!flag) return base::Ok();
  std::optional<agentstate::AgentState> state;
  if (persister) {
    // A failed load leaves state empty, which counts as never saved, so the flag is then applied.
    if (auto loaded = persister->Load(); loaded) state = *loaded;
  }
  // Tests whether a value was saved, not what it is: a saved false also beats the flag, so a
  // toggle switched off earlier stays off across restarts.
  if (state && state->AcceptRoutes.has_value()) {
    base::Log("agent: --accept-routes flag ignored — state.json already has acceptRoutes set");
    return base::Ok();
  }
  if (auto st = a.SetAcceptRoutes(ctx, true); !st) {
    base::LogWarnf("agent: seed --accept-routes: {}", st.error().text());
    return st;
  }
  base::Log("agent: --accept-routes enabled — will route advertised subnets via peers");
  return base::Ok();
}

}  // namespace kavri::agentmain
