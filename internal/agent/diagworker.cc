// The diagnostics worker: runs each batch of pending diagnostic requests
// that the sync loop hands over, keeps the results until the server has
// accepted them and reports them. A collector that hangs is given up after
// its budget so that later requests still get through.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/diag/diag.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"

namespace kavri::agent {

void Agent::diagWorkerLoop(const base::Context& ctx) {
  auto ch = diagnostics.diagCh;
  while (true) {
    auto batch = ch.Recv(ctx);
    if (!batch) return;
    handlePendingDiag(ctx, *batch);
  }
}

void Agent::handlePendingDiag(const base::Context& ctx, const std::vector<protocol::DiagRequest>& batch) {
  diag::Deps deps;
  base::Duration ttl;
  {
    std::lock_guard lk(mu);
    if (diagnostics.diagDeps) deps = *diagnostics.diagDeps;
    ttl = diagnostics.diagCacheTTL;
  }
  if (batch.empty()) return;
  for (const auto& req : batch) {
    {
      std::lock_guard lk(mu);
      if (diagnostics.diagDone.contains(req.ID) || diagnostics.diagCache.contains(req.ID)) continue;
    }
    // Control actions run on the worker itself; diagnostics under a budget.
    auto out = isControlAction(req.Action) ? runControlAction(ctx, req.Action, req.Params.text)
                                           : runBoundedDiag(ctx, req.Action, req.Params.text, deps);
    protocol::DiagResult res;
    res.RequestID = req.ID;
    res.Action = req.Action;
    if (out) {
      res.Output = std::move(*out);
    } else {
      res.Error = out.error().text();
    }
    res.CompletedAt = base::Time::Now().UTC();
    std::lock_guard lk(mu);
    diagnostics.diagCache[req.ID] = std::move(res);
  }

  std::vector<protocol::DiagResult> results;
  std::string deviceID;
  DiagReportFunc reportFn;
  {
    std::lock_guard lk(mu);
    auto cutoff = base::Time::Now().Add(-ttl);
    std::erase_if(diagnostics.diagCache, [&](const auto& kv) { return kv.second.CompletedAt.Before(cutoff); });
    for (const auto& [id, r] : diagnostics.diagCache) results.push_back(r);
    deviceID = session.device.ID;
    reportFn = diagnostics.diagReportFn;
  }
  if (results.empty()) return;
  base::Status st;
  if (reportFn) {
    st = reportFn(ctx, results);
  } else {
    auto client = apiClient();
    if (!client) return;
    st = client->ReportDiagResults(ctx, deviceID, results);
  }
  if (!st) return;  // kept for the next batch's report
  std::lock_guard lk(mu);
  for (const auto& r : results) {
    diagnostics.diagCache.erase(r.RequestID);
    diagnostics.diagDone.insert(r.RequestID);
  }
}

namespace {

// The one-slot result of a collector task. The task holds its own share,
// so it can always deliver and end, even after the worker gave up on it.
struct diagSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::string>> result;
};

}  // namespace

base::Result<std::string> Agent::runBoundedDiag(const base::Context& ctx, const std::string& action,
                                                const std::string& params, const diag::Deps& deps) {
  base::Duration budget;
  {
    std::lock_guard lk(mu);
    budget = action == "traceroute" ? diagnostics.traceBudget : diagnostics.diagBudget;
  }
  auto slot = std::make_shared<diagSlot>();
  // The task shares nothing with the agent: it owns copies of its inputs
  // and its share of the slot, so an abandoned task outliving the agent is
  // harmless.
  std::thread([slot, ctx, action, params, deps] {
    auto r = diag::Run(ctx, action, params, deps);
    std::lock_guard lk(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  }).detach();

  std::unique_lock lk(slot->mu);
  if (slot->cv.wait_for(lk, budget, [&] { return slot->result.has_value(); })) return std::move(*slot->result);
  lk.unlock();
  std::string b = base::V(budget);
  base::Logf(
      "agent: diag {} 超过预算 {} 仍未返回,放弃本次请求(collector 可能卡在隧道设备的锁上);worker 继续运行,"
      "trigger_upgrade、vpn_up、vpn_down 仍可送达;卡住的 collector 任务留在后台,这是接受的代价",
      base::Quote(action), b);
  return base::Fail(base::Errorf(
      "diag {} 超时 {}:collector 没有在预算内返回(若是 wg_peers,极可能卡在 #210 的 u.mu 上;隧道是否 wedged 见 "
      "get_state 的 tunnelWedged)",
      action, b));
}

}  // namespace kavri::agent
