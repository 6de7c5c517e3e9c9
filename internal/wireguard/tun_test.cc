// Real TUN devices in two network namespaces, bridged by a relay loop in
// the test: what one kernel sends into its device the relay reads and
// writes into the other's. With offloads the kernels exchange super-packets
// that the devices cut up on read and merge again on write.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/netns_testutil.h"
#include "internal/netx/socket.h"
#include "internal/wireguard/transfer_testutil.h"
#include "internal/wireguard/tun.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace kavri::wireguard {
namespace {

using base::testutil::InNetns;
using base::testutil::RunCmd;

constexpr int kMtu = 1420;

// Moves packets from one device to the other until either is closed.
struct Relay {
  std::atomic<uint64_t> packets{0};
  std::atomic<size_t> largest{0};

  void Run(LinuxTun& from, LinuxTun& to, size_t buffers) {
    std::vector<std::vector<uint8_t>> storage(buffers, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(bufs.size());
    std::vector<std::span<const uint8_t>> out(bufs.size());
    for (;;) {
      auto n = from.Read(bufs, sizes, 0);
      if (!n) return;
      for (size_t i = 0; i < *n; i++) {
        out[i] = std::span<const uint8_t>(storage[i].data(), sizes[i]);
        size_t seen = largest.load();
        while (sizes[i] > seen && !largest.compare_exchange_weak(seen, sizes[i])) {
        }
      }
      packets += *n;
      if (!to.Write(std::span(out.data(), *n))) return;
    }
  }
};

class TunRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    net_.Make("ktun");
    if (HasFatalFailure()) return;
    tun_a_ = "ktra" + net_.id;
    tun_b_ = "ktrb" + net_.id;
  }

  void TearDown() override {
    for (auto& t : {a_, b_}) {
      if (t) (void)t->Close();
    }
    for (auto* t : {&relay_ab_thread_, &relay_ba_thread_}) {
      if (t->joinable()) t->join();
    }
  }

  // Both devices up with 198.19.7.1 / fd00:7::1 on A's side and .2 / ::2 on
  // B's, and the relay running.
  void Start(bool a_offloads, bool b_offloads) {
    for (auto [ns, name, offloads, tun, v4, v6] :
         {std::tuple{net_.ns_a, tun_a_, a_offloads, &a_, "198.19.7.1/24", "fd00:7::1/64"},
          std::tuple{net_.ns_b, tun_b_, b_offloads, &b_, "198.19.7.2/24", "fd00:7::2/64"}}) {
      InNetns(ns, [&] {
        auto t = LinuxTun::Create(name, kMtu, TunOptions{.offloads = offloads});
        ASSERT_TRUE(t) << t.error().text();
        *tun = std::shared_ptr<LinuxTun>(std::move(*t));
      });
      ASSERT_TRUE(*tun);
      // USO needs Linux 6.2; TSO is older than this code.
      EXPECT_TRUE(offloads ? (*tun)->Offloads().starts_with("tso4 tso6") : (*tun)->Offloads() == "none")
          << (*tun)->Offloads();
      ASSERT_TRUE(RunCmd({"ip", "-n", ns, "addr", "add", v4, "dev", name}).ok());
      ASSERT_TRUE(RunCmd({"ip", "-n", ns, "-6", "addr", "add", v6, "dev", name, "nodad"}).ok());
      ASSERT_TRUE(RunCmd({"ip", "-n", ns, "link", "set", name, "up"}).ok());
    }
    relay_ab_thread_ = std::thread([this] { ab_.Run(*a_, *b_, relay_buffers_); });
    relay_ba_thread_ = std::thread([this] { ba_.Run(*b_, *a_, relay_buffers_); });
  }

  // A counter of the interface as its namespace sees it.
  uint64_t Stat(const std::string& ns, const std::string& ifname, const std::string& name) {
    auto r = RunCmd({"ip", "netns", "exec", ns, "cat", "/sys/class/net/" + ifname + "/statistics/" + name});
    EXPECT_TRUE(r.ok()) << r.output;
    return r.ok() ? std::stoull(r.output) : 0;
  }

  base::testutil::VethPair net_;
  std::string tun_a_, tun_b_;
  std::shared_ptr<LinuxTun> a_, b_;
  size_t relay_buffers_ = LinuxTun::kBatchSize;  // per Read
  Relay ab_, ba_;
  std::thread relay_ab_thread_, relay_ba_thread_;
};

