// Test helper: a TCP server on loopback that answers each connection with
// fixed raw bytes, for replies no well-behaved HTTP server sends (a length
// out of range, a body shorter than declared), or with silence (a stalled
// TLS handshake). Header-only; used by the tests of several packages.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "internal/netx/socket.h"

namespace kavri::httpx::testing {

class CannedServer {
 public:
  // reply empty: accept, read, never answer; the connection stays open
  // until the server is destroyed.
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    auto fd = netx::ListenTCP("127.0.0.1:0");
    if (!fd) return;
    port_ = netx::LocalAddr(fd->get()).value().port();
    listen_ = std::move(*fd);
    stop_ = base::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::jthread([this] { Run(); });
  }
  ~CannedServer() {
    uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return "http://" + Addr(); }

 private:
  void Run() {
    std::vector<base::UniqueFd> held;
    while (true) {
      pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents) return;
      base::UniqueFd c(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.get() < 0) continue;
      if (reply_.empty()) {
        held.push_back(std::move(c));
        continue;
      }
      // The request head, then the reply, then close.
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        pollfd p[2] = {{c.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (poll(p, 2, 5000) <= 0 || p[1].revents) break;
        ssize_t k = recv(c.get(), buf, sizeof buf, 0);
        if (k <= 0) break;
        in.append(buf, static_cast<std::size_t>(k));
      }
      (void)!send(c.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
      shutdown(c.get(), SHUT_WR);
    }
  }

  std::string reply_;
  int port_ = 0;
  base::UniqueFd listen_;
  base::UniqueFd stop_;
  std::jthread thread_;
};

}  // namespace kavri::httpx::testing
