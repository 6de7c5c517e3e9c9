// Shared pieces of the link state machine's tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/linkfsm/machine.h"

namespace kavri::agent::linkfsm {

using namespace std::chrono_literals;

// Fills the whole key with one byte, so different numbers give different keys.
inline Key KeyOf(uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

inline netx::AddrPort AP(std::string_view s) { return netx::AddrPort::MustParse(s); }

// A peer record with its state and decision averages set (0: unknown).
inline void SetRTT(peerLink& p, Duration d, Duration r) {
  // Resetting first makes the next sample the seed, so each average equals the given value
  // exactly.
  p.rttDirect.reset();
  p.rttRelay.reset();
  if (d > 0ns) p.rttDirect.observe(d);
  if (r > 0ns) p.rttRelay.observe(r);
}

// Stores copies of the event and peer names, because the views passed in need not outlive the
// call.
struct recordingEmitter final : linklog::Emitter {
  struct Ev {
    std::string event, peer;
    linklog::Fields fields;
  };
  void Emit(std::string_view event, std::string_view peer, const linklog::Fields& fields) override {
    std::lock_guard lock(mu);
    events.push_back({std::string(event), std::string(peer), fields});
  }
  // Returns copies in the order of emission, so the result can be read without the lock.
  std::vector<Ev> Named(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<Ev> out;
    for (const auto& e : events)
      if (e.event == name) out.push_back(e);
    return out;
  }
  std::mutex mu;
  std::vector<Ev> events;
};

// By default there is no endpoint, so tickOnce finds no live path to compare. Tests set the public
// fields to change the answers.
struct fakeWG final : WGStateProvider {
  std::string ep;
  Duration age = base::kMaxDuration;
  WGAuthenticated auth;
  std::string PeerEndpoint(const Key&) override { return ep; }
  Duration PeerHandshakeAge(const Key&) override { return age; }
  WGAuthenticated PeerAuthenticatedDirect(const Key&) override { return auth; }
};

// A machine on a fake clock with one peer.
class MachineFixture : public ::testing::Test {
 protected:
  void SetUp() override { Build(DefaultConfig()); }
  // Replaces machine and emitter but keeps the clock, so a test can build again with another
  // config.
  void Build(const Config& cfg) {
    m = std::make_shared<Machine>(cfg, nullptr, clk);
    emitter = std::make_shared<recordingEmitter>();
    m->SetEmitter(emitter);
    m->AddPeer(pk);
  }
  // Callers hold m->mu() while they use the reference, and pk must still be added.
  peerLink& P() { return *m->peerLocked(pk); }
  SteadyTime Now() { return clk.Now(); }
  base::Time WallNow() { return base::Time::FromSystem(clk.WallNow()); }
  // The pending nudge's reason, or empty when no nudge is pending.
  std::string TakeNudge() {
    // Taking consumes the nudge, so a second call returns empty unless a new one has come in.
    if (!m->Nudges().TryTake()) return "";
    return m->TakePendingReason();
  }

  // Declared before the machine, so it is destroyed after it.
  base::FakeClock clk;
  Key pk = KeyOf(7);
  std::shared_ptr<Machine> m;
  std::shared_ptr<recordingEmitter> emitter;
};

}  // namespace kavri::agent::linkfsm
