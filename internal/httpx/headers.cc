/*
 * Keeps header fields as a flat list of key and value pairs in the order they were added, and
 * judges which names and values are well formed. Keys are put in canonical form as they enter
 * through Add, which Set and the list constructor also use, while lookups compare without regard
 * to case, so a caller may spell a name any way. Add refuses nothing: checking a field is a
 * separate call. Beside this stand a strict Content-Length parser and a table of reason phrases.
 */
#include "internal/httpx/headers.h"

#include <strings.h>
#include <algorithm>

namespace kavri::httpx {
namespace {

// Plain ASCII ranges, so the process's locale has no say in the set; a byte of 0x80 or above
// reaches the default and is refused.
bool TokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Sizes are compared first: a string_view need not end in NUL, and a.size() then bounds the read
// of both.
bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own test.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return TokenChar(c); });
}

bool ValidHeaderValue(std::string_view value) {
  // The unsigned parameter matters: as a signed char, the UTF-8 byte 0xC3 would be negative, fall
  // below 0x20 and be refused. An empty value passes.
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

std::string CanonicalHeaderKey(std::string_view key) {
  if (!ValidHeaderName(key)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // True at the start and right after a '-', so "x-tEST" becomes "X-Test"; a leading digit uses
    // up the turn, and "3d-x" becomes "3d-X".
    upper = c == '-';
  }
  return out;
}

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
  for (const auto& [k, v] : fields) Add(k, v);
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (SameKey(k, name)) return v;
  }
  // An absent field and one with an empty value look the same here; Has tells them apart.
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (SameKey(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return SameKey(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The new field goes to the end of the list, not to the old one's place. Neither argument may
  // point into this object's own fields, since Del destroys them before Add reads.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameKey(f.first, name); });
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::optional<int64_t> ParseContentLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tested before the multiplication, so v never overflows: after 922337203685477580 a final 7
    // still passes and gives INT64_MAX, while an 8 is refused.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace kavri::httpx
