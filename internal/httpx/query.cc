/*
 * Escapes and decodes URL text, and converts between raw query strings and an ordered multimap of
 * parameters. One escaper and one decoder serve both query and path text, with a mode that decides
 * how spaces, plus signs and some reserved characters are treated. Encoding walks the map and
 * escapes each key and value. Parsing splits first and decodes afterwards, so an escaped "&" or
 * "=" stays inside its key or value.
 */
#include "internal/httpx/query.h"

#include <algorithm>

#include "internal/base/quote.h"

namespace kavri::httpx {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

enum class Mode { kQuery, kPathSegment };

bool ShouldEscape(unsigned char c, Mode mode) {
  if (Unreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A path segment escapes just these four of the reserved characters, while a query escapes
      // the whole group.
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127, so it is a valid index into
  // kHex: 0xC3 gives "%C3".
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::kQuery) {
      // No ambiguity arises, since a literal "+" is itself escaped as "%2B" in this mode.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow the "%". In "ab%4", i is 2 and i + 2 equals the size, so decoding
      // fails before any read past the end, and the error quotes the remaining "%4".
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return base::Fail(base::Errorf("invalid URL escape {}", base::Quote(bad)));
      }
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      // Skips the two digits; the loop's own increment steps over the "%".
      i += 2;
    } else if (c == '+' && mode == Mode::kQuery) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQuery); }
base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQuery); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

Values::Values(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  for (const auto& [k, v] : pairs) Add(k, v);
}

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

// Drops all earlier values of the key, unlike Add, which keeps them.
void Values::Set(std::string_view key, std::string_view value) { values_[std::string(key)] = {std::string(value)}; }

void Values::Add(std::string_view key, std::string_view value) { values_[std::string(key)].emplace_back(value); }

void Values::Del(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : values_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      // Each pair writes at least "=", so out is empty only before the first pair, even when key
      // and value are both empty.
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery r;
  while (!raw.empty()) {
    std::string_view pair;
    auto amp = raw.find('&');
    if (amp == std::string_view::npos) {
      pair = raw;
      raw = {};
    } else {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    // Tested on the raw text, so "%3B" is accepted as data. The whole pair is dropped, and only
    // the first error is kept.
    if (pair.find(';') != std::string_view::npos) {
      if (!r.err) r.err = base::Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Without "=" the value stays empty, so "flag" is stored as a key with "". Only the first "="
    // splits: "a=b=c" gives "b=c".
    std::string_view k = pair, v;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = QueryUnescape(k);
    // A pair is added only once both halves have decoded, so a bad value leaves no trace of its
    // key.
    if (!key) {
      if (!r.err) r.err = key.error();
      continue;
    }
    auto value = QueryUnescape(v);
    if (!value) {
      if (!r.err) r.err = value.error();
      continue;
    }
    r.values.Add(*key, *value);
  }
  return r;
}

}  // namespace kavri::httpx
