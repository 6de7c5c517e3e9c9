// wgdev: the engine as a stand-alone userspace WireGuard device with
// wireguard-go's command line, for tests and benchmarks.
//
//   wgdev -f IFNAME
//
// Stays in the foreground, creates the TUN interface IFNAME in the current
// network namespace, serves the configuration protocol on
// /var/run/wireguard/IFNAME.sock (so that `wg` drives it), and exits on
// SIGTERM or SIGINT after removing the socket.
//
// WG_TUN_OFFLOADS=0 in the environment keeps the TUN device's segmentation
// offloads off, WG_UDP_OFFLOADS=0 the UDP socket's GSO and GRO (for tests and
// benchmarks that compare both). WG_CRYPTO_WORKERS=N starts N crypto worker
// threads beside the I/O threads (-1: sized to the machine; default none),
// to measure what handing batches to them costs or buys. WG_IO_THREADS=N
// sets the threads that take turns reading the TUN device and each receive
// function (default 2; 1 reads, seals and sends one batch after another).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/logger.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/tun.h"
#include "internal/wireguard/uapi.h"
#include "internal/wireguard/udp_bind.h"

namespace wg = kavri::wireguard;

namespace {

int Usage() {
  fprintf(stderr, "Usage: wgdev -f INTERFACE-NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ifname;
  bool foreground = false;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "-f" || a == "--foreground") {
      foreground = true;
    } else if (ifname.empty() && !a.starts_with("-")) {
      ifname = a;
    } else {
      return Usage();
    }
  }
  if (!foreground || ifname.empty()) return Usage();

  // Signals are taken synchronously by this thread; every other thread
  // inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // wireguard-go's LOG_LEVEL=verbose|debug, or WG_VERBOSE=1.
  const char* level = getenv("LOG_LEVEL");
  bool verbose = wg::Logger::VerboseFromEnv() ||
                 (level != nullptr && (strcmp(level, "verbose") == 0 || strcmp(level, "debug") == 0));
  wg::Logger logger(verbose, [](std::string_view line) { kavri::base::Log(line); });

  auto switched_off = [](const char* name) {
    const char* v = getenv(name);
    return v != nullptr && strcmp(v, "0") == 0;
  };
  wg::TunOptions tun_options;
  tun_options.offloads = !switched_off("WG_TUN_OFFLOADS");
  wg::UdpOffloads::Options udp_offloads;
  if (switched_off("WG_UDP_OFFLOADS")) udp_offloads = {.gso = false, .gro = false};
  wg::DeviceOptions device_options;
  // A whole-number setting from the environment within [lo, hi]; false
  // (after saying why) when it is set to anything else.
  auto int_setting = [](const char* name, long lo, long hi, int* out) {
    const char* w = getenv(name);
    if (w == nullptr || *w == '\0') return true;
    char* end = nullptr;
    long n = strtol(w, &end, 10);
    if (*end != '\0' || n < lo || n > hi) {
      fprintf(stderr, "wgdev: %s must be %ld to %ld, got %s\n", name, lo, hi, w);
      return false;
    }
    *out = static_cast<int>(n);
    return true;
  };
  if (!int_setting("WG_CRYPTO_WORKERS", -1, 64, &device_options.crypto_workers) ||
      !int_setting("WG_IO_THREADS", 1, 16, &device_options.io_threads)) {
    return 2;
  }
  auto tun = wg::LinuxTun::Create(ifname, 1420, tun_options);
  if (!tun) {
    fprintf(stderr, "wgdev: create TUN %s: %s\n", ifname.c_str(), tun.error().text().c_str());
    return 1;
  }
  logger.Verbosef("TUN offloads: {}", (*tun)->Offloads());
  auto name = (*tun)->Name();
  std::string real_name = name ? *name : ifname;
  auto device = std::make_unique<wg::Device>(std::shared_ptr<wg::Tun>(std::move(*tun)),
                                             std::make_shared<wg::UdpBind>(udp_offloads), logger, device_options);
  if (auto st = device->Up(); !st) {
    fprintf(stderr, "wgdev: device up: %s\n", st.error().text().c_str());
    return 1;
  }
  std::string path = "/var/run/wireguard/" + real_name + ".sock";
  auto server = wg::UapiServer::Listen(path, *device);
  if (!server) {
    fprintf(stderr, "wgdev: UAPI listen: %s\n", server.error().text().c_str());
    device->Close();
    return 1;
  }
  fprintf(stderr, "wgdev: %s up, UAPI on %s\n", real_name.c_str(), path.c_str());

  int sig = 0;
  sigwait(&signals, &sig);
  (*server)->Close();
  device->Close();
  fprintf(stderr, "wgdev: shutting down on signal %d\n", sig);
  return 0;
}
