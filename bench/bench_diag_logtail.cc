// Speed of the agent log tail diagnostic: the time-window read with
// redaction over a full 40 MiB log (an archive and the live file), and the
// redaction of single lines. The collector's budget is 20 s; the window
// read should stay above 100 MB/s on one core.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "internal/agent/diag/diag.h"
#include "internal/base/context.h"

namespace {

namespace diag = kavri::agent::diag;
namespace base = kavri::base;

// A log line of every kind the redaction looks at, most of them plain.
std::string logLine(int i) {
  const int sec = i % 60, min = (i / 60) % 60, hour = (i / 3600) % 24;
  std::string stamp = fmt::format("2026/03/07 {:02d}:{:02d}:{:02d} ", hour, min, sec);
  switch (i % 10) {
    case 0:
      return stamp + "agent: peer key=mO2pY8jD3ZqzW1xgBv0uGv5fK8sWl1cM6b3H9tY4aQo= handshake ok rx=1832 tx=992";
    case 1:
      return stamp + "coord: GET /v1/peers auth=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkZXYifQ.c2lnbmF0dXJlX2hlcmU done";
    case 2:
      return stamp + "link: 3fA9bc01 direct_preferred -> direct_degrade rtt=48ms loss=0.02 reason=probe_timeout";
    default:
      return stamp + fmt::format("relay: region {} sent={} recv={} queue=0 state=connected latency=12ms seq={}", i % 7,
                                 i * 13, i * 11, i);
  }
}

// The log directory: "agent.log.1" (archive) and "agent.log", together
// about 40 MiB; made once per process.
const std::string& logFile() {
  static const std::string path = [] {
    std::string dir =
        fmt::format("{}/kavri-bench-logtail-{}", std::filesystem::temp_directory_path().string(), ::getpid());
    std::filesystem::create_directories(dir);
    const size_t half = 20u << 20;
    int i = 0;
    for (const char* name : {"agent.log.1", "agent.log"}) {
      std::ofstream out(dir + "/" + name, std::ios::binary);
      size_t n = 0;
      while (n < half) {
        std::string l = logLine(i++) + "\n";
        n += l.size();
        out << l;
      }
    }
    // Kept apart from `path`, which is destroyed before this handler runs.
    static const std::string* made = new std::string(dir);
    std::atexit([] { std::filesystem::remove_all(*made); });
    return dir + "/agent.log";
  }();
  return path;
}

void BM_LogTailTimeWindow(benchmark::State& state) {
  diag::Deps deps;
  deps.LogFile = logFile();
  const std::string params = R"({"from":"2000-01-01T00:00:00Z","max_bytes":41943040})";
  const auto size = std::filesystem::file_size(deps.LogFile) +
                    std::filesystem::file_size(std::filesystem::path(deps.LogFile).parent_path() / "agent.log.1");
  for (auto _ : state) {
    auto out = diag::collectLogTail(base::Context::Background(), params, deps);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_LogTailTimeWindow)->Unit(benchmark::kMillisecond);

void BM_RedactLine(benchmark::State& state) {
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (int i = 0; i < 1000; ++i) {
    lines.push_back(logLine(i));
    bytes += lines.back().size();
  }
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(diag::redactKeys(l));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RedactLine);

}  // namespace

BENCHMARK_MAIN();
