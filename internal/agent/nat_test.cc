// The NAT reconciles and self-heal, and the exit DNS forwarder with its
// report, against fake managers, the local coordination server and, as
// root, namespaces with the real managers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/logger.h"
#include "internal/base/netns_testutil.h"
#include "internal/base/text.h"
#include "internal/forward/linux.h"
#include "internal/wg/mock.h"
#include "tools/devserver/server.h"

namespace kavri::agent {

// The record's NAT and exit-forwarder fields and operations, for tests.
struct natTestAccess {
  explicit natTestAccess(Agent& a) : a(a) {}
  Agent& a;

  // Runs f(*this) with mu held.
  template <typename F>
  void locked(F f) {
    std::lock_guard lk(a.mu);
    f(*this);
  }
  auto& dp() { return a.datapath; }
  auto& ex() { return a.exitNode; }
  auto& ses() { return a.session; }
  void setStateLocked(State s) { a.setStateLocked(s); }
  void up(const std::string& iface = "utun") {
    locked([&](natTestAccess& x) {
      x.setStateLocked(State::kUp);
      x.dp().tunIface = iface;
    });
  }
  base::Status forward() {
    std::lock_guard op(a.exitOpMu);
    return a.reconcileForwardNATLocked();
  }
  base::Status exit() {
    std::lock_guard op(a.exitOpMu);
    return a.reconcileExitNATLocked();
  }
  void tick() { a.exitNATSelfHealTick(); }
  void selfHealLoop(const base::Context& ctx) { a.exitNATSelfHealLoop(ctx); }
  void advertiseLoop(const base::Context& ctx) { a.exitAdvertiseReconcileLoop(ctx); }
  void pass(const base::Context& ctx) { a.exitAdvertisePass(ctx); }
  bool start(const base::Context& ctx) { return a.startExitForwarder(ctx); }
  void stopListenerOnly() { a.stopExitForwarderListenerOnly(); }
  void signal() { a.exitNode.exitAdvertiseReconcileSignal.Notify(); }
  template <typename T>
  T read(std::function<T(natTestAccess&)> f) {
    std::lock_guard lk(a.mu);
    return f(*this);
  }
};

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

base::Context Ctx(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d).first; }

// Sets the effective user id for one test.
struct Euid {
  explicit Euid(uint32_t id) {
    prev = SetCurrentEuidFunc([id] { return id; });
  }
  ~Euid() { SetCurrentEuidFunc(prev); }
  std::function<uint32_t()> prev;
};

struct fakeForwardMgr final : forward::Manager {
  base::Result<forward::Result> Enable(const forward::Spec& s) override {
    specs.push_back(s);
    return answer;
  }
  base::Status Disable() override {
    disables++;
    return base::Ok();
  }
  std::vector<forward::Spec> specs;
  int disables = 0;
  base::Result<forward::Result> answer = forward::Result{{"192.168.1.0/24"}, {}};
};

struct fakeExitMgr final : forward::ExitManager {
  base::Result<forward::ExitResult> Enable(const forward::ExitSpec& s) override {
    std::lock_guard lk(mu);
    specs.push_back(s);
    return forward::ExitResult{"eth0", true};
  }
  base::Status Disable() override {
    std::lock_guard lk(mu);
    disables++;
    return base::Ok();
  }
  Forwarding ForwardingEnabled() override {
    std::lock_guard lk(mu);
    return forwarding;
  }
  std::mutex mu;
  Forwarding forwarding{true, true};
  std::vector<forward::ExitSpec> specs;
  int disables = 0;
};

std::shared_ptr<Agent> NewAgent() {
  auto client = apiclient::Client::New("http://127.0.0.1:1").value();
  return Agent::New(client, std::make_shared<wg::Mock>(), std::make_shared<agent::Broker>());
}

