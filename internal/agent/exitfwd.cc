// An exit-node candidate's DNS forwarder on its own overlay address, port
// 53, and the report to the coordination server of whether it runs.
#include <algorithm>
#include <fstream>

#include "internal/agent/agent.h"
#include "internal/base/logger.h"
#include "internal/base/text.h"
#include "internal/magicdns/local_server.h"
#include "internal/netx/addr.h"

namespace kavri::agent {

namespace {

constexpr base::Duration kExitBackoffFirst = std::chrono::seconds(15);
constexpr base::Duration kExitBackoffMax = std::chrono::seconds(90);
const std::vector<std::string> kFallbackUpstreams = {"1.1.1.1:53", "8.8.8.8:53"};

base::Duration NextStep(base::Duration& step) {
  step = step <= base::Duration::zero() ? kExitBackoffFirst : std::min(step * 2, kExitBackoffMax);
  return step;
}

}  // namespace

std::vector<std::string> parseResolvConfNameservers(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    auto fields = base::Fields(base::TrimSpace(line));
    if (fields.size() >= 2 && fields[0] == "nameserver") out.emplace_back(fields[1]);
  }
  return out;
}

std::string normalizeHost53(std::string_view s) {
  if (s.empty()) return {};
  if (netx::SplitHostPort(s)) return std::string(s);
  if (s.find(':') == std::string_view::npos) return std::string(s) + ":53";
  return "[" + std::string(s) + "]:53";
}

std::vector<std::string> captureExitUpstream(const std::vector<std::string>& nameservers, const std::string& own) {
  const std::string self = normalizeHost53(own);
  std::vector<std::string> out;
  auto taken = [&](const std::string& s) { return std::find(out.begin(), out.end(), s) != out.end(); };
  for (const auto& ns : nameservers) {
    std::string n = normalizeHost53(base::TrimSpace(ns));
    if (n.empty() || n == self || taken(n)) continue;
    out.push_back(n);
  }
  for (const auto& f : kFallbackUpstreams) {
    if (!taken(f)) out.push_back(f);
  }
  return out;
}

base::Time Agent::nextExitBindBackoff() {
  return base::Time::FromSystem(session.clock->WallNow()).Add(NextStep(exitNode.exitBindBackoffStep));
}

base::Time Agent::nextExitPATCHRetry() {
  return base::Time::FromSystem(session.clock->WallNow()).Add(NextStep(exitNode.exitPATCHRetryStep));
}

void Agent::exitAdvertiseReconcileLoop(const base::Context& ctx) {
  const base::Clock* clock;
  {
    std::lock_guard lk(mu);
    clock = session.clock;
  }
  base::Waiter w(ctx, *clock);
  w.Watch(exitNode.exitAdvertiseReconcileSignal);
  while (!ctx.Done()) {
    std::optional<base::SteadyTime> due;
    {
      std::lock_guard lk(mu);
      if (!exitNode.exitPATCHRetryUntil.IsZero()) {
        base::Duration left = exitNode.exitPATCHRetryUntil.Sub(base::Time::FromSystem(clock->WallNow()));
        due = clock->Now() + std::max(left, base::Duration::zero());
      }
    }
    bool fired = false;
    while (!fired) {
      if (!w.Wait(due)) break;
      fired = exitNode.exitAdvertiseReconcileSignal.TryTake() || (due && clock->Now() >= *due);
    }
    if (!fired) break;
    exitAdvertisePass(ctx);
  }
  // The forwarder's tasks run on this context; stop it explicitly rather
  // than leave it to the context.
  stopExitForwarderListenerOnly();
}

