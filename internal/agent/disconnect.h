// Disconnect telemetry: the UDP echo probe and its responder, the windowed
// up/down rule per peer, the episode recorder with its files, the shipper
// and the disconnect monitor that drives them once per probe tick.
//
// Files: disconnect_probe.cc (probe, responder, prober),
// disconnect_recorder.cc (ring, recorder, episode files),
// disconnect_ship.cc (shipper, directory cap, offline-cancel loop),
// disconnect.cc (the monitor, its tick and the Agent's methods for it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/linkmon/monitor.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/fd.h"
#include "internal/base/walltime.h"
#include "internal/netx/addr.h"
#include "internal/protocol/report.h"
#include "internal/service/paths.h"

namespace kavri::agent {

// ---------------------------------------------------------------------------
// Echo probes and the windowed prober (disconnect_probe.cc)

// Every agent answers echo probes on this port of its overlay address.
inline constexpr int kDisconnectProbePort = 51821;

struct probeResult {
  double rttMs = 0;
  bool ok = false;
  // Not probed: the peer had left the list when its turn came.
  bool skipped = false;
};

enum class linkStateVal { up, down };
enum class probeTransition { none, wentDown, cameUp };

// One subject's up/down state: a peer goes down once its probes have failed
// for a whole window and comes back once they have succeeded for a whole
// window, so a short loss opens nothing.
struct linkProber {
  explicit linkProber(base::Duration w) : window(w) {}
  linkStateVal state = linkStateVal::up;
  base::Duration window;
  base::SteadyTime earliestFail = base::kUnsetTime;  // first failure of the current run
  base::SteadyTime earliestOK = base::kUnsetTime;    // first success of the current run while down

  // One outcome at the real clock's current time.
  probeTransition record(bool ok);
  probeTransition recordAt(base::SteadyTime t, bool ok);
};

// Sends one probe to an overlay address.
class probeTransport {
 public:
  virtual ~probeTransport() = default;
  // Never fails: any failure is a result that is not ok. The probe's own
  // deadline bounds it.
  virtual probeResult Probe(const base::Context& ctx, const std::string& target) = 0;
};

// 16 random bytes to port, the same 16 back within timeout.
class udpProbeTransport final : public probeTransport {
 public:
  udpProbeTransport(int port, base::Duration timeout) : port_(port), timeout_(timeout) {}
  probeResult Probe(const base::Context& ctx, const std::string& target) override;

 private:
  int port_;
  base::Duration timeout_;
};

// The echo loop on one UDP socket. Datagrams of at most 256 bytes go back
// to their source unchanged, but only to sources inside the overlay
// networks `allowed`: the socket may sit on every address of the host, and
// it must not reflect traffic for anyone outside the mesh.
class probeResponder {
 public:
  probeResponder(base::UniqueFd conn, std::vector<netx::Prefix> allowed);
  // Echoes until ctx ends or a read fails.
  void serve(const base::Context& ctx);
  void close();
  int fd() const { return conn_.get(); }

 private:
  bool allowedSource(const netx::Addr& a) const;
  base::UniqueFd conn_;
  std::vector<netx::Prefix> allowed_;
};

// ---------------------------------------------------------------------------
// Episode recorder and its files (disconnect_recorder.cc)

// Automatic-close notes.
inline constexpr std::string_view kNoteRestart = "上报进程已重启;本次中断的结束时刻未知(记录自动闭合)";
inline constexpr std::string_view kNoteOffline = "对端随后离线/休眠,链路是否已恢复无法判定(记录自动闭合)";
inline constexpr std::string_view kNotePeerGone = "对端已不在设备列表中(已删除/已吊销/取消共享),记录自动闭合";

// The pre-roll: the last `size` samples, oldest first.
struct sampleRing {
  std::vector<protocol::DisconnectSample> buf;
  int size = 20;
  void push(const protocol::DisconnectSample& s);
};

struct openEpisode {
  protocol::DisconnectEpisode ep;
  int count = 0;
};

// The episode id with "/", ":" and "|" as "_", and ".json".
std::string episodeFileName(const std::string& id);
// The ".json" entries of dir that are not directories, in name order; a
// missing directory has none.
base::Result<std::vector<std::string>> episodeFilePaths(const std::string& dir);
// Every readable, decodable ".json" file of dir in name order; a missing
// directory is an empty list.
base::Result<std::vector<protocol::DisconnectEpisode>> loadEpisodesFromDisk(const std::string& dir);

// Turns went-down and came-up transitions into episodes, one JSON file
// each. Every entry point holds mu for its whole run, file writes included;
// the files themselves are best effort and never fail a call.
class episodeRecorder {
 public:
  // Makes dir (0700) and closes or drops the open episodes a previous run
  // left there.
  episodeRecorder(std::string deviceID, sampleRing ring, std::function<base::Time()> now, int maxSamples,
                  std::string dir);