TEST(NATTest, ForwardReconcileFollowsToggleStateAndRoutes) {
  auto a = NewAgent();
  natTestAccess t(*a);
  auto m = std::make_shared<fakeForwardMgr>();
  a->SetForwardManager(m);
  t.up();
  t.locked([](natTestAccess& x) {
    x.dp().forwardNAT = true;
    x.dp().lastSelfAdvertised = {"10.168.5.0/24", "192.168.1.0/24", "bogus", "fd00:1::/64"};
  });
  ASSERT_TRUE(t.forward());
  ASSERT_EQ(m->specs.size(), 1u);
  EXPECT_EQ(m->specs[0].OverlayCIDR, "10.168.0.0/16");
  EXPECT_EQ(m->specs[0].TunIface, "utun");
  ASSERT_EQ(m->specs[0].Dests.size(), 2u);
  EXPECT_EQ(m->specs[0].Dests[0].CIDR, "192.168.1.0/24");
  EXPECT_EQ(m->specs[0].Dests[1].CIDR, "fd00:1::/64");
  EXPECT_EQ(t.read<int>([](natTestAccess& x) { return int(x.dp().forwardNATResult.Active.size()); }), 1);

  // A failed destination rule: the classified lists are still kept.
  m->answer = base::Fail(base::Error::WithPayload("iptables -A: boom", forward::Result{{"a"}, {"b"}}));
  EXPECT_FALSE(t.forward());
  EXPECT_EQ(t.read<int>([](natTestAccess& x) { return int(x.dp().forwardNATResult.Skipped.size()); }), 1);

  // Every route inside the overlay, the toggle off, or not up: disabled and
  // the result emptied.
  struct Case {
    std::string name;
    std::function<void(natTestAccess&)> change;
  };
  const std::vector<Case> cases = {
      {"inside overlay",
       [](natTestAccess& x) {
         x.dp().lastSelfAdvertised = {"10.168.9.0/24", "junk"};
       }},
      {"toggle off", [](natTestAccess& x) { x.dp().forwardNAT = false; }},
      {"down", [](natTestAccess& x) { x.setStateLocked(State::kLoggedIn); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m->answer = forward::Result{{"192.168.1.0/24"}, {}};
    t.up();
    t.locked([](natTestAccess& x) {
      x.dp().forwardNAT = true;
      x.dp().lastSelfAdvertised = {"192.168.1.0/24"};
    });
    ASSERT_TRUE(t.forward());
    int before = m->disables;
    t.locked(c.change);
    ASSERT_TRUE(t.forward());
    EXPECT_EQ(m->disables, before + 1);
    EXPECT_TRUE(t.read<bool>([](natTestAccess& x) { return x.dp().forwardNATResult.Active.empty(); }));
  }
}

// The packet filter's chains and jumps as iptables keeps them, behind the
// command runner; every other program answers as a host with forwarding
// on, loose reverse-path filtering and a LAN on eth1. A command that
// `killed` picks out has no effect and fails as one killed by a signal.
struct chainsRunner final : base::CommandRunner {
  using base::CommandRunner::Run;
  base::CommandResult Run(std::string_view program, const std::vector<std::string>& args,
                          const base::CommandOptions&) override {
    std::function<bool(const std::vector<std::string>&)> kill;
    {
      std::lock_guard lk(mu);
      kill = killed;
    }
    if (program == "cat") return {args.at(0).ends_with("ip_forward") ? "1\n" : "2\n", {}};
    if (program == "ip") return {"10.77.0.1 dev eth1 src 10.77.0.5\n", {}};
    if (program != "iptables") return {};
    if (kill && kill(args)) return {"", base::Error::New("signal: terminated")};
    std::lock_guard lk(mu);
    std::vector<std::string> a = args;
    std::string table = "filter";
    if (a.size() >= 2 && a[0] == "-t") {
      table = a[1];
      a.erase(a.begin(), a.begin() + 2);
    }
    auto fail = [] {
      return base::CommandResult{"iptables: No chain/target/match by that name.\n", base::Error::New("exit status 1")};
    };
    auto& ch = chains[table];
    const std::string op = a.at(0), name = a.at(1);
    if (op == "-N") return ch.emplace(name).second ? base::CommandResult{} : fail();
    if (op == "-D" || op == "-I") {
      const std::string key = table + " " + name + " " + a.back();
      if (!ch.contains(a.back())) return fail();
      if (op == "-I") {
        ++jumps[key];
        return {};
      }
      if (jumps[key] == 0) return fail();
      --jumps[key];
      return {};
    }
    if (!ch.contains(name)) return fail();
    if (op == "-X") {
      for (const auto& [key, n] : jumps) {
        if (n > 0 && key.starts_with(table + " ") && key.ends_with(" " + name)) return fail();
      }
      ch.erase(name);
    }
    return {};
  }
  // What is left of ours in the tables: chains, and jumps with their count.
  Lines left() {
    std::lock_guard lk(mu);
    Lines out;
    for (const auto& [table, names] : chains) {
      for (const auto& n : names) out.push_back(table + " chain " + n);
    }
    for (const auto& [key, n] : jumps) {
      if (n > 0) out.push_back(key + " x" + std::to_string(n));
    }
    return out;
  }
  std::mutex mu;
  std::map<std::string, std::set<std::string>> chains;          // guarded by mu
  std::map<std::string, int> jumps;                             // "table from chain"; guarded by mu
  std::function<bool(const std::vector<std::string>&)> killed;  // guarded by mu
};

// The service's stop signals every process of the agent, an iptables that
// an apply runs at that moment too. When that is the delete of the old
// jump, the apply still inserts the new one, so the chain has two jumps;
// the shutdown tear-down, which waits for the apply, must still leave no
// chain and no jump behind.
TEST(NATTest, ShutdownDuringAForwardApplyLeavesNoChain) {
  chainsRunner r;
  auto a = NewAgent();
  natTestAccess t(*a);
  a->SetForwardManager(std::make_shared<forward::linuxManager>(r));
  t.up();
  t.locked([](natTestAccess& x) {
    x.dp().forwardNAT = true;
    x.dp().lastSelfAdvertised = {"10.77.0.0/24"};
  });
  ASSERT_TRUE(t.forward());
  ASSERT_EQ(r.left(), (Lines{"filter chain KAVRI_FWD", "nat chain KAVRI_NAT", "filter FORWARD KAVRI_FWD x1",
                             "nat POSTROUTING KAVRI_NAT x1"}));

  std::thread teardown;
  std::atomic<bool> stopped{false};
  {
    std::lock_guard lk(r.mu);
    r.killed = [&](const std::vector<std::string>& args) {
      if (args != Lines{"-D", "FORWARD", "-j", "KAVRI_FWD"} || stopped.exchange(true)) return false;
      a->BeginShutdown();
      teardown = std::thread([&] { (void)a->ShutdownTeardown(base::Context::Background()); });
      return true;
    };
  }
  // The next apply: its delete of the jump dies with the stop, and the
  // tear-down waits for it to end.
  (void)t.forward();
  ASSERT_TRUE(teardown.joinable());
  teardown.join();
  EXPECT_EQ(r.left(), Lines{}) << "after the shutdown tear-down";
}

TEST(NATTest, AdvertisedRoutesWithForwardingOffAreWarnedOnceASet) {
  base::LogCapture logs;
  auto a = NewAgent();
  natTestAccess t(*a);
  a->SetForwardManager(std::make_shared<fakeForwardMgr>());
  auto exitMgr = std::make_shared<fakeExitMgr>();
  exitMgr->forwarding = {false, true};
  a->SetExitNATManager(exitMgr);
  t.up();
  const std::string warning = "but IPv4 forwarding is off (net.ipv4.ip_forward=0)";
  auto advertise = [&](std::vector<std::string> routes) {
    t.locked([&](natTestAccess& x) { x.dp().lastSelfAdvertised = routes; });
    ASSERT_TRUE(t.forward());
  };
  auto warnings = [&] {
    const auto texts = logs.Texts();
    return std::count_if(texts.begin(), texts.end(),
                         [&](const std::string& l) { return l.find(warning) != std::string::npos; });
  };

  // The first application with routes (the start) warns, naming them;
  // the same routes again do not.
  advertise({"192.168.1.0/24", "10.168.3.0/24"});
  ASSERT_EQ(warnings(), 1) << testing::PrintToString(logs.Texts());
  EXPECT_TRUE(
      logs.Contains("agent: warning: this device advertises subnet routes 192.168.1.0/24 but IPv4 forwarding is off "
                    "(net.ipv4.ip_forward=0): nothing reaches them through this device until it is turned on"))
      << testing::PrintToString(logs.Texts());
  advertise({"192.168.1.0/24"});
  EXPECT_EQ(warnings(), 1);
  // A change of the routes warns again.
  advertise({"192.168.1.0/24", "192.168.2.0/24"});
  EXPECT_EQ(warnings(), 2);

  // No warning: only IPv6 routes, forwarding on or unknown, or forward-NAT
  // on (which switches forwarding on itself).
  advertise({"fd00:1::/64"});
  exitMgr->forwarding = {true, true};
  advertise({"192.168.3.0/24"});
  exitMgr->forwarding = {false, false};
  advertise({"192.168.4.0/24"});
  exitMgr->forwarding = {false, true};
  t.locked([](natTestAccess& x) { x.dp().forwardNAT = true; });
  advertise({"192.168.5.0/24"});
  EXPECT_EQ(warnings(), 2) << testing::PrintToString(logs.Texts());
  // The agent changed nothing on the host.
  EXPECT_TRUE(exitMgr->specs.empty());
}

TEST(NATTest, ExitReconcileAndSelfHealTick) {
  auto a = NewAgent();
  natTestAccess t(*a);
  auto m = std::make_shared<fakeExitMgr>();
  a->SetExitNATManager(m);
  t.up();
  t.locked([](natTestAccess& x) { x.ex().lastSelfCand = true; });

  {
    // Not root: Disable on every reconcile, and the tick does nothing.
    Euid user(1000);
    ASSERT_TRUE(t.exit());
    ASSERT_TRUE(t.exit());
    EXPECT_EQ(m->disables, 2);
    t.tick();
    EXPECT_TRUE(m->specs.empty());
    EXPECT_EQ(m->disables, 2);
  }

  Euid root(0);
  ASSERT_TRUE(t.exit());
  ASSERT_EQ(m->specs.size(), 1u);
  EXPECT_EQ(m->specs[0].OverlayCIDR4, "10.168.0.0/16");
  EXPECT_EQ(m->specs[0].OverlayCIDR6, "fd5e:9a2c:4b71:1::/64");
  EXPECT_EQ(m->specs[0].TunIface, "utun");
  EXPECT_EQ(t.read<std::string>([](natTestAccess& x) { return x.ex().exitNATResult.Egress; }), "eth0");
  t.tick();
  EXPECT_EQ(m->specs.size(), 2u);

  // Using an exit itself: the reconcile disables, the tick never does.
  t.locked([](natTestAccess& x) { x.ex().activeExitNodeID = "dev-9"; });
  ASSERT_TRUE(t.exit());
  EXPECT_EQ(m->disables, 3);
  EXPECT_TRUE(t.read<bool>([](natTestAccess& x) { return x.ex().exitNATResult.Egress.empty(); }));
  t.tick();
  EXPECT_EQ(m->specs.size(), 2u);
  EXPECT_EQ(m->disables, 3);
  t.locked([](natTestAccess& x) { x.ex().activeExitNodeID.clear(); });

  // The data path torn down while the state still reads "up".
  t.locked([](natTestAccess& x) { x.dp().exitDatapathDown.store(true); });
  ASSERT_EQ(a->State(), State::kUp);
  ASSERT_TRUE(t.exit());
  EXPECT_EQ(m->disables, 4);
  t.tick();
  EXPECT_EQ(m->specs.size(), 2u);
}

TEST(ExitForwarderTest, UpstreamsFromTheResolverFile) {
  std::string path = "/tmp/natresolv." + std::to_string(getpid());
  {
    std::ofstream f(path);
    f << "# generated\n"
         "nameserver 10.168.0.5\n"
         "  nameserver   127.0.0.53  \n"
         "nameserver\n"
         "#nameserver 9.9.9.9\n"
         "Nameserver 9.9.9.8\n"
         "search example.com\n"
         "nameserver 1.1.1.1\n"
         "nameserver 2001:db8::53\n"
         "nameserver 127.0.0.53\n";
  }
  auto ns = parseResolvConfNameservers(path);
  std::filesystem::remove(path);
  EXPECT_EQ(ns, (Lines{"10.168.0.5", "127.0.0.53", "1.1.1.1", "2001:db8::53", "127.0.0.53"}));
  EXPECT_EQ(captureExitUpstream(ns, "10.168.0.5"),
            (Lines{"127.0.0.53:53", "1.1.1.1:53", "[2001:db8::53]:53", "8.8.8.8:53"}));
  EXPECT_EQ(captureExitUpstream({"10.168.0.5", "127.0.0.53", "1.1.1.1"}, "10.168.0.5"),
            (Lines{"127.0.0.53:53", "1.1.1.1:53", "8.8.8.8:53"}));
  EXPECT_EQ(captureExitUpstream(parseResolvConfNameservers("/nonexistent/resolv.conf"), "10.168.0.5"),
            (Lines{"1.1.1.1:53", "8.8.8.8:53"}));

  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                                          {"1.2.3.4", "1.2.3.4:53"},
                                                                          {"1.2.3.4:5353", "1.2.3.4:5353"},
                                                                          {"::1", "[::1]:53"},
                                                                          {"[::1]:53", "[::1]:53"},
                                                                          {"fd5e::2", "[fd5e::2]:53"}}) {
    EXPECT_EQ(normalizeHost53(in), want) << in;
  }
}

