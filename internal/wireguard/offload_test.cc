#include "internal/wireguard/offload.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavri::wireguard::offload {
namespace {

using Bytes = std::vector<uint8_t>;

// Checksums computed the plain way, word by word in network order, so that
// the code under test is checked against something it does not share.
uint16_t RefSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// The network header's length (IPv6 options included) and the transport
// protocol.
size_t IpLen(const Bytes& p, uint8_t* proto = nullptr) {
  if ((p[0] >> 4) == 4) {
    if (proto != nullptr) *proto = p[9];
    return size_t(p[0] & 0xF) * 4;
  }
  size_t len = 40;
  uint8_t next = p[6];
  while (next == 0 || next == 60) {
    next = p[len];
    len += (size_t(p[len + 1]) + 1) * 8;
  }
  if (proto != nullptr) *proto = next;
  return len;
}

uint32_t RefPseudo(const Bytes& p, size_t l4_len) {
  bool v6 = (p[0] >> 4) == 6;
  const uint8_t* src = p.data() + (v6 ? 8 : 12);
  size_t alen = v6 ? 16 : 4;
  uint8_t proto = 0;
  IpLen(p, &proto);
  return uint32_t(RefSum(src, 2 * alen)) + proto + uint32_t(l4_len >> 16) + uint32_t(l4_len & 0xFFFF);
}

// True when the IPv4 header checksum (if any) and the TCP or UDP checksum
// of the packet are right.
bool ChecksumsRight(const Bytes& p) {
  size_t ip = IpLen(p);
  if ((p[0] >> 4) == 4 && RefSum(p.data(), ip) != 0xFFFF) return false;
  return RefSum(p.data() + ip, p.size() - ip, RefPseudo(p, p.size() - ip)) == 0xFFFF;
}

uint16_t Get16(const Bytes& p, size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }
uint32_t Get32(const Bytes& p, size_t at) { return uint32_t(Get16(p, at)) << 16 | Get16(p, at + 2); }
void Put16(Bytes& p, size_t at, uint16_t v) {
  p[at] = uint8_t(v >> 8);
  p[at + 1] = uint8_t(v);
}
void Put32(Bytes& p, size_t at, uint32_t v) {
  Put16(p, at, uint16_t(v >> 16));
  Put16(p, at + 2, uint16_t(v));
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// A TCP or UDP packet over IPv4 or IPv6 with every checksum right.
struct Spec {
  bool v6 = false;
  bool udp = false;
  size_t payload = 100;
  uint32_t seq = 1000;
  uint32_t ack = 77;
  uint8_t flags = kAck;
  uint16_t window = 500;
  uint16_t id = 10;
  uint8_t tos = 0;
  uint8_t ttl = 64;
  uint16_t sport = 4000;
  uint8_t src_last = 1;
  size_t options = 0;     // bytes of TCP options (multiple of 4)
  size_t v6_options = 0;  // bytes of an IPv6 destination options header (multiple of 8)
  uint8_t option_fill = 1;
  uint8_t fill = 0;  // payload bytes are fill + offset
};

Bytes Make(const Spec& s) {
  size_t ip = s.v6 ? 40 + s.v6_options : 20;
  size_t l4h = s.udp ? 8 : 20 + s.options;
  Bytes p(ip + l4h + s.payload, 0);
  if (s.v6) {
    p[0] = uint8_t(0x60 | s.tos >> 4);
    p[1] = uint8_t(s.tos << 4);
    Put16(p, 4, uint16_t(p.size() - 40));
    p[6] = s.udp ? 17 : 6;
    if (s.v6_options > 0) {
      // One PadN option filling the header.
      p[40] = p[6];
      p[41] = uint8_t(s.v6_options / 8 - 1);
      p[42] = 1;
      p[43] = uint8_t(s.v6_options - 4);
      p[6] = 60;
    }
    p[7] = s.ttl;
    p[8] = 0xfd;
    p[23] = s.src_last;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    p[1] = s.tos;
    Put16(p, 2, uint16_t(p.size()));
    Put16(p, 4, s.id);
    p[6] = 0x40;  // DF
    p[8] = s.ttl;
    p[9] = s.udp ? 17 : 6;
    p[12] = 198, p[13] = 19, p[14] = 0, p[15] = s.src_last;
    p[16] = 198, p[17] = 19, p[18] = 0, p[19] = 2;
    Put16(p, 10, uint16_t(~RefSum(p.data(), 20)));
  }
  Put16(p, ip, s.sport);
  Put16(p, ip + 2, 5201);
  if (s.udp) {
    Put16(p, ip + 4, uint16_t(p.size() - ip));
  } else {
    Put32(p, ip + 4, s.seq);
    Put32(p, ip + 8, s.ack);
    p[ip + 12] = uint8_t((l4h / 4) << 4);
    p[ip + 13] = s.flags;
    Put16(p, ip + 14, s.window);
    for (size_t i = 0; i < s.options; i++) p[ip + 20 + i] = uint8_t(s.option_fill + i);
  }
  for (size_t i = 0; i < s.payload; i++) p[ip + l4h + i] = uint8_t(s.fill + i);
  size_t csum_at = ip + (s.udp ? 6 : 16);
  uint16_t c = uint16_t(~RefSum(p.data() + ip, p.size() - ip, RefPseudo(p, p.size() - ip)));
  Put16(p, csum_at, s.udp && c == 0 ? 0xFFFF : c);
  return p;
}

// A super-packet as the kernel hands it over: the headers of the first
// segment, the length of the whole, and a partial checksum.
struct Super {
  Bytes packet;
  VirtioNetHdr hdr;
};

Super MakeSuper(Spec s, uint16_t gso_size) {
  Super out;
  out.packet = Make(s);
  size_t ip = IpLen(out.packet);
  size_t l4h = s.udp ? 8 : 20 + s.options;
  size_t csum_at = ip + (s.udp ? 6 : 16);
  Put16(out.packet, csum_at, RefSum(nullptr, 0, RefPseudo(out.packet, out.packet.size() - ip)));
  out.hdr.flags = kFlagNeedsCsum;
  out.hdr.gso_type = s.udp ? kGsoUdpL4 : (s.v6 ? kGsoTcpV6 : kGsoTcpV4);
  out.hdr.hdr_len = uint16_t(ip + l4h);
  out.hdr.gso_size = gso_size;
  out.hdr.csum_start = uint16_t(ip);
  out.hdr.csum_offset = s.udp ? 6 : 16;
  return out;
}

std::vector<Bytes> SegmentAll(const Segmenter& seg) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < seg.count(); i++) {
    Bytes b(seg.SegmentLength(i));
    EXPECT_EQ(seg.Write(i, b), b.size());
    out.push_back(std::move(b));
  }
  return out;
}

