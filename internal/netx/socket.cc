/*
 * Opens, connects and accepts TCP and UDP sockets and converts between AddrPort and the kernel's
 * socket address structures. Dialing resolves the name, then tries its addresses in turn through
 * ConnectOnce; listening uses ListenAddr for the target and BoundSocket for the descriptor. Waits
 * for a connect or an accept go through WaitFd, which polls the context's descriptor as well, so a
 * cancel ends them. Inner helpers return bare errors, and the dial and listen functions add
 * operation, network and address.
 */
#include "internal/netx/socket.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/strconv.h"
#include "internal/netx/lookup.h"

namespace kavri::netx {

namespace {

using base::Error;
using base::UniqueFd;

// Go's dialer gives each remaining address at least this much of the time.
constexpr base::Duration kMinAttemptTime = std::chrono::seconds(2);
// Bounds the lookup of a listen address.
constexpr base::Duration kListenLookupTimeout = std::chrono::seconds(5);

Error OpError(std::string_view op, std::string_view net, std::string_view addr, const Error& cause) {
  std::string text = std::string(op) + " " + std::string(net);
  if (!addr.empty()) text += " " + std::string(addr);
  return Error::WithCause(text + ": " + cause.text(), cause);
}

// The timeout argument for poll: -1 waits without limit, and 0 for a passed deadline checks once
// without blocking.
int PollTimeoutMs(std::optional<base::SteadyTime> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= base::Duration::zero()) return 0;
  // Round up so that a wait never ends just before its deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Scope 0 means no zone. An index with no interface name is written as digits, which ZoneIndex can
// read back.
std::string ZoneName(uint32_t scope) {
  if (scope == 0) return {};
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(scope, name) != nullptr) return name;
  return std::to_string(scope);
}

// The reverse of ZoneName: an interface name is tried before a number, so an interface actually
// called "7" wins over index 7. Text that is neither gives 0, the same as no zone.
uint32_t ZoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  if (unsigned idx = if_nametoindex(zone.c_str()); idx != 0) return idx;
  auto n = base::ParseUint(zone, 10, 32);
  return n ? static_cast<uint32_t>(*n) : 0;
}

// The listen address: a literal, a name (IPv4 answer first) or the
// wildcard (empty host, 0.0.0.0 or ::), which is reported as nullopt.
struct ListenTarget {
  std::optional<AddrPort> addr;
  uint16_t port = 0;
};

base::Result<ListenTarget> ListenAddr(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  // The port must fit 16 bits, which makes the cast below lossless: 65535 passes, 65536 is an
  // error.
  auto port = base::ParseUint(hp->port, 10, 16);
  if (!port) return base::Failf("address {}: invalid port", address);
  ListenTarget t;
  t.port = static_cast<uint16_t>(*port);
  if (hp->host.empty()) return t;
  Addr a;
  if (auto lit = Addr::Parse(hp->host)) {
    a = *lit;
  } else {
    auto r = DefaultResolver().ResolveAddrPort(base::Context::Background(), address, kListenLookupTimeout);
    if (!r) return base::Fail(r.error());
    a = r->addr();
  }
  if (!a.IsUnspecified() || !a.Zone().empty()) t.addr = AddrPort(a, t.port);
  return t;
}

