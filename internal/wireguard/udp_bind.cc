/*
 * Carries datagrams over one UDP socket that serves IPv4 and IPv6 where the kernel has IPv6, and
 * IPv4 alone otherwise. Open makes the socket and returns a receive function backed by a
 * UdpReceiver, which turns each sender's address into an endpoint; Send takes such an endpoint, or
 * one parsed from text, and passes the batch to UdpSendBatch. The bind's mutex guards the current
 * socket and the mark, while an endpoint's own mutex guards its source address.
 */
#include "internal/wireguard/udp_bind.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kavri::wireguard {
namespace {

// How long a send waits for room in a full socket buffer before it gives
// up on the rest of the batch.
constexpr int kSendWaitMs = 1000;

}  // namespace

void UdpEndpoint::SetDst(const netx::AddrPort& dst) {
  dst_ = dst;
  dst6_ = netx::ToSockAddr(dst, /*as_v6=*/true);
  if (dst.addr().Is4() || dst.addr().Is4In6()) dst4_ = netx::ToSockAddr(netx::AddrPort(dst.addr().Unmap(), dst.port()));
}

base::Result<std::shared_ptr<UdpEndpoint>> UdpEndpoint::FromAddrPort(const netx::AddrPort& ip) {
  const std::string& zone = ip.addr().Zone();
  if (!zone.empty() && if_nametoindex(zone.c_str()) == 0) {
    // A zone is an interface name or its index.
    char* end = nullptr;
    unsigned long v = strtoul(zone.c_str(), &end, 10);
    // "7" passes on its range alone; "0", "7x" and a name no interface has are refused.
    if (end == nullptr || *end != '\0' || v == 0 || v > UINT32_MAX) return base::Failf("unknown zone {:?}", zone);
  }
  auto ep = std::make_shared<UdpEndpoint>();
  ep->SetDst(ip);
  return ep;
}

std::shared_ptr<UdpEndpoint> UdpEndpoint::FromSockaddr(const sockaddr_storage& sa, socklen_t len) {
  auto ap = netx::FromSockAddr(reinterpret_cast<const sockaddr*>(&sa), len);
  // The receiver drops a datagram whose endpoint is null.
  if (!ap) return nullptr;
  // An IPv4 sender on the dual-stack socket arrives in the mapped form;
  // it is an IPv4 endpoint and prints as one ("198.18.0.2:51820").
  netx::AddrPort from(ap->addr().Unmap(), ap->port());
  auto ep = std::make_shared<UdpEndpoint>();
  ep->SetDst(from);
  // src_ needs no lock yet, as nobody else holds the new endpoint.
  ep->src_ = from.addr().WithZone("");
  return ep;
}

void UdpEndpoint::ClearSrc() {
  std::lock_guard lock(mu_);
  src_ = netx::Addr();
}

netx::Addr UdpEndpoint::SrcIP() const {
  std::lock_guard lock(mu_);
  return src_;
}

std::string UdpEndpoint::SrcToString() const {
  std::lock_guard lock(mu_);
  return src_.IsValid() ? src_.String() : std::string();
}

std::vector<uint8_t> UdpEndpoint::DstToBytes() const {
  std::vector<uint8_t> out;
  const netx::Addr& a = dst_.addr();
  if (a.Is4()) {
    auto b = a.As4();
    out.assign(b.begin(), b.end());
  } else {
    auto b = a.As16();
    out.assign(b.begin(), b.end());
  }
  out.insert(out.end(), a.Zone().begin(), a.Zone().end());
  out.push_back(static_cast<uint8_t>(dst_.port()));
  out.push_back(static_cast<uint8_t>(dst_.port() >> 8));
  return out;
}

UdpBind::~UdpBind() { (void)Close(); }

// Returns a shared copy, so the caller can use the socket without holding the lock and a Close
// meanwhile cannot free it.
std::shared_ptr<UdpBind::Socket> UdpBind::CurrentSocket() const {
  std::lock_guard lock(mu_);
  return socket_;
}