  void observe(const protocol::DisconnectSample& s);
  void onDown(const std::string& subject, const std::string& peerKey, const std::string& trigger, base::Time lastSeen);
  std::optional<protocol::DisconnectEpisode> onUp(const std::string& subject, const std::string& note);
  void cancelOpenIfPeerOffline(const std::string& subject, base::Time lastSeen);
  void closeOpenNotIn(const std::set<std::string>& present, std::string_view note);

  const std::string& dir() const { return dir_; }
  // Subjects with an open episode, sorted.
  std::vector<std::string> openSubjects() const;

 private:
  void closeOrphanOpenEpisodes();
  void closeAndPersist(protocol::DisconnectEpisode& ep, bool recovered, std::string_view note);
  void persist(const protocol::DisconnectEpisode& ep);
  void removePersisted(const std::string& id);

  mutable std::mutex mu_;
  const std::string deviceID_;
  sampleRing ring_;  // guarded by mu_
  const std::function<base::Time()> now_;
  const int maxSamples_;
  const std::string dir_;
  std::map<std::string, openEpisode> open_;  // guarded by mu_; by subject
};

// An open episode is sent once it is this old.
inline constexpr base::Duration kMinOpenShipAge = std::chrono::seconds(180);

// ---------------------------------------------------------------------------
// Shipper (disconnect_ship.cc)

using shipFn = std::function<base::Status(const base::Context&, const std::vector<protocol::DisconnectEpisode>&)>;

// One pass over dir: closed episodes and open ones at least minOpenAge old
// (once per form of their file when sentOpen is given) go out in one batch;
// a successful send deletes the closed files. Undecodable files are
// deleted. A failed send is not an error of the pass.
base::Status shipPending(const base::Context& ctx, const std::string& dir, base::Duration minOpenAge,
                         std::map<std::string, std::string>* sentOpen, const shipFn& ship,
                         base::Time now = base::Time::Now());
// Keeps the `keep` closed episodes with the latest start; open ones stay.
base::Status capEpisodeDir(const std::string& dir, int keep);

// ---------------------------------------------------------------------------
// The monitor (disconnect.cc)

// Given to StartDisconnectMonitor.
struct DisconnectOpts {
  base::Duration ProbeInterval{};  // 0 or less: 3 s
  base::Duration ShipInterval{};   // 0 or less: no shipping
  std::string StateDir;            // empty: kDefaultDisconnectStateDir
  int MaxDiskEpisodes = 0;         // 0 or less: 200
};

// The base directory of episodes for an agent without a state file.
inline constexpr std::string_view kDefaultDisconnectStateDir = service::kStateDir;

// One peer to probe.
struct probePeer {
  std::string overlayIP;
  std::string pubKey;
  std::string subject;  // "peer:" + device ID
  base::Time lastSeenAt;
};

// Wall and monotonic time as the sleep test reads them.
using disconnectClock = const base::Clock*;

struct disconnectConfig {
  base::Duration probeInterval{};
  base::Duration shipInterval{};
  base::Duration cancelInterval{};  // 0 or less: 3 s
  base::Duration probeWindow{};     // 0 or less: 15 s
  int ringSize = 20;
  int maxSamples = 50;
  int maxDiskEpisodes = 0;
  std::string dir;
  std::shared_ptr<probeTransport> transport;
  int probeConcurrency = 32;
  shipFn ship;
  std::function<std::vector<probePeer>()> peers;
  // Whether a peer of the tick's list is still listed; a tick over a large
  // list that shrank meanwhile skips those that left. None: all are.
  std::function<bool(const probePeer&)> listed;
  disconnectClock clock = nullptr;  // none: the real clock
  // Replaces the agent's relay signals (signals, present); tests only.
  std::function<std::pair<relaySignals, bool>()> relaySignalsFn;
};

base::Duration effectiveProbeWindow(const disconnectConfig& cfg);
disconnectConfig productionDisconnectConfig(const DisconnectOpts& o, shipFn ship,
                                            std::function<std::vector<probePeer>()> peers,
                                            std::function<bool(const probePeer&)> listed = nullptr);

// One peer and the relay region it is reached through.
struct peerRegionPair {
  wg::Key pk;  // all zero when the text does not parse
  std::string region;
};
std::vector<peerRegionPair> congestionRoster(const std::vector<protocol::DisconnectPeerSample>& samples,
                                             const std::function<std::string(const std::string&)>& regionOf);

// The 1-minute load average, read at most every 10 s; (0, false) when
// neither /proc/loadavg nor `sysctl -n vm.loadavg` gives one.
std::pair<double, bool> hostLoad1();
// One reading without the cache: the first field of loadavgPath, else the
// first number `sysctl -n vm.loadavg` prints (2 s).
std::pair<double, bool> readHostLoad1(const std::string& loadavgPath, base::CommandRunner& runner);
// The process's thread count, at least 1.
int64_t processThreadCount();

// The monitor's previous tunnel reading of one subject.
struct peerCounters {
  uint64_t rx = 0;
  uint64_t tx = 0;
  std::string endpoint;
  bool seen = false;
};

class disconnectMonitor {
 public:
  // The agent outlives the monitor (its task runs in the agent's task group).
  disconnectMonitor(Agent* a, disconnectConfig cfg);
  // Ticks every probeInterval until ctx ends, with the shipper (when
  // shipInterval > 0) and the offline-cancel loop beside it.
  void run(const base::Context& ctx);
  void tick(const base::Context& ctx);
  void shipLoop(const base::Context& ctx);
  void cancelLoop(const base::Context& ctx);

