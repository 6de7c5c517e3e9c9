/*
 * Checks both directions of the endpoint text form: relay keys survive a round trip, bad texts
 * fail with the expected error, and UDP addresses come back in canonical form. The cases are
 * tables run through parseEndpoint, with error texts compared by prefix so that the wrapped cause
 * may vary.
 */
#include "internal/wg/endpoint.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/wg/testing_fakes.h"

namespace kavri::wg {
namespace {

using testing::TestKey;

TEST(EndpointTest, RelayEndpoints) {
  std::string text = DerpEndpointText(TestKey(1));
  // 5 characters of prefix plus 44 of padded base64 for 32 bytes.
  ASSERT_EQ(text.size(), 49u);
  auto ep = parseEndpoint(text);
  ASSERT_TRUE(ep) << ep.error().text();
  auto* d = dynamic_cast<DerpEndpoint*>(ep->get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->PubKey(), TestKey(1));
  EXPECT_EQ((*ep)->DstToString(), text);
  Key k = TestKey(1);
  EXPECT_EQ((*ep)->DstToBytes(), std::vector<uint8_t>(k.begin(), k.end()));
  EXPECT_FALSE((*ep)->DstIP().IsValid());
  EXPECT_EQ((*ep)->SrcToString(), "");
}

TEST(EndpointTest, ParseErrors) {
  std::string b64 = base::Base64Encode(TestKey(1));
  std::string url = base::Base64Encode(TestKey(0xF8), base::Base64::kURL);
  // Without this the URL-alphabet case could pass through as valid standard base64 and test
  // nothing.
  ASSERT_NE(url, base::Base64Encode(TestKey(0xF8)));  // the key has '+' or '/'
  struct Case {
    std::string text;
    std::string error;
  };
  // Cutting the 44 characters to 43 removes the padding: ten groups of four decode, so the error
  // points at byte 40, where the incomplete group starts. The upper-case prefix falls through to
  // the UDP branch.
  std::vector<Case> cases = {
      {"derp:", "wg: derp endpoint pubkey must be 32 bytes, got 0"},
      {"derp:" + base::Base64Encode(std::string(16, 'a')), "wg: derp endpoint pubkey must be 32 bytes, got 16"},
      {"derp:" + b64.substr(0, 43), "wg: derp endpoint bad base64: illegal base64 data at input byte 40"},
      {"derp:" + url, ""},  // checked below: any base64 error
      {"DERP:" + b64, "wg: bad UDP endpoint \"DERP:" + b64 + "\": "},
      {"host.example:51820", "wg: bad UDP endpoint \"host.example:51820\": "},
      {"1.2.3.4", "wg: bad UDP endpoint \"1.2.3.4\": not an ip:port"},
      {"::1:53", "wg: bad UDP endpoint \"::1:53\": "},
      {"1.2.3.4:65536", "wg: bad UDP endpoint \"1.2.3.4:65536\": "},
  };
  for (const auto& c : cases) {
    auto ep = parseEndpoint(c.text);
    ASSERT_FALSE(ep) << c.text;
    if (c.error.empty()) {
      EXPECT_TRUE(ep.error().text().starts_with("wg: derp endpoint bad base64: ")) << ep.error().text();
    } else {
      EXPECT_TRUE(ep.error().text().starts_with(c.error)) << c.text << " -> " << ep.error().text();
    }
  }
}

TEST(EndpointTest, UdpEndpointForms) {
  struct Case {
    const char* text;
    const char* canonical;
    std::vector<uint8_t> bytes;
  };
  // The bytes are the address, then any zone name, then the port with its low byte first: 51820 is
  // 0xCA6C, hence 0x6C, 0xCA. The mapped IPv4 address keeps its 16-byte form.
  std::vector<Case> cases = {
      {"198.18.0.1:51820", "198.18.0.1:51820", {198, 18, 0, 1, 0x6C, 0xCA}},
      {"[fe80::1%lo]:53", "[fe80::1%lo]:53", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'l', 'o', 53, 0}},
      {"[2001:0db8::0:1]:1", "[2001:db8::1]:1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}},
      {"[::ffff:198.18.0.1]:2",
       "[::ffff:198.18.0.1]:2",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 0, 1, 2, 0}},
  };
  for (const auto& c : cases) {
    auto ep = parseEndpoint(c.text);
    ASSERT_TRUE(ep) << c.text << ": " << ep.error().text();
    EXPECT_EQ((*ep)->DstToString(), c.canonical);
    EXPECT_EQ((*ep)->DstToBytes(), c.bytes) << c.text;
    EXPECT_EQ((*ep)->SrcToString(), "") << c.text;
    EXPECT_TRUE(IsDerpEndpoint(DerpEndpointText(TestKey(1))));
    EXPECT_FALSE(IsDerpEndpoint(c.text));
  }
}

}  // namespace
}  // namespace kavri::wg