// A socket bound to addr, or to the dual-stack wildcard port when addr is
// empty. Errors are bare system-call errors ("bind: address already in use").
base::Result<UniqueFd> BoundSocket(int type, const std::optional<AddrPort>& addr, uint16_t wildcard_port,
                                   bool reuse_addr, const SocketControl& control = {}) {
  // The same Is4 test as in ToSockAddr, so the socket's family and the address given to bind
  // agree.
  int family = addr ? (addr->addr().Is4() ? AF_INET : AF_INET6) : AF_INET6;
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  bool dual = !addr;
  // Only a missing protocol leads to the IPv4 retry; other failures, such as running out of
  // descriptors, are reported below.
  if (!fd && dual && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this host: the wildcard is IPv4 alone.
    family = AF_INET;
    dual = false;
    fd.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  }
  if (!fd) return base::Fail(base::SyscallError("socket", errno));
  int one = 1, zero = 0;
  // Lets a restarted TCP server bind while old connections sit in TIME_WAIT. ListenSocket leaves
  // it off for UDP, where Linux could let two sockets share the port.
  if (reuse_addr && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return base::Fail(base::SyscallError("setsockopt", errno));
  }
  // Clearing IPV6_V6ONLY lets the :: socket take IPv4 peers too; it has to happen before bind.
  if (family == AF_INET6 && dual && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    return base::Fail(base::SyscallError("setsockopt", errno));
  }
  AddrPort bind_to;
  if (addr) {
    bind_to = *addr;
  } else {
    bind_to = AddrPort(family == AF_INET6 ? Addr::IPv6Unspecified() : Addr::IPv4Unspecified(), wildcard_port);
  }
  if (control) {
    std::string network = std::string(type == SOCK_STREAM ? "tcp" : "udp") + (family == AF_INET6 ? "6" : "4");
    // The hook gets the socket after the options above and before bind, so it can still set
    // options that bind takes into account. Its error stops the bind.
    if (auto st = control(network, bind_to.String(), fd.get()); !st) return base::Fail(st.error());
  }
  SockAddr sa = ToSockAddr(bind_to);
  if (::bind(fd.get(), sa.get(), sa.len) != 0) return base::Fail(base::SyscallError("bind", errno));
  return fd;
}

// A bound TCP or UDP socket for a listen address; errors read
// "listen tcp 127.0.0.1:9092: bind: address already in use", the wildcard
// shown as ":port".
base::Result<UniqueFd> ListenSocket(std::string_view net, std::string_view address, const SocketControl& control = {}) {
  auto target = ListenAddr(address);
  if (!target) return base::Fail(OpError("listen", net, address, target.error()));
  bool tcp = net == "tcp";
  auto fd = BoundSocket(tcp ? SOCK_STREAM : SOCK_DGRAM, target->addr, target->port, /*reuse_addr=*/tcp, control);
  if (!fd) {
    std::string shown = target->addr ? target->addr->String() : ":" + std::to_string(target->port);
    return base::Fail(OpError("listen", net, shown, fd.error()));
  }
  return fd;
}

// One connect attempt, bounded by ctx and by deadline.
base::Result<UniqueFd> ConnectOnce(const base::Context& ctx, const AddrPort& addr,
                                   std::optional<base::SteadyTime> deadline, const SocketControl& control) {
  SockAddr sa = ToSockAddr(addr);
  if (sa.len == 0) return base::Fail(Error::New("invalid address"));
  // Nonblocking, so that connect returns at once and WaitFd can bound the wait; blocking mode is
  // restored before the socket is returned.
  UniqueFd fd(::socket(sa.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::SyscallError("socket", errno));
  if (control) {
    if (auto st = control(addr.addr().Is4() ? "tcp4" : "tcp6", addr.String(), fd.get()); !st) {
      return base::Fail(st.error());
    }
  }
  int rc;
  do {
    rc = ::connect(fd.get(), sa.get(), sa.len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return base::Fail(base::SyscallError("connect", errno));
    auto ready = WaitFd(ctx, fd.get(), POLLOUT, deadline);
    if (!ready) return base::Fail(ready.error());
    // Readiness only means the attempt has ended, well or badly; SO_ERROR holds the result, with 0
    // for success.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
      return base::Fail(base::SyscallError("getsockopt", errno));
    }
    if (soerr != 0) return base::Fail(base::SyscallError("connect", soerr));
  }
  if (auto st = SetNoDelay(fd.get()); !st) return base::Fail(st.error());
  if (auto st = SetNonblocking(fd.get(), false); !st) return base::Fail(st.error());
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Socket addresses

SockAddr ToSockAddr(const AddrPort& ap, bool as_v6) {
  SockAddr out;
  const Addr& a = ap.addr();
  // An invalid address is returned unfilled; ConnectOnce recognises it by a len of 0.
  if (!a.IsValid()) return out;
  // With as_v6 an IPv4 address is written in its 16-byte form instead, for use with an IPv6
  // socket.
  if (a.Is4() && !as_v6) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port());
    auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port());
  auto b = a.As16();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  sin6->sin6_scope_id = ZoneIndex(a.Zone());
  out.len = sizeof(sockaddr_in6);
  return out;
}

