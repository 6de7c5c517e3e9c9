// The coordination server list (configured and learned URLs, ordered for
// the client) and the task that brings the client back to the first URL
// once that server is reachable and writable again.
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "internal/agent/agent.h"
#include "internal/agent/metrics.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"

namespace kavri::agent {

namespace {

constexpr base::Duration kReturnBase = std::chrono::seconds(30);
constexpr base::Duration kReturnMax = std::chrono::seconds(600);
constexpr base::Duration kFlapWindow = std::chrono::seconds(90);
constexpr base::Duration kSettle = std::chrono::seconds(300);
constexpr base::Duration kFailLogEvery = std::chrono::seconds(600);
// After a return the next look comes within the flap window (60 s ± 20 %
// < 90 s), whatever the interval: a wait of the full interval would see
// every fall-back as later than the window once the interval passed 90 s,
// and the interval could never grow past 120 s.
constexpr base::Duration kFlapLook = std::chrono::seconds(60);

bool secure(const std::string& u) { return u.starts_with("https://"); }

}  // namespace

std::vector<std::string> effectiveCoords(const std::vector<std::string>& bootstrap,
                                         const std::vector<std::string>& learnedIn) {
  // Learned URLs outrank configured ones and get the token: with a
  // configured "https://" URL a learned plain one is not taken.
  bool anySecureConfigured = std::any_of(bootstrap.begin(), bootstrap.end(), secure);
  std::vector<std::string> learned;
  for (const auto& u : learnedIn) {
    if (anySecureConfigured && !secure(u)) continue;
    learned.push_back(u);
  }
  std::vector<std::string> all;
  std::set<std::string> seen;
  for (const std::vector<std::string>* l :
       std::initializer_list<const std::vector<std::string>*>{&bootstrap, &learned}) {
    for (const auto& u : *l) {
      if (u.empty() || !seen.insert(u).second) continue;
      all.push_back(u);
    }
  }
  std::set<std::string> learnedSet(learned.begin(), learned.end());
  std::vector<std::string> out;
  for (int group = 0; group < 4; ++group) {
    bool wantSecure = group < 2, wantLearned = group % 2 == 0;
    for (const auto& u : all) {
      if (secure(u) == wantSecure && (learnedSet.count(u) > 0) == wantLearned) out.push_back(u);
    }
  }
  return out;
}

void Agent::SetBootstrapCoords(const std::vector<std::string>& urls) {
  std::lock_guard lk(mu);
  session.bootstrapCoords = urls;
}

base::Status Agent::RestoreCoordServersFromState() {
  return restoreFromState([this](const agentstate::AgentState& r) {
    if (!r.CoordServers.empty()) session.learnedCoords = r.CoordServers;
  });
}

std::vector<std::string> Agent::EffectiveCoords() const {
  std::lock_guard lk(mu);
  return effectiveCoordsLocked();
}

std::vector<std::string> Agent::effectiveCoordsLocked() const {
  return effectiveCoords(session.bootstrapCoords, session.learnedCoords);
}

std::string Agent::CoordURL() const {
  std::lock_guard lk(mu);
  auto l = effectiveCoordsLocked();
  return l.empty() ? session.coordURL : l.front();
}

void Agent::applyLearnedCoordServers(const protocol::PeerList& list) {
  if (list.CoordServers.empty()) return;
  std::shared_ptr<StatePersister> p;
  std::shared_ptr<apiclient::Client> c;
  std::vector<std::string> eff;
  {
    std::lock_guard lk(mu);
    if (session.learnedCoords == list.CoordServers) return;
    session.learnedCoords = list.CoordServers;
    p = lifecycle.statePersister;
    c = client;
    eff = effectiveCoordsLocked();
  }
  auto learned = list.CoordServers;
  if (auto st = mutateState(p, [&](agentstate::AgentState& rec) { rec.CoordServers = learned; }); !st) {
    base::LogWarnf("agent: persist learned coord servers failed: {}", st.error());
  }
  if (c && !eff.empty()) c->SetEndpoints(eff);
}

bool Agent::nilReturnable() const {
  std::lock_guard lk(mu);
  return !session.everSawStandby503 && session.learnedCoords.size() < 2;
}

void Agent::coordReturnLoop(const base::Context& ctx) {
  const base::Clock* clk;
  std::function<double()> rnd;
  {
    std::lock_guard lk(mu);
    clk = peerSync.coordReturnClock;
    rnd = peerSync.coordReturnRand;
  }
  if (!rnd) {
    rnd = [gen = std::make_shared<std::mt19937_64>(std::random_device{}())] {
      return std::uniform_real_distribution<double>(0, 1)(*gen);
    };
  }
  base::Duration interval = kReturnBase;
  // Plain values with a flag each: g++ 12 sees optional time points in
  // this loop as maybe-uninitialised.
  base::WallTime lastReturn{};
  bool hasLastReturn = false;
  bool announce = true;
  base::WallTime lastFailLog{};
  bool hasLastFailLog = false;
  for (;;) {
    double r = rnd();
    base::Duration wait = hasLastReturn ? std::min(interval, kFlapLook) : interval;
    auto jitter = base::Duration(static_cast<int64_t>(static_cast<double>(wait.count()) * 0.2 * (2 * r - 1)));
    if (!clk->Sleep(ctx, wait + jitter)) return;
    // While logged out there is no session: nothing is sent.
    if (State() == agent::State::kLoggedOut) continue;
    auto c = apiClient();
    if (!c) continue;
    base::WallTime now = clk->WallNow();
    if (c->OnPreferred()) {
      announce = true;
      if (hasLastReturn) {
        if (now < lastReturn) {
          interval = kReturnBase;
          hasLastReturn = false;
        } else if (now - lastReturn >= kSettle) {
          interval = kReturnBase;
        }
      }
      continue;
    }
    if (announce) {
      announce = false;
      auto eps = c->Endpoints();
      base::Logf("agent: coord-return: parked off primary: active={} preferred={}", c->ActiveBase(),
                 eps.empty() ? std::string() : eps.front());
    }
    if (hasLastReturn) {
      bool skip = false;
      if (now < lastReturn) {
        interval = kReturnBase;
      } else if (now - lastReturn < kFlapWindow) {
        interval = std::min(interval * 2, kReturnMax);
        skip = true;
      }
      hasLastReturn = false;
      if (skip) continue;
    }
    auto probe = c->ProbePreferredWritable(ctx);
    bool ret = probe.Reached && (probe.Writable ? *probe.Writable : nilReturnable());
    if (ret) {
      agentMetrics().coordReturnProbe.WithLabelValues("ok").Inc();
      hasLastFailLog = false;
      c->PreferPrimary();
      lastReturn = clk->WallNow();
      hasLastReturn = true;
      base::Logf("agent: coord-return: endpoints[0] writable, returning to primary");
      continue;
    }
    agentMetrics().coordReturnProbe.WithLabelValues("fail").Inc();
    if (!hasLastFailLog || now - lastFailLog >= kFailLogEvery) {
      lastFailLog = now;
      hasLastFailLog = true;
      base::Logf("agent: coord-return: probe of endpoints[0] failed (staying on {}): reachable={} writable={} err={}",
                 c->ActiveBase(), base::V(probe.Reached), base::V(probe.Writable.value_or(false)),
                 probe.Err.ok() ? std::string("<nil>") : fmt::format("{}", probe.Err));
    }
  }
}

}  // namespace kavri::agent
