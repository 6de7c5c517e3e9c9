#include "internal/httpx/proxy.h"

#include <gtest/gtest.h>

#include "internal/base/process_testutil.h"

namespace kavri::httpx {
namespace {

std::string Pick(const ProxyConfig& cfg, const std::string& url) {
  auto u = ParseUrl(url);
  EXPECT_TRUE(u) << url;
  auto p = ProxyForURL(cfg, *u);
  EXPECT_TRUE(p) << url;
  return p.value_or("<error>");
}

TEST(ProxyTest, SelectionRules) {
  ProxyConfig cfg;
  cfg.http_proxy = "http-proxy.test:3128";
  cfg.https_proxy = "https://secure-proxy.test:8443";
  cfg.no_proxy =
      " internal.test, .only-sub.test,*.star.test, 198.18.0.0/15 ,192.0.2.7, [2001:db8::5]:8080,"
      "port.test:8443,";
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      // The scheme picks the variable; a value without scheme is http://.
      {"http://example.test/x", "http://http-proxy.test:3128"},
      {"https://example.test/x", "https://secure-proxy.test:8443"},
      // Loopback and localhost are never proxied.
      {"http://localhost:8080/", ""},
      {"https://LOCALHOST/", ""},
      {"http://127.0.0.1/", ""},
      {"http://127.9.9.9:80/", ""},
      {"http://[::1]:80/", ""},
      // A plain name matches itself and its subdomains.
      {"https://internal.test/", ""},
      {"https://a.b.internal.test/", ""},
      {"https://notinternal.test/", "https://secure-proxy.test:8443"},
      // A leading dot or "*." matches subdomains only.
      {"https://only-sub.test/", "https://secure-proxy.test:8443"},
      {"https://x.only-sub.test/", ""},
      {"https://star.test/", "https://secure-proxy.test:8443"},
      {"https://x.star.test/", ""},
      // CIDRs and single addresses, with and without port.
      {"https://198.19.255.1/", ""},
      {"https://198.20.0.1/", "https://secure-proxy.test:8443"},
      {"http://192.0.2.7:9999/", ""},
      {"http://[2001:db8::5]:8080/", ""},
      {"http://[2001:db8::5]:8081/", "http://http-proxy.test:3128"},
      // A port in the entry must match the request's (default included).
      {"https://port.test:8443/", ""},
      {"https://port.test/", "https://secure-proxy.test:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(Pick(cfg, c.url), c.want) << c.url;
}

TEST(ProxyTest, StarAndEmpty) {
  ProxyConfig all{"proxy.test:1", "proxy.test:2", "*", false};
  EXPECT_EQ(Pick(all, "https://example.test/"), "");
  ProxyConfig none;
  EXPECT_EQ(Pick(none, "https://example.test/"), "");
  ProxyConfig only_http{"proxy.test:1", "", "", false};
  EXPECT_EQ(Pick(only_http, "https://example.test/"), "");  // https does not fall back to HTTP_PROXY
}

TEST(ProxyTest, CgiRefusesHttpProxy) {
  ProxyConfig cfg{"proxy.test:1", "proxy.test:2", "", true};
  auto u = ParseUrl("http://example.test/");
  auto p = ProxyForURL(cfg, *u);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
  EXPECT_EQ(Pick(cfg, "https://example.test/"), "http://proxy.test:2");
}

TEST(ProxyTest, EnvironmentUpperCaseWins) {
  // Each is put back as it was at the end, also when the test fails.
  using base::testutil::ScopedEnv;
  ScopedEnv https_upper("HTTPS_PROXY", "upper.test:1"), https_lower("https_proxy", "lower.test:1"),
      http_upper("HTTP_PROXY", nullptr), http_lower("http_proxy", "lower-http.test:1"),
      no_lower("no_proxy", "skip.test"), no_upper("NO_PROXY", nullptr), method("REQUEST_METHOD", nullptr);
  ProxyConfig cfg = ProxyConfigFromEnvironment();
  EXPECT_EQ(cfg.https_proxy, "upper.test:1");
  EXPECT_EQ(cfg.http_proxy, "lower-http.test:1");
  EXPECT_EQ(cfg.no_proxy, "skip.test");
  EXPECT_FALSE(cfg.cgi);
}

}  // namespace
}  // namespace kavri::httpx
