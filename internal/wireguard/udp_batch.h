// Batched datagram I/O on one UDP socket with the kernel's segmentation
// offloads: a send packs runs of equal-sized buffers into one UDP_SEGMENT
// (GSO) message each and hands several of them to one sendmmsg; a receive
// reads coalesced UDP_GRO datagrams with recvmmsg and splits them back into
// the datagrams the peer sent. Both fall back to one datagram per message
// where the kernel or the route lacks the offload.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/wireguard/bind.h"
#include "internal/wireguard/fd.h"

namespace kavri::wireguard {

// Which offloads a socket uses. GSO can be switched off later by a send the
// kernel refused; GRO is decided once, when the socket is set up.
class UdpOffloads {
 public:
  struct Options {
    bool gso = true;
    bool gro = true;
  };
  // Enables what `want` asks for and the kernel offers on `fd` (a UDP
  // socket, before any datagram is read).
  static UdpOffloads Setup(int fd, Options want);

  bool gso() const { return gso_.load(std::memory_order_relaxed); }
  bool gro() const { return gro_; }
  void DisableGso() { gso_.store(false, std::memory_order_relaxed); }

  UdpOffloads() = default;
  UdpOffloads(const UdpOffloads& o) : gso_(o.gso()), gro_(o.gro_) {}
  UdpOffloads& operator=(const UdpOffloads& o) {
    gso_.store(o.gso(), std::memory_order_relaxed);
    gro_ = o.gro_;
    return *this;
  }

 private:
  std::atomic<bool> gso_{false};
  bool gro_ = false;
};

// Most segments the kernel takes in one GSO send, and most bytes of payload
// we put in one.
inline constexpr size_t kMaxGsoSegments = 64;
inline constexpr size_t kMaxGsoBytes = 65000;

// Sends `bufs` in order to `dst`, one datagram each, on the descriptor of
// `use` (from `fd`). Waits up to `wait_ms` for room when the socket buffer
// is full. A GSO send the kernel refuses (no checksum offload on the route's
// device, no support) is sent again without GSO and turns GSO off for the
// socket; one whose segments exceed the path's MTU is sent again one
// datagram per buffer, with GSO left on. The error is the failed call's errno (kErrClosed once `fd` closes);
// buffers before it were sent.
base::Status UdpSendBatch(SharedFd& fd, const SharedFd::Use& use, UdpOffloads& offloads, const sockaddr* dst,
                          socklen_t dst_len, std::span<const std::span<const uint8_t>> bufs, int wait_ms);

// Makes the endpoint of a sender; null drops the datagram.
using UdpEndpointFactory = std::function<EndpointPtr(const sockaddr_storage& sa, socklen_t len)>;

// Looks at each datagram (each segment of a coalesced one) before it is
// handed out, on the receiving task, with its sender's endpoint; true takes
// it out of the stream (a socket shared with other protocols hands theirs
// off here).
using UdpDivert = std::function<bool(std::span<const uint8_t> datagram, const EndpointPtr& from)>;

// The receive side of one socket for one receiving task (not shared between
// tasks). With GRO it owns a few 64 KiB buffers, reads coalesced datagrams
// into them and copies each segment into a buffer of the caller; segments
// that do not fit in one call are handed out by the next, in order. Without
// GRO datagrams go straight into the caller's buffers. Datagrams the divert
// hook takes leave no gap: the ones after them move up.
class UdpReceiver {
 public:
  static constexpr size_t kMaxBatch = 64;   // datagrams per recvmmsg without GRO
  static constexpr size_t kGroBuffers = 8;  // coalesced datagrams per recvmmsg
  static constexpr size_t kGroBufferSize = 65536;

  UdpReceiver(std::shared_ptr<SharedFd> fd, const UdpOffloads& offloads, UdpEndpointFactory make_endpoint,
              UdpDivert divert = nullptr);

  // The receive function of the bind interface: blocks until at least one
  // datagram is there; base::kErrClosed once the descriptor is closed.
  base::Result<size_t> Receive(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps);

 private:
  // A coalesced datagram read but not yet handed out in full.
  struct Pending {
    size_t len = 0;      // bytes in the buffer
    size_t segment = 0;  // segment size; the last one may be shorter
    size_t offset = 0;   // first byte not yet handed out
    EndpointPtr ep;
  };
  EndpointPtr Sender(const sockaddr_storage& sa, socklen_t len);
  size_t Drain(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps);
  base::Result<size_t> ReceiveDirect(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                     std::span<EndpointPtr> eps);
  base::Status ReadCoalesced();
  // recvmmsg into `msgs`, waiting while nothing is there.
  base::Result<size_t> RecvMany(mmsghdr* msgs, size_t n);

  std::shared_ptr<SharedFd> fd_;
  bool gro_;
  UdpEndpointFactory make_endpoint_;
  UdpDivert divert_;
  // The last sender's endpoint, so that a steady stream from one peer costs
  // no allocation per datagram.
  sockaddr_storage last_sa_{};
  socklen_t last_len_ = 0;
  EndpointPtr last_ep_;
  // The last recvmmsg got fewer datagrams than it asked for, so the queue
  // was empty: the next one waits for the socket to be readable first
  // rather than making a call that would only say "nothing yet".
  bool drained_ = false;
  // GRO only: the buffers (one allocation) and what they hold.
  std::vector<uint8_t> storage_;
  Pending pending_[kGroBuffers];
  size_t next_ = 0;   // first pending entry with bytes left
  size_t count_ = 0;  // entries filled by the last read
};

}  // namespace kavri::wireguard
