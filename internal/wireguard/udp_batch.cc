#include "internal/wireguard/udp_batch.h"

#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavri::wireguard {
namespace {

// Messages per sendmmsg, and iovec entries over all of them (a GSO message
// takes one entry per segment).
constexpr size_t kSendMsgs = 64;
constexpr size_t kSendIovs = 256;

// Room for one control message carrying a 16-bit segment size (send) or an
// int segment size (receive).
union SegmentCmsg {
  char buf[CMSG_SPACE(sizeof(int))];
  cmsghdr align;
};

// The errors with which a kernel refuses GSO on a socket: EIO when the
// route's device cannot checksum the segments, EINVAL when the socket's
// settings rule it out (and, before 6.x kernels, also for the case below),
// ENOPROTOOPT where the option is unknown.
bool GsoRefused(int err) { return err == EIO || err == EINVAL || err == ENOPROTOOPT; }

}  // namespace

UdpOffloads UdpOffloads::Setup(int fd, Options want) {
  UdpOffloads o;
  if (want.gso) {
    int v = 0;
    socklen_t len = sizeof v;
    o.gso_.store(::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) == 0, std::memory_order_relaxed);
  }
  if (want.gro) {
    int on = 1;
    o.gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  return o;
}

base::Status UdpSendBatch(SharedFd& fd, const SharedFd::Use& use, UdpOffloads& offloads, const sockaddr* dst,
                          socklen_t dst_len, std::span<const std::span<const uint8_t>> bufs, int wait_ms) {
  mmsghdr msgs[kSendMsgs];
  iovec iov[kSendIovs];
  SegmentCmsg cmsgs[kSendMsgs];
  size_t counts[kSendMsgs];  // buffers in each message
  size_t done = 0;
  // Buffers before this go one datagram each: their segments did not fit the
  // path's MTU (EMSGSIZE). Unsegmented they may still go, fragmented; GSO
  // stays on for the socket's other destinations and later sends.
  size_t plain_until = 0;
  while (done < bufs.size()) {
    size_t nmsg = 0, niov = 0, i = done;
    while (i < bufs.size() && nmsg < kSendMsgs && niov < kSendIovs) {
      const bool gso = i >= plain_until && offloads.gso();
      // A run: buffers of the run's size, the last one possibly shorter
      // (but never empty: an empty datagram cannot be a segment).
      const size_t seg = bufs[i].size();
      size_t count = 1, bytes = seg;
      if (gso && seg > 0) {
        size_t limit = std::min(kMaxGsoSegments, kSendIovs - niov);
        while (count < limit && i + count < bufs.size()) {
          size_t next = bufs[i + count].size();
          if (next == 0 || next > seg || bytes + next > kMaxGsoBytes) break;
          bytes += next;
          count++;
          if (next < seg) break;
        }
      }
      mmsghdr& m = msgs[nmsg];
      memset(&m, 0, sizeof m);
      for (size_t k = 0; k < count; k++) {
        iov[niov + k] = {const_cast<uint8_t*>(bufs[i + k].data()), bufs[i + k].size()};
      }
      m.msg_hdr.msg_iov = &iov[niov];
      m.msg_hdr.msg_iovlen = count;
      m.msg_hdr.msg_name = const_cast<sockaddr*>(dst);
      m.msg_hdr.msg_namelen = dst_len;
      if (count > 1) {
        m.msg_hdr.msg_control = cmsgs[nmsg].buf;
        m.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t size = static_cast<uint16_t>(seg);
        memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      counts[nmsg] = count;
      niov += count;
      nmsg++;
      i += count;
    }

    int sent = ::sendmmsg(use.fd(), msgs, static_cast<unsigned>(nmsg), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      for (int k = 0; k < sent; k++) done += counts[k];
      continue;
    }
    int err = sent < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    // Nothing of a refused message left; it goes again, one datagram per
    // buffer.
    if (counts[0] > 1 && err == EMSGSIZE) {
      plain_until = done + counts[0];
      continue;
    }
    if (counts[0] > 1 && GsoRefused(err)) {
      offloads.DisableGso();
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto w = fd.Wait(use, POLLOUT, wait_ms);
      if (w == SharedFd::WaitResult::kReady) continue;
      if (w == SharedFd::WaitResult::kClosed) return base::Fail(base::kErrClosed);
    }
    return base::Fail(base::Error::FromErrno(err));
  }
  return base::Ok();
}

UdpReceiver::UdpReceiver(std::shared_ptr<SharedFd> fd, const UdpOffloads& offloads, UdpEndpointFactory make_endpoint,
                         UdpDivert divert)
    : fd_(std::move(fd)), gro_(offloads.gro()), make_endpoint_(std::move(make_endpoint)), divert_(std::move(divert)) {
  if (gro_) storage_.resize(kGroBuffers * kGroBufferSize);
}

EndpointPtr UdpReceiver::Sender(const sockaddr_storage& sa, socklen_t len) {
  if (last_ep_ == nullptr || last_len_ != len || memcmp(&last_sa_, &sa, len) != 0) {
    last_ep_ = make_endpoint_(sa, len);
    if (last_ep_ == nullptr) {
      last_len_ = 0;
      return nullptr;
    }
    memcpy(&last_sa_, &sa, len);
    last_len_ = len;
  }
  return last_ep_;
}

base::Result<size_t> UdpReceiver::Receive(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                          std::span<EndpointPtr> eps) {
  size_t want = std::min({bufs.size(), sizes.size(), eps.size()});
  if (want == 0) return base::Failf("udp receive: no buffers");
  bufs = bufs.first(want);
  if (!gro_) return ReceiveDirect(bufs, sizes, eps);
  for (;;) {
    if (size_t n = Drain(bufs, sizes, eps); n > 0) return n;
    if (auto st = ReadCoalesced(); !st) return base::Fail(st.error());
  }
}

base::Result<size_t> UdpReceiver::RecvMany(mmsghdr* msgs, size_t n) {
  for (;;) {
    auto use = fd_->Acquire();
    if (!use) return base::Fail(base::kErrClosed);
    if (drained_) {
      drained_ = false;
      if (fd_->Wait(use, POLLIN, -1) == SharedFd::WaitResult::kClosed) return base::Fail(base::kErrClosed);
    }
    int got = ::recvmmsg(use.fd(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got >= 0) {
      drained_ = static_cast<size_t>(got) < n;
      return static_cast<size_t>(got);
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (fd_->Wait(use, POLLIN, -1) == SharedFd::WaitResult::kClosed) return base::Fail(base::kErrClosed);
      continue;
    }
    if (err == EINTR) continue;
    return base::Fail(base::SyscallError("recvmmsg", err));
  }
}

base::Result<size_t> UdpReceiver::ReceiveDirect(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                                std::span<EndpointPtr> eps) {
  const size_t want = std::min(bufs.size(), kMaxBatch);
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_storage addrs[kMaxBatch];
  for (;;) {
    memset(msgs, 0, sizeof(mmsghdr) * want);
    for (size_t i = 0; i < want; i++) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    }
    auto n = RecvMany(msgs, want);
    if (!n) return n;
    size_t out = 0;
    for (size_t i = 0; i < *n; i++) {
      size_t len = std::min<size_t>(msgs[i].msg_len, bufs[i].size());
      EndpointPtr ep = Sender(addrs[i], msgs[i].msg_hdr.msg_namelen);
      if (ep == nullptr) continue;  // cannot happen on a UDP socket
      if (divert_ && divert_(std::span<const uint8_t>(bufs[i].data(), len), ep)) continue;
      // Only after a datagram was taken out: close the gap.
      if (out != i) {
        len = std::min(len, bufs[out].size());
        memmove(bufs[out].data(), bufs[i].data(), len);
      }
      sizes[out] = len;
      eps[out++] = std::move(ep);
    }
    if (out > 0) return out;
  }
}

size_t UdpReceiver::Drain(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps) {
  size_t out = 0;
  while (next_ < count_ && out < bufs.size()) {
    Pending& p = pending_[next_];
    const uint8_t* base = storage_.data() + next_ * kGroBufferSize;
    if (p.ep == nullptr) {
      next_++;
      continue;
    }
    if (p.len == 0) {  // an empty datagram is a datagram too
      if (!divert_ || !divert_({}, p.ep)) {
        sizes[out] = 0;
        eps[out++] = p.ep;
      }
      p.ep = nullptr;
      next_++;
      continue;
    }
    while (p.offset < p.len && out < bufs.size()) {
      size_t seg = std::min(p.segment, p.len - p.offset);
      if (divert_ && divert_(std::span<const uint8_t>(base + p.offset, seg), p.ep)) {
        p.offset += seg;
        continue;
      }
      size_t n = std::min(seg, bufs[out].size());  // a buffer too small truncates, as recvmmsg would
      memcpy(bufs[out].data(), base + p.offset, n);
      sizes[out] = n;
      eps[out++] = p.ep;
      p.offset += seg;
    }
    if (p.offset >= p.len) {
      p.ep = nullptr;
      next_++;
    }
  }
  return out;
}

base::Status UdpReceiver::ReadCoalesced() {
  mmsghdr msgs[kGroBuffers];
  iovec iov[kGroBuffers];
  sockaddr_storage addrs[kGroBuffers];
  SegmentCmsg cmsgs[kGroBuffers];
  memset(msgs, 0, sizeof msgs);
  for (size_t i = 0; i < kGroBuffers; i++) {
    iov[i] = {storage_.data() + i * kGroBufferSize, kGroBufferSize};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    msgs[i].msg_hdr.msg_control = cmsgs[i].buf;
    msgs[i].msg_hdr.msg_controllen = sizeof cmsgs[i].buf;
  }
  auto n = RecvMany(msgs, kGroBuffers);
  if (!n) return base::Fail(n.error());
  for (size_t i = 0; i < *n; i++) {
    Pending& p = pending_[i];
    msghdr& h = msgs[i].msg_hdr;
    p.len = msgs[i].msg_len;
    p.segment = p.len;
    p.offset = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int seg = 0;
        memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0) p.segment = static_cast<size_t>(seg);
      }
    }
    p.ep = Sender(addrs[i], h.msg_namelen);
  }
  next_ = 0;
  count_ = *n;
  return base::Ok();
}

}  // namespace kavri::wireguard
