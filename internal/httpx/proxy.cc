#include "internal/httpx/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace kavri::httpx {
namespace {

using Ip16 = std::array<unsigned char, 16>;

// An IPv4 address is kept in its IPv4-mapped IPv6 form so that both forms
// compare equal, as Go's net.IP.Equal does.
std::optional<Ip16> ParseIp(std::string_view text) {
  std::string s(text);
  Ip16 ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool IsV4(const Ip16& ip) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const Ip16& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  Ip16 one{};
  one[15] = 1;
  return ip == one;
}

struct Cidr {
  Ip16 base;
  int bits;  // counted on the 16-byte form
};

std::optional<Cidr> ParseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, v4 ? bits + 96 : bits};
}

bool CidrContains(const Cidr& c, const Ip16& ip) {
  for (int i = 0; i < 16; ++i) {
    int left = c.bits - i * 8;
    if (left <= 0) break;
    unsigned char mask = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
    if ((c.base[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

// Go's net.SplitHostPort, reduced to what NO_PROXY entries need.
bool SplitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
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
  std::optional<Ip16> ip = ParseIp(host);
  for (std::size_t start = 0; start <= no_proxy.size();) {
    auto comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string_view item = no_proxy.substr(start, comma - start);
    start = comma + 1;
    std::string p = Lower(Trim(item));
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto cidr = ParseCidr(p)) {
      if (ip && CidrContains(*cidr, *ip)) return true;
      continue;
    }
    std::string_view phost = p, pport;
    if (SplitHostPort(p, phost, pport)) {
      if (phost.empty()) continue;
    } else {
      phost = p;
      pport = {};
    }
    if (auto pip = ParseIp(phost)) {
      if (ip && *ip == *pip && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.empty()) continue;
    std::string suffix(phost);
    if (suffix.starts_with("*.")) suffix.erase(0, 1);
    bool match_host = false;
    if (suffix[0] != '.') {
      match_host = true;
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
    if (!proxy.empty() && cfg.cgi) {
      return base::Fail(base::Error::New(
          "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy"));
    }
  }
  if (proxy.empty()) return std::string();
  std::string host = Lower(Trim(target.hostname));
  if (host.empty()) return proxy;
  if (host == "localhost") return std::string();
  if (auto ip = ParseIp(host); ip && IsLoopback(*ip)) return std::string();
  std::string port = target.port.empty() ? std::to_string(target.PortNumber()) : target.port;
  if (Bypass(cfg.no_proxy, host, port)) return std::string();
  return proxy;
}

}  // namespace kavri::httpx
