// Control actions: the coordination server changes the agent's runtime
// settings and drives it remotely through diagnostic requests with one of a
// fixed set of action names. Each action parses its params, calls the
// agent operation that does the work, and answers with the control state
// report: the toggles and the relay, endpoint, exit-node, route, NAT, DNS,
// data-path and trust facts as they stand right after the action.
#include <algorithm>

#include "internal/agent/agent.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/netx/addr.h"
#include "internal/version/version.h"

namespace kavri::agent {

namespace json = base::json;

// runControlAction has a branch for each name here. A new action needs both an entry in this list
// and a branch there: with the branch alone isControlAction answers false, and with the entry
// alone the dispatch ends in its unknown-action error.
const std::vector<std::string> controlActionNames = {
    "set_multi_relay",    "set_relay_only",
    "set_longlived",      "set_quality_reroute",
    "set_exit_node",      "vpn_up",
    "vpn_down",           "trigger_upgrade",
    "get_state",          "set_relay_self_heal",
    "set_link_stability", "set_exempt_ips",
    "reapply_exit_node",  "set_accept_routes",
    "set_forward_nat",    "set_split_dns",
    "repair_datapath",
};

// A linear scan with exact, case-sensitive comparison, so "Get_State" or a name with a trailing
// space is not a control action.
bool isControlAction(std::string_view action) {
  return std::find(controlActionNames.begin(), controlActionNames.end(), action) != controlActionNames.end();
}

namespace {

// An object without "on" decodes as off: {} leaves the default false and is no error.
struct boolParams {
  bool On = false;
  static json::Fields<boolParams> JsonFields() { return {{"on", &boolParams::On}}; }
};

// A missing "mode" leaves the string empty; the refusal then comes from the setter, not from the
// parser.
struct modeParams {
  std::string Mode;
  static json::Fields<modeParams> JsonFields() { return {{"mode", &modeParams::Mode}}; }
};

// A missing "ips" leaves the list empty, and set_exempt_ips with {} therefore clears the exempt
// list.
struct ipsParams {
  std::vector<std::string> IPs;
  static json::Fields<ipsParams> JsonFields() { return {{"ips", &ipsParams::IPs}}; }
};

// The two optionals keep "not given" apart from "given but empty or false". Absent and null both
// leave them unset, while [] and false count as given.
struct setExitNodeParams {
  std::string ExitNode;
  std::optional<std::vector<std::string>> SeedExempt;
  std::optional<bool> LanAccess;
  static json::Fields<setExitNodeParams> JsonFields() {
    return {
        {"exitNode", &setExitNodeParams::ExitNode},
        {"seedExempt", &setExitNodeParams::SeedExempt},
        {"lanAccess", &setExitNodeParams::LanAccess},
    };
  }
};

// Each prefix opens the decode error of its parser, and the address error too where there is a
// list. The tests compare the full texts, so a change of wording here has to be made there as
// well.
constexpr std::string_view kBoolWant = R"(control action: bad params (want {"on":bool}): )";
constexpr std::string_view kModeWant = R"(control action: bad params (want {"mode":string}): )";
constexpr std::string_view kIPsWant = R"(control action: bad params (want {"ips":[...]}): )";
constexpr std::string_view kExitWant = R"(control action: bad params (want {"exitNode":string,...}): )";

// Fields missing from the input keep the defaults of T. On failure the text is the wanted shape
// followed by the parser's own message, such as "... (want {"on":bool}): unexpected end of JSON
// input", and the original error stays attached as the cause.
template <typename T>
base::Status decodeParams(std::string_view raw, std::string_view want, T& out) {
  if (auto st = json::Unmarshal(raw, out); !st) {
    return base::Fail(base::Error::WithCause(fmt::format("{}{}", want, st.error().text()), st.error()));
  }
  return base::Ok();
}

// The exempt list ends up as arguments of route commands: only addresses
// and prefixes are taken.
base::Status checkAddresses(std::string_view want, const std::vector<std::string>& ips) {
  // Stops at the first entry that is neither an address nor a prefix and names it in quotes. An
  // empty list passes; an empty string inside the list does not.
  for (const auto& ip : ips) {
    if (netx::Addr::Parse(ip) || netx::Prefix::Parse(ip)) continue;
    return base::Fail(base::Errorf("{}invalid address {}", want, base::Quote(ip)));
  }
  return base::Ok();
}

}  // namespace

// Empty params are an error here, not off: an empty text is no JSON document, while {} is one.
base::Result<bool> boolParam(std::string_view raw) {
  boolParams p;
  if (auto st = decodeParams(raw, kBoolWant, p); !st) return base::Fail(st.error());
  return p.On;
}

// Takes whatever string is given. Which modes are valid is known to SetQualityRerouteMode alone.
base::Result<std::string> modeParam(std::string_view raw) {
  modeParams p;
  if (auto st = decodeParams(raw, kModeWant, p); !st) return base::Fail(st.error());
  return p.Mode;
}

base::Result<std::vector<std::string>> ipsParam(std::string_view raw) {
  ipsParams p;
  if (auto st = decodeParams(raw, kIPsWant, p); !st) return base::Fail(st.error());
  if (auto st = checkAddresses(kIPsWant, p.IPs); !st) return base::Fail(st.error());
  return p.IPs;
}

// Checks all of the input before it returns, so that set_exit_node has changed nothing yet when a
// seed address turns out to be bad.
base::Result<exitNodeParams> exitNodeParamsExt(std::string_view raw) {
  setExitNodeParams p;
  if (auto st = decodeParams(raw, kExitWant, p); !st) return base::Fail(st.error());
  // Only a list that was given is checked. An empty one passes and stays "given" in the result.
  if (p.SeedExempt) {
    if (auto st = checkAddresses(kExitWant, *p.SeedExempt); !st) return base::Fail(st.error());
  }
  return exitNodeParams{std::move(p.ExitNode), std::move(p.SeedExempt), p.LanAccess};
}

// The zero time becomes an empty string, which the report's omission rule then drops. Other times
// are converted to UTC and lose their fraction: 07:08:09.5 at offset +3600 gives 06:08:09Z.
std::string rfc3339OrEmpty(base::Time t) {
  if (t.IsZero()) return "";
  return t.UTC().RFC3339();
}

// The first matching condition wins, so the order is part of the result. With multi-relay off the
// answer is "off" even if the tunnel is down and dials have failed.
std::string failoverReason(bool multiRelay, bool up, bool failoverCapable, size_t eagerRegions,
                           const std::map<std::string, std::string>& eagerFailedRegions) {
  if (!multiRelay) return "off";
  if (!up) return "tunnel_down";
  // An empty reason means failover can work, and the report then leaves the key out.
  if (failoverCapable) return "";
  // Tested before the failed dials: with one eager region and a failed dial the answer is
  // "single_region", not "dial_failed".
  if (eagerRegions <= 1) return "single_region";
  // The map is ordered: its first key is the smallest.
  if (!eagerFailedRegions.empty()) return "dial_failed:" + eagerFailedRegions.begin()->first;
  // More than one region, no failed dial and not yet capable.
  return "activating";
}

// Returns the source's name and its address. A flag beats the coordination server's endpoint,
// which beats STUN; the address is filled for the two static sources only.
std::pair<std::string, std::string> endpointSource(const EndpointReporterSpec& spec,
                                                   const std::string& coordStaticEndpoint) {
  if (!spec.FlagEndpoint.empty()) return {"static-flag", spec.FlagEndpoint};
  if (!coordStaticEndpoint.empty()) return {"static-coord", coordStaticEndpoint};
  if (!spec.STUNTargets.empty()) return {"stun", ""};
  return {"none", ""};
}

// Runs one action. Bad params, an unknown name or a failed operation return an error without a
// report; the other branches fall through to the report at the end.
base::Result<std::string> Agent::runControlAction(const base::Context& ctx, const std::string& action,
                                                  const std::string& params) {
  // get_state never assigns this, so it relies on a fresh Status meaning success.
  base::Status st;
  // The boolean setters share one shape: parse, then set.
  auto withBool = [&](auto&& set) -> base::Status {
    // A parse error returns before the setter is called, so bad params cannot switch anything.
    auto on = boolParam(params);
    if (!on) return base::Fail(on.error());
    return set(*on);
  };
  if (action == "vpn_up") {
    st = Up(ctx);
  } else if (action == "vpn_down") {
    st = Down(ctx);
  } else if (action == "get_state") {
    // nothing to do: the report is the answer
  } else if (action == "set_exit_node") {
    auto p = exitNodeParamsExt(params);
    if (!p) return base::Fail(p.error());
    // An empty id means clear. seedExempt and lanAccess are not applied on this path, though a bad
    // seed address has already been refused by the parser.
    if (p->exitNode.empty()) {
      st = ClearExitNode(ctx);
    } else {
      // The exemptions and LAN access go first, and the exit node is set only when they succeeded.
      // An empty list is still passed on, because the test is for presence.
      if (p->seedExempt) st = SeedExemptIPs(ctx, *p->seedExempt);
      // Tests that lanAccess was given, not its value, so an explicit false is applied too.
      if (st && p->lanAccess) st = SetExitLanAccessPersist(ctx, *p->lanAccess);
      // The last argument is true when either option came with the request; reapply_exit_node
      // passes true as well.
      if (st) st = SetExitNode(ctx, p->exitNode, p->lanAccess.has_value() || p->seedExempt.has_value());
    }
  } else if (action == "set_longlived") {
    st = withBool([&](bool on) { return SetLongLived(ctx, on); });
  } else if (action == "set_split_dns") {
    st = withBool([&](bool on) {
      // The setter runs before exitOpMu is taken, and only the reconcile runs under it. If the
      // setter fails nothing is reconciled; otherwise the reconcile's status decides the action.
      if (auto s = SetSplitDNS(ctx, on); !s) return s;
      std::lock_guard ex(exitOpMu);
      return reconcileSplitDNSLocked();
    });
  } else if (action == "set_exempt_ips") {
    auto ips = ipsParam(params);
    if (!ips) return base::Fail(ips.error());
    st = SetExemptIPs(ctx, *ips);
  } else if (action == "set_relay_only") {
    st = withBool([&](bool on) { return SetForceRelay(ctx, on); });
  } else if (action == "set_forward_nat") {
    st = withBool([&](bool on) {
      // The same order as for split DNS: set without the lock, then reconcile under exitOpMu.
      if (auto s = SetForwardNAT(ctx, on); !s) return s;
      std::lock_guard ex(exitOpMu);
      return reconcileForwardNATLocked();
    });
  } else if (action == "set_multi_relay") {
    st = withBool([&](bool on) { return SetMultiRelay(ctx, on); });
  } else if (action == "repair_datapath") {
    st = ReconcileInterfaceNow(ctx);
  } else if (action == "trigger_upgrade") {
    // Returns the upgrade's own answer directly, so the report call at the end of this function is
    // not reached from here.
    return runUpgradeAction(ctx);
  } else if (action == "reapply_exit_node") {
    std::string active;
    {
      // The id is copied under mu and the lock released at the end of the block, so the agent
      // mutex is not held while SetExitNode runs.
      std::lock_guard lk(mu);
      active = exitNode.activeExitNodeID;
    }
    // Without this check an empty id would be handed to SetExitNode.
    if (active.empty()) return base::Fail(base::Error::New("reapply_exit_node: no active exit to reapply"));
    st = SetExitNode(ctx, active, true);
  } else if (action == "set_accept_routes") {
    st = withBool([&](bool on) {
      if (auto s = SetAcceptRoutes(ctx, on); !s) return s;
      // Runs only after the setter succeeded, so that the peer list is applied again under the new
      // setting.
      reapplyPeerList("set-accept-routes");
      return base::Ok();
    });
  } else if (action == "set_link_stability") {
    st = withBool([&](bool on) { return SetLinkStability(ctx, on); });
  } else if (action == "set_quality_reroute") {
    auto mode = modeParam(params);
    if (!mode) return base::Fail(mode.error());
    st = SetQualityRerouteMode(ctx, *mode);
  } else if (action == "set_relay_self_heal") {
    st = withBool([&](bool on) { return SetRelaySelfHeal(ctx, on); });
  } else {
    return base::Fail(base::Errorf("unknown control action {}", base::Quote(action)));
  }
  if (!st) return base::Fail(st.error());
  // Read after the operation has returned, so the caller sees the settings as the action left
  // them.
  return controlStateJSON();
}

namespace {

// The control state report; keys in this order, omission as marked.
struct controlState {
  // The defaults double as "nothing to report": false, 0 and empty values disappear where
  // JsonFields marks the key with omit. A new member is written only once it is listed there too.
  bool multiRelay = false;
  bool relayOnly = false;
  bool longlived = false;
  std::string qualityReroute;
  std::string exitNode;
  std::string version;
  bool up = false;
  std::string failoverReason;
  std::map<std::string, std::string> relayRegionMismatch;
  std::map<std::string, std::string> relayDialOverrideMismatch;
  bool relayHealthy = false;
  int relayWedged = 0;
  bool selfHealExhausted = false;
  std::string selfHealReason;
  bool relaySelfHeal = false;
  bool linkStability = false;
  std::string endpointSource;
  std::string endpointStatic;
  // Has no omit mark, so an empty list still appears, as "exemptIPs":null.
  std::vector<std::string> exemptIPs;
  std::vector<std::string> installedBypassV4;
  std::vector<std::string> installedBypassV6;
  std::string exemptIPsLastStatus;
  std::string exemptIPsLastError;
  // Optional so that three states can be told apart: never set leaves the key out, while true and
  // false are both written.
  std::optional<bool> exitLanAccess;
  bool acceptRoutes = false;
  std::vector<std::string> installedSubnetRoutes;
  std::vector<std::string> routeAcceptPeers;
  std::vector<std::string> excludedSubnetRoutes;
  std::vector<std::string> coordServers;
  bool forwardNAT = false;
  std::vector<std::string> forwardNATActive;
  std::vector<std::string> forwardNATSkipped;
  bool splitDNS = false;
  std::vector<std::string> splitDNSActive;
  std::vector<std::string> splitDNSUnreachable;
  bool exitNAT = false;
  std::string exitNATEgress;
  bool exitNATIPv6 = false;
  bool tunnelWedged = false;
  std::string tunnelWedgedOp;
  bool reexecFailed = false;
  std::string reexecFailedReason;
  // The same three states as exitLanAccess: an explicit false is still reported.
  std::optional<bool> overlayRouteOK;
  int datapathRepairs = 0;
  std::string lastRepairAt;
  std::optional<bool> exitNATForwarding;
  std::string coordCAPath;
  std::string coordCAStatus;
  std::string certDirCAStatus;
  std::vector<std::string> trustAnchors;
  int trustAnchorCount = 0;
  std::string clientCertNotAfter;
  std::string clientCertSubject;
  std::string activeCoordBase;
  std::string upgradeConformance;
  std::string upgradeConformanceDetail;

