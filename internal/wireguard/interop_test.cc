// The engine (tools/wgdev) against wireguard-go, each in its own network
// namespace, joined by a veth pair on 198.18.0.0/24 and configured with wg.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/exec.h"
#include "internal/base/netns_testutil.h"
#include "internal/netx/socket.h"
#include "internal/wireguard/crypto.h"
#include "internal/wireguard/transfer_testutil.h"

namespace kavri::wireguard {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPortA = 51820;  // wgdev
constexpr uint16_t kPortB = 51821;  // wireguard-go

// Base64 is the text form wg uses for keys, in key files and as the peer argument alike.
std::string B64(const Key& k) { return base::Base64Encode(k); }

using base::testutil::InNetns;
using base::testutil::RunCmd;
using testing::Transfer;

// What Dump extracts from a peer line. Without a complete line the defaults remain, and a zero
// latest_handshake is also what wg prints before the first handshake.
struct PeerDump {
  std::string endpoint;
  int64_t latest_handshake = 0;
  uint64_t rx = 0;
  uint64_t tx = 0;
};

class WireguardInteropTest : public ::testing::Test {
 protected:
  // Whether wgdev uses segmentation offloads: on its TUN device and on its
  // UDP socket.
  virtual bool Offloads() const { return true; }

  void SetUp() override {
    // A skip here leaves the pids at -1 and the interface names empty, which TearDown, run even
    // after a skip, has to cope with.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!base::LookPath("wireguard-go") || !base::LookPath("wg")) GTEST_SKIP() << "wireguard-go and wg needed";
    net_.Make("kw");
    // A fatal assertion inside a helper returns from that helper alone, so the failure has to be
    // checked here before the names are used.
    if (HasFatalFailure()) return;
    ns_a_ = net_.ns_a;
    ns_b_ = net_.ns_b;
    veth_a_ = net_.veth_a;
    veth_b_ = net_.veth_b;
    dir_ = net_.dir;
    // Network namespaces do not separate the file system, so both control sockets land in the same
    // /var/run/wireguard. The different prefixes keep them apart, and the id ties them to this
    // test's network.
    tun_a_ = "kta" + net_.id;
    tun_b_ = "ktb" + net_.id;

    key_a_ = NewPrivateKey();
    key_b_ = NewPrivateKey();
    pub_a_ = PublicFromPrivate(key_a_);
    pub_b_ = PublicFromPrivate(key_b_);
    WriteKey("a.key", key_a_);
    WriteKey("b.key", key_b_);

    // A virtual call, so the parameterized fixture below picks the value; the processes read it
    // from their environment and it must be settled before they start.
    const std::string on = Offloads() ? "1" : "0";
    pid_a_ = Start(ns_a_, {WGDEV_PATH, "-f", tun_a_}, "wgdev.log", {"WG_TUN_OFFLOADS=" + on, "WG_UDP_OFFLOADS=" + on});
    ASSERT_GT(pid_a_, 0);
    pid_b_ = Start(ns_b_, {"wireguard-go", "-f", tun_b_}, "wireguard-go.log");
    ASSERT_GT(pid_b_, 0);
    // wg configures an interface through this socket, so Configure would fail if it ran before
    // both sockets exist.
    ASSERT_TRUE(WaitForSocket(tun_a_)) << Log("wgdev.log");
    ASSERT_TRUE(WaitForSocket(tun_b_)) << Log("wireguard-go.log");
  }

  void TearDown() override {
    // The processes are stopped before their socket files are unlinked, so no running engine loses
    // its control socket. Unlinking a path that is already gone fails harmlessly, and the result
    // is ignored.
    for (pid_t* pid : {&pid_a_, &pid_b_}) Stop(pid);
    for (const auto& t : {tun_a_, tun_b_}) {
      if (!t.empty()) unlink(("/var/run/wireguard/" + t + ".sock").c_str());
    }
  }

  void WriteKey(const std::string& name, const Key& k) {
    std::string path = dir_ + "/" + name;
    // Mode 0600 limits the private key to its owner. wg is given the path of this file, which
    // keeps the key off the command line.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string text = B64(k) + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
  }

