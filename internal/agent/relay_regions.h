// Relay regions outside the Agent record: the region picker of start-up,
// the mapping of a configured relay address to a table region, the dial-
// override fallback bookkeeping and the region-table helpers of the refresh.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/crypto/key.h"
#include "internal/derp/client.h"
#include "internal/netx/socket.h"
#include "internal/protocol/derp.h"

namespace kavri::agent {

// One region's TCP connect latency; -1 when the connect failed.
struct DerpProbeResult {
  protocol::DerpRegion Region;
  int64_t LatencyMs = -1;
};

// Picks the start-up's relay region by plain TCP connect latency to each
// region's public host and port (never its dial override).
struct DerpPicker {
  std::vector<protocol::DerpRegion> regions;
  base::Duration timeout{};
  netx::SocketControl control;

  // One result per region at the region's index; all probes run at once.
  std::vector<DerpProbeResult> ProbeAll(const base::Context& ctx) const;
  // The lowest latency among the reachable, ties by region id; none when
  // every probe failed.
  static std::optional<protocol::DerpRegion> Pick(const std::vector<DerpProbeResult>& results);
};

// One dial of a region's relay at its dial address, registering with the
// key pair: TLS when the region asks (system roots, the region's hostname
// as the name even when an override address is dialled, TLS 1.2 at least);
// the relay must report the region's id ("override" expects none).
base::Result<derp::ClientPtr> DialDerpRegion(const base::Context& ctx, const protocol::DerpRegion& region,
                                             const wg::Key& self, const crypto::PrivateKey& priv,
                                             const netx::SocketControl& control);

// The region whose hostname:port equals addr (trimmed, case-insensitive);
// empty when none. Dial overrides are not considered.
std::string MapOverrideToRegion(const std::string& addr, const std::vector<protocol::DerpRegion>& regions);

// The region's canonical address: its hostname and port, the override
// fields cleared.
protocol::DerpRegion canonicalRegion(const protocol::DerpRegion& r);
std::string canonicalAddr(const protocol::DerpRegion& r);

// A copy of the table in which an override that would make two regions
// dial one relay process is dropped (logged).
std::vector<protocol::DerpRegion> sanitizeDialOverrides(const std::vector<protocol::DerpRegion>& regions);

// Same ids with the same dial address, the canonical address and the tls
// flag per id (names are not compared).
bool sameRegionDialSet(const std::vector<protocol::DerpRegion>& a, const std::vector<protocol::DerpRegion>& b);

// Per region: consecutive failed override dials, the fallback to the
// canonical address with a period that doubles with every fallback episode.
// Kept for the life of the process.
struct overrideFallback {
  struct overrideRegionState {
    int fails = 0;
    base::SteadyTime fellBackAt{};  // unset: the override is in use
    int trips = 0;
  };

  void OnDialResult(const std::string& region, bool success, base::SteadyTime now);
  void OnWedged(const std::string& region, base::Duration wedgedFor, base::SteadyTime now);
  bool UseCanonical(const std::string& region, base::SteadyTime now);
  void ClearTrips(const std::string& region);
  // 60 s shifted left by min(max(trips-1, 0), 6).
  static base::Duration effectiveCooldown(int trips);
  // A copy of one region's state (tests and reports).
  overrideRegionState Snapshot(const std::string& region);

  std::mutex mu;
  std::map<std::string, overrideRegionState> state;  // guarded by mu
};

}  // namespace kavri::agent
