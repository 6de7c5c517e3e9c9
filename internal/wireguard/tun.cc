#include "internal/wireguard/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Older kernel headers lack the UDP segmentation offload bits.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace kavri::wireguard {
namespace {

// The largest packet the kernel hands over with offloads, after its header.
constexpr size_t kReadBufferSize = offload::kVirtioNetHdrLen + 65535;

// Opens /dev/net/tun and attaches it to `name`; fills `actual` with the
// name the kernel gave.
base::Result<int> OpenTun(const std::string& name, bool vnet_hdr, std::string* actual) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::PathError("open", "/dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (vnet_hdr ? IFF_VNET_HDR : 0);
  memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::SyscallError("ioctl TUNSETIFF", err));
  }
  *actual = std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  return fd;
}

base::Status SetMtu(const std::string& name, int mtu) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return base::Fail(base::SyscallError("socket", errno));
  ifreq mreq{};
  memcpy(mreq.ifr_name, name.data(), name.size());
  mreq.ifr_mtu = mtu;
  int rc = ioctl(sock, SIOCSIFMTU, &mreq);
  int err = errno;
  ::close(sock);
  if (rc != 0) return base::Fail(base::SyscallError("ioctl SIOCSIFMTU", err));
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<LinuxTun>> LinuxTun::Create(const std::string& name, int mtu, TunOptions options) {
  if (name.size() >= IFNAMSIZ) return base::Failf("interface name too long: {:?}", name);
  std::string actual;
  int fd = -1;
  Offload offload = Offload::kNone;
  if (options.offloads) {
    auto opened = OpenTun(name, /*vnet_hdr=*/true, &actual);
    if (opened) {
      fd = *opened;
      int hdr_size = static_cast<int>(offload::kVirtioNetHdrLen);
      unsigned base_flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      if (ioctl(fd, TUNSETVNETHDRSZ, &hdr_size) == 0) {
        if (ioctl(fd, TUNSETOFFLOAD, base_flags | TUN_F_USO4 | TUN_F_USO6) == 0) {
          offload = Offload::kTsoUso;
        } else if (ioctl(fd, TUNSETOFFLOAD, base_flags) == 0) {
          offload = Offload::kTso;
        }
      }
      if (offload == Offload::kNone) {
        // The header would only cost bytes: start again without it. The
        // interface is not persistent, so closing removes it.
        ::close(fd);
        fd = -1;
      }
    }
  }
  if (fd < 0) {
    auto opened = OpenTun(name, /*vnet_hdr=*/false, &actual);
    if (!opened) return base::Fail(opened.error());
    fd = *opened;
  }
  if (auto st = SetMtu(actual, mtu); !st) {
    ::close(fd);
    return base::Fail(st.error());
  }
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, std::move(actual), mtu, offload));
}

LinuxTun::LinuxTun(int fd, std::string name, int mtu, Offload offload)
    : fd_(fd), name_(std::move(name)), mtu_(mtu), offload_(offload) {
  // Not value-initialised: pages are touched only when packets use them.
  if (offload_ != Offload::kNone) read_buf_.reset(new uint8_t[kReadBufferSize]);
}

LinuxTun::~LinuxTun() { fd_.Close(); }

std::string_view LinuxTun::Offloads() const {
  switch (offload_) {
    case Offload::kTsoUso:
      return "tso4 tso6 uso4 uso6";
    case Offload::kTso:
      return "tso4 tso6";
    case Offload::kNone:
      break;
  }
  return "none";
}

