/*
 * Pins the text forms, error messages, classification, ordering and prefix arithmetic of the
 * address types, and the splitting and joining of host:port strings. Most tests walk a table of
 * inputs with expected results and name the failing input in the message. Error texts are compared
 * in full, so rewording a message or changing the order of checks in a parser shows up here.
 */
#include "internal/netx/addr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace kavri::netx {
namespace {

// Besides the expected text, each row checks that the printed form parses back to an equal value,
// so String must not lose the family, the bytes or the zone.
TEST(AddrTest, ParseAndCanonicalText) {
  struct Row {
    const char* in;
    const char* out;
    int bits;
  };
  const Row rows[] = {
      {"1.2.3.4", "1.2.3.4", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"2001:0DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},    // the first longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // a single zero group stays
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::", 128},      // the longer run wins
      {"0:0:0:0:0:0:0:1", "::1", 128},
      {"::", "::", 128},
      {"1::", "1::", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"FD5E:9A2C:4B71:1::AB", "fd5e:9a2c:4b71:1::ab", 128},
  };
  for (const Row& r : rows) {
    auto a = Addr::Parse(r.in);
    // ASSERT rather than EXPECT, because the lines after it read the parsed value; a failed row
    // therefore ends the whole test.
    ASSERT_TRUE(a) << r.in << ": " << a.error().text();
    EXPECT_EQ(a->String(), r.out) << r.in;
    EXPECT_EQ(a->BitLen(), r.bits) << r.in;
    auto back = Addr::Parse(a->String());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *a) << r.in;
  }
}

// Each row reaches a different exit or edge of the parsers. The "(at ...)" part shows how far
// reading had got: in "1::2::3" one colon of the second "::" is already consumed, leaving ":3",
// while "12345::" is quoted whole because its first group was not finished.
TEST(AddrTest, ParseErrors) {
  struct Row {
    const char* in;
    const char* err;
  };
  // The two "must expand" rows both fill all 16 bytes from written groups. In "1:2:3:4:5:6::7:8"
  // six groups come before "::" and two after it, which leaves no room for even one zero group.
  const Row rows[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"host", R"(ParseAddr("host"): unable to parse IP)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.x", R"(ParseAddr("1.2.3.x"): unexpected character (at "x"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4:5:6:7:8::", R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:6::7:8", R"(ParseAddr("1:2:3:4:5:6::7:8"): the :: must expand to at least one field of zeros)"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {"1:2.3.4.5",
       R"(ParseAddr("1:2.3.4.5"): embedded IPv4 address must replace the final 2 fields of the address (at "2.3.4.5"))"},
  };
  for (const Row& r : rows) {
    auto a = Addr::Parse(r.in);
    ASSERT_FALSE(a) << r.in;
    EXPECT_EQ(a.error().text(), r.err);
  }
}

TEST(AddrTest, InvalidValuesPrintTheirName) {
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  EXPECT_FALSE(Addr().IsValid());
}

// The two values hold the same 16 bytes and differ only in family, so the inequality fails if
// comparison ever drops the family. Unmapping plain IPv4 must change nothing.
TEST(AddrTest, MappedAddressesStayIPv6UntilUnmapped) {
  Addr mapped = Addr::MustParse("::ffff:1.2.3.4");
  Addr plain = Addr::MustParse("1.2.3.4");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_NE(mapped, plain);
  EXPECT_EQ(mapped.Unmap(), plain);
  EXPECT_EQ(mapped.Unmap().String(), "1.2.3.4");
  EXPECT_EQ(plain.Unmap(), plain);
}

