#include "internal/wireguard/offload.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kavri::wireguard::offload {
namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kIpv6HopByHop = 0;
constexpr uint8_t kIpv6DestOptions = 60;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
constexpr size_t kTcpCsumOffset = 16;
constexpr size_t kUdpCsumOffset = 6;
constexpr size_t kMaxIpPacket = 65535;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Stores a folded checksum (host order, see ChecksumAdd) at p.
void PutSum(uint8_t* p, uint16_t folded) { memcpy(p, &folded, 2); }

// The final checksum of data whose checksum field was zero while summed.
// UDP reserves 0 for "no checksum"; the all-ones form of zero means the same
// to TCP, so both get it.
uint16_t Finalize(uint64_t sum) {
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(sum));
  return c == 0 ? 0xFFFF : c;
}

// The addresses of the IPv4 (ipv6=false) or IPv6 header at p.
std::span<const uint8_t> Src(const uint8_t* p, bool ipv6) { return {p + (ipv6 ? 8 : 12), size_t(ipv6 ? 16 : 4)}; }
std::span<const uint8_t> Dst(const uint8_t* p, bool ipv6) { return {p + (ipv6 ? 24 : 16), size_t(ipv6 ? 16 : 4)}; }

// True when the TCP segment or UDP datagram after `ip_len` bytes of network
// header sums right with its pseudo-header. A UDP datagram over IPv4 may
// carry no checksum (0) at all.
bool L4ChecksumValid(std::span<const uint8_t> p, bool ipv6, bool udp, size_t ip_len) {
  if (udp && !ipv6 && p[ip_len + 6] == 0 && p[ip_len + 7] == 0) return true;
  uint64_t sum = PseudoHeaderSum(Src(p.data(), ipv6), Dst(p.data(), ipv6), udp ? kProtoUdp : kProtoTcp,
                                 static_cast<uint32_t>(p.size() - ip_len));
  return ChecksumFold(ChecksumAdd(p.subspan(ip_len), sum)) == 0xFFFF;
}

const uint8_t kZeroHeader[kVirtioNetHdrLen] = {};

}  // namespace

bool ParseVirtioNetHdr(std::span<const uint8_t> in, VirtioNetHdr* out) {
  if (in.size() < kVirtioNetHdrLen) return false;
  out->flags = in[0];
  out->gso_type = in[1];
  out->hdr_len = Le16(&in[2]);
  out->gso_size = Le16(&in[4]);
  out->csum_start = Le16(&in[6]);
  out->csum_offset = Le16(&in[8]);
  return true;
}

void WriteVirtioNetHdr(const VirtioNetHdr& h, uint8_t out[kVirtioNetHdrLen]) {
  out[0] = h.flags;
  out[1] = h.gso_type;
  PutLe16(out + 2, h.hdr_len);
  PutLe16(out + 4, h.gso_size);
  PutLe16(out + 6, h.csum_start);
  PutLe16(out + 8, h.csum_offset);
}

#if defined(__x86_64__)
namespace {
// The sum of the 32-bit words of whole 32-byte runs from p on, with AVX2:
// each word's halves go into 64-bit lanes. Advances p and n past them.
__attribute__((target("avx2"))) uint64_t SumWordsAvx2(const uint8_t*& p, size_t& n) {
  const __m256i low_half = _mm256_set1_epi64x(0xFFFFFFFF);
  __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
  while (n >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    lo = _mm256_add_epi64(lo, _mm256_and_si256(v, low_half));
    hi = _mm256_add_epi64(hi, _mm256_srli_epi64(v, 32));
    p += 32;
    n -= 32;
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(lo, hi));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
}  // namespace
#endif

uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum) {
  // 32-bit words into 64-bit accumulators: 2^32 and 2^16 are both 1 modulo
  // 0xFFFF, so folding at the end gives the sum of 16-bit words.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t a = sum, b = 0, c = 0, d = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // Each lane holds at most n/32 words below 2^32: far from 2^64.
  if (avx2 && n >= 64) b = SumWordsAvx2(p, n);
#endif
  while (n >= 16) {
    uint32_t w[4];
    memcpy(w, p, 16);
    a += w[0];
    b += w[1];
    c += w[2];
    d += w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    uint32_t w;
    memcpy(&w, p, 4);
    a += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    memcpy(&w, p, 2);
    b += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const uint8_t last[2] = {p[0], 0};
    uint16_t w;
    memcpy(&w, last, 2);
    c += w;
  }
  // Each accumulator stays far below 2^63 for any buffer that fits memory
  // in a sensible time; the halves are folded before adding them up.
  auto fold32 = [](uint64_t x) { return (x & 0xFFFFFFFF) + (x >> 32); };
  return fold32(a) + fold32(b) + fold32(c) + fold32(d);
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint64_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto, uint32_t l4_len) {
  uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, proto};
  PutBe32(tail, l4_len);
  return ChecksumAdd(tail, ChecksumAdd(dst, ChecksumAdd(src, 0)));
}