TEST(VirtioNetHdrTest, FieldsAreLittleEndianInKernelOrder) {
  VirtioNetHdr h{.flags = 1,
                 .gso_type = kGsoTcpV6,
                 .hdr_len = 0x0102,
                 .gso_size = 0x0304,
                 .csum_start = 0x0506,
                 .csum_offset = 0x0708};
  uint8_t b[kVirtioNetHdrLen];
  WriteVirtioNetHdr(h, b);
  const uint8_t want[] = {1, 4, 2, 1, 4, 3, 6, 5, 8, 7};
  EXPECT_EQ(memcmp(b, want, sizeof want), 0);
  VirtioNetHdr back;
  ASSERT_TRUE(ParseVirtioNetHdr(b, &back));
  EXPECT_EQ(back.hdr_len, 0x0102);
  EXPECT_EQ(back.gso_size, 0x0304);
  EXPECT_EQ(back.csum_start, 0x0506);
  EXPECT_EQ(back.csum_offset, 0x0708);
  EXPECT_FALSE(ParseVirtioNetHdr(std::span(b, kVirtioNetHdrLen - 1), &back));
}

TEST(ChecksumTest, AgreesWithThePlainSumAtEveryLengthAndAlignment) {
  // Long enough for the vector runs, with bytes near 0xFF for the carries.
  Bytes data(1600);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i % 5 == 0 ? i * 37 + 11 : 0xFF - i % 3);
  for (size_t start : {0, 1, 3}) {
    for (size_t len = 0; len + start <= data.size(); len += 7) {
      uint16_t got = ChecksumFold(ChecksumAdd(std::span(data).subspan(start, len), 0));
      uint16_t want = RefSum(data.data() + start, len);
      // Host order in, host order out: compare as the bytes it stores.
      uint8_t b[2];
      memcpy(b, &got, 2);
      EXPECT_EQ(uint16_t(b[0] << 8 | b[1]), want) << start << "+" << len;
    }
  }
}

