/*
 * Chooses the proxy for one request: a snapshot of the environment goes in, and a proxy URL or an
 * empty string for a direct connection comes out. The target's scheme picks the variable, and its
 * value is normalised to a full URL. Local targets then go direct, and the remaining ones are
 * checked against the no-proxy list entry by entry. The environment is read just once per config,
 * so selection itself depends only on its two arguments.
 */
#include "internal/httpx/proxy.h"

#include <cstdlib>
#include <optional>

#include "internal/netx/addr.h"

namespace kavri::httpx {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  // A variable set to an empty string counts as unset, so the lower-case name still gets its turn.
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? v : "";
}

// A proxy value as Go's transport reads it: "host:port" means
// "http://host:port". An unusable value means no proxy.
std::string ParseProxy(std::string_view value) {
  if (value.empty()) return "";
  auto u = ParseUrl(value);
  if (!u || u->hostname.empty()) {
    auto with_scheme = ParseUrl("http://" + std::string(value));
    if (with_scheme && !with_scheme->hostname.empty()) return with_scheme->String();
    return "";
  }
  return u->String();
}

// True when a request to host:port must bypass the proxy.
bool Bypass(std::string_view no_proxy, const std::string& host, const std::string& port) {
  std::optional<netx::Addr> ip;
  if (auto a = netx::Addr::Parse(host)) ip = a->Unmap();
  // After the last item start becomes size + 1, which ends the loop. For "a,b" it runs 0, 2, 4.
  for (std::size_t start = 0; start <= no_proxy.size();) {
    auto comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string_view item = no_proxy.substr(start, comma - start);
    start = comma + 1;
    std::string p = Lower(Trim(item));
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto cidr = netx::Prefix::Parse(p)) {
      if (ip && cidr->Contains(*ip)) return true;
      // An entry that parses as a range or an address is settled there and never tried as a name
      // suffix.
      continue;
    }
    // Without a port in the entry, pport stays empty and matches any request port.
    std::string phost = p, pport;
    if (auto hp = netx::SplitHostPort(p)) {
      if (hp->host.empty()) continue;
      phost = hp->host;
      pport = hp->port;
    }
    if (auto pip = netx::Addr::Parse(phost)) {
      if (ip && *ip == pip->Unmap() && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.empty()) continue;
    std::string suffix(phost);
    if (suffix.starts_with("*.")) suffix.erase(0, 1);
    bool match_host = false;
    if (suffix[0] != '.') {
      match_host = true;
      // The added dot keeps matches on label boundaries: "internal.test" becomes ".internal.test",
      // which "a.internal.test" ends with but "notinternal.test" does not.
      suffix = "." + suffix;
    }
    bool hit = host.ends_with(suffix) || (match_host && host == suffix.substr(1));
    if (hit && (pport.empty() || pport == port)) return true;
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfigFromEnvironment() {
  ProxyConfig cfg;
  cfg.http_proxy = Env("HTTP_PROXY", "http_proxy");
  cfg.https_proxy = Env("HTTPS_PROXY", "https_proxy");
  cfg.no_proxy = Env("NO_PROXY", "no_proxy");
  const char* rm = std::getenv("REQUEST_METHOD");
  cfg.cgi = rm != nullptr && *rm != '\0';
  return cfg;
}

base::Result<std::string> ProxyForURL(const ProxyConfig& cfg, const Url& target) {
  std::string proxy;
  if (target.scheme == "https") {
    proxy = ParseProxy(cfg.https_proxy);
  } else if (target.scheme == "http") {
    proxy = ParseProxy(cfg.http_proxy);
    // This comes before the localhost and no-proxy checks, so a CGI process with an http proxy set
    // gets the error even for targets that would go direct.
    if (!proxy.empty() && cfg.cgi) {
      return base::Fail(
          base::Error::New("refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy"));
    }
  }
  if (proxy.empty()) return std::string();
  std::string host = Lower(Trim(target.hostname));
  if (host.empty()) return proxy;
  if (host == "localhost") return std::string();
  if (auto ip = netx::Addr::Parse(host); ip && ip->IsLoopback()) return std::string();
  std::string port = target.port.empty() ? std::to_string(target.PortNumber()) : target.port;
  if (Bypass(cfg.no_proxy, host, port)) return std::string();
  return proxy;
}

}  // namespace kavri::httpx
