// What the client reads from the other side: URLs (server lists, redirects),
// query strings and header values. Refused or parsed, never a crash; a
// parsed URL's text parses again to the same text.
#include <cstdlib>
#include <string>

#include "internal/httpx/headers.h"
#include "internal/httpx/query.h"
#include "internal/httpx/url.h"

using namespace kavri::httpx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = ParseUrl(text)) {
    std::string s = u->String();
    auto back = ParseUrl(s);
    if (!back || back->String() != s) abort();
    (void)u->Redacted();
  }
  if (auto n = ParseContentLength(text)) {
    if (*n < 0) abort();
  }
  (void)ParseQuery(text);
  (void)QueryUnescape(text);
  (void)PathUnescape(text);
  (void)ValidHeaderValue(text);
  return 0;
}