// Every segment carries right checksums and the fields of its place in the
// stream; together they carry the payload unchanged.
TEST(SegmenterTest, CutsSuperPacketsIntoValidSegments) {
  struct Case {
    std::string name;
    Spec spec;
    uint16_t gso_size;
    size_t want_segments;
  };
  // NOLINTBEGIN(bugprone-implicit-widening-of-multiplication-result): small constants
  const Case cases[] = {
      {"tcp4 even", {.payload = 3 * 1380}, 1380, 3},
      {"tcp4 short last, odd size", {.payload = 2 * 1377 + 5}, 1377, 3},
      {"tcp4 one segment", {.payload = 900}, 1380, 1},
      {"tcp4 fin psh cwr", {.payload = 4000, .flags = kAck | kPsh | kFin | kCwr}, 1000, 4},
      {"tcp4 sequence wraps", {.payload = 3000, .seq = 0xFFFFFC00}, 1000, 3},
      {"tcp6 options", {.v6 = true, .payload = 5000, .options = 12}, 1348, 4},
      {"tcp6 destination options", {.v6 = true, .payload = 3000, .v6_options = 16}, 1000, 3},
      {"udp4", {.udp = true, .payload = 10 * 1200}, 1200, 10},
      {"udp6 short last", {.v6 = true, .udp = true, .payload = 2500}, 1000, 3},
  };
  // NOLINTEND(bugprone-implicit-widening-of-multiplication-result)
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Super sp = MakeSuper(c.spec, c.gso_size);
    Segmenter seg;
    ASSERT_EQ(seg.Prepare(sp.hdr, sp.packet), SegmentError::kNone);
    auto segs = SegmentAll(seg);
    ASSERT_EQ(segs.size(), c.want_segments);
    size_t hdr = sp.hdr.hdr_len, ip = sp.hdr.csum_start;
    Bytes payload;
    for (size_t i = 0; i < segs.size(); i++) {
      SCOPED_TRACE(i);
      const Bytes& s = segs[i];
      bool last = i + 1 == segs.size();
      EXPECT_TRUE(ChecksumsRight(s));
      EXPECT_EQ(s.size() - hdr, last ? c.spec.payload - i * c.gso_size : c.gso_size);
      if (c.spec.v6) {
        EXPECT_EQ(Get16(s, 4), s.size() - 40);
      } else {
        EXPECT_EQ(Get16(s, 2), s.size());
        EXPECT_EQ(Get16(s, 4), c.spec.id + i);
      }
      if (c.spec.udp) {
        EXPECT_EQ(Get16(s, ip + 4), s.size() - ip);
      } else {
        EXPECT_EQ(Get32(s, ip + 4), uint32_t(c.spec.seq + i * c.gso_size));
        uint8_t want = c.spec.flags;
        if (!last) want &= uint8_t(~(kFin | kPsh));
        if (i != 0) want &= uint8_t(~kCwr);
        EXPECT_EQ(s[ip + 13], want);
        EXPECT_EQ(Get32(s, ip + 8), c.spec.ack);
      }
      payload.insert(payload.end(), s.begin() + long(hdr), s.end());
    }
    EXPECT_EQ(payload, Bytes(sp.packet.begin() + long(hdr), sp.packet.end()));
  }
}

TEST(SegmenterTest, CompletesAPartialChecksumOfAPlainPacket) {
  for (Spec spec : {Spec{}, Spec{.v6 = true, .udp = true, .payload = 333}}) {
    Super sp = MakeSuper(spec, 0);
    sp.hdr.gso_type = kGsoNone;
    Segmenter seg;
    ASSERT_EQ(seg.Prepare(sp.hdr, sp.packet), SegmentError::kNone);
    auto segs = SegmentAll(seg);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], Make(spec));
  }
  // Without the flag the packet passes untouched, checksum and all.
  Bytes odd = Make({.payload = 7});
  odd[30] ^= 0xFF;
  Segmenter seg;
  ASSERT_EQ(seg.Prepare(VirtioNetHdr{}, odd), SegmentError::kNone);
  EXPECT_EQ(SegmentAll(seg), std::vector<Bytes>{odd});
}