base::Result<size_t> LinuxTun::Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  const size_t want = std::min(bufs.size(), sizes.size());
  if (want == 0) return base::Failf("tun read: no buffers");
  const bool segmented = offload_ != Offload::kNone;
  std::unique_lock lock(read_mu_, std::defer_lock);
  if (segmented) lock.lock();
  for (;;) {
    auto use = fd_.Acquire();
    if (!use) return base::Fail(base::kErrClosed);
    if (drained_.exchange(false, std::memory_order_relaxed) && !(segmented && next_segment_ < segmenter_.count())) {
      if (fd_.Wait(use, POLLIN, -1) == SharedFd::WaitResult::kClosed) return base::Fail(base::kErrClosed);
    }
    size_t n = 0;
    bool empty = false;
    while (n < want) {
      if (segmented && next_segment_ < segmenter_.count()) {
        size_t len = bufs[n].size() > offset ? segmenter_.Write(next_segment_, bufs[n].subspan(offset)) : 0;
        if (len == 0) {
          // Segments larger than the caller's buffers: the rest of this
          // super-packet cannot be delivered.
          next_segment_ = segmenter_.count();
          continue;
        }
        sizes[n++] = len;
        next_segment_++;
        continue;
      }
      // Without offloads packets go straight into the caller's buffers.
      ssize_t r = segmented ? ::read(use.fd(), read_buf_.get(), kReadBufferSize)
                            : ::read(use.fd(), bufs[n].data() + offset, bufs[n].size() - offset);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          empty = true;
          break;
        }
        if (n > 0) break;
        if (errno == EBADFD) return base::Fail(base::kErrClosed);
        return base::Fail(base::SyscallError("read tun", errno));
      }
      if (!segmented) {
        sizes[n++] = static_cast<size_t>(r);
        continue;
      }
      offload::VirtioNetHdr hdr;
      std::span<const uint8_t> got(read_buf_.get(), static_cast<size_t>(r));
      next_segment_ = 0;
      // A packet the kernel described in a way we cannot follow is dropped,
      // as a router drops a malformed frame.
      if (!offload::ParseVirtioNetHdr(got, &hdr) ||
          segmenter_.Prepare(hdr, got.subspan(offload::kVirtioNetHdrLen)) != offload::SegmentError::kNone) {
        segmenter_ = offload::Segmenter();
      }
    }
    if (n > 0) {
      drained_.store(empty, std::memory_order_relaxed);
      return n;
    }
    if (fd_.Wait(use, POLLIN, -1) == SharedFd::WaitResult::kClosed) return base::Fail(base::kErrClosed);
  }
}

base::Status LinuxTun::Write(std::span<const std::span<const uint8_t>> packets) {
  if (offload_ != Offload::kNone) return WriteCoalesced(packets);
  auto use = fd_.Acquire();
  if (!use) return base::Fail(base::kErrClosed);
  for (const auto& p : packets) {
    for (;;) {
      ssize_t w = ::write(use.fd(), p.data(), p.size());
      if (w < 0 && errno == EINTR) continue;
      // A full queue (EAGAIN) or a packet the kernel refuses drops that
      // packet only, like any router would.
      break;
    }
  }
  return base::Ok();
}

namespace {

// One write(2) of the concatenated parts; the errno, or 0.
int WriteParts(int fd, std::span<const std::span<const uint8_t>> parts) {
  iovec iov[offload::Coalescer::kMaxPerGroup + 1];
  size_t n = std::min(parts.size(), std::size(iov));
  for (size_t i = 0; i < n; i++) iov[i] = {const_cast<uint8_t*>(parts[i].data()), parts[i].size()};
  for (;;) {
    if (::writev(fd, iov, static_cast<int>(n)) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

base::Status LinuxTun::WriteCoalesced(std::span<const std::span<const uint8_t>> packets) {
  auto use = fd_.Acquire();
  if (!use) return base::Fail(base::kErrClosed);
  static const uint8_t kZeroHeader[offload::kVirtioNetHdrLen] = {};
  const bool coalesce = coalesce_.load(std::memory_order_relaxed);
  if (!coalesce) {
    for (const auto& p : packets) {
      std::span<const uint8_t> parts[2] = {kZeroHeader, p};
      (void)WriteParts(use.fd(), parts);
    }
    return base::Ok();
  }
  offload::Coalescer plan(/*udp=*/offload_ == Offload::kTsoUso);
  for (size_t done = 0; done < packets.size();) {
    std::span<const std::span<const uint8_t>> rest = packets.subspan(done);
    done += plan.Plan(rest);
    for (size_t w = 0; w < plan.writes(); w++) {
      int err = WriteParts(use.fd(), plan.Write(w));
      auto members = plan.Members(w);
      // A lone packet refused is dropped; a super-packet refused as
      // invalid goes again as its packets, and no more are made.
      if (err != EINVAL || members.size() == 1) continue;
      coalesce_.store(false, std::memory_order_relaxed);
      for (uint16_t i : members) {
        std::span<const uint8_t> parts[2] = {kZeroHeader, rest[i]};
        (void)WriteParts(use.fd(), parts);
      }
    }
  }
  return base::Ok();
}

base::Result<std::string> LinuxTun::Name() const {
  if (fd_.closed()) return base::Fail(base::kErrClosed);
  return name_;
}

base::Status LinuxTun::Close() {
  fd_.Close();
  return base::Ok();
}

}  // namespace kavri::wireguard
