/*
 * Tests the table that maps address prefixes to the peers that own them: which owner a lookup
 * finds, and what inserts and removals do to the stored entries. The first tests pin one rule each
 * with hand-picked prefixes and read the result back through Lookup, EntriesFor and size. The last
 * drives the table and a plain vector through the same 20000 random changes and compares the two
 * after each step, which reaches overlaps and orders of change that the small cases do not.
 */
#include "internal/wireguard/allowed_ips.h"

#include <random>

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
  // A /64 fixes the first four groups, here fd00:1:0:0, so fd00:1:0:1::1 in the cases below
  // differs in the fourth and falls back to fd00::/8, peer 6.
  t.Insert(P("fd00:1::/64"), 7);
  t.Insert(P("fd00:1::1/128"), 8);
  struct Case {
    const char* addr;
    int want;
  } cases[] = {
      {"8.8.8.8", 1},     {"10.9.9.9", 2}, {"10.1.9.9", 3},  {"10.1.2.3", 4},  {"10.1.2.4", 3},
      {"2001:db8::1", 5}, {"fd55::1", 6},  {"fd00:1::2", 7}, {"fd00:1::1", 8}, {"fd00:1:0:1::1", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(Lookup(t, c.addr), c.want) << c.addr;
}

TEST(AllowedIpsTest, FamiliesAreSeparateAndHostBitsIgnored) {
  Table t;
  t.Insert(P("10.1.2.3/8"), 1);  // stored as 10.0.0.0/8
  EXPECT_EQ(Lookup(t, "10.200.0.1"), 1);
  EXPECT_EQ(Lookup(t, "::ffff:10.200.0.1"), 0);
  EXPECT_EQ(t.EntriesFor(1), std::vector<netx::Prefix>{P("10.0.0.0/8")});
  // Bit 33 is the top bit of the third group: 7fff has it clear and matches, 8000 has it set and
  // does not.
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
  // Lies under peer 1's /24 and shows through only once that is removed.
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
  // Families and lengths are mixed so that a result sorted by address, by length or by family
  // would fail.
  for (auto p : {"10.0.0.3/32", "fd00::/64", "10.0.0.1/32", "0.0.0.0/0"}) t.Insert(P(p), 1);
  std::vector<netx::Prefix> want = {P("10.0.0.3/32"), P("fd00::/64"), P("10.0.0.1/32"), P("0.0.0.0/0")};
  EXPECT_EQ(t.EntriesFor(1), want);
}

// Random inserts, removals and lookups against a plain list searched
// linearly: same owner for every address, same entries for every owner.
TEST(AllowedIpsTest, MatchesALinearReferenceUnderRandomChanges) {
  struct Ref {
    std::vector<std::pair<netx::Prefix, int>> entries;  // in insertion order
    int Lookup(const netx::Addr& a) const {
      // Starting at -1 lets a /0 entry, with 0 bits, beat having no match; owner 0 is left when
      // nothing contains the address.
      int best = 0, best_bits = -1;
      for (const auto& [p, owner] : entries) {
        if (p.Contains(a) && p.bits() > best_bits) best = owner, best_bits = p.bits();
      }
      return best;
    }
    std::vector<netx::Prefix> EntriesFor(int owner) const {
      std::vector<netx::Prefix> out;
      for (const auto& [p, o] : entries) {
        if (o == owner) out.push_back(p);
      }
      return out;
    }
  };
  // The fixed seed makes a failing step number reproducible.
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Few distinct prefixes and lengths, so that changes collide often.
  auto random_addr = [&](bool v6) {
    if (!v6) {
      // The third byte is 0, 64, 128 or 192, so addresses differ in just the two bits that
      // separate a /18 from a /16.
      std::array<uint8_t, 4> b = {10, static_cast<uint8_t>(pick(4)), static_cast<uint8_t>(pick(4) << 6),
                                  static_cast<uint8_t>(pick(256))};
      return netx::Addr::From4(b);
    }
    std::array<uint8_t, 16> b{};
    b[0] = 0xfd;
    b[1] = static_cast<uint8_t>(pick(4));
    b[7] = static_cast<uint8_t>(pick(4) << 6);
    b[15] = static_cast<uint8_t>(pick(256));
    return netx::Addr::From16(b);
  };
  auto random_prefix = [&] {
    bool v6 = pick(2) == 1;
    static constexpr int kLens4[] = {0, 8, 10, 16, 18, 24, 26, 32};
    static constexpr int kLens6[] = {0, 8, 16, 58, 64, 120, 128};
    int bits = v6 ? kLens6[pick(7)] : kLens4[pick(8)];
    return netx::Prefix::From(random_addr(v6), bits).Masked();
  };
  Table t;
  Ref ref;
  for (int step = 0; step < 20000; step++) {
    int owner = 1 + pick(6);
    switch (pick(10)) {
      case 0: {  // everything of one owner
        t.RemoveByPeer(owner);
        std::erase_if(ref.entries, [&](const auto& e) { return e.second == owner; });
        break;
      }
      case 1:
      case 2: {
        netx::Prefix p = random_prefix();
        t.Remove(p, owner);
        std::erase_if(ref.entries, [&](const auto& e) { return e.first == p && e.second == owner; });
        break;
      }
      default: {
        netx::Prefix p = random_prefix();
        t.Insert(p, owner);
        // A new prefix goes to the end, and so does one that changes owner; inserting it again for
        // the same owner keeps its place.
        auto it = std::find_if(ref.entries.begin(), ref.entries.end(), [&](const auto& e) { return e.first == p; });
        if (it == ref.entries.end()) {
          ref.entries.emplace_back(p, owner);
        } else if (it->second != owner) {
          ref.entries.erase(it);
          ref.entries.emplace_back(p, owner);
        }
      }
    }
    ASSERT_EQ(t.size(), ref.entries.size()) << "step " << step;
    for (int i = 0; i < 8; i++) {
      netx::Addr a = random_addr(pick(2) == 1);
      ASSERT_EQ(t.Lookup(a), ref.Lookup(a)) << a.String() << " at step " << step;
    }
    if (step % 50 == 0) {
      for (int o = 1; o <= 6; o++)
        ASSERT_EQ(t.EntriesFor(o), ref.EntriesFor(o)) << "owner " << o << " at step " << step;
    }
  }
}

}  // namespace
}  // namespace kavri::wireguard
