// Socket basics: socket addresses, TCP dial with a context, TCP listeners,
// the dual-stack UDP socket, and waits on a descriptor that also watch a
// context. Every descriptor is close-on-exec; every TCP connection has
// TCP_NODELAY (small relay frames must not wait for Nagle).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/netx/addr.h"

namespace kavri::netx {

// ---------------------------------------------------------------------------
// Socket addresses

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;  // 0 for an invalid address

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// The socket address of ap: AF_INET for IPv4, AF_INET6 for IPv6 (a zone
// becomes the scope id). With as_v6 an IPv4 address is given in its mapped
// form, as a dual-stack AF_INET6 socket needs it.
SockAddr ToSockAddr(const AddrPort& ap, bool as_v6 = false);
// The address-port of a socket address. An AF_INET6 address stays IPv6 even
// when mapped: a dual-stack socket reports IPv4 peers as
// [::ffff:a.b.c.d]:port.
base::Result<AddrPort> FromSockAddr(const sockaddr* sa, socklen_t len);

// The local and remote addresses of a socket.
base::Result<AddrPort> LocalAddr(int fd);
base::Result<AddrPort> RemoteAddr(int fd);

// ---------------------------------------------------------------------------
// Errors of waits and dials

// "i/o timeout"; base::Is(err, base::kErrDeadlineExceeded) holds.
base::Error TimeoutError();
// "operation was canceled"; base::Is(err, base::kErrCanceled) holds.
base::Error CanceledError();
// The error for a done context: TimeoutError or CanceledError.
base::Error ContextDoneError(const base::Context& ctx);

// Waits until fd has one of `events` (POLLIN, POLLOUT) or an error or hang
// up, ctx is done, or the deadline passes. Returns the revents seen, or
// TimeoutError / CanceledError.
base::Result<short> WaitFd(const base::Context& ctx, int fd, short events,
                           std::optional<base::SteadyTime> deadline = std::nullopt);

base::Status SetNonblocking(int fd, bool on);
base::Status SetNoDelay(int fd);

// ---------------------------------------------------------------------------
// TCP

// A hook run on a new socket before it is bound (listen) or connected
// (dial), with the network ("tcp4", "tcp6", "udp4", "udp6"), the address and
// the descriptor; its error fails the listen or the dial.
using SocketControl = std::function<base::Status(std::string_view network, std::string_view address, int fd)>;

// Connects to "host:port" within ctx. A host name is looked up first and its
// addresses are tried in order, each with a share of the time left. The
// connection is in blocking mode. Errors read as the dial failed:
// "dial tcp 1.2.3.4:443: connect: connection refused",
// "dial tcp: lookup x.invalid: no such host",
// "dial tcp 1.2.3.4:443: i/o timeout" (Is kErrDeadlineExceeded),
// "dial tcp 1.2.3.4:443: operation was canceled" (Is kErrCanceled).
// `control`, when given, runs on each socket before it connects.
base::Result<base::UniqueFd> DialTCP(const base::Context& ctx, std::string_view address,
                                     const SocketControl& control = {});
base::Result<base::UniqueFd> DialTCPAddr(const base::Context& ctx, const AddrPort& addr,
                                         const SocketControl& control = {});

// A listening TCP socket with SO_REUSEADDR on "127.0.0.1:9092", "[::1]:53",
// ":9092" or "0.0.0.0:9092" (the wildcard is one dual-stack socket), port 0
// for any free port. "listen tcp 127.0.0.1:9092: bind: address already in
// use".
base::Result<base::UniqueFd> ListenTCP(std::string_view address, int backlog = SOMAXCONN);

// Takes the next connection of a listener, waiting until ctx is done. The
// connection has TCP_NODELAY and close-on-exec, in blocking mode.
base::Result<base::UniqueFd> AcceptTCP(const base::Context& ctx, int listener);

// ---------------------------------------------------------------------------
// UDP

// A UDP socket bound to ":51820" (or "" host, "0.0.0.0", "[::]"): one
// AF_INET6 socket with IPV6_V6ONLY=0 for both families, AF_INET where the
// host has no IPv6; a literal address binds that family alone. Never
// SO_REUSEADDR: a taken port fails ("listen udp :51820: bind: address
// already in use", IsErrno EADDRINUSE, the one error a port-0 retry may
// retry on).
// `control`, when given, runs on the new socket before it is bound, with
// the network ("udp4" or "udp6") and the address it is about to bind; its
// error fails the listen ("listen udp :51820: <its text>").
base::Result<base::UniqueFd> ListenUDP(std::string_view address, const SocketControl& control = {});

}  // namespace kavri::netx
