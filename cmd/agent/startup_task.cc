// The start-up task: after the first "tunnel_up" of the process, the
// services that need an up tunnel (peer-list sync, diagnostics, ...).
#include "cmd/agent/wiring.h"
#include "internal/base/logger.h"
#include "internal/base/path.h"

namespace kavri::agentmain {

StartupTask::StartupTask(std::shared_ptr<agent::Agent> a, std::shared_ptr<wg::Tunnel> tun, const base::Context& root,
                         const Options& o, const std::string& statePath, bool persist) {
  // Subscribed here, before auto-up or the local API can publish the
  // first "tunnel_up", which the bus would otherwise drop.
  auto [ctx, cancel] = base::Context::WithCancel(root);
  cancel_ = cancel;
  auto events = a->Broker()->Subscribe(ctx);
  const std::string logFile = o.logFile;
  const bool advertiseExitNode = o.advertiseExitNode;
  const std::string disconnectDir = persist ? base::JoinPath({base::DirPath(statePath), "disconnect"}) : "";
  task_ = std::jthread([a, tun, root, ctx, events, logFile, disconnectDir, advertiseExitNode] {
    for (;;) {
      auto ev = events.Recv(ctx);
      if (!ev) return;  // the root context ended or the bus closed the queue
      if (ev->Type != "tunnel_up") continue;
      break;
    }
    a->SetDiagOptions(tun, logFile, disconnectDir, {});
    a->StartSync(root);
    a->ArmResumeGrace("startup");
    // Relay self-heal, the late relay, multi-relay, the region refresh,
    // endpoint and link-status reporting, the disconnect monitor and the
    // OS DNS override start here as their managers land.
    if (advertiseExitNode) {
      if (auto st = a->MigrateAdvertiseFlag(root); !st)
        base::Logf("agent: advertise-exit-node migration: {}", st.error().text());
    }
  });
}

StartupTask::~StartupTask() {
  if (cancel_) cancel_();
}

}  // namespace kavri::agentmain