TEST(SegmenterTest, RefusesWhatItCannotCutSafely) {
  struct Case {
    std::string name;
    std::function<void(Super&)> mutate;
    SegmentError want;
  };
  const Case cases[] = {
      {"gso size 0", [](Super& s) { s.hdr.gso_size = 0; }, SegmentError::kZeroGsoSize},
      {"udp fragmentation offload", [](Super& s) { s.hdr.gso_type = 3; }, SegmentError::kBadGsoType},
      {"tcp6 type on ipv4", [](Super& s) { s.hdr.gso_type = kGsoTcpV6; }, SegmentError::kBadNetworkHeader},
      {"udp type on tcp", [](Super& s) { s.hdr.gso_type = kGsoUdpL4; }, SegmentError::kBadNetworkHeader},
      {"ipv4 fragment", [](Super& s) { s.packet[6] |= 0x20; }, SegmentError::kBadNetworkHeader},
      {"ipv4 header length 4", [](Super& s) { s.packet[0] = 0x44; }, SegmentError::kBadNetworkHeader},
      {"ipv4 header past the end", [](Super& s) { s.packet.resize(19); }, SegmentError::kShort},
      {"tcp header cut", [](Super& s) { s.packet.resize(30); }, SegmentError::kShort},
      {"tcp data offset past the end",
       [](Super& s) {
         s.packet.resize(40);
         s.packet[32] = 0xF0;
       },
       SegmentError::kShort},
      {"tcp data offset 4", [](Super& s) { s.packet[32] = 0x40; }, SegmentError::kBadNetworkHeader},
      {"no payload", [](Super& s) { s.packet.resize(40); }, SegmentError::kNoPayload},
      {"csum start not at tcp", [](Super& s) { s.hdr.csum_start = 60000; }, SegmentError::kBadChecksumSpot},
      {"csum offset not tcp's", [](Super& s) { s.hdr.csum_offset = 6; }, SegmentError::kBadChecksumSpot},
      {"too many segments", [](Super& s) { s.hdr.gso_size = 1; }, SegmentError::kTooManySegments},
      {"empty", [](Super& s) { s.packet.clear(); }, SegmentError::kShort},
      {"ipv6 routing header",
       [](Super& s) {
         s = MakeSuper({.v6 = true, .payload = 3000, .v6_options = 8}, 1000);
         s.packet[6] = 43;
       },
       SegmentError::kBadNetworkHeader},
      {"ipv6 options past the end",
       [](Super& s) {
         s = MakeSuper({.v6 = true, .payload = 300, .v6_options = 8}, 100);
         s.packet[41] = 255;  // 2 KiB of options
       },
       SegmentError::kShort},
      {"plain, csum start past the end",
       [](Super& s) {
         s.hdr.gso_type = kGsoNone;
         s.hdr.csum_start = uint16_t(s.packet.size());
         s.hdr.csum_offset = 0;
       },
       SegmentError::kBadChecksumSpot},
      {"plain, csum field past the end",
       [](Super& s) {
         s.hdr.gso_type = kGsoNone;
         s.hdr.csum_start = uint16_t(s.packet.size() - 20);
         s.hdr.csum_offset = 19;
       },
       SegmentError::kBadChecksumSpot},
  };
  for (const auto& c : cases) {
    Super sp = MakeSuper({.payload = 3000}, 1000);
    c.mutate(sp);
    Segmenter seg;
    EXPECT_EQ(seg.Prepare(sp.hdr, sp.packet), c.want) << c.name;
    EXPECT_EQ(seg.count(), 0u) << c.name;
  }
  // A segment never runs past a buffer too small for it.
  Super sp = MakeSuper({.payload = 3000}, 1000);
  Segmenter seg;
  ASSERT_EQ(seg.Prepare(sp.hdr, sp.packet), SegmentError::kNone);
  Bytes small(seg.SegmentLength(0) - 1, 0xEE);
  EXPECT_EQ(seg.Write(0, small), 0u);
  EXPECT_EQ(small, Bytes(small.size(), 0xEE));
  Bytes big(2000);
  EXPECT_EQ(seg.Write(3, big), 0u);
}

