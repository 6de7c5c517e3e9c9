/*
 * Turns text into a double-quoted, escaped form for messages. Quote decodes rune by rune and keeps
 * printable text, while QuoteTimeText goes byte by byte and escapes everything outside ASCII. Both
 * write their hex digits through AppendHex.
 */
#include "internal/base/quote.h"

#include "internal/base/unicode.h"
#include "internal/base/utf8.h"

namespace kavri::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes the lowest digits * 4 bits of v, high digit first and zero-padded: 0x0A with 2 digits
// shifts by 4, then 0, and gives "0a".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kLowerHex[(v >> s) & 0xF];
}

void AppendEscapedRune(std::string& out, Rune r) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // The width tells a bad byte from a real U+FFFD, which decodes to the same rune but takes
    // three bytes and is kept.
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

std::string QuoteTimeText(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up are negative; the cast makes the range checks and
    // the hex digits right.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b < ' ') {
      out += "\\x";
      AppendHex(out, b, 2);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace kavri::base