struct StreamCase {
  std::string name;
  bool v6;
  bool a_offloads;
  bool b_offloads;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class TunStreamRootTest : public TunRootTest, public ::testing::WithParamInterface<StreamCase> {};

INSTANTIATE_TEST_SUITE_P(Offloads, TunStreamRootTest,
                         ::testing::Values(StreamCase{"Ipv4Both", false, true, true},
                                           StreamCase{"Ipv6Both", true, true, true},
                                           StreamCase{"Ipv4SenderOnly", false, true, false},
                                           StreamCase{"Ipv4ReceiverOnly", false, false, true}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// A TCP stream from A to B. With offloads the sending kernel hands A's
// device frames of many segments (far fewer frames than packets relayed)
// and B's device merges the relayed packets (fewer frames written than
// packets); the stream arrives intact and every packet relayed fits the MTU.
TEST_P(TunStreamRootTest, TcpStreamArrivesIntact) {
  const StreamCase& c = GetParam();
  Start(c.a_offloads, c.b_offloads);
  if (HasFatalFailure()) return;
  constexpr size_t kBytes = 32 << 20;
  uint64_t frames_out_a = Stat(net_.ns_a, tun_a_, "tx_packets");
  uint64_t frames_in_b = Stat(net_.ns_b, tun_b_, "rx_packets");
  uint64_t relayed = ab_.packets;
  ASSERT_TRUE(testing::Transfer(net_.ns_a, net_.ns_b, c.v6 ? "fd00:7::2" : "198.19.7.2", kBytes));
  frames_out_a = Stat(net_.ns_a, tun_a_, "tx_packets") - frames_out_a;
  frames_in_b = Stat(net_.ns_b, tun_b_, "rx_packets") - frames_in_b;
  relayed = ab_.packets - relayed;

  EXPECT_LE(ab_.largest.load(), size_t(kMtu));
  EXPECT_GE(relayed, kBytes / kMtu);
  if (c.a_offloads) {
    EXPECT_LT(frames_out_a * 2, relayed) << "the sending kernel handed over no super-packets";
  }
  if (c.b_offloads) {
    EXPECT_LT(frames_in_b * 2, relayed) << "the relayed packets were not merged";
  }
}

// One UDP send of ten segments (UDP_SEGMENT) crosses as few frames each
// way (A's device cuts it up, B's merges the datagrams again) and reaches
// the other side as ten datagrams with their own lengths and checksums (the
// receiving kernel drops any with a wrong one), none lost and in order
// although the relay reads only three packets at a time.
TEST_F(TunRootTest, UdpSuperPacketArrivesAsItsDatagrams) {
  relay_buffers_ = 3;
  Start(true, true);
  if (HasFatalFailure()) return;
  if (a_->Offloads() != "tso4 tso6 uso4 uso6") GTEST_SKIP() << "the kernel has no USO for TUN devices";
  base::UniqueFd rx, tx;
  InNetns(net_.ns_b, [&] {
    auto s = netx::ListenUDP("198.19.7.2:7000");
    ASSERT_TRUE(s) << s.error().text();
    rx = std::move(*s);
  });
  InNetns(net_.ns_a, [&] {
    auto s = netx::ListenUDP("198.19.7.1:0");
    ASSERT_TRUE(s) << s.error().text();
    tx = std::move(*s);
  });
  ASSERT_TRUE(rx && tx);
  constexpr int kSegment = 1200, kCount = 10;
  int seg = kSegment;
  ASSERT_EQ(setsockopt(tx.get(), IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg), 0);
  std::vector<uint8_t> data(kSegment * kCount - 300);  // a shorter last one
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i / kSegment + i);
  uint64_t frames_out_a = Stat(net_.ns_a, tun_a_, "tx_packets");
  uint64_t frames_in_b = Stat(net_.ns_b, tun_b_, "rx_packets");
  auto to = netx::ToSockAddr(netx::AddrPort::MustParse("198.19.7.2:7000"));
  ASSERT_EQ(sendto(tx.get(), data.data(), data.size(), 0, to.get(), to.len), ssize_t(data.size()));

  std::vector<uint8_t> got;
  for (int i = 0; i < kCount; i++) {
    pollfd p{rx.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "datagram " << i;
    uint8_t buf[2048];
    ssize_t n = recv(rx.get(), buf, sizeof buf, 0);
    ASSERT_EQ(n, i + 1 < kCount ? kSegment : kSegment - 300);
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, data);
  // Fewer frames than datagrams (the kernel may send a stray IPv6 packet
  // of its own meanwhile).
  EXPECT_LT(Stat(net_.ns_a, tun_a_, "tx_packets") - frames_out_a, uint64_t(kCount)) << "handed over one by one";
  EXPECT_LT(Stat(net_.ns_b, tun_b_, "rx_packets") - frames_in_b, uint64_t(kCount)) << "written one by one";
}

}  // namespace
}  // namespace kavri::wireguard
