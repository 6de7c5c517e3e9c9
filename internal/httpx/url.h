// The parts of a URL that the HTTP client and its callers need.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpx/query.h"

namespace kavri::httpx {

struct Url {
  std::string scheme;     // lower case: "http", "https"
  std::string userinfo;   // "user:pass" as written, or ""
  std::string hostname;   // host without brackets or port: "example.com", "::1"
  std::string port;       // "" when the URL gives none
  std::string path;       // decoded path ("/v0/status"); "" when none
  std::string raw_path;   // path exactly as written (still escaped)
  std::string raw_query;  // text after "?", without it
  std::string fragment;

  // "host:port" as written in the URL ("[::1]:8080", "example.com").
  std::string Host() const;
  // Host with the scheme's default port when the URL gives none
  // ("example.com:443").
  std::string HostPortOrDefault() const;
  // The port as a number, the scheme's default when absent (0 if unknown).
  int PortNumber() const;
  // The request target: escaped path ("/" when empty) plus "?query".
  std::string RequestURI() const;
  Values Query() const { return ParseQuery(raw_query).values; }
  // The whole URL again; the password of userinfo is shown as "xxxxx"
  // (Go's URL.Redacted), so the text is safe for logs and errors.
  std::string Redacted() const;
  std::string String() const;
};

// Parses an absolute URL with scheme and host. Errors in Go's form:
// `parse "x": missing protocol scheme`, `parse "x": invalid port ":x" after host`.
base::Result<Url> ParseUrl(std::string_view text);

}  // namespace kavri::httpx
