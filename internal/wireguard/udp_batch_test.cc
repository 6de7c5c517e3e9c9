#include "internal/wireguard/udp_batch.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "internal/wireguard/udp_bind.h"

namespace kavri::wireguard {
namespace {

using namespace std::chrono_literals;

// A non-blocking UDP socket on 127.0.0.1 with a system-chosen port.
struct LoopSock {
  std::shared_ptr<SharedFd> fd;
  sockaddr_in addr{};
  UdpOffloads offloads;

  explicit LoopSock(UdpOffloads::Options want = {}) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    EXPECT_GE(s, 0);
    int size = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    offloads = UdpOffloads::Setup(s, want);
    fd = std::make_shared<SharedFd>(s);
  }
  uint16_t port() const { return ntohs(addr.sin_port); }

  base::Status SendTo(const LoopSock& to, const std::vector<std::vector<uint8_t>>& msgs) {
    std::vector<std::span<const uint8_t>> bufs(msgs.begin(), msgs.end());
    auto use = fd->Acquire();
    return UdpSendBatch(*fd, use, offloads, reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr, bufs, 1000);
  }
};

// Datagram k of `size` bytes, distinct from its neighbours.
std::vector<uint8_t> Payload(size_t k, size_t size) {
  std::vector<uint8_t> p(size);
  for (size_t j = 0; j < size; j++) p[j] = static_cast<uint8_t>(k * 31 + j);
  return p;
}

std::vector<std::vector<uint8_t>> Payloads(const std::vector<size_t>& sizes) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t k = 0; k < sizes.size(); k++) out.push_back(Payload(k, sizes[k]));
  return out;
}

// Repeats `size` n times.
std::vector<size_t> Times(size_t n, size_t size) { return std::vector<size_t>(n, size); }
std::vector<size_t> Concat(std::initializer_list<std::vector<size_t>> parts) {
  std::vector<size_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Received {
  std::vector<std::vector<uint8_t>> data;
  std::vector<EndpointPtr> eps;
};

// Runs `expire` (which ends a blocked receive) unless destroyed within 5 s,
// so that a lost datagram fails a test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::function<void()> expire)
      : thread_([this, expire = std::move(expire)](const std::stop_token& st) {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, st, 5s, [] { return false; }) && !st.stop_requested()) expire();
        }) {}

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

// Receives n datagrams through `rx`, `batch` buffers per call.
Received ReceiveN(UdpReceiver& rx, SharedFd& fd, size_t n, size_t batch) {
  Watchdog watchdog([&fd] { fd.Close(); });
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  Received out;
  while (out.data.size() < n) {
    auto got = rx.Receive(bufs, sizes, eps);
    if (!got) {
      ADD_FAILURE() << "receive after " << out.data.size() << " of " << n << ": " << got.error().text();
      break;
    }
    EXPECT_GE(*got, 1u);
    EXPECT_LE(*got, batch);
    for (size_t i = 0; i < *got; i++) {
      // NOLINTNEXTLINE(bugprone-narrowing-conversions): a datagram size within the buffer
      out.data.emplace_back(storage[i].begin(), storage[i].begin() + sizes[i]);
      out.eps.push_back(eps[i]);
    }
  }
  return out;
}

EndpointPtr MakeEndpoint(const sockaddr_storage& sa, socklen_t len) { return UdpEndpoint::FromSockaddr(sa, len); }

TEST(UdpBatchTest, SendsArriveAsTheSameDatagramsInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"one run", Times(10, 1000)},
      {"runs of mixed sizes", Concat({Times(3, 1000), {500}, Times(2, 1000), {1, 1}, Times(5, 1400), {700}, {1400}})},
      {"a shorter last segment ends a run", Concat({Times(4, 1200), {800}, Times(4, 800), {1200}})},
      {"empty datagrams", Concat({{0}, Times(3, 600), {0, 0}, Times(2, 600), {0}})},
      // More than a GSO send's segments and bytes, and more than one
      // sendmmsg's messages.
      {"long batch", Times(300, 1400)},
      {"many single datagrams", Concat({Times(70, 0), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}})},
  };
  struct Mode {
    bool gso, gro;
    size_t batch;
  } modes[] = {{true, true, 64}, {true, true, 5}, {true, false, 64}, {false, true, 3}, {false, false, 64}};
  for (const auto& m : modes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " gso=" << m.gso << " gro=" << m.gro << " batch=" << m.batch);
      LoopSock tx({.gso = m.gso, .gro = false}), rx({.gso = false, .gro = m.gro});
      ASSERT_EQ(tx.offloads.gso(), m.gso);
      ASSERT_EQ(rx.offloads.gro(), m.gro);
      UdpReceiver receiver(rx.fd, rx.offloads, MakeEndpoint);
      auto msgs = Payloads(c.sizes);
      ASSERT_TRUE(tx.SendTo(rx, msgs));
      Received got = ReceiveN(receiver, *rx.fd, msgs.size(), m.batch);
      ASSERT_EQ(got.data.size(), msgs.size());
      for (size_t k = 0; k < msgs.size(); k++) {
        ASSERT_EQ(got.data[k], msgs[k]) << "datagram " << k;
        EXPECT_EQ(got.eps[k]->DstToString(), fmt::format("127.0.0.1:{}", tx.port()));
      }
    }
  }
}

