// Endpoint discovery from a socket of its own: one Binding request, one
// deadline, the first matching answer.
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/quote.h"
#include "internal/netx/lookup.h"
#include "internal/netx/socket.h"
#include "internal/stun/stun.h"

namespace kavri::stun {

namespace {
// Used twice: as the limit for resolving the server, and as the time for the exchange when the
// context has no deadline.
constexpr base::Duration kDiscoverTimeout = std::chrono::seconds(5);
}  // namespace

// Binds before anything else, so a port in use fails without a lookup or a packet sent. Port 0
// lets the kernel choose one. The result is the mapped address as text, with IPv6 in brackets.
base::Result<std::string> DiscoverEndpoint(const base::Context& ctx, const std::string& server, int localPort) {
  auto fd = netx::ListenUDP(fmt::format("0.0.0.0:{}", localPort));
  if (!fd) return base::Fail(base::Wrap(fd.error(), "listen udp"));
  auto addr = netx::DefaultResolver().ResolveAddrPort(ctx, server, kDiscoverTimeout);
  if (!addr) return base::Fail(base::Wrapf(addr.error(), "resolve {}", base::Quote(server)));
  auto tx = NewTxID();
  if (!tx) return base::Fail(base::Wrap(tx.error(), "build request"));
  // Computed after the lookup, so the default 5 s cover the exchange alone. A deadline on the
  // context takes their place, be it shorter or longer.
  const base::SteadyTime deadline = ctx.Deadline().value_or(base::RealClock().Now() + kDiscoverTimeout);

  std::vector<uint8_t> req = Request(*tx);
  netx::SockAddr to = netx::ToSockAddr(*addr);
  if (::sendto(fd->get(), req.data(), req.size(), MSG_NOSIGNAL, to.get(), to.len) < 0) {
    return base::Fail(base::Wrap(base::Wrap(base::Error::FromErrno(errno), "write udp"), "send request"));
  }

  std::vector<uint8_t> buf(1500);
  for (;;) {
    // The deadline is fixed outside the loop, so stray datagrams cannot prolong the wait.
    if (auto w = netx::WaitFd(ctx, fd->get(), POLLIN, deadline); !w) {
      return base::Fail(base::Wrap(w.error(), "read response"));
    }
    // A socket reported readable may still have nothing to read; without MSG_DONTWAIT the call
    // could then block past the deadline.
    ssize_t n = ::recv(fd->get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return base::Fail(base::Wrap(base::Wrap(base::Error::FromErrno(errno), "read udp"), "read response"));
    }
    // A stray datagram (not STUN, or another exchange's answer) does not
    // end this one.
    auto msg = Parse(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!msg || msg->tx != *tx) continue;
    auto mapped = msg->XorMappedAddress();
    // The matching answer is final: without a usable address it ends the exchange with an error
    // instead of waiting for another.
    if (!mapped) return base::Fail(base::Wrap(mapped.error(), "XOR-MAPPED-ADDRESS"));
    if (!mapped->addr().IsValid()) return base::Failf("stun: nil mapped IP");
    return mapped->String();
  }
}

}  // namespace kavri::stun
