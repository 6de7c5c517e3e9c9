// Speed of the engine's configuration with large peer sets: a first set of
// N peers, the dump of all of them, and a `wg setconf`-style replace of the
// same N peers (each keeps its session); and the heap an idle configured
// peer holds.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/wireguard/crypto.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/testing_net.h"

namespace {

namespace wg = kavri::wireguard;

// Peer i: a key made from i, an endpoint and one /32 in 10.0.0.0/8.
std::string PeersText(int n, bool replace) {
  std::string text = "private_key=" + kavri::base::HexEncode(wg::NewPrivateKey()) + "\n";
  if (replace) text += "replace_peers=true\n";
  for (int i = 0; i < n; i++) {
    wg::Key k{};
    for (int b = 0; b < 4; b++) k[b] = static_cast<uint8_t>(i >> (8 * b));
    k[31] = 0x5a;
    text += "public_key=" + kavri::base::HexEncode(k) + "\n";
    text += fmt::format("endpoint=198.18.{}.{}:51820\n", (i >> 8) & 0xff, i & 0xff);
    text += "replace_allowed_ips=true\n";
    text += fmt::format("allowed_ip=10.{}.{}.{}/32\n", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
  }
  return text;
}

struct Bench {
  kavri::wireguard::testing::MemoryHub hub;
  std::unique_ptr<wg::Device> dev;
  Bench() {
    wg::DeviceOptions opts;
    opts.clock = std::make_shared<kavri::base::FakeClock>();
    opts.manual_timers = true;
    opts.crypto_workers = 0;
    dev = std::make_unique<wg::Device>(std::make_shared<wg::testing::MemoryTun>(),
                                       std::make_shared<wg::testing::MemoryBind>(hub, "198.18.0.1"), wg::Logger(),
                                       std::move(opts));
  }
};

void BM_SetPeers(benchmark::State& state) {
  std::string text = PeersText(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    state.ResumeTiming();
    if (!b->dev->IpcSet(text)) state.SkipWithError("set failed");
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
}

void BM_GetPeers(benchmark::State& state) {
  Bench b;
  if (!b.dev->IpcSet(PeersText(static_cast<int>(state.range(0)), false))) state.SkipWithError("set failed");
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = b.dev->IpcGet();
    if (!text) state.SkipWithError("get failed");
    bytes = text->size();
  }
  state.counters["dump_bytes"] = static_cast<double>(bytes);
}

void BM_ReplacePeers(benchmark::State& state) {
  Bench b;
  std::string text = PeersText(static_cast<int>(state.range(0)), true);
  if (!b.dev->IpcSet(text)) state.SkipWithError("set failed");
  for (auto _ : state) {
    if (!b.dev->IpcSet(text)) state.SkipWithError("replace failed");
  }
}

// Bytes the allocator has handed out, in every arena, mapped blocks too.
size_t HeapInUse() {
  auto mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Heap bytes held per configured peer that never talked (its record, key
// index entry, allowed-IP entry and endpoint), measured around the set.
void BM_PeerMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string text = PeersText(n, false);
  double per_peer = 0;
  for (auto _ : state) {
    auto b = std::make_unique<Bench>();
    size_t before = HeapInUse();
    if (!b->dev->IpcSet(text)) state.SkipWithError("set failed");
    size_t after = HeapInUse();
    per_peer = static_cast<double>(after - before) / n;
  }
  state.counters["heap_bytes_per_peer"] = per_peer;
}

BENCHMARK(BM_SetPeers)->Arg(10000)->Arg(60000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GetPeers)->Arg(10000)->Arg(60000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReplacePeers)->Arg(10000)->Arg(60000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PeerMemory)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
