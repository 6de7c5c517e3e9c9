// Query strings and path segments in the forms Go's net/url produces:
// QueryEscape ("a b" -> "a+b"), PathEscape ("a b" -> "a%20b"), and Values
// whose Encode sorts keys by bytes ("a=1&b=2&b=3").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kavri::httpx {

// Escapes s for a query key or value: A-Z a-z 0-9 - _ . ~ kept, space as
// "+", every other byte as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// Reverses QueryEscape: "+" becomes a space, %XX is decoded. A bad escape
// fails with `invalid URL escape "%zz"`.
base::Result<std::string> QueryUnescape(std::string_view s);

// Escapes s for one path segment: "/", ";", ",", "?" and space ("%20") are
// escaped, "$&+:=@" kept (url.PathEscape).
std::string PathEscape(std::string_view s);
// Reverses PathEscape; "+" stays "+".
base::Result<std::string> PathUnescape(std::string_view s);

// Query parameters: each key with its values in the order they were added.
// Keys iterate in byte order, which is the order Encode writes them.
class Values {
 public:
  Values() = default;
  Values(std::initializer_list<std::pair<std::string, std::string>> pairs);

  // The first value of key, or "" when absent.
  std::string Get(std::string_view key) const;
  // Replaces every value of key with this one.
  void Set(std::string_view key, std::string_view value);
  // Appends a value to key.
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  bool empty() const { return values_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& all() const { return values_; }

  // "k=v&k2=v2" with keys sorted by bytes and each value escaped by
  // QueryEscape; "" when empty.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Parses a raw query ("a=1&b=x+y"). Pairs that fail to decode are skipped
// and the first such error is returned beside the values that did decode,
// as Go's url.ParseQuery does; a ";" separator is an error
// ("invalid semicolon separator in query").
struct ParsedQuery {
  Values values;
  base::Error err;
};
ParsedQuery ParseQuery(std::string_view raw);

}  // namespace kavri::httpx