SegmentError Segmenter::Prepare(const VirtioNetHdr& hdr, std::span<const uint8_t> packet) {
  packet_ = packet;
  count_ = 0;
  needs_csum_ = (hdr.flags & kFlagNeedsCsum) != 0;
  csum_start_ = hdr.csum_start;
  csum_offset_ = hdr.csum_offset;
  const uint8_t gso = hdr.gso_type & static_cast<uint8_t>(~kGsoEcn);
  const size_t size = packet.size();
  if (gso == kGsoNone) {
    if (size == 0) return SegmentError::kShort;
    if (needs_csum_ && size_t{csum_start_} + csum_offset_ + 2 > size) return SegmentError::kBadChecksumSpot;
    kind_ = kGsoNone;
    count_ = 1;
    return SegmentError::kNone;
  }
  if (gso != kGsoTcpV4 && gso != kGsoTcpV6 && gso != kGsoUdpL4) return SegmentError::kBadGsoType;
  if (hdr.gso_size == 0) return SegmentError::kZeroGsoSize;
  if (size < 1) return SegmentError::kShort;
  const bool tcp = gso != kGsoUdpL4;
  const uint8_t proto = tcp ? kProtoTcp : kProtoUdp;
  const int version = packet[0] >> 4;
  if ((gso == kGsoTcpV4 && version != 4) || (gso == kGsoTcpV6 && version != 6)) {
    return SegmentError::kBadNetworkHeader;
  }
  if (version == 4) {
    if (size < 20) return SegmentError::kShort;
    ip_len_ = size_t(packet[0] & 0x0F) * 4;
    // Fragments cannot be segmented: each piece would need its own offset.
    if (ip_len_ < 20 || packet[9] != proto || (Be16(&packet[6]) & 0x3FFF) != 0) {
      return SegmentError::kBadNetworkHeader;
    }
    if (size < ip_len_) return SegmentError::kShort;
    ipv6_ = false;
  } else if (version == 6) {
    if (size < 40) return SegmentError::kShort;
    // Hop-by-hop and destination options (forwarded traffic may carry them)
    // are repeated in every segment. A routing header would change the
    // address the checksum covers, and a fragment cannot be cut again.
    ip_len_ = 40;
    uint8_t next = packet[6];
    for (int i = 0; i < 4 && (next == kIpv6HopByHop || next == kIpv6DestOptions); i++) {
      if (size < ip_len_ + 8) return SegmentError::kShort;
      next = packet[ip_len_];
      ip_len_ += (size_t{packet[ip_len_ + 1]} + 1) * 8;
    }
    if (next != proto) return SegmentError::kBadNetworkHeader;
    if (size < ip_len_) return SegmentError::kShort;
    ipv6_ = true;
  } else {
    return SegmentError::kBadNetworkHeader;
  }
  size_t l4_len = 8;
  if (tcp) {
    if (size < ip_len_ + 20) return SegmentError::kShort;
    l4_len = size_t(packet[ip_len_ + 12] >> 4) * 4;
    if (l4_len < 20) return SegmentError::kBadNetworkHeader;
  }
  hdr_len_ = ip_len_ + l4_len;
  if (size < hdr_len_) return SegmentError::kShort;
  if (needs_csum_ && (csum_start_ != ip_len_ || csum_offset_ != (tcp ? kTcpCsumOffset : kUdpCsumOffset))) {
    return SegmentError::kBadChecksumSpot;
  }
  const size_t payload = size - hdr_len_;
  if (payload == 0) return SegmentError::kNoPayload;
  gso_size_ = hdr.gso_size;
  const size_t count = (payload + gso_size_ - 1) / gso_size_;
  if (count > kMaxSegments) return SegmentError::kTooManySegments;
  kind_ = tcp ? (ipv6_ ? kGsoTcpV6 : kGsoTcpV4) : kGsoUdpL4;
  count_ = count;
  return SegmentError::kNone;
}