// What one read on a GRO socket returns: the bytes and the segment size
// (0 when the datagram was not coalesced).
std::pair<size_t, int> ReadCoalescedRaw(int fd) {
  std::vector<uint8_t> buf(65536);
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{buf.data(), buf.size()};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  ssize_t n = ::recvmsg(fd, &h, MSG_DONTWAIT);
  EXPECT_GE(n, 0);
  int seg = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) memcpy(&seg, CMSG_DATA(c), sizeof seg);
  }
  return {static_cast<size_t>(std::max<ssize_t>(n, 0)), seg};
}

// Loopback keeps a GSO send whole up to a GRO socket, so what one read
// returns shows how the sender packed its buffers.
TEST(UdpBatchTest, EqualSizedRunsLeaveAsOneSegmentedSend) {
  LoopSock rx({.gso = false, .gro = true});
  ASSERT_TRUE(rx.offloads.gro());
  auto use = rx.fd->Acquire();

  LoopSock tx;
  ASSERT_TRUE(tx.offloads.gso());
  ASSERT_TRUE(tx.SendTo(rx, Payloads(Concat({Times(9, 1000), {300}}))));
  EXPECT_EQ(ReadCoalescedRaw(use.fd()), std::make_pair(size_t{9300}, 1000));

  // A run stops at 65000 bytes: 46 segments of 1400.
  ASSERT_TRUE(tx.SendTo(rx, Payloads(Times(50, 1400))));
  // NOLINTBEGIN(bugprone-implicit-widening-of-multiplication-result): small constants
  EXPECT_EQ(ReadCoalescedRaw(use.fd()), std::make_pair(size_t{46 * 1400}, 1400));
  EXPECT_EQ(ReadCoalescedRaw(use.fd()), std::make_pair(size_t{4 * 1400}, 1400));
  // NOLINTEND(bugprone-implicit-widening-of-multiplication-result)

  // Without GSO every buffer is its own datagram.
  LoopSock plain({.gso = false, .gro = false});
  ASSERT_TRUE(plain.SendTo(rx, Payloads(Times(3, 1000))));
  for (int i = 0; i < 3; i++) EXPECT_EQ(ReadCoalescedRaw(use.fd()).first, 1000u);
}

