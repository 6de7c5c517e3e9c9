// Relay self-heal: acts on the regions the relay health detector judges
// wedged. Tier 1 re-dials the region's client with a growing backoff;
// Tier 2 re-executes the agent as a fail-safe, only for a sustained wedge
// that keeps coming back after re-dials, with another region proving the
// fault local, no direct paths carrying the region's peers, and at most once
// in 24 hours across restarts. Where it cannot help, it raises the
// needs-attention flag with a reason.
#include <algorithm>

#include "internal/agent/agent.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"
#include "internal/crypto/key.h"
#include "internal/wg/endpoint.h"

namespace kavri::agent {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kHealInterval = 30s;
// Span of history kept per region. At 30 s ticks it holds about 40 samples.
constexpr base::Duration kDutyWindow = 20min;
// 18 minutes, a little less than the window: eviction keeps the oldest sample at most 20 minutes
// old, so a span equal to the window would hardly ever be reached.
constexpr base::Duration kMinSampleSpan = 1080s;
constexpr double kDutyThreshold = 0.7;
constexpr base::Duration kReflapWindow = 90s;
// Re-dials within the duty window that must have left the region wedged before Tier 2 is
// considered.
constexpr size_t kReflapsNeeded = 3;
constexpr base::Duration kReexecBudget = 24h;
constexpr base::Duration kStallSpan = 30s;

constexpr std::string_view kReasonServerForward = "relay-server-forward-wedge";
constexpr std::string_view kReasonReexecBlocked = "reexec-blocked";

// Takes the number of re-dials already scheduled in this episode; from the fourth on the wait
// stays at 150 s.
base::Duration redialBackoff(int64_t count) {
  switch (count) {
    case 0:
      return 30s;
    case 1:
      return 60s;
    case 2:
      return 120s;
    default:
      return 150s;
  }
}

}  // namespace

struct dutySample {
  base::SteadyTime at{};
  bool wedged = false;
};

// One region's healing record, guarded by the agent's mu. An episode runs from the first tick that
// finds the region wedged to the first that does not. The duty samples and reflap times outlive
// episodes and leave by age alone, so Tier 2 can judge a wedge that comes and goes.
struct regionHealState {
  bool episodeActive = false;
  int64_t redialCount = 0;
  base::SteadyTime nextRedialAt{};
  bool everRedialed = false;
  std::vector<dutySample> dutySamples;
  std::vector<base::SteadyTime> reflapAt;
  base::SteadyTime lastRedialAt{};
  // Set once the last re-dial has been counted as a reflap, so several ticks after one re-dial
  // count once.
  bool lastRedialCounted = false;
  std::string lastLoggedReason;

  void startEpisode() {
    episodeActive = true;
    redialCount = 0;
    everRedialed = false;
    // Unset means due now: a new episode re-dials on its first tick.
    nextRedialAt = base::kUnsetTime;
    lastRedialAt = base::kUnsetTime;
    lastRedialCounted = false;
  }
  void endEpisode() {
    episodeActive = false;
    everRedialed = false;
    lastRedialCounted = false;
    redialCount = 0;
    nextRedialAt = base::kUnsetTime;
    lastRedialAt = base::kUnsetTime;
    // Lets the same reason be logged again in the next episode.
    lastLoggedReason.clear();
  }
  // The backoff of the re-dial now due.
  base::Duration scheduleNextRedial(base::SteadyTime t) {
    auto b = redialBackoff(redialCount);
    ++redialCount;
    nextRedialAt = t + b;
    lastRedialAt = t;
    lastRedialCounted = false;
    everRedialed = true;
    return b;
  }
  void evictDuty(base::SteadyTime t) {
    std::erase_if(dutySamples, [&](const dutySample& s) { return s.at < t - kDutyWindow; });
  }
  void evictReflap(base::SteadyTime t) {
    std::erase_if(reflapAt, [&](base::SteadyTime x) { return x < t - kDutyWindow; });
  }
  // Counts samples, not time, so ticks that come late weigh the same as punctual ones.
  double dutyRatio() const {
    if (dutySamples.empty()) return 0;
    size_t w = 0;
    for (const auto& s : dutySamples) w += s.wedged ? 1 : 0;
    return static_cast<double>(w) / static_cast<double>(dutySamples.size());
  }
};

struct healState {
  std::map<std::string, std::shared_ptr<regionHealState>> regions;
  // Creates the record on first use; callers hold mu. The shared pointer lets healRegion keep the
  // record across its separate lock scopes, but its fields still need mu.
  std::shared_ptr<regionHealState> get(const std::string& r) {
    auto& p = regions[r];
    if (!p) p = std::make_shared<regionHealState>();
    return p;
  }
};