size_t Segmenter::SegmentLength(size_t i) const {
  if (kind_ == kGsoNone) return packet_.size();
  const size_t payload = packet_.size() - hdr_len_;
  return hdr_len_ + std::min(gso_size_, payload - i * gso_size_);
}

size_t Segmenter::Write(size_t i, std::span<uint8_t> out) const {
  if (i >= count_) return 0;
  const size_t len = SegmentLength(i);
  if (out.size() < len) return 0;
  uint8_t* o = out.data();
  if (kind_ == kGsoNone) {
    memcpy(o, packet_.data(), len);
    if (needs_csum_) {
      // The field holds the pseudo-header's sum; the rest is ours to add.
      uint8_t* field = o + csum_start_ + csum_offset_;
      PutSum(field, Finalize(ChecksumAdd(std::span<const uint8_t>(o + csum_start_, len - csum_start_), 0)));
    }
    return len;
  }
  const size_t seg_payload = len - hdr_len_;
  memcpy(o, packet_.data(), hdr_len_);
  memcpy(o + hdr_len_, packet_.data() + hdr_len_ + i * gso_size_, seg_payload);
  if (ipv6_) {
    PutBe16(o + 4, static_cast<uint16_t>(len - 40));
  } else {
    PutBe16(o + 2, static_cast<uint16_t>(len));
    PutBe16(o + 4, static_cast<uint16_t>(Be16(o + 4) + i));
    o[10] = o[11] = 0;
    PutSum(o + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({o, ip_len_}, 0))));
  }
  uint8_t* l4 = o + ip_len_;
  const size_t l4_total = len - ip_len_;
  uint8_t proto;
  if (kind_ == kGsoUdpL4) {
    proto = kProtoUdp;
    PutBe16(l4 + 4, static_cast<uint16_t>(l4_total));
    l4[6] = l4[7] = 0;
  } else {
    proto = kProtoTcp;
    PutBe32(l4 + 4, static_cast<uint32_t>(Be32(l4 + 4) + i * gso_size_));
    if (i + 1 != count_) l4[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (i != 0) l4[13] &= static_cast<uint8_t>(~kTcpCwr);
    l4[16] = l4[17] = 0;
  }
  uint64_t sum = PseudoHeaderSum(Src(o, ipv6_), Dst(o, ipv6_), proto, static_cast<uint32_t>(l4_total));
  sum = ChecksumAdd({l4, l4_total}, sum);
  PutSum(l4 + (proto == kProtoUdp ? kUdpCsumOffset : kTcpCsumOffset), Finalize(sum));
  return len;
}

Coalescer::Kind Coalescer::Parse(std::span<const uint8_t> p, Segment* s) const {
  if (p.size() < 20) return Kind::kOther;
  size_t ip_len;
  uint8_t proto;
  bool plain_ip;  // a network header a super-packet can repeat
  if ((p[0] >> 4) == 4) {
    ip_len = size_t(p[0] & 0x0F) * 4;
    proto = p[9];
    if (ip_len < 20 || (Be16(&p[6]) & 0x1FFF) != 0) return Kind::kOther;
    // No options, not a fragment (DF allowed), header checksum right: the
    // kernel checks the rewritten header, so a broken one must not be
    // laundered by the rewrite.
    plain_ip = ip_len == 20 && Be16(&p[2]) == p.size() && (Be16(&p[6]) & 0x2000) == 0 &&
               ChecksumFold(ChecksumAdd(p.first(20), 0)) == 0xFFFF;
    s->ipv6 = false;
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40) return Kind::kOther;
    ip_len = 40;
    proto = p[6];
    plain_ip = size_t{Be16(&p[4])} + 40 == p.size();
    s->ipv6 = true;
  } else {
    return Kind::kOther;
  }
  if (proto != kProtoTcp && (proto != kProtoUdp || !udp_)) return Kind::kOther;
  s->udp = proto == kProtoUdp;
  const size_t l4_min = s->udp ? 8 : 20;
  if (p.size() < ip_len + l4_min) return Kind::kOther;
  s->ip_len = static_cast<uint8_t>(ip_len);
  const uint8_t* l4 = p.data() + ip_len;
  if (s->udp) {
    // The UDP length is the rest of the packet, and there is data.
    if (!plain_ip || Be16(l4 + 4) != p.size() - ip_len || p.size() == ip_len + 8) return Kind::kAlone;
    s->hdr_len = static_cast<uint8_t>(ip_len + 8);
    s->payload = static_cast<uint16_t>(p.size() - s->hdr_len);
    return Kind::kCandidate;
  }
  const size_t tcp_len = size_t(l4[12] >> 4) * 4;
  // Reserved bits clear, only ACK (and PSH), and data after the header.
  if (!plain_ip || tcp_len < 20 || (l4[12] & 0x0F) != 0 || ip_len + tcp_len >= p.size() ||
      (l4[13] != kTcpAck && l4[13] != (kTcpAck | kTcpPsh))) {
    return Kind::kAlone;
  }
  s->hdr_len = static_cast<uint8_t>(ip_len + tcp_len);
  s->payload = static_cast<uint16_t>(p.size() - s->hdr_len);
  s->seq = Be32(l4 + 4);
  s->psh = (l4[13] & kTcpPsh) != 0;
  return Kind::kCandidate;
}