void Agent::exitAdvertisePass(const base::Context& ctx) {
  std::lock_guard op(exitOpMu);
  bool cand, running;
  agent::State st;
  base::Time bindUntil;
  std::string deviceID;
  std::function<bool(const base::Context&)> start;
  {
    std::lock_guard lk(mu);
    cand = exitNode.lastSelfCand;
    st = lifecycle.state;
    bindUntil = exitNode.exitBindBackoffUntil;
    deviceID = session.device.ID;
    running = exitNode.exitForwarder != nullptr;
    start = exitNode.startExitForwarderFn;
  }
  if (st != State::kUp) return;

  if (cand && !running) {
    if (bindUntil.IsZero() || !wallNow().Before(bindUntil)) {
      bool ok = start ? start(ctx) : startExitForwarder(ctx);
      {
        std::lock_guard lk(mu);
        if (ok) {
          exitNode.exitBindBackoffStep = base::Duration::zero();
          exitNode.exitBindBackoffUntil = base::Time{};
        } else {
          exitNode.exitBindBackoffUntil = nextExitBindBackoff();
        }
      }
      if (ok && ctx.Done()) stopExitForwarderListenerOnly();
    }
  } else if (!cand && running) {
    stopExitForwarder(ctx);
  }

  // The loop's own report repeats a failed one on the report backoff; it
  // runs once any report was tried in this process, so a device that never
  // ran the forwarder reports nothing.
  if (ctx.Done() || !exitNode.dnsFwdReportAttempted) return;
  bool active;
  {
    std::lock_guard lk(mu);
    active = exitNode.exitForwarder != nullptr;
  }
  auto rep = reconcileDNSForwarderPATCH(ctx, deviceID, active);
  std::lock_guard lk(mu);
  if (!rep) {
    exitNode.exitPATCHRetryUntil = nextExitPATCHRetry();
  } else {
    exitNode.exitPATCHRetryStep = base::Duration::zero();
    exitNode.exitPATCHRetryUntil = base::Time{};
  }
}

bool Agent::startExitForwarder(const base::Context& ctx) {
  agent::State st;
  std::string deviceID, vip, resolvConf, tunIface;
  {
    std::lock_guard lk(mu);
    st = lifecycle.state;
    deviceID = session.device.ID;
    vip = session.device.VirtualIP;
    resolvConf = exitNode.resolvConfPath;
    tunIface = datapath.tunIface;
  }
  if (st != State::kUp || vip.empty()) return false;
  // Read outside mu: the lock is never held across I/O.
  const std::vector<std::string> nameservers = parseResolvConfNameservers(resolvConf);

  stopExitForwarderListenerOnly();
  const std::string listen = netx::JoinHostPort(vip, "53");
  auto srv = magicdns::New("", listen);
  srv->SetUpstream(captureExitUpstream(nameservers, vip));
  // It serves the mesh only: what came in through the tunnel. Linux hands
  // a datagram for a local address to its socket from any interface, so
  // without the binding every host on the LAN with a route to the overlay
  // address would have an open resolver; the host's own programs use the
  // host's resolver.
  srv->SetListenDevice(tunIface);
  bool started = true;
  base::Status s =
      tunIface.empty() ? base::Fail(base::Errorf("no tunnel interface to take queries from")) : srv->Start(ctx);
  if (!s) {
    base::LogWarnf("agent: exit forwarder: bind {}: {}", listen, s.error());
    started = false;
  } else {
    std::lock_guard lk(mu);
    srv->SetClientGroups(exitNode.forwarderClients);
    exitNode.exitForwarder = srv;
  }
  (void)reconcileDNSForwarderPATCH(ctx, deviceID, started);
  return started;
}

void Agent::stopExitForwarder(const base::Context& ctx) {
  std::string deviceID;
  {
    std::lock_guard lk(mu);
    deviceID = session.device.ID;
  }
  stopExitForwarderListenerOnly();
  (void)reconcileDNSForwarderPATCH(ctx, deviceID, false);
}

void Agent::stopExitForwarderListenerOnly() {
  std::shared_ptr<magicdns::Server> srv;
  {
    std::lock_guard lk(mu);
    srv = std::exchange(exitNode.exitForwarder, nullptr);
  }
  if (!srv) return;
  if (auto st = srv->Stop(); !st) base::LogWarnf("agent: exit forwarder stop: {}", st.error());
}

base::Status Agent::reconcileDNSForwarderPATCH(const base::Context& ctx, const std::string& deviceID, bool active) {
  if (deviceID.empty()) return base::Ok();
  if (exitNode.lastDNSFwdPATCHed && *exitNode.lastDNSFwdPATCHed == active) return base::Ok();
  exitNode.dnsFwdReportAttempted = true;
  auto r = apiClient()->UpdateDNSForwarder(ctx, deviceID, active);
  if (!r) {
    base::LogWarnf("agent: exit forwarder: PATCH dns-forwarder active={}: {}", active, r.error());
    return base::Fail(r.error());
  }
  exitNode.lastDNSFwdPATCHed = active;
  return base::Ok();
}

}  // namespace kavri::agent
