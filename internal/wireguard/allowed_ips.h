// Cryptokey routing: which peer owns an inner address, by longest prefix
// over every peer's allowed IPs, for IPv4 and IPv6. Not thread-safe; the
// device guards it with a reader-writer lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "internal/netx/addr.h"

namespace kavri::wireguard {

// T is a copyable handle compared with == whose default value means "none"
// (the device uses shared pointers to peers).
template <typename T>
class AllowedIps {
 public:
  // Makes `owner` the owner of `prefix` (host bits are ignored), taking it
  // from any other peer.
  void Insert(const netx::Prefix& given, const T& owner) {
    const netx::Prefix prefix = given.Masked();
    Table& t = TableFor(prefix.addr());
    auto [it, inserted] = t.by_len[prefix.bits()].try_emplace(KeyOf(prefix.addr(), prefix.bits()), owner);
    if (!inserted) {
      if (it->second == owner) return;
      it->second = owner;
      std::erase_if(entries_, [&](const Entry& e) { return e.prefix == prefix; });
    }
    t.used[prefix.bits()] = true;
    entries_.push_back({prefix, owner});
  }

  // Removes `prefix` when `owner` owns it.
  void Remove(const netx::Prefix& given, const T& owner) {
    const netx::Prefix prefix = given.Masked();
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.prefix == prefix && e.owner == owner; });
    if (it == entries_.end()) return;
    Erase(prefix);
    entries_.erase(it);
  }

  void RemoveByPeer(const T& owner) {
    for (const Entry& e : entries_) {
      if (e.owner == owner) Erase(e.prefix);
    }
    std::erase_if(entries_, [&](const Entry& e) { return e.owner == owner; });
  }

  // `addr` holds 4 bytes for IPv4 (family 4) or 16 for IPv6 (family 6),
  // as they stand in a packet's header.
  T Lookup(uint8_t family, const uint8_t* addr) const {
    const Table& t = family == 4 ? v4_ : v6_;
    int max = family == 4 ? 32 : 128;
    for (int len = max; len >= 0; len--) {
      if (!t.used[len]) continue;
      const auto& m = t.by_len[len];
      if (auto it = m.find(KeyOf(addr, len)); it != m.end()) return it->second;
    }
    return T{};
  }
  T Lookup(const netx::Addr& a) const {
    if (a.Is4()) {
      auto b = a.As4();
      return Lookup(4, b.data());
    }
    auto b = a.As16();
    return Lookup(6, b.data());
  }

  // The owner's prefixes in the order they were inserted.
  std::vector<netx::Prefix> EntriesFor(const T& owner) const {
    std::vector<netx::Prefix> out;
    for (const Entry& e : entries_) {
      if (e.owner == owner) out.push_back(e.prefix);
    }
    return out;
  }

  size_t size() const { return entries_.size(); }

 private:
  struct Key {
    uint64_t hi = 0, lo = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.hi * 0x9E3779B97F4A7C15ull ^ k.lo); }
  };
  struct Table {
    std::array<std::unordered_map<Key, T, KeyHash>, 129> by_len;
    std::array<bool, 129> used{};
  };
  struct Entry {
    netx::Prefix prefix;
    T owner;
  };

  // The address masked to `len` bits, as two 64-bit words.
  static Key KeyOf(const uint8_t* addr, int len) {
    uint8_t b[16] = {};
    int full = len / 8;
    memcpy(b, addr, full);
    if (len % 8) b[full] = addr[full] & static_cast<uint8_t>(0xff << (8 - len % 8));
    Key k;
    memcpy(&k.hi, b, 8);
    memcpy(&k.lo, b + 8, 8);
    return k;
  }

  static Key KeyOf(const netx::Addr& a, int len) {
    if (a.Is4()) {
      auto b = a.As4();
      return KeyOf(b.data(), len);
    }
    auto b = a.As16();
    return KeyOf(b.data(), len);
  }

  Table& TableFor(const netx::Addr& a) { return a.Is4() ? v4_ : v6_; }

  void Erase(const netx::Prefix& p) {
    Table& t = TableFor(p.addr());
    auto& m = t.by_len[p.bits()];
    m.erase(KeyOf(p.addr(), p.bits()));
    if (m.empty()) t.used[p.bits()] = false;
  }

  Table v4_, v6_;
  std::vector<Entry> entries_;
};

}  // namespace kavri::wireguard
