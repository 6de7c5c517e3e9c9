/*
 * Sends a DNS query over UDP or TCP and returns the raw bytes of the first reply that
 * wire::Answers matches to it. Each exchange turns its timeout into one steady-clock deadline at
 * the start, so the time spent on earlier steps is taken from the later ones. Socket calls are
 * tried first without blocking, and netx::WaitFd is called with the context and the deadline only
 * when no progress is possible. The TCP message functions add and remove the two-byte length
 * prefix.
 */
#include "internal/magicdns/exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "internal/base/fd.h"
#include "internal/magicdns/wire.h"
#include "internal/netx/socket.h"

namespace kavri::magicdns {

namespace {

// The largest length a two-byte prefix can express; as the UDP buffer size it also leaves room for
// any datagram.
constexpr size_t kMaxMessage = 65535;

// Puts the operation, network and server in front of the text and keeps the original error
// attached as the cause.
base::Error Op(std::string_view op, std::string_view net, const netx::AddrPort& server, const base::Error& cause) {
  return base::Error::WithCause(fmt::format("{} {} {}: {}", op, net, server.String(), cause.text()), cause);
}

base::Status WriteAll(const base::Context& ctx, int fd, const uint8_t* p, size_t n, base::SteadyTime deadline) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
    // SIGPIPE, and MSG_DONTWAIT keeps the call from blocking even on a descriptor in blocking
    // mode.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A send may take only part of the data, so the pointer and the count move on by what was
    // accepted.
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::SyscallError("write", errno));
    auto ready = netx::WaitFd(ctx, fd, POLLOUT, deadline);
    if (!ready) return base::Fail(ready.error());
  }
  return base::Ok();
}

// Reads exactly n bytes; kErrEOF when the peer closed before the first
// byte, kErrUnexpectedEOF when it closed part way.
base::Status ReadFull(const base::Context& ctx, int fd, uint8_t* p, size_t n, base::SteadyTime deadline) {
  size_t got = 0;
  // With n of zero the loop is skipped and the read succeeds without touching the socket.
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return base::Fail(got == 0 ? base::kErrEOF : base::kErrUnexpectedEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::SyscallError("read", errno));
    auto ready = netx::WaitFd(ctx, fd, POLLIN, deadline);
    if (!ready) return base::Fail(ready.error());
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> ReadTCPMessage(const base::Context& ctx, int fd, base::SteadyTime deadline) {
  uint8_t len[2];
  if (auto st = ReadFull(ctx, fd, len, 2, deadline); !st) return base::Fail(st.error());
  // The length is big-endian: bytes 1 and 44 mean 256 + 44 = 300.
  size_t n = (size_t{len[0]} << 8) | len[1];
  std::string msg(n, '\0');
  if (auto st = ReadFull(ctx, fd, reinterpret_cast<uint8_t*>(msg.data()), n, deadline); !st) {
    // An end of stream before the first body byte is still part way through a message, because the
    // prefix has been read. Plain kErrEOF is thus kept for a peer that closed between messages.
    return base::Fail(base::Is(st.error(), base::kErrEOF) ? base::kErrUnexpectedEOF : st.error());
  }
  return msg;
}

base::Status WriteTCPMessage(const base::Context& ctx, int fd, std::span<const uint8_t> msg,
                             base::SteadyTime deadline) {
  // A longer message would lose its high bits in the prefix and leave the reader out of step.
  if (msg.size() > kMaxMessage) return base::Failf("dns message of {} bytes is too long", msg.size());
  // Prefix and body share one buffer so that they can go out in a single send.
  std::vector<uint8_t> framed(msg.size() + 2);
  framed[0] = static_cast<uint8_t>(msg.size() >> 8);
  framed[1] = static_cast<uint8_t>(msg.size());
  std::copy(msg.begin(), msg.end(), framed.begin() + 2);
  return WriteAll(ctx, fd, framed.data(), framed.size(), deadline);
}

base::Result<std::string> ExchangeUDP(const base::Context& ctx, const netx::AddrPort& server,
                                      std::span<const uint8_t> query, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The query is parsed before any socket is opened, because replies are matched against the
  // parsed form.
  wire::Pkt q = wire::Parse(query);
  if (!q) return base::Failf("dns exchange: query does not parse");
  netx::SockAddr sa = netx::ToSockAddr(server);
  if (sa.len == 0) return base::Failf("dns exchange: bad server address {}", server.String());
  base::UniqueFd fd(::socket(sa.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(Op("dial", "udp", server, base::SyscallError("socket", errno)));
  // Connecting a UDP socket sends nothing, but the kernel then delivers only datagrams from this
  // server and can report an unreachable port as an error on a later call.
  if (::connect(fd.get(), sa.get(), sa.len) != 0) {
    return base::Fail(Op("dial", "udp", server, base::SyscallError("connect", errno)));
  }
  if (::send(fd.get(), query.data(), query.size(), MSG_NOSIGNAL) < 0) {
    return base::Fail(Op("write", "udp", server, base::Error::FromErrno(errno)));
  }
  std::string buf(kMaxMessage, '\0');
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    // Zero is an empty datagram here, not the end of a stream; it goes through the same matching
    // as any other reply.
    if (n >= 0) {
      auto reply = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
      if (wire::Answers(q.get(), reply)) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      continue;  // not the answer to this query: keep waiting
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(Op("read", "udp", server, base::Error::FromErrno(errno)));
    }
    auto ready = netx::WaitFd(ctx, fd.get(), POLLIN, deadline);
    if (!ready) return base::Fail(Op("read", "udp", server, ready.error()));
  }
}

base::Result<std::string> ExchangeTCP(const base::Context& ctx, const netx::AddrPort& server,
                                      std::span<const uint8_t> query, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  wire::Pkt q = wire::Parse(query);
  if (!q) return base::Failf("dns exchange: query does not parse");
  // The dialler takes no deadline of its own, so it gets one through a derived context. That
  // context is cancelled once the dial returns, and the reads and writes below use the caller's
  // context with the same deadline.
  auto [dial_ctx, cancel] = base::Context::WithDeadline(ctx, deadline);
  auto conn = netx::DialTCPAddr(dial_ctx, server);
  cancel();
  if (!conn) return base::Fail(conn.error());
  if (auto st = WriteTCPMessage(ctx, conn->get(), query, deadline); !st) {
    return base::Fail(Op("write", "tcp", server, st.error()));
  }
  for (;;) {
    auto msg = ReadTCPMessage(ctx, conn->get(), deadline);
    if (!msg) return base::Fail(Op("read", "tcp", server, msg.error()));
    auto reply = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg->data()), msg->size());
    // A message that does not match is dropped. It was read in full, so the next read begins at a
    // length prefix.
    if (wire::Answers(q.get(), reply)) return msg;
  }
}

}  // namespace kavri::magicdns