// What the coalescer writes, as the kernel would read it: each write's parts
// joined, the header parsed off, and super-packets cut again.
struct Written {
  VirtioNetHdr hdr;
  Bytes packet;  // as written, after the header
  std::vector<Bytes> segments;
};

std::vector<Written> PlanAndRead(const std::vector<Bytes>& packets, size_t* taken = nullptr, bool udp = false) {
  std::vector<std::span<const uint8_t>> spans(packets.begin(), packets.end());
  auto c = std::make_unique<Coalescer>(udp);
  size_t n = c->Plan(spans);
  if (taken != nullptr) *taken = n;
  std::vector<Written> out;
  for (size_t w = 0; w < c->writes(); w++) {
    Bytes all;
    for (auto part : c->Write(w)) all.insert(all.end(), part.begin(), part.end());
    Written wr;
    EXPECT_TRUE(ParseVirtioNetHdr(all, &wr.hdr));
    wr.packet.assign(all.begin() + kVirtioNetHdrLen, all.end());
    Segmenter seg;
    EXPECT_EQ(seg.Prepare(wr.hdr, wr.packet), SegmentError::kNone);
    wr.segments = SegmentAll(seg);
    // The members named for the write are the packets it carries.
    auto members = c->Members(w);
    EXPECT_EQ(members.size(), wr.segments.size());
    for (size_t i = 0; i < members.size() && i < wr.segments.size(); i++) {
      EXPECT_EQ(packets[members[i]], wr.segments[i]);
    }
    out.push_back(std::move(wr));
  }
  return out;
}

// A run of one stream: `n` segments of `size` bytes, PSH on the last.
std::vector<Bytes> StreamRun(Spec s, size_t n, size_t size, bool psh_last = true) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; i++) {
    Spec t = s;
    t.payload = size;
    t.seq = s.seq + uint32_t(i * size);
    t.id = uint16_t(s.id + i);
    t.fill = uint8_t(i);
    if (psh_last && i + 1 == n) t.flags |= kPsh;
    out.push_back(Make(t));
  }
  return out;
}

TEST(CoalescerTest, SuperPacketsCutBackIntoTheOriginalPackets) {
  // Two TCP streams interleaved, a UDP datagram and a SYN among them.
  auto a = StreamRun({.payload = 0, .options = 12}, 5, 1348);
  auto b = StreamRun({.v6 = true, .seq = 9, .sport = 4001}, 4, 1000);
  Bytes udp = Make({.udp = true, .payload = 500});
  Bytes syn = Make({.payload = 0, .flags = kSyn, .sport = 4002});
  std::vector<Bytes> in = {a[0], b[0], a[1], udp, b[1], a[2], syn, b[2], a[3], b[3], a[4]};
  auto out = PlanAndRead(in);
  ASSERT_EQ(out.size(), 4u);
  // In the order of each write's first packet.
  EXPECT_EQ(out[0].segments, a);
  EXPECT_EQ(out[1].segments, b);
  EXPECT_EQ(out[2].segments, std::vector<Bytes>{udp});
  EXPECT_EQ(out[3].segments, std::vector<Bytes>{syn});
  for (int i : {0, 1}) {
    const Written& w = out[size_t(i)];
    bool v6 = i == 1;
    EXPECT_EQ(w.hdr.flags, kFlagNeedsCsum);
    EXPECT_EQ(w.hdr.gso_type, v6 ? kGsoTcpV6 : kGsoTcpV4);
    EXPECT_EQ(w.hdr.gso_size, v6 ? 1000 : 1348);
    EXPECT_EQ(w.hdr.hdr_len, v6 ? 60 : 52);
    EXPECT_EQ(w.hdr.csum_start, v6 ? 40 : 20);
    EXPECT_EQ(w.hdr.csum_offset, 16);
    // The super-packet itself is well formed once its checksum is
    // completed the way the kernel does it.
    Bytes full = w.packet;
    size_t at = w.hdr.csum_start + w.hdr.csum_offset;
    Put16(full, at, uint16_t(~RefSum(full.data() + w.hdr.csum_start, full.size() - w.hdr.csum_start)));
    EXPECT_TRUE(ChecksumsRight(full));
    EXPECT_EQ(full[w.hdr.csum_start + 13], kAck | kPsh);
  }
  // Lone packets go out as they came, behind a zero header.
  for (int i : {2, 3}) {
    EXPECT_EQ(out[size_t(i)].hdr.gso_type, kGsoNone);
    EXPECT_EQ(out[size_t(i)].hdr.flags, 0);
  }
}

