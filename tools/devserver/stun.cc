/*
 * Answers STUN Binding requests on one UDP socket from a single background thread. Start binds the
 * socket and launches the thread, which sleeps in poll until a datagram arrives or the context is
 * cancelled, and Close cancels and joins it.
 */
#include "tools/devserver/stun.h"

#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "internal/netx/socket.h"
#include "internal/stun/stun.h"

namespace kavri::devserver {

base::Result<std::unique_ptr<StunServer>> StunServer::Start(std::string_view address) {
  auto fd = netx::ListenUDP(address);
  if (!fd) return base::Fail(base::Wrap(fd.error(), "stun"));
  auto local = netx::LocalAddr(fd->get());
  if (!local) return base::Fail(local.error());
  std::unique_ptr<StunServer> s(new StunServer(std::move(*fd), *local));
  // The thread keeps a raw pointer, which stays valid when the unique_ptr is moved to the caller.
  s->thread_ = std::jthread([p = s.get()] { p->serve(); });
  return s;
}

StunServer::StunServer(base::UniqueFd fd, netx::AddrPort local) : fd_(std::move(fd)), local_(std::move(local)) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
}

StunServer::~StunServer() { Close(); }

// Cancelling must precede the join, because serve polls without a timeout. The joinable check lets
// the destructor follow an explicit Close.
void StunServer::Close() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void StunServer::serve() {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {ctx_.Fd(), POLLIN, 0}};
    // After EINTR both revents are still zero, so the loop polls again unless cancelled.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0 || ctx_.Done()) return;
    if (fds[0].revents == 0) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    // MSG_DONTWAIT keeps a false readiness report from blocking the thread where cancellation
    // can't wake it.
    ssize_t n =
        ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    auto msg = stun::Parse(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!msg || msg->type != stun::kBindingRequest) continue;
    auto sender = netx::FromSockAddr(reinterpret_cast<sockaddr*>(&from), fromLen);
    if (!sender) continue;
    // A dual-stack socket sees IPv4 senders as mapped IPv6 addresses.
    netx::AddrPort mapped(sender->addr().Unmap(), sender->port());
    auto reply = stun::Response(msg->tx, mapped);
    ::sendto(fd_.get(), reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace kavri::devserver