void Agent::StartRelaySelfHeal(const base::Context& ctx, base::Duration interval) {
  {
    // The flag admits one loop at a time. It is given back when the loop ends, or below when the
    // task could not be started, so a later call can start again.
    std::lock_guard lk(mu);
    if (relay.relaySelfHealRunning) return;
    relay.relaySelfHealRunning = true;
  }
  bool started = processTasks.Go([this, ctx, interval](const base::Context& group) {
    // The loop stops on either end: the caller's context is the parent, and the task group's end
    // cancels it through OnDone.
    auto [c, cancel] = base::Context::WithCancel(ctx);
    auto stop = group.OnDone(cancel);
    relaySelfHealLoop(c, interval);
    cancel();
    std::lock_guard lk(mu);
    relay.relaySelfHealRunning = false;
  });
  if (!started) {
    std::lock_guard lk(mu);
    relay.relaySelfHealRunning = false;
  }
}

bool Agent::SelfHealExhausted() const {
  std::lock_guard lk(mu);
  return relay.selfHealExhausted;
}

// Locks separately from SelfHealExhausted, so a caller asking both may see the results of two
// different ticks.
std::string Agent::SelfHealReason() const {
  std::lock_guard lk(mu);
  return relay.selfHealReason;
}

void Agent::relaySelfHealLoop(const base::Context& ctx, base::Duration interval) {
  if (interval <= base::Duration::zero()) interval = kHealInterval;
  const base::Clock* clk;
  {
    std::lock_guard lk(mu);
    clk = relayRegions.clock;
  }
  // A fresh one-shot wait each time: a slow tick delays the next one.
  while (clk->Sleep(ctx, interval)) selfHealTick(clk->Now());
}

bool Agent::selfHealEnabled() const {
  std::lock_guard lk(mu);
  return relay.relaySelfHealEnabled;
}

// One round: take a duty sample for each known region, heal the wedged ones, then publish the
// flag. Sampling comes first because healRegion's Tier 2 check reads the sample of this very tick.
void Agent::selfHealTick(base::SteadyTime t) {
  if (!selfHealEnabled()) return;
  const base::Clock* clk;
  {
    std::lock_guard lk(mu);
    clk = relayRegions.clock;
  }
  int64_t grace = relay.resumeGraceUntil.load();
  // During the grace period after a resume the whole tick is skipped, so it adds no duty samples
  // either. The limit is in wall-clock nanoseconds, with 0 for none.
  if (grace != 0 && base::Time::FromSystem(clk->WallNow()).UnixNano() < grace) return;

  auto wedged = WedgedRegions();
  std::set<std::string> w(wedged.begin(), wedged.end());
  {
    std::lock_guard lk(mu);
    if (!relay.heal) relay.heal = std::make_shared<healState>();
    // A region is tracked from its first wedged tick on. After that it gets healthy samples too,
    // without which the duty ratio would stay at 1.
    for (const auto& r : wedged) (void)relay.heal->get(r);
    for (auto& [r, s] : relay.heal->regions) {
      s->dutySamples.push_back(dutySample{t, w.count(r) > 0});
      s->evictDuty(t);
      if (!w.count(r) && s->episodeActive) s->endEpisode();
    }
  }
  std::optional<std::string> attention;
  for (const auto& r : wedged) {
    auto v = healRegion(r, t);
    // With several regions in need, the first in the order of WedgedRegions supplies the reason.
    if (v.needsAttention && !attention) attention = v.reason;
  }
  std::lock_guard lk(mu);
  if (attention) {
    relay.selfHealExhausted = true;
    // While a region is still wedged but no verdict asks for attention, neither branch runs and
    // the earlier flag and reason stay.
    relay.selfHealReason = *attention;
  } else if (wedged.empty()) {
    if (relay.selfHealExhausted) base::Logf("agent: relay self-heal recovered; clearing needs-attention");
    relay.selfHealExhausted = false;
    relay.selfHealReason.clear();
  }
}