base::Result<BindOpened> UdpBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (socket_) return base::Failf("udp bind: already open");
  int family = AF_INET6;
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Only a kernel without IPv6 leads to the IPv4 socket; other errors, such as running out of
  // descriptors, are returned.
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    family = AF_INET;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return base::Fail(base::SyscallError("socket", errno));
  int size = kSocketBufferBytes;
  // Large buffers ride out bursts; the forced forms pass the system maximum
  // when we have the capability. Failures only cost throughput.
  for (int opt : {SO_RCVBUF, SO_SNDBUF, SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  }
  if (mark_ != 0) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
  if (family == AF_INET6) {
    int off = 0;
    // Must come before bind, since Linux refuses to change this option on a bound socket.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  netx::SockAddr any = netx::ToSockAddr(
      netx::AddrPort(family == AF_INET6 ? netx::Addr::IPv6Unspecified() : netx::Addr::IPv4Unspecified(), port));
  if (::bind(fd, any.get(), any.len) != 0) {
    // close can overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::WithCause(fmt::format("listen udp :{}: bind: {}", port, base::ErrnoText(err)),
                                             base::Error::FromErrno(err)));
  }
  auto local = netx::LocalAddr(fd);
  if (!local) {
    ::close(fd);
    return base::Fail(local.error());
  }
  // With port 0 the system chooses, so the caller gets the port actually bound.
  uint16_t bound = local->port();
  auto sock = std::make_shared<Socket>();
  // SharedFd takes over the descriptor here; the error paths above must close it themselves.
  sock->fd = std::make_shared<SharedFd>(fd);
  sock->family = family;
  sock->offloads = UdpOffloads::Setup(fd, want_);
  socket_ = sock;

  auto receiver = std::make_shared<UdpReceiver>(
      sock->fd, sock->offloads,
      [](const sockaddr_storage& sa, socklen_t len) -> EndpointPtr { return UdpEndpoint::FromSockaddr(sa, len); });
  // The function shares ownership of the receiver, and through it the descriptor, so it stays
  // callable after Close and then reports kErrClosed.
  auto receive = [receiver](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps) {
    return receiver->Receive(bufs, sizes, eps);
  };
  BindOpened opened;
  opened.receivers.push_back(std::move(receive));
  opened.port = bound;
  return opened;
}

base::Status UdpBind::Close() {
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard lock(mu_);
    // Leaves socket_ null, so a second Close does nothing and Open can be called again.
    sock = std::move(socket_);
  }
  if (sock) sock->fd->Close();
  return base::Ok();
}

// Without an open socket the mark is only stored, and Open applies it to the next one.
base::Status UdpBind::SetMark(uint32_t mark) {
  std::lock_guard lock(mu_);
  if (socket_) {
    auto use = socket_->fd->Acquire();
    if (use && setsockopt(use.fd(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      return base::Fail(base::SyscallError("setsockopt SO_MARK", errno));
    }
  }
  mark_ = mark;  // a mark the kernel refused is not kept for the next Open
  return base::Ok();
}

base::Status UdpBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  const auto* udp = dynamic_cast<const UdpEndpoint*>(&ep);
  if (udp == nullptr) return base::Failf("udp bind: unknown endpoint type");
  // The lock is released before sending, because a full buffer can hold the send up for
  // kSendWaitMs and Close must not wait for that.
  auto sock = CurrentSocket();
  if (!sock) return base::Fail(base::Wrap(base::kErrClosed, "udp bind: socket not open"));
  auto use = sock->fd->Acquire();
  if (!use) return base::Fail(base::Wrap(base::kErrClosed, "udp bind: socket not open"));
  const netx::SockAddr& sa = udp->DstSockaddr(sock->family);
  // An IPv6 destination has no IPv4 form, which shows as length zero.
  if (sa.len == 0) return base::Failf("udp bind: cannot reach {} from an IPv4 socket", udp->DstToString());
  // Passes the socket's own offloads, not a copy, so GSO turned off by one send stays off for
  // later ones.
  auto st = UdpSendBatch(*sock->fd, use, sock->offloads, sa.get(), sa.len, bufs, kSendWaitMs);
  if (!st) return base::Fail(base::Wrap(st.error(), "udp write"));
  return base::Ok();
}

// The endpoint gets a destination only; its source stays unset, unlike one made from a received
// datagram.
base::Result<EndpointPtr> UdpBind::ParseEndpoint(std::string_view text) {
  auto ip = netx::AddrPort::Parse(text);
  if (!ip) return base::Fail(ip.error());
  auto ep = UdpEndpoint::FromAddrPort(*ip);
  if (!ep) return base::Fail(ep.error());
  return EndpointPtr(*ep);
}

}  // namespace kavri::wireguard
