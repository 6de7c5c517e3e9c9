// The echo responder, the UDP probe and the whole disconnect monitor on
// real sockets: a namespace of the test's own with links holding
// overlay addresses (and one address outside the overlay), iptables inside
// it, and the local coordination server.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/disconnect.h"
#include "internal/agent/disconnect_fakes_test.h"
#include "internal/agent/fakes_test.h"
#include "internal/base/logger.h"
#include "internal/base/netns_testutil.h"
#include "internal/crypto/key.h"
#include "internal/netx/socket.h"
#include "internal/wg/mock.h"
#include "tools/devserver/server.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::testutil::InNetns;
using base::testutil::RunCmd;

constexpr const char* kSelf = "10.168.0.1";
constexpr const char* kPeer = "10.168.0.2";
constexpr const char* kOutside = "198.18.77.1";

// One namespace with lo up and a veth pair inside it (this kernel has no
// dummy links): one end holds two overlay addresses, the other an address
// outside the overlay. Removed at the end.
struct OverlayNetns {
  std::string ns;
  std::string dir;
  OverlayNetns() {
    static int counter = 0;
    const std::string id = std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    ns = "kd34" + id;
    std::string tmpl = "/tmp/kd34.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", ns},
             {"ip", "-n", ns, "link", "set", "lo", "up"},
             {"ip", "-n", ns, "link", "add", "ov0", "type", "veth", "peer", "name", "out0"},
             {"ip", "-n", ns, "addr", "add", std::string(kSelf) + "/16", "dev", "ov0"},
             {"ip", "-n", ns, "addr", "add", std::string(kPeer) + "/16", "dev", "ov0"},
             {"ip", "-n", ns, "link", "set", "ov0", "up"},
             {"ip", "-n", ns, "addr", "add", std::string(kOutside) + "/24", "dev", "out0"},
             {"ip", "-n", ns, "link", "set", "out0", "up"},
         }) {
      auto r = RunCmd(argv);
      EXPECT_TRUE(r.ok()) << r.output;
    }
  }
  ~OverlayNetns() {
    RunCmd({"ip", "netns", "del", ns});
    fs::remove_all(dir);
  }
  base::CommandResult exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return RunCmd(argv);
  }
};

// A UDP socket bound to addr:0 in the current namespace.
base::UniqueFd udpFrom(const std::string& addr) {
  auto fd = netx::ListenUDP(addr + ":0");
  EXPECT_TRUE(fd.has_value()) << (fd ? "" : fd.error().text());
  return fd ? std::move(*fd) : base::UniqueFd();
}

void sendTo(int fd, const std::string& to, size_t n, uint8_t fill) {
  std::vector<uint8_t> b(n, fill);
  auto sa = netx::ToSockAddr(netx::AddrPort(netx::Addr::MustParse(to), kDisconnectProbePort));
  ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, sa.get(), sa.len), static_cast<ssize_t>(n))
      << base::Error::FromErrno(errno).text();
}

// The next datagram within 2 s: its length, or -1.
ssize_t recvLen(int fd, std::vector<uint8_t>* out = nullptr, int waitMs = 2000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) != 1) return -1;
  std::vector<uint8_t> b(2048);
  ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
  if (out != nullptr && n >= 0) out->assign(b.begin(), b.begin() + n);
  return n;
}

std::shared_ptr<Agent> agentAt(const std::string& id, const std::string& vip) {
  auto a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  agentTestAccess t(*a);
  std::lock_guard lk(t.mu());
  t.device().ID = id;
  t.device().VirtualIP = vip;
  return a;
}