base::Result<AddrPort> FromSockAddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return base::Failf("no socket address");
  // The length must cover the whole structure before address and port are read; a shorter one ends
  // in the error below.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return AddrPort(Addr::From4(b), ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return AddrPort(Addr::From16(b).WithZone(ZoneName(sin6->sin6_scope_id)), ntohs(sin6->sin6_port));
  }
  return base::Failf("unsupported socket address family {}", sa->sa_family);
}

base::Result<AddrPort> LocalAddr(int fd) {
  SockAddr sa;
  // getsockname reads len as the room available and writes back the size used.
  sa.len = sizeof sa.storage;
  if (::getsockname(fd, sa.get(), &sa.len) != 0) return base::Fail(base::SyscallError("getsockname", errno));
  return FromSockAddr(sa.get(), sa.len);
}

base::Result<AddrPort> RemoteAddr(int fd) {
  SockAddr sa;
  sa.len = sizeof sa.storage;
  if (::getpeername(fd, sa.get(), &sa.len) != 0) return base::Fail(base::SyscallError("getpeername", errno));
  return FromSockAddr(sa.get(), sa.len);
}

// ---------------------------------------------------------------------------
// Waits

Error TimeoutError() { return Error::WithCause("i/o timeout", base::kErrDeadlineExceeded); }
Error CanceledError() { return Error::WithCause("operation was canceled", base::kErrCanceled); }

// Meant for a context that is done: any state other than an exceeded deadline comes out as
// canceled.
Error ContextDoneError(const base::Context& ctx) {
  return base::Is(ctx.Err(), base::kErrDeadlineExceeded) ? TimeoutError() : CanceledError();
}

// Waits until fd has events, ctx ends or the deadline passes. The result holds poll's revents,
// which can carry POLLERR or POLLHUP without being asked for, so success does not prove that the
// requested event is there.
base::Result<short> WaitFd(const base::Context& ctx, int fd, short events, std::optional<base::SteadyTime> deadline) {
  // The context's own deadline shows as its Fd becoming readable, so the
  // poll timeout is the explicit deadline alone.
  for (;;) {
    if (ctx.Done()) return base::Fail(ContextDoneError(ctx));
    pollfd fds[2] = {{fd, events, 0}, {ctx.Fd(), POLLIN, 0}};
    // Worked out afresh on each pass, so a signal does not restart the full wait.
    int rc = ::poll(fds, 2, PollTimeoutMs(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SyscallError("poll", errno));
    }
    // The descriptor is looked at first, so readiness wins when the context ends in the same poll.
    if (fds[0].revents != 0) return fds[0].revents;
    if (fds[1].revents != 0) return base::Fail(ContextDoneError(ctx));
    if (rc == 0) return base::Fail(TimeoutError());
  }
}

base::Status SetNonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return base::Fail(base::SyscallError("fcntl", errno));
  // F_SETFL replaces the status flags as a set, so the others are carried over from F_GETFL.
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) != 0) return base::Fail(base::SyscallError("fcntl", errno));
  return base::Ok();
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier ones to be
// acknowledged.
base::Status SetNoDelay(int fd) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return base::Fail(base::SyscallError("setsockopt", errno));
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------
// TCP