// The bind's dual-stack socket sends to IPv4 peers in the mapped form, with
// GSO unless its options switch it off.
TEST(UdpBindOffloadTest, BindSendsSegmentedUnlessOffloadsAreOff) {
  LoopSock rx({.gso = false, .gro = true});
  auto use = rx.fd->Acquire();
  struct Case {
    const char* name;
    std::function<std::unique_ptr<UdpBind>()> make;
    bool segmented;
  } cases[] = {
      {"default", [] { return std::make_unique<UdpBind>(); }, true},
      {"options off", [] { return std::make_unique<UdpBind>(UdpOffloads::Options{.gso = false, .gro = false}); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bind = c.make();
    ASSERT_TRUE(bind->Open(0));
    auto ep = bind->ParseEndpoint(fmt::format("127.0.0.1:{}", rx.port()));
    ASSERT_TRUE(ep);
    auto msgs = Payloads(Times(10, 1000));
    std::vector<std::span<const uint8_t>> bufs(msgs.begin(), msgs.end());
    ASSERT_TRUE(bind->Send(bufs, **ep));
    if (c.segmented) {
      EXPECT_EQ(ReadCoalescedRaw(use.fd()), std::make_pair(size_t{10000}, 1000));
    } else {
      for (int i = 0; i < 10; i++) EXPECT_EQ(ReadCoalescedRaw(use.fd()), std::make_pair(size_t{1000}, 0));
    }
  }
}

// Bind to bind over IPv4 (mapped on the dual-stack socket) and IPv6: long
// batches of mixed sizes come back out of the receive function as the
// datagrams sent, in order, with and without offloads.
TEST(UdpBindOffloadTest, LongBatchesRoundTripInOrder) {
  struct Case {
    bool offloads;
    const char* to;    // the receiver's address
    const char* from;  // the sender as the receiver sees it
  } cases[] = {
      {true, "127.0.0.1", "127.0.0.1"},
      {false, "127.0.0.1", "127.0.0.1"},
      {true, "[::1]", "[::1]"},
      {false, "[::1]", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.to << (c.offloads ? " offloads on" : " offloads off"));
    UdpBind a({.gso = c.offloads, .gro = c.offloads}), b({.gso = c.offloads, .gro = c.offloads});
    auto ao = a.Open(0);
    auto bo = b.Open(0);
    ASSERT_TRUE(ao && bo);
    auto msgs = Payloads(Concat({Times(150, 1400), {600}, Times(3, 80), Times(70, 1420), {1}}));
    std::vector<std::span<const uint8_t>> out(msgs.begin(), msgs.end());
    ASSERT_TRUE(b.Send(out, **a.ParseEndpoint(fmt::format("{}:{}", c.to, ao->port))));

    std::vector<std::vector<uint8_t>> storage(UdpBind::kBatchSize, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(bufs.size());
    std::vector<EndpointPtr> eps(bufs.size());
    std::vector<std::vector<uint8_t>> got;
    Watchdog watchdog([&a] { (void)a.Close(); });
    while (got.size() < msgs.size()) {
      auto n = ao->receivers[0](bufs, sizes, eps);
      ASSERT_TRUE(n) << n.error().text();
      for (size_t i = 0; i < *n; i++) {
        // NOLINTNEXTLINE(bugprone-narrowing-conversions): a datagram size within the buffer
        got.emplace_back(storage[i].begin(), storage[i].begin() + sizes[i]);
        EXPECT_EQ(eps[i]->DstToString(), fmt::format("{}:{}", c.from, bo->port));
      }
    }
    EXPECT_EQ(got, msgs);
  }
}

TEST(UdpBatchTest, SenderEndpointIsMadeOncePerChangeOfSender) {
  LoopSock rx({.gso = false, .gro = true});
  LoopSock a, b;
  int made = 0;
  UdpReceiver receiver(rx.fd, rx.offloads, [&](const sockaddr_storage& sa, socklen_t len) {
    made++;
    return MakeEndpoint(sa, len);
  });
  // Sent one after another, so they arrive in this order: a a a b b a.
  ASSERT_TRUE(a.SendTo(rx, Payloads(Times(3, 100))));
  ASSERT_TRUE(b.SendTo(rx, Payloads(Times(2, 100))));
  ASSERT_TRUE(a.SendTo(rx, Payloads(Times(1, 100))));
  Received got = ReceiveN(receiver, *rx.fd, 6, 64);
  ASSERT_EQ(got.eps.size(), 6u);
  EXPECT_EQ(made, 3);
  EXPECT_EQ(got.eps[0], got.eps[2]);
  EXPECT_EQ(got.eps[3], got.eps[4]);
  EXPECT_EQ(got.eps[0]->DstToString(), fmt::format("127.0.0.1:{}", a.port()));
  EXPECT_EQ(got.eps[3]->DstToString(), fmt::format("127.0.0.1:{}", b.port()));
  EXPECT_EQ(got.eps[5]->DstToString(), fmt::format("127.0.0.1:{}", a.port()));
  EXPECT_EQ(got.eps[5]->SrcToString(), "127.0.0.1");
}

TEST(UdpBatchTest, LeftoversComeBeforeTheNextReadAndCloseEndsReceiving) {
  LoopSock tx, rx;
  UdpReceiver receiver(rx.fd, rx.offloads, MakeEndpoint);
  ASSERT_TRUE(tx.SendTo(rx, Payloads(Times(4, 100))));
  ASSERT_TRUE(tx.SendTo(rx, {Payload(4, 50)}));
  // Two of the first four in one call; the rest follow in order.
  EXPECT_EQ(ReceiveN(receiver, *rx.fd, 2, 2).data, (std::vector{Payload(0, 100), Payload(1, 100)}));
  EXPECT_EQ(ReceiveN(receiver, *rx.fd, 3, 64).data, (std::vector{Payload(2, 100), Payload(3, 100), Payload(4, 50)}));
  rx.fd->Close();
  std::vector<uint8_t> storage(2048);
  std::span<uint8_t> bufs[1] = {storage};
  size_t sizes[1];
  EndpointPtr eps[1];
  auto r = receiver.Receive(bufs, sizes, eps);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrClosed));
}

// A call that gets fewer datagrams than it asked for leaves the next one to
// wait for the socket first: what came in between and what comes while it
// waits are both received, with and without GRO.
TEST(UdpBatchTest, AfterAShortBatchTheNextCallStillGetsWhatArrives) {
  for (bool offloads : {true, false}) {
    SCOPED_TRACE(offloads ? "offloads on" : "offloads off");
    LoopSock tx, rx({.gso = offloads, .gro = offloads});
    UdpReceiver receiver(rx.fd, rx.offloads, MakeEndpoint);
    ASSERT_TRUE(tx.SendTo(rx, {Payload(0, 100)}));
    EXPECT_EQ(ReceiveN(receiver, *rx.fd, 1, 8).data, (std::vector<std::vector<uint8_t>>{Payload(0, 100)}));
    ASSERT_TRUE(tx.SendTo(rx, {Payload(1, 100), Payload(2, 60)}));
    EXPECT_EQ(ReceiveN(receiver, *rx.fd, 2, 8).data, (std::vector{Payload(1, 100), Payload(2, 60)}));
    Received late;
    std::jthread reader([&] { late = ReceiveN(receiver, *rx.fd, 1, 8); });
    ASSERT_TRUE(tx.SendTo(rx, {Payload(3, 80)}));
    reader.join();
    EXPECT_EQ(late.data, (std::vector<std::vector<uint8_t>>{Payload(3, 80)}));
  }
}

// A socket that sends without UDP checksums cannot segment: the kernel
// refuses the GSO send, and the same buffers leave one datagram each, none
// lost or reordered; the socket stops trying GSO.
TEST(UdpBatchTest, RefusedGsoFallsBackToSingleDatagramsForGood) {
  LoopSock tx, rx({.gso = false, .gro = false});
  ASSERT_TRUE(tx.offloads.gso());
  int on = 1;
  auto use = tx.fd->Acquire();
  ASSERT_EQ(setsockopt(use.fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  UdpReceiver receiver(rx.fd, rx.offloads, MakeEndpoint);
  // A message the kernel takes comes before the refused one.
  auto msgs = Payloads(Concat({{30}, Times(5, 1400), {700}, Times(2, 100)}));
  auto st = tx.SendTo(rx, msgs);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(tx.offloads.gso());
  EXPECT_EQ(ReceiveN(receiver, *rx.fd, msgs.size(), 64).data, msgs);
}

// Runs `fn` on a thread of its own in a fresh network namespace whose
// loopback is up with the given MTU; sockets made there stay in it, and
// the namespace goes away with the last of them.
void InFreshNetns(int lo_mtu, const std::function<void()>& fn) {
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << base::Error::FromErrno(errno).text();
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ);
    ifr.ifr_mtu = lo_mtu;
    EXPECT_EQ(::ioctl(s, SIOCSIFMTU, &ifr), 0) << base::Error::FromErrno(errno).text();
    EXPECT_EQ(::ioctl(s, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    EXPECT_EQ(::ioctl(s, SIOCSIFFLAGS, &ifr), 0) << base::Error::FromErrno(errno).text();
    ::close(s);
    fn();
  });
  t.join();
}

// Segments larger than the path's MTU make the kernel refuse that GSO send;
// its buffers leave one datagram each (fragmented), none lost or reordered,
// and runs that fit still leave segmented.
TEST(UdpBatchRootTest, RunTooLargeForThePathGoesUnsegmented) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  InFreshNetns(1280, [] {
    LoopSock tx, rx({.gso = false, .gro = true});
    ASSERT_TRUE(tx.offloads.gso());
    UdpReceiver receiver(rx.fd, rx.offloads, MakeEndpoint);
    auto msgs = Payloads(Concat({Times(3, 200), Times(5, 1400), {700}, Times(2, 100)}));
    auto st = tx.SendTo(rx, msgs);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(tx.offloads.gso());
    EXPECT_EQ(ReceiveN(receiver, *rx.fd, msgs.size(), 64).data, msgs);

    auto use = rx.fd->Acquire();
    ASSERT_TRUE(tx.SendTo(rx, Payloads(Times(4, 1000))));
    EXPECT_EQ(ReadCoalescedRaw(use.fd()), std::make_pair(size_t{4000}, 1000));
  });
}

}  // namespace
}  // namespace kavri::wireguard
