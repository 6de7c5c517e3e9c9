// Bring-up, tear-down and the peer-list sync loop against the local
// coordination server, on a Mock tunnel; the coordination server list and
// the return to the primary on a test clock.
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/datapath_fakes_test.h"
#include "internal/agent/fakes_test.h"
#include "internal/agent/metrics.h"
#include "internal/base/logger.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/route/linux.h"
#include "internal/wg/mock.h"
#include "tools/devserver/server.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;

base::Context Ctx(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d).first; }

// A network-change monitor whose events the test sends.
class fakeLinkMon final : public linkmon::Monitor {
 public:
  base::Chan<linkmon::Event> Events() override { return events; }
  base::Status Close() override {
    events.Close();
    return base::Ok();
  }
  base::Chan<linkmon::Event> events{1};
};

struct UpFixture {
  // tunnel: the agent's tunnel when not the fixture's Mock.
  explicit UpFixture(devserver::Options opts = {}, const std::shared_ptr<wg::Tunnel>& tunnel = nullptr) {
    opts.longPoll = 30s;
    server = devserver::Server::Start(store, opts).value();
    client = apiclient::Client::New(server->URL()).value();
    a = Agent::New(client, tunnel ? tunnel : tun, broker);
    a->SetStateDir(dir.path());
    a->SetCoordURL(server->URL());
    events = broker->Subscribe(base::Context::Background());
    store->Register("a@example.com", "pw").value();
    EXPECT_TRUE(a->Login(Ctx(), "a@example.com", "pw").has_value());
  }
  // The next event of that type (others are skipped); none after 10 s.
  std::optional<Event> Next(std::string_view type) {
    for (;;) {
      auto ev = events.RecvFor(base::Context::Background(), 10s);
      if (!ev) return std::nullopt;
      if (ev->Type == type) return *ev;
    }
  }
  size_t Polls(std::string_view since) {
    auto reqs = server->Requests();
    return PollsIn(std::deque<devserver::SeenRequest>(reqs.begin(), reqs.end()), since);
  }
  // Inside a WaitUntil predicate (the server's lock is held there).
  static size_t PollsIn(const std::deque<devserver::SeenRequest>& log, std::string_view since) {
    size_t n = 0;
    for (const auto& r : log) {
      if (r.path == "/v1/peers" && r.rawQuery.find(fmt::format("since={}", since)) != std::string::npos) ++n;
    }
    return n;
  }

  keystore::testutil::TempDir dir;
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<wg::Mock> tun = std::make_shared<wg::Mock>();
  std::shared_ptr<agent::Broker> broker = std::make_shared<agent::Broker>();
  base::Chan<Event> events{64};
  std::shared_ptr<Agent> a;
};

