/*
 * Turns text into integers, booleans and doubles, and doubles back into text. The signed integer
 * parsers strip the sign and hand the digits to ParseUintAs, so digit, prefix and underscore rules
 * live in one place, and ParseIntAs then applies the signed range. The name of the public function
 * travels down as `func`, because NumErr puts it in the error text and the payload. ParseFloat
 * checks the syntax itself and leaves only the conversion to from_chars. Nothing here keeps state
 * between calls.
 */
#include "internal/base/strconv.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/base/quote.h"

namespace kavri::base {

const Error kErrSyntax = Error::Sentinel("invalid syntax");
const Error kErrRange = Error::Sentinel("value out of range");

namespace {

// The cause goes into the text, into the payload and in as the wrapped error, so a caller can
// print it, read it with As<NumError> or test it with Is.
Error NumErr(std::string_view func, std::string_view num, const Error& cause) {
  return Error::WithPayload(fmt::format("strconv.{}: parsing {}: {}", func, Quote(num), cause.text()),
                            NumError{std::string(func), std::string(num), cause}, cause);
}

// Changes ASCII letters only, so the result does not depend on the locale and a negative char is
// no problem, as it would be for std::tolower.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Underscores may stand only between digits, or between a base prefix and
// a digit.
bool UnderscoreOK(std::string_view s) {
  // `saw` is the class of the last character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. An underscore needs '0' before it and must not
  // have '!' or the end after it. So "0x_1F" passes, while "_12", "1__2", "12_" and "1_.5" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUint's work, naming `func` in its errors.
Result<uint64_t> ParseUintAs(std::string_view func, std::string_view s, int base, int bit_size) {
  if (s.empty()) return Fail(NumErr(func, s, kErrSyntax));
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    // A lone "0" also takes the octal branch: its only digit is removed as the prefix, the loop
    // runs zero times and the result is 0. "0x" is too short for the hex branch, so its 'x' is
    // read as an octal digit and rejected.
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail(NumErr(func, s0, Errorf("invalid base {}", base)));
  }
  if (bit_size == 0) {
    bit_size = 64;
  } else if (bit_size < 0 || bit_size > 64) {
    return Fail(NumErr(func, s0, Errorf("invalid bit size {}", bit_size)));
  }
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, since ten times one less, 18446744073709551610, still fits.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  // Shifting a 64-bit value by 64 is undefined, so the full width needs its own case.
  const uint64_t max_val = bit_size == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Fail(NumErr(func, s0, kErrSyntax));
    }
    if (d >= base) return Fail(NumErr(func, s0, kErrSyntax));
    // Range failures return before the rest of the text is read: "300x" in base 10 with 8 bits is
    // out of range, not a syntax error. This test must come before the multiplication, which would
    // wrap unnoticed.
    if (n >= cutoff) return Fail(NumErr(func, s0, kErrRange));
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // n1 < n catches an addition that wraps at 64 bits; the comparison with max_val catches
    // narrower sizes.
    if (n1 < n || n1 > max_val) return Fail(NumErr(func, s0, kErrRange));
    n = n1;
  }
  // The loop only skips underscores. Their placement is checked on s0, because the prefix already
  // cut from s counts as a digit before an underscore.
  if (underscores && !UnderscoreOK(s0)) return Fail(NumErr(func, s0, kErrSyntax));
  return n;
}

Result<int64_t> ParseIntAs(std::string_view func, std::string_view s, int base, int bit_size) {
  if (s.empty()) return Fail(NumErr(func, s, kErrSyntax));
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // The magnitude is parsed with the full unsigned width, so "-128" with 8 bits gets through as
  // 128 and the signed limits are applied below. The error is rebuilt from s0 so that it quotes
  // the sign too.
  Result<uint64_t> un = ParseUintAs(func, s, base, bit_size);
  if (!un) {
    const NumError* ne = As<NumError>(un.error());
    if (!ne || !Is(ne->err, kErrRange)) return Fail(NumErr(func, s0, ne ? ne->err : un.error()));
    return Fail(NumErr(func, s0, kErrRange));
  }
  if (bit_size == 0) bit_size = 64;
  // The shift is defined because ParseUintAs has already refused sizes outside 0 to 64 and 0 has
  // just become 64. The negative side reaches one further: with 8 bits the cutoff is 128, so 128
  // fails and -128 passes.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (!neg && *un >= cutoff) return Fail(NumErr(func, s0, kErrRange));
  if (neg && *un > cutoff) return Fail(NumErr(func, s0, kErrRange));
  // Negating while still unsigned keeps the lowest int64_t value correct; negating it as a signed
  // number would overflow.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<int64_t> Atoi(std::string_view s) { return ParseIntAs("Atoi", s, 10, 64); }

Result<int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  return ParseIntAs("ParseInt", s, base, bit_size);
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  return ParseUintAs("ParseUint", s, base, bit_size);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(NumErr("ParseBool", s, kErrSyntax));
}