// An account and a device on a local coordination server; the agent is up
// with that device, on a fake clock.
struct ForwarderFixture {
  ForwarderFixture() {
    server = devserver::Server::Start(store, {}).value();
    Init();
  }
  // The server is already running (in a namespace, say).
  ForwarderFixture(std::shared_ptr<devserver::Store> st, std::unique_ptr<devserver::Server> s)
      : store(std::move(st)), server(std::move(s)) {
    Init();
  }
  void Init() {
    auto tok = store->Register("exit@example.com", "pw").value();
    protocol::RegisterDeviceRequest req;
    req.PublicKey = "c2VydmVyLWtleS1mb3ItdGhlLWV4aXQtbm9kZS0wMDA=";
    req.Hostname = "exit";
    req.OS = "linux";
    auto reg = store->RegisterDevice(devserver::Session{tok.AccountID, ""}, req).value();
    device = reg;
    device.VirtualIP = "10.168.0.5";
    client = apiclient::Client::New(server->URL()).value();
    client->SetToken(tok.Token);
    a = Agent::New(client, std::make_shared<wg::Mock>(), std::make_shared<agent::Broker>());
    natTestAccess t(*a);
    t.locked([&](natTestAccess& x) {
      x.ses().clock = &clock;
      x.ses().device = device;
      x.ex().resolvConfPath = "/nonexistent/resolv.conf";
      x.ex().lastSelfCand = true;
    });
    t.up();
  }
  std::string PatchPath() const { return "/v1/devices/" + device.ID + "/dns-forwarder"; }
  Lines Bodies() const {
    Lines out;
    for (const auto& r : server->Requests()) {
      if (r.method == "PATCH" && r.path == PatchPath()) out.push_back(r.body);
    }
    return out;
  }

