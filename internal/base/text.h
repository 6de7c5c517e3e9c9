// Text helpers with Go's strings semantics: Unicode white space, simple
// case folding, rune-counted padding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavri::base {

// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// Without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Equal under Unicode simple case folding ("Yes" = "yES", "K" = U+212A).
// Invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Pads with spaces to `width` runes, left-aligned (printf "%-30s" counting
// runes, so "主机" takes two); a longer text is returned whole.
std::string PadRight(std::string_view s, size_t width);
// Right-aligned ("%12s" / "%12d" counting runes).
std::string PadLeft(std::string_view s, size_t width);

}  // namespace kavri::base
