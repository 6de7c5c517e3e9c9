// UTF-8 decoding and encoding with Go's rules: surrogates, overlong forms
// and values past U+10FFFF are invalid, and each invalid byte decodes as
// U+FFFD with width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavri::base {

using Rune = char32_t;

inline constexpr Rune kRuneError = 0xFFFD;
inline constexpr Rune kMaxRune = 0x10FFFF;

struct DecodedRune {
  Rune rune;     // kRuneError for an invalid byte
  size_t width;  // bytes consumed: 1 to 4; 0 only for empty input
};

// The first rune of s. An invalid or cut sequence gives {kRuneError, 1};
// a well-formed U+FFFD gives {kRuneError, 3}.
DecodedRune DecodeRune(std::string_view s);
// The number of runes in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
// True if s is entirely well-formed UTF-8.
bool ValidUTF8(std::string_view s);
// True for a Unicode scalar value (not a surrogate, at most U+10FFFF).
bool ValidRune(Rune r);
// Appends r's UTF-8 bytes; an invalid rune appends U+FFFD.
void AppendRune(std::string& out, Rune r);

}  // namespace kavri::base