TEST(BringupTest, UpDownUp) {
  UpFixture f;
  auto fsm = std::make_shared<fakeLinkFSM>();
  auto mon = std::make_shared<fakeLinkMon>();
  f.a->SetLinkFSMFactory([fsm](const linkfsm::Config&) { return fsm; });
  f.a->SetLinkMonFactory([mon]() -> base::Result<std::shared_ptr<linkmon::Monitor>> { return mon; });
  std::atomic<int> reacquires{0};
  f.a->SetRelayReacquire([&](const base::Context&) {
    ++reacquires;
    agentTestAccess(*f.a).locked(
        [](agentTestAccess& x) { x.derpClis()["1"] = std::make_shared<fakeDerpClient>(true); });
  });

  ASSERT_TRUE(f.a->Up(Ctx()).has_value());
  EXPECT_EQ(f.a->State(), agent::State::kUp);
  EXPECT_EQ(f.server->Count("POST", "/v1/devices", 200), 1u);
  auto up = f.Next(kEventTunnelUp);
  ASSERT_TRUE(up);
  auto m = std::get<EventMap>(up->Data);
  EXPECT_EQ(std::get<std::string>(m.at("virtualIP")), f.a->Status().VirtualIP);
  EXPECT_FALSE(f.a->Status().VirtualIP.empty());
  EXPECT_TRUE(f.tun->IsRunning());
  EXPECT_EQ(f.a->LinkFSM(), fsm);
  // Up on an up agent is refused.
  auto again = f.a->Up(Ctx());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "Up: agent in state \"up\", need logged_in");

  ASSERT_TRUE(f.a->Down(Ctx()).has_value());
  EXPECT_EQ(f.a->State(), agent::State::kLoggedIn);
  EXPECT_FALSE(f.tun->IsRunning());
  EXPECT_EQ(f.a->LinkFSM(), nullptr);
  auto down = f.Next(kEventTunnelDown);
  ASSERT_TRUE(down);
  EXPECT_EQ(std::get<std::string>(std::get<EventMap>(down->Data).at("reason")), "user_requested");
  // Down closed the relay clients; the next Up gets one back.
  EXPECT_FALSE(f.a->DerpClient());

  ASSERT_TRUE(f.a->Up(Ctx()).has_value());
  for (int i = 0; i < 1000 && !f.a->DerpClient(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(f.a->DerpClient());
  EXPECT_EQ(reacquires.load(), 2);
  ASSERT_TRUE(f.a->Down(Ctx()).has_value());
}

TEST(BringupTest, RefusalsAndStandby) {
  UpFixture f;
  // Another up/down holds the data-path lock.
  ASSERT_TRUE(agentTestAccess(*f.a).dpSem().TryAcquire());
  auto busy = f.a->Up(Ctx(300ms));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().text(), "Up: another up/down in flight");
  ASSERT_TRUE(agentTestAccess(*f.a).dpSem().Release());

  // A standby registration: logged_in, marked standby; the next success
  // clears the mark.
  base::LogCapture logs;
  f.server->Script("POST", "/v1/devices", devserver::Reply{503, R"({"code":"standby_read_only","error":"standby"})"},
                   1);
  auto standby = f.a->Up(Ctx());
  ASSERT_FALSE(standby.has_value());
  EXPECT_TRUE(standby.error().text().starts_with("register device: ")) << standby.error().text();
  EXPECT_EQ(f.a->State(), agent::State::kLoggedIn);
  EXPECT_TRUE(f.a->ControlPlaneStandby());
  EXPECT_TRUE(logs.Contains("agent: coord in standby (read-only) — registration deferred"));
  ASSERT_TRUE(f.a->Up(Ctx()).has_value());
  EXPECT_FALSE(f.a->ControlPlaneStandby());

  // Shutdown tear-down with the lock held elsewhere returns at once.
  ASSERT_TRUE(agentTestAccess(*f.a).dpSem().TryAcquire());
  EXPECT_TRUE(f.a->ShutdownTeardown(Ctx()).has_value());
  EXPECT_TRUE(logs.Contains("agent: ShutdownTeardown: 数据面锁被占"));
  ASSERT_TRUE(agentTestAccess(*f.a).dpSem().Release());
  ASSERT_TRUE(f.a->Down(Ctx()).has_value());
}

