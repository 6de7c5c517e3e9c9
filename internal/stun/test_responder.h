// A STUN responder on loopback for tests: answers Binding requests with
// the sender's address (or a fixed one), and can be told to stay silent or
// to send a decoy answer with another transaction ID first. Header-only so
// that only test binaries carry it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/netx/socket.h"
#include "internal/stun/stun.h"

namespace kavri::stun {

class TestResponder {
 public:
  // Listens on `address` ("127.0.0.1:0" picks a free port).
  static base::Result<std::unique_ptr<TestResponder>> Start(std::string_view address = "127.0.0.1:0") {
    auto fd = netx::ListenUDP(address);
    if (!fd) return base::Fail(fd.error());
    auto local = netx::LocalAddr(fd->get());
    if (!local) return base::Fail(local.error());
    std::unique_ptr<TestResponder> r(new TestResponder(std::move(*fd), *local));
    r->thread_ = std::jthread([p = r.get()] { p->Serve(); });
    return r;
  }
  ~TestResponder() {
    cancel_();
    thread_ = {};
  }

  std::string Address() const { return local_.String(); }
  // Answer with this address in place of the sender's.
  void SetMapped(std::optional<netx::AddrPort> a) {
    std::lock_guard l(mu_);
    mapped_ = std::move(a);
  }
  // Leave the next n requests unanswered.
  void IgnoreNext(int n) {
    std::lock_guard l(mu_);
    ignore_ = n;
  }
  // Precede each answer with one carrying another transaction ID.
  void SendDecoys(bool on) {
    std::lock_guard l(mu_);
    decoys_ = on;
  }
  // Precede each answer with a datagram that is no STUN message.
  void SendJunk(bool on) {
    std::lock_guard l(mu_);
    junk_ = on;
  }
  // Answer with a success response that has no mapped address.
  void OmitAddress(bool on) {
    std::lock_guard l(mu_);
    omit_ = on;
  }
  // When each request arrived.
  std::vector<std::chrono::steady_clock::time_point> RequestTimes() const {
    std::lock_guard l(mu_);
    return times_;
  }

 private:
  TestResponder(base::UniqueFd fd, netx::AddrPort local) : fd_(std::move(fd)), local_(std::move(local)) {
    std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  }

  void Serve() {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {ctx_.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      auto msg = Parse(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      if (!msg || msg->type != kBindingRequest) continue;
      auto sender = netx::FromSockAddr(reinterpret_cast<sockaddr*>(&from), from_len);
      if (!sender) continue;
      std::vector<std::vector<uint8_t>> replies;
      {
        std::lock_guard l(mu_);
        times_.push_back(std::chrono::steady_clock::now());
        if (ignore_ > 0) {
          ignore_--;
          continue;
        }
        netx::AddrPort mapped = mapped_.value_or(*sender);
        if (junk_) replies.push_back({'j', 'u', 'n', 'k'});
        if (decoys_) {
          TxID other = msg->tx;
          other[0] ^= 0xFF;
          replies.push_back(Response(other, netx::AddrPort::MustParse("192.0.2.99:9")));
        }
        if (omit_) {
          std::vector<uint8_t> bare = Request(msg->tx);
          bare[0] = static_cast<uint8_t>(kBindingSuccess >> 8);
          bare[1] = static_cast<uint8_t>(kBindingSuccess);
          replies.push_back(std::move(bare));
        } else {
          replies.push_back(Response(msg->tx, mapped));
        }
      }
      for (const auto& r : replies) {
        ::sendto(fd_.get(), r.data(), r.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  }

  base::UniqueFd fd_;
  netx::AddrPort local_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::optional<netx::AddrPort> mapped_;                      // guarded by mu_
  int ignore_ = 0;                                            // guarded by mu_
  bool decoys_ = false;                                       // guarded by mu_
  bool junk_ = false;                                         // guarded by mu_
  bool omit_ = false;                                         // guarded by mu_
  std::vector<std::chrono::steady_clock::time_point> times_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace kavri::stun
