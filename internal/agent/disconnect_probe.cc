// UDP echo probes over the tunnel, the echo responder every agent runs on
// its overlay address, and the windowed up/down rule built on the probes.
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/agent/disconnect.h"
#include "internal/base/logger.h"
#include "internal/netx/socket.h"

namespace kavri::agent {

// ---------------------------------------------------------------------------
// linkProber

probeTransition linkProber::record(bool ok) { return recordAt(base::RealClock().Now(), ok); }

// A change is reported only by the outcome that completes a full window, and each change is
// reported once. With a 15 s window and failures at 0, 3, 6, 9, 12 and 15 s, the first sets
// earliestFail and the one at 15 s returns wentDown. A success at 9 s would clear the run, and the
// failure at 12 s would start a new one.
probeTransition linkProber::recordAt(base::SteadyTime t, bool ok) {
  if (state == linkStateVal::up) {
    if (ok) {
      earliestFail = base::kUnsetTime;
      return probeTransition::none;
    }
    // The first failure only starts the run, so even a zero window needs a second one before the
    // state changes.
    if (base::IsUnset(earliestFail)) {
      earliestFail = t;
      return probeTransition::none;
    }
    if (t - earliestFail < window) return probeTransition::none;
    state = linkStateVal::down;
    // earliestOK may still hold the start of an earlier recovery; left set, the first success
    // after this point could count as a whole window of them.
    earliestOK = base::kUnsetTime;
    return probeTransition::wentDown;
  }
  // While down, a single failure discards the recovery collected so far.
  if (!ok) {
    earliestOK = base::kUnsetTime;
    return probeTransition::none;
  }
  if (base::IsUnset(earliestOK)) {
    earliestOK = t;
    return probeTransition::none;
  }
  if (t - earliestOK < window) return probeTransition::none;
  state = linkStateVal::up;
  // earliestFail still marks the start of the outage just ended; without this reset the next lone
  // failure would report wentDown at once.
  earliestFail = base::kUnsetTime;
  return probeTransition::cameUp;
}

// ---------------------------------------------------------------------------
// udpProbeTransport

namespace {

constexpr size_t kProbeBytes = 16;

// getrandom may be interrupted or return fewer bytes than asked, so the loop continues from where
// it stopped.
bool fillRandom(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

probeResult udpProbeTransport::Probe(const base::Context&, const std::string& target) {
  auto addr = netx::Addr::Parse(target);
  if (!addr) return {};
  // An IPv4-mapped IPv6 target becomes plain IPv4 here, so the socket family and the address built
  // below agree.
  const netx::Addr ip = addr->Unmap();
  base::UniqueFd fd(::socket(ip.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  netx::SockAddr sa = netx::ToSockAddr(netx::AddrPort(ip, static_cast<uint16_t>(port_)));
  // Connecting the UDP socket makes the kernel deliver only datagrams from this address and port,
  // and lets ICMP errors surface in recv.
  if (::connect(fd.get(), sa.get(), sa.len) != 0) return {};
  // One deadline for the whole exchange; the probe ignores the context so
  // that a tick's result slots are always settled by then.
  const auto start = base::RealClock().Now();
  const auto deadline = start + timeout_;
  std::array<uint8_t, kProbeBytes> sent{};
  if (!fillRandom(sent.data(), sent.size())) return {};
  for (;;) {
    ssize_t n = ::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sent.size())) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full send buffer uses up the same deadline as the wait for the reply.
      if (!netx::WaitFd(base::Context(), fd.get(), POLLOUT, deadline)) return {};
      continue;
    }
    return {};
  }
  // Larger than a probe on purpose: a longer reply shows up as a wrong length instead of being cut
  // to 16 matching bytes.
  std::array<uint8_t, 32> buf{};
  ssize_t n = -1;
  for (;;) {
    auto ready = netx::WaitFd(base::Context(), fd.get(), POLLIN, deadline);
    if (!ready) return {};
    n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n >= 0) break;
    // Readiness can be reported without a datagram to read, so this goes back to waiting; the
    // deadline still ends the loop.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return {};  // e.g. ECONNREFUSED from an ICMP port unreachable
  }
  const auto end = base::RealClock().Now();
  // The first datagram received decides: a wrong length or other bytes fail the probe without
  // waiting for another.
  if (n != static_cast<ssize_t>(kProbeBytes) || std::memcmp(buf.data(), sent.data(), kProbeBytes) != 0) return {};
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
  return probeResult{static_cast<double>(us) / 1000.0, true};
}

// ---------------------------------------------------------------------------
// probeResponder

probeResponder::probeResponder(base::UniqueFd conn, std::vector<netx::Prefix> allowed)
    : conn_(std::move(conn)), allowed_(std::move(allowed)) {}

// A dual-stack socket reports IPv4 senders in mapped form, so the address is unmapped and its zone
// dropped before it is compared with the prefixes. An empty list admits nobody.
bool probeResponder::allowedSource(const netx::Addr& a) const {
  const netx::Addr ip = a.Unmap().WithZone("");
  return std::any_of(allowed_.begin(), allowed_.end(), [&](const netx::Prefix& p) { return p.Contains(ip); });
}

void probeResponder::serve(const base::Context& ctx) {
  // One byte more than the largest echo: a read that fills it was longer.
  std::array<uint8_t, 257> buf{};
  for (;;) {
    if (!conn_) return;
    auto ready = netx::WaitFd(ctx, conn_.get(), POLLIN);
    if (!ready) return;  // the context ended: the socket is closed next
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    // MSG_DONTWAIT keeps a false readiness report from blocking here, where the end of ctx would
    // go unnoticed.
    ssize_t n =
        ::recvfrom(conn_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    if (static_cast<size_t>(n) >= buf.size()) continue;  // over 256 bytes: no reply
    auto src = netx::FromSockAddr(reinterpret_cast<const sockaddr*>(&from), fromLen);
    if (!src || !allowedSource(src->addr())) continue;  // not from the mesh: silently dropped
    // A failed reply costs only that one echo; it is logged and the loop keeps serving other
    // peers.
    if (::sendto(conn_.get(), buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&from), fromLen) < 0) {
      base::LogWarnf("agent: probe responder echo: {}", base::SyscallError("sendto", errno).text());
    }
  }
}

void probeResponder::close() { conn_.reset(); }

}  // namespace kavri::agent
