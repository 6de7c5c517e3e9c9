#include "internal/agent/agent.h"

#include "internal/agent/metrics.h"

namespace kavri::agent {

std::string_view String(State s) {
  switch (s) {
    case State::kLoggedOut:
      return "logged_out";
    case State::kLoggingIn:
      return "logging_in";
    case State::kLoggedIn:
      return "logged_in";
    case State::kUp:
      return "up";
  }
  return "logged_out";
}

Agent::Agent(token_, std::shared_ptr<apiclient::Client> client, std::shared_ptr<wg::Tunnel> tun,
             std::shared_ptr<agent::Broker> broker)
    : client(std::move(client)), tun(std::move(tun)), broker(std::move(broker)) {
  relay.relayWedge = std::make_shared<relayWedgeDetector>();
  relay.relayWedge->threshold = 3;
}

Agent::~Agent() {
  base::CancelFunc cancel, syncCancel, monCancel;
  std::shared_ptr<base::TaskGroup> monTasks;
  {
    std::lock_guard lk(mu);
    cancel = certRenewCancel;
    syncCancel = peerSync.syncCancel;
    monCancel = relay.fallbackCancel;
    monTasks = relay.monTasks;
  }
  if (cancel) cancel();
  if (syncCancel) syncCancel();
  if (monCancel) monCancel();
  sessionTasks.Stop();
  processTasks.Stop();
  if (monTasks) monTasks->Stop();
  // The exit DNS refresh and probe tasks run on contexts of their own.
  stopAndDrainDNSRefresh();
  stopExitForwarderProbe();
}

std::shared_ptr<Agent> Agent::New(std::shared_ptr<apiclient::Client> client, std::shared_ptr<wg::Tunnel> tun,
                                  std::shared_ptr<agent::Broker> broker) {
  // The families must be on the registry before anything can update them;
  // the relay-server families read 0 in every agent.
  (void)agentMetrics();
  derp::RegisterMetrics();
  auto a = std::make_shared<Agent>(token_{}, std::move(client), std::move(tun), std::move(broker));
  // A failed re-exec has already taken the data path down: auto-up brings
  // it back.
  std::weak_ptr<Agent> weak = a;
  a->lifecycle.reexecRecover = [weak](const base::Context& ctx) {
    if (auto self = weak.lock()) self->StartAutoUp(ctx);
  };
  return a;
}

agent::State Agent::State() const {
  std::lock_guard lk(mu);
  return lifecycle.state;
}

void Agent::setStateLocked(agent::State to) {
  agentMetrics().stateTransitions.WithLabelValues(String(lifecycle.state), String(to)).Inc();
  lifecycle.state = to;
}

std::shared_ptr<apiclient::Client> Agent::apiClient() const {
  std::lock_guard lk(mu);
  return client;
}

}  // namespace kavri::agent
