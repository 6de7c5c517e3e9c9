// Speed of the JSON writer and reader on the records the agent handles most:
// the peer-list reply of the long poll (written by the coordination server,
// read by every agent every poll) and a generic ~1 MB document.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/walltime.h"
#include "internal/protocol/device.h"

namespace {

namespace json = kavri::base::json;
using kavri::base::Time;
using kavri::protocol::Device;
using kavri::protocol::DiagRequest;
using kavri::protocol::LocalEndpointInfo;
using kavri::protocol::PeerList;
using kavri::protocol::SplitDNSRule;

std::string Fmt(const char* format, auto... args) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, static_cast<size_t>(n));
}

// A peer list as a large account's coordination server sends it: every
// device with keys, addresses, times, some optional fields and small lists.
PeerList MakePeerList(int peers) {
  PeerList pl;
  pl.Version = "v1712345678-00042";
  pl.ACLApplied = true;
  pl.CoordServers = {"https://coord-a.example.net", "https://coord-b.example.net"};
  pl.Writable = true;
  for (int i = 0; i < peers; i++) {
    Device d;
    d.ID = Fmt("dev-%08x-%04x", 0x5a000000u + static_cast<unsigned>(i) * 7919u, i);
    d.AccountID = "acct-7f3e2c";
    d.Hostname = i % 17 == 0 ? Fmt("主机-%d", i) : Fmt("host-%d.office.lan", i);
    d.OS = i % 3 == 0 ? "linux" : (i % 3 == 1 ? "windows" : "macOS");
    // 44 characters of standard base64, like a real public key.
    d.PublicKey = Fmt("k%07dABCDEFGHIJKLMNOPQRSTUVWXYZabcdef+/01=", i);
    d.VirtualIP = Fmt("100.64.%d.%d", i / 250, i % 250 + 1);
    d.CreatedAt = Time::Date(2025, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60, 0);
    if (i % 2 == 0) d.LastSeenAt = Time::Date(2026, 3, 7, 9, 5, i % 60, 123456789, 8 * 3600);
    if (i % 3 != 0) d.Endpoint = Fmt("198.18.%d.%d:41641", i / 250, i % 250 + 1);
    if (i % 4 == 0) d.VirtualIPv6 = Fmt("fd7a:115c:a1e0::%x", i + 1);
    d.IsExitNodeCandidate = i % 10 == 0;
    d.DNSForwarderActive = i % 5 == 0;
    d.Tags = {"tag:server", i % 2 ? "tag:prod" : "tag:dev"};
    if (i % 8 == 0) d.AdvertisedRoutes = {Fmt("10.%d.0.0/16", i % 256), "192.168.7.0/24"};
    d.AdvertiseEnabled = i % 8 == 0;
    d.PublicEndpoint = Fmt("203.0.113.%d:%d", i % 250 + 1, 40000 + i);
    if (i % 20 == 0) d.SplitDNSRules = {SplitDNSRule{"corp.example.", "10.0.0.53"}};
    d.LocalEndpoints = {Fmt("192.168.1.%d:41641", i % 250 + 1), "[fe80::1]:41641"};
    d.LocalEndpointsInfo = {LocalEndpointInfo{d.LocalEndpoints[0], "eth0", "ethernet"}};
    d.Version = "1.8.3";
    d.FailoverCapable = true;
    d.DerpDialActual = {{"1", "198.18.0.10:443"}, {"2", "198.18.0.11:443"}};
    d.HomeRegionID = "1";
    d.PreferredRegion = i % 9 == 0 ? "2" : "";
    pl.Peers.push_back(std::move(d));
  }
  pl.PendingDiag = {DiagRequest{"diag-1", "traceroute", json::RawValue{R"({"target":"100.64.0.9","maxHops":16})"}},
                    DiagRequest{"diag-2", "ping", json::RawValue{}}};
  return pl;
}

// The peer list of `peers` devices as the server writes it.
const std::string& PeerListText(int peers) {
  static std::map<int, std::string> texts;
  auto it = texts.find(peers);
  if (it == texts.end()) {
    auto r = json::Marshal(MakePeerList(peers));
    it = texts.emplace(peers, r ? *r : std::string()).first;
  }
  return it->second;
}