  // The order of this list, not of the members, is the order of the keys. Toggles without omit are
  // written even when false, so that a reader can tell "off" from "not reported".
  static json::Fields<controlState> JsonFields() {
    using S = controlState;
    constexpr auto omit = json::kOmitEmpty;
    return {
        {"multiRelay", &S::multiRelay},
        {"relayOnly", &S::relayOnly},
        {"longlived", &S::longlived},
        {"qualityReroute", &S::qualityReroute},
        {"exitNode", &S::exitNode},
        {"version", &S::version},
        {"up", &S::up},
        {"failoverReason", &S::failoverReason, omit},
        {"relayRegionMismatch", &S::relayRegionMismatch, omit},
        {"relayDialOverrideMismatch", &S::relayDialOverrideMismatch, omit},
        {"relayHealthy", &S::relayHealthy},
        {"relayWedged", &S::relayWedged, omit},
        {"selfHealExhausted", &S::selfHealExhausted, omit},
        {"selfHealReason", &S::selfHealReason, omit},
        {"relaySelfHeal", &S::relaySelfHeal},
        {"linkStability", &S::linkStability},
        {"endpointSource", &S::endpointSource, omit},
        {"endpointStatic", &S::endpointStatic, omit},
        {"exemptIPs", &S::exemptIPs},
        {"installedBypassV4", &S::installedBypassV4, omit},
        {"installedBypassV6", &S::installedBypassV6, omit},
        {"exemptIPsLastStatus", &S::exemptIPsLastStatus, omit},
        {"exemptIPsLastError", &S::exemptIPsLastError, omit},
        {"exitLanAccess", &S::exitLanAccess, omit},
        {"acceptRoutes", &S::acceptRoutes},
        {"installedSubnetRoutes", &S::installedSubnetRoutes, omit},
        {"routeAcceptPeers", &S::routeAcceptPeers, omit},
        {"excludedSubnetRoutes", &S::excludedSubnetRoutes, omit},
        {"coordServers", &S::coordServers, omit},
        {"forwardNAT", &S::forwardNAT},
        {"forwardNATActive", &S::forwardNATActive, omit},
        {"forwardNATSkipped", &S::forwardNATSkipped, omit},
        {"splitDNS", &S::splitDNS},
        {"splitDNSActive", &S::splitDNSActive, omit},
        {"splitDNSUnreachable", &S::splitDNSUnreachable, omit},
        {"exitNAT", &S::exitNAT},
        {"exitNATEgress", &S::exitNATEgress, omit},
        {"exitNATIPv6", &S::exitNATIPv6},
        {"tunnelWedged", &S::tunnelWedged, omit},
        {"tunnelWedgedOp", &S::tunnelWedgedOp, omit},
        {"reexecFailed", &S::reexecFailed, omit},
        {"reexecFailedReason", &S::reexecFailedReason, omit},
        {"overlayRouteOK", &S::overlayRouteOK, omit},
        {"datapathRepairs", &S::datapathRepairs, omit},
        {"lastRepairAt", &S::lastRepairAt, omit},
        {"exitNATForwarding", &S::exitNATForwarding, omit},
        {"coordCAPath", &S::coordCAPath, omit},
        {"coordCAStatus", &S::coordCAStatus, omit},
        {"certDirCAStatus", &S::certDirCAStatus, omit},
        {"trustAnchors", &S::trustAnchors, omit},
        {"trustAnchorCount", &S::trustAnchorCount, omit},
        {"clientCertNotAfter", &S::clientCertNotAfter, omit},
        {"clientCertSubject", &S::clientCertSubject, omit},
        {"activeCoordBase", &S::activeCoordBase, omit},
        {"upgradeConformance", &S::upgradeConformance},
        {"upgradeConformanceDetail", &S::upgradeConformanceDetail, omit},
    };
  }
};

}  // namespace

// Works in two steps: it copies the agent's fields under mu, then asks the managers, the trust
// helpers and the atomics without it. The two halves are therefore not one single instant.
base::Result<std::string> Agent::controlStateJSON() {
  controlState s;
  // Shared pointers are copied out under the lock, so a manager replaced in the meantime stays
  // alive until this call is done with it.
  std::shared_ptr<route::Manager> rm;
  std::shared_ptr<forward::ExitManager> exitMgr;
  bool exitCandidate = false;
  std::string caPath, certDir;
  {
    std::lock_guard lk(mu);
    const bool up = lifecycle.state == agent::State::kUp;
    s.multiRelay = relay.multiRelay;
    s.relayOnly = relay.forceRelay;
    s.longlived = session.keyExpiryDisabled;
    // An unset mode is stored empty but reported as "off".
    s.qualityReroute = relay.qualityRerouteMode.empty() ? "off" : relay.qualityRerouteMode;
    s.exitNode = exitNode.activeExitNodeID;
    s.up = up;
    s.failoverReason = failoverReason(relay.multiRelay, up, relay.failoverCapable, relay.derpEagerRegions.size(),
                                      relay.eagerFailedRegions);
    s.relayRegionMismatch = relay.regionMismatch;
    s.relayDialOverrideMismatch = relay.dialOverrideMismatch;
    s.relayHealthy = relay.relayHealthy;
    s.relayWedged = relay.relayWedged;
    s.selfHealExhausted = relay.selfHealExhausted;
    s.selfHealReason = relay.selfHealReason;
    s.relaySelfHeal = relay.relaySelfHealEnabled;
    // Unlike exitLanAccess, an unset value is reported as plain false.
    s.linkStability = relay.linkStability.value_or(false);
    std::tie(s.endpointSource, s.endpointStatic) =
        endpointSource(endpoints.endpointSpec, endpoints.coordStaticEndpoint);
    s.exemptIPs = exitNode.exemptIPs;
    s.exemptIPsLastStatus = exitNode.exemptIPsLastStatus;
    s.exemptIPsLastError = exitNode.exemptIPsLastError;
    // The flag tells a chosen false from a value never set; only a chosen one reaches the
    // optional.
    if (exitNode.exitLanAccessSet) s.exitLanAccess = exitNode.exitLanAccess;
    s.acceptRoutes = datapath.acceptRoutes;
    for (const auto& [cidr, via] : datapath.installedSubnetRoutes)
      s.installedSubnetRoutes.push_back(cidr + " via " + via);
    s.routeAcceptPeers = datapath.routeAcceptPeers;
    s.excludedSubnetRoutes = datapath.excludedSubnetRoutes;
    // Has to stay inside this block: it is called with mu already held.
    s.coordServers = effectiveCoordsLocked();
    s.forwardNAT = datapath.forwardNAT;
    s.forwardNATActive = datapath.forwardNATResult.Active;
    s.forwardNATSkipped = datapath.forwardNATResult.Skipped;
    s.splitDNS = dns.splitDNS;
    s.splitDNSActive = dns.splitDNSResult.Active;
    s.splitDNSUnreachable = dns.splitDNSResult.Unreachable;
    s.exitNATEgress = exitNode.exitNATResult.Egress;
    // There is no separate flag: exit NAT counts as on exactly when an egress is recorded.
    s.exitNAT = !s.exitNATEgress.empty();
    s.exitNATIPv6 = exitNode.exitNATResult.IPv6;
    s.overlayRouteOK = datapath.overlayRouteOK;
    s.datapathRepairs = datapath.datapathRepairs;
    s.lastRepairAt = rfc3339OrEmpty(datapath.lastRepairAt);
    s.upgradeConformance = lifecycle.selfcheck.Verdict;
    s.upgradeConformanceDetail = lifecycle.selfcheck.Detail;
    rm = datapath.routeMgr;
    exitMgr = exitNode.exitNATMgr;
    exitCandidate = exitNode.lastSelfCand;
    caPath = session.coordCAPath;
    certDir = session.certDir;
  }
  // Everything below runs without the agent mutex.
  s.version = version::Version();
  std::sort(s.installedSubnetRoutes.begin(), s.installedSubnetRoutes.end());
  // With no route manager, or when it gives no bypass lists, both stay empty and their keys are
  // left out.
  if (rm) {
    if (auto b = rm->InstalledBypass()) {
      s.installedBypassV4 = b->v4;
      s.installedBypassV6 = b->v6;
    }
  }
  // Forwarding is asked for only when exit NAT is active or exitCandidate is set, and a manager
  // exists.
  if ((s.exitNAT || exitCandidate) && exitMgr) {
    auto f = exitMgr->ForwardingEnabled();
    // An unknown state leaves the optional unset, so the key is missing instead of showing a false
    // nobody measured.
    if (f.known) s.exitNATForwarding = f.enabled;
  }
  auto trust = buildTrustReport(caPath, certDir);
  // Fills the two client certificate fields of the trust report and must come before they are
  // copied below.
  std::tie(trust.ClientCertNotAfter, trust.ClientCertSubject) = leafFromCertDir(certDir);
  s.coordCAPath = trust.CoordCAPath;
  s.coordCAStatus = trust.CoordCAStatus;
  s.certDirCAStatus = trust.CertDirCAStatus;
  s.trustAnchors = std::move(trust.TrustAnchors);
  s.trustAnchorCount = trust.TrustAnchorCount;
  s.clientCertNotAfter = trust.ClientCertNotAfter;
  s.clientCertSubject = trust.ClientCertSubject;
  // An agent may have no API client; activeCoordBase is then left out.
  if (auto c = apiClient()) s.activeCoordBase = c->ActiveBase();
  // These flags are atomics, which is why they can be read after mu was released.
  s.tunnelWedged = datapath.tunPoisoned.load();
  // The loaded pointer is held in op while its string is copied, so a store at the same time
  // cannot free it.
  if (auto op = datapath.tunPoisonedOp.load()) s.tunnelWedgedOp = *op;
  s.reexecFailed = lifecycle.reexecFailedFlag.load();
  if (auto r = lifecycle.reexecFailedReason.load()) s.reexecFailedReason = *r;

  auto text = json::Marshal(s);
  if (!text) return base::Fail(base::Wrap(text.error(), "controlStateJSON: marshal"));
  return text;
}

}  // namespace kavri::agent