Agent::healVerdict Agent::healRegion(const std::string& r, base::SteadyTime t) {
  std::string reason = RegionHealthReason(r);
  std::shared_ptr<regionHealState> s;
  {
    std::lock_guard lk(mu);
    if (!relay.heal) relay.heal = std::make_shared<healState>();
    s = relay.heal->get(r);
    if (!s->episodeActive) s->startEpisode();
  }

  // A server-forward wedge: one re-dial per episode, then needs-attention.
  if (reason == "relay-server-down" || !healRegionEverReplied(r)) {
    bool redial = false;
    {
      std::lock_guard lk(mu);
      // Tier 1 sets the same mark. A region it has already re-dialled in this episode gets no
      // further re-dial here, just the flag.
      if (!s->everRedialed) {
        s->everRedialed = true;
        redial = true;
      }
    }
    if (redial) {
      if (!selfHealEnabled()) return {};
      fireRedial(r);
      base::LogWarnf(
          "agent: relay self-heal region={} server-forward-wedge: one redial issued, raising needs-attention (no "
          "re-exec)",
          base::Quote(r));
    }
    logHealReasonOnce(r, std::string(kReasonServerForward));
    return {std::string(kReasonServerForward), true};
  }

  // Re-wedge accounting and Tier 1.
  bool due = false;
  base::Duration backoff{};
  {
    std::lock_guard lk(mu);
    // Must run before the scheduling below, which overwrites lastRedialAt and clears the counted
    // mark. With ticks exactly 30 s apart, re-dials fall at 0, 30 and 90 s, and their reflaps are
    // counted at 30, 60 and 120 s.
    if (!base::IsUnset(s->lastRedialAt) && !s->lastRedialCounted && t - s->lastRedialAt <= kReflapWindow) {
      s->reflapAt.push_back(t);
      s->lastRedialCounted = true;
      s->evictReflap(t);
    }
    if (base::IsUnset(s->nextRedialAt) || t >= s->nextRedialAt) {
      due = true;
      // The next time is booked under mu before the dial, which can block up to its timeout and so
      // runs after the lock is released.
      backoff = s->scheduleNextRedial(t);
    }
  }
  if (due) {
    if (!selfHealEnabled()) return {};
    fireRedial(r);
    base::Logf("agent: relay self-heal region={} Tier-1 redial (next in {})", base::Quote(r), base::V(backoff));
  }

  if (!dutyCycleSustained(r, t)) return {};

  // Tier 2 gates, in order.
  std::string block;
  const base::Time wall = base::Time::FromSystem(relayRegions.clock->WallNow());
  if (!hasHealthyOtherRegion(r)) {
    block = "no healthy R' (cannot prove local-only)";
  } else if (regionPeersHaveDirectAlt(r)) {
    block = "peers carried by healthy direct path (T2b)";
  } else if (!reexecBudgetAvailable(wall)) {
    block = "24h re-exec budget unavailable (cooldown/fail-closed)";
  } else if (!persistReexecAt(wall)) {
    block = "could not persist re-exec timestamp (fail-closed)";
  }
  if (!block.empty()) {
    logHealBlockOnce(r, block);
    return {std::string(kReasonReexecBlocked), true};
  }
  if (selfHealEnabled()) {
    base::LogWarnf(
        "agent: relay self-heal region={} FAIL-SAFE Tier-2 re-exec (T2-local proof present, sustained wedge)",
        base::Quote(r));
    fireReexec();
  }
  return {};
}

// All three tests must hold. At even 30 s ticks the shortest span of 18 minutes holds 37 samples:
// 26 wedged give 0.703 and pass, 25 give 0.676 and fail.
bool Agent::dutyCycleSustained(const std::string& r, base::SteadyTime t) {
  std::lock_guard lk(mu);
  if (!relay.heal) return false;
  auto it = relay.heal->regions.find(r);
  if (it == relay.heal->regions.end()) return false;
  auto& s = *it->second;
  s.evictDuty(t);
  s.evictReflap(t);
  if (s.dutySamples.empty()) return false;
  if (t - s.dutySamples.front().at < kMinSampleSpan) return false;
  if (s.dutyRatio() < kDutyThreshold) return false;
  return s.reflapAt.size() >= kReflapsNeeded;
}

// Copies the client pointer under mu and queries the client after release, so a call into the
// client never runs with the agent locked.
bool Agent::healRegionEverReplied(const std::string& r) const {
  derp::ClientPtr c;
  {
    std::lock_guard lk(mu);
    if (auto it = relay.derpClis.find(r); it != relay.derpClis.end()) c = it->second;
  }
  return c && c->EverReplied();
}

// Returns a copy of the ids because hasHealthyOtherRegion takes mu again for each of them.
std::vector<std::string> Agent::healInstalledRegions() const {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  out.reserve(relay.derpClis.size());
  for (const auto& [id, c] : relay.derpClis) out.push_back(id);
  return out;
}

bool Agent::healRegionEchoHealthy(const std::string& r) const {
  derp::ClientPtr c;
  {
    std::lock_guard lk(mu);
    if (auto it = relay.derpClis.find(r); it != relay.derpClis.end()) c = it->second;
  }
  return c && c->Connected() && !c->DataPathStalled(kStallSpan);
}

// With a single installed region this is false, so such an agent never reaches a re-exec.
bool Agent::hasHealthyOtherRegion(const std::string& r) const {
  for (const auto& id : healInstalledRegions()) {
    if (id != r && healRegionEchoHealthy(id)) return true;
  }
  return false;
}

