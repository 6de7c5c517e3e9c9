// HTTP header fields with Go's canonical key form and validity rules, and
// the standard status texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri::httpx {

// "content-type" -> "Content-Type"; a key with a byte that is not a token
// character is returned unchanged (Go's CanonicalMIMEHeaderKey).
std::string CanonicalHeaderKey(std::string_view key);
// A field name is one or more token characters.
bool ValidHeaderName(std::string_view name);
// A field value has no control bytes other than horizontal tab: CR, LF, NUL
// and DEL are refused.
bool ValidHeaderValue(std::string_view value);

// An ordered list of fields; lookups ignore case. Keys are stored in
// canonical form.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of this name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool empty() const { return fields_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A Content-Length value: one or more decimal digits that fit in int64_t;
// nullopt for anything else (a sign, spaces, a list, an overflow).
std::optional<int64_t> ParseContentLength(std::string_view value);

// The standard reason phrase: 409 -> "Conflict"; "" for an unknown code.
std::string_view StatusText(int code);

}  // namespace kavri::httpx