  episodeRecorder& recorder() { return *rec; }

 private:
  friend struct disconnectTestAccess;
  std::vector<probeResult> probeAll(const base::Context& ctx, const std::vector<probePeer>& peers);
  void recordRelayCongestion(const std::map<std::string, regionSignals>& regions,
                             const std::map<std::string, bool>& congested);
  void pushRelayCongestion(const std::vector<peerRegionPair>& roster, const std::map<std::string, bool>& congested);
  std::string recoveryNote(const std::string& subject, const std::string& currentEndpoint) const;
  std::pair<relaySignals, bool> gatherSignals();
  base::Time wallNow() const;

  Agent* a;
  disconnectConfig cfg;
  std::unique_ptr<episodeRecorder> rec;
  const base::Clock* clock;
  // The wall-and-monotonic gap test on the monitor's clock.
  linkmon::SleepDetector sleep;
  // The tick task's own maps.
  std::map<std::string, linkProber> probers;
  std::map<std::string, peerCounters> prev;
  std::map<std::string, std::string> downEndpoint;
  std::map<std::string, bool> prevCongested;
  std::map<std::string, std::string> sentOpen;  // the shipper's
};

// Builds the monitor and runs it until ctx ends.
void runDisconnectMonitorOnce(const base::Context& ctx, Agent* a, disconnectConfig cfg);

}  // namespace kavri::agent
