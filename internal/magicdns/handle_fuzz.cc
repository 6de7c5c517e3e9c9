// Arbitrary request bytes: dropped or answered, never a crash, and every
// answer the server builds itself parses and carries the request's ID.
#include <cstdlib>

#include "internal/magicdns/local_server.h"
#include "internal/magicdns/wire.h"

using namespace kavri;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static magicdns::LocalServer* srv = [] {
    auto* s = new magicdns::LocalServer("kavri.local", "127.0.0.1:0");
    protocol::Device d;
    d.VirtualIP = "10.168.0.7";
    d.VirtualIPv6 = "fd5e:9a2c:4b71:1::7";
    protocol::Device bad;
    bad.VirtualIP = "not an address";
    s->SetTable({{"box", d}, {"db.prod", d}, {"bad", bad}});
    return s;
  }();
  std::span<const uint8_t> req(data, size);
  auto reply = srv->Handle(kavri::base::Context::Background(), req);
  if (!reply) return 0;
  auto p = magicdns::wire::Parse({reinterpret_cast<const uint8_t*>(reply->data()), reply->size()});
  if (!p || !ldns_pkt_qr(p.get())) abort();
  if (size < 2 || ldns_pkt_id(p.get()) != ((data[0] << 8) | data[1])) abort();
  return 0;
}