base::Result<UniqueFd> DialTCPAddr(const base::Context& ctx, const AddrPort& addr, const SocketControl& control) {
  if (ctx.Done()) return base::Fail(OpError("dial", "tcp", addr.String(), ContextDoneError(ctx)));
  auto fd = ConnectOnce(ctx, addr, ctx.Deadline(), control);
  if (!fd) return base::Fail(OpError("dial", "tcp", addr.String(), fd.error()));
  return fd;
}

// Tries the addresses in resolver order and returns the first connection. When none succeeds, the
// error is that of the first address tried, not the last.
base::Result<UniqueFd> DialTCP(const base::Context& ctx, std::string_view address, const SocketControl& control) {
  auto hp = SplitHostPort(address);
  if (!hp) return base::Fail(OpError("dial", "tcp", "", hp.error()));
  auto port = base::ParseUint(hp->port, 10, 16);
  if (!port) {
    return base::Fail(OpError("dial", "tcp", "", Error::New("address " + std::string(address) + ": invalid port")));
  }
  std::vector<Addr> addrs;
  if (hp->host.empty()) {
    addrs.push_back(Addr::IPv4Unspecified());  // the local system, as Go dials it
  } else {
    auto found = DefaultResolver().LookupIP(ctx, hp->host);
    if (!found) return base::Fail(OpError("dial", "tcp", "", found.error()));
    addrs = std::move(*found);
  }
  Error first;
  for (size_t i = 0; i < addrs.size(); i++) {
    AddrPort ap(addrs[i].Unmap(), static_cast<uint16_t>(*port));
    if (ctx.Done()) {
      // Set here when no attempt has failed yet, so the return after the loop has an error to
      // give.
      if (!first) first = OpError("dial", "tcp", ap.String(), ContextDoneError(ctx));
      break;
    }
    // Each address gets a share of the time left, so one that hangs does
    // not use up the time of the others.
    std::optional<base::SteadyTime> deadline = ctx.Deadline();
    if (deadline) {
      auto now = std::chrono::steady_clock::now();
      // With 9 s left and three addresses the first gets 3 s; if it hangs, the next gets 6 / 2 = 3
      // s and the last the rest. With 3 s left the share of 1 s is raised to 2 s, and the second
      // address then has the remaining 1 s, since a share is not allowed past the context's
      // deadline.
      auto share = (*deadline - now) / static_cast<int64_t>(addrs.size() - i);
      share = std::max<base::Duration>(share, kMinAttemptTime);
      if (now + share < *deadline) deadline = now + share;
    }
    auto fd = ConnectOnce(ctx, ap, deadline, control);
    if (fd) return fd;
    if (!first) first = OpError("dial", "tcp", ap.String(), fd.error());
  }
  return base::Fail(first);
}

base::Result<UniqueFd> ListenTCP(std::string_view address, int backlog) {
  auto fd = ListenSocket("tcp", address);
  if (!fd) return fd;
  if (::listen(fd->get(), backlog) != 0) {
    return base::Fail(OpError("listen", "tcp", address, base::SyscallError("listen", errno)));
  }
  return fd;
}

// Returns the connection in blocking mode whatever the listener's mode, since accept4 on Linux
// does not hand down the nonblocking flag.
base::Result<UniqueFd> AcceptTCP(const base::Context& ctx, int listener) {
  for (;;) {
    auto ready = WaitFd(ctx, listener, POLLIN);
    if (!ready) return base::Fail(ready.error());
    UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      // Another taker won the race, or the peer gave up before we took it.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return base::Fail(base::SyscallError("accept", errno));
    }
    if (auto st = SetNoDelay(fd.get()); !st) return base::Fail(st.error());
    return fd;
  }
}

// ---------------------------------------------------------------------------
// UDP

base::Result<UniqueFd> ListenUDP(std::string_view address, const SocketControl& control) {
  return ListenSocket("udp", address, control);
}

}  // namespace kavri::netx