TEST(BringupTest, NetworkChangeReconciles) {
  UpFixture f;
  base::LogCapture logs;
  auto fsm = std::make_shared<fakeLinkFSM>();
  auto mon = std::make_shared<fakeLinkMon>();
  f.a->SetLinkFSMFactory([fsm](const linkfsm::Config&) { return fsm; });
  f.a->SetLinkMonFactory([mon]() -> base::Result<std::shared_ptr<linkmon::Monitor>> { return mon; });
  auto relay = std::make_shared<fakeDerpClient>(true);
  agentTestAccess(*f.a).locked([&](agentTestAccess& x) { x.derpClis()["1"] = relay; });
  f.a->StartSync(base::Context::Background());
  ASSERT_TRUE(f.a->Up(Ctx()).has_value());
  ASSERT_TRUE(f.server->WaitUntil([](const devserver::Observed& o) { return o.Count("GET", "/v1/peers") >= 1; }, 10s));
  size_t full = f.Polls("0");
  ASSERT_TRUE(mon->events.TrySend(linkmon::Event{"link", "eth0 up"}));
  ASSERT_TRUE(logs.WaitFor("agent: reconciling after network change (cause=link, detail=eth0 up)"));
  ASSERT_TRUE(
      f.server->WaitUntil([&](const devserver::Observed& o) { return UpFixture::PollsIn(o.log, "0") > full; }, 10s));
  for (int i = 0; i < 1000 && fsm->networkChanges.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fsm->networkChanges.load(), 1);
  EXPECT_TRUE(logs.Contains("agent: relay self-resume grace armed for 1m30s (reason=network-change)"));
  ASSERT_TRUE(f.a->Down(Ctx()).has_value());
}

TEST(SyncTest, FullThenIncrementalAndResync) {
  UpFixture f;
  base::LogCapture logs;
  ASSERT_TRUE(f.a->Up(Ctx()).has_value());
  f.a->StartSync(base::Context::Background());
  // First since=0, then the version; the second poll is held by the
  // server's long poll.
  ASSERT_TRUE(f.server->WaitUntil(
      [](const devserver::Observed& o) {
        return o.inFlight.count("GET /v1/peers") > 0 && o.Count("GET", "/v1/peers") >= 1;
      },
      10s));
  EXPECT_EQ(f.Polls("0"), 1u);
  const double errors = agentMetrics().syncPolls.WithLabelValues("error").Value();
  // A resync during the held poll starts a full one at once, quietly.
  f.a->TriggerResync();
  ASSERT_TRUE(
      f.server->WaitUntil([&](const devserver::Observed& o) { return UpFixture::PollsIn(o.log, "0") >= 2; }, 5s));
  EXPECT_FALSE(logs.Contains("ListPeers error"));
  EXPECT_EQ(agentMetrics().syncPolls.WithLabelValues("error").Value(), errors);
  ASSERT_TRUE(f.a->Down(Ctx()).has_value());
}

TEST(SyncTest, FailuresBackOff) {
  // The clock outlives the agent, whose sync loop reads it until the agent
  // stops it.
  base::FakeClock clock;
  UpFixture f;
  base::LogCapture logs;
  agentTestAccess(*f.a).locked([&](agentTestAccess& x) { x.peerSyncClock() = &clock; });
  f.server->Script("GET", "/v1/peers", devserver::Reply{500, R"({"error":"boom"})"}, 5);
  f.a->StartSync(base::Context::Background());
  for (const char* wait : {"200ms", "400ms", "800ms", "1.6s", "3.2s"}) {
    ASSERT_TRUE(logs.WaitFor(fmt::format("agent: ListPeers error (will retry in {})", wait))) << wait;
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(std::chrono::seconds(4));
  }
  // After the failures the next poll asks for the full list and succeeds.
  ASSERT_TRUE(
      f.server->WaitUntil([&](const devserver::Observed& o) { return o.Count("GET", "/v1/peers", 200) >= 1; }, 10s));
  EXPECT_EQ(f.Polls("0"), 6u);
}

