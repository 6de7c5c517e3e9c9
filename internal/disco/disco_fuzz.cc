// Arbitrary datagrams into the disco header reader, as they arrive from
// other machines: refused or read, never a crash. A header that reads
// agrees with the magic test, and writing it again as a ping, pong or
// call-me-maybe reads back to the same type, nonce and sender.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/disco/disco.h"

using namespace kavri;

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

void RoundTrip(const std::vector<uint8_t>& packet, uint8_t type, const disco::Header& want) {
  auto h = disco::Decode(packet);
  Check(h.has_value());
  Check(h->type == type && h->nonce == want.nonce && h->sender == want.sender);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto h = disco::Decode(in);
  if (!h) return 0;
  Check(disco::LooksLikeDisco(in) && size >= disco::kHeaderLen);
  RoundTrip(disco::EncodePing(h->nonce, h->sender), disco::TypePing, *h);
  RoundTrip(disco::EncodePong(h->nonce, h->sender), disco::TypePong, *h);
  // The bytes after the header as a list of endpoints: 7 per IPv4 one.
  std::vector<netx::AddrPort> eps;
  for (size_t off = disco::kHeaderLen; off + 6 <= size && eps.size() < 300; off += 7) {
    std::array<uint8_t, 4> a;
    memcpy(a.data(), data + off, 4);
    eps.emplace_back(netx::Addr::From4(a), static_cast<uint16_t>(data[off + 4] << 8 | data[off + 5]));
  }
  auto cmm = disco::EncodeCallMeMaybe(h->nonce, eps, h->sender);
  RoundTrip(cmm, disco::TypeCallMeMaybe, *h);
  // The count byte says how many were carried; a longer list is cut.
  Check(cmm.size() > disco::kHeaderLen && cmm[disco::kHeaderLen] == std::min(eps.size(), disco::kMaxEndpoints));
  return 0;
}
