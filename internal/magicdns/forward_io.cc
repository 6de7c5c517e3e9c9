/*
 * Carries the forwarding loop's socket work on Linux: one epoll set reports which UDP sockets, TCP
 * connections and wake-up calls are ready, and non-blocking calls then move the bytes. A
 * descriptor is registered under its own number, which Wait hands back as the event's handle for
 * the caller to read, write or query for refusals. Descriptors given out belong to the caller
 * until Close, while the epoll set and the eventfd belong to the object. Receive reuses one buffer
 * and one list for every socket, so its result must be used up before it is called again.
 */
#include "internal/magicdns/forward_io.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/magicdns/local_server.h"
#include "internal/netx/socket.h"

namespace kavri::magicdns {

namespace {

// Datagrams taken from one socket by one read: a shared socket carries many
// forwards' answers, a forward's own socket one.
constexpr int kReceiveBatch = 16;
// The largest UDP answer an upstream may send.
constexpr size_t kMaxDatagram = 65535;
constexpr int kMaxEvents = 256;
// Handles are non-negative ints widened to 64 bits, so none can equal this all-ones tag.
constexpr uint64_t kWakeTag = ~uint64_t{0};

class SystemIo final : public ForwardIo {
 public:
  SystemIo(base::UniqueFd epoll, base::UniqueFd wake) : epoll_(std::move(epoll)), wake_(std::move(wake)) {
    // 16 slots of 65535 bytes, 1048560 in all, allocated once so that a read allocates no datagram
    // buffers.
    bufs_.resize(kReceiveBatch * kMaxDatagram);
  }

  Clock::time_point Now() override { return Clock::now(); }
  uint32_t Random() override { return arc4random(); }

  void Wait(std::optional<Clock::duration> timeout, std::vector<Event>& out) override {
    int ms = -1;
    if (timeout) {
      // Rounded up: 0.3 ms cut to 0 would make the loop spin until its deadline came. A time
      // already past gives 0, and a long one is cut to a minute, after which the caller finds no
      // events and works out its wait anew.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*timeout);
      ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60000));
    }
    std::array<epoll_event, kMaxEvents> evs{};
    const int n = ::epoll_wait(epoll_.get(), evs.data(), kMaxEvents, ms);
    // A failed or interrupted wait gives n = -1 and adds nothing to out. Beyond 256 ready
    // descriptors, the others stay ready for the next call.
    for (int i = 0; i < n; i++) {
      const epoll_event& e = evs[static_cast<size_t>(i)];
      if (e.data.u64 == kWakeTag) {
        // One read resets the eventfd's counter, so several Wakes end one Wait; unread, it would
        // end every later Wait at once.
        uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
        continue;
      }
      Event ev;
      ev.handle = static_cast<int>(e.data.u64);
      ev.in = (e.events & EPOLLIN) != 0;
      ev.out = (e.events & EPOLLOUT) != 0;
      // epoll reports these two without being asked, which is why no Watch call names them.
      ev.err = (e.events & (EPOLLERR | EPOLLHUP)) != 0;
      out.push_back(ev);
    }
  }