// A successful poll starts the error back-off over, and a full list is asked
// for once 30 s have passed since the last one, without a resync.
TEST(SyncTest, BackOffStartsOverAndFullListsReturnEvery30s) {
  base::FakeClock clock;  // outlives the agent's sync loop
  UpFixture f;
  base::LogCapture logs;
  agentTestAccess(*f.a).locked([&](agentTestAccess& x) { x.peerSyncClock() = &clock; });
  ASSERT_TRUE(f.a->Up(Ctx()).has_value());
  const auto session = f.store->Authenticate(f.client->Token()).value();
  bool expiry = false;
  auto bump = [&] {
    expiry = !expiry;
    ASSERT_TRUE(f.store->SetKeyExpiry(session, f.a->DeviceID(), expiry).has_value());
  };
  // Answered polls, full or incremental.
  auto answered = [](const auto& log, bool full) {
    size_t n = 0;
    for (const auto& r : log) {
      if (r.path == "/v1/peers" && r.status == 200 && (r.rawQuery.find("since=0") != std::string::npos) == full) ++n;
    }
    return n;
  };
  auto count = [&](bool full) { return answered(f.server->Requests(), full); };
  // Until more than n polls of the kind were answered and the next is held.
  auto answeredThenHeld = [&](bool full, size_t n) {
    return f.server->WaitUntil(
        [&](const devserver::Observed& o) {
          return answered(o.log, full) > n && o.inFlight.count("GET /v1/peers") > 0;
        },
        10s);
  };
  auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& t : logs.Texts()) {
      if (t.starts_with("agent: ListPeers error")) out.push_back(t.substr(0, t.find(')') + 1));
    }
    return out;
  };

  f.server->Script("GET", "/v1/peers", devserver::Reply{500, R"({"error":"boom"})"}, 3);
  size_t full = count(true);
  f.a->StartSync(base::Context::Background());
  for (const char* wait : {"200ms", "400ms", "800ms"}) {
    ASSERT_TRUE(logs.WaitFor(fmt::format("agent: ListPeers error (will retry in {})", wait))) << wait;
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1s);
  }
  ASSERT_TRUE(answeredThenHeld(true, full));

  // A new outage waits the first step again. The held poll either takes
  // the failure or returns with the change and the next one takes it.
  f.server->Script("GET", "/v1/peers", devserver::Reply{500, R"({"error":"boom"})"}, 1);
  full = count(true);
  bump();
  for (int i = 0; i < 1000 && errors().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(errors().size(), 4u);
  ASSERT_EQ(errors().back(), "agent: ListPeers error (will retry in 200ms)");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  ASSERT_TRUE(answeredThenHeld(true, full));

  // 29 s after the full list a change is fetched incrementally; at 30 s in
  // full.
  full = count(true);
  clock.Advance(29s);
  const size_t inc = count(false);
  bump();
  ASSERT_TRUE(answeredThenHeld(false, inc));
  EXPECT_EQ(count(true), full);
  clock.Advance(1s);
  bump();
  EXPECT_TRUE(answeredThenHeld(true, full)) << "no full list 30 s after the last";
  ASSERT_TRUE(f.a->Down(Ctx()).has_value());
}

TEST(CoordTest, EffectiveOrder) {
  EXPECT_EQ(effectiveCoords({"https://a", "https://b"}, {"https://b", "https://c", "https://d"}),
            (std::vector<std::string>{"https://b", "https://c", "https://d", "https://a"}));
  // A configured https URL: a learned plain one is dropped.
  EXPECT_EQ(effectiveCoords({"https://a", "https://b"}, {"https://b", "https://c", "http://d"}),
            (std::vector<std::string>{"https://b", "https://c", "https://a"}));
  // Plain configuration: learned first, each group in order; capitals are plain.
  EXPECT_EQ(effectiveCoords({"http://a", "HTTPS://e"}, {"http://a", "https://c"}),
            (std::vector<std::string>{"https://c", "http://a", "HTTPS://e"}));
}