// True when at least one peer belongs to the region and all of those have a direct endpoint. A
// single peer with an empty or relay endpoint makes it false, as does a region without peers;
// false lets the next gate run.
bool Agent::regionPeersHaveDirectAlt(const std::string& r) {
  auto t = tun;
  if (!t || !t->IsRunning()) return false;
  auto peers = t->Peers();
  if (!peers) return false;
  bool seen = false;
  for (const auto& p : *peers) {
    auto k = crypto::ParsePublicKey(p.PublicKey);
    // A peer whose key cannot be parsed has no region to look up and does not count either way.
    if (!k || k->IsZero()) continue;
    if (relayRegionForPeer(k->bytes) != r) continue;
    seen = true;
    if (p.Endpoint.empty() || wg::IsDerpEndpoint(p.Endpoint)) return false;
  }
  return seen;
}

// Fails closed: no persister, a failed load or no stored state all refuse. A zero timestamp means
// no re-exec was recorded. Exactly 24 hours is enough, and a wall clock set back behind the
// timestamp gives a negative difference and refuses.
bool Agent::reexecBudgetAvailable(base::Time now) {
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    p = lifecycle.statePersister;
  }
  if (!p) return false;
  auto st = p->Load();
  if (!st || !*st) return false;
  const auto& last = (*st)->LastReexecAt;
  if (last.IsZero()) return true;
  return now.UTC().Sub(last.UTC()) >= kReexecBudget;
}

base::Status Agent::persistReexecAt(base::Time now) {
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    p = lifecycle.statePersister;
  }
  if (!p) return base::Failf("relay self-heal: no state persister to record re-exec timestamp");
  // Changes one field through mutateState and leaves the rest of the record as it is.
  auto st = mutateState(p, [&](agentstate::AgentState& rec) { rec.LastReexecAt = now.UTC(); });
  if (!st) {
    base::LogWarnf("agent: relay self-heal: persist lastReexecAt: {}", st.error());
    return st;
  }
  return base::Ok();
}

void Agent::fireRedial(const std::string& r) {
  base::Duration d;
  {
    std::lock_guard lk(mu);
    d = relayRegions.healRedialTimeout;
  }
  // Built on Background, not on the loop's context, so stopping the loop does not cut the dial
  // short; the configured timeout bounds it.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), d);
  if (auto st = redialDerpRegion(ctx, r); !st) {
    base::LogWarnf("agent: relay self-heal redial region={}: {}", base::Quote(r), st.error());
  }
  cancel();
}

void Agent::fireReexec() {
  std::function<base::Status()> fn;
  {
    std::lock_guard lk(mu);
    fn = relayRegions.requestReexecFn;
  }
  // The hook is copied under mu and called without it. When none is set, the agent's own
  // RequestReexec is used.
  auto st = fn ? fn() : RequestReexec();
  if (!st) base::Logf("agent: relay self-heal Tier-2 跳过:{}", st.error());
}

void Agent::logHealReasonOnce(const std::string& r, const std::string& reason) {
  {
    std::lock_guard lk(mu);
    if (!relay.heal) relay.heal = std::make_shared<healState>();
    auto s = relay.heal->get(r);
    // A wedged region gets here on each tick, so the text is logged when it differs from the last
    // one in this episode.
    if (s->lastLoggedReason == reason) return;
    s->lastLoggedReason = reason;
  }
  base::LogWarnf("agent: relay self-heal region={} → {} needs-attention (no re-exec)", base::Quote(r), reason);
}

void Agent::logHealBlockOnce(const std::string& r, const std::string& text) {
  // The gate's text is part of the key, so a change of the blocking gate is logged anew. The
  // prefix keeps these keys apart from the plain reasons that logHealReasonOnce stores in the same
  // field.
  std::string key = std::string(kReasonReexecBlocked) + ":" + text;
  {
    std::lock_guard lk(mu);
    if (!relay.heal) relay.heal = std::make_shared<healState>();
    auto s = relay.heal->get(r);
    if (s->lastLoggedReason == key) return;
    s->lastLoggedReason = key;
  }
  base::LogWarnf("agent: relay self-heal region={} sustained but {} → needs-attention, no re-exec", base::Quote(r),
                 text);
}

// ---- relay region of a peer ----

std::string Agent::relayRegionForPeer(const wg::Key& peer) {
  std::shared_ptr<wg::RelaySelector> sel;
  std::string home;
  {
    std::lock_guard lk(mu);
    sel = relay.relaySelector;
    home = relay.derpRegion;
  }
  return relayRegionVia(sel.get(), home, peer);
}

// The selector's choice for the peer comes first; without a selector, or when it answers with an
// empty region, the home region applies.
std::string Agent::relayRegionVia(wg::RelaySelector* sel, const std::string& home, const wg::Key& peer) {
  if (sel) {
    if (auto r = sel->RelayForSend(peer); !r.empty()) return r;
  }
  return home;
}

}  // namespace kavri::agent
