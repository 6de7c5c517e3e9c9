// The disconnect monitor: every probe interval it probes each peer over the
// tunnel, turns the outcomes into episodes through the recorder, samples
// the host and the tunnel counters, and serves as the agent's relay-health
// heartbeat (wedge evaluation, congestion metric, congestion hints for the
// link state machine, sleep and stall detection).
#include <algorithm>
#include <atomic>
#include <fstream>
#include <semaphore>
#include <sstream>
#include <thread>

#include "internal/agent/disconnect.h"
#include "internal/agent/metrics.h"
#include "internal/base/duration.h"
#include "internal/base/exec.h"
#include "internal/base/logger.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/strconv.h"
#include "internal/base/text.h"
#include "internal/netx/socket.h"

namespace kavri::agent {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kDefaultProbeInterval = 3s;
// Five default probe intervals long. The production configuration leaves its window at zero and so
// gets this value.
constexpr base::Duration kDefaultProbeWindow = 15s;
constexpr base::Duration kProbeTimeout = 1s;
constexpr base::Duration kSleepThreshold = 6s;
// Splits detected gaps by how far the monotonic clock ran: above this it is a stall, otherwise a
// wake.
constexpr base::Duration kStallMonoGap = 60s;
// A peer seen by coordination within this time counts as fresh, so the wedge evaluation can tell
// its failed relay probe from that of a peer that may simply be off.
constexpr base::Duration kFreshPeerProbe = 120s;
constexpr base::Duration kStalledSpan = 30s;
constexpr base::Duration kCongestedSpan = 60s;
constexpr base::Duration kHostLoadCacheAge = 10s;
constexpr base::Duration kSysctlTimeout = 2s;
constexpr std::string_view kProbeTrigger = "active-probe-fail";

// An IPv6 address needs brackets to keep its colons apart from the port: "fd00::1" with port 7
// gives "[fd00::1]:7". An empty host gives ":7", the form for listening on any address.
std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Time timeOf(base::WallTime w) { return base::Time::FromSystem(w); }

}  // namespace

// ---------------------------------------------------------------------------
// Configuration

base::Duration effectiveProbeWindow(const disconnectConfig& cfg) {
  return cfg.probeWindow > base::Duration::zero() ? cfg.probeWindow : kDefaultProbeWindow;
}

// Interval and directory fall back to defaults when unset, while ShipInterval and MaxDiskEpisodes
// pass through as given. A ShipInterval of zero therefore means that run starts no shipping
// thread.
disconnectConfig productionDisconnectConfig(const DisconnectOpts& o, shipFn ship,
                                            std::function<std::vector<probePeer>()> peers,
                                            std::function<bool(const probePeer&)> listed) {
  disconnectConfig c;
  c.probeInterval = o.ProbeInterval > base::Duration::zero() ? o.ProbeInterval : kDefaultProbeInterval;
  c.shipInterval = o.ShipInterval;
  c.cancelInterval = base::Duration::zero();
  c.probeWindow = base::Duration::zero();
  c.ringSize = 20;
  c.maxSamples = 50;
  c.maxDiskEpisodes = o.MaxDiskEpisodes;
  const std::string base = o.StateDir.empty() ? std::string(kDefaultDisconnectStateDir) : o.StateDir;
  c.dir = base::JoinPath({base, "disconnect"});
  c.transport = std::make_shared<udpProbeTransport>(kDisconnectProbePort, kProbeTimeout);
  // Bounds how long a tick can spend on silent peers: if 320 peers each run into the one second
  // timeout, 32 workers need about ten rounds, so about 10 s.
  c.probeConcurrency = 32;
  c.ship = std::move(ship);
  c.peers = std::move(peers);
  c.listed = std::move(listed);
  return c;
}

// ---------------------------------------------------------------------------
// Host facts