  pid_t Start(const std::string& ns, std::vector<std::string> argv, const std::string& log,
              std::vector<std::string> env = {}) {
    env.insert(env.end(), {"LOG_LEVEL=verbose", "WG_VERBOSE=1", "WG_PROCESS_FOREGROUND=1"});
    return base::testutil::StartInNetns(ns, std::move(argv), std::move(env), dir_ + "/" + log);
  }

  static void Stop(pid_t* pid) { base::testutil::StopProcess(pid); }

  bool WaitForSocket(const std::string& ifname) {
    std::string path = "/var/run/wireguard/" + ifname + ".sock";
    // 500 checks 10 ms apart give a process about five seconds to create its socket.
    for (int i = 0; i < 500; i++) {
      struct stat st;
      if (stat(path.c_str(), &st) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string Log(const std::string& name) {
    // Just the last 30 lines, so a test that searches the result finds an early message only while
    // it is still among them.
    auto r = RunCmd({"tail", "-n", "30", dir_ + "/" + name});
    return r.output;
  }

  base::CommandResult Wg(const std::string& ns, std::vector<std::string> args) {
    // Prepended, so callers pass just the wg subcommand and its arguments.
    args.insert(args.begin(), {"ip", "netns", "exec", ns, "wg"});
    return RunCmd(args);
  }

  base::CommandResult Ip(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns});
    return RunCmd(args);
  }

  // Both sides configured and their overlay addresses up. An empty
  // endpoint leaves that side to learn the other's from its packets.
  void Configure(bool a_has_endpoint = true, bool b_has_endpoint = true, const std::string& a_peer_key = "") {
    // Each allowed-ips entry covers exactly the other side's overlay address, one for IPv4 and one
    // for IPv6. Packets to or from other inner addresses do not pass the tunnel.
    std::vector<std::string> a = {"set",         tun_a_,
                                  "private-key", dir_ + "/a.key",
                                  "listen-port", std::to_string(kPortA),
                                  "peer",        a_peer_key.empty() ? B64(pub_b_) : a_peer_key,
                                  "allowed-ips", "10.9.0.2/32,fd00:9::2/128"};
    // wg applies the options after "peer" to that peer, so endpoint can simply be appended: the
    // peer section is the last one in the list.
    if (a_has_endpoint) a.insert(a.end(), {"endpoint", "198.18.0.2:" + std::to_string(kPortB)});
    auto ra = Wg(ns_a_, a);
    ASSERT_TRUE(ra.ok()) << ra.output;
    std::vector<std::string> b = {"set",         tun_b_,
                                  "private-key", dir_ + "/b.key",
                                  "listen-port", std::to_string(kPortB),
                                  "peer",        B64(pub_a_),
                                  "allowed-ips", "10.9.0.1/32,fd00:9::1/128"};
    if (b_has_endpoint) b.insert(b.end(), {"endpoint", "198.18.0.1:" + std::to_string(kPortA)});
    auto rb = Wg(ns_b_, b);
    ASSERT_TRUE(rb.ok()) << rb.output;
    // The /24 and /64 prefixes also give each side a connected route to the other's overlay
    // address once its TUN device is up, so no route is added by hand.
    for (auto [ns, tun, v4, v6] : {std::tuple{ns_a_, tun_a_, "10.9.0.1/24", "fd00:9::1/64"},
                                   std::tuple{ns_b_, tun_b_, "10.9.0.2/24", "fd00:9::2/64"}}) {
      ASSERT_TRUE(Ip(ns, {"addr", "add", v4, "dev", tun}).ok());
      // nodad skips duplicate address detection, so the IPv6 address is usable right away instead
      // of staying tentative while the first pings run.
      ASSERT_TRUE(Ip(ns, {"-6", "addr", "add", v6, "dev", tun, "nodad"}).ok());
      ASSERT_TRUE(Ip(ns, {"link", "set", tun, "up"}).ok());
    }
  }

  // One ping answered within `tries` attempts of one second each.
  bool Ping(const std::string& ns, const std::string& addr, int tries = 5) {
    for (int i = 0; i < tries; i++) {
      // A failed attempt is not final: the first ping may be lost or late while the handshake
      // runs, so the next one gets its own second.
      if (RunCmd({"ip", "netns", "exec", ns, "ping", "-c", "1", "-W", "1", addr}).ok()) return true;
    }
    return false;
  }

  // The one peer of `wg show IF dump`.
  PeerDump Dump(const std::string& ns, const std::string& ifname) {
    auto r = Wg(ns, {"show", ifname, "dump"});
    EXPECT_TRUE(r.ok()) << r.output;
    PeerDump d;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < r.output.size()) {
      size_t nl = r.output.find('\n', pos);
      // A last line without a newline is still kept, and pos then moves past the end and stops the
      // loop.
      if (nl == std::string::npos) nl = r.output.size();
      lines.push_back(r.output.substr(pos, nl - pos));
      pos = nl + 1;
    }
    // The first line of the dump describes the interface and the second the peer, so fewer than
    // two lines means no peer is configured.
    if (lines.size() < 2) return d;
    // public-key preshared-key endpoint allowed-ips latest-handshake rx tx keepalive
    std::vector<std::string> f;
    std::string field;
    // The added tab ends the last field as well: "a\tb" becomes "a\tb\t" and yields "a" and "b",
    // with no separate flush after the loop.
    for (char c : lines[1] + "\t") {
      if (c == '\t') {
        f.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    // Checked before indexing, and it also keeps the number parsing below away from a cut-off
    // line.
    if (f.size() < 8) return d;
    d.endpoint = f[2];
    d.latest_handshake = std::stoll(f[4]);
    d.rx = std::stoull(f[5]);
    d.tx = std::stoull(f[6]);
    return d;
  }

  base::testutil::VethPair net_;  // removed after TearDown stopped the processes
  std::string ns_a_, ns_b_, veth_a_, veth_b_, tun_a_, tun_b_, dir_;
  Key key_a_{}, key_b_{}, pub_a_{}, pub_b_{};
  // -1 stands for no process, either because none was started or because a test has already reaped
  // it.
  pid_t pid_a_ = -1, pid_b_ = -1;
};

TEST_F(WireguardInteropTest, WgdevEndsWithinASecondOnSignalAndCleansUp) {
  Configure();
  ASSERT_EQ(kill(pid_a_, SIGTERM), 0);
  auto deadline = std::chrono::steady_clock::now() + 1s;
  bool ended = false;
  // Polls every 10 ms rather than blocking, so a process that ignores the signal fails the test at
  // the deadline instead of hanging it.
  while (!(ended = base::ReapDetached(pid_a_)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ended) << Log("wgdev.log");
  // Once reaped, the pid may be given to an unrelated process, so TearDown must not be left with
  // it.
  pid_a_ = -1;
  struct stat st;
  EXPECT_NE(stat(("/var/run/wireguard/" + tun_a_ + ".sock").c_str(), &st), 0);
  EXPECT_FALSE(Ip(ns_a_, {"link", "show", tun_a_}).ok()) << "the TUN interface outlived wgdev";
}

// Each side once as the only one that knows where the other is, so that
// side must start the handshake and the other must answer and learn the
// endpoint from it.
TEST_F(WireguardInteropTest, OurSideStartsTheHandshake) {
  Configure(/*a_has_endpoint=*/true, /*b_has_endpoint=*/false);
  ASSERT_TRUE(Ping(ns_a_, "10.9.0.2")) << Log("wgdev.log");
  // B was configured without an endpoint, so this address and port can only have come from A's
  // packets.
  EXPECT_EQ(Dump(ns_b_, tun_b_).endpoint, "198.18.0.1:51820");
  EXPECT_TRUE(Ping(ns_b_, "10.9.0.1"));
}

TEST_F(WireguardInteropTest, WireguardGoStartsTheHandshake) {
  Configure(/*a_has_endpoint=*/false, /*b_has_endpoint=*/true);
  // Shows that A really starts without an endpoint; otherwise the check after the ping would prove
  // nothing about learning it.
  EXPECT_EQ(Dump(ns_a_, tun_a_).endpoint, "(none)");
  ASSERT_TRUE(Ping(ns_b_, "10.9.0.1")) << Log("wgdev.log");
  EXPECT_EQ(Dump(ns_a_, tun_a_).endpoint, "198.18.0.2:51821");
  EXPECT_TRUE(Ping(ns_a_, "10.9.0.2"));
}

// The data path with every segmentation offload on (the kernel hands wgdev
// TCP super-packets and takes coalesced ones; UDP GSO and GRO on the
// socket) and with all of them forced off.
class OffloadsInteropTest : public WireguardInteropTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Offloads() const override { return GetParam(); }
};

// The suffix names the variant in the test's full name, ending in /On or /Off instead of an index.
INSTANTIATE_TEST_SUITE_P(Offloads, OffloadsInteropTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

TEST_P(OffloadsInteropTest, PingBothWaysOverIPv4AndIPv6) {
  Configure();
  EXPECT_TRUE(Ping(ns_a_, "10.9.0.2")) << Log("wgdev.log");
  EXPECT_TRUE(Ping(ns_b_, "10.9.0.1"));
  EXPECT_TRUE(Ping(ns_a_, "fd00:9::2"));
  EXPECT_TRUE(Ping(ns_b_, "fd00:9::1"));
}

TEST_P(OffloadsInteropTest, HundredMegabytesEachWayArriveIntact) {
  Configure();
  ASSERT_TRUE(Ping(ns_a_, "10.9.0.2"));
  // The run really is the one it is named for.
  EXPECT_NE(Log("wgdev.log").find(GetParam() ? "TUN offloads: tso4 tso6" : "TUN offloads: none"), std::string::npos)
      << Log("wgdev.log");
  // 100 << 20 is 104,857,600 bytes. The directions run one after the other, so each engine is
  // tested as the sender and as the receiver by itself.
  EXPECT_TRUE(Transfer(ns_a_, ns_b_, "10.9.0.2", 100 << 20)) << Log("wgdev.log");
  EXPECT_TRUE(Transfer(ns_b_, ns_a_, "10.9.0.1", 100 << 20)) << Log("wgdev.log");
}

TEST_F(WireguardInteropTest, WireguardGoReportsOurHandshakeAndCounters) {
  Configure();
  // Taken before the first ping, so it bounds the handshake time from below. The one second of
  // slack on either side absorbs rounding to whole seconds.
  int64_t before = time(nullptr);
  ASSERT_TRUE(Ping(ns_a_, "10.9.0.2"));
  ASSERT_TRUE(Ping(ns_b_, "10.9.0.1"));
  PeerDump theirs = Dump(ns_b_, tun_b_);
  EXPECT_GE(theirs.latest_handshake, before - 1);
  EXPECT_LE(theirs.latest_handshake, time(nullptr) + 1);
  // Once nothing is in flight, what one side sent is what the other got.
  PeerDump ours;
  // The two dumps are taken one after the other, so a packet between them can make the counters
  // differ. Up to 50 rounds, 100 ms apart, wait for a pair that agrees.
  for (int i = 0; i < 50; i++) {
    theirs = Dump(ns_b_, tun_b_);
    ours = Dump(ns_a_, tun_a_);
    if (theirs.rx == ours.tx && theirs.tx == ours.rx) break;
    std::this_thread::sleep_for(100ms);
  }
  // Without this, two idle sides with all counters at zero would satisfy the equalities below.
  EXPECT_GT(ours.tx, 0u);
  EXPECT_EQ(theirs.rx, ours.tx);
  EXPECT_EQ(theirs.tx, ours.rx);
  EXPECT_GE(ours.latest_handshake, before - 1);
}

TEST_F(WireguardInteropTest, KeepaliveTurnedOnBringsTheSessionUpWithoutTraffic) {
  Configure();
  // Configuring alone must not have started a handshake, or the one seen later could not be put
  // down to the keepalive.
  EXPECT_EQ(Dump(ns_b_, tun_b_).latest_handshake, 0);
  ASSERT_TRUE(Wg(ns_a_, {"set", tun_a_, "peer", B64(pub_b_), "persistent-keepalive", "25"}).ok());
  bool up = false;
  // The pauses add up to about five seconds, well under the 25 second interval, so the session has
  // to start when the keepalive is turned on and not one interval later.
  for (int i = 0; i < 50 && !up; i++) {
    up = Dump(ns_b_, tun_b_).latest_handshake != 0;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(up) << Log("wgdev.log");
}

TEST_F(WireguardInteropTest, TrafficFollowsThePeerWhenItsPortAndAddressChange) {
  Configure();
  ASSERT_TRUE(Ping(ns_a_, "10.9.0.2"));

  ASSERT_TRUE(Wg(ns_b_, {"set", tun_b_, "listen-port", "51999"}).ok());
  // B must send first: A still holds the old port 51821 and learns 51999 from a packet that
  // authenticates. Only then can the ping from A get through.
  EXPECT_TRUE(Ping(ns_b_, "10.9.0.1")) << Log("wgdev.log");
  EXPECT_EQ(Dump(ns_a_, tun_a_).endpoint, "198.18.0.2:51999");
  EXPECT_TRUE(Ping(ns_a_, "10.9.0.2"));

  // The port stays at 51999 while the address moves from .2 to .3, so the endpoint check below
  // isolates the change of address.
  ASSERT_TRUE(Ip(ns_b_, {"addr", "del", "198.18.0.2/24", "dev", veth_b_}).ok());
  ASSERT_TRUE(Ip(ns_b_, {"addr", "add", "198.18.0.3/24", "dev", veth_b_}).ok());
  // wireguard-go keeps sending from the address it used last until its
  // "stopped hearing back" timer (15 s) starts a new handshake afresh.
  EXPECT_TRUE(Ping(ns_b_, "10.9.0.1", 25)) << Log("wgdev.log");
  EXPECT_EQ(Dump(ns_a_, tun_a_).endpoint, "198.18.0.3:51999");
  EXPECT_TRUE(Ping(ns_a_, "10.9.0.2"));
}

TEST_F(WireguardInteropTest, PeerWithWrongKeyGetsNoSession) {
  // A is given the public key of a freshly made pair that no process holds. Its handshakes are
  // then meant for a stranger, and those from B come from a key A does not know, so neither
  // direction can complete.
  Configure(true, true, B64(PublicFromPrivate(NewPrivateKey())));
  EXPECT_FALSE(Ping(ns_a_, "10.9.0.2", 2));
  EXPECT_FALSE(Ping(ns_b_, "10.9.0.1", 2));
  // Checked besides the pings, since a ping could fail for other reasons even with a session up.
  EXPECT_EQ(Dump(ns_a_, tun_a_).latest_handshake, 0);
  EXPECT_EQ(Dump(ns_b_, tun_b_).latest_handshake, 0);
}

TEST_F(WireguardInteropTest, ReplayedDataPacketIsDropped) {
  Configure();
  // Brings the session up before the capture opens, so the probe needs no handshake first and A
  // already has B's endpoint.
  ASSERT_TRUE(Ping(ns_b_, "10.9.0.1"));
  base::UniqueFd receiver, capture, sender, replayer;
  // A socket stays in the network namespace it was created in, so these can be used after the
  // callback returns, from outside both namespaces.
  InNetns(ns_a_, [&] {
    auto r = netx::ListenUDP("10.9.0.1:7777");
    ASSERT_TRUE(r) << r.error().text();
    receiver = std::move(*r);
    // SOCK_DGRAM on a packet socket strips the link-layer header, so each frame read below begins
    // with its IP header.
    capture.reset(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
    ASSERT_TRUE(capture.valid());
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    // Bound to the veth, where the packets are still encrypted; on the TUN device the capture
    // would see the inner ones.
    ll.sll_ifindex = static_cast<int>(if_nametoindex(veth_a_.c_str()));
    ASSERT_EQ(bind(capture.get(), reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0);
  });
  InNetns(ns_b_, [&] {
    // Bound to B's overlay address, the source that A's allowed-ips accept for this peer. Port 0
    // lets the kernel choose one.
    auto s = netx::ListenUDP("10.9.0.2:0");
    ASSERT_TRUE(s) << s.error().text();
    sender = std::move(*s);
    // Same address as B's engine but port 40000 instead of 51821, so an endpoint wrongly taken
    // from the replay would show up in the dump.
    auto r = netx::ListenUDP("198.18.0.2:40000");
    ASSERT_TRUE(r) << r.error().text();
    replayer = std::move(*r);
  });
  // The assertions inside the callbacks leave only the callbacks, so the sockets are checked again
  // before use.
  ASSERT_TRUE(receiver && capture && sender && replayer);

  auto to = netx::ToSockAddr(netx::AddrPort::MustParse("10.9.0.1:7777"));
  std::string probe(100, 'p');
  ASSERT_EQ(sendto(sender.get(), probe.data(), probe.size(), 0, to.get(), to.len), ssize_t(probe.size()));
  // True only if a datagram of the probe's size arrives in time; a timeout and any other size both
  // give false.
  auto receive = [&](int timeout_ms) {
    pollfd p{receiver.get(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char buf[256];
    return recv(receiver.get(), buf, sizeof buf, 0) == ssize_t(probe.size());
  };
  ASSERT_TRUE(receive(5000));

  // The encrypted datagram that carried the probe: 20 + 8 + 100 bytes of
  // inner packet, padded to 128, plus 32 of header and tag.
  std::vector<uint8_t> captured;
  uint8_t frame[2048];
  // The capture was open before the probe was sent, so its datagram is already queued by now. The
  // search ends after 100 frames or one second of silence.
  for (int i = 0; i < 100 && captured.empty(); i++) {
    pollfd p{capture.get(), POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) break;
    ssize_t n = recv(capture.get(), frame, sizeof frame, 0);
    // 28 bytes are the smallest IPv4 header, 20, plus the UDP header, 8; anything shorter cannot
    // hold both.
    if (n < 28) continue;
    const auto* ip = reinterpret_cast<const iphdr*>(frame);
    if (ip->protocol != IPPROTO_UDP) continue;
    // NOLINTBEGIN(bugprone-implicit-widening-of-multiplication-result): a 4-bit header length
    const auto* udp = reinterpret_cast<const udphdr*>(frame + ip->ihl * 4);
    // ihl counts 32-bit words: without IP options it is 5, so the payload starts at 5 * 4 + 8 =
    // 28.
    const uint8_t* payload = frame + ip->ihl * 4 + sizeof(udphdr);
    // For the probe n is 188, and 188 - 20 - 8 leaves 160. The first payload byte, 4, marks a
    // WireGuard transport data message, which rules out handshakes.
    size_t len = size_t(n) - ip->ihl * 4 - sizeof(udphdr);
    // NOLINTEND(bugprone-implicit-widening-of-multiplication-result)
    if (ntohs(udp->dest) == kPortA && len == 160 && payload[0] == 4) captured.assign(payload, payload + len);
  }
  ASSERT_FALSE(captured.empty());

  // The bytes are sent unchanged, so they still decrypt correctly; only the packet counter,
  // already used by the probe, tells the copy from the original.
  auto wg_port = netx::ToSockAddr(netx::AddrPort::MustParse("198.18.0.1:51820"));
  ASSERT_EQ(sendto(replayer.get(), captured.data(), captured.size(), 0, wg_port.get(), wg_port.len),
            ssize_t(captured.size()));
  EXPECT_FALSE(receive(1000)) << "the replayed probe was delivered again";
  EXPECT_EQ(Dump(ns_a_, tun_a_).endpoint, "198.18.0.2:51821") << "a replay moved the endpoint";
  // The path still works for fresh packets.
  ASSERT_EQ(sendto(sender.get(), probe.data(), probe.size(), 0, to.get(), to.len), ssize_t(probe.size()));
  // A fresh packet has a new counter and must arrive, which shows that the silence above came from
  // the replay check and not from a broken tunnel.
  EXPECT_TRUE(receive(5000));
}

}  // namespace
}  // namespace kavri::wireguard