TEST(DisconnectRootTest, ResponderOnTheOverlayAddress) {
  OverlayNetns n;
  InNetns(n.ns, [&] {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto a = agentAt("a", kSelf);
    ASSERT_TRUE(a->StartDisconnectMonitor(ctx, DisconnectOpts{1h, 0s, n.dir, 0}));

    // The probe: 16 bytes there and back.
    udpProbeTransport probe(kDisconnectProbePort, 1s);
    auto r = probe.Probe(ctx, kSelf);
    EXPECT_TRUE(r.ok);
    EXPECT_GT(r.rttMs, 0);

    // 256 bytes are echoed; 257 are not (the next reply is the 16-byte one).
    auto c = udpFrom(kPeer);
    sendTo(c.get(), kSelf, 256, 0xAB);
    std::vector<uint8_t> got;
    EXPECT_EQ(recvLen(c.get(), &got), 256);
    EXPECT_EQ(got, std::vector<uint8_t>(256, 0xAB));
    sendTo(c.get(), kSelf, 257, 0xCD);
    sendTo(c.get(), kSelf, 16, 0xEF);
    EXPECT_EQ(recvLen(c.get()), 16);

    // A source outside the overlay gets nothing; the overlay one sent after
    // it gets its answer first and alone.
    auto outside = udpFrom(kOutside);
    sendTo(outside.get(), kSelf, 16, 1);
    sendTo(c.get(), kSelf, 16, 2);
    EXPECT_EQ(recvLen(c.get()), 16);
    EXPECT_EQ(recvLen(outside.get(), nullptr, 200), -1);
    cancel();
  });
}

TEST(DisconnectRootTest, WildcardFallbackStillAnswersOnlyTheOverlay) {
  OverlayNetns n;
  base::LogCapture logs;
  InNetns(n.ns, [&] {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto a = agentAt("a", "10.168.0.99");  // on no interface
    ASSERT_TRUE(a->StartDisconnectMonitor(ctx, DisconnectOpts{1h, 0s, n.dir, 0}));
    EXPECT_TRUE(
        logs.Contains("agent: disconnect responder bound to wildcard :51821 (overlay 10.168.0.99 "
                      "unavailable: listen udp 10.168.0.99:51821: bind: cannot assign requested address)"))
        << logs.Texts().size();
    auto outside = udpFrom(kOutside);
    auto c = udpFrom(kPeer);
    sendTo(outside.get(), kOutside, 16, 1);
    sendTo(c.get(), kSelf, 16, 2);
    EXPECT_EQ(recvLen(c.get()), 16);
    EXPECT_EQ(recvLen(outside.get(), nullptr, 200), -1);
    cancel();
  });
}

