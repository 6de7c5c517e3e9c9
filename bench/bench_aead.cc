// Speed of the transport cipher: sealing and opening full-size packets
// (1420-byte MTU) one call each through AeadSeal/AeadOpen, and as batches
// through AeadSealBatch/AeadOpenBatch on the vector path and the plain one.
// Items per second are packets.

#include <benchmark/benchmark.h>

#include <vector>

#include "internal/wireguard/crypto.h"

namespace {

namespace wg = kavri::wireguard;

constexpr size_t kLen = 1420;

struct Packets {
  wg::Key key = wg::Blake2s(wg::Bytes(reinterpret_cast<const uint8_t*>("bench"), 5));
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<wg::AeadJob> jobs;
  explicit Packets(size_t n) : bufs(n, std::vector<uint8_t>(kLen + wg::kAeadTagLen, 0x5a)), jobs(n) {
    for (size_t i = 0; i < n; i++) jobs[i] = {.key = &key, .counter = i, .data = bufs[i].data(), .len = kLen};
  }
};

void BM_SealOneByOne(benchmark::State& state) {
  Packets p(64);
  for (auto _ : state) {
    for (auto& j : p.jobs)
      benchmark::DoNotOptimize(wg::AeadSeal(*j.key, j.counter, wg::Bytes(j.data, j.len), {}, j.data));
  }
  state.SetItemsProcessed(state.iterations() * 64);
  // NOLINTNEXTLINE(bugprone-narrowing-conversions): a small byte count, well inside int64_t
  state.SetBytesProcessed(state.iterations() * 64 * kLen);
}
BENCHMARK(BM_SealOneByOne);

// Arg 0: batch size; arg 1: 1 for the vector path (skipped where the CPU
// lacks it), 0 for the plain one.
bool ChoosePath(benchmark::State& state) {
  bool vector = state.range(1) == 1;
  wg::AeadBatchForcePortable(!vector);
  if (vector && !wg::AeadBatchVectorized()) {
    state.SkipWithError("no vector path on this CPU");
    return false;
  }
  return true;
}

void BM_SealBatch(benchmark::State& state) {
  if (!ChoosePath(state)) return;
  Packets p(static_cast<size_t>(state.range(0)));
  for (auto _ : state) wg::AeadSealBatch(p.jobs);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // NOLINTNEXTLINE(bugprone-narrowing-conversions): a small byte count, well inside int64_t
  state.SetBytesProcessed(state.iterations() * state.range(0) * kLen);
  wg::AeadBatchForcePortable(false);
}
BENCHMARK(BM_SealBatch)->Args({1, 1})->Args({8, 1})->Args({64, 1})->Args({64, 0});

void BM_OpenBatch(benchmark::State& state) {
  if (!ChoosePath(state)) return;
  Packets p(static_cast<size_t>(state.range(0)));
  // Sealed once; opening in place then turns them into plaintext, which
  // no longer verifies, so each round opens fresh copies.
  wg::AeadSealBatch(p.jobs);
  auto sealed = p.bufs;
  for (auto _ : state) {
    state.PauseTiming();
    p.bufs = sealed;
    for (size_t i = 0; i < p.jobs.size(); i++) p.jobs[i].data = p.bufs[i].data();
    state.ResumeTiming();
    wg::AeadOpenBatch(p.jobs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // NOLINTNEXTLINE(bugprone-narrowing-conversions): a small byte count, well inside int64_t
  state.SetBytesProcessed(state.iterations() * state.range(0) * kLen);
  wg::AeadBatchForcePortable(false);
}
BENCHMARK(BM_OpenBatch)->Args({64, 1})->Args({64, 0});

}  // namespace

BENCHMARK_MAIN();
