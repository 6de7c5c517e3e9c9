// Proxy selection from the environment with Go's rules
// (golang.org/x/net/http/httpproxy): HTTPS_PROXY/https_proxy for https,
// HTTP_PROXY/http_proxy for http (upper case wins), NO_PROXY/no_proxy as a
// comma list of host suffixes, IPs, CIDRs or "*"; loopback and "localhost"
// are never proxied.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/httpx/url.h"

namespace kavri::httpx {

struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  // Set when REQUEST_METHOD is in the environment (a CGI process): then
  // HTTP_PROXY may come from a request header and is refused.
  bool cgi = false;
};

// Reads the variables named above from this process's environment.
ProxyConfig ProxyConfigFromEnvironment();

// The proxy URL to use for a request to `target`, or "" for a direct
// connection. A proxy value without a scheme is taken as "http://value".
// Errors: an unparseable proxy value ("invalid proxy address ..."), and the
// CGI refusal.
base::Result<std::string> ProxyForURL(const ProxyConfig& cfg, const Url& target);

}  // namespace kavri::httpx
