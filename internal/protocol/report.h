// What the agent reports about itself (endpoints, link status, diagnostic
// results, disconnect episodes, upgrade results) and the device updates it
// sends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/walltime.h"
#include "internal/protocol/device.h"

namespace kavri::protocol {

// The body of POST /v1/devices/ID/endpoint.
struct EndpointReport {
  std::vector<std::string> Endpoints;  // always exactly one element
  std::string ObservedEndpoint;
  std::vector<std::string> LocalEndpoints;
  std::vector<LocalEndpointInfo> LocalEndpointsInfo;

  bool operator==(const EndpointReport&) const = default;
  static json::Fields<EndpointReport> JsonFields();
};

// One peer's row of the link-status report.
struct LinkStatus {
  std::string PeerPublicKey;
  std::string Mode;  // "relay", "direct" or "none"
  base::Time LastHandshake;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  std::string Endpoint;
  std::string LinkState;
  int64_t DirectRTTms = 0;
  int64_t RelayRTTms = 0;
  int64_t LossPct = 0;
  std::string RelayRegion;
  int64_t DirectJitterMs = 0;
  int64_t RelayJitterMs = 0;
  int64_t RelayLossPct = 0;
  std::map<std::string, int64_t> RelayRTTByRegion;
  bool Settled = false;
  uint64_t RaddrMatchTotal = 0;
  uint64_t RaddrMismatchTotal = 0;
  std::string IntentMode;  // "relay" or "direct"
  std::optional<bool> RelayCongested;
  std::optional<uint64_t> RelayBusyEpisodes;

  bool operator==(const LinkStatus&) const = default;
  static json::Fields<LinkStatus> JsonFields();
};

struct LinkStatusReport {
  std::vector<LinkStatus> Links;
  std::optional<bool> RelayHealthy;
  int64_t RelayWedged = 0;

  bool operator==(const LinkStatusReport&) const = default;
  static json::Fields<LinkStatusReport> JsonFields();
};

struct DiagResult {
  std::string RequestID;
  std::string Action;
  std::string Output;
  std::string Error;
  base::Time CompletedAt;

  bool operator==(const DiagResult&) const = default;
  static json::Fields<DiagResult> JsonFields();
};

struct DiagResultReport {
  std::vector<DiagResult> Results;

  bool operator==(const DiagResultReport&) const = default;
  static json::Fields<DiagResultReport> JsonFields();
};

// One peer within a disconnect sample.
struct DisconnectPeerSample {
  std::string PeerPublicKey;
  bool ProbeOK = false;
  double ProbeRTTMs = 0;
  int64_t WGHandshakeAgeSec = 0;
  uint64_t RxDelta = 0;
  uint64_t TxDelta = 0;
  std::string Endpoint;
  bool EndpointChanged = false;
  std::string Mode;

  bool operator==(const DisconnectPeerSample&) const = default;
  static json::Fields<DisconnectPeerSample> JsonFields();
};

// One tick of the disconnect monitor.
struct DisconnectSample {
  base::Time TS;
  bool CoordReachable = false;
  bool DerpConnected = false;
  int64_t Goroutines = 0;  // concurrent tasks of the agent process
  double HostLoad1 = 0;
  bool HostLoadOK = false;
  std::vector<DisconnectPeerSample> Peers;
  std::string LinkState;
  int64_t DirectRTTms = 0;
  int64_t RelayRTTms = 0;
  int64_t LossPct = 0;

  bool operator==(const DisconnectSample&) const = default;
  static json::Fields<DisconnectSample> JsonFields();
};

// One recorded outage.
struct DisconnectEpisode {
  std::string ID;
  std::string Subject;
  std::string PeerPublicKey;
  base::Time StartedAt;
  std::optional<base::Time> EndedAt;  // absent while the outage lasts
  int64_t DurationSec = 0;
  bool Recovered = false;
  std::string Trigger;
  std::string RecoveryNote;
  std::vector<DisconnectSample> Samples;

  bool operator==(const DisconnectEpisode&) const = default;
  static json::Fields<DisconnectEpisode> JsonFields();
};

struct DisconnectReport {
  std::vector<DisconnectEpisode> Episodes;

  bool operator==(const DisconnectReport&) const = default;
  static json::Fields<DisconnectReport> JsonFields();
};

// The upgrade result; also the content of the upgrade result file. Its
// times are strings (RFC 3339, whole seconds, UTC) and its keys snake case.
struct UpgradeResultReport {
  std::string State;  // "running", "succeeded" or "failed"
  std::string Target;
  std::string Error;
  std::string StartedAt;
  std::string FinishedAt;

  bool operator==(const UpgradeResultReport&) const = default;
  static json::Fields<UpgradeResultReport> JsonFields();
};

// The body of POST /v1/devices/ID/key-expiry.
struct KeyExpiryRequest {
  bool Disabled = false;  // true makes the device's login long-lived

  bool operator==(const KeyExpiryRequest&) const = default;
  static json::Fields<KeyExpiryRequest> JsonFields();
};

struct UpdateExitNodeRequest {
  bool IsExitNodeCandidate = false;

  bool operator==(const UpdateExitNodeRequest&) const = default;
  static json::Fields<UpdateExitNodeRequest> JsonFields();
};

struct UpdateDNSForwarderRequest {
  bool Active = false;

  bool operator==(const UpdateDNSForwarderRequest&) const = default;
  static json::Fields<UpdateDNSForwarderRequest> JsonFields();
};

struct UpdateAdvertisedRoutesRequest {
  std::vector<std::string> Routes;  // null when there are none

  bool operator==(const UpdateAdvertisedRoutesRequest&) const = default;
  static json::Fields<UpdateAdvertisedRoutesRequest> JsonFields();
};

}  // namespace kavri::protocol
