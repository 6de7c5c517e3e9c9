/*
 * Splits, trims, compares and pads UTF-8 text one rune at a time, stepping by the width DecodeRune
 * reports. An invalid byte is a one-byte rune that isn't space, so it stays in the text and still
 * moves the loops on. Fields and TrimSpace return views into the caller's buffer, which must
 * outlive them; the padding functions return new strings.
 */
#include "internal/base/text.h"

#include "internal/base/unicode.h"
#include "internal/base/utf8.h"

namespace kavri::base {

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // npos means no field is open; otherwise this is where the current one began.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(begin));
    if (!IsSpace(d.rune)) break;
    begin += d.width;
  }
  s.remove_prefix(begin);
  // Walk back over the last runes: find each rune's start first.
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    DecodedRune d = DecodeRune(s.substr(start, end - start));
    // For "x\xE4\xB8" the walk back spans two bytes but the decoder takes one, so \xB8 is judged
    // alone and trimming stops.
    if (d.width != end - start) {
      // Not one whole rune: the last byte stands alone.
      start = end - 1;
      d = DecodeRune(s.substr(start, 1));
    }
    if (!IsSpace(d.rune)) break;
    end = start;
  }
  return s.substr(0, end);
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const DecodedRune ra = DecodeRune(a);
    const DecodedRune rb = DecodeRune(b);
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
    if (ra.rune == rb.rune) continue;
    if (SimpleFold(ra.rune) != SimpleFold(rb.rune)) return false;
  }
  // One text ran out first unless both are empty: "yes" against "ye" leaves "s".
  return a.empty() && b.empty();
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  const size_t n = RuneCount(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

}  // namespace kavri::base
