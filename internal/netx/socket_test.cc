/*
 * Exercises address conversion, TCP dial, listen and accept, the UDP socket and descriptor waits
 * against the real kernel, using loopback sockets and a pipe. Sockets are first bound to port 0
 * and the chosen port is read back through LocalAddr, so no fixed port has to be free. A dial and
 * its accept can run one after the other on one thread, because the kernel completes a connect
 * into the listener's queue before anyone accepts it. Failures are checked by their exact text and
 * also by errno or error kind, as callers may depend on either. Tests that need IPv6 or a hanging
 * connect skip themselves where the host offers none.
 */
#include "internal/netx/socket.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace kavri::netx {
namespace {

using namespace std::chrono_literals;

// A failed getsockopt records a test failure and leaves -1, which no caller here expects as a
// value; the test itself goes on.
int IntOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool Nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Reads the port the kernel assigned after a bind to port 0. On failure it records the error and
// returns 0 instead of dereferencing an empty result.
uint16_t PortOf(int fd) {
  auto a = LocalAddr(fd);
  EXPECT_TRUE(a);
  return a ? a->port() : 0;
}

// A loopback port with nothing listening on it.
uint16_t ClosedPort() {
  // The listener is owned by this local, so the port is read while it is still bound and the
  // socket closes on return. A connect made afterwards is then refused.
  auto l = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l);
  return PortOf(l->get());
}

TEST(SockAddrTest, RoundTrips) {
  struct Row {
    const char* in;
    bool as_v6;
    int family;
    const char* back;
  };
  const Row rows[] = {
      {"1.2.3.4:51820", false, AF_INET, "1.2.3.4:51820"},
      {"1.2.3.4:51820", true, AF_INET6, "[::ffff:1.2.3.4]:51820"},  // what a dual-stack socket reports
      {"[2001:db8::1]:53", false, AF_INET6, "[2001:db8::1]:53"},
      {"[fe80::1%lo]:53", false, AF_INET6, "[fe80::1%lo]:53"},
  };
  for (const Row& r : rows) {
    SockAddr sa = ToSockAddr(AddrPort::MustParse(r.in), r.as_v6);
    EXPECT_EQ(sa.family(), r.family) << r.in;
    auto back = FromSockAddr(sa.get(), sa.len);
    ASSERT_TRUE(back) << r.in;
    EXPECT_EQ(back->String(), r.back);
  }
  SockAddr lo = ToSockAddr(AddrPort::MustParse("[fe80::1%lo]:53"));
  // The zone must survive as a numeric interface index; the text round trip alone would not show
  // that the kernel gets the right scope.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(lo.get())->sin6_scope_id, if_nametoindex("lo"));
  // A default AddrPort is invalid, and a length of 0 is how ToSockAddr reports that.
  EXPECT_EQ(ToSockAddr(AddrPort()).len, 0u);
}

TEST(SocketTest, DialConnectsWithNoDelayCloseOnExecAndBlocking) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_TRUE(CloseOnExec(l->get()));
  EXPECT_EQ(IntOpt(l->get(), SOL_SOCKET, SO_REUSEADDR), 1);

  // One 5 s limit covers both the dial and the accept, so a regression ends in an error and not in
  // a hung test.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
  auto c = DialTCP(ctx, "127.0.0.1:" + std::to_string(PortOf(l->get())));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(CloseOnExec(c->get()));
  EXPECT_FALSE(Nonblocking(c->get()));
  EXPECT_NE(IntOpt(c->get(), IPPROTO_TCP, TCP_NODELAY), 0);

  auto s = AcceptTCP(ctx, l->get());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(CloseOnExec(s->get()));
  EXPECT_NE(IntOpt(s->get(), IPPROTO_TCP, TCP_NODELAY), 0);
  // The peer address seen by the accepted socket must be the dialer's own local address, which
  // shows that both descriptors are ends of the same connection.
  EXPECT_EQ(RemoteAddr(s->get())->String(), LocalAddr(c->get())->String());

  ASSERT_EQ(::write(c->get(), "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(s->get(), buf, 2), 2);
  cancel();
}

TEST(SocketTest, DialRefusedNamesTheAddress) {
  uint16_t port = ClosedPort();
  auto c = DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_TRUE(base::IsErrno(c.error(), ECONNREFUSED));
}

TEST(SocketTest, DialErrorsBeforeConnecting) {
  struct Row {
    const char* addr;
    const char* err;
  };
  // These inputs fail while the address is parsed, so the text starts "dial tcp:" with no target
  // before the colon. 99999 is a number but lies above the largest port, 65535.
  const Row rows[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "dial tcp: address 127.0.0.1:http: invalid port"},
      {"[::1]:99999", "dial tcp: address [::1]:99999: invalid port"},
  };
  for (const Row& r : rows) {
    auto c = DialTCP(base::Context::Background(), r.addr);
    ASSERT_FALSE(c) << r.addr;
    EXPECT_EQ(c.error().text(), r.err);
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Canceled before the dial starts: the context's error must win over whatever a connect to port
  // 1 would give, and the text names the target because the address did parse.
  cancel();
  auto c = DialTCP(ctx, "127.0.0.1:1");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "dial tcp 127.0.0.1:1: operation was canceled");
  EXPECT_TRUE(base::Is(c.error(), base::kErrCanceled));
}

