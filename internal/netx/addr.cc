#include "internal/netx/addr.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/fnv.h"
#include "internal/base/quote.h"
#include "internal/base/strconv.h"

namespace kavri::netx {

namespace {

using base::Error;
using base::Quote;

// `at` is the unread rest of the input at the point of failure; when it is empty the "(at ...)"
// part is left out.
Error ParseAddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + Quote(at) + ")";
  return Error::New(std::move(text));
}

// From4 writes these 12 bytes and Is4In6 tests for them, so both must use the same constant.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Reads "a.b.c.d" in s (part of the input `in`, for error texts) into out.
base::Status ParseIPv4Fields(std::string_view in, std::string_view s, uint8_t* out) {
  // An octet is stored only when the dot after it is reached, or after the loop for the last one.
  // On failure, out may already hold the earlier octets, so callers must drop it.
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A digit after a lone 0 is refused: "0" passes, "01" does not.
      if (digits == 1 && val == 0) return base::Fail(ParseAddrError(in, "IPv4 field has octet with leading zero"));
      val = val * 10 + (c - '0');
      digits++;
      // Checking after each digit keeps val at 2559 or less, so a long run of digits cannot
      // overflow it.
      if (val > 255) return base::Fail(ParseAddrError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      // Catches a dot at the start, at the end or right after another dot. "1.2.3." therefore
      // reports a missing digit, not a short address.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return base::Fail(ParseAddrError(in, "IPv4 field must have at least one digit", s.substr(i)));
      }
      if (pos == 3) return base::Fail(ParseAddrError(in, "IPv4 address too long"));
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return base::Fail(ParseAddrError(in, "unexpected character", s.substr(i)));
    }
  }
  // Empty input also ends here, with pos still 0.
  if (pos < 3) return base::Fail(ParseAddrError(in, "IPv4 address too short"));
  out[3] = static_cast<uint8_t>(val);
  return base::Ok();
}