  void Wake() override {
    // The count stays in the eventfd until read, so a Wake made just before a Wait still ends it.
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  int OpenUDP(int family, int rcvbuf) override {
    base::UniqueFd fd = NewUDP(family);
    if (!fd) return -1;
    if (rcvbuf > 0) SetReceiveBuffer(fd.get(), rcvbuf);
    if (!Watch(fd.get(), EPOLLIN)) return -1;
    // Until here a failure closes the socket through fd; from now on the caller must Close it.
    return fd.release();
  }

  int OpenUnwatched(int family) override { return NewUDP(family).release(); }

  bool Watch(int handle) override { return Watch(handle, EPOLLIN); }

  bool SendTo(int handle, const netx::AddrPort& to, std::span<const uint8_t> msg) override {
    const netx::SockAddr sa = netx::ToSockAddr(to);
    const ssize_t n = ::sendto(handle, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL, sa.get(), sa.len);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR;
  }

  std::span<const Datagram> Receive(int handle) override {
    std::array<mmsghdr, kReceiveBatch> msgs{};
    std::array<iovec, kReceiveBatch> iov{};
    std::array<netx::SockAddr, kReceiveBatch> from{};
    for (size_t i = 0; i < kReceiveBatch; i++) {
      // Slot i starts at i * 65535, so slot 2 starts at byte 131070, and no datagram can run into
      // the next slot.
      iov[i] = {bufs_.data() + i * kMaxDatagram, kMaxDatagram};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = from[i].get();
      msgs[i].msg_hdr.msg_namelen = sizeof from[i].storage;
    }
    got_.clear();
    int n;
    do {
      n = ::recvmmsg(handle, msgs.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    // After a failed read n is negative and the result is empty. Datagrams past the batch keep the
    // socket readable, so the next Wait reports it again.
    for (int i = 0; i < n; i++) {
      const size_t k = static_cast<size_t>(i);
      auto ap = netx::FromSockAddr(from[k].get(), msgs[k].msg_hdr.msg_namelen);
      if (!ap) continue;
      // The bytes are a view into bufs_, not a copy. The address is unmapped so that an IPv4
      // sender looks the same whichever family of socket received it.
      got_.push_back({{reinterpret_cast<const uint8_t*>(iov[k].iov_base), msgs[k].msg_len},
                      netx::AddrPort(ap->addr().Unmap(), ap->port())});
    }
    return got_;
  }

  std::vector<Refusal> Refused(int handle) override {
    std::vector<Refusal> out;
    for (int k = 0; k < kReceiveBatch; k++) {
      netx::SockAddr to;
      uint8_t head[12];
      iovec iov{head, sizeof head};
      alignas(cmsghdr) char control[512];
      msghdr msg{};
      msg.msg_name = to.get();
      msg.msg_namelen = sizeof to.storage;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // The error queue returns the start of the datagram that was sent, with its original
      // destination as the address, not the sender of the error.
      const ssize_t n = ::recvmsg(handle, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool refused = false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
            (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
          sock_extended_err ee;
          // Copied out because the control data is only a byte buffer; reading the struct in place
          // would rest on its alignment.
          std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
          refused = refused || ee.ee_errno == ECONNREFUSED;
        }
      }
      auto ap = netx::FromSockAddr(to.get(), msg.msg_namelen);
      // The datagram that was refused carries the ID it was sent with.
      if (!refused || n < 2 || !ap) continue;
      // The ID is big-endian: bytes 0x12 0x34 give 0x1234.
      out.push_back({netx::AddrPort(ap->addr().Unmap(), ap->port()), static_cast<uint16_t>((head[0] << 8) | head[1])});
    }
    return out;
  }

  int Connect(const netx::AddrPort& to) override {
    const netx::SockAddr sa = netx::ToSockAddr(to);
    base::UniqueFd fd(::socket(sa.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // EINPROGRESS is the usual result here. The outcome shows later, as writability or an error
    // event, and a failed connection makes the first Write return -1.
    if (!fd || (::connect(fd.get(), sa.get(), sa.len) != 0 && errno != EINPROGRESS)) return -1;
    (void)netx::SetNoDelay(fd.get());
    if (!Watch(fd.get(), EPOLLIN | EPOLLOUT)) return -1;
    return fd.release();
  }

  IoResult Write(int handle, std::span<const uint8_t> bytes) override {
    for (;;) {
      const ssize_t n = ::send(handle, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      // May be fewer bytes than given; the caller keeps the rest and tries again when the handle
      // is writable.
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  }

  IoResult Read(int handle, std::span<uint8_t> into) override {
    for (;;) {
      const ssize_t n = ::recv(handle, into.data(), into.size(), MSG_DONTWAIT);
      if (n > 0) return n;
      // The peer's orderly close must not come back as 0, which means nothing to read yet. into
      // must not be empty, since recv would return 0 for that too.
      if (n == 0) return -1;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  }

  void WatchWrite(int handle, bool on) override {
    epoll_event ev{};
    // MOD replaces the whole mask, so EPOLLIN is named again. Write interest is dropped once
    // nothing is left to send, as a connection with buffer room is always writable and would end
    // each Wait at once.
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.u64 = static_cast<uint64_t>(handle);
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, handle, &ev);
  }

  // Closing takes the descriptor out of the epoll set too.
  void Close(int handle) override { ::close(handle); }

 private:
  static base::UniqueFd NewUDP(int family) {
    base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    // An upstream's "port unreachable" comes back on the error queue, so
    // that its attempt fails at once, as on a connected socket.
    const int on = 1;
    (void)::setsockopt(fd.get(), family == AF_INET ? SOL_IP : SOL_IPV6, family == AF_INET ? IP_RECVERR : IPV6_RECVERR,
                       &on, sizeof on);
    // A failed setsockopt is let pass: the socket still carries datagrams, and a refused attempt
    // then ends at its deadline.
    return fd;
  }

  bool Watch(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<uint64_t>(fd);
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  base::UniqueFd epoll_;
  base::UniqueFd wake_;
  std::vector<uint8_t> bufs_;
  std::vector<Datagram> got_;
};

}  // namespace

std::unique_ptr<ForwardIo> NewSystemIo() {
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return nullptr;
  base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return nullptr;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  // The eventfd must be in the set before the object exists, or Wake could not end a Wait that has
  // no timeout. On each early return the descriptors made so far are closed by their owners.
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return nullptr;
  return std::make_unique<SystemIo>(std::move(epoll), std::move(wake));
}

}  // namespace kavri::magicdns