// A listener with a backlog of 0 that never accepts: once its queue is
// full, further connects hang in SYN retries, all on loopback. Fills the
// queue and returns the address, or nullopt when the kernel never lets a
// connect hang.
std::optional<std::string> HangingAddress(std::vector<base::UniqueFd>& keep, const base::UniqueFd& l) {
  std::string addr = "127.0.0.1:" + std::to_string(PortOf(l.get()));
  // Each successful dial takes a place in the queue, and keep holds it open so that the place
  // stays taken. The first failed dial decides: a timeout after 100 ms means connects now hang,
  // while another error gives nullopt, as do 16 successes in a row.
  for (int i = 0; i < 16; i++) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 100ms);
    auto c = DialTCP(ctx, addr);
    cancel();
    if (!c) return base::Is(c.error(), base::kErrDeadlineExceeded) ? std::optional(addr) : std::nullopt;
    keep.push_back(std::move(*c));
  }
  return std::nullopt;
}

TEST(SocketTest, AHangingConnectEndsAtTheDeadlineOrOnCancel) {
  auto l = ListenTCP("127.0.0.1:0", 0);
  ASSERT_TRUE(l);
  std::vector<base::UniqueFd> keep;
  auto addr = HangingAddress(keep, *l);
  if (!addr) GTEST_SKIP() << "connects to a full listener do not hang here";

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 50ms);
  auto c = DialTCP(ctx, *addr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "dial tcp " + *addr + ": i/o timeout");
  EXPECT_TRUE(base::Is(c.error(), base::kErrDeadlineExceeded));

  // Canceled from another thread: the dial returns promptly.
  auto [cctx, ccancel] = base::Context::WithCancel(base::Context::Background());
  // Written by the canceller thread and read by the test thread, hence atomic. It is stored before
  // the cancel call, so a dial that returns because of the cancel finds it set.
  std::atomic<std::chrono::steady_clock::time_point> canceled_at{};
  // Inside the lambda, c is a copy of the cancel function, not the dial result c of the enclosing
  // test.
  std::jthread canceller([&, c = ccancel] {
    std::this_thread::sleep_for(30ms);
    canceled_at = std::chrono::steady_clock::now();
    c();
  });
  c = DialTCP(cctx, *addr);
  auto returned_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "dial tcp " + *addr + ": operation was canceled");
  EXPECT_TRUE(base::Is(c.error(), base::kErrCanceled));
  // With the cancel at about 30 ms, the dial has to be back by about 130 ms. This context has no
  // deadline, so only the cancel can end the wait that early.
  EXPECT_LT(returned_at - canceled_at.load(), 100ms);
  cancel();
}

TEST(SocketTest, ListenOnATakenPortFails) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = "127.0.0.1:" + std::to_string(PortOf(l->get()));
  // The first listener is still open here. SO_REUSEADDR on both sockets does not let two of them
  // listen on one address and port on Linux.
  auto again = ListenTCP(addr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_TRUE(base::IsErrno(again.error(), EADDRINUSE));
}

TEST(SocketTest, WildcardTcpListenerTakesBothFamilies) {
  auto l = ListenTCP(":0");
  ASSERT_TRUE(l) << l.error().text();
  auto local = LocalAddr(l->get());
  ASSERT_TRUE(local);
  // An IPv4 local address means the wildcard fell back to a plain AF_INET socket, which has no
  // IPV6_V6ONLY option to check.
  if (local->addr().Is4()) GTEST_SKIP() << "no IPv6 on this host";
  EXPECT_EQ(IntOpt(l->get(), IPPROTO_IPV6, IPV6_V6ONLY), 0);

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto c = DialTCP(ctx, JoinHostPort(host, local->port()));
    ASSERT_TRUE(c) << host << ": " << c.error().text();
    auto s = AcceptTCP(ctx, l->get());
    ASSERT_TRUE(s);
    std::string peer = RemoteAddr(s->get())->addr().String();
    // Both clients reach the same AF_INET6 listener, so the IPv4 one is reported in mapped form,
    // while ::1 stays as it is.
    EXPECT_EQ(peer, std::string(host) == "::1" ? "::1" : "::ffff:127.0.0.1");
  }
  cancel();
}

