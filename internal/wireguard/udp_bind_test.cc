/*
 * Checks the plain UDP bind through its public interface, first its endpoint parsing, which needs
 * no open socket, then real traffic over IPv4 loopback. The fixture opens two binds on ports of
 * the kernel's choosing, and the tests address one from the other by the port that Open reported.
 * Datagrams sent by one bind are read through the receiver function the other's Open returned, and
 * closing a bind must end a read blocked in that function.
 */
#include "internal/wireguard/udp_bind.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace kavri::wireguard {
namespace {

using namespace std::chrono_literals;

TEST(UdpBindTest, EndpointTextsAndCookieBytes) {
  UdpBind bind;
  struct Case {
    const char* text;
    const char* canonical;
    // The address bytes, then the zone name if there is one, then the port with its low byte
    // first: 51820 is 0xca6c, so it ends the first case as 6cca.
    const char* bytes_hex;
  } cases[] = {
      {"198.18.0.1:51820", "198.18.0.1:51820", "c61200016cca"},
      {"[::1]:53", "[::1]:53", "000000000000000000000000000000013500"},
      {"[::ffff:198.18.0.1]:1", "[::ffff:198.18.0.1]:1", "00000000000000000000ffffc61200010100"},
      {"[fe80::1%lo]:2", "[fe80::1%lo]:2",
       "fe800000000000000000000000000001"
       "6c6f"
       "0200"},
      {"[2001:0db8:0::1]:3", "[2001:db8::1]:3",
       "20010db8000000000000000000000001"
       "0300"},
  };
  for (const auto& c : cases) {
    auto ep = bind.ParseEndpoint(c.text);
    ASSERT_TRUE(ep) << c.text << ": " << ep.error().text();
    EXPECT_EQ((*ep)->DstToString(), c.canonical);
    EXPECT_EQ(base::HexEncode((*ep)->DstToBytes()), c.bytes_hex) << c.text;
    EXPECT_EQ((*ep)->SrcToString(), "");
  }
  // Host names are not resolved, IPv6 needs brackets, 65536 is one past the largest port, and a
  // zone must name an interface that exists here.
  for (const char* bad : {"example.com:51820", "198.18.0.1", "::1:53", "[::1]53", "198.18.0.1:65536", "1.2.3.4:-1", "",
                          "[fe80::1%nosuchif0]:1"}) {
    EXPECT_FALSE(bind.ParseEndpoint(bad)) << bad;
  }
}

class UdpBindLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = a_.Open(0);
    ASSERT_TRUE(a) << a.error().text();
    a_open_ = std::move(*a);
    auto b = b_.Open(0);
    ASSERT_TRUE(b) << b.error().text();
    b_open_ = std::move(*b);
  }
  EndpointPtr To(const BindOpened& o) { return *a_.ParseEndpoint(fmt::format("127.0.0.1:{}", o.port)); }

  UdpBind a_, b_;
  BindOpened a_open_, b_open_;
};

TEST_F(UdpBindLoopTest, BatchArrivesInOrderWithTheSendersEndpoint) {
  ASSERT_EQ(a_open_.receivers.size(), 1u);
  // Each message has its own length, so a swapped order or a wrong size shows up in the
  // comparison.
  std::vector<std::vector<uint8_t>> msgs = {{1}, {2, 2}, {3, 3, 3}};
  std::vector<std::span<const uint8_t>> out(msgs.begin(), msgs.end());
  ASSERT_TRUE(b_.Send(out, *To(a_open_)));

  std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(8);
  std::vector<EndpointPtr> eps(8);
  size_t got = 0;
  // One receive may return fewer than three datagrams. After a first call that gives 2, the next
  // fills from index 2, leaving the earlier results in place.
  while (got < 3) {
    auto n =
        a_open_.receivers[0](std::span(bufs).subspan(got), std::span(sizes).subspan(got), std::span(eps).subspan(got));
    ASSERT_TRUE(n) << n.error().text();
    got += *n;
  }
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(std::vector<uint8_t>(storage[i].begin(), storage[i].begin() + sizes[i]), msgs[i]);
    // The dual-stack socket reports IPv4 senders in their mapped form; the
    // endpoint is plain IPv4, as wireguard-go prints it.
    EXPECT_EQ(eps[i]->DstToString(), fmt::format("127.0.0.1:{}", b_open_.port));
  }
  EXPECT_EQ(eps[0]->SrcToString(), "127.0.0.1");
  eps[0]->ClearSrc();
  EXPECT_EQ(eps[0]->SrcToString(), "");
  // Replying to a received endpoint works.
  std::vector<uint8_t> reply = {9};
  std::span<const uint8_t> one[1] = {reply};
  EXPECT_TRUE(a_.Send(one, *eps[1]));
}

TEST_F(UdpBindLoopTest, CloseWakesBlockedReceiverAndIsIdempotent) {
  auto blocked = std::async(std::launch::async, [&] {
    std::vector<uint8_t> storage(2048);
    std::span<uint8_t> bufs[1] = {storage};
    size_t sizes[1];
    EndpointPtr eps[1];
    return a_open_.receivers[0](bufs, sizes, eps);
  });
  // Running out the 50 ms is the expected result: the receiver has nothing to read and must still
  // be waiting when Close is called.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(a_.Close());
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrClosed));
  EXPECT_TRUE(a_.Close());

  std::vector<uint8_t> msg = {1};
  std::span<const uint8_t> one[1] = {msg};
  // Parsing the address still works on the closed bind, so the failure comes from Send.
  EXPECT_FALSE(a_.Send(one, *To(b_open_)));
  // Open works again after Close, and refuses while open.
  ASSERT_TRUE(a_.Open(0));
  EXPECT_FALSE(a_.Open(0));
}

}  // namespace
}  // namespace kavri::wireguard