int64_t processThreadCount() {
  // Where the file cannot be opened, as on systems without /proc, the loop does not run and the
  // answer is 1. The same goes for a count that is malformed or below 1, since the calling process
  // has at least one thread.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Threads:")) continue;
    // 8 is the length of "Threads:", so "Threads:\t12" leaves "\t12", which trims to 12.
    auto n = base::ParseInt(base::TrimSpace(line.substr(8)), 10, 64);
    if (n && *n >= 1) return *n;
    break;
  }
  return 1;
}

// Tries the Linux file first and falls back to sysctl when it is missing or does not start with a
// number. The flag tells a real load of 0 from no reading at all.
std::pair<double, bool> readHostLoad1(const std::string& loadavgPath, base::CommandRunner& runner) {
  if (std::ifstream in(loadavgPath); in) {
    std::string line;
    std::getline(in, line);
    auto fields = base::Fields(line);
    if (!fields.empty()) {
      if (auto v = base::ParseFloat(fields[0])) return {*v, true};
    }
  }
  base::CommandOptions opts;
  // The command runs inside a probe tick, so it must not hang there.
  opts.timeout = kSysctlTimeout;
  auto r = runner.Run("sysctl", {"-n", "vm.loadavg"}, opts);
  if (r.ok()) {
    std::string out = r.output;
    // sysctl prints the averages in braces, as in "{ 1.52 1.40 1.33 }". With the braces blanked
    // out, the first field that parses is the one-minute average, here 1.52.
    std::replace(out.begin(), out.end(), '{', ' ');
    std::replace(out.begin(), out.end(), '}', ' ');
    for (const auto& f : base::Fields(out)) {
      if (auto v = base::ParseFloat(f)) return {*v, true};
    }
  }
  return {0, false};
}

// The reading is shared by the whole process. The lock stays held during a refresh, so concurrent
// callers wait for one reading instead of each starting their own. A failed reading is cached too,
// which avoids running sysctl on each tick. With ticks 3 s apart, a reading at 0 s serves those at
// 3, 6 and 9 s, and the one at 12 s reads again.
std::pair<double, bool> hostLoad1() {
  static std::mutex mu;
  static double value = 0;
  static bool ok = false;
  static base::SteadyTime at = base::kUnsetTime;
  std::lock_guard lk(mu);
  const auto now = base::RealClock().Now();
  // The unset check makes the first call read; without it the age would be measured from a
  // placeholder time.
  if (!base::IsUnset(at) && now - at < kHostLoadCacheAge) return {value, ok};
  std::tie(value, ok) = readHostLoad1("/proc/loadavg", base::DefaultRunner());
  at = now;
  return {value, ok};
}

// ---------------------------------------------------------------------------
// Congestion roster