TEST(SocketTest, AcceptStopsWhenTheContextIsCanceled) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Nobody connects to this listener, so only the cancel after 20 ms can end the accept. The error
  // is the bare context text, without the "dial tcp" or "listen tcp" lead of the other calls.
  auto s = AcceptTCP(ctx, l->get());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "operation was canceled");
  EXPECT_TRUE(base::Is(s.error(), base::kErrCanceled));
}

TEST(SocketTest, WaitFdDeadlineIsATimeout) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  base::UniqueFd r(p[0]), w(p[1]);
  // The write end w stays open throughout: closing it would raise a hang up on r and end the wait
  // before the deadline.
  auto got = WaitFd(base::Context::Background(), r.get(), POLLIN, std::chrono::steady_clock::now() + 10ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "i/o timeout");
  EXPECT_TRUE(base::Is(got.error(), base::kErrDeadlineExceeded));

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10ms);
  // The limit now comes from the context and not from the deadline argument, and both must give
  // the same timeout error.
  got = WaitFd(ctx, r.get(), POLLIN);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "i/o timeout");

  ASSERT_EQ(::write(w.get(), "x", 1), 1);
  // No deadline is needed, since the byte already in the pipe makes r readable at once.
  got = WaitFd(base::Context::Background(), r.get(), POLLIN);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got & POLLIN);
  cancel();
}

TEST(SocketTest, DualStackUdpSocket) {
  auto u = ListenUDP(":0");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_TRUE(CloseOnExec(u->get()));
  EXPECT_EQ(IntOpt(u->get(), SOL_SOCKET, SO_REUSEADDR), 0);
  auto local = LocalAddr(u->get());
  ASSERT_TRUE(local);
  if (local->addr().Is4()) GTEST_SKIP() << "no IPv6 on this host";
  EXPECT_EQ(IntOpt(u->get(), IPPROTO_IPV6, IPV6_V6ONLY), 0);

  // An IPv4 sender shows up as a mapped address.
  auto sender = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(sender);
  // The sender is an AF_INET socket, so the target is given in plain IPv4 form, without as_v6.
  SockAddr to = ToSockAddr(AddrPort(Addr::MustParse("127.0.0.1"), local->port()));
  ASSERT_EQ(::sendto(sender->get(), "ping", 4, 0, to.get(), to.len), 4);
  // Bounds the blocking recvfrom below: a datagram that never arrives fails the test after 5 s.
  ASSERT_TRUE(WaitFd(base::Context::Background(), u->get(), POLLIN, std::chrono::steady_clock::now() + 5s));
  SockAddr from;
  // recvfrom reads this length as the room available and overwrites it with the size of the
  // address. Left at its initial 0, no sender address would be stored.
  from.len = sizeof from.storage;
  char buf[8];
  ASSERT_EQ(::recvfrom(u->get(), buf, sizeof buf, 0, from.get(), &from.len), 4);
  auto peer = FromSockAddr(from.get(), from.len);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->String(), "[::ffff:127.0.0.1]:" + std::to_string(PortOf(sender->get())));

  // The port is not shared: a second bind fails with EADDRINUSE.
  auto again = ListenUDP(":" + std::to_string(local->port()));
  ASSERT_FALSE(again);
  // The error repeats the address as the caller wrote it, ":port", not the wildcard address that
  // was bound.
  EXPECT_EQ(again.error().text(), "listen udp :" + std::to_string(local->port()) + ": bind: address already in use");
  EXPECT_TRUE(base::IsErrno(again.error(), EADDRINUSE));
}

TEST(SocketTest, LiteralUdpAddressBindsThatFamily) {
  auto u = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(u);
  auto local = LocalAddr(u->get());
  ASSERT_TRUE(local);
  // Unlike the wildcard case, a literal IPv4 host gives an AF_INET socket, so its local address is
  // not in mapped form.
  EXPECT_TRUE(local->addr().Is4());
  EXPECT_EQ(local->addr().String(), "127.0.0.1");
}

}  // namespace
}  // namespace kavri::netx
