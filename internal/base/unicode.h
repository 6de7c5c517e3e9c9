// Character classes with Go's definitions (unicode.IsPrint, unicode.IsSpace,
// simple case folding), from generated tables.
#pragma once

#include <cstddef>

#include "internal/base/utf8.h"

namespace kavri::base {

// Printable: categories L, M, N, P and S, plus U+0020. Quoting keeps these
// runes literal and escapes the rest.
bool IsPrint(Rune r);
// White space: \t \n \v \f \r, space, U+0085, U+00A0 and the other
// characters with the White_Space property.
bool IsSpace(Rune r);
// The rune's simple case folding (CaseFolding.txt C and S); two runes are
// equal under folding when their folds are equal ("K", "k" and U+212A).
Rune SimpleFold(Rune r);

namespace unicode_tables {
struct RuneRange {
  Rune lo;
  Rune hi;
};
struct RuneMap {
  Rune from;
  Rune to;
};
extern const RuneRange kPrint[];
extern const size_t kPrintSize;
extern const RuneMap kFold[];
extern const size_t kFoldSize;
}  // namespace unicode_tables

}  // namespace kavri::base
