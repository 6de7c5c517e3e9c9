// The link-status reporter: every interval, one row per tunnel peer (how
// it is reached, its counters, the link machine's figures) and the relay's
// health to the coordination server.
#include <chrono>

#include "internal/agent/agent.h"
#include "internal/base/logger.h"
#include "internal/crypto/key.h"

namespace kavri::agent {

namespace {

// Turns the tunnel's peer list into status rows and posts them, once at start and then on every
// tick. StartLinkStatusReporter copies the device ID and hands linkStatusReportLoop to goReporter;
// the loop asks buildLinkStatus for fresh rows each time and keeps none between reports. State
// under mu is copied out in short locked blocks, so this code does not hold mu while it queries
// the tunnel or waits for the server.
constexpr base::Duration kDefaultLinkStatusInterval = std::chrono::seconds(60);

// Truncates toward zero: 1.9 ms gives 1, and anything under 1 ms gives 0.
int64_t wholeMs(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// nullopt means that no reading could be taken, and the loop then sends nothing. An empty vector
// is a real answer, a running tunnel without peers, and is reported.
std::optional<std::vector<protocol::LinkStatus>> Agent::buildLinkStatus() {
  std::shared_ptr<linkfsm::LinkFSM> fsm;
  {
    std::lock_guard lk(mu);
    // The shared_ptr copy keeps the machine alive for the whole pass, even if relay.linkfsm is
    // replaced meanwhile.
    fsm = relay.linkfsm;
  }
  if (!tun || !tun->IsRunning()) return std::nullopt;
  auto peers = tun->Peers();
  if (!peers) return std::nullopt;
  const auto intents = IntentEndpoints();
  std::vector<protocol::LinkStatus> rows;
  rows.reserve(peers->size());
  for (const auto& p : *peers) {
    protocol::LinkStatus row;
    row.PeerPublicKey = p.PublicKey;
    row.Mode = p.Endpoint.empty() ? "none" : (p.Endpoint.starts_with("derp:") ? "relay" : "direct");
    row.LastHandshake = p.LastHandshake;
    row.RxBytes = p.RxBytes;
    row.TxBytes = p.TxBytes;
    row.Endpoint = p.Endpoint;
    // Mode follows the tunnel's current endpoint and IntentMode the intent map, so the two can
    // differ. Without a non-empty intent the field keeps its default.
    if (auto it = intents.find(p.PublicKey); it != intents.end() && !it->second.empty()) {
      row.IntentMode = it->second.starts_with("derp:") ? "relay" : "direct";
    }
    auto key = crypto::ParsePublicKey(p.PublicKey);
    // A peer whose key does not pass still gets a row with the tunnel's counters; only the link
    // machine's figures are left out.
    const bool keyOK = key && !key->IsZero();
    if (fsm && keyOK) {
      linkfsm::PeerSnapshot s = fsm->SnapshotForPeer(key->bytes);
      row.LinkState = std::string(linkfsm::String(s.State));  // "unknown" past the five
      row.DirectRTTms = wholeMs(s.RTTDirect);
      row.RelayRTTms = wholeMs(s.RTTRelay);
      row.LossPct = s.LossPct;
      row.DirectJitterMs = wholeMs(s.DirectJitter);
      row.RelayJitterMs = wholeMs(s.RelayJitter);
      row.RelayLossPct = s.RelayLossPct;
      if (s.RelayRTTByRegion && !s.RelayRTTByRegion->empty()) {
        row.RelayRTTByRegion = std::map<std::string, int64_t>(s.RelayRTTByRegion->begin(), s.RelayRTTByRegion->end());
      }
      row.Settled = s.Settled;
      row.RaddrMatchTotal = s.RaddrMatchTotal;
      row.RaddrMismatchTotal = s.RaddrMismatchTotal;
      row.RelayCongested = s.RelayCongested;
      row.RelayBusyEpisodes = s.RelayBusyEpisodes;
    }
    if (row.Mode == "relay") row.RelayRegion = relayRegionForPeer(keyOK ? key->bytes : wg::Key{});
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Status Agent::StartLinkStatusReporter(const base::Context& ctx, base::Duration interval) {
  std::string deviceID;
  {
    std::lock_guard lk(mu);
    deviceID = session.device.ID;
  }
  if (deviceID.empty()) return base::Failf("agent: StartLinkStatusReporter requires Up");
  if (interval <= base::Duration::zero()) interval = kDefaultLinkStatusInterval;
  // deviceID and interval are captured by value because the loop outlives this call's locals. this
  // is a plain pointer, so the Agent must outlive the reporter.
  goReporter(ctx, [this, deviceID, interval](const base::Context& c) { linkStatusReportLoop(c, deviceID, interval); });
  return base::Ok();
}

void Agent::linkStatusReportLoop(const base::Context& ctx, const std::string& deviceID, base::Duration interval) {
  const base::Clock* clock;
  {
    std::lock_guard lk(mu);
    clock = endpoints.clock;
  }
  auto report = [&] {
    auto rows = buildLinkStatus();
    if (!rows) return;
    std::optional<bool> healthy = *relayHealthPtr();
    auto st = apiClient()->ReportLinkStatusFull(ctx, deviceID, *rows, healthy, RelayWedged());
    // A failed report is logged and dropped; the next tick builds new rows instead of resending
    // these.
    if (!st) base::LogWarnf("agent: ReportLinkStatus error: {}", st.error().text());
  };
  report();
  base::Ticker tick(*clock, interval);
  base::Waiter w(ctx, *clock);
  w.Watch(tick);
  while (w.Wait()) {
    // The context is checked again so that a tick arriving together with cancellation starts no
    // further request.
    if (tick.TryTake() && !ctx.Done()) report();
  }
  tick.Stop();
}

}  // namespace kavri::agent