std::vector<peerRegionPair> congestionRoster(const std::vector<protocol::DisconnectPeerSample>& samples,
                                             const std::function<std::string(const std::string&)>& regionOf) {
  // Gives one entry per sample, in the same order. A peer that is not on a relay keeps an empty
  // region, which pushRelayCongestion treats as not congested.
  std::vector<peerRegionPair> out;
  out.reserve(samples.size());
  for (const auto& s : samples) {
    peerRegionPair p{};
    if (auto k = crypto::ParsePublicKey(s.PeerPublicKey)) p.pk = k->bytes;
    if (s.Mode == "relay") p.region = regionOf(s.PeerPublicKey);
    out.push_back(std::move(p));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The monitor

disconnectMonitor::disconnectMonitor(Agent* agent, disconnectConfig c)
    : a(agent),
      cfg(std::move(c)),
      clock(cfg.clock != nullptr ? cfg.clock : &base::RealClock()),
      sleep(kSleepThreshold, [clk = clock] {
        // Wall and monotonic time come from the same clock as the ticker, so a clock supplied in
        // the configuration drives sleep detection as well. The clock's pointer is captured, not
        // the monitor, so that clock must outlive this detector.
        return std::pair<base::Time, base::Duration>(
            timeOf(clk->WallNow()), std::chrono::duration_cast<base::Duration>(clk->Now().time_since_epoch()));
      }) {
  // The device ID is read once, here, and the recorder keeps it for the life of the monitor.
  const std::string deviceID = a->DeviceID();
  sampleRing ring;
  ring.size = cfg.ringSize;
  const base::Clock* clk = clock;
  rec = std::make_unique<episodeRecorder>(
      deviceID, std::move(ring), [clk] { return timeOf(clk->WallNow()).UTC(); }, cfg.maxSamples, cfg.dir);
}

base::Time disconnectMonitor::wallNow() const { return timeOf(clock->WallNow()).UTC(); }

// Blocks until the context ends. Ticks run one after another on the calling thread, so a slow tick
// cannot overlap the next. The two helper threads use this object, and their jthread destructors
// join them before run returns, so the monitor may be destroyed afterwards.
void disconnectMonitor::run(const base::Context& ctx) {
  std::jthread shipper, canceller;
  if (cfg.shipInterval > base::Duration::zero()) shipper = std::jthread([this, ctx] { shipLoop(ctx); });
  canceller = std::jthread([this, ctx] { cancelLoop(ctx); });
  base::Ticker ticker(*clock, cfg.probeInterval > base::Duration::zero() ? cfg.probeInterval : kDefaultProbeInterval);
  while (ticker.Wait(ctx)) tick(ctx);
  ticker.Stop();
}

// Results match peers by index. A worker writes only the slots whose index it drew, so the vector
// needs no lock.
std::vector<probeResult> disconnectMonitor::probeAll(const base::Context& ctx, const std::vector<probePeer>& peers) {
  // A fixed set of workers takes the peers in turn: a thread per peer would
  // leave, until the tick ends, an ended thread's stack mapped for every
  // peer already probed, which with tens of thousands of peers is hundreds
  // of megabytes and most of the process's map count.
  std::vector<probeResult> results(peers.size());
  // At least one worker runs even if the configured number is zero or negative, and there are no
  // more workers than peers: 5 peers with a limit of 32 get 5. With no peers there are no workers
  // and the result is empty.
  const size_t workers = std::min(static_cast<size_t>(std::max(cfg.probeConcurrency, 1)), peers.size());
  std::atomic<size_t> next{0};
  auto work = [this, &ctx, &results, &peers, &next] {
    // The atomic post-increment hands each index to exactly one worker. The counter ends above the
    // peer count, by one for each worker that ran out of work, which the bound check absorbs.
    for (size_t i = next++; i < peers.size(); i = next++) {
      // The context ended: the rest stay not ok.
      if (ctx.Done()) return;
      // Asked right before the probe because the peer list can change while a long tick works
      // through its copy. A peer that has left is marked skipped, so its missing answer is not
      // taken for an outage.
      if (cfg.listed && !cfg.listed(peers[i])) {
        results[i].skipped = true;
        continue;
      }
      results[i] = cfg.transport->Probe(ctx, peers[i].overlayIP);
    }
  };
  std::vector<std::jthread> tasks;
  tasks.reserve(workers);
  for (size_t w = 0; w < workers; w++) tasks.emplace_back(work);
  // Joined before the return, so that the last writes to results are done when the caller gets
  // them.
  for (auto& t : tasks) t.join();
  return results;
}

// A function in the configuration replaces the agent's own relay clients as the source. The flag
// is false when there is nothing to evaluate.
std::pair<relaySignals, bool> disconnectMonitor::gatherSignals() {
  if (cfg.relaySignalsFn) return cfg.relaySignalsFn();
  return a->gatherRelaySignals();
}

// A changed endpoint takes precedence over the relay note: a peer that went down on a direct
// address and returns on "derp:" gives "endpoint changed", while one that was on that same relay
// endpoint before gives "via relay". If either endpoint is unknown, no change is claimed.
std::string disconnectMonitor::recoveryNote(const std::string& subject, const std::string& current) const {
  auto it = downEndpoint.find(subject);
  if (it != downEndpoint.end() && !it->second.empty() && !current.empty() && it->second != current) {
    return "endpoint changed";
  }
  if (current.starts_with("derp:")) return "via relay";
  return "recovered";
}

void disconnectMonitor::recordRelayCongestion(const std::map<std::string, regionSignals>& regions,
                                              const std::map<std::string, bool>& congested) {
  auto& counter = agentMetrics().relayCongestion;
  for (const auto& [region, _] : regions) {
    // Adding 0 creates the region's series before its first onset, so the metric is seen rising
    // from 0 to 1 instead of first appearing at 1.
    counter.WithLabelValues({region}).Add(0);
    auto c = congested.find(region);
    const bool now = c != congested.end() && c->second;
    auto p = prevCongested.find(region);
    const bool before = p != prevCongested.end() && p->second;
    // Only changes count: readings of congested, congested, clear, congested add 2 to the counter,
    // not 3.
    if (now != before) {
      if (now) {
        counter.WithLabelValues({region}).Inc();
        base::Logf("agent: relay congestion region={} onset (server->us bulk queue reported full)",
                   base::Quote(region));
      } else {
        base::Logf("agent: relay congestion region={} cleared", base::Quote(region));
      }
    }
    prevCongested[region] = now;
  }
  // A region without signals is forgotten, so if it comes back congested that counts as a new
  // onset.
  std::erase_if(prevCongested, [&](const auto& kv) { return !regions.contains(kv.first); });
}

// Peers that are not congested are pushed as well, since that is what takes back a flag set on an
// earlier tick. One timestamp serves the whole roster.
void disconnectMonitor::pushRelayCongestion(const std::vector<peerRegionPair>& roster,
                                            const std::map<std::string, bool>& congested) {
  if (roster.empty()) return;
  auto machine = a->LinkFSM();
  if (!machine) return;
  const base::Time at = wallNow();
  for (const auto& p : roster) {
    bool c = false;
    if (!p.region.empty()) {
      auto it = congested.find(p.region);
      c = it != congested.end() && it->second;
    }
    machine->SetPeerRelayCongestedAt(p.pk, c, at);
  }
}

void disconnectMonitor::tick(const base::Context& ctx) {
  // 1. One reading of the clock for the whole tick.
  const base::Time now = wallNow();
  // Probe windows are measured on the monotonic clock, so setting the wall clock does not stretch
  // or shrink them. The wall time above is for stamps and for ages against handshakes and
  // last-seen times.
  const base::SteadyTime mono = clock->Now();

  // 2. Sleep or stall: the relays get a grace period and a clean slate.
  if (auto g = sleep.Observe(); g.slept) {
    // A wall gap of 120 s with 3 s of monotonic time is a wake: the machine slept while that clock
    // stood still. If both show 90 s, the process was held up on a running machine, which is a
    // stall.
    const std::string name = g.monoDelta > kStallMonoGap ? "stall" : "wake";
    base::Logf("agent: {} detected wallGap={} monoGap={}", name, base::FormatDuration(base::Round(g.wallDelta, 1s)),
               base::FormatDuration(base::Round(g.monoDelta, 1s)));
    // Both calls have to come before step 8 of this same tick, which loads resumeGraceUntil and
    // evaluates the wedge.
    a->armResumeGrace(name);
    a->zeroRelayWedge();
  }

  // 3. The tunnel's live peers.
  std::map<std::string, wg::PeerInfo> live;
  std::shared_ptr<wg::Tunnel> tun;
  {
    // The lock covers only the copy of the pointer. The tunnel is queried after its release, and
    // the copy keeps it alive meanwhile.
    std::lock_guard lk(a->mu);
    tun = a->tun;
  }
  if (tun && tun->IsRunning()) {
    if (auto ps = tun->Peers()) {
      // std::move is only a cast here; the assignment moves the fields after p.PublicKey has
      // served as the map key.
      for (auto& p : *ps) live[p.PublicKey] = std::move(p);
    }
  }

  // 4. Probe every listed peer.
  const std::vector<probePeer> peers = cfg.peers ? cfg.peers() : std::vector<probePeer>{};
  // results[i] belongs to peers[i]. A slot left at its default because the context ended looks
  // just like a failed probe, which is why step 5 must stay ahead of the recording.
  const std::vector<probeResult> results = probeAll(ctx, peers);

  // 5. A tick cut short by shutdown records nothing.
  if (ctx.Done()) return;

  // 6. Per-peer transitions and samples.
  const base::Duration window = effectiveProbeWindow(cfg);
  std::vector<protocol::DisconnectPeerSample> samples;
  std::vector<peerProbeResult> relayProbes;
  std::vector<size_t> wentDown, cameUp;
  std::map<std::string, std::string> latestEndpoint;
  for (size_t i = 0; i < peers.size(); i++) {
    const probePeer& p = peers[i];
    const probeResult& r = results[i];
    if (r.skipped) continue;
    // The window is used only when the peer is new; a known peer keeps its tracker and its probe
    // history.
    auto [pit, _] = probers.try_emplace(p.subject, window);
    const probeTransition tr = pit->second.recordAt(mono, r.ok);

    protocol::DisconnectPeerSample s;
    s.PeerPublicKey = p.pubKey;
    s.ProbeOK = r.ok;
    s.ProbeRTTMs = r.rttMs;
    if (auto lit = live.find(p.pubKey); lit != live.end()) {
      const wg::PeerInfo& w = lit->second;
      // Without a handshake the age keeps its default, as an age counted from the zero time would
      // be meaningless.
      if (!w.LastHandshake.IsZero()) {
        s.WGHandshakeAgeSec = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(w.LastHandshake)).count();
      }
      // Creates the entry on first sight with seen unset, so the first sample has no deltas to
      // report; the counters stored below become the base for the next one.
      peerCounters& pc = prev[p.subject];
      if (pc.seen) {
        // Counters that fell, as after a tunnel was rebuilt, give 0 instead of a bogus difference:
        // 5000 to 5600 is 600, but 5000 to 200 is 0.
        s.RxDelta = w.RxBytes >= pc.rx ? w.RxBytes - pc.rx : 0;
        s.TxDelta = w.TxBytes >= pc.tx ? w.TxBytes - pc.tx : 0;
        // Learning a first endpoint is not a change, but losing a known one is.
        s.EndpointChanged = !pc.endpoint.empty() && pc.endpoint != w.Endpoint;
      }
      s.Endpoint = w.Endpoint;
      s.Mode = w.Endpoint.starts_with("derp:") ? "relay" : w.Endpoint.empty() ? "none" : "direct";
      // Must follow the deltas and the comparison above, which still need the old values through
      // the same reference.
      pc = peerCounters{w.RxBytes, w.TxBytes, w.Endpoint, true};
    } else {
      s.Mode = "none";
    }
    // Read from prev and not from the live entry, so a peer that is missing from the tunnel on
    // this tick still contributes its last known endpoint to steps 9 and 10.
    if (auto pc = prev.find(p.subject); pc != prev.end() && pc->second.seen) {
      latestEndpoint[p.subject] = pc->second.endpoint;
    }
    if (s.Mode == "relay") {
      // A last-seen time 90 s ago is fresh, one 150 s ago is not, and neither is a peer without
      // such a time.
      const bool fresh = !p.lastSeenAt.IsZero() && now.Sub(p.lastSeenAt) <= kFreshPeerProbe;
      relayProbes.push_back(peerProbeResult{a->relayRegionForPeerStr(p.pubKey), r.ok, fresh});
    }
    samples.push_back(std::move(s));
    // Transitions are only noted here and acted on in steps 9 and 10, so the recorder has already
    // received this tick's sample when an episode opens or closes.
    if (tr == probeTransition::wentDown) wentDown.push_back(i);
    if (tr == probeTransition::cameUp) cameUp.push_back(i);
  }

  // 7. The tick's sample.
  protocol::DisconnectSample sample;
  sample.TS = now;
  sample.CoordReachable = a->coordReachable();
  sample.DerpConnected = a->Status().DerpAvailable;
  // The field carries this process's thread count.
  sample.Goroutines = processThreadCount();
  std::tie(sample.HostLoad1, sample.HostLoadOK) = hostLoad1();
  sample.Peers = samples;
  rec->observe(sample);

  // 8. Relay health and congestion.
  auto roster = congestionRoster(samples, [this](const std::string& k) { return a->relayRegionForPeerStr(k); });
  if (auto [sig, present] = gatherSignals(); present) {
    sig.peerProbes = relayProbes;
    // Zero means that no grace is set. It maps to the empty time, since Unix(0, 0) would be a real
    // moment in 1970.
    const int64_t graceNs = a->relay.resumeGraceUntil.load();
    const base::Time grace = graceNs == 0 ? base::Time() : base::Time::Unix(0, graceNs);
    // A copy, because the congested regions cleared from it are still needed in sig for the metric
    // and the link state machine.
    relaySignals eval = sig;
    eval.congestedRegions.clear();  // not part of the wedge evaluation
    a->evaluateRelayWedge(now, grace, eval);
    recordRelayCongestion(sig.regions, sig.congestedRegions);
    pushRelayCongestion(roster, sig.congestedRegions);
  } else {
    a->recomputeRelayHealthy();
    // The empty map pushes "not congested" for each sampled peer, so no flag outlives the relay
    // clients.
    pushRelayCongestion(roster, {});
  }

  // 9. Went down: open an episode.
  for (size_t i : wentDown) {
    const probePeer& p = peers[i];
    auto le = latestEndpoint.find(p.subject);
    // Remembers where the peer was when it went down, for recoveryNote to compare with when it
    // returns.
    downEndpoint[p.subject] = le == latestEndpoint.end() ? "" : le->second;
    a->setProbeDown(p.pubKey, true);
    rec->onDown(p.subject, p.pubKey, std::string(kProbeTrigger), p.lastSeenAt);
  }
  // 10. Came up: close it with how the peer came back.
  for (size_t i : cameUp) {
    const probePeer& p = peers[i];
    auto le = latestEndpoint.find(p.subject);
    // Has to run before the erase below, because it reads the endpoint stored when the peer went
    // down.
    const std::string note = recoveryNote(p.subject, le == latestEndpoint.end() ? "" : le->second);
    a->setProbeDown(p.pubKey, false);
    (void)rec->onUp(p.subject, note);
    downEndpoint.erase(p.subject);
  }

  // 11. Offline peers and peers that left the list, whose state goes.
  std::set<std::string> present;
  for (size_t i = 0; i < peers.size(); i++) {
    // A skipped peer has left the list, so it is kept out of present and loses its open episode
    // and its state below like any other departed peer.
    if (results[i].skipped) continue;
    present.insert(peers[i].subject);
    rec->cancelOpenIfPeerOffline(peers[i].subject, peers[i].lastSeenAt);
  }
  rec->closeOpenNotIn(present, kNotePeerGone);
  auto gone = [&present](const auto& kv) { return !present.contains(kv.first); };
  // Keeps the three maps no larger than the current list. A peer that returns later starts afresh
  // instead of being compared with stale counters and endpoints.
  std::erase_if(probers, gone);
  std::erase_if(prev, gone);
  std::erase_if(downEndpoint, gone);
}

// ---------------------------------------------------------------------------
// Agent

std::vector<probePeer> Agent::disconnectPeers() const {
  std::string selfKey, selfID;
  std::shared_ptr<const sharedPeerList::snapshot> list;
  {
    std::lock_guard lk(mu);
    selfKey = publicKeyOfSelf();
    selfID = session.device.ID;
    list = peerSync.peers.shared();
  }
  std::vector<probePeer> out;
  for (const auto& d : list->devices) {
    // The own device is left out by key or by ID, whichever is known. The empty checks matter:
    // without them an unset own value would match devices whose field is empty.
    if (!selfKey.empty() && d.PublicKey == selfKey) continue;
    if (!selfID.empty() && d.ID == selfID) continue;
    // Without an overlay address there is nothing to send a probe to.
    if (d.VirtualIP.empty()) continue;
    // The subject is built from the device ID, so a peer's history continues under the same name
    // when its key changes.
    out.push_back(probePeer{d.VirtualIP, d.PublicKey, "peer:" + d.ID, d.LastSeenAt.value_or(base::Time())});
  }
  return out;
}

// Consults the current snapshot, not the one the tick's peers came from, which is what lets
// probeAll notice a peer that left in the meantime.
bool Agent::peerListed(const std::string& publicKey) const { return peerSnapshot()->find(publicKey) != nullptr; }

std::pair<relaySignals, bool> Agent::gatherRelaySignals() const {
  std::map<std::string, derp::ClientPtr> clis;
  relaySignals sig;
  {
    std::lock_guard lk(mu);
    // Copies the client pointers so that their methods are called without holding the agent's
    // lock.
    clis = relay.derpClis;
    sig.coordUnreachableSince = peerSync.coordUnreachableSince;
  }
  if (clis.empty()) return {relaySignals{}, false};
  for (const auto& [region, c] : clis) {
    regionSignals rs;
    // A region whose client pointer is null is still listed, with default signals, so it stays
    // visible to the evaluation.
    if (c) {
      rs.connected = c->Connected();
      rs.dataPathStalled = c->DataPathStalled(kStalledSpan);
      rs.dataStalled = false;
      rs.serverControlReachable = rs.connected;
      if (c->RelayCongested(kCongestedSpan)) sig.congestedRegions[region] = true;
    }
    // One connected region is enough to count the anchor as reachable.
    if (rs.connected) sig.anchorReachable = true;
    sig.regions[region] = rs;
  }
  return {sig, true};
}

// Forgets the bad rounds counted so far and declares the relays healthy. tick calls it after a
// sleep or stall, so that failures from before the gap do not add up with those after it. Without
// wedge state there is nothing to reset.
void Agent::zeroRelayWedge() {
  std::lock_guard lk(mu);
  if (!relay.relayWedge) return;
  relay.relayWedge->consecBad = {};
  relay.relayWedge->wedged = {};
  relay.relayWedge->wedgeSince = {};
  relay.relayHealthy = true;
  relay.relayWedged = 0;
}

std::string Agent::relayRegionForPeerStr(const std::string& key) {
  wg::Key k{};
  if (auto pk = crypto::ParsePublicKey(key)) k = pk->bytes;
  return relayRegionForPeer(k);
}

// Without a link state machine only the timestamp is filled in. Round-trip times are cut to whole
// milliseconds, so 1.9 ms is reported as 1.
protocol::DisconnectSample Agent::SampleForPeerTest(const std::string& peerKey) const {
  protocol::DisconnectSample s;
  s.TS = base::Time::Now().UTC();
  auto fsm = LinkFSM();
  if (!fsm) return s;
  wg::Key k{};
  if (auto pk = crypto::ParsePublicKey(peerKey)) k = pk->bytes;
  const linkfsm::PeerSnapshot snap = fsm->SnapshotForPeer(k);
  // Only the listed states are passed on by name; any other value becomes "unknown".
  switch (snap.State) {
    case linkfsm::State::kInit:
    case linkfsm::State::kRelayOnly:
    case linkfsm::State::kDirectPreferred:
    case linkfsm::State::kDirectDegrade:
    case linkfsm::State::kDirectLost:
      s.LinkState = std::string(linkfsm::String(snap.State));
      break;
    default:
      s.LinkState = "unknown";
  }
  s.DirectRTTms = std::chrono::duration_cast<std::chrono::milliseconds>(snap.RTTDirect).count();
  s.RelayRTTms = std::chrono::duration_cast<std::chrono::milliseconds>(snap.RTTRelay).count();
  s.LossPct = snap.LossPct;
  return s;
}

// Starts the probe responder and the monitor as two background tasks and returns. The checks and
// the socket bind come first, so an error means that neither task was started.
base::Status Agent::StartDisconnectMonitor(const base::Context& ctx, const DisconnectOpts& opts) {
  std::string deviceID, overlay;
  {
    std::lock_guard lk(mu);
    deviceID = session.device.ID;
    overlay = session.device.VirtualIP;
  }
  if (deviceID.empty()) return base::Fail(base::Error::New("agent: StartDisconnectMonitor requires Up"));

  // Binding to the overlay address is preferred because it keeps the port closed on the other
  // interfaces.
  auto conn = netx::ListenUDP(joinHostPort(overlay, kDisconnectProbePort));
  if (!conn) {
    // The overlay address is not (yet) on an interface: listen everywhere,
    // but the responder still answers only overlay sources.
    const base::Error overlayErr = conn.error();
    conn = netx::ListenUDP(":" + std::to_string(kDisconnectProbePort));
    if (!conn) return base::Fail(base::Wrap(conn.error(), "disconnect responder bind"));
    base::Logf("agent: disconnect responder bound to wildcard :{} (overlay {} unavailable: {})", kDisconnectProbePort,
               overlay, overlayErr.text());
  }
  // These are the sources the responder answers. A prefix that does not parse is left out, and
  // Masked clears any host bits.
  std::vector<netx::Prefix> allowed;
  for (const auto& text : {overlayCIDROrDefault(), overlayV6PrefixOrDefault()}) {
    if (auto p = netx::Prefix::Parse(text)) allowed.push_back(p->Masked());
  }
  auto responder = std::make_shared<probeResponder>(std::move(*conn), std::move(allowed));
  // The task ends with either the caller's context or the task group: the derived context follows
  // the first and is cancelled by the second. The lambda shares ownership of the responder, which
  // outlives this function.
  processTasks.Go([responder, ctx](const base::Context& group) {
    auto [c, cancel] = base::Context::WithCancel(ctx);
    auto stop = group.OnDone(cancel);
    responder->serve(c);
    responder->close();  // the context ended: the socket goes with it
  });

  // The client is fetched for each report, so a replaced one is picked up, while the device ID
  // stays the one read at the start.
  shipFn ship = [this, deviceID](const base::Context& c, const std::vector<protocol::DisconnectEpisode>& eps) {
    auto client = apiClient();
    if (!client) return base::Status(base::Fail(base::Error::New("agent: no coordination client")));
    return client->ReportDisconnectEpisodes(c, deviceID, eps);
  };
  // These callbacks hold the bare agent pointer, so the monitor task has to end before the agent
  // is destroyed.
  disconnectConfig cfg = productionDisconnectConfig(
      opts, std::move(ship), [this] { return disconnectPeers(); },
      [this](const probePeer& p) { return peerListed(p.pubKey); });
  // mutable allows the captured configuration to be moved out, which suits a task that runs once.
  processTasks.Go([this, ctx, cfg](const base::Context& group) mutable {
    auto [c, cancel] = base::Context::WithCancel(ctx);
    auto stop = group.OnDone(cancel);
    runDisconnectMonitorOnce(c, this, std::move(cfg));
  });
  return base::Ok();
}

// The monitor lives on this stack frame, so its state lasts for exactly one run.
void runDisconnectMonitorOnce(const base::Context& ctx, Agent* a, disconnectConfig cfg) {
  disconnectMonitor m(a, std::move(cfg));
  m.run(ctx);
}

}  // namespace kavri::agent
