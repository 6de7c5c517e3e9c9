// The tunnel against wireguard-go: this process's Userspace runs in one
// network namespace, wireguard-go in another, joined by a veth pair on
// 198.18.0.0/24. Needs root; skipped without it or without wireguard-go.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/exec.h"
#include "internal/base/netns_testutil.h"
#include "internal/wg/userspace.h"
#include "internal/wireguard/crypto.h"

namespace kavri::wg {
namespace {

using namespace std::chrono_literals;

// Puts a wireguard-go daemon in one namespace for each test, then drives a Userspace in the other
// against it and checks the result with ip and ping. SetUp makes both key pairs first, since each
// end is configured with the other's public key, and waits for the daemon's control socket before
// configuring it. Tests keep their tunnels in the fixture's pointers, so TearDown can stop them
// inside their namespace before the daemon ends and the veth pair goes away.
constexpr int kPortA = 51820;  // ours
constexpr int kPortB = 51821;  // wireguard-go

using base::testutil::InNetns;
using base::testutil::RunCmd;

class UserspaceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!base::LookPath("wireguard-go") || !base::LookPath("wg")) GTEST_SKIP() << "wireguard-go and wg needed";
    net_.Make("ktu");
    // A fatal assertion returns just from the function it is in, so a failure inside Make has to
    // be caught here before its fields are used.
    if (HasFatalFailure()) return;
    ns_a_ = net_.ns_a;
    ns_b_ = net_.ns_b;
    dir_ = net_.dir;
    go_if_ = "ktgo" + net_.id;

    priv_a_ = wireguard::NewPrivateKey();
    priv_b_ = wireguard::NewPrivateKey();
    pub_a_ = base::Base64Encode(wireguard::PublicFromPrivate(priv_a_));
    pub_b_ = base::Base64Encode(wireguard::PublicFromPrivate(priv_b_));
    std::string key_path = dir_ + "/b.key";
    // wg takes the private key as a file path, not as a value, hence the file, readable by its
    // owner alone.
    int fd = open(key_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string text = base::Base64Encode(priv_b_) + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);

    // With -f the daemon stays in the foreground, so this pid is the one TearDown has to stop.
    go_pid_ =
        base::testutil::StartInNetns(ns_b_, {"wireguard-go", "-f", go_if_},
                                     {"LOG_LEVEL=verbose", "WG_PROCESS_FOREGROUND=1"}, dir_ + "/wireguard-go.log");
    ASSERT_GT(go_pid_, 0);
    std::string sock = "/var/run/wireguard/" + go_if_ + ".sock";
    struct stat st;
    // Waits up to 500 × 10 ms = 5 s for the control socket, without which "wg set" cannot reach
    // the daemon.
    for (int i = 0; i < 500 && stat(sock.c_str(), &st) != 0; i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(stat(sock.c_str(), &st), 0) << "wireguard-go did not start";
    auto r = RunCmd({"ip", "netns", "exec", ns_b_, "wg", "set", go_if_, "private-key", key_path, "listen-port",
                     std::to_string(kPortB), "peer", pub_a_, "allowed-ips", "10.168.0.1/32", "endpoint",
                     "198.18.0.1:" + std::to_string(kPortA)});
    ASSERT_TRUE(r.ok()) << r.output;
    ASSERT_TRUE(RunCmd({"ip", "-n", ns_b_, "addr", "add", "10.168.0.2/24", "dev", go_if_}).ok());
    ASSERT_TRUE(RunCmd({"ip", "-n", ns_b_, "link", "set", go_if_, "up"}).ok());
  }

  void TearDown() override {
    for (auto* t : {&tunnel_, &other_}) {
      if (*t) InNetns(ns_a_, [&] { (void)(*t)->Stop(); });
    }
    base::testutil::StopProcess(&go_pid_);
    // The socket lies outside the test's own directory, so it is removed by name; an empty name
    // means setup never chose one.
    if (!go_if_.empty()) unlink(("/var/run/wireguard/" + go_if_ + ".sock").c_str());
  }

  // The interface has to appear in namespace A, where LinkMTU and RaiseLink look for it. The
  // status comes out through a captured local.
  base::Status StartIn(Userspace& u) {
    base::Status st;
    InNetns(ns_a_, [&] { st = u.Start(); });
    return st;
  }
  // The MTU the kernel reports for utun in our namespace, or -1 when the
  // link does not exist.
  int LinkMTU() {
    auto r = RunCmd({"ip", "-n", ns_a_, "-o", "link", "show", "dev", "utun"});
    if (!r.ok()) return -1;
    // " mtu " is five characters long, so pos + 5 is the first digit; stoi stops at the space
    // after the number.
    size_t pos = r.output.find(" mtu ");
    return pos == std::string::npos ? -1 : std::stoi(r.output.substr(pos + 5));
  }
  // The /24 gives the kernel a route to 10.168.0.2. Address and link state vanish with the
  // interface, so a new start needs this again before traffic.
  void RaiseLink() {
    ASSERT_TRUE(RunCmd({"ip", "-n", ns_a_, "addr", "add", "10.168.0.1/24", "dev", "utun"}).ok());
    ASSERT_TRUE(RunCmd({"ip", "-n", ns_a_, "link", "set", "utun", "up"}).ok());
  }
  bool Ping(const std::string& ns, const std::string& addr) {
    for (int i = 0; i < 10; i++) {
      if (RunCmd({"ip", "netns", "exec", ns, "ping", "-c", "1", "-W", "1", addr}).ok()) return true;
    }
    return false;
  }
  Peer GoPeer() { return Peer{pub_b_, "198.18.0.2:" + std::to_string(kPortB), {"10.168.0.2/32"}, 25, false}; }