// A stand-in responder that answers with changed or shorter bytes.
TEST(DisconnectProbeTest, FailsOnAWrongReply) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> reply;
  };
  const std::vector<Case> cases = {
      {"one byte differs",
       [](std::vector<uint8_t> b) {
         b[7] ^= 0xFF;
         return b;
       }},
      {"shorter", [](std::vector<uint8_t> b) { return std::vector<uint8_t>(b.begin(), b.begin() + 15); }},
      {"longer",
       [](std::vector<uint8_t> b) {
         b.push_back(0);
         return b;
       }},
      {"the same", [](std::vector<uint8_t> b) { return b; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = netx::ListenUDP("127.0.0.1:0").value();
    const int port = netx::LocalAddr(srv.get()).value().port();
    std::jthread echo([&] {
      pollfd p{srv.get(), POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return;
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      std::vector<uint8_t> b(64);
      ssize_t n = ::recvfrom(srv.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) return;
      b.resize(static_cast<size_t>(n));
      auto out = c.reply(b);
      (void)::sendto(srv.get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    });
    udpProbeTransport probe(port, 1s);
    auto r = probe.Probe(base::Context::Background(), "127.0.0.1");
    echo.join();
    EXPECT_EQ(r.ok, std::string(c.name) == "the same");
    if (!r.ok) {
      EXPECT_EQ(r.rttMs, 0);
    }
  }
}

// The whole path: the peer's echo is dropped by iptables for 20 s, an
// episode opens with its file, and after the drop ends it closes as
// recovered, reaches the coordination server and its file goes.
TEST(DisconnectRootTest, EpisodeOfADroppedPeerIsRecordedAndShipped) {
  OverlayNetns n;
  auto store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> server;
  std::string deviceID, peerID;
  std::shared_ptr<apiclient::Client> client;
  InNetns(n.ns, [&] { server = devserver::Server::Start(store, {}).value(); });
  {
    auto tok = store->Register("u@example.com", "pw").value();
    auto sess = store->Authenticate(tok.Token).value();
    protocol::RegisterDeviceRequest req;
    req.PublicKey = crypto::GenerateKey().value().Public().Base64();
    req.Hostname = "self";
    deviceID = store->RegisterDevice(sess, req).value().ID;
    req.PublicKey = crypto::GenerateKey().value().Public().Base64();
    req.Hostname = "peer";
    peerID = store->RegisterDevice(sess, req).value().ID;
    client = apiclient::Client::New(server->URL()).value();
    client->SetToken(tok.Token);
  }
  const std::string stateDir = n.dir + "/state";
  const std::string epDir = stateDir + "/disconnect";
  auto a = Agent::New(client, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  agentTestAccess t(*a);
  {
    std::lock_guard lk(t.mu());
    t.device().ID = deviceID;
    t.device().VirtualIP = kSelf;
    protocol::Device peer;
    peer.ID = peerID;
    peer.PublicKey = "peerkey";
    peer.VirtualIP = kPeer;
    peer.LastSeenAt = base::Time::Now();
    t.peers() = {peer};
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<probeResponder> peerResponder;
  std::jthread peerEcho;
  InNetns(n.ns, [&] {
    // The peer's own responder on its overlay address.
    peerResponder =
        std::make_unique<probeResponder>(netx::ListenUDP(std::string(kPeer) + ":51821").value(),
                                         std::vector<netx::Prefix>{netx::Prefix::MustParse("10.168.0.0/16")});
    peerEcho = std::jthread([&, c = ctx] { peerResponder->serve(c); });
    ASSERT_TRUE(a->StartDisconnectMonitor(ctx, DisconnectOpts{1s, 1s, stateDir, 0}));
  });
  const std::vector<std::string> rule = {"iptables", "-w",  "5",       "OUTPUT", "-p", "udp",
                                         "-d",       kPeer, "--dport", "51821",  "-j", "DROP"};
  auto iptables = [&](const char* op) {
    std::vector<std::string> argv = rule;
    argv.insert(argv.begin() + 3, op);
    auto r = n.exec(argv);
    EXPECT_TRUE(r.ok()) << r.output;
  };
  auto episodeFiles = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(epDir, ec)) {
      // Skip the atomic write's hidden temporary file, seen mid-write.
      std::string name = e.path().filename().string();
      if (!name.starts_with(".")) out.push_back(std::move(name));
    }
    return out;
  };
  const auto dropStart = std::chrono::steady_clock::now();
  iptables("-A");
  // The peer goes down after 15 s of failed probes; its file appears.
  while (episodeFiles().empty() && std::chrono::steady_clock::now() - dropStart < 25s) {
    std::this_thread::sleep_for(200ms);
  }
  auto files = episodeFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with(deviceID + "_peer_" + peerID + "_")) << files[0];
  EXPECT_TRUE(files[0].ends_with("Z.json")) << files[0];
  std::this_thread::sleep_until(dropStart + 20s);
  iptables("-D");
  // 15 s of answered probes close it; the next ship pass sends and deletes.
  const auto upStart = std::chrono::steady_clock::now();
  auto shipped = [&] {
    for (const auto& ep : store->Reports(deviceID).episodes) {
      if (ep.EndedAt) return true;
    }
    return false;
  };
  while ((!shipped() || !episodeFiles().empty()) && std::chrono::steady_clock::now() - upStart < 30s) {
    std::this_thread::sleep_for(200ms);
  }
  auto reports = store->Reports(deviceID).episodes;
  ASSERT_FALSE(reports.empty());
  const auto& ep = reports.back();
  EXPECT_EQ(ep.Subject, "peer:" + peerID);
  EXPECT_TRUE(ep.Recovered);
  EXPECT_EQ(ep.RecoveryNote, "recovered");
  EXPECT_TRUE(ep.EndedAt.has_value());
  EXPECT_TRUE(episodeFiles().empty());
  cancel();
  peerEcho.join();
  a.reset();
  server->Close();
}

}  // namespace
}  // namespace kavri::agent
