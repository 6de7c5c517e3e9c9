// Server records from arbitrary JSON: refused or decoded, never a crash, and
// whatever decodes writes out a text that reads back to the same text.
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/protocol/auth.h"
#include "internal/protocol/authkey.h"
#include "internal/protocol/derp.h"
#include "internal/protocol/device.h"

using namespace kavri;

namespace {

template <typename T>
void RoundTrip(std::string_view text) {
  T v;
  if (!base::json::Unmarshal(text, v)) return;
  auto out = base::json::Marshal(v);
  if (!out) return;  // a value that cannot be written (not a number, say) is refused, not mangled
  T back;
  if (!base::json::Unmarshal(*out, back)) abort();
  auto again = base::json::Marshal(back);
  if (!again || *again != *out) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      RoundTrip<protocol::PeerList>(text);
      break;
    case 1:
      RoundTrip<protocol::Device>(text);
      break;
    case 2:
      RoundTrip<protocol::AuthToken>(text);
      break;
    case 3:
      RoundTrip<protocol::RegisterDeviceResponse>(text);
      break;
    case 4:
      RoundTrip<std::vector<protocol::DerpRegion>>(text);
      break;
    case 5:
      RoundTrip<protocol::AuthKeyCreateResponse>(text);
      break;
    default:
      RoundTrip<protocol::Error>(text);
      break;
  }
  return 0;
}
