// The TUN offload code on hostile input. The first byte picks the target:
//   even: a virtio-net header and packet as the device might hand them over,
//         cut into segments of every buffer size the input asks for;
//   odd:  a batch of packets for the coalescer, each behind a 2-byte
//         length, their IP length fields, UDP lengths, and IPv4 header, TCP
//         and UDP checksums made right so that merging is reached. A length
//         with the top bit set makes a follower instead: the previous
//         packet's headers, a TCP sequence number moved on past its
//         payload, and that many bytes of new payload. Every write must
//         parse and cut back into the packets it carries. With bit 1 of the
//         first byte set, every packet that is no follower is first shaped
//         into a segment a flow could carry (version, protocol, no
//         fragment, sane TCP flags) so that the merging rules themselves
//         get explored; bit 2 lets UDP datagrams merge too.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/wireguard/offload.h"

using namespace kavri::wireguard::offload;

namespace {

void Put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The network header length and transport protocol of p, or 0.
size_t IpLen(const std::vector<uint8_t>& p, uint8_t* proto) {
  if (p.size() < 20) return 0;
  bool v6 = (p[0] >> 4) == 6;
  if (v6 && p.size() < 40) return 0;
  *proto = v6 ? p[6] : p[9];
  size_t ip = v6 ? 40 : size_t(p[0] & 0xF) * 4;
  return ip >= 20 && ip <= p.size() ? ip : 0;
}

// Network and transport header length of a TCP or UDP packet p, or 0.
size_t HeaderLen(const std::vector<uint8_t>& p) {
  uint8_t proto = 0;
  size_t ip = IpLen(p, &proto);
  if (ip == 0) return 0;
  if (proto == 17) return p.size() >= ip + 8 ? ip + 8 : 0;
  if (proto != 6 || p.size() < ip + 20) return 0;
  size_t tcp = size_t(p[ip + 12] >> 4) * 4;
  return tcp >= 20 && ip + tcp <= p.size() ? ip + tcp : 0;
}

// Forces the fields that decide whether p is a TCP segment or UDP datagram
// at all.
void Shape(std::vector<uint8_t>& p, bool udp) {
  if (p.size() < 60) return;
  bool v6 = p[0] & 1;
  udp = udp && (p[0] & 2);
  const uint8_t proto = udp ? 17 : 6;
  size_t ip = v6 ? 40 : 20;
  if (v6) {
    p[0] = 0x60;
    p[6] = proto;
  } else {
    p[0] = 0x45;
    p[6] &= 0x40;
    p[7] = 0;
    p[9] = proto;
  }
  if (udp) return;
  // 20 to 40 bytes of TCP header, only ACK and maybe PSH.
  p[ip + 12] = static_cast<uint8_t>((5 + (p[ip + 12] >> 4) % 6) << 4);
  p[ip + 13] = static_cast<uint8_t>(0x10 | (p[ip + 13] & 0x08));
}

// Makes the IP length field, the IPv4 header checksum, the UDP length and
// the TCP or UDP checksum right where the packet's own header lengths allow
// it.
void FixChecksums(std::vector<uint8_t>& p) {
  if (p.size() > 65535) return;
  uint8_t proto = 0;
  size_t ip = IpLen(p, &proto);
  if (ip == 0) return;
  bool v6 = (p[0] >> 4) == 6;
  if (v6) {
    Put16(&p[4], p.size() - 40);
  } else {
    Put16(&p[2], p.size());
    p[10] = p[11] = 0;
    uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p.data(), ip}, 0)));
    memcpy(&p[10], &c, 2);
  }
  size_t at;
  if (proto == 6 && p.size() >= ip + 20) {
    at = ip + 16;
  } else if (proto == 17 && p.size() >= ip + 8) {
    Put16(&p[ip + 4], p.size() - ip);
    at = ip + 6;
  } else {
    return;
  }
  p[at] = p[at + 1] = 0;
  std::span<const uint8_t> src(p.data() + (v6 ? 8 : 12), v6 ? 16 : 4);
  std::span<const uint8_t> dst(p.data() + (v6 ? 24 : 16), v6 ? 16 : 4);
  uint64_t sum = PseudoHeaderSum(src, dst, proto, static_cast<uint32_t>(p.size() - ip));
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(std::span(p).subspan(ip), sum)));
  memcpy(&p[at], &c, 2);
}