// Fills ip from the left, two bytes per group, and notes in `ellipsis` the byte index where "::"
// stood. Only at the end, when the number of bytes read is known, is the part after "::" moved to
// the right end.
base::Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The first '%' ends the address, so a later '%' belongs to the zone.
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return base::Fail(ParseAddrError(in, "zone must be a non-empty string"));
  }
  std::array<uint8_t, 16> ip = {};
  int ellipsis = -1;
  // A leading "::" is taken here because the loop expects each round to start with a hex digit; a
  // single leading ':' fails there.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::IPv6Unspecified().WithZone(zone);
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); off++) {
      char c = s[off];
      int h;
      if (c >= '0' && c <= '9') {
        h = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        h = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        h = c - 'A' + 10;
      } else {
        break;
      }
      // Stops at the fifth digit, which keeps acc within 16 bits.
      if (off > 3) return base::Fail(ParseAddrError(in, "each group must have 4 or less digits", s));
      acc = (acc << 4) + h;
    }
    if (off == 0) {
      return base::Fail(ParseAddrError(in, "each colon-separated field must have at least one digit", s));
    }
    // The digits just scanned as hex were really the first decimal octet. s has not been advanced
    // yet, so the IPv4 reader gets the field from its start and must use up all the rest.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return base::Fail(
            ParseAddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return base::Fail(
            ParseAddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      if (auto st = ParseIPv4Fields(in, s, &ip[i]); !st) return base::Fail(st.error());
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return base::Fail(ParseAddrError(in, "unexpected character, want colon", s));
    if (s.size() == 1) return base::Fail(ParseAddrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    // A second ':' right after the separator is a "::". The address may end there, as in "1::", so
    // the loop stops before it would demand another group.
    if (s[0] == ':') {
      if (ellipsis >= 0) return base::Fail(ParseAddrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Reached with text left once 16 bytes are full, as with a ninth group.
  if (!s.empty()) return base::Fail(ParseAddrError(in, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return base::Fail(ParseAddrError(in, "address string too short"));
    int n = 16 - i;
    // For "1::2", i is 4, ellipsis 2 and n 12: bytes 2-3 move to 14-15, then bytes 2-13 are
    // zeroed. Going from the last byte down keeps overlapping moves from overwriting bytes not yet
    // copied.
    for (int j = i - 1; j >= ellipsis; j--) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; j++) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return base::Fail(ParseAddrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return Addr::From16(ip).WithZone(zone);
}

// v must fit 16 bits: four digits and the terminator then fit buf, and n equals the length
// written.
void AppendHex16(std::string& out, unsigned v) {
  char buf[8];
  int n = std::snprintf(buf, sizeof buf, "%x", v);
  out.append(buf, n);
}

void AppendDotted(std::string& out, const uint8_t* b) {
  for (int k = 0; k < 4; k++) {
    if (k) out += '.';
    out += std::to_string(b[k]);
  }
}

// Being noreturn, it lets the MustParse methods read their result right after the check.
[[noreturn]] void MustFail(const Error& err) {
  std::fprintf(stderr, "netx: %s\n", err.text().c_str());
  std::abort();
}

// Whether the first `bits` bits of a and b agree.
bool SameBits(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int offset, int bits) {
  // Counting starts at `offset`, which is 96 for IPv4 to skip the mapped prefix. With bits 0
  // nothing is compared and the answer is true, which is how /0 matches its whole family.
  for (int k = 0; k < bits; k++) {
    int bit = offset + k;
    int byte = bit / 8;
    // Bit 0 is the top bit of byte 0, so bit 9 is mask 0x40 in byte 1.
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((a[byte] & mask) != (b[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Addr

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  Addr a;
  a.family_ = 4;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.ip_.begin());
  std::copy(b.begin(), b.end(), a.ip_.begin() + 12);
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.family_ = 6;
  a.ip_ = b;
  return a;
}

Addr Addr::IPv6Loopback() {
  std::array<uint8_t, 16> b = {};
  b[15] = 1;
  return From16(b);
}

base::Result<Addr> Addr::Parse(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      std::array<uint8_t, 4> f;
      if (auto st = ParseIPv4Fields(s, s, f.data()); !st) return base::Fail(st.error());
      return From4(f);
    }
    if (c == ':') return ParseIPv6(s);
    if (c == '%') return base::Fail(ParseAddrError(s, "missing IPv6 address"));
  }
  return base::Fail(ParseAddrError(s, "unable to parse IP"));
}

Addr Addr::MustParse(std::string_view s) {
  auto r = Parse(s);
  if (!r) MustFail(r.error());
  return *r;
}

bool Addr::Is4In6() const {
  return family_ == 6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip_.begin());
}

// An empty zone removes the present one; Prefix::From relies on that.
Addr Addr::WithZone(std::string_view zone) const {
  Addr a = *this;
  if (family_ == 6) a.zone_ = std::string(zone);
  return a;
}

// A zone on a mapped address is lost, since From4 starts from an address without one.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({ip_[12], ip_[13], ip_[14], ip_[15]});
}

std::array<uint8_t, 4> Addr::As4() const {
  if (family_ != 4 && !Is4In6()) return {};
  return {ip_[12], ip_[13], ip_[14], ip_[15]};
}

// Only the bytes are compared, so a zone does not change the answer; IsLoopback works the same
// way.
bool Addr::IsUnspecified() const {
  Addr u = Unmap();
  if (u.Is4()) return u.As4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  return u.Is6() && u.ip_ == std::array<uint8_t, 16>{};
}

bool Addr::IsLoopback() const {
  Addr u = Unmap();
  if (u.Is4()) return u.ip_[12] == 127;
  return u.Is6() && u.ip_ == IPv6Loopback().ip_;
}

bool Addr::IsPrivate() const {
  Addr u = Unmap();
  if (u.Is4()) {
    const uint8_t* b = &u.ip_[12];
    // Masking with 0xf0 leaves 16 for second bytes 16 to 31, which is the 172.16/12 range.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Dropping the lowest bit accepts both fc and fd as the first byte, hence /7.
  return u.Is6() && (u.ip_[0] & 0xfe) == 0xfc;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr u = Unmap();
  if (u.Is4()) return u.ip_[12] == 169 && u.ip_[13] == 254;
  // A /10 covers all of the first byte and the top two bits of the second: fe80 to febf.
  return u.Is6() && u.ip_[0] == 0xfe && (u.ip_[1] & 0xc0) == 0x80;
}

bool Addr::IsMulticast() const {
  Addr u = Unmap();
  if (u.Is4()) return (u.ip_[12] & 0xf0) == 0xe0;
  return u.Is6() && u.ip_[0] == 0xff;
}

// Private addresses count as global here. The validity test must come first, because an invalid
// address answers false to each class test below and would otherwise pass as global.
bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  Addr u = Unmap();
  if (u.Is4() && u.As4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !u.IsUnspecified() && !u.IsLoopback() && !u.IsMulticast() && !u.IsLinkLocalUnicast();
}

std::string Addr::String() const {
  std::string out;
  if (family_ == 0) return "invalid IP";
  if (family_ == 4) {
    AppendDotted(out, &ip_[12]);
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    AppendDotted(out, &ip_[12]);
  } else {
    // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): g < 8
    auto group = [&](int g) { return (unsigned(ip_[2 * g]) << 8) | ip_[2 * g + 1]; };
    // The first longest run of two or more zero groups becomes "::".
    int zero_start = -1, zero_len = 0;
    for (int g = 0; g < 8; g++) {
      int e = g;
      while (e < 8 && group(e) == 0) e++;
      // The strict > keeps the first of two equally long runs, and the minimum of 2 leaves a
      // single zero group written as "0".
      if (e - g >= 2 && e - g > zero_len) {
        zero_start = g;
        zero_len = e - g;
      }
    }
    for (int g = 0; g < 8; g++) {
      if (g == zero_start) {
        out += "::";
        // The loop's own g++ makes up the last step, so the next round starts at the group after
        // the run.
        g += zero_len - 1;
        continue;
      }
      // "::" already ends in a colon, so the group after it gets none. Without a run, zero_start +
      // zero_len is -1, which matches no g.
      if (g > 0 && g != zero_start + zero_len) out += ':';
      AppendHex16(out, group(g));
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

// Covers the same three fields that == compares, so equal addresses hash alike. The family is
// needed to separate an IPv4 address from its mapped twin, whose bytes are identical.
size_t Addr::Hash() const { return static_cast<size_t>(base::Fnv64a().U64(family_).Bytes(ip_).Text(zone_).Sum()); }

std::strong_ordering Addr::operator<=>(const Addr& o) const {
  // Lengths 0, 32 and 128 give the order invalid, IPv4, IPv6.
  if (auto c = BitLen() <=> o.BitLen(); c != 0) return c;
  if (auto c = ip_ <=> o.ip_; c != 0) return c;
  return zone_ <=> o.zone_;
}

// ---------------------------------------------------------------------------
// AddrPort

base::Result<AddrPort> AddrPort::Parse(std::string_view s) {
  // The last colon splits off the port, so "::1:53" becomes "::1" and "53" and is then refused by
  // the bracket rule below.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return base::Failf("not an ip:port");
  std::string_view ip = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (ip.empty()) return base::Failf("no IP");
  if (port.empty()) return base::Failf("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return base::Failf("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  // The port is checked before the address, so text with both wrong reports the port. Values above
  // 65535 fail here, which makes the cast at the end lossless.
  auto p = base::ParseUint(port, 10, 16);
  if (!p) return base::Failf("invalid port {} parsing {}", Quote(port), Quote(s));
  auto a = Addr::Parse(ip);
  if (!a) return base::Fail(a.error());
  if (v6 && a->Is4()) {
    return base::Failf("invalid ip:port {}, square brackets can only be used with IPv6 addresses", Quote(s));
  }
  // A mapped address is IPv6 and needs brackets too; String writes them for it.
  if (!v6 && a->Is6()) {
    return base::Failf("invalid ip:port {}, IPv6 addresses must be surrounded by square brackets", Quote(s));
  }
  return AddrPort(*a, static_cast<uint16_t>(*p));
}

AddrPort AddrPort::MustParse(std::string_view s) {
  auto r = Parse(s);
  if (!r) MustFail(r.error());
  return *r;
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  if (addr_.Is4()) return addr_.String() + ":" + std::to_string(port_);
  return "[" + addr_.String() + "]:" + std::to_string(port_);
}

std::strong_ordering AddrPort::operator<=>(const AddrPort& o) const {
  if (auto c = addr_ <=> o.addr_; c != 0) return c;
  return port_ <=> o.port_;
}

// ---------------------------------------------------------------------------
// Prefix

Prefix Prefix::From(const Addr& addr, int bits) {
  Prefix p;
  // An invalid address has BitLen 0, so the range test alone would let it through with bits 0.
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return p;
  p.addr_ = addr.WithZone("");
  p.bits_ = bits;
  return p;
}

base::Result<Prefix> Prefix::Parse(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return base::Fail(Error::New("netip.ParsePrefix(" + Quote(s) + "): " + std::string(why)));
  };
  // Splitting at the last slash keeps "/64" out of a zone, so "fe80::1%eth0/64" gets the zone
  // error.
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto a = Addr::Parse(s.substr(0, slash));
  if (!a) return fail(a.error().text());
  if (a->Is6() && !a->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits_text = s.substr(slash + 1);
  // Longer lengths must start with 1-9, which refuses "08" and "+8" before Atoi sees them. A
  // single character goes straight to Atoi, so "0" stays valid.
  if (bits_text.size() > 1 && (bits_text[0] < '1' || bits_text[0] > '9')) {
    return fail("bad bits after slash: " + Quote(bits_text));
  }
  auto bits = base::Atoi(bits_text);
  if (!bits) return fail("bad bits after slash: " + Quote(bits_text));
  if (*bits < 0 || *bits > a->BitLen()) return fail("prefix length out of range");
  return From(*a, static_cast<int>(*bits));
}

Prefix Prefix::MustParse(std::string_view s) {
  auto r = Parse(s);
  if (!r) MustFail(r.error());
  return *r;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  std::array<uint8_t, 16> b = addr_.As16();
  int offset = addr_.Is4() ? 96 : 0;
  for (int bit = offset + bits_; bit < 128; bit++) b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  Prefix p;
  p.addr_ = addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
  p.bits_ = bits_;
  return p;
}

bool Prefix::Contains(const Addr& a) const {
  // The BitLen comparison is needed because As16 gives an IPv4 address and its mapped form the
  // same bytes.
  if (!IsValid() || !a.IsValid() || !a.Zone().empty() || a.BitLen() != addr_.BitLen()) return false;
  int offset = addr_.Is4() ? 96 : 0;
  return SameBits(addr_.As16(), a.As16(), offset, bits_);
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.BitLen() != o.addr_.BitLen()) return false;
  int offset = addr_.Is4() ? 96 : 0;
  // Two prefixes either nest or are disjoint, so comparing up to the shorter length is enough: /8
  // against /16 looks at 8 bits.
  return SameBits(addr_.As16(), o.addr_.As16(), offset, std::min(bits_, o.bits_));
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

std::strong_ordering Prefix::operator<=>(const Prefix& o) const {
  if (auto c = addr_ <=> o.addr_; c != 0) return c;
  // For the same address the shorter prefix sorts first. Addresses are compared unmasked.
  return bits_ <=> o.bits_;
}

// ---------------------------------------------------------------------------
// host:port

base::Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto addr_error = [&](std::string_view why) {
    std::string text(why);
    // Empty input gives the bare reason, without the "address ...:" part.
    if (!hostport.empty()) text = "address " + std::string(hostport) + ": " + text;
    return base::Fail(Error::New(std::move(text)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  size_t i = hostport.rfind(':');
  // Empty input leaves here, so hostport[0] below exists.
  if (i == std::string_view::npos) return addr_error(kMissingPort);
  HostPort out;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_error("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_error(kMissingPort);
    // The closing bracket must sit directly before the last colon. If not, the character after it
    // picks the message: "[::1]:80:90" has too many colons, "[::1]x:80" lacks a port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addr_error(kTooManyColons);
      return addr_error(kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    // The searches below skip the brackets already accepted and refuse any further one, in the
    // port as well.
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    // An IPv6 host without brackets ends here, since its other colons remain in the host part.
    if (out.host.find(':') != std::string::npos) return addr_error(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return addr_error("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addr_error("unexpected ']' in address");
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

// Pass the host without brackets; one that already has them would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string JoinHostPort(std::string_view host, uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

}  // namespace kavri::netx