  base::FakeClock clock;
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<apiclient::Client> client;
  protocol::Device device;
  std::shared_ptr<Agent> a;
};

TEST(ExitForwarderTest, LoopReportsRetriesOnBackoffAndStopsAtTheEnd) {
  ForwarderFixture f;
  natTestAccess t(*f.a);
  // A device that never ran the forwarder reports nothing.
  t.locked([](natTestAccess& x) { x.ex().lastSelfCand = false; });
  t.pass(Ctx());
  EXPECT_TRUE(f.Bodies().empty());

  // The first report fails; the loop repeats it on the report backoff.
  f.server->Script("PATCH", f.PatchPath(), devserver::Reply{500, R"({"code":"internal"})"}, 2);
  t.locked([](natTestAccess& x) { x.ex().lastSelfCand = true; });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread loop([&, c = ctx] { t.advertiseLoop(c); });
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  // The real start binds 10.168.0.5:53, absent here: it fails and reports
  // false, and the loop's own report follows; both get the scripted 500,
  // and the backoffs are armed.
  t.signal();
  ASSERT_TRUE(
      f.server->WaitUntil([&](const devserver::Observed& o) { return o.Count("PATCH", f.PatchPath()) == 2; }, 10s));
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(t.read<base::Duration>([](natTestAccess& x) { return x.ex().exitPATCHRetryStep; }), 15s);
  // The retry timer wakes the loop; the bind backoff has passed too, so the
  // start is tried again and its report is accepted.
  f.clock.Advance(15s);
  ASSERT_TRUE(
      f.server->WaitUntil([&](const devserver::Observed& o) { return o.Count("PATCH", f.PatchPath()) == 3; }, 10s));
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(f.Bodies(), (Lines{R"({"active":false})", R"({"active":false})", R"({"active":false})"}));
  EXPECT_EQ(t.read<base::Duration>([](natTestAccess& x) { return x.ex().exitPATCHRetryStep; }), 0s);
  cancel();
  loop.join();
}