bool Coalescer::SameFlow(const Group& g, std::span<const uint8_t> p, const Segment& s) const {
  const Segment& h = g.head;
  const uint8_t* q = packets_[g.first].data();
  if (h.ipv6 != s.ipv6 || h.udp != s.udp) return false;
  const size_t addr_at = h.ipv6 ? 8 : 12, addr_len = h.ipv6 ? 32 : 8;
  return memcmp(q + addr_at, p.data() + addr_at, addr_len) == 0 &&
         memcmp(q + h.ip_len, p.data() + s.ip_len, 4) == 0;  // ports
}

bool Coalescer::CanAppend(const Group& g, std::span<const uint8_t> p, const Segment& s) const {
  const Segment& h = g.head;
  const uint8_t* q = packets_[g.first].data();
  if (s.hdr_len != h.hdr_len || s.payload > g.gso_size || g.count >= kMaxPerGroup ||
      g.bytes + s.payload > kMaxIpPacket) {
    return false;
  }
  if (h.ipv6) {
    // Version, traffic class, flow label; hop limit.
    if (memcmp(q, p.data(), 4) != 0 || q[7] != p[7]) return false;
  } else {
    // TOS; DF; TTL.
    if (q[1] != p[1] || q[6] != p[6] || q[8] != p[8]) return false;
  }
  if (h.udp) return true;
  const uint8_t* a = q + h.ip_len;
  const uint8_t* b = p.data() + h.ip_len;
  // Next in sequence; acknowledgement, data offset, window, urgent pointer
  // and options alike; flags were checked by Parse.
  return s.seq == g.next_seq && memcmp(a + 8, b + 8, 5) == 0 && memcmp(a + 14, b + 14, 2) == 0 &&
         memcmp(a + 18, b + 18, 2) == 0 && memcmp(a + 20, b + 20, h.hdr_len - h.ip_len - 20) == 0;
}

void Coalescer::Close(size_t g) {
  groups_[g].open = false;
  size_t j = 0;
  for (size_t i = 0; i < nopen_; i++) {
    if (open_[i] != g) open_[j++] = open_[i];
  }
  nopen_ = j;
}

size_t Coalescer::Plan(std::span<const std::span<const uint8_t>> packets) {
  const size_t n = std::min(packets.size(), kMaxPackets);
  packets_ = packets.first(n);
  ngroups_ = 0;
  nopen_ = 0;
  for (size_t i = 0; i < n; i++) {
    next_in_group_[i] = -1;
    const std::span<const uint8_t> p = packets_[i];
    Segment t;
    const Kind kind = Parse(p, &t);
    int found = -1;
    if (kind != Kind::kOther) {
      for (size_t k = 0; k < nopen_; k++) {
        if (SameFlow(groups_[open_[k]], p, t)) {
          found = open_[k];
          break;
        }
      }
    }
    if (kind != Kind::kCandidate) {
      // Alone, after whatever of its flow came before it.
      if (found >= 0) Close(found);
      Group& g = groups_[ngroups_++];
      g = Group{};
      g.first = g.last = static_cast<uint16_t>(i);
      g.count = 1;
      continue;
    }
    if (found >= 0) {
      Group& g = groups_[found];
      bool joins = CanAppend(g, p, t);
      // Checksums are checked only for packets that join a super-packet:
      // the kernel trusts the one we hand it, while it still checks every
      // packet written alone.
      if (joins && !g.checked) {
        g.checked = L4ChecksumValid(packets_[g.first], g.head.ipv6, g.head.udp, g.head.ip_len);
        joins = g.checked;
      }
      if (joins && L4ChecksumValid(p, t.ipv6, t.udp, t.ip_len)) {
        next_in_group_[g.last] = static_cast<int16_t>(i);
        g.last = static_cast<uint16_t>(i);
        g.count++;
        g.next_seq = t.seq + t.payload;
        g.bytes += t.payload;
        g.psh = t.psh;
        if (t.psh || t.payload < g.gso_size || g.count >= kMaxPerGroup) Close(found);
        continue;
      }
      Close(found);
    }
    if (nopen_ == kOpenFlows) Close(open_[0]);
    Group& g = groups_[ngroups_];
    g = Group{.first = uint16_t(i),
              .last = uint16_t(i),
              .count = 1,
              .gso_size = t.payload,
              .next_seq = t.seq + t.payload,
              .bytes = static_cast<uint32_t>(p.size()),
              .head = t,
              .open = !t.psh,
              .psh = t.psh};
    if (g.open) open_[nopen_++] = static_cast<uint16_t>(ngroups_);
    ngroups_++;
  }
  Finish();
  return n;
}