Result<double> ParseFloat(std::string_view s0) {
  auto syntax = [&] { return Fail(NumErr("ParseFloat", s0, kErrSyntax)); };
  std::string_view s = s0;
  if (s.empty()) return syntax();
  bool neg = false;
  bool sign = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  if (EqualFoldASCII(s, "inf") || EqualFoldASCII(s, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A signed "nan" is left to the digit loop, which finds no digit and reports a syntax error.
  if (!sign && EqualFoldASCII(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check the shape by hand (Go's float literal syntax), keeping the
  // digits without underscores for from_chars.
  bool hex = false;
  // The sign and "0x" stay out of `clean`, since from_chars takes neither a plus sign nor a hex
  // prefix.
  size_t i = 0;
  if (s.size() > 2 && s[0] == '0' && Lower(s[1]) == 'x') {
    hex = true;
    i = 2;
  }
  std::string clean;
  bool underscores = false;
  bool saw_dot = false;
  bool saw_digits = false;
  int lead_exp = 0;  // decimal exponent of the first non-zero digit
  bool nonzero = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // Stopping at a second dot leaves i short of the end, which the check after the exponent
      // turns into a syntax error.
      if (saw_dot) break;
      saw_dot = true;
      clean += c;
      continue;
    }
    const bool digit = (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    saw_digits = true;
    if (c != '0' && !nonzero) nonzero = true;
    // Leaves the count of integer digits from the first non-zero one, or minus the count of zeros
    // after the dot: 123.4 gives 3 and 0.001 gives -2. It is used only to tell overflow from
    // underflow.
    if (nonzero && !saw_dot) ++lead_exp;
    if (!nonzero && saw_dot) --lead_exp;
    clean += c;
  }
  if (!saw_digits) return syntax();
  int exp_value = 0;
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    clean += hex ? 'p' : 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    bool exp_digits = false;
    const bool exp_neg = !clean.empty() && clean.back() == '-';
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      exp_digits = true;
      clean += s[i];
      // Capped so that a very long exponent cannot overflow the int; the value stays below
      // 1000000, and from_chars still sees all the digits in `clean`.
      if (exp_value < 100000) exp_value = exp_value * 10 + (s[i] - '0');
    }
    if (!exp_digits) return syntax();
    if (exp_neg) exp_value = -exp_value;
  } else if (hex) {
    return syntax();  // a hex mantissa needs its 'p' exponent
  }
  if (i != s.size()) return syntax();
  if (underscores && !UnderscoreOK(s0.substr(0, s0.size()))) return syntax();

  double v = 0;
  const auto res = std::from_chars(clean.data(), clean.data() + clean.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ptr != clean.data() + clean.size()) return syntax();
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; only overflow is an
    // error (Go gives 0 for underflow).
    const bool overflow = hex ? exp_value > 0 : (lead_exp + exp_value) > 0;
    // Underflow keeps the sign, so "-1e-400" gives negative zero.
    if (!overflow) return neg ? -0.0 : 0.0;
    return Fail(NumErr("ParseFloat", s0, kErrRange));
  }
  if (res.ec != std::errc()) return syntax();
  return neg ? -v : v;
}

// Any format other than 'f' and 'e' is handled as 'g'. NaN and the infinities are dealt with first
// because to_chars would spell them "nan" and "inf".
std::string FormatFloat(double v, char format) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  if (format == 'f') {
    auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    if (r.ec == std::errc()) return std::string(buf, r.ptr);
    // Beyond the buffer (|v| >= 1e64): fall back to a larger one.
    std::string big(400, '\0');
    // Very small values come here too: 1e-100 takes 102 characters. The longest shortest-digit
    // fixed form of a double is under 330 characters, so 400 is enough.
    r = std::to_chars(big.data(), big.data() + big.size(), v, std::chars_format::fixed);
    big.resize(static_cast<size_t>(r.ptr - big.data()));
    return big;
  }
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  if (format == 'e') return sci;
  // 'g': the exponent form when the decimal exponent is below -4 or at
  // least 6, else the plain form.
  const size_t e = sci.find('e');
  // stoi accepts the sign and the leading zero, so "1e+06" gives 6.
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  // With the exponent between -4 and 5 and at most 17 digits, the plain form fits easily in buf.
  const auto rf = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, rf.ptr);
}

}  // namespace kavri::base
