#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/broker.h"
#include "internal/agent/diag/deps.h"
#include "internal/wg/mock.h"

namespace kavri::agent {

struct diagTestAccess {
  Agent& a;
  auto& d() { return a.diagnostics; }
  std::mutex& mu() { return a.mu; }
  void handle(const std::vector<protocol::DiagRequest>& batch) {
    a.handlePendingDiag(base::Context::Background(), batch);
  }
};

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A tunnel whose peer listing blocks until released, like a device stuck
// behind its own lock.
class stuckPeersTunnel final : public wg::Tunnel {
 public:
  std::shared_ptr<wg::DualBind> Bind() override { return nullptr; }
  int EffectiveMTU() override { return 1280; }
  bool IsRunning() override { return true; }
  std::string Name() override { return "stuck"; }
  base::Result<wg::PeerStats> PeerStats(const std::string&) override { return wg::PeerStats{}; }
  base::Result<std::vector<wg::PeerInfo>> Peers() override {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return released; });
    return std::vector<wg::PeerInfo>{};
  }
  base::Result<bool> SetPeers(const std::vector<wg::Peer>&) override { return false; }
  base::Status Start() override { return {}; }
  base::Status Stop() override { return {}; }
  void Release() {
    std::lock_guard lk(m);
    released = true;
    cv.notify_all();
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
};

protocol::DiagRequest req(std::string id, std::string action, std::string params = "") {
  protocol::DiagRequest r;
  r.ID = std::move(id);
  r.Action = std::move(action);
  r.Params.text = std::move(params);
  return r;
}

struct WorkerFixture {
  std::shared_ptr<wg::Mock> tun = std::make_shared<wg::Mock>();
  std::shared_ptr<Agent> a = Agent::New(nullptr, tun, std::make_shared<Broker>());
  diagTestAccess t{*a};
  std::mutex repMu;
  std::vector<std::vector<protocol::DiagResult>> reports;
  bool failReports = false;

  WorkerFixture() {
    std::lock_guard lk(t.mu());
    t.d().diagDeps = std::make_shared<diag::Deps>();
    t.d().diagReportFn = [this](const base::Context&, const std::vector<protocol::DiagResult>& rs) -> base::Status {
      std::lock_guard l(repMu);
      reports.push_back(rs);
      if (failReports) return base::Fail(base::Error::New("HTTP 500"));
      return {};
    };
  }
  std::vector<std::string> lastIDs() {
    std::lock_guard l(repMu);
    std::vector<std::string> ids;
    if (!reports.empty()) {
      for (const auto& r : reports.back()) ids.push_back(r.RequestID);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST(DiagWorkerTest, RunsEachIDOnceAndReportsUntilAccepted) {
  WorkerFixture f;
  f.failReports = true;
  f.t.handle({req("r1", "host_net"), req("r1", "nope"), req("r2", "nope")});
  ASSERT_EQ(f.reports.size(), 1u);
  ASSERT_EQ(f.reports[0].size(), 2u);
  for (const auto& r : f.reports[0]) {
    if (r.RequestID == "r1") {
      EXPECT_EQ(r.Action, "host_net");
      EXPECT_THAT(r.Output, StartsWith("hostname="));
      EXPECT_EQ(r.Error, "");
    } else {
      EXPECT_EQ(r.Output, "");
      EXPECT_EQ(r.Error, "diag: unknown action \"nope\"");
    }
  }

  // The failed report is sent again with the next batch, even one of known IDs.
  f.failReports = false;
  f.t.handle({req("r1", "host_net")});
  EXPECT_EQ(f.lastIDs(), (std::vector<std::string>{"r1", "r2"}));
  // Accepted: a later batch listing them runs and reports nothing.
  f.t.handle({req("r1", "host_net"), req("r2", "nope")});
  EXPECT_EQ(f.reports.size(), 2u);
  std::lock_guard lk(f.t.mu());
  EXPECT_TRUE(f.t.d().diagCache.empty());
  EXPECT_EQ(f.t.d().diagDone, (std::set<std::string>{"r1", "r2"}));
}

TEST(DiagWorkerTest, UnreportedResultsAgeOut) {
  WorkerFixture f;
  f.failReports = true;
  {
    std::lock_guard lk(f.t.mu());
    f.t.d().diagCacheTTL = -std::chrono::seconds(1);  // everything is past its time at once
  }
  f.t.handle({req("r1", "host_net")});
  EXPECT_TRUE(f.reports.empty());
  std::lock_guard lk(f.t.mu());
  EXPECT_TRUE(f.t.d().diagCache.empty());
  EXPECT_TRUE(f.t.d().diagDone.empty());
}

TEST(DiagWorkerTest, StuckCollectorIsGivenUpAndLaterRequestsRun) {
  WorkerFixture f;
  auto stuck = std::make_shared<stuckPeersTunnel>();
  {
    std::lock_guard lk(f.t.mu());
    f.t.d().diagDeps->Tun = stuck;
    // Long enough that the other collectors finish on a loaded machine; the
    // stuck one never returns before Release.
    f.t.d().diagBudget = std::chrono::seconds(3);
  }
  f.t.handle({req("w", "wg_peers"), req("h", "host_net"), req("s", "get_state")});
  ASSERT_EQ(f.reports.size(), 1u);
  ASSERT_EQ(f.reports[0].size(), 3u);
  for (const auto& r : f.reports[0]) {
    if (r.RequestID == "w") {
      EXPECT_THAT(r.Error, StartsWith("diag wg_peers 超时 3s:collector 没有在预算内返回"));
      EXPECT_EQ(r.Output, "");
    } else if (r.RequestID == "s") {
      // A control action: answered by the worker itself with the state.
      EXPECT_EQ(r.Error, "");
      EXPECT_THAT(r.Output, StartsWith(R"({"multiRelay":false,)"));
    } else {
      EXPECT_THAT(r.Output, StartsWith("hostname="));
    }
  }
  // The abandoned task returns late into its own slot and ends cleanly:
  // once it is gone it has dropped its copy of the tunnel. The test waits
  // for that, so no task of it runs on while the process exits.
  stuck->Release();
  {
    std::lock_guard lk(f.t.mu());
    f.t.d().diagDeps->Tun.reset();
  }
  for (int i = 0; i < 500 && stuck.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stuck.use_count(), 1);
}

}  // namespace
}  // namespace kavri::agent