TEST(AddrTest, Classes) {
  struct Row {
    const char* in;
    bool loopback, priv, link_local, multicast, unspecified, global;
  };
  const Row rows[] = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"10.168.0.5", false, true, false, false, false, true},
      {"172.31.1.1", false, true, false, false, false, true},
      {"172.32.1.1", false, false, false, false, false, true},
      {"192.168.1.1", false, true, false, false, false, true},
      {"fd5e:9a2c:4b71:1::5", false, true, false, false, false, true},
      {"169.254.1.1", false, false, true, false, false, false},
      {"fe80::1", false, false, true, false, false, false},
      {"224.0.0.1", false, false, false, true, false, false},
      {"ff02::1", false, false, false, true, false, false},
      {"0.0.0.0", false, false, false, false, true, false},
      {"::", false, false, false, false, true, false},
      {"255.255.255.255", false, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, true},
  };
  for (const Row& r : rows) {
    Addr a = Addr::MustParse(r.in);
    EXPECT_EQ(a.IsLoopback(), r.loopback) << r.in;
    EXPECT_EQ(a.IsPrivate(), r.priv) << r.in;
    EXPECT_EQ(a.IsLinkLocalUnicast(), r.link_local) << r.in;
    EXPECT_EQ(a.IsMulticast(), r.multicast) << r.in;
    EXPECT_EQ(a.IsUnspecified(), r.unspecified) << r.in;
    EXPECT_EQ(a.IsGlobalUnicast(), r.global) << r.in;
  }
}

TEST(AddrTest, OrderIsIPv4ThenIPv6ByBytes) {
  std::vector<Addr> v = {Addr::MustParse("::1"),     Addr::MustParse("10.0.0.2"),  Addr(),
                         Addr::MustParse("9.0.0.1"), Addr::MustParse("fe80::1%b"), Addr::MustParse("fe80::1%a")};
  std::sort(v.begin(), v.end());
  std::vector<std::string> texts;
  texts.reserve(v.size());
  for (const Addr& a : v) texts.push_back(a.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"invalid IP", "9.0.0.1", "10.0.0.2", "::1", "fe80::1%a", "fe80::1%b"}));
}

TEST(AddrTest, HashKeysAndFormatting) {
  // Values parsed from different texts of one address are one key.
  std::unordered_set<AddrPort> set = {AddrPort::MustParse("[::FFFF:1.2.3.4]:1"),
                                      AddrPort::MustParse("[::ffff:0102:0304]:1"), AddrPort::MustParse("1.2.3.4:1"),
                                      AddrPort::MustParse("[fe80::1%a]:1"), AddrPort::MustParse("[fe80::1%b]:1")};
  EXPECT_EQ(set.size(), 4u);
  // Exercises the fmt formatters of the three types, including the phrase for an invalid address.
  // The prefix keeps its host bits when printed.
  EXPECT_EQ(fmt::format("{} {} {} {}", Addr::MustParse("2001:DB8::1"), AddrPort::MustParse("[::1]:53"),
                        Prefix::MustParse("10.1.2.3/8"), Addr()),
            "2001:db8::1 [::1]:53 10.1.2.3/8 invalid IP");
}

TEST(AddrPortTest, ParseAndText) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Covers both ends of the port range, 0 and 65535, and a mapped address, which keeps its
  // brackets.
  const Row rows[] = {
      {"1.2.3.4:51820", "1.2.3.4:51820"},         {"[::ffff:1.2.3.4]:51820", "[::ffff:1.2.3.4]:51820"},
      {"[fe80::1%eth0]:53", "[fe80::1%eth0]:53"}, {"[2001:DB8::1]:0", "[2001:db8::1]:0"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
  };
  for (const Row& r : rows) {
    auto ap = AddrPort::Parse(r.in);
    ASSERT_TRUE(ap) << r.in << ": " << ap.error().text();
    EXPECT_EQ(ap->String(), r.out);
  }
}

// The rows follow the order of checks: colon, empty parts, closing bracket, port, address, then
// the bracket rules.
TEST(AddrPortTest, ParseErrors) {
  struct Row {
    const char* in;
    const char* err;
  };
  // "::1:53" is cut at its last colon, so the address ::1 parses and only the missing brackets are
  // reported. "host:80" passes the port check and then fails with the address parser's own text.
  const Row rows[] = {
      {"1.2.3.4", "not an ip:port"},
      {"::1:53", R"(invalid ip:port "::1:53", IPv6 addresses must be surrounded by square brackets)"},
      {"[1.2.3.4]:80", R"(invalid ip:port "[1.2.3.4]:80", square brackets can only be used with IPv6 addresses)"},
      {"host:80", R"(ParseAddr("host"): unable to parse IP)"},
      {"1.2.3.4:65536", R"(invalid port "65536" parsing "1.2.3.4:65536")"},
      {"[::1]:0x10", R"(invalid port "0x10" parsing "[::1]:0x10")"},
      {"1.2.3.4:+1", R"(invalid port "+1" parsing "1.2.3.4:+1")"},
      {"1.2.3.4:", "no port"},
      {":80", "no IP"},
      {"[::1:80", "missing ]"},
  };
  for (const Row& r : rows) {
    auto ap = AddrPort::Parse(r.in);
    ASSERT_FALSE(ap) << r.in;
    EXPECT_EQ(ap.error().text(), r.err);
  }
}

