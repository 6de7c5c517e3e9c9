/*
 * Trims and lower-cases the override's text, then sorts it into undecided, off or on.
 */
#include "internal/autoup/autoup.h"

#include <string>

#include "internal/base/text.h"

namespace kavri::autoup {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII letters only, so the result does not vary with the process locale, as std::tolower's
    // can.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Decision ParseEnv(std::string_view value, bool present) {
  if (!present) return {};
  std::string v = Lower(base::TrimSpace(value));
  if (v.empty()) return {};
  if (v == "0" || v == "no" || v == "off" || v == "false") return {.on = false, .decided = true};
  return {.on = true, .decided = true};
}

}  // namespace kavri::autoup
