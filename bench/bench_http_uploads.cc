// Memory held by the HTTP server while many large uploads arrive at once.
// Twenty clients each send a 63 MiB body to a server that accepts bodies up
// to 64 MiB; the handler holds each request a moment so the uploads overlap.
// The figure of interest is the process's peak resident size (VmHWM): the
// server-wide body budget keeps it near the budget however many uploads
// come, and the uploads past it are answered 503. The clients stream from a
// small buffer, so what the process holds is the server's.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "internal/httpx/server.h"

namespace {

using kavri::httpx::ResponseWriter;
using kavri::httpx::Router;
using kavri::httpx::Server;
using kavri::httpx::ServerOptions;
using kavri::httpx::ServerRequest;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Peak resident size of this process so far, in MiB.
double PeakRssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Sends one upload of body_bytes; returns the status code (0 on failure).
int Upload(int port, std::size_t body_bytes) {
  kavri::base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
  std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(body_bytes) + "\r\n\r\n";
  if (send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return 0;
  // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant, no overflow
  std::string chunk(64 * 1024, 'u');
  for (std::size_t sent = 0; sent < body_bytes;) {
    std::size_t n = std::min(chunk.size(), body_bytes - sent);
    ssize_t k = send(fd.get(), chunk.data(), n, MSG_NOSIGNAL);
    if (k <= 0) break;  // an early answer may close the connection
    sent += static_cast<std::size_t>(k);
  }
  char buf[256];
  ssize_t k = recv(fd.get(), buf, sizeof buf - 1, 0);
  if (k < 12) return 0;
  return std::atoi(buf + 9);  // "HTTP/1.1 200"
}

void BM_ConcurrentLargeUploads(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const std::size_t body = 63 * kMiB;
  ServerOptions o;
  o.max_body_bytes = 64 * kMiB;
  Router router;
  router.Handle("POST", "/up", [](ServerRequest& req, ResponseWriter& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    w.Write(std::to_string(req.body.size()));
  });
  auto srv = Server::ListenTcp("127.0.0.1:0", router.AsHandler(), o);
  if (!srv) {
    state.SkipWithError(srv.error().text().c_str());
    return;
  }
  const double before = PeakRssMiB();
  std::atomic<int> ok{0}, busy{0}, other{0};
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    threads.reserve(clients);
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        int code = Upload((*srv)->Port(), body);
        (code == 200 ? ok : code == 503 ? busy : other)++;
      });
    }
  }
  state.counters["peak_rss_MiB_before"] = before;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.counters["budget_MiB"] = static_cast<double>(o.max_body_memory) / kMiB;
  state.counters["answered_200"] = ok.load();
  state.counters["answered_503"] = busy.load();
  state.counters["failed"] = other.load();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * clients * static_cast<int64_t>(body));
}
BENCHMARK(BM_ConcurrentLargeUploads)->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