TEST(CoalescerTest, MergesDatagramsOfOneUdpFlowWhenAsked) {
  auto x = StreamRun({.udp = true}, 4, 1200, false);
  x.back() = Make({.udp = true, .payload = 700, .id = 13, .fill = 3});  // a shorter last one
  auto y = StreamRun({.v6 = true, .udp = true, .sport = 4001}, 3, 1000, false);
  Bytes tcp = Make({});
  std::vector<Bytes> in = {x[0], y[0], x[1], tcp, y[1], x[2], y[2], x[3]};
  auto out = PlanAndRead(in, nullptr, /*udp=*/true);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].segments, x);
  EXPECT_EQ(out[1].segments, y);
  EXPECT_EQ(out[2].segments, std::vector<Bytes>{tcp});
  for (int i : {0, 1}) {
    const Written& w = out[size_t(i)];
    EXPECT_EQ(w.hdr.gso_type, kGsoUdpL4);
    EXPECT_EQ(w.hdr.gso_size, i == 0 ? 1200 : 1000);
    EXPECT_EQ(w.hdr.csum_offset, 6);
    Bytes full = w.packet;
    size_t at = w.hdr.csum_start + w.hdr.csum_offset;
    EXPECT_EQ(Get16(full, w.hdr.csum_start + 4), full.size() - w.hdr.csum_start);
    Put16(full, at, uint16_t(~RefSum(full.data() + w.hdr.csum_start, full.size() - w.hdr.csum_start)));
    EXPECT_TRUE(ChecksumsRight(full));
  }
  // Without USO datagrams go alone; a larger one after a smaller, or one
  // with a wrong checksum, does not join.
  EXPECT_EQ(PlanAndRead(x).size(), x.size());
  Bytes bad = x[1];
  bad[40] ^= 1;
  for (const auto& pair : {std::vector<Bytes>{x[3], x[0]}, std::vector<Bytes>{x[0], bad}}) {
    EXPECT_EQ(PlanAndRead(pair, nullptr, true).size(), 2u);
  }
}