TEST(CoordTest, ReturnToPrimary) {
  base::FakeClock clock;  // outlives the agent's return loop
  UpFixture f;
  auto store2 = std::make_shared<devserver::Store>();
  auto secondary = devserver::Server::Start(store2, devserver::Options{}).value();
  base::LogCapture logs;
  agentTestAccess(*f.a).locked([&](agentTestAccess& x) {
    x.coordReturnClock() = &clock;
    x.coordReturnRand() = [] { return 0.5; };  // no jitter
  });
  // The primary goes away: a poll fails over to the secondary.
  const std::string primaryURL = f.server->URL();
  const int port = f.server->Port();
  f.client->SetEndpoints({primaryURL, secondary->URL()});
  f.server->Close();
  (void)f.client->ListPeers(Ctx(), "0", "", "", false, {});
  ASSERT_FALSE(f.client->OnPreferred());
  // It comes back as a standby on the same address.
  devserver::Options back;
  back.listen = fmt::format("127.0.0.1:{}", port);
  back.standby = true;
  auto primary = devserver::Server::Start(f.store, back).value();

  base::TaskGroup tasks;
  tasks.Go([&](const base::Context& c) { agentTestAccess(*f.a).coordReturnLoop(c); });
  auto tick = [&](base::Duration d) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(d);
  };
  tick(30s);
  ASSERT_TRUE(
      logs.WaitFor("agent: coord-return: parked off primary: active=" + secondary->URL() + " preferred=" + primaryURL));
  ASSERT_TRUE(logs.WaitFor("agent: coord-return: probe of endpoints[0] failed"));
  EXPECT_FALSE(f.client->OnPreferred());
  // Writable again: the client returns.
  primary->SetStandby(false);
  tick(30s);
  ASSERT_TRUE(logs.WaitFor("agent: coord-return: endpoints[0] writable, returning to primary"));
  EXPECT_TRUE(f.client->OnPreferred());
  tasks.Stop();
  int parked = 0;
  for (const auto& l : logs.Texts()) parked += l.find("parked off primary") != std::string::npos;
  EXPECT_EQ(parked, 1);
}

// A re-exec that cannot replace the image (no executable path) leaves the
// alarm up; the auto-up that New installed as recovery runs the real Up,
// which takes the alarm down again.
TEST(BringupTest, FailedReexecRecoveredByAutoUp) {
  base::LogCapture logs;
  UpFixture f;
  auto fsm = std::make_shared<fakeLinkFSM>();
  auto mon = std::make_shared<fakeLinkMon>();
  f.a->SetLinkFSMFactory([fsm](const linkfsm::Config&) { return fsm; });
  f.a->SetLinkMonFactory([mon]() -> base::Result<std::shared_ptr<linkmon::Monitor>> { return mon; });
  f.a->SetReexecHooks([] {}, nullptr, [] {});
  // The bring-up waits at its registration until the alarm was seen.
  f.server->Hold("POST", "/v1/devices");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  f.a->StartReexecWatch(ctx);
  ASSERT_TRUE(f.a->RequestReexec().has_value());
  ASSERT_TRUE(logs.WaitFor("agent: ★ re-exec 失败:"));
  ASSERT_TRUE(
      f.server->WaitUntil([](const devserver::Observed& o) { return o.inFlight.count("POST /v1/devices") > 0; }, 10s));
  EXPECT_TRUE(f.a->Status().ReexecFailed);
  EXPECT_FALSE(f.a->Status().ReexecFailedReason.empty());
  EXPECT_EQ(agentMetrics().reexecFailed.Value(), 1);
  f.server->Release("POST", "/v1/devices");

  ASSERT_TRUE(logs.WaitFor("agent: re-exec 失败后的自愈【成功】:数据面已重新起来,清除 reexecFailed 警报"));
  EXPECT_EQ(f.a->State(), agent::State::kUp);
  EXPECT_FALSE(f.a->Status().ReexecFailed);
  EXPECT_EQ(f.a->Status().ReexecFailedReason, "");
  EXPECT_EQ(agentMetrics().reexecFailed.Value(), 0);
  cancel();
  ASSERT_TRUE(f.a->Down(Ctx()).has_value());
}

