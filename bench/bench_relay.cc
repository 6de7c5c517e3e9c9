// Speed of the relay controller's fan-out choice, asked for every packet
// sent through a relay: a relay-capable peer with four alive regions.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/relay_controller.h"

namespace {

namespace agent = kavri::agent;
namespace wg = kavri::wg;

// A relay connection that always reports itself connected, drops whatever is sent and reports
// success, so the benchmarks below time the controller's choice without any network work.
class upClient final : public wg::DerpClient {
 public:
  kavri::base::Status Close() override { return kavri::base::Ok(); }
  bool Connected() const override { return true; }
  kavri::base::Chan<wg::DerpMessage> Recv() override { return ch; }
  kavri::base::Status Send(const wg::Key&, std::span<const uint8_t>) override { return kavri::base::Ok(); }

 private:
  kavri::base::Chan<wg::DerpMessage> ch{1};
};

void BM_RelayRegionsForSend(benchmark::State& state) {
  std::vector<std::string> ids{"ams", "fra", "sfo", "sin"};
  std::map<std::string, wg::DerpClientPtr> clients;
  // Each region gets its own client, keyed by the same id the controller is given in the list.
  for (const auto& id : ids) clients[id] = std::make_shared<upClient>();
  wg::Key self{}, peer{};
  self.fill(0x11);
  peer.fill(0x22);
  auto rc = agent::NewRelayController(ids, clients, self);
  // This is set once before the timed loop, so the loop measures only the choice. The peer's
  // capability names "fra", which is one of the four configured regions.
  rc->SetPeerCapabilities({{peer, agent::PeerCap{true, "fra", ""}}});
  for (auto _ : state) {
    auto regions = rc->RelayRegionsForSend(peer);
    // Without this the compiler could treat the unused result as dead and drop work that should be
    // timed.
    benchmark::DoNotOptimize(regions);
  }
}
BENCHMARK(BM_RelayRegionsForSend);

// The single-region choice of the same peer (pair home by FNV-1a).
void BM_RelayForSend(benchmark::State& state) {
  std::vector<std::string> ids{"ams", "fra", "sfo", "sin"};
  std::map<std::string, wg::DerpClientPtr> clients;
  for (const auto& id : ids) clients[id] = std::make_shared<upClient>();
  wg::Key self{}, peer{};
  self.fill(0x11);
  peer.fill(0x22);
  // No capabilities are set for the peer here, unlike in BM_RelayRegionsForSend, so the controller
  // chooses from the region ids, the clients and the two keys.
  auto rc = agent::NewRelayController(ids, clients, self);
  for (auto _ : state) {
    auto r = rc->RelayForSend(peer);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RelayForSend);

}  // namespace

BENCHMARK_MAIN();
