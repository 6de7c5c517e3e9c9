#include "internal/wireguard/uapi.h"

#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/exec.h"
#include "internal/netx/socket.h"
#include "internal/wireguard/crypto.h"
#include "internal/wireguard/testing_net.h"

namespace kavri::wireguard {
namespace {

std::string HexKey(uint8_t fill) {
  Key k;
  k.fill(fill);
  return base::HexEncode(k);
}

class UapiTest : public ::testing::Test {
 protected:
  void SetUp() override { device_ = MakeDevice(std::make_shared<testing::MemoryBind>(hub_, "198.18.0.1")); }

  std::unique_ptr<Device> MakeDevice(std::shared_ptr<Bind> bind) {
    DeviceOptions opts;
    opts.clock = clock_;
    opts.manual_timers = true;
    return std::make_unique<Device>(std::make_shared<testing::MemoryTun>(), std::move(bind), Logger(), opts);
  }

  std::string Get() {
    auto t = device_->IpcGet();
    EXPECT_TRUE(t);
    return t ? *t : "";
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  testing::MemoryHub hub_;
  std::unique_ptr<Device> device_;
};

TEST_F(UapiTest, SetThenGetCoversTheWholeGrammar) {
  Key priv = NewPrivateKey();
  std::string text = "private_key=" + base::HexEncode(priv) +
                     "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\n"
                     "public_key=" +
                     HexKey(2) + "\npreshared_key=" + HexKey(9) +
                     "\nprotocol_version=1\nendpoint=198.18.0.2:51821\npersistent_keepalive_interval=25\n"
                     "replace_allowed_ips=true\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"
                     "public_key=" +
                     HexKey(3) + "\nendpoint=[fe80::1%1]:1\nallowed_ip=10.1.0.0/16\n";
  ASSERT_TRUE(device_->IpcSet(text));
  std::string want = "private_key=" + base::HexEncode(priv) + "\nlisten_port=51820\nfwmark=7\n" +
                     "public_key=" + HexKey(2) + "\npreshared_key=" + HexKey(9) +
                     "\nprotocol_version=1\nendpoint=198.18.0.2:51821\n"
                     "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                     "persistent_keepalive_interval=25\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"
                     "public_key=" +
                     HexKey(3) + "\npreshared_key=" + HexKey(0) +
                     "\nprotocol_version=1\nendpoint=[fe80::1%1]:1\n"
                     "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                     "persistent_keepalive_interval=0\nallowed_ip=10.1.0.0/16\n";
  EXPECT_EQ(Get(), want);
}

TEST_F(UapiTest, RejectedTextChangesNothing) {
  ASSERT_TRUE(device_->IpcSet("private_key=" + HexKey(1) + "\nlisten_port=1000\npublic_key=" + HexKey(2) +
                              "\nendpoint=198.18.0.2:1\nallowed_ip=10.0.0.2/32\n"));
  const std::string before = Get();
  const std::string peer = "public_key=" + HexKey(2) + "\n";
  const std::string fresh = "public_key=" + HexKey(5) + "\nallowed_ip=10.5.0.0/16\nendpoint=198.18.0.5:5\n";
  const char* bad_tails[] = {
      "private_key=1234\n",    "private_key=zz", "listen_port=70000\n", "listen_port=-1\n", "fwmark=x\n",
      "replace_peers=false\n", "what=1\n",       "no equals sign\n",    "public_key=12\n",  "public_key=\n",
  };
  for (const char* tail : bad_tails) {
    // Valid changes first, so that a partial apply would show.
    std::string text = "listen_port=2000\nreplace_peers=true\n" + std::string(tail);
    auto st = device_->IpcSet(text);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(UapiErrno(st.error()), EINVAL) << text;
    EXPECT_EQ(Get(), before) << text;
  }
  const char* bad_peer_lines[] = {
      "allowed_ip=10.0.0.0/33\n",
      "allowed_ip=10.0.0.1\n",
      "allowed_ip=fe80::1%eth0/64\n",
      "endpoint=example.com:51820\n",
      "endpoint=::1:51820\n",
      "endpoint=1.2.3.4:65536\n",
      "endpoint=\n",
      "persistent_keepalive_interval=65536\n",
      "protocol_version=2\n",
      "remove=yes\n",
      "update_only=1\n",
      "replace_allowed_ips=false\n",
      "preshared_key=00\n",
      "listen_port=1\n",
      "private_key=",
  };
  for (const char* line : bad_peer_lines) {
    std::string text = fresh + peer + "replace_allowed_ips=true\n" + line;
    auto st = device_->IpcSet(text);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(UapiErrno(st.error()), EINVAL) << text;
    EXPECT_EQ(Get(), before) << text;
  }
}

TEST_F(UapiTest, PeerSectionsUpdateAndRemove) {
  std::string k2 = "public_key=" + HexKey(2) + "\n", k3 = "public_key=" + HexKey(3) + "\n";
  ASSERT_TRUE(device_->IpcSet("private_key=" + HexKey(1) + "\n" + k2 +
                              "endpoint=198.18.0.2:1\npersistent_keepalive_interval=25\nallowed_ip=10.0.0.2/32\n" + k3 +
                              "allowed_ip=10.0.0.3/32\n"));
  // Absent endpoint and keepalive keep what was there; allowed IPs add up.
  ASSERT_TRUE(device_->IpcSet(k2 + "allowed_ip=10.0.1.0/24\n"));
  std::string got = Get();
  EXPECT_NE(got.find("endpoint=198.18.0.2:1\n"), std::string::npos) << got;
  EXPECT_NE(got.find("persistent_keepalive_interval=25\nallowed_ip=10.0.0.2/32\nallowed_ip=10.0.1.0/24\n"),
            std::string::npos)
      << got;
  // Replace, remove a single prefix, keepalive off.
  ASSERT_TRUE(device_->IpcSet(k2 + "replace_allowed_ips=true\nallowed_ip=10.0.2.0/24\nallowed_ip=10.0.3.0/24\n" +
                              "allowed_ip=-10.0.2.0/24\npersistent_keepalive_interval=0\n"));
  got = Get();
  EXPECT_NE(got.find("persistent_keepalive_interval=0\nallowed_ip=10.0.3.0/24\npublic_key="), std::string::npos) << got;
  // update_only skips an unknown peer; removing an unknown peer is harmless.
  ASSERT_TRUE(device_->IpcSet("public_key=" + HexKey(4) + "\nupdate_only=true\nallowed_ip=10.4.0.0/16\n" +
                              "public_key=" + HexKey(5) + "\nremove=true\n"));
  EXPECT_EQ(Get().find(HexKey(4)), std::string::npos);
  // A prefix moves to the peer that claims it last.
  ASSERT_TRUE(device_->IpcSet(k3 + "update_only=true\nallowed_ip=10.0.3.0/24\n"));
  got = Get();
  EXPECT_NE(got.find("allowed_ip=10.0.0.3/32\nallowed_ip=10.0.3.0/24\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("persistent_keepalive_interval=0\nallowed_ip=10.0.3.0/24\npublic_key="), std::string::npos);
  // Remove keeps the order of the rest; a new peer goes last.
  ASSERT_TRUE(device_->IpcSet(k2 + "remove=true\n" + "public_key=" + HexKey(6) + "\n" + k2));
  got = Get();
  size_t p3 = got.find(HexKey(3)), p6 = got.find(HexKey(6)), p2 = got.find(HexKey(2));
  ASSERT_NE(p2, std::string::npos);
  EXPECT_LT(p3, p6);
  EXPECT_LT(p6, p2);
  EXPECT_EQ(got.find("endpoint=198.18.0.2:1"), std::string::npos) << "a removed peer comes back without its state";
  // replace_peers empties the table.
  ASSERT_TRUE(device_->IpcSet("replace_peers=true\n"));
  EXPECT_EQ(Get(), "private_key=" + HexKey(1) + "\n");
}

TEST_F(UapiTest, OwnPublicKeyIsNoPeer) {
  Key priv = NewPrivateKey();
  std::string own = base::HexEncode(PublicFromPrivate(priv));
  ASSERT_TRUE(device_->IpcSet("public_key=" + own + "\nallowed_ip=10.0.0.9/32\n"));
  EXPECT_NE(Get().find(own), std::string::npos);
  // Taking the private key whose public half is a peer's removes that peer.
  ASSERT_TRUE(device_->IpcSet("private_key=" + base::HexEncode(priv) + "\n"));
  EXPECT_EQ(Get().find(own), std::string::npos);
  ASSERT_TRUE(device_->IpcSet("public_key=" + own + "\nallowed_ip=10.0.0.9/32\n"));
  EXPECT_EQ(Get().find(own), std::string::npos);
}

TEST_F(UapiTest, TakenListenPortIsRefusedAndTheOldOneKept) {
  device_ = MakeDevice(std::make_shared<UdpBind>());
  ASSERT_TRUE(device_->IpcSet("private_key=" + HexKey(1) + "\n"));
  ASSERT_TRUE(device_->Up());
  uint16_t port = device_->ListenPort();
  ASSERT_NE(port, 0);
  auto taken = netx::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  auto local = netx::LocalAddr(taken->get());
  ASSERT_TRUE(local);
  auto st = device_->IpcSet(fmt::format("listen_port={}\npublic_key={}\n", local->port(), HexKey(2)));
  ASSERT_FALSE(st);
  EXPECT_EQ(UapiErrno(st.error()), EADDRINUSE) << st.error().text();
  EXPECT_EQ(device_->ListenPort(), port);
  EXPECT_EQ(Get(), fmt::format("private_key={}\nlisten_port={}\n", HexKey(1), port));
  // The device still receives on its old port.
  auto probe = netx::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(probe);
  auto to = netx::ToSockAddr(netx::AddrPort(netx::Addr::MustParse("127.0.0.1"), port));
  uint8_t junk[4] = {9, 9, 9, 9};
  EXPECT_EQ(sendto(probe->get(), junk, sizeof junk, 0, to.get(), to.len), 4);
}

TEST_F(UapiTest, SocketProtocolFraming) {
  ASSERT_TRUE(device_->IpcSet("private_key=" + HexKey(1) + "\n"));
  struct Case {
    std::string request;
    std::optional<std::string> reply;  // none: wait for more bytes
    bool close;
  } cases[] = {
      {"get=1\n\n", "private_key=" + HexKey(1) + "\nerrno=0\n\n", false},
      {"get=1\n", std::nullopt, false},
      {"set=1\nlisten_port=5\n", std::nullopt, false},
      {"set=1\nlisten_port=5\n\n", "errno=0\n\n", false},
      {"set=1\n\n", "errno=0\n\n", false},
      {"set=1\nlisten_port=x\n\n", "errno=22\n\n", false},
      {"put=1\n\n", "errno=22\n\n", true},
  };
  for (const auto& c : cases) {
    auto r = HandleUapiRequest(*device_, c.request);
    ASSERT_EQ(r.has_value(), c.reply.has_value()) << c.request;
    if (!r) continue;
    EXPECT_EQ(r->reply, *c.reply) << c.request;
    EXPECT_EQ(r->consumed, c.request.size()) << c.request;
    EXPECT_EQ(r->close, c.close) << c.request;
  }
  // Two requests in one buffer are answered one at a time.
  std::string two = "set=1\nfwmark=3\n\nget=1\n\n";
  auto first = HandleUapiRequest(*device_, two);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reply, "errno=0\n\n");
  auto second = HandleUapiRequest(*device_, std::string_view(two).substr(first->consumed));
  ASSERT_TRUE(second);
  EXPECT_NE(second->reply.find("fwmark=3\n"), std::string::npos);
}

// A connected client of a Unix socket, with a deadline on each wait.
class UnixClient {
 public:
  explicit UnixClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~UnixClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the reply's closing blank line; empty on timeout or EOF.
  std::string ReadReply(int timeout_ms = 10000) {
    std::string out;
    char buf[4096];
    while (out.find("\n\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) != 1) return "";
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True while the server has neither closed the connection nor answered.
  bool OpenAndQuiet() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(UapiTest, TricklingClientHoldsUpNoOtherClient) {
  ASSERT_TRUE(device_->IpcSet("private_key=" + HexKey(1) + "\n"));
  std::string dir = fmt::format("/tmp/kavri-uapi-{}", getpid());
  std::string path = dir + "/wg0.sock";
  auto server = UapiServer::Listen(path, *device_);
  ASSERT_TRUE(server) << server.error().text();
  // One client starts a request and stops mid-way, as if sending a byte
  // every few seconds; others are answered meanwhile, and it is still
  // connected (not dropped to make room for them).
  UnixClient slow(path);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.Send("ge"));
  for (int i = 0; i < 3; i++) {
    UnixClient quick(path);
    ASSERT_TRUE(quick.connected());
    ASSERT_TRUE(quick.Send("get=1\n\n"));
    EXPECT_EQ(quick.ReadReply(), "private_key=" + HexKey(1) + "\nerrno=0\n\n");
  }
  EXPECT_TRUE(slow.OpenAndQuiet());
  // It finishes its request in its own time and is answered.
  ASSERT_TRUE(slow.Send("t=1\n\n"));
  EXPECT_EQ(slow.ReadReply(), "private_key=" + HexKey(1) + "\nerrno=0\n\n");
  // Close ends a connection still waiting for its request.
  ASSERT_TRUE(slow.Send("set=1\n"));
  (*server)->Close();
  EXPECT_EQ(slow.ReadReply(), "");
  ::rmdir(dir.c_str());
}

// Takes CAP_NET_ADMIN and CAP_NET_RAW out of the calling thread's
// effective set (capabilities are per thread; threads it starts inherit
// the smaller set): the kernel then refuses SO_MARK to what it starts.
bool DropMarkCapabilities() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  for (int cap : {CAP_NET_ADMIN, CAP_NET_RAW}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &hdr, data) == 0;
}

// `wg` (wireguard-tools) against our configuration socket, where it looks
// for userspace devices.
class UapiRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    name_ = fmt::format("kvfw{}", getpid() % 100000);
    path_ = "/var/run/wireguard/" + name_ + ".sock";
  }
  void TearDown() override {
    if (server_) server_->Close();
    server_.reset();
    device_.reset();
  }
  base::CommandResult Wg(const std::vector<std::string>& args) {
    base::CommandOptions o;
    o.split_stderr = true;
    return base::ExecRunner().Run("wg", args, o);
  }

  std::string name_, path_;
  std::unique_ptr<Device> device_;
  std::unique_ptr<UapiServer> server_;
};

TEST_F(UapiRootTest, RefusedFwmarkFailsTheSetThroughWg) {
  // Device, bind and server are made by a thread without the capabilities
  // SO_MARK needs, so every thread that serves the socket lacks them too.
  std::string err;
  std::thread([&] {
    if (!DropMarkCapabilities()) {
      err = "capset failed";
      return;
    }
    device_ = std::make_unique<Device>(std::make_shared<testing::MemoryTun>(), std::make_shared<UdpBind>(), Logger());
    if (auto st = device_->IpcSet("private_key=" + HexKey(1) + "\n"); !st) err = st.error().text();
    if (auto st = device_->Up(); !st) err = st.error().text();
    auto server = UapiServer::Listen(path_, *device_);
    if (!server) {
      err = server.error().text();
      return;
    }
    server_ = std::move(*server);
  }).join();
  ASSERT_EQ(err, "");
  auto r = Wg({"set", name_, "fwmark", "7", "listen-port", "0"});
  EXPECT_FALSE(r.ok()) << r.output;
  // The tool prints the errno the socket replied, EADDRINUSE (98), as it
  // does for wireguard-go.
  EXPECT_NE(r.stderr_output.find("Unable to modify interface: Unknown error -98"), std::string::npos)
      << r.stderr_output;
  // Nothing of the refused set took effect.
  r = Wg({"show", name_, "fwmark"});
  EXPECT_TRUE(r.ok()) << r.stderr_output;
  EXPECT_EQ(r.output, "off\n");
  // A mark the kernel takes is set (clearing it needs no capability).
  r = Wg({"set", name_, "fwmark", "0"});
  EXPECT_TRUE(r.ok()) << r.stderr_output;
}

}  // namespace
}  // namespace kavri::wireguard
