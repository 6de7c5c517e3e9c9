/*
 * Turns durations into text and back, and rounds or truncates them to a multiple. Formatting fills
 * a small buffer from its right end, smallest part first, so no length has to be known beforehand.
 * Parsing reads groups of number and unit from left to right and adds them up in nanoseconds. Both
 * keep the sign apart and work on an unsigned magnitude, because the lowest int64 has the
 * magnitude 2^63, which no int64 can hold.
 */
#include "internal/base/duration.h"

#include <cstdint>
#include <limits>

#include "internal/base/quote.h"

namespace kavri::base {

namespace {

// Writes v's decimal fraction of `prec` digits into buf ending at w, dropping
// trailing zeros; returns the new write position and v / 10^prec.
size_t FormatFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Digits come lowest first, so zeros are skipped until another digit appears: 1500 with prec 3
  // drops two zeros, writes 5 and the point, and leaves 1 as the rest. An all-zero fraction gets
  // no point.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write nothing for zero.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text, that of the lowest int64, takes 25 bytes.
  char buf[32];
  size_t w = sizeof(buf);
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Unsigned negation is defined for the lowest int64 too and yields 2^63.
  if (neg) u = -u;

  if (u < 1000000000ULL) {
    // Below one second: one unit with a fraction.
    int prec = 0;
    buf[--w] = 's';
    // Leaves a slot before the s for the prefix letter chosen below.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      // U+00B5 MICRO SIGN, two bytes.
      prec = 3;
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9, &u);
    // Whole seconds carry upward: 3840 leaves 0 seconds and 64 minutes, which become 4 minutes and
    // 1 hour, so the text is 1h4m0s.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Duration Round(Duration d, Duration m) {
  const int64_t v = d.count();
  const int64_t mm = m.count();
  if (mm <= 0) return d;
  int64_t r = v % mm;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v < 0) {
    r = -r;
    // r < mm - r without overflow: r + r < mm.
    if (static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(mm)) return Duration(v + r);
    // For -1500ms by 1s, r is 500ms and the sum is -1500 - 1000 + 500 = -2000ms. Unsigned
    // arithmetic wraps past the lowest int64, and a result that is not below v reveals that.
    if (auto d1 = static_cast<int64_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(mm) + static_cast<uint64_t>(r));
        d1 < v) {
      return Duration(d1);
    }
    return Duration(kMin);
  }
  if (static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(mm)) return Duration(v - r);
  // A sum past the highest int64 wraps to a negative number, fails d1 > v and falls through to the
  // maximum.
  if (int64_t d1 = static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(mm - r)); d1 > v) {
    return Duration(d1);
  }
  return Duration(kMax);
}

Duration Truncate(Duration d, Duration m) {
  if (m.count() <= 0) return d;
  // The remainder has the sign of d, so subtracting it moves toward zero: -1999 % 1000 is -999,
  // which leaves -1000.
  return Duration(d.count() - d.count() % m.count());
}

namespace {

Error InvalidDuration(std::string_view orig) { return Errorf("time: invalid duration {}", QuoteTimeText(orig)); }

struct Unit {
  std::string_view name;
  // Nonzero for each unit in the table, so ParseDuration can use 0 to mean that no name matched.
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},         {"\xC2\xB5s", 1000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1000},                                             // U+03BC GREEK SMALL LETTER MU
    {"ms", 1000000},     {"s", 1000000000ULL}, {"m", 60ULL * 1000000000ULL}, {"h", 3600ULL * 1000000000ULL},
};

// Leading decimal digits of s as a number; *overflow is set past 2^63.
uint64_t LeadingInt(std::string_view& s, bool* overflow) {
  uint64_t x = 0;
  size_t i = 0;
  *overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying so that x * 10 plus a digit fits in uint64. The second test
    // narrows the limit to exactly 2^63, which is let through because a minus sign can make it
    // valid.
    if (x > (uint64_t{1} << 63) / 10) {
      *overflow = true;
      break;
    }
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (uint64_t{1} << 63)) {
      *overflow = true;
      break;
    }
  }
  s.remove_prefix(i);
  return x;
}

// Leading fraction digits: the value and 10^digits, dropping precision
// once the value would overflow.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  *x = 0;
  *scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Surplus digits are still consumed, so that the caller's unit scan starts behind them.
    if (overflow) continue;
    if (*x > ((uint64_t{1} << 63) - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = *x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > (uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  while (!s.empty()) {
    // Only the first round can fail here, since the unit scan below stops at a digit, a point or
    // the end.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    // The integer part.
    const size_t before = s.size();
    bool overflow = false;
    uint64_t v = LeadingInt(s, &overflow);
    if (overflow) return Fail(InvalidDuration(orig));
    // Tells an explicit 0 from no digits at all, as v is 0 in both cases. Digits on one side of
    // the point are enough, so "1.s" and ".5s" pass.
    const bool pre = s.size() != before;
    // The fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t b = s.size();
      LeadingFraction(s, &f, &scale);
      post = s.size() != b;
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));  // "." or ".s"
    // The unit.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail(Errorf("time: missing unit in duration {}", QuoteTimeText(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const Unit& k : kUnits) {
      if (k.name == u) unit = k.ns;
    }
    if (unit == 0) return Fail(Errorf("time: unknown unit {} in duration {}", QuoteTimeText(u), QuoteTimeText(orig)));
    // Dividing the limit keeps the test itself from overflowing.
    if (v > (uint64_t{1} << 63) / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    // For "1.5h", f = 5 and scale = 10 add 5 * (3600e9 / 10) ns, which is half an hour. For
    // "0.1ns" the cast cuts 0.1 to 0.
    if (f > 0) {
      // Float64 is enough here: the fraction only adds below one unit.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (uint64_t{1} << 63)) return Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > (uint64_t{1} << 63)) return Fail(InvalidDuration(orig));
  }
  // A magnitude of 2^63 turns into the lowest int64 here; without the minus sign the next line
  // rejects it.
  if (neg) return Duration(static_cast<int64_t>(-d));
  if (d > (uint64_t{1} << 63) - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

}  // namespace kavri::base