void Coalescer::Finish() {
  size_t part = 0, header = 0, member = 0;
  nwrites_ = 0;
  for (size_t gi = 0; gi < ngroups_; gi++) {
    const Group& g = groups_[gi];
    member_start_[nwrites_] = static_cast<uint16_t>(member);
    write_start_[nwrites_++] = static_cast<uint16_t>(part);
    const std::span<const uint8_t> first = packets_[g.first];
    for (int i = g.first; i >= 0; i = next_in_group_[i]) members_[member++] = static_cast<uint16_t>(i);
    if (g.count == 1) {
      parts_[part++] = std::span<const uint8_t>(kZeroHeader, kVirtioNetHdrLen);
      parts_[part++] = first;
      continue;
    }
    const Segment& h = g.head;
    uint8_t* out = headers_[header++];
    VirtioNetHdr vh;
    vh.flags = kFlagNeedsCsum;
    vh.gso_type = h.udp ? kGsoUdpL4 : (h.ipv6 ? kGsoTcpV6 : kGsoTcpV4);
    vh.hdr_len = h.hdr_len;
    vh.gso_size = g.gso_size;
    vh.csum_start = h.ip_len;
    vh.csum_offset = h.udp ? kUdpCsumOffset : kTcpCsumOffset;
    WriteVirtioNetHdr(vh, out);
    uint8_t* ip = out + kVirtioNetHdrLen;
    memcpy(ip, first.data(), h.hdr_len);
    if (h.ipv6) {
      PutBe16(ip + 4, static_cast<uint16_t>(g.bytes - 40));
    } else {
      PutBe16(ip + 2, static_cast<uint16_t>(g.bytes));
      ip[10] = ip[11] = 0;
      PutSum(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({ip, h.ip_len}, 0))));
    }
    uint8_t* l4 = ip + h.ip_len;
    const uint32_t l4_len = g.bytes - h.ip_len;
    if (h.udp) {
      PutBe16(l4 + 4, static_cast<uint16_t>(l4_len));
    } else if (g.psh) {
      l4[13] |= kTcpPsh;
    }
    // A partial checksum, as a NIC that coalesced would leave it: the
    // pseudo-header's sum over the whole length, not complemented.
    PutSum(l4 + vh.csum_offset,
           ChecksumFold(PseudoHeaderSum(Src(ip, h.ipv6), Dst(ip, h.ipv6), h.udp ? kProtoUdp : kProtoTcp, l4_len)));
    parts_[part++] = std::span<const uint8_t>(out, kVirtioNetHdrLen + h.hdr_len);
    for (int i = g.first; i >= 0; i = next_in_group_[i]) parts_[part++] = packets_[i].subspan(h.hdr_len);
  }
  write_start_[nwrites_] = static_cast<uint16_t>(part);
  member_start_[nwrites_] = static_cast<uint16_t>(member);
}

std::span<const uint16_t> Coalescer::Members(size_t w) const {
  return std::span<const uint16_t>(members_ + member_start_[w], member_start_[w + 1] - member_start_[w]);
}

std::span<const std::span<const uint8_t>> Coalescer::Write(size_t w) const {
  return std::span<const std::span<const uint8_t>>(parts_ + write_start_[w], write_start_[w + 1] - write_start_[w]);
}

}  // namespace kavri::wireguard::offload