// Ports compare as numbers within one address, and IPv4 comes before IPv6 whatever the port.
TEST(AddrPortTest, SortsByAddressThenPort) {
  std::vector<AddrPort> v = {AddrPort::MustParse("[2001:470::1]:51820"), AddrPort::MustParse("192.168.1.2:51820"),
                             AddrPort::MustParse("192.168.1.2:1")};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v[0].String(), "192.168.1.2:1");
  EXPECT_EQ(v[2].String(), "[2001:470::1]:51820");
}

// Parsing keeps the host bits and only Masked clears them, so a value read from text prints as it
// was given.
TEST(PrefixTest, ParseKeepsTheAddressUnmasked) {
  auto p = Prefix::Parse("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "10.1.2.3/8");
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(Prefix::MustParse("fd5e:9a2c:4b71:1:ffff::1/64").Masked().String(), "fd5e:9a2c:4b71:1::/64");
  // A /17 ends inside the third octet: its top bit is kept, so 255 becomes 128 and not 0.
  EXPECT_EQ(Prefix::MustParse("10.168.255.255/17").Masked().String(), "10.168.128.0/17");
  EXPECT_EQ(Prefix::MustParse("0.0.0.0/0").String(), "0.0.0.0/0");
  EXPECT_TRUE(Prefix::MustParse("10.0.0.1/32").IsSingleIP());
  // 33 exceeds the 32 bits of IPv4, and From answers with an invalid prefix where Parse would
  // return an error.
  EXPECT_FALSE(Prefix::From(Addr::MustParse("10.0.0.1"), 33).IsValid());
}

TEST(PrefixTest, ParseErrors) {
  struct Row {
    const char* in;
    const char* err;
  };
  // Lengths just over the limit, 33 and 129, are out of range, while "08", "+8" and an empty
  // length are malformed. A bad address shows the ParseAddr text nested inside the prefix error.
  const Row rows[] = {
      {"1.2.3.4", R"(netip.ParsePrefix("1.2.3.4"): no '/')"},
      {"1.2.3.4/33", R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)"},
      {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
      {"fe80::1%eth0/64", R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"1.2.3.4/08", R"(netip.ParsePrefix("1.2.3.4/08"): bad bits after slash: "08")"},
      {"1.2.3.4/+8", R"(netip.ParsePrefix("1.2.3.4/+8"): bad bits after slash: "+8")"},
      {"1.2.3.4/", R"(netip.ParsePrefix("1.2.3.4/"): bad bits after slash: "")"},
      {"x/8", R"(netip.ParsePrefix("x/8"): ParseAddr("x"): unable to parse IP)"},
  };
  for (const Row& r : rows) {
    auto p = Prefix::Parse(r.in);
    ASSERT_FALSE(p) << r.in;
    EXPECT_EQ(p.error().text(), r.err);
  }
}

// Membership needs the same family as well as matching bits, so callers holding mapped addresses
// must unmap them first.
TEST(PrefixTest, ContainsIsFamilyStrict) {
  Prefix lan = Prefix::MustParse("192.168.1.0/24");
  struct Row {
    const char* addr;
    bool in;
  };
  const Row rows[] = {
      {"192.168.1.5", true},
      {"192.168.1.255", true},
      {"192.168.2.1", false},
      {"::ffff:192.168.1.5", false},  // mapped: not in an IPv4 prefix until unmapped
  };
  for (const Row& r : rows) EXPECT_EQ(lan.Contains(Addr::MustParse(r.addr)), r.in) << r.addr;
  EXPECT_TRUE(lan.Contains(Addr::MustParse("::ffff:192.168.1.5").Unmap()));
  // An invalid address is in no prefix.
  EXPECT_FALSE(lan.Contains(Addr()));

  Prefix ll = Prefix::MustParse("fe80::/10");
  EXPECT_TRUE(ll.Contains(Addr::MustParse("fe80::1")));
  EXPECT_FALSE(ll.Contains(Addr::MustParse("fe80::1%eth0")));  // a zoned address is in no prefix
  // A length of 0 compares no bits and matches each valid IPv4 address, but the family check still
  // keeps ::1 out.
  EXPECT_TRUE(Prefix::MustParse("0.0.0.0/0").Contains(Addr::MustParse("8.8.8.8")));
  EXPECT_FALSE(Prefix::MustParse("0.0.0.0/0").Contains(Addr::MustParse("::1")));
  // An unmasked prefix contains by its masked bits.
  EXPECT_TRUE(Prefix::MustParse("10.1.2.3/8").Contains(Addr::MustParse("10.200.0.1")));
}

// Overlap is symmetric, so the nested pair is tried both ways round.
TEST(PrefixTest, Overlaps) {
  auto p = [](const char* s) { return Prefix::MustParse(s); };
  EXPECT_TRUE(p("10.0.0.0/8").Overlaps(p("10.168.0.0/16")));
  EXPECT_TRUE(p("10.168.0.0/16").Overlaps(p("10.0.0.0/8")));
  EXPECT_FALSE(p("10.0.0.0/8").Overlaps(p("11.0.0.0/8")));
  // Both lengths are 0, so only the family check makes these two disjoint.
  EXPECT_FALSE(p("0.0.0.0/0").Overlaps(p("::/0")));
  EXPECT_TRUE(p("::/0").Overlaps(p("fd5e:9a2c:4b71:1::/64")));
}

TEST(HostPortTest, Split) {
  struct Row {
    const char* in;
    const char* host;
    const char* port;
  };
  // The port is free text: a service name or nothing at all is accepted, and the host may be empty
  // too. Brackets are removed from the host, while a zone stays.
  const Row rows[] = {
      {"host:80", "host", "80"}, {"host:http", "host", "http"},
      {"[::1]:53", "::1", "53"}, {"[fe80::1%eth0]:53", "fe80::1%eth0", "53"},
      {":80", "", "80"},         {"1.2.3.4:", "1.2.3.4", ""},
  };
  for (const Row& r : rows) {
    auto hp = SplitHostPort(r.in);
    ASSERT_TRUE(hp) << r.in << ": " << hp.error().text();
    EXPECT_EQ(hp->host, r.host);
    EXPECT_EQ(hp->port, r.port);
  }
}

// Messages carry the whole input after "address", except for empty input, where only the reason is
// given.
TEST(HostPortTest, SplitErrors) {
  struct Row {
    const char* in;
    const char* err;
  };
  // "[::1]" lacks a port although it contains colons, because the last one is inside the brackets.
  // The rows "a[b]:80" and "ab]:80" have a valid last colon and fail only in the stray bracket
  // searches at the end.
  const Row rows[] = {
      {"::1", "address ::1: too many colons in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"", "missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"a[b]:80", "address a[b]:80: unexpected '[' in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
  };
  for (const Row& r : rows) {
    auto hp = SplitHostPort(r.in);
    ASSERT_FALSE(hp) << r.in;
    EXPECT_EQ(hp.error().text(), r.err);
  }
}

// A colon in the host is the only trigger for brackets, so names and empty hosts are joined
// plainly. This is the reverse of SplitHostPort, which strips them.
TEST(HostPortTest, JoinBracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  // The braced uint16_t selects the numeric overload, which turns the port into text and calls the
  // other one.
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", uint16_t{53}), "[fe80::1%eth0]:53");
  EXPECT_EQ(JoinHostPort("derp1.example.com", uint16_t{443}), "derp1.example.com:443");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
}

}  // namespace
}  // namespace kavri::netx
