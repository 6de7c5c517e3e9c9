// Go's %v for the value kinds whose C++ and fmt forms differ: bools,
// optional bools, floats, durations, errors, lists and maps. Use V(x) as
// the argument of a fmt "{}" where the Go code printed %v:
//   fmt::format("systemctl {}: {}", V(args), err)  →  "systemctl [daemon-reload]: exit status 1"
// Quote(s) (quote.h) is %q; HexEncode (encoding.h) is %x of bytes.
#pragma once

#include <chrono>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/strconv.h"

namespace kavri::base {

inline std::string V(bool b) { return b ? "true" : "false"; }
// Kavri's form of an optional bool: "nil", "false" or "true".
inline std::string V(const std::optional<bool>& b) { return b ? V(*b) : "nil"; }
// Shortest digits; exponent form when the exponent is below -4 or at
// least 6: "3", "0.5", "1e+06", "1e-05".
inline std::string V(double d) { return FormatFloat(d, 'g'); }
inline std::string V(float f) { return FormatFloat(static_cast<double>(f), 'g'); }
template <typename R, typename P>
std::string V(std::chrono::duration<R, P> d) {
  return FormatDuration(std::chrono::duration_cast<Duration>(d));
}
// The error's text, "<nil>" for no error.
inline std::string V(const Error& e) { return e.text(); }
inline std::string V(std::string_view s) { return std::string(s); }
inline std::string V(const std::string& s) { return s; }
inline std::string V(const char* s) { return s ? std::string(s) : std::string(); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string V(T n) {
  return fmt::format("{}", n);
}
// Anything else with a fmt formatter (addresses, prefixes, ...).
template <typename T>
  requires(fmt::is_formattable<T>::value && !std::is_arithmetic_v<T> &&
           !std::is_convertible_v<const T&, std::string_view>)
std::string V(const T& v) {
  return fmt::format("{}", v);
}

// "[a b]"; an empty list is "[]".
template <typename T>
std::string V(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += V(list[i]);
  }
  out += ']';
  return out;
}
// An absent list prints like an empty one.
template <typename T>
std::string V(const std::optional<std::vector<T>>& list) {
  return list ? V(*list) : std::string("[]");
}
// "map[a:1 b:2]", keys in order.
template <typename K, typename T, typename C>
std::string V(const std::map<K, T, C>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += V(k);
    out += ':';
    out += V(v);
  }
  out += ']';
  return out;
}

}  // namespace kavri::base