void FuzzSegmenter(const uint8_t* data, size_t size) {
  VirtioNetHdr h;
  if (!ParseVirtioNetHdr({data, size}, &h)) return;
  Segmenter seg;
  if (seg.Prepare(h, {data + kVirtioNetHdrLen, size - kVirtioNetHdrLen}) != SegmentError::kNone) return;
  if (seg.count() == 0 || seg.count() > kMaxSegments) abort();
  // Exactly sized buffers, so that AddressSanitizer sees any overrun.
  for (size_t i = 0; i < seg.count(); i++) {
    size_t len = seg.SegmentLength(i);
    std::vector<uint8_t> exact(len), short_by_one(len - 1);
    if (seg.Write(i, exact) != len) abort();
    if (seg.Write(i, short_by_one) != 0) abort();
  }
}

void FuzzCoalescer(const uint8_t* data, size_t size, bool shape, bool udp) {
  std::vector<std::vector<uint8_t>> packets;
  while (size >= 2 && packets.size() < Coalescer::kMaxPackets + 4) {
    bool follower = (data[0] & 0x80) != 0;
    size_t len = std::min<size_t>(size_t(data[0] & 0x7F) << 8 | data[1], size - 2);
    size_t prev_hdr = packets.empty() ? 0 : HeaderLen(packets.back());
    if (follower && prev_hdr > 0) {
      const std::vector<uint8_t>& prev = packets.back();
      std::vector<uint8_t> p(prev.begin(), prev.begin() + long(prev_hdr));
      p.insert(p.end(), data + 2, data + 2 + len);
      uint8_t proto = 0;
      size_t ip = IpLen(p, &proto);
      if (proto == 6) {
        uint32_t seq = uint32_t(p[ip + 4]) << 24 | uint32_t(p[ip + 5]) << 16 | uint32_t(p[ip + 6]) << 8 | p[ip + 7];
        seq += static_cast<uint32_t>(prev.size() - prev_hdr);
        for (int i = 0; i < 4; i++) p[ip + 4 + size_t(i)] = static_cast<uint8_t>(seq >> (24 - 8 * i));
      }
      packets.push_back(std::move(p));
    } else {
      packets.emplace_back(data + 2, data + 2 + len);
      if (shape) Shape(packets.back(), udp);
    }
    FixChecksums(packets.back());
    data += 2 + len;
    size -= 2 + len;
  }
  std::vector<std::span<const uint8_t>> spans(packets.begin(), packets.end());
  static Coalescer* tcp_only = new Coalescer(false);
  static Coalescer* with_udp = new Coalescer(true);
  Coalescer* c = udp ? with_udp : tcp_only;
  size_t taken = c->Plan(spans);
  if (taken != std::min(spans.size(), Coalescer::kMaxPackets)) abort();
  size_t seen = 0;
  for (size_t w = 0; w < c->writes(); w++) {
    std::vector<uint8_t> all;
    for (auto part : c->Write(w)) all.insert(all.end(), part.begin(), part.end());
    auto members = c->Members(w);
    seen += members.size();
    VirtioNetHdr h;
    if (!ParseVirtioNetHdr(all, &h)) abort();
    std::span<const uint8_t> body = std::span<const uint8_t>(all).subspan(kVirtioNetHdrLen);
    if (members.size() == 1) {
      if (h.gso_type != kGsoNone || h.flags != 0) abort();
      if (body.size() != spans[members[0]].size() || memcmp(body.data(), spans[members[0]].data(), body.size()))
        abort();
      continue;
    }
    Segmenter seg;
    if (seg.Prepare(h, body) != SegmentError::kNone || seg.count() != members.size()) abort();
    // Each segment is its packet again: same length, same payload.
    for (size_t i = 0; i < members.size(); i++) {
      const auto& orig = spans[members[i]];
      std::vector<uint8_t> out(seg.SegmentLength(i));
      if (seg.Write(i, out) != orig.size()) abort();
      if (memcmp(out.data() + h.hdr_len, orig.data() + h.hdr_len, orig.size() - h.hdr_len) != 0) abort();
    }
  }
  if (seen != taken) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    FuzzSegmenter(data + 1, size - 1);
  } else {
    FuzzCoalescer(data + 1, size - 1, (data[0] & 2) != 0, (data[0] & 4) != 0);
  }
  return 0;
}
