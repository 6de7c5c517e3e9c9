// The health gates after an install: each probe is polled until it passes
// or its gate's limit runs out.
#include <chrono>
#include <thread>

#include "internal/base/duration.h"
#include "internal/base/text.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

namespace {

// Stateless, so one instance can serve all checkers. Sleep returns at once for a zero or negative
// duration.
class RealGateClock final : public Clock {
 public:
  base::SteadyTime Now() const override { return base::RealClock().Now(); }
  void Sleep(base::Duration d) const override {
    if (d > base::Duration::zero()) std::this_thread::sleep_for(d);
  }
};

constexpr std::string_view kGate1 = "Gate 1 (process alive)";
constexpr std::string_view kGate2 = "Gate 2 (socket reachable)";
constexpr std::string_view kGate3 = "Gate 3 (kavri status VPN up)";

}  // namespace

const Clock& realClock() {
  // Lives until the program ends, so the pointer that NewDefault stores stays valid.
  static const RealGateClock clock;
  return clock;
}

// Leaves ServiceFailed, RelayReachable and OnGate4Observe to the caller. Until they are set, gate
// 1 does not end early and gate 4 does not run.
HealthChecker NewDefault(std::function<bool()> processAlive, std::function<bool()> socketReachable,
                         std::function<base::Result<std::string>(const base::Context& ctx)> statusOutput) {
  HealthChecker h;
  h.clock = &realClock();
  h.ProcessAlive = std::move(processAlive);
  h.SocketReachable = std::move(socketReachable);
  h.StatusOutput = std::move(statusOutput);
  // Each gate's limit counts from its own start, so the three together can wait up to 170 + 10 +
  // 180 = 360 seconds, besides the time the probes take.
  h.Gate1Timeout = std::chrono::seconds(170);
  h.Gate2Timeout = std::chrono::seconds(10);
  h.Gate3Timeout = std::chrono::seconds(180);
  h.PollInterval = std::chrono::seconds(1);
  return h;
}

base::Status HealthChecker::runGate(const base::Context& ctx, std::string_view name, base::Duration limit,
                                    const std::function<bool()>& probe, bool watchService) const {
  // Reaching the deadline ends the gate: a probe that never passes is
  // tried limit / PollInterval + 1 times.
  const base::SteadyTime start = clock->Now();
  const base::SteadyTime deadline = start + limit;
  bool seenNotFailed = false;
  for (;;) {
    // Asked before the deadline and the context, so a probe that passes at once wins even with a
    // zero limit. A missing probe never passes and runs into the timeout.
    if (probe && probe()) return base::Ok();
    // A service that systemd no longer restarts brings no agent before the
    // deadline either.
    if (watchService && ServiceFailed) {
      // A failed state counts only after a not-failed one in this gate, since it may be left from
      // before the gate. Polled each second, the answers false, true end it after 1s; true from
      // the start waits out the whole limit.
      if (!ServiceFailed()) {
        seenNotFailed = true;
      } else if (seenNotFailed) {
        const auto after = std::chrono::round<std::chrono::seconds>(clock->Now() - start);
        return base::Failf("{}: agent service failed after {} (systemd no longer restarts it)", name,
                           base::FormatDuration(after));
      }
    }
    if (clock->Now() >= deadline) break;
    // Sleep does not watch the context, so a cancellation is noticed up to one PollInterval late.
    // At the deadline the timeout is reported instead.
    if (ctx.Done()) return base::Fail(ctx.Err());
    clock->Sleep(PollInterval);
  }
  return base::Failf("{} timeout after {}", name, base::FormatDuration(limit));
}

// Asks at least once. A deadline and a cancelled context both give false, and the caller cannot
// tell them apart.
bool HealthChecker::observeRelay(const base::Context& ctx) const {
  const base::SteadyTime deadline = clock->Now() + Gate4Timeout;
  for (;;) {
    if (RelayReachable()) return true;
    if (clock->Now() >= deadline || ctx.Done()) return false;
    clock->Sleep(PollInterval);
  }
}

base::Status HealthChecker::CheckShort(const base::Context& ctx) const {
  if (base::Status st = runGate(ctx, kGate1, Gate1Timeout, ProcessAlive, true); !st) return st;
  return runGate(ctx, kGate2, Gate2Timeout, SocketReachable);
}

// The gates run in order and the first failure ends the check. Gates 3 and 4 are skipped when
// their callback is missing or their limit is zero.
base::Status HealthChecker::Check(const base::Context& ctx) const {
  if (base::Status st = CheckShort(ctx); !st) return st;
  if (StatusOutput && Gate3Timeout != base::Duration::zero()) {
    auto vpnUp = [&] {
      auto text = StatusOutput(ctx);
      // A status command that fails reads as not up yet, so the gate tries again.
      return text.has_value() && statusReportsVPNUp(*text);
    };
    if (base::Status st = runGate(ctx, kGate3, Gate3Timeout, vpnUp); !st) return st;
  }
  if (RelayReachable && Gate4Timeout != base::Duration::zero()) {
    // The result is only passed on: an unreachable relay does not fail the upgrade.
    const bool observed = observeRelay(ctx);
    if (OnGate4Observe) OnGate4Observe(observed);
  }
  return base::Ok();
}

// The first line that starts with the key decides, whatever follows: "VPN up: no" and then "VPN
// up: yes" gives false. Case and outer spaces do not count, but the value must be "yes" alone.
bool statusReportsVPNUp(std::string_view text) {
  constexpr std::string_view kKey = "vpn up:";
  for (;;) {
    const size_t nl = text.find('\n');
    // Without a newline nl is npos and substr takes the rest, so an unterminated last line is read
    // too.
    std::string_view line = base::TrimSpace(text.substr(0, nl));
    if (line.size() >= kKey.size() && base::EqualFold(line.substr(0, kKey.size()), kKey)) {
      return base::EqualFold(base::TrimSpace(line.substr(kKey.size())), "yes");
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace kavri::upgrade
