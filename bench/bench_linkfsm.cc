// Speed of the link state machine on its two hot paths: one 200 ms tick
// over 1,000 peers on the direct path (the tick must stay well under
// 1 ms), and one direct pong handled on the receive path (under 5 us).
// The machine runs on a fake clock with a sender that drops everything.

#include <benchmark/benchmark.h>

#include <memory>

#include "internal/agent/linkfsm/machine.h"
#include "internal/base/clock.h"
#include "internal/disco/disco.h"

namespace {

namespace linkfsm = kavri::agent::linkfsm;
namespace base = kavri::base;
using namespace std::chrono_literals;

struct nullSender final : linkfsm::DiscoSender {
  std::vector<kavri::netx::AddrPort> ResolveDirectTargets(const linkfsm::Key&) override {
    return {kavri::netx::AddrPort::MustParse("198.18.0.2:51820")};
  }
  base::Status SendCallMeMaybe(const linkfsm::Key&, const std::vector<kavri::netx::AddrPort>&) override {
    return base::Ok();
  }
  base::Status SendDirectProbe(const linkfsm::Key&, const std::vector<kavri::netx::AddrPort>&,
                               std::span<const uint8_t>) override {
    return base::Ok();
  }
  base::Status SendRelayProbe(const linkfsm::Key&, std::span<const uint8_t>) override { return base::Ok(); }
  base::Status SendRelayProbeVia(const std::string&, const linkfsm::Key&, std::span<const uint8_t>) override {
    return base::Ok();
  }
};

// A fresh handshake on the direct endpoint for every peer.
struct freshWG final : linkfsm::WGStateProvider {
  std::string PeerEndpoint(const linkfsm::Key&) override { return "198.18.0.2:51820"; }
  base::Duration PeerHandshakeAge(const linkfsm::Key&) override { return 5s; }
};

linkfsm::Key keyOf(int i) {
  linkfsm::Key k{};
  k[0] = static_cast<uint8_t>(i);
  k[1] = static_cast<uint8_t>(i >> 8);
  k[31] = 1;
  return k;
}

// n peers settled on the direct path with both paths measured.
std::shared_ptr<linkfsm::Machine> directMachine(base::FakeClock& clk, int n) {
  auto m = std::make_shared<linkfsm::Machine>(linkfsm::DefaultConfig(), std::make_shared<nullSender>(), clk);
  m->SetWGStateProvider(std::make_shared<freshWG>());
  m->SetSelfPubKey(keyOf(0xffff));
  for (int i = 0; i < n; ++i) {
    m->AddPeer(keyOf(i));
    std::lock_guard lock(m->mu());
    auto* p = m->peerLocked(keyOf(i));
    p->state = linkfsm::State::kDirectPreferred;
    p->enteredAt = clk.Now();
    for (int s = 0; s < 5; ++s) {
      p->rttDirect.observe(8ms);
      p->rttRelay.observe(30ms);
    }
  }
  return m;
}

// Nobody answers the null sender's pings, so over many ticks the peers
// drift off the direct path (timeouts, degrade, call-me-maybe): the figure
// covers that probing work too. The steady variant keeps them settled by
// probing rarely, which measures the tick's own pass over the peers.
void tickBench(benchmark::State& state, base::Duration activeInterval) {
  base::FakeClock clk;
  auto m = directMachine(clk, 1000);
  if (activeInterval > base::Duration::zero()) {
    std::lock_guard lock(m->mu());
    m->cfgLocked().ProbeActiveInterval = activeInterval;
  }
  for (auto _ : state) {
    clk.Advance(200ms);
    m->tickOnce(clk.Now());
  }
}
void BM_TickThousandDirectPeers(benchmark::State& state) { tickBench(state, base::Duration::zero()); }
BENCHMARK(BM_TickThousandDirectPeers)->Unit(benchmark::kMicrosecond);
void BM_TickThousandDirectPeersSteady(benchmark::State& state) { tickBench(state, std::chrono::hours(1)); }
BENCHMARK(BM_TickThousandDirectPeersSteady)->Unit(benchmark::kMicrosecond);

void BM_DirectPong(benchmark::State& state) {
  base::FakeClock clk;
  auto m = directMachine(clk, 1);
  auto pk = keyOf(0);
  auto src = kavri::netx::AddrPort::MustParse("198.18.0.2:51820");
  uint64_t nonce = 1;
  for (auto _ : state) {
    state.PauseTiming();
    ++nonce;
    {
      std::lock_guard lock(m->mu());
      m->peerLocked(pk)->pendingPings[nonce] = linkfsm::pendingPing{clk.Now(), "direct", src.String(), false, nonce};
    }
    auto pong = kavri::disco::EncodePong(nonce, pk);
    clk.Advance(1ms);
    base::Time at = base::Time::FromSystem(clk.WallNow());
    state.ResumeTiming();
    m->OnDirectProbeReceivedAt(pk, src, pong, at);
  }
}
BENCHMARK(BM_DirectPong)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