// A namespace with the device's overlay address on its loopback, and a
// thread that runs work inside it.
struct OverlayNetns {
  OverlayNetns() {
    static int counter = 0;
    ns = "natfw" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    made = base::testutil::RunCmd({"ip", "netns", "add", ns}).ok();
    EXPECT_TRUE(made);
    EXPECT_TRUE(base::testutil::RunCmd({"ip", "-n", ns, "link", "set", "lo", "up"}).ok());
    EXPECT_TRUE(base::testutil::RunCmd({"ip", "-n", ns, "addr", "add", "10.168.0.5/32", "dev", "lo"}).ok());
  }
  ~OverlayNetns() {
    if (peerMade) base::testutil::RunCmd({"ip", "netns", "del", peer});
    if (made) base::testutil::RunCmd({"ip", "netns", "del", ns});
  }
  // The tunnel "utun" carries the overlay address, and a peer in a
  // namespace of its own at 10.168.0.6 reaches it through the tunnel.
  void AddTunnel() {
    peer = ns + "p";
    peerMade = base::testutil::RunCmd({"ip", "netns", "add", peer}).ok();
    ASSERT_TRUE(peerMade);
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"ip", "-n", ns, "addr", "del", "10.168.0.5/32", "dev", "lo"},
             {"ip", "-n", ns, "link", "add", "utun", "type", "veth", "peer", "name", "utunp", "netns", peer},
             {"ip", "-n", ns, "addr", "add", "10.168.0.5/24", "dev", "utun"},
             {"ip", "-n", ns, "link", "set", "utun", "up"},
             {"ip", "-n", peer, "link", "set", "lo", "up"},
             {"ip", "-n", peer, "addr", "add", "10.168.0.6/24", "dev", "utunp"},
             {"ip", "-n", peer, "link", "set", "utunp", "up"}}) {
      auto r = base::testutil::RunCmd(cmd);
      ASSERT_TRUE(r.ok()) << fmt::format("{}", fmt::join(cmd, " ")) << ": " << r.output;
    }
  }
  void In(const std::function<void()>& fn) { base::testutil::InNetns(ns, fn); }
  // Asks the overlay address: from the peer when there is a tunnel, else
  // from the device itself.
  std::string Dig(const std::string& name) { return DigFrom(peer.empty() ? ns : peer, name); }
  std::string DigFrom(const std::string& from, const std::string& name) {
    auto r = base::testutil::RunCmd(
        {"ip", "netns", "exec", from, "dig", "+short", "+time=2", "+tries=1", "@10.168.0.5", name});
    return std::string(base::TrimSpace(r.output));
  }
  std::string ns, peer;
  bool made = false, peerMade = false;
};

class ExitForwarderRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(ExitForwarderRootTest, ServesOnTheOverlayReportsAndBacksOff) {
  OverlayNetns net;
  ASSERT_NO_FATAL_FAILURE(net.AddTunnel());
  std::unique_ptr<devserver::Server> srv;
  auto store = std::make_shared<devserver::Store>();
  net.In([&] { srv = devserver::Server::Start(store, {}).value(); });
  ForwarderFixture f(store, std::move(srv));
  natTestAccess t(*f.a);
  auto ctx = Ctx(60s);

  // A candidate: the forwarder answers the liveness name on the overlay
  // address to a peer through the tunnel (not to the device's own programs,
  // which did not come through it), and the server hears one
  // {"active":true}.
  net.In([&] { t.pass(ctx); });
  EXPECT_EQ(net.Dig("liveness.exitdns.invalid"), "127.0.0.1");
  EXPECT_NE(net.DigFrom(net.ns, "liveness.exitdns.invalid"), "127.0.0.1");
  net.In([&] { t.pass(ctx); });  // running already: nothing more
  EXPECT_EQ(f.Bodies(), (Lines{R"({"active":true})"}));

  // Candidacy lost: one {"active":false}; a repeated signal reports nothing.
  t.locked([](natTestAccess& x) { x.ex().lastSelfCand = false; });
  net.In([&] { t.pass(ctx); });
  net.In([&] { t.pass(ctx); });
  EXPECT_EQ(f.Bodies(), (Lines{R"({"active":true})", R"({"active":false})"}));
  EXPECT_NE(net.Dig("liveness.exitdns.invalid"), "127.0.0.1");

