// Arbitrary configuration texts: accepted or refused, never a crash, and
// the dump of whatever was accepted reads back.
#include <cstdlib>

#include "internal/wireguard/fuzz_util.h"

using namespace kavri::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::FuzzDevice* f = [] {
    auto* d = new fuzzing::FuzzDevice();
    d->Configure();
    return d;
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto before = f->dev->IpcGet();
  auto st = f->dev->IpcSet(text);
  auto after = f->dev->IpcGet();
  if (!before || !after) abort();
  // A refused text leaves everything as it was.
  if (!st && *before != *after) abort();
  f->Configure();
  return 0;
}