TEST(CoordTest, FlapsDoubleTheReturnIntervalTo600s) {
  base::FakeClock clock;  // outlives the agent's return loop
  UpFixture f;
  auto secondary = devserver::Server::Start(std::make_shared<devserver::Store>(), devserver::Options{}).value();
  base::LogCapture logs;
  agentTestAccess(*f.a).locked([&](agentTestAccess& x) {
    x.coordReturnClock() = &clock;
    x.coordReturnRand() = [] { return 0.5; };  // no jitter
  });
  f.client->SetEndpoints({f.server->URL(), secondary->URL()});
  // The client falls off the primary: a write meets a standby there and
  // the secondary answers.
  auto fallOff = [&] {
    f.server->Script("POST", "/v1/devices/me/detach",
                     devserver::Reply{503, R"({"code":"standby_read_only","error":"standby"})"}, 1);
    secondary->Script("POST", "/v1/devices/me/detach", devserver::Reply{200, "{}"}, 1);
    ASSERT_TRUE(f.client->Detach(Ctx()).has_value());
    ASSERT_FALSE(f.client->OnPreferred());
  };
  auto returns = [&] {
    int n = 0;
    for (const auto& l : logs.Texts()) n += l.find("returning to primary") != std::string::npos;
    return n;
  };
  auto advance = [&](base::Duration d) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(d);
    ASSERT_TRUE(clock.WaitForSleepers(1));  // the cycle is done
  };

  fallOff();
  base::TaskGroup tasks;
  tasks.Go([&](const base::Context& c) { agentTestAccess(*f.a).coordReturnLoop(c); });
  advance(30s);
  ASSERT_EQ(returns(), 1);
  ASSERT_TRUE(f.client->OnPreferred());
  // Each fall-back seen within 90 s of a return skips one probe and
  // doubles the interval: 60, 120, 240, 480, then 600 s at most.
  for (base::Duration want : {60s, 120s, 240s, 480s, 600s, 600s}) {
    SCOPED_TRACE(std::to_string(want.count()));
    fallOff();
    const int before = returns();
    const size_t probes = f.server->Count("GET", "/v1/peers");
    advance(std::min<base::Duration>(want / 2, 60s));  // the look after the return: a flap, no probe
    EXPECT_EQ(f.server->Count("GET", "/v1/peers"), probes);
    advance(want - 1s);
    EXPECT_EQ(returns(), before) << "probed before the doubled interval";
    advance(1s);
    EXPECT_EQ(returns(), before + 1);
    EXPECT_TRUE(f.client->OnPreferred());
  }
  // Staying on the primary for 300 s settles the interval back to 30 s:
  // a later fall-back is probed after 30 s.
  for (int i = 0; i < 5; ++i) advance(60s);
  fallOff();
  const int before = returns();
  advance(30s);
  EXPECT_EQ(returns(), before + 1);
  tasks.Stop();
  // The move away is announced again only after the loop saw the client on
  // the primary: at the start and after the settled stretch.
  int parked = 0;
  for (const auto& l : logs.Texts()) parked += l.find("parked off primary") != std::string::npos;
  EXPECT_EQ(parked, 2);
}

// A Mock that counts its stops.
class countingTunnel final : public wg::Tunnel {
 public:
  std::shared_ptr<wg::DualBind> Bind() override { return inner->Bind(); }
  int EffectiveMTU() override { return inner->EffectiveMTU(); }
  bool IsRunning() override { return inner->IsRunning(); }
  std::string Name() override { return inner->Name(); }
  base::Result<wg::PeerStats> PeerStats(const std::string& k) override { return inner->PeerStats(k); }
  base::Result<std::vector<wg::PeerInfo>> Peers() override { return inner->Peers(); }
  base::Result<bool> SetPeers(const std::vector<wg::Peer>& p) override { return inner->SetPeers(p); }
  base::Status Start() override { return inner->Start(); }
  base::Status Stop() override {
    ++stops;
    return inner->Stop();
  }
  std::shared_ptr<wg::Mock> inner = std::make_shared<wg::Mock>();
  std::atomic<int> stops{0};
};

