// Relay throughput: 1,280-byte packets from one relay client to another
// through the local relay server on loopback, over TCP and over TLS.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "internal/derp/client.h"
#include "internal/httpx/testcert.h"
#include "internal/wireguard/crypto.h"
#include "tools/devserver/relay.h"

namespace {

using namespace kavri;

struct pair {
  std::unique_ptr<devserver::Relay> relay;
  std::shared_ptr<derp::RelayClient> a, b;
  derp::Key bPub{};
};

pair setup(bool tls) {
  pair p;
  devserver::RelayOptions opts;
  opts.regionID = "bench";
  opts.outQueue = 4096;
  std::optional<derp::TlsConfig> tcfg;
  if (tls) {
    auto ca = httpx::testcert::MakeCA("bench CA").value();
    httpx::testcert::Spec spec;
    spec.common_name = "relay";
    spec.ip_addresses = {"127.0.0.1"};
    auto leaf = httpx::testcert::Issue(ca, spec).value();
    opts.tlsCertKeyPEM = std::make_pair(leaf.cert, leaf.key);
    tcfg = derp::TlsConfig{};
    tcfg->RootCAsPEM = ca.cert;
  }
  p.relay = devserver::Relay::Start(opts).value();
  auto ka = wireguard::NewPrivateKey(), kb = wireguard::NewPrivateKey();
  p.bPub = wireguard::PublicFromPrivate(kb);
  auto ctx = base::Context::Background();
  p.a = derp::DialWithPoP(ctx, p.relay->Addr(), tcfg, tls, "bench", wireguard::PublicFromPrivate(ka), ka).value();
  p.b = derp::DialWithPoP(ctx, p.relay->Addr(), tcfg, tls, "bench", p.bPub, kb).value();
  p.relay->WaitUntil([](const devserver::Relay& r) { return r.Clients() == 2; }, std::chrono::seconds(5));
  return p;
}

// The sender writes as fast as the relay takes the packets; a reader task
// drains the receiver. "delivered" is the rate of packets that arrived.
void BM_RelayPackets(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  pair p = setup(tls);
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    auto ch = p.b->Recv();
    // Drains what is queued without waiting, and waits only when empty.
    while (!stop.load()) {
      while (ch.TryRecv()) received.fetch_add(1, std::memory_order_relaxed);
      if (ch.RecvFor(base::Context::Background(), std::chrono::milliseconds(100))) {
        received.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  const std::vector<uint8_t> pkt(1280, 0xab);
  uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (p.a->Send(p.bPub, pkt)) sent++;
  }
  // Let the packets in flight arrive.
  uint64_t last = 0;
  while (received.load() != last) {
    last = received.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop.store(true);
  state.counters["delivered_per_s"] = static_cast<double>(received.load()) / secs;
  // NOLINTNEXTLINE(bugprone-narrowing-conversions): a packet count; double is exact far past it
  state.counters["lost_pct"] = sent == 0 ? 0 : 100.0 * static_cast<double>(sent - received.load()) / sent;
  state.counters["relay_dropped"] = static_cast<double>(p.relay->Stats().droppedQueueFull);
  state.counters["client_dropped"] = static_cast<double>(p.b->Recv().Dropped());
  state.SetBytesProcessed(static_cast<int64_t>(received.load() * pkt.size()));
  (void)p.a->Close();
  (void)p.b->Close();
  p.relay->Close();
}
BENCHMARK(BM_RelayPackets)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
