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
      DropFromOwner(prefix, it->second);
      it->second = owner;
    }
    t.used[prefix.bits()] = true;
    by_owner_[owner].push_back(prefix);
    size_++;
  }

  // Removes `prefix` when `owner` owns it.
  void Remove(const netx::Prefix& given, const T& owner) {
    const netx::Prefix prefix = given.Masked();
    Table& t = TableFor(prefix.addr());
    auto& m = t.by_len[prefix.bits()];
    auto it = m.find(KeyOf(prefix.addr(), prefix.bits()));
    if (it == m.end() || !(it->second == owner)) return;
    Erase(prefix);
    DropFromOwner(prefix, owner);
  }

  // Removes every prefix `owner` owns; costs what the owner has, not what
  // the table holds.
  void RemoveByPeer(const T& owner) {
    auto it = by_owner_.find(owner);
    if (it == by_owner_.end()) return;
    for (const netx::Prefix& p : it->second) Erase(p);
    size_ -= it->second.size();
    by_owner_.erase(it);
  }

  // `addr` holds 4 bytes for IPv4 (family 4) or 16 for IPv6 (family 6),
  // as they stand in a packet's header.
  T Lookup(uint8_t family, const uint8_t* addr) const {
    const T* owner = Find(family, addr);
    return owner != nullptr ? *owner : T{};
  }
  // The same without copying the owner: null when no prefix holds `addr`;
  // valid until the table next changes.
  const T* Find(uint8_t family, const uint8_t* addr) const {
    const Table& t = family == 4 ? v4_ : v6_;
    int max = family == 4 ? 32 : 128;
    for (int len = max; len >= 0; len--) {
      if (!t.used[len]) continue;
      const auto& m = t.by_len[len];
      if (auto it = m.find(KeyOf(addr, len)); it != m.end()) return &it->second;
    }
    return nullptr;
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
    auto it = by_owner_.find(owner);
    return it == by_owner_.end() ? std::vector<netx::Prefix>{} : it->second;
  }

  size_t size() const { return size_; }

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

  // Takes `prefix` out of `owner`'s list (the table entry is the caller's).
  void DropFromOwner(const netx::Prefix& prefix, const T& owner) {
    auto it = by_owner_.find(owner);
    if (it == by_owner_.end()) return;
    auto& list = it->second;
    if (auto pos = std::find(list.begin(), list.end(), prefix); pos != list.end()) {
      list.erase(pos);
      size_--;
    }
    if (list.empty()) by_owner_.erase(it);
  }

  Table v4_, v6_;
  // Each owner's prefixes in the order they were inserted.
  std::unordered_map<T, std::vector<netx::Prefix>> by_owner_;
  size_t size_ = 0;
};

}  // namespace kavri::wireguard
