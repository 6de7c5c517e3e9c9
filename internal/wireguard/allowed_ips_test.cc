#include "internal/wireguard/allowed_ips.h"

#include <gtest/gtest.h>

namespace kavri::wireguard {
namespace {

using Table = AllowedIps<int>;  // 0 means no peer

int Lookup(const Table& t, std::string_view addr) { return t.Lookup(netx::Addr::MustParse(addr)); }
netx::Prefix P(std::string_view s) { return netx::Prefix::MustParse(s); }

TEST(AllowedIpsTest, LongestPrefixWinsAcrossPeers) {
  Table t;
  t.Insert(P("0.0.0.0/0"), 1);
  t.Insert(P("10.0.0.0/8"), 2);
  t.Insert(P("10.1.0.0/16"), 3);
  t.Insert(P("10.1.2.3/32"), 4);
  t.Insert(P("::/0"), 5);
  t.Insert(P("fd00::/8"), 6);
  t.Insert(P("fd00:1::/64"), 7);
  t.Insert(P("fd00:1::1/128"), 8);
  struct Case {
    const char* addr;
    int want;
  } cases[] = {
      {"8.8.8.8", 1},   {"10.9.9.9", 2},     {"10.1.9.9", 3},    {"10.1.2.3", 4},         {"10.1.2.4", 3},
      {"2001:db8::1", 5}, {"fd55::1", 6},    {"fd00:1::2", 7},   {"fd00:1::1", 8},        {"fd00:1:0:1::1", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(Lookup(t, c.addr), c.want) << c.addr;
}

TEST(AllowedIpsTest, FamiliesAreSeparateAndHostBitsIgnored) {
  Table t;
  t.Insert(P("10.1.2.3/8"), 1);  // stored as 10.0.0.0/8
  EXPECT_EQ(Lookup(t, "10.200.0.1"), 1);
  EXPECT_EQ(Lookup(t, "::ffff:10.200.0.1"), 0);
  EXPECT_EQ(t.EntriesFor(1), std::vector<netx::Prefix>{P("10.0.0.0/8")});
  t.Insert(P("fd00::1:2:3/33"), 2);
  EXPECT_EQ(Lookup(t, "fd00:0:7fff::"), 2);
  EXPECT_EQ(Lookup(t, "fd00:0:8000::"), 0);
}

TEST(AllowedIpsTest, InsertMovesAPrefixBetweenPeers) {
  Table t;
  t.Insert(P("10.0.0.0/24"), 1);
  t.Insert(P("10.0.1.0/24"), 1);
  t.Insert(P("10.0.0.0/24"), 2);
  EXPECT_EQ(Lookup(t, "10.0.0.5"), 2);
  EXPECT_EQ(t.EntriesFor(1), std::vector<netx::Prefix>{P("10.0.1.0/24")});
  EXPECT_EQ(t.EntriesFor(2), std::vector<netx::Prefix>{P("10.0.0.0/24")});
  EXPECT_EQ(t.size(), 2u);
}

TEST(AllowedIpsTest, RemoveOnlyWhatThePeerOwns) {
  Table t;
  t.Insert(P("10.0.0.0/24"), 1);
  t.Insert(P("10.0.0.0/16"), 2);
  t.Insert(P("fd00::/64"), 1);
  t.Remove(P("10.0.0.0/24"), 2);  // not 2's
  EXPECT_EQ(Lookup(t, "10.0.0.1"), 1);
  t.Remove(P("10.0.0.0/24"), 1);
  EXPECT_EQ(Lookup(t, "10.0.0.1"), 2);
  t.RemoveByPeer(2);
  EXPECT_EQ(Lookup(t, "10.0.0.1"), 0);
  EXPECT_EQ(Lookup(t, "fd00::5"), 1);
  t.RemoveByPeer(1);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(Lookup(t, "fd00::5"), 0);
}

TEST(AllowedIpsTest, EntriesKeepInsertionOrder) {
  Table t;
  for (auto p : {"10.0.0.3/32", "fd00::/64", "10.0.0.1/32", "0.0.0.0/0"}) t.Insert(P(p), 1);
  std::vector<netx::Prefix> want = {P("10.0.0.3/32"), P("fd00::/64"), P("10.0.0.1/32"), P("0.0.0.0/0")};
  EXPECT_EQ(t.EntriesFor(1), want);
}

}  // namespace
}  // namespace kavri::wireguard
