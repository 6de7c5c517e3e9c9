// A TCP transfer between two network namespaces whose every byte is
// checked on arrival, for the tests that push real traffic through a tunnel.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/netns_testutil.h"
#include "internal/netx/addr.h"
#include "internal/netx/socket.h"

namespace kavri::wireguard::testing {

using namespace std::chrono_literals;
using base::testutil::InNetns;

// A stream of bytes both ends of a transfer can produce.
class Stream {
 public:
  explicit Stream(uint64_t seed) : s_(seed) {}
  void Fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (avail_ == 0) {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word_ = z ^ (z >> 31);
        avail_ = 8;
      }
      p[i] = static_cast<uint8_t>(word_);
      word_ >>= 8;
      avail_--;
    }
  }

 private:
  uint64_t s_;
  uint64_t word_ = 0;
  int avail_ = 0;
};

// Sends `bytes` of a seeded stream over TCP from ns `from` to `addr` (an
// IPv4 or IPv6 address) port 5201 in ns `to`; true when every byte arrived
// unchanged within two minutes.
inline bool Transfer(const std::string& from, const std::string& to, const std::string& addr, size_t bytes) {
  base::UniqueFd listener, conn;
  InNetns(to, [&] {
    auto l = netx::ListenTCP(netx::JoinHostPort(addr, 5201));
    ASSERT_TRUE(l) << l.error().text();
    listener = std::move(*l);
  });
  InNetns(from, [&] {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto c = netx::DialTCP(ctx, netx::JoinHostPort(addr, 5201));
    cancel();
    ASSERT_TRUE(c) << c.error().text();
    conn = std::move(*c);
  });
  if (!listener || !conn) return false;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
  std::atomic<bool> sent_ok{false};
  std::thread sender([&, fd = conn.get()] {
    Stream s(42);
    std::vector<uint8_t> buf(64 << 10);
    size_t left = bytes;
    while (left > 0) {
      size_t n = std::min(left, buf.size());
      s.Fill(buf.data(), n);
      size_t off = 0;
      while (off < n) {
        if (!netx::WaitFd(ctx, fd, POLLOUT)) return;
        ssize_t w = send(fd, buf.data() + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w <= 0) return;
        off += size_t(w);
      }
      left -= n;
    }
    shutdown(fd, SHUT_WR);
    sent_ok = true;
  });
  auto accepted = netx::AcceptTCP(ctx, listener.get());
  bool intact = false;
  if (accepted) {
    Stream s(42);
    std::vector<uint8_t> got(64 << 10), want(64 << 10);
    size_t total = 0;
    intact = true;
    for (;;) {
      if (!netx::WaitFd(ctx, accepted->get(), POLLIN)) {
        intact = false;
        break;
      }
      ssize_t n = recv(accepted->get(), got.data(), got.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      s.Fill(want.data(), size_t(n));
      if (memcmp(got.data(), want.data(), size_t(n)) != 0) intact = false;
      total += size_t(n);
    }
    intact = intact && total == bytes;
  }
  cancel();
  sender.join();
  return intact && sent_ok;
}

}  // namespace kavri::wireguard::testing
