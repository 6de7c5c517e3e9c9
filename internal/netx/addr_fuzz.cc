// Addresses, prefixes and address-ports from arbitrary text: refused or
// parsed, never a crash, and the text of a parsed value parses to the same
// value and text.
#include <cstdlib>
#include <string>

#include "internal/netx/addr.h"

using namespace kavri::netx;

namespace {

template <typename T>
void RoundTrip(std::string_view text) {
  auto v = T::Parse(text);
  if (!v) return;
  std::string s = v->String();
  auto back = T::Parse(s);
  if (!back || !(*back == *v) || back->String() != s) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<Addr>(text);
  RoundTrip<Prefix>(text);
  RoundTrip<AddrPort>(text);
  return 0;
}
