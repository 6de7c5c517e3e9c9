/*
 * Classifies and folds runes. IsPrint and SimpleFold answer ASCII by comparison and search a table
 * for the rest, so kPrint must be sorted with disjoint ranges and kFold sorted by from.
 */
#include "internal/base/unicode.h"

#include <algorithm>

namespace kavri::base {

bool IsPrint(Rune r) {
  using unicode_tables::kPrint;
  using unicode_tables::kPrintSize;
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = kPrint + kPrintSize;
  // upper_bound gives the first range starting after r, so the one before it is the only
  // candidate.
  const auto* it = std::upper_bound(kPrint, end, r, [](Rune v, const auto& range) { return v < range.lo; });
  if (it == kPrint) return false;
  --it;
  return r <= it->hi;
}

bool IsSpace(Rune r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

Rune SimpleFold(Rune r) {
  using unicode_tables::kFold;
  using unicode_tables::kFoldSize;
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const auto* end = kFold + kFoldSize;
  const auto* it = std::lower_bound(kFold, end, r, [](const auto& m, Rune v) { return m.from < v; });
  // A rune without an entry folds to itself.
  return (it != end && it->from == r) ? it->to : r;
}

}  // namespace kavri::base