  // Port 53 held by someone else: the start fails; signals 5 s and 20 s
  // later give one further attempt, and the backoff becomes 30 s.
  int held = -1;
  net.In([&] {
    held = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, "10.168.0.5", &sa.sin_addr);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  });
  int attempts = 0;
  t.locked([&](natTestAccess& x) {
    x.ex().lastSelfCand = true;
    x.ex().startExitForwarderFn = [&](const base::Context& c) {
      attempts++;
      return t.start(c);
    };
  });
  net.In([&] { t.pass(ctx); });
  EXPECT_EQ(attempts, 1);
  f.clock.Advance(5s);
  net.In([&] { t.pass(ctx); });
  EXPECT_EQ(attempts, 1);
  f.clock.Advance(15s);
  net.In([&] { t.pass(ctx); });
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(t.read<base::Duration>([](natTestAccess& x) { return x.ex().exitBindBackoffStep; }), 30s);
  const base::Time now = base::Time::FromSystem(f.clock.WallNow());
  EXPECT_EQ(t.read<base::Time>([](natTestAccess& x) { return x.ex().exitBindBackoffUntil; }), now.Add(30s));
  EXPECT_EQ(f.Bodies().size(), 2u);  // false was already the server's view
  close(held);

  // Free again: the next pass after the backoff starts it and reports true;
  // Down's stop then makes no report.
  f.clock.Advance(30s);
  net.In([&] { t.pass(ctx); });
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(net.Dig("liveness.exitdns.invalid"), "127.0.0.1");
  t.stopListenerOnly();
  EXPECT_EQ(f.Bodies(), (Lines{R"({"active":true})", R"({"active":false})", R"({"active":true})"}));
  EXPECT_TRUE(t.read<bool>([](natTestAccess& x) { return x.ex().exitForwarder == nullptr; }));
}

TEST_F(ExitForwarderRootTest, SelfHealTickPutsTheJumpBackWithoutAFlush) {
  OverlayNetns net;
  for (std::string dev : {"utun", "eg1"}) {
    ASSERT_TRUE(
        base::testutil::RunCmd({"ip", "-n", net.ns, "link", "add", dev, "type", "veth", "peer", "name", dev + "p"})
            .ok());
    ASSERT_TRUE(base::testutil::RunCmd({"ip", "-n", net.ns, "link", "set", dev, "up"}).ok());
  }
  ASSERT_TRUE(base::testutil::RunCmd({"ip", "-n", net.ns, "route", "add", "default", "dev", "eg1"}).ok());
  base::testutil::NetnsExecRunner runner(net.ns);
  auto a = NewAgent();
  natTestAccess t(*a);
  base::FakeClock clock;
  a->SetExitNATManager(std::make_shared<forward::exitLinuxManager>(runner, ""));
  t.up();
  t.locked([&](natTestAccess& x) {
    x.ex().lastSelfCand = true;
    x.ses().clock = &clock;
    x.ex().exitNATSelfHealInterval = 1s;
  });
  ASSERT_TRUE(t.exit());
  auto fwd = [&] {
    return base::testutil::RunCmd({"ip", "netns", "exec", net.ns, "iptables", "-S", "FORWARD"}).output;
  };
  ASSERT_TRUE(fwd().contains("-A FORWARD -j KAVRI_EXIT_FWD")) << fwd();
  ASSERT_TRUE(
      base::testutil::RunCmd({"ip", "netns", "exec", net.ns, "iptables", "-D", "FORWARD", "-j", "KAVRI_EXIT_FWD"})
          .ok());
  ASSERT_FALSE(fwd().contains("KAVRI_EXIT_FWD"));
  runner.Take();

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread loop([&, c = ctx] { t.selfHealLoop(c); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  loop.join();
  EXPECT_TRUE(fwd().contains("-A FORWARD -j KAVRI_EXIT_FWD")) << fwd();
  Lines ran = runner.Take();
  EXPECT_FALSE(ran.empty());
  for (const auto& l : ran) EXPECT_EQ(l.find(" -F "), std::string::npos) << l;
  ASSERT_TRUE(t.exit());  // still up: the tick left everything enabled
  t.locked([](natTestAccess& x) { x.ex().lastSelfCand = false; });
  ASSERT_TRUE(t.exit());  // disabled: nothing left in the namespace
  EXPECT_FALSE(fwd().contains("KAVRI"));
}

}  // namespace
}  // namespace kavri::agent