// A generic document of about 1 MB: nested objects and lists, integers and
// floats, escapes, non-ASCII text, booleans and nulls.
const std::string& MixedText() {
  static const std::string text = [] {
    std::string s = "{\"items\":[";
    for (int i = 0; s.size() < (1u << 20); i++) {
      if (i) s += ',';
      s += Fmt("{\"n\":%d,\"neg\":-%d,\"f\":%d.%03de-%d,\"big\":1844674407370955%04d,", i, i * 31, i % 97, i % 1000,
               i % 9, i % 1000);
      s += "\"name\":\"line\\nbreak \\\"quoted\\\" caf\\u00e9 \\ud83d\\ude00 ";
      s += i % 5 == 0 ? "Grüße 主机 ⚠ ok" : "plain ascii text here";
      s += "\",\"ok\":";
      s += i % 2 ? "true" : "false";
      s += ",\"nothing\":null,\"list\":[1,2.5,\"x\",[],{}],\"nested\":{\"a\":{\"b\":[";
      s += Fmt("%d,%d,%d", i, i + 1, i + 2);
      s += "]}}}";
    }
    s += "]}";
    return s;
  }();
  return text;
}

// Times `write` (returning Result<std::string>) and reports the bytes it
// writes per second.
void TimeWrite(benchmark::State& state, auto write) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = write();
    if (!r) state.SkipWithError(r.error().text().c_str());
    bytes = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

// Times `read` of `text` (returning a Status or a Result) and reports the
// bytes it reads per second.
void TimeRead(benchmark::State& state, const std::string& text, auto read) {
  for (auto _ : state) {
    auto r = read(text);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

int Peers(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

void BM_MarshalPeerList(benchmark::State& state) {
  PeerList pl = MakePeerList(Peers(state));
  TimeWrite(state, [&] { return json::Marshal(pl); });
}
BENCHMARK(BM_MarshalPeerList)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_MarshalIndentPeerList(benchmark::State& state) {
  PeerList pl = MakePeerList(Peers(state));
  TimeWrite(state, [&] { return json::MarshalIndent(pl); });
}
BENCHMARK(BM_MarshalIndentPeerList)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_UnmarshalPeerList(benchmark::State& state) {
  TimeRead(state, PeerListText(Peers(state)), [](const std::string& text) {
    PeerList pl;
    kavri::base::Status st = json::Unmarshal(text, pl);
    benchmark::DoNotOptimize(pl);
    return st;
  });
}
BENCHMARK(BM_UnmarshalPeerList)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_DecodePeerList(benchmark::State& state) {
  TimeRead(state, PeerListText(Peers(state)), [](const std::string& text) {
    PeerList pl;
    kavri::base::Status st = json::Decode(text, pl);
    benchmark::DoNotOptimize(pl);
    return st;
  });
}
BENCHMARK(BM_DecodePeerList)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ParsePeerList(benchmark::State& state) {
  TimeRead(state, PeerListText(Peers(state)), [](const std::string& text) { return json::Parse(text); });
}
BENCHMARK(BM_ParsePeerList)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ParseMixed(benchmark::State& state) {
  TimeRead(state, MixedText(), [](const std::string& text) { return json::Parse(text); });
}
BENCHMARK(BM_ParseMixed)->Unit(benchmark::kMicrosecond);

void BM_UnmarshalSmall(benchmark::State& state) {
  const std::string text = *json::Marshal(MakePeerList(1).Peers[0]);
  TimeRead(state, text, [](const std::string& text) {
    Device d;
    kavri::base::Status st = json::Unmarshal(text, d);
    benchmark::DoNotOptimize(d);
    return st;
  });
}
BENCHMARK(BM_UnmarshalSmall);

}  // namespace

// Each iteration builds and frees megabytes of small blocks. With glibc's
// defaults the freed heap is handed back to the kernel at the end of an
// iteration and faulted in again by the next, and whether that happens turns
// on the thresholds earlier large frees left behind; on a virtual machine
// the page faults can cost more than the decoding itself. The thresholds
// are pinned so that the numbers measure the code, as in a long-running
// process whose thresholds have settled. --default_malloc keeps glibc's
// defaults.
int main(int argc, char** argv) {
  bool pin = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; i++) {
    if (std::strcmp(argv[i], "--default_malloc") == 0) {
      pin = false;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (pin) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);   // NOLINT(concurrency-mt-unsafe): in main, before any thread starts
    mallopt(M_TRIM_THRESHOLD, 256 << 20);  // NOLINT(concurrency-mt-unsafe): in main, before any thread starts
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
