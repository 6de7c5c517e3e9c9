// DNS while an exit node is in use: the effective server list (operator
// servers, the exit's own forwarder while it answers, the built-in
// defaults), its application through the system DNS manager with a
// periodic re-assert, the forwarder's liveness probe and the reconcile loop
// that re-applies the list when the probe's verdict changes.
#include <fmt/ranges.h>

#include <shared_mutex>

#include "internal/agent/agent.h"
#include "internal/base/logger.h"
#include "internal/base/text.h"
#include "internal/base/threadname.h"
#include "internal/magicdns/exchange.h"
#include "internal/magicdns/local_server.h"
#include "internal/magicdns/wire.h"

namespace kavri::agent {

namespace {

const std::vector<std::string> kDefaultExitDNS = {"1.1.1.1", "8.8.8.8"};

constexpr base::Duration kProbeTimeout = std::chrono::seconds(2);
constexpr base::Duration kDefaultProbeInterval = std::chrono::seconds(30);
constexpr base::Duration kDefaultProbeDwell = std::chrono::seconds(60);
// The same count is used in both directions: three failures in a row to give up on the forwarder,
// three successes in a row to go back to it.
constexpr int kProbeThreshold = 3;

std::shared_mutex probeFnMu;
ExitForwarderProbeFunc probeFn;  // guarded by probeFnMu; none: the built-in probe

// Sends one A query for the liveness name to port 53 of addr. A reply that arrives within
// kProbeTimeout counts as alive; its content is not looked at here.
base::Status builtinForwarderProbe(const std::string& addr) {
  auto a = netx::Addr::Parse(addr);
  if (!a) return base::Fail(a.error());
  auto q = magicdns::wire::Query(std::string(magicdns::kLivenessName) + ".", LDNS_RR_TYPE_A);
  if (q.empty()) return base::Failf("liveness query: bad name");
  auto reply = magicdns::ExchangeUDP(base::Context::Background(), netx::AddrPort(*a, 53),
                                     std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()), kProbeTimeout);
  if (!reply) return base::Fail(reply.error());
  return base::Ok();
}

// A task on a context of its own, taken out of its fields under mu and
// stopped outside it: cancel, wait for done, then join the thread (at
// once: closing done is the task's last step).
struct taskStop {
  base::CancelFunc cancel;
  std::optional<base::Chan<std::monostate>> done;
  std::jthread task;
  // Cancel has to come first, or the loop would go on waiting for its next tick. The wait uses a
  // background context so that nothing cuts it short. With all three members empty this does
  // nothing, so stopping a task that was never started is fine.
  void run() {
    if (cancel) cancel();
    if (done) (void)done->Recv(base::Context::Background());
    if (task.joinable()) task.join();
  }
};

// The caller holds mu. The fields are left empty, so a second stop finds nothing to cancel or
// join.
taskStop takeTask(base::CancelFunc& cancel, std::optional<base::Chan<std::monostate>>& done, std::jthread& task) {
  return taskStop{std::exchange(cancel, nullptr), std::exchange(done, std::nullopt), std::move(task)};
}

std::string joinComma(const std::vector<std::string>& l) {
  std::string out;
  for (const auto& s : l) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

base::Status exitForwarderProbe(const std::string& addr) {
  ExitForwarderProbeFunc fn;
  {
    std::shared_lock lk(probeFnMu);
    // The function is copied so that the lock is not held during the probe, which can block for
    // the whole timeout.
    fn = probeFn;
  }
  return fn ? fn(addr) : builtinForwarderProbe(addr);
}

// Hands back the previous function so a caller can put it back later; an empty one brings back the
// built-in probe.
ExitForwarderProbeFunc SetExitForwarderProbeFunc(ExitForwarderProbeFunc fn) {
  std::unique_lock lk(probeFnMu);
  return std::exchange(probeFn, std::move(fn));
}

std::pair<bool, std::vector<std::string>> ParseExitDNSFlag(const std::string& text) {
  if (base::EqualFold(base::TrimSpace(text), "none")) return {true, {}};
  std::vector<std::string> out;
  std::string_view rest = text;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = base::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {false, out};
}

// An operator who lists the same two servers gets false, because dnsServers is then not empty.
bool Agent::dnsServersIsDefault(const std::vector<std::string>& list) const {
  std::lock_guard lk(mu);
  return dns.dnsServers.empty() && list == kDefaultExitDNS;
}

// The caller holds mu. The first matching rule wins, and an empty result tells applyExitDNS to
// leave the OS resolver in place.
std::vector<std::string> Agent::effectiveExitDNSLocked() const {
  bool active = !exitNode.activeExitNodeID.empty();
  if (dns.exitDNSDisabled) return {};
  // This stands before the operator's list, so while the reinstall of an active exit is failing
  // even that list gives way to the OS resolver.
  if (active && exitNode.exitReinstallFailing) return {};
  if (!dns.dnsServers.empty()) return dns.dnsServers;
  if (active && !exitNode.activeExitForwarder.empty() && exitNode.exitForwarderHealthy) {
    return {exitNode.activeExitForwarder};
  }
  if (!exitNode.exitLanAccess) return kDefaultExitDNS;
  return {};
}

std::string Agent::exitDNSOperatorNoteLocked() const {
  if (dns.exitDNSFromFlag) {
    return dns.exitDNSDisabled ? "--exit-dns=none; --exit-dns= clears it" : "from --exit-dns; --exit-dns= clears it";
  }
  return dns.exitDNSDisabled ? "--exit-dns=none of an earlier start, kept in the state file; --exit-dns= clears it"
                             : "from the state file, given by --exit-dns at an earlier start; --exit-dns= clears it";
}

std::string Agent::ExitDNSPostureString() const {
  std::lock_guard lk(mu);
  if (dns.exitDNSDisabled) return fmt::format("disabled ({})", exitDNSOperatorNoteLocked());
  // The proxy's address is kept in dnsServers too, so this test must come before the one for a
  // list, or the proxy would be reported as an --exit-dns setting.
  if (dns.dnsServersFromProxy) {
    return fmt::format("the magicdns proxy ({}); --exit-dns=<servers> takes its place", dns.magicDNSProxy);
  }
  if (!dns.dnsServers.empty()) {
    return fmt::format("list: {} ({})", fmt::join(dns.dnsServers, ","), exitDNSOperatorNoteLocked());
  }
  return fmt::format(
      "no list of its own{}: the exit node's DNS forwarder while it answers, else the built-in default {} (the OS "
      "resolver with LAN access on); --exit-dns=<servers> sets one",
      dns.exitDNSFromFlag ? " (--exit-dns= cleared it)" : "", joinComma(kDefaultExitDNS));
}

std::vector<std::string> Agent::effectiveExitDNS() const {
  std::lock_guard lk(mu);
  return effectiveExitDNSLocked();
}

// Takes a snapshot under mu, then calls the DNS manager with the lock released. It must not run on
// the refresh or probe thread, since it may stop and join either of them.
void Agent::applyExitDNS(const base::Context&) {
  std::shared_ptr<dnsmgr::DNSManager> dm;
  base::Duration interval;
  std::vector<std::string> list;
  bool disabled = false;
  // The line that names the list set and where it comes from.
  std::string source;
  {
    std::lock_guard lk(mu);
    dm = dns.dnsMgr;
    interval = dns.dnsRefreshInterval;
    // The list and the text in source come from the same hold of mu, so the log line matches what
    // was set.
    list = effectiveExitDNSLocked();
    disabled = dns.exitDNSDisabled;
    if (list.empty()) {
      if (disabled) source = fmt::format("exit DNS is disabled ({})", exitDNSOperatorNoteLocked());
    } else if (list == dns.dnsServers && dns.dnsServersFromProxy) {
      source = fmt::format(
          "exit-node DNS: the magicdns proxy ({}) set (no --exit-dns list; --exit-dns=<servers> "
          "takes its place)",
          joinComma(list));
    } else if (list == dns.dnsServers) {
      source = fmt::format("exit-node DNS servers [{}] set ({})", fmt::join(list, " "), exitDNSOperatorNoteLocked());
    } else if (list == std::vector<std::string>{exitNode.activeExitForwarder}) {
      source = fmt::format(
          "exit-node DNS: the exit node's DNS forwarder {} set (no --exit-dns list; --exit-dns=<servers> takes its "
          "place)",
          exitNode.activeExitForwarder);
    } else {
      source = fmt::format(
          "using built-in default {}; if this exit egresses in a DNS-poisoning region, set --exit-dns to a trusted "
          "resolver",
          joinComma(list));
    }
  }
  if (dm && !list.empty()) {
    // A failed Set does not end the work: the refresh task below is still started and tries the
    // same list again on its next tick.
    if (auto st = dm->Set(list); !st) {
      base::LogWarnf(
          "agent: WARN dns-override-failed: DNS override failed (exit-node still active; queries may leak/black-hole): "
          "{}",
          st.error());
    } else {
      base::Log("agent: " + source);
    }
    if (interval > base::Duration::zero()) {
      // The old task holds its own copy of the previous list and would keep setting it. It must
      // also be gone before dnsRefreshTask is assigned, because assigning over a running jthread
      // joins it, here with mu held, which the loop itself needs.
      stopAndDrainDNSRefresh();
      // The task outlives this call: its context is its own.
      auto [rctx, cancel] = base::Context::WithCancel(base::Context::Background());
      base::Chan<std::monostate> done(1);
      std::lock_guard lk(mu);
      dns.dnsRefreshCancel = cancel;
      dns.dnsRefreshDone = done;
      dns.dnsRefreshTask = std::jthread([this, rctx = rctx, interval, list, done] {
        base::SetThreadName("exitdns-refresh");
        dnsRefreshLoop(rctx, interval, list, done);
      });
    }
  } else {
    // Comes before Restore; a late tick would otherwise put the override back after the OS
    // resolver was restored.
    stopAndDrainDNSRefresh();
    if (dm) {
      if (disabled) {
        base::Logf("agent: {}, leaving OS resolver unchanged (queries may leak/black-hole through the exit)", source);
      } else {
        base::Logf(
            "agent: LAN-access on, leaving OS resolver unchanged; set --exit-dns if your resolver is not on the LAN");
      }
      if (auto st = dm->Restore(); !st) base::LogWarnf("agent: DNS restore (nil-effective) failed: {}", st.error());
    } else {
      base::Logf("agent: no DNS manager configured; DNS queries may leak via original gateway");
    }
  }

  // The probe follows the active exit's forwarder address.
  std::string want, probing;
  {
    std::lock_guard lk(mu);
    if (!exitNode.activeExitNodeID.empty()) want = exitNode.activeExitForwarder;
    probing = exitNode.probeForVIP;
  }
  // A probe already on this address keeps running. The probe's own verdict leads back here through
  // the reconcile loop, and a restart would throw away its counts and dwell time.
  if (want == probing) return;
  stopExitForwarderProbe();
  if (want.empty()) return;
  auto [pctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Chan<std::monostate> done(1);
  std::lock_guard lk(mu);
  exitNode.probeCancel = cancel;
  exitNode.probeDone = done;
  exitNode.probeForVIP = want;
  exitNode.probeTask = std::jthread([this, pctx = pctx, want, done] {
    base::SetThreadName("exit-fwd-probe");
    exitForwarderProbeLoop(pctx, want, done);
  });
}

void Agent::dnsRefreshLoop(const base::Context& ctx, base::Duration interval, const std::vector<std::string>& servers,
                           const base::Chan<std::monostate>& done) {
  const base::Clock* clock;
  {
    std::lock_guard lk(mu);
    clock = exitNode.armClock;
  }
  base::Ticker ticker(*clock, interval);
  while (ticker.Wait(ctx)) {
    std::shared_ptr<dnsmgr::DNSManager> dm;
    {
      std::lock_guard lk(mu);
      // Read again on each tick, so a manager that was replaced or removed is noticed; the server
      // list stays fixed for the life of the task.
      dm = dns.dnsMgr;
    }
    if (!dm || servers.empty()) continue;
    if (auto st = dm->Set(servers); !st) base::LogWarnf("agent: DNS refresh failed (will retry): {}", st.error());
  }
  ticker.Stop();
  done.Close();
}

// Call without mu: the loop being waited for takes mu itself.
void Agent::stopAndDrainDNSRefresh() {
  taskStop stop;
  {
    std::lock_guard lk(mu);
    stop = takeTask(dns.dnsRefreshCancel, dns.dnsRefreshDone, dns.dnsRefreshTask);
  }
  stop.run();
}

void Agent::exitForwarderProbeLoop(const base::Context& ctx, std::string addr, const base::Chan<std::monostate>& done) {
  base::Duration interval, dwell;
  const base::Clock* clock;
  base::Signal reconcile;
  {
    std::lock_guard lk(mu);
    interval = exitNode.exitForwarderProbeInterval;
    // A dwell of zero means the default only if the interval is unset too. Interval 0 and dwell 0
    // give 30 s and 60 s; interval 5 s and dwell 0 give 5 s and no dwell; a negative dwell always
    // means none.
    bool intervalUnset = interval <= base::Duration::zero();
    if (intervalUnset) interval = kDefaultProbeInterval;
    dwell = exitNode.exitForwarderMinDwell;
    if (dwell < base::Duration::zero()) {
      dwell = base::Duration::zero();
    } else if (dwell == base::Duration::zero()) {
      dwell = intervalUnset ? kDefaultProbeDwell : base::Duration::zero();
    }
    clock = exitNode.armClock;
    reconcile = dns.exitDNSReconcileSignal;
  }
  int fails = 0, oks = 0;
  base::SteadyTime lastChange = base::kUnsetTime;
  // The first change needs no dwell. With a 10 s interval and a 60 s dwell, a forwarder marked
  // unhealthy at 30 s may have three successes by 60 s, but is taken back only at about 90 s.
  auto dwellPassed = [&] { return base::IsUnset(lastChange) || clock->Now() - lastChange >= dwell; };
  base::Ticker ticker(*clock, interval);
  while (ticker.Wait(ctx)) {
    // Runs outside mu because it may block until the probe times out.
    bool ok = exitForwarderProbe(addr).has_value();
    bool changed = false;
    {
      std::lock_guard lk(mu);
      bool healthy = exitNode.exitForwarderHealthy;
      if (!ok) {
        oks = 0;
        ++fails;
        // The count goes on growing while the dwell holds a change back, so the change comes on
        // the first failing tick after it.
        if (healthy && fails >= kProbeThreshold && dwellPassed()) {
          exitNode.exitForwarderHealthy = false;
          changed = true;
        }
      } else {
        fails = 0;
        ++oks;
        if (!healthy && oks >= kProbeThreshold && dwellPassed()) {
          exitNode.exitForwarderHealthy = true;
          changed = true;
        }
      }
    }
    if (!changed) continue;
    // Signals rather than calling applyExitDNS, which could try to join this very thread. The flag
    // is already changed, so the reconcile loop sees the new verdict.
    reconcile.Notify();
    if (!ok) {
      base::LogWarnf("agent: exit forwarder {} unhealthy (3 consecutive probe failures); signalling reconcile", addr);
      fails = 0;
    } else {
      base::Logf("agent: exit forwarder {} recovered (3 consecutive probe successes); signalling reconcile", addr);
      oks = 0;
    }
    lastChange = clock->Now();
  }
  ticker.Stop();
  done.Close();
}

void Agent::stopExitForwarderProbe() {
  taskStop stop;
  {
    std::lock_guard lk(mu);
    stop = takeTask(exitNode.probeCancel, exitNode.probeDone, exitNode.probeTask);
    // applyExitDNS compares against this address; if it stayed set, a later call for the same
    // forwarder would start no probe.
    exitNode.probeForVIP.clear();
  }
  stop.run();
}

void Agent::exitDNSReconcileLoop(const base::Context& ctx) {
  base::Signal sig;
  {
    std::lock_guard lk(mu);
    sig = dns.exitDNSReconcileSignal;
  }
  while (sig.Wait(ctx)) {
    // exitOpMu is taken before mu, and keeps the re-apply from overlapping other exit operations
    // that hold it.
    std::lock_guard ex(exitOpMu);
    bool active;
    {
      std::lock_guard lk(mu);
      active = !exitNode.activeExitNodeID.empty();
    }
    // The exit may have gone between the signal and the lock. Without this check the built-in
    // defaults could be set on a host with no exit in use.
    if (active) applyExitDNS(ctx);
  }
}

}  // namespace kavri::agent