// Pairs of packets of one stream that must not share a super-packet: both
// come out alone and unchanged, in order.
TEST(CoalescerTest, KeepsApartWhatTheKernelCouldNotTreatAsOne) {
  struct Case {
    std::string name;
    Spec second;  // changes from the first's follower
    std::function<void(Bytes& first, Bytes& second)> mutate = nullptr;
  };
  const Spec first{.payload = 1000};
  Spec next = first;
  next.seq = first.seq + 1000;
  next.id = 11;
  auto with = [&](auto f) {
    Spec s = next;
    f(s);
    return s;
  };
  // Unchanged, the two do merge.
  ASSERT_EQ(PlanAndRead({Make(first), Make(next)}).size(), 1u);
  const Case cases[] = {
      {"sequence gap", with([](Spec& s) { s.seq += 1; })},
      {"other ack", with([](Spec& s) { s.ack += 1; })},
      {"other window", with([](Spec& s) { s.window += 1; })},
      {"other options", with([](Spec& s) { s.options = 4; })},
      {"other tos (ECN mark)", with([](Spec& s) { s.tos = 3; })},
      {"other ttl", with([](Spec& s) { s.ttl = 63; })},
      {"syn", with([](Spec& s) { s.flags = kSyn | kAck; })},
      {"fin", with([](Spec& s) { s.flags = kFin | kAck; })},
      {"no ack flag", with([](Spec& s) { s.flags = 0; })},
      {"larger second", with([](Spec& s) { s.payload = 1001; })},
      {"other stream", with([](Spec& s) { s.sport = 4444; })},
      {"over 64 KiB", next,
       [](Bytes& a, Bytes& b) {
         // Two 40000-byte segments.
         Spec s{.payload = 40000};
         a = Make(s);
         s.seq += 40000;
         s.id++;
         b = Make(s);
       }},
      {"psh on the first", next, [](Bytes& a, Bytes&) { a = Make({.payload = 1000, .flags = kAck | kPsh}); }},
      {"bad tcp checksum on the second", next, [](Bytes&, Bytes& b) { b[50] ^= 1; }},
      {"bad tcp checksum on the first", next, [](Bytes& a, Bytes&) { a[50] ^= 1; }},
      {"bad ipv4 header checksum", next, [](Bytes&, Bytes& b) { b[10] ^= 1; }},
      {"ipv4 options", next,
       [](Bytes&, Bytes& b) {
         // A 24-byte header: a NOP-padded option word.
         b.insert(b.begin() + 20, {1, 1, 1, 0});
         b[0] = 0x46;
         Put16(b, 2, uint16_t(b.size()));
         Put16(b, 10, 0);
         Put16(b, 10, uint16_t(~RefSum(b.data(), 24)));
       }},
      {"ipv4 length field short of the packet", next, [](Bytes&, Bytes& b) { b.push_back(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes a = Make(first), b = Make(c.second);
    if (c.mutate) c.mutate(a, b);
    auto out = PlanAndRead({a, b});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].packet, a);
    EXPECT_EQ(out[1].packet, b);
    EXPECT_EQ(out[0].hdr.gso_type, kGsoNone);
    EXPECT_EQ(out[1].hdr.gso_type, kGsoNone);
  }
}

TEST(CoalescerTest, KeepsEachStreamInOrderAndWithinItsLimits) {
  // A packet of the stream that cannot join ends the run: what follows it
  // starts a new one, so nothing of the stream is written before it.
  auto run = StreamRun({}, 4, 1000, false);
  Bytes pure_ack = Make({.payload = 0, .seq = 3000});
  auto out = PlanAndRead({run[0], run[1], pure_ack, run[2], run[3]});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].segments, (std::vector<Bytes>{run[0], run[1]}));
  EXPECT_EQ(out[1].segments, std::vector<Bytes>{pure_ack});
  EXPECT_EQ(out[2].segments, (std::vector<Bytes>{run[2], run[3]}));

  // A smaller segment ends a run too.
  auto shorter = StreamRun({}, 3, 1000, false);
  shorter[1] = Make({.payload = 500, .seq = 2000, .id = 11, .fill = 1});
  shorter[2] = Make({.payload = 1000, .seq = 2500, .id = 12, .fill = 2});
  out = PlanAndRead(shorter);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].segments.size(), 2u);

  // At most 64 packets in one super-packet, and at most 128 per plan.
  auto many = StreamRun({.payload = 0}, 140, 100, false);
  size_t taken = 0;
  out = PlanAndRead(many, &taken);
  EXPECT_EQ(taken, Coalescer::kMaxPackets);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].segments.size(), 64u);
  EXPECT_EQ(out[1].segments.size(), 64u);
  EXPECT_EQ(out[1].segments.front(), many[64]);

  // More streams than it follows at once: all still arrive, each in order.
  std::vector<Bytes> streams, in;
  std::vector<std::vector<Bytes>> runs;
  for (uint16_t s = 0; s < 12; s++) runs.push_back(StreamRun({.sport = uint16_t(5000 + s)}, 3, 700, false));
  for (size_t i = 0; i < 3; i++) {
    for (auto& r : runs) in.push_back(r[i]);
  }
  out = PlanAndRead(in);
  std::vector<std::vector<Bytes>> got(runs.size());
  for (const auto& w : out) {
    for (const auto& seg : w.segments) got[Get16(seg, 20) - 5000].push_back(seg);
  }
  for (size_t s = 0; s < runs.size(); s++) EXPECT_EQ(got[s], runs[s]) << s;
}

}  // namespace
}  // namespace kavri::wireguard::offload
