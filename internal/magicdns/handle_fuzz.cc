// Arbitrary request bytes: dropped or answered, never a crash, and every
// answer parses and carries the request's ID: the ones the server builds
// itself, and the forwarded ones, which go through the running server's
// forwarder to an upstream on loopback that echoes each query back as its
// answer at once.
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include "internal/magicdns/local_server.h"
#include "internal/magicdns/wire.h"
#include "internal/netx/socket.h"

using namespace kavri;

namespace {

// Echoes every datagram back with the response flag set, for the life of
// the process.
std::string StartEchoUpstream() {
  auto fd = netx::ListenUDP("127.0.0.1:0");
  if (!fd) abort();
  std::string addr = netx::LocalAddr(fd->get())->String();
  std::thread([sock = std::move(*fd)] {
    char buf[65536];
    for (;;) {
      netx::SockAddr from;
      from.len = sizeof from.storage;
      const ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, 0, from.get(), &from.len);
      if (n < 12) continue;
      buf[2] = static_cast<char>(buf[2] | 0x80);
      (void)::sendto(sock.get(), buf, static_cast<size_t>(n), 0, from.get(), from.len);
    }
  }).detach();
  return addr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static magicdns::LocalServer* srv = [] {
    auto* s = new magicdns::LocalServer("kavri.local", "127.0.0.1:0");
    protocol::Device d;
    d.VirtualIP = "10.168.0.7";
    d.VirtualIPv6 = "fd5e:9a2c:4b71:1::7";
    protocol::Device bad;
    bad.VirtualIP = "not an address";
    s->SetTable({{"box", d}, {"db.prod", d}, {"bad", bad}});
    s->SetUpstream({StartEchoUpstream()});
    if (!s->Start(base::Context::Background())) abort();
    return s;
  }();
  std::span<const uint8_t> req(data, size);
  // A forward ends within the forwarder's attempts; an input its upstream
  // cannot answer (the echo is not a reply to it) waits those out.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)).first;
  auto reply = srv->Handle(ctx, req);
  if (!reply) return 0;
  auto p = magicdns::wire::Parse({reinterpret_cast<const uint8_t*>(reply->data()), reply->size()});
  if (!p || !ldns_pkt_qr(p.get())) abort();
  if (size < 2 || ldns_pkt_id(p.get()) != ((data[0] << 8) | data[1])) abort();
  return 0;
}
