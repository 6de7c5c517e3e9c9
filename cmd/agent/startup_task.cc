// The start-up task: after the first "tunnel_up" of the process, the
// services that need an up tunnel (peer-list sync, diagnostics, ...).
#include "cmd/agent/relaystart.h"
#include "cmd/agent/wiring.h"
#include "internal/agent/disconnect.h"
#include "internal/base/logger.h"
#include "internal/base/path.h"
#include "internal/netx/addr.h"

namespace kavri::agentmain {

StartupTask::StartupTask(std::shared_ptr<agent::Agent> a, std::shared_ptr<wg::Tunnel> tun, const base::Context& root,
                         const Options& o, const std::string& statePath, bool persist,
                         std::shared_ptr<PendingLateRelay> pending, std::optional<bool> linkStability) {
  // Subscribed here, before auto-up or the local API can publish the
  // first "tunnel_up", which the bus would otherwise drop.
  auto [ctx, cancel] = base::Context::WithCancel(root);
  cancel_ = cancel;
  auto events = a->Broker()->Subscribe(ctx);
  const std::string logFile = o.logFile;
  const bool advertiseExitNode = o.advertiseExitNode;
  const EndpointSettings endpoints = endpointSettings(o, linkStability.value_or(false));
  const std::string disconnectDir = persist ? base::JoinPath({base::DirPath(statePath), "disconnect"}) : "";
  const bool multiRelayFlag = o.multiRelay;
  const bool osDNSOverride = o.magicDNS && o.magicDNSOSOverride;
  // The disconnect monitor: off when its probe interval is 0.
  const agent::DisconnectOpts disconnectOpts{o.disconnectProbeInterval, o.disconnectShipInterval,
                                             persist ? base::DirPath(statePath) : "", 0};
  task_ = std::jthread([a = std::move(a), tun = std::move(tun), root, ctx, events, logFile, disconnectDir,
                        advertiseExitNode, pending = std::move(pending), multiRelayFlag, osDNSOverride, disconnectOpts,
                        endpoints] {
    for (;;) {
      auto ev = events.Recv(ctx);
      if (!ev) return;  // the root context ended or the bus closed the queue
      if (ev->Type != "tunnel_up") continue;
      break;
    }
    a->SetDiagOptions(tun, logFile, disconnectDir, {});
    a->StartSync(root);
    a->ArmResumeGrace("startup");
    a->StartRelaySelfHeal(root, base::Duration::zero());
    base::Log("agent: relay self-heal loop started (idempotent; healer gated on runtime toggle, detector always-on)");
    installStartupRelays(root, *a, pending ? pending->load() : nullptr, multiRelayFlag);
    a->StartRelayRegionRefreshLoop(root, base::Duration::zero());
    // After the relay steps: "auto" takes its STUN targets from the relay
    // regions wired just before.
    startEndpointReporting(*a, root, endpoints);
    if (disconnectOpts.ProbeInterval > base::Duration::zero()) {
      if (auto st = a->StartDisconnectMonitor(root, disconnectOpts); !st)
        base::LogWarnf("agent: start disconnect monitor: {}", st.error().text());
    }
    if (advertiseExitNode) {
      if (auto st = a->MigrateAdvertiseFlag(root); !st)
        base::LogWarnf("agent: advertise-exit-node migration: {}", st.error().text());
    }
    if (osDNSOverride) pointOSDNSAtMagicDNS(*a);
  });
}

StartupTask::~StartupTask() {
  if (cancel_) cancel_();
}

void pointOSDNSAtMagicDNS(agent::Agent& a) {
  auto s = a.MagicDNSServer();
  if (!s) return;
  const std::string addr = s->Addr();
  if (addr.empty()) return;
  std::string host = "127.0.0.1";
  if (auto hp = netx::SplitHostPort(addr); hp && !hp->host.empty()) host = hp->host;
  a.PointExitDNSAtMagicDNS(host);
}

}  // namespace kavri::agentmain
