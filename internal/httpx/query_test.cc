/*
 * Pins down the exact text produced by escaping, query encoding and URL parsing, including the
 * wording of errors. Tables run the same checks over many inputs, and single expectations cover
 * the cases where query and path rules differ. The URL cases sit here too, since they depend on
 * the same escape rules.
 */
#include "internal/httpx/query.h"

#include <gtest/gtest.h>

#include "internal/httpx/url.h"

namespace kavri::httpx {
namespace {

TEST(QueryTest, EscapeForms) {
  struct Case {
    std::string in, query, path;
  };
  // Each row gives the input, its query form and its path form. The two-byte "ü" shows that
  // escaping works on bytes, not characters.
  const Case cases[] = {
      {"a b+c/d?e=f&g~h_i.j-k", "a+b%2Bc%2Fd%3Fe%3Df%26g~h_i.j-k", "a%20b+c%2Fd%3Fe=f&g~h_i.j-k"},
      {"*'();:@$!ü", "%2A%27%28%29%3B%3A%40%24%21%C3%BC", "%2A%27%28%29%3B:@$%21%C3%BC"},
      {"", "", ""},
      {"dev/1,2", "dev%2F1%2C2", "dev%2F1%2C2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    // Decoding either form must give back the input, so a row checks both directions.
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
  }
  EXPECT_EQ(QueryUnescape("a+b").value(), "a b");
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  // The error quotes the "%" and the two bytes after it, leaving out the trailing "1".
  EXPECT_EQ(QueryUnescape("%zz1").error().text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("ab%4").error().text(), "invalid URL escape \"%4\"");
}

TEST(QueryTest, EncodeSortsKeysByBytes) {
  Values v;
  v.Set("vip", "10.168.0.5");
  v.Set("since", "0");
  v.Set("home", "sfo 1");
  v.Set("failover", "1");
  v.Set("dialaddr", "1=a.example:443,2=[2001:db8::1]:443");
  EXPECT_EQ(v.Encode(),
            "dialaddr=1%3Da.example%3A443%2C2%3D%5B2001%3Adb8%3A%3A1%5D%3A443&failover=1&home=sfo+1&since=0&vip=10.168."
            "0.5");
  // Upper case sorts before lower case by byte value, so "B" comes ahead of "a".
  Values multi{{"b", "2"}, {"a", "1"}, {"b", "1"}, {"B", "x"}};
  EXPECT_EQ(multi.Encode(), "B=x&a=1&b=2&b=1");  // values keep their order
  EXPECT_EQ(Values().Encode(), "");
}

TEST(QueryTest, Parse) {
  // Covers a repeated key, an empty value and a key without "=".
  auto q = ParseQuery("mark_up=0&x=a+b%21&x=2&empty=&flag");
  EXPECT_FALSE(q.err);
  EXPECT_EQ(q.values.Get("mark_up"), "0");
  EXPECT_EQ(q.values.all().at("x"), (std::vector<std::string>{"a b!", "2"}));
  EXPECT_TRUE(q.values.Has("empty"));
  EXPECT_TRUE(q.values.Has("flag"));
  EXPECT_EQ(q.values.Get("missing"), "");

  auto bad = ParseQuery("a=1&b=%zz&c=3");
  EXPECT_EQ(bad.err.text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(bad.values.Get("c"), "3");  // later pairs still decode
  EXPECT_FALSE(bad.values.Has("b"));

  EXPECT_EQ(ParseQuery("a=1;b=2").err.text(), "invalid semicolon separator in query");
}

TEST(UrlTest, Parse) {
  // The escaped slash tells the two path fields apart: path holds it decoded, while raw_path and
  // the request URI keep "%2F", so it is not taken for a separator.
  auto u = ParseUrl("HTTPS://user:secret@[2001:db8::1]:8443/v1/peers%2Fx?since=0#frag");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->hostname, "2001:db8::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->Host(), "[2001:db8::1]:8443");
  EXPECT_EQ(u->path, "/v1/peers/x");
  EXPECT_EQ(u->raw_path, "/v1/peers%2Fx");
  EXPECT_EQ(u->raw_query, "since=0");
  EXPECT_EQ(u->RequestURI(), "/v1/peers%2Fx?since=0");
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@[2001:db8::1]:8443/v1/peers%2Fx?since=0#frag");

  auto plain = ParseUrl("http://unix");
  ASSERT_TRUE(plain);
  // The URL names no port, so 80 comes from the http scheme.
  EXPECT_EQ(plain->HostPortOrDefault(), "unix:80");
  EXPECT_EQ(plain->RequestURI(), "/");

  struct Bad {
    std::string in, err;
  };
  const Bad bad[] = {
      {"example.com/x", "parse \"example.com/x\": missing protocol scheme"},
      {"http://a:x/", "parse \"http://a:x/\": invalid port \":x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a/\n", "parse \"http://a/\\n\": net/url: invalid control character in URL"},
      {"http://a/%zz", "parse \"http://a/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& b : bad) {
    auto r = ParseUrl(b.in);
    // Must stop the test on failure, because the next line reads the error from r.
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().text(), b.err);
  }
}

}  // namespace
}  // namespace kavri::httpx
