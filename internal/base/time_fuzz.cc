// RFC 3339 times from arbitrary text: refused or parsed, never a crash, and
// a parsed time's text reads back as the same instant and text.
#include <cstdlib>
#include <string>

#include "internal/base/walltime.h"

using namespace kavri::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = Time::ParseRFC3339(text);
  if (!t) return 0;
  std::string s = t->RFC3339Nano();
  auto back = Time::ParseRFC3339(s);
  if (!back || !back->Equal(*t) || back->RFC3339Nano() != s) abort();
  return 0;
}
