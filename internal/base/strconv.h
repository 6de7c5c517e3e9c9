// Number and boolean text with Go's strconv rules and error texts:
// `strconv.Atoi: parsing "x": invalid syntax`,
// `strconv.ParseUint: parsing "100000000": value out of range`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kavri::base {

// The causes of every parse error here; test them with Is().
extern const Error kErrSyntax;  // "invalid syntax"
extern const Error kErrRange;   // "value out of range"

// The payload of a parse error, readable with As<NumError>.
struct NumError {
  std::string func;  // "Atoi", "ParseInt", "ParseUint", "ParseBool", "ParseFloat"
  std::string num;   // the input
  Error err;         // kErrSyntax, kErrRange, or a base or bit-size error
};

// Decimal with an optional sign; no blanks, underscores or prefixes.
Result<int64_t> Atoi(std::string_view s);
// base 2..36, or 0: the prefix picks it ("0x", "0o", "0b", a leading "0"
// for octal, else decimal) and underscores may separate digits. bit_size
// 0 means 64. Out of range gives kErrRange.
Result<int64_t> ParseInt(std::string_view s, int base, int bit_size);
Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size);
// "1 t T TRUE true True" and "0 f F FALSE false False"; nothing else.
Result<bool> ParseBool(std::string_view s);
// A decimal or hexadecimal ("0x1p-2") float, "inf", "infinity" or "nan"
// in any case; underscores between digits. Overflow gives ±Inf with
// kErrRange.
Result<double> ParseFloat(std::string_view s);

// The shortest text that reads back as v, in Go's forms: 'g' (also %v):
// "3", "0.5", "123456", "1e+06", "1.234567e+06", "1e-05"; 'e':
// "1.5e+00"-style with the shortest digits; 'f': no exponent. NaN, +Inf
// and -Inf print "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v, char format = 'g');

}  // namespace kavri::base
