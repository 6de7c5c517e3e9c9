// TUN segmentation offloads done in userspace: the virtio-net header that
// precedes every packet on a TUN device opened with IFF_VNET_HDR, splitting
// the TCP and UDP super-packets the kernel hands us (TSO, USO) into the
// packets a peer expects, completing checksums the kernel left partial, and
// coalescing runs of received TCP segments (or UDP datagrams) into one
// super-packet per write.
//
// Everything here works on caller-owned byte buffers: no I/O, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kavri::wireguard::offload {

// The kernel's struct virtio_net_hdr as TUN uses it with a header size of
// 10 (TUNSETVNETHDRSZ): every field little-endian.
inline constexpr size_t kVirtioNetHdrLen = 10;
inline constexpr uint8_t kFlagNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE
inline constexpr uint8_t kGsoTcpV4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr uint8_t kGsoTcpV6 = 4;       // VIRTIO_NET_HDR_GSO_TCPV6
inline constexpr uint8_t kGsoUdpL4 = 5;       // VIRTIO_NET_HDR_GSO_UDP_L4
inline constexpr uint8_t kGsoEcn = 0x80;      // VIRTIO_NET_HDR_GSO_ECN

struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};

// False when `in` is shorter than the header.
bool ParseVirtioNetHdr(std::span<const uint8_t> in, VirtioNetHdr* out);
void WriteVirtioNetHdr(const VirtioNetHdr& h, uint8_t out[kVirtioNetHdrLen]);

// The Internet checksum's running sum: add byte ranges in order (each range
// but the last of even length), then Fold. Bytes are summed in the host's
// order and the folded value is stored back the same way, so the result is
// right on either byte order.
uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum);
uint16_t ChecksumFold(uint64_t sum);
// The pseudo-header of TCP or UDP over IPv4 (addresses 4 bytes each) or
// IPv6 (16 bytes each) for an L4 length of `l4_len`.
uint64_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto, uint32_t l4_len);

// Why a packet read from the device was dropped.
enum class SegmentError {
  kNone = 0,
  kShort,             // shorter than its headers
  kBadNetworkHeader,  // version, header length, fragment, or protocol not the GSO type's
  kBadChecksumSpot,   // csum_start/csum_offset outside the packet or not at the L4 checksum
  kBadGsoType,        // a GSO type we never asked for
  kZeroGsoSize,
  kTooManySegments,
  kNoPayload,
};

// Most segments one super-packet may yield: the smallest segment size Linux
// sends (48 bytes) into 64 KiB gives fewer.
inline constexpr size_t kMaxSegments = 1400;

// A checked packet read from the device (after its virtio-net header) and
// the plan for cutting it into plain IP packets. A packet without GSO is
// one "segment": itself, with its checksum completed if the kernel left it
// partial.
class Segmenter {
 public:
  // Checks `packet` against `hdr`. The packet must stay unchanged and alive
  // while segments are taken from it.
  SegmentError Prepare(const VirtioNetHdr& hdr, std::span<const uint8_t> packet);
  size_t count() const { return count_; }
  // The length of segment i (< count()).
  size_t SegmentLength(size_t i) const;
  // Writes segment i (< count()) to the front of `out`; returns its length,
  // or 0 when `out` is too small.
  size_t Write(size_t i, std::span<uint8_t> out) const;

 private:
  std::span<const uint8_t> packet_;
  size_t count_ = 0;
  uint8_t kind_ = kGsoNone;  // kGsoTcpV4/kGsoTcpV6/kGsoUdpL4 or kGsoNone
  bool ipv6_ = false;
  bool needs_csum_ = false;
  size_t ip_len_ = 0;   // network header length, IPv6 options included
  size_t hdr_len_ = 0;  // network + transport header length
  size_t gso_size_ = 0;
  uint16_t csum_start_ = 0;
  uint16_t csum_offset_ = 0;
};

// Plans the writes of a batch of IP packets to a TUN device with virtio-net
// headers: consecutive segments of one TCP stream (and, if asked, datagrams
// of one UDP flow) become one super-packet, which the kernel takes as if a
// NIC had coalesced it; everything else goes alone behind a zero header.
// Packets of one flow keep their order; flows interleaved in the batch may
// come out grouped.
class Coalescer {
 public:
  static constexpr size_t kMaxPackets = 128;                           // per Plan
  static constexpr size_t kMaxPerGroup = 64;                           // packets in one super-packet
  static constexpr size_t kMaxHeaderLen = kVirtioNetHdrLen + 40 + 60;  // + IPv6 + TCP with options

  // `udp`: merge UDP datagrams too (GSO_UDP_L4), for kernels that know USO.
  explicit Coalescer(bool udp = false) : udp_(udp) {}

  // Plans the first min(packets.size(), kMaxPackets) packets; returns how
  // many it took. Packets must stay alive and unchanged until the writes
  // are done.
  size_t Plan(std::span<const std::span<const uint8_t>> packets);
  // Writes in order: each is a gather list whose parts, concatenated, are
  // the virtio-net header and one packet or super-packet.
  size_t writes() const { return nwrites_; }
  std::span<const std::span<const uint8_t>> Write(size_t w) const;
  // The indices of the packets write w carries, in order (for writing them
  // one by one should the device refuse the super-packet).
  std::span<const uint16_t> Members(size_t w) const;

 private:
  // A TCP segment or UDP datagram that could join a super-packet.
  struct Segment {
    bool ipv6 = false;
    bool udp = false;
    uint8_t ip_len = 0;
    uint8_t hdr_len = 0;  // network + transport header
    uint16_t payload = 0;
    uint32_t seq = 0;  // TCP only
    bool psh = false;  // TCP only
  };
  struct Group {
    uint16_t first = 0;  // packet indices
    uint16_t last = 0;
    uint16_t count = 0;
    uint16_t gso_size = 0;
    uint32_t next_seq = 0;
    uint32_t bytes = 0;  // headers + every payload
    Segment head;
    bool open = false;     // more segments may join
    bool checked = false;  // the first packet's checksum was verified
    bool psh = false;      // the last segment carries PSH
  };
  static constexpr size_t kOpenFlows = 8;  // flows followed at once

  enum class Kind {
    kOther,      // nothing we merge, or too short to tell its flow
    kAlone,      // of a flow we merge, but must go alone (flags, no data, IP options...)
    kCandidate,  // may join a super-packet
  };
  // Fills s->ipv6, s->udp and s->ip_len for kAlone, all of s for a
  // candidate.
  Kind Parse(std::span<const uint8_t> p, Segment* s) const;
  bool SameFlow(const Group& g, std::span<const uint8_t> p, const Segment& s) const;
  bool CanAppend(const Group& g, std::span<const uint8_t> p, const Segment& s) const;
  void Close(size_t g);
  void Finish();

  const bool udp_;
  std::span<const std::span<const uint8_t>> packets_;
  Group groups_[kMaxPackets];
  size_t ngroups_ = 0;
  uint16_t open_[kOpenFlows];  // groups still open, oldest first
  size_t nopen_ = 0;
  int16_t next_in_group_[kMaxPackets];  // the next packet of the same group, or -1
  // Write w's parts are parts_[write_start_[w] .. write_start_[w + 1]).
  uint16_t write_start_[kMaxPackets + 1];
  size_t nwrites_ = 0;
  std::span<const uint8_t> parts_[2 * kMaxPackets];
  uint16_t members_[kMaxPackets];  // packet indices in write order
  uint16_t member_start_[kMaxPackets + 1];
  uint8_t headers_[kMaxPackets / 2][kMaxHeaderLen];
};

}  // namespace kavri::wireguard::offload
