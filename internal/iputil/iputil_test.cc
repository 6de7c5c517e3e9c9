/*
 * Checks both address filters against literal addresses, including mapped IPv4 forms and the
 * default-constructed invalid address.
 */
#include "internal/iputil/iputil.h"

#include <gtest/gtest.h>

namespace kavri::iputil {
namespace {

TEST(IputilTest, RejectAsProbeTarget) {
  struct Case {
    std::string_view addr;
    bool reject;
  } cases[] = {
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"192.0.2.7", true},
      {"::ffff:127.0.0.1", true},
      {"64:ff9b::1.2.3.4", true},
      {"2002:c000:0204::1", true},
      {"3fff::1", true},
      {"fe80::1", true},
      {"0.1.2.3", true},
      {"169.254.1.1", true},
      {"224.0.0.1", true},
      {"ff02::1", true},
      {"::", true},
      {"::1", true},
      {"::1.2.3.4", true},
      {"2001:db8::5", true},
      {"2001:0:1::1", true},
      {"2001:20::1", true},
      {"64:ff9b:1::9", true},
      {"192.88.99.1", true},
      {"203.0.113.9", true},
      {"198.51.100.1", true},
      {"250.1.1.1", true},
      {"255.255.255.255", true},
      {"10.0.0.5", false},
      {"100.64.1.1", false},
      {"fd00::1", false},
      {"::ffff:10.0.0.9", false},
      {"8.8.8.8", false},
      {"2001:470:1:2::5", false},
      {"198.20.0.1", false},
      {"10.168.3.4", false},
  };
  // The address is streamed so that a failing row can be told apart from the others.
  for (const auto& c : cases) EXPECT_EQ(RejectAsProbeTarget(netx::Addr::MustParse(c.addr)), c.reject) << c.addr;
  // Tested outside the table because its rows are parsed from text, while this address is invalid
  // by default construction.
  EXPECT_TRUE(RejectAsProbeTarget(netx::Addr()));
}

TEST(IputilTest, IsPublicV6) {
  EXPECT_TRUE(IsPublicV6(netx::Addr::MustParse("2001:470::1")));
  // The two filters are independent: this documentation address lies inside 2000::/3, yet the
  // other filter rejects it.
  EXPECT_TRUE(IsPublicV6(netx::Addr::MustParse("3fff::1")));
  EXPECT_FALSE(IsPublicV6(netx::Addr::MustParse("fd00::1")));
  EXPECT_FALSE(IsPublicV6(netx::Addr::MustParse("::ffff:8.8.8.8")));
  EXPECT_FALSE(IsPublicV6(netx::Addr::MustParse("8.8.8.8")));
  EXPECT_FALSE(IsPublicV6(netx::Addr()));
}

}  // namespace
}  // namespace kavri::iputil