TEST(BringupTest, FailedReadbackRollsBack) {
  base::RecordingRunner run;  // outlives the agent's route manager
  auto tunnel = std::make_shared<countingTunnel>();
  UpFixture f({}, tunnel);
  f.a->SetRouteManager(std::make_shared<route::linuxRouteManager>(run));
  f.a->SetSelfConfigure(true);
  base::LogCapture logs;
  // The kernel lists no address on the interface: the read-back fails.
  auto st = f.a->Up(Ctx());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("datapath readback: ")) << st.error().text();
  EXPECT_TRUE(
      logs.Contains("agent: bringup 失败(kernel readback):回滚已应用的数据面并停止 tunnel(state 留在 logged_in)"));
  EXPECT_EQ(f.a->State(), agent::State::kLoggedIn);
  EXPECT_EQ(datapathTestAccess(*f.a).getLedger(), datapathTestAccess::ledger{});
  EXPECT_EQ(tunnel->stops.load(), 1);
  EXPECT_FALSE(tunnel->IsRunning());
  EXPECT_FALSE(f.a->Fallback());
}

// Up on an agent that is up with its interface configured succeeds without
// registering again: a second Up that waited for the lock behind the first,
// and one that comes later. Without a configured interface it is refused.
TEST(BringupTest, SecondUpSucceedsWithoutRegisteringAgain) {
  base::RecordingRunner run;  // outlives the agent's route manager
  UpFixture f;
  f.a->SetRouteManager(std::make_shared<route::linuxRouteManager>(run));
  f.a->SetSelfConfigure(true);
  // The kernel lists what the agent put on the interface.
  auto added = [&run](const std::string& what, const std::string& line) {
    std::string out;
    for (const auto& c : run.Calls()) {
      if (c.args.size() >= 3 && c.args[0] == what && c.args[1] == "add") {
        out += fmt::format(fmt::runtime(line), c.args[2]);
      }
    }
    return base::CommandResult{out, {}};
  };
  run.OnCall({"ip", "-o", "addr", "show", "dev"}, [&](const base::RecordingRunner::Call&) {
    return added("address", "9: utun    inet {} scope global utun\n");
  });
  run.OnCall({"ip", "route", "show", "dev"},
             [&](const base::RecordingRunner::Call&) { return added("route", "{} scope link \n"); });
  run.OnCall({"ip", "-6", "route", "show", "dev"},
             [&](const base::RecordingRunner::Call&) { return added("route", "{} metric 256 \n"); });

  f.server->Hold("POST", "/v1/devices");
  base::Status first = base::Ok(), second = base::Ok();
  std::thread t1([&] { first = f.a->Up(Ctx()); });
  ASSERT_TRUE(
      f.server->WaitUntil([](const devserver::Observed& o) { return o.inFlight.contains("POST /v1/devices"); }, 10s));
  std::thread t2([&] { second = f.a->Up(Ctx()); });
  f.server->Release("POST", "/v1/devices");
  t1.join();
  t2.join();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(f.a->State(), agent::State::kUp);
  EXPECT_TRUE(f.Next(kEventTunnelUp));

  auto third = f.a->Up(Ctx());
  EXPECT_TRUE(third.has_value()) << third.error().text();
  EXPECT_EQ(f.server->Count("POST", "/v1/devices"), 1u);
  for (auto ev = f.events.TryRecv(); ev; ev = f.events.TryRecv()) {
    EXPECT_NE(ev->Type, kEventTunnelUp) << "one bring-up, one tunnel_up";
  }

  // Up but without the interface configured (it was torn down under it):
  // refused, as before.
  ASSERT_TRUE(f.a->ShutdownTeardown(Ctx()).has_value());
  auto refused = f.a->Up(Ctx());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Up: agent in state \"up\", need logged_in");
  EXPECT_EQ(f.server->Count("POST", "/v1/devices"), 1u);
  ASSERT_TRUE(f.a->Down(Ctx()).has_value());
}

}  // namespace
}  // namespace kavri::agent