  base::testutil::VethPair net_;  // removed after TearDown stopped the processes
  std::string ns_a_, ns_b_, go_if_, dir_;
  pid_t go_pid_ = -1;
  wireguard::Key priv_a_{}, priv_b_{};
  std::string pub_a_, pub_b_;
  std::unique_ptr<Userspace> tunnel_, other_;
};

TEST_F(UserspaceRootTest, TunnelAgainstWireguardGo) {
  tunnel_ = std::make_unique<Userspace>(Config{.PrivateKey = base::Base64Encode(priv_a_), .ListenPort = kPortA});
  ASSERT_TRUE(StartIn(*tunnel_));
  EXPECT_EQ(tunnel_->Name(), "utun");
  EXPECT_EQ(tunnel_->EffectiveMTU(), 1280);
  EXPECT_EQ(LinkMTU(), 1280);
  RaiseLink();

  auto changed = tunnel_->SetPeers({GoPeer()});
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(*changed);
  ASSERT_TRUE(Ping(ns_a_, "10.168.0.2"));
  ASSERT_TRUE(Ping(ns_b_, "10.168.0.1"));

  changed = tunnel_->SetPeers({GoPeer()});
  ASSERT_TRUE(changed);
  // The list is unchanged and the live endpoint is still the listed one, so there is nothing to
  // write.
  EXPECT_FALSE(*changed);

  auto peers = tunnel_->Peers();
  ASSERT_TRUE(peers) << peers.error().text();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_FALSE((*peers)[0].LastHandshake.IsZero());
  // The endpoint follows the last packet, as the dual-stack socket names it.
  EXPECT_EQ((*peers)[0].Endpoint, "198.18.0.2:" + std::to_string(kPortB));
  uint64_t rx = (*peers)[0].RxBytes, tx = (*peers)[0].TxBytes;
  ASSERT_TRUE(Ping(ns_a_, "10.168.0.2"));
  auto later = tunnel_->PeerStats(pub_b_);
  ASSERT_TRUE(later);
  EXPECT_GT(later->RxBytes, rx);
  EXPECT_GT(later->TxBytes, tx);
  // The one-peer look-up says what the dump says; only the padded
  // standard form of a key names a peer.
  auto live = tunnel_->PeerLive(pub_b_);
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(live->Endpoint, (*peers)[0].Endpoint);
  // Other packets may be counted between the two reads, so equality cannot be expected.
  EXPECT_GE(live->RxBytes, later->RxBytes);
  EXPECT_EQ(live->LastHandshake.IsZero(), false);
  EXPECT_TRUE(live->AllowedIPs.empty());
  // A 32-byte key encodes to 44 characters ending in one '='; this keeps the first 43.
  std::string unpadded = pub_b_.substr(0, pub_b_.find('='));
  EXPECT_TRUE(base::Is(tunnel_->PeerStats(unpadded).error(), ErrPeerNotFound));
  // These bytes are well formed as a key but name no configured peer.
  EXPECT_TRUE(base::Is(tunnel_->PeerLive(base::Base64Encode(priv_a_)).error(), ErrPeerNotFound));

  // Stop removes the interface; a new start has a new bind and works.
  auto first_bind = tunnel_->Bind();
  InNetns(ns_a_, [&] { ASSERT_TRUE(tunnel_->Stop()); });
  EXPECT_EQ(LinkMTU(), -1);
  ASSERT_TRUE(StartIn(*tunnel_));
  // first_bind still holds the old object, so its address cannot be reused and the comparison is
  // meaningful.
  EXPECT_NE(tunnel_->Bind(), first_bind);
  RaiseLink();
  // The new device starts without peers, so the same list must be written in full again.
  ASSERT_TRUE(tunnel_->SetPeers({GoPeer()}));
  ASSERT_TRUE(Ping(ns_a_, "10.168.0.2"));
  ASSERT_TRUE(Ping(ns_b_, "10.168.0.1"));
  InNetns(ns_a_, [&] { ASSERT_TRUE(tunnel_->Stop()); });

  other_ = std::make_unique<Userspace>(Config{.PrivateKey = base::Base64Encode(priv_a_), .MTU = 1420});
  ASSERT_TRUE(StartIn(*other_));
  EXPECT_EQ(other_->EffectiveMTU(), 1420);
  EXPECT_EQ(LinkMTU(), 1420);
}

}  // namespace
}  // namespace kavri::wg
