// IP addresses, address-port pairs and prefixes as values, with the text
// forms used on the wire, in files and in logs: IPv6 compressed in lower
// case, IPv4-mapped addresses shown as "::ffff:a.b.c.d", zones after "%",
// ports after brackets. Compare parsed values, never texts.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace kavri::netx {

class Prefix;

// An IPv4 or IPv6 address (IPv6 with an optional zone), or the invalid
// zero value. An IPv4-mapped IPv6 address is IPv6 and differs from the
// IPv4 address it maps; Unmap converts.
class Addr {
 public:
  // The invalid address ("invalid IP").
  Addr() = default;

  static Addr From4(const std::array<uint8_t, 4>& b);
  // An IPv6 address (a mapped IPv4 address stays IPv6).
  static Addr From16(const std::array<uint8_t, 16>& b);
  // "1.2.3.4", "2001:db8::1", "fe80::1%eth0", "::ffff:1.2.3.4". Errors read
  // `ParseAddr("host"): unable to parse IP`.
  static base::Result<Addr> Parse(std::string_view s);
  // For constants known to be good; aborts the process on bad text.
  static Addr MustParse(std::string_view s);

  static Addr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static Addr IPv6Unspecified() { return From16({}); }
  static Addr IPv6Loopback();

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  bool Is4In6() const;
  // 32, 128, or 0 when invalid.
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }

  const std::string& Zone() const { return zone_; }
  // The same address with this zone (IPv6 only; ignored for others).
  Addr WithZone(std::string_view zone) const;
  // A mapped IPv4 address as plain IPv4; anything else unchanged.
  Addr Unmap() const;

  // The four bytes of an IPv4 address (zeros for others).
  std::array<uint8_t, 4> As4() const;
  // The 16-byte form; IPv4 as mapped.
  std::array<uint8_t, 16> As16() const { return ip_; }

  // Classes of addresses (a mapped IPv4 address is judged as IPv4).
  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  bool IsGlobalUnicast() const;

  // "invalid IP" for the zero value.
  std::string String() const;

  // Order: invalid, then IPv4, then IPv6; by bytes; then by zone.
  std::strong_ordering operator<=>(const Addr& o) const;
  bool operator==(const Addr& o) const = default;

  size_t Hash() const;

 private:
  uint8_t family_ = 0;               // 0 invalid, 4, 6
  std::array<uint8_t, 16> ip_ = {};  // IPv4 kept as ::ffff:a.b.c.d
  std::string zone_;
};

// An address and a port. The zero value is invalid ("invalid AddrPort").
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  // "1.2.3.4:51820", "[::1]:53", "[fe80::1%eth0]:53": a literal address and
  // a decimal port 0-65535; no host names. Errors: "not an ip:port",
  // "no port", "no IP", `invalid port "x" parsing "…"`, and the bracket
  // rules `invalid ip:port "::1:53", IPv6 addresses must be surrounded by
  // square brackets`.
  static base::Result<AddrPort> Parse(std::string_view s);
  static AddrPort MustParse(std::string_view s);

  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  std::string String() const;

  std::strong_ordering operator<=>(const AddrPort& o) const;
  bool operator==(const AddrPort& o) const = default;

  size_t Hash() const { return addr_.Hash() * 31 + port_; }

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

// An address with a prefix length. The address is kept as given (unmasked:
// "10.1.2.3/8" stays so); Masked clears the host bits. Zones are not
// allowed. The zero value is invalid ("invalid Prefix").
class Prefix {
 public:
  Prefix() = default;
  // Invalid when bits is outside 0..addr.BitLen(); a zone is dropped.
  static Prefix From(const Addr& addr, int bits);
  // "10.0.0.0/8", "fd5e:9a2c:4b71:1::/64". A bare address, a zone, /33 on
  // IPv4 and leading zeros or signs in the length are errors
  // (`netip.ParsePrefix("1.2.3.4"): no '/'`).
  static base::Result<Prefix> Parse(std::string_view s);
  static Prefix MustParse(std::string_view s);

  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0 && addr_.IsValid(); }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }

  Prefix Masked() const;
  // True when a is in the prefix. Families must match: a mapped IPv4
  // address is not inside an IPv4 prefix (Unmap first where wanted), and
  // an address with a zone is inside no prefix.
  bool Contains(const Addr& a) const;
  // True when the two prefixes share any address.
  bool Overlaps(const Prefix& o) const;

  std::string String() const;

  std::strong_ordering operator<=>(const Prefix& o) const;
  bool operator==(const Prefix& o) const = default;

  size_t Hash() const { return addr_.Hash() * 31 + static_cast<size_t>(bits_ + 1); }

 private:
  Addr addr_;
  int bits_ = -1;
};

struct HostPort {
  std::string host;
  std::string port;
  bool operator==(const HostPort&) const = default;
};

// Splits "host:port", "[v6]:port" or ":port"; the port may be a name.
// Errors: "address ::1: too many colons in address", "address 1.2.3.4:
// missing port in address".
base::Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", with a host containing ':' put in brackets: "[::1]:53".
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace kavri::netx

// Hash keys for unordered containers, and "{}" in fmt prints the text form.
template <>
struct std::hash<kavri::netx::Addr> {
  size_t operator()(const kavri::netx::Addr& a) const { return a.Hash(); }
};
template <>
struct std::hash<kavri::netx::AddrPort> {
  size_t operator()(const kavri::netx::AddrPort& a) const { return a.Hash(); }
};
template <>
struct std::hash<kavri::netx::Prefix> {
  size_t operator()(const kavri::netx::Prefix& p) const { return p.Hash(); }
};

template <>
struct fmt::formatter<kavri::netx::Addr> : fmt::formatter<std::string_view> {
  auto format(const kavri::netx::Addr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<kavri::netx::AddrPort> : fmt::formatter<std::string_view> {
  auto format(const kavri::netx::AddrPort& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<kavri::netx::Prefix> : fmt::formatter<std::string_view> {
  auto format(const kavri::netx::Prefix& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
