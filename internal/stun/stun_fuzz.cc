// STUN packets from arbitrary bytes: refused or parsed, never a crash; a
// binding response written for what was read reads back the same.
#include <cstdlib>
#include <span>

#include "internal/stun/stun.h"

using namespace kavri;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  (void)stun::Is(b);
  if (auto m = stun::Parse(b)) {
    (void)m->XorMappedAddress();
    (void)m->MappedAddress();
  }
  auto r = stun::ParseResponse(b);
  if (!r) return 0;
  auto again = stun::ParseResponse(stun::Response(r->tx, r->mapped));
  if (!again || again->tx != r->tx || again->mapped.port() != r->mapped.port() ||
      !(again->mapped.addr().Unmap() == r->mapped.addr().Unmap())) {
    abort();
  }
  return 0;
}
