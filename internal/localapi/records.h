// The records that cross the agent's local API socket, the error body and
// the reply writer. The tool reads and writes exactly these keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/walltime.h"
#include "internal/httpx/server.h"

namespace kavri::localapi {

namespace json = base::json;

// GET /v0/status.
struct statusOut {
  bool LoggedIn = false;
  bool VPNUp = false;
  std::string VirtualIP;
  int64_t PeerCount = 0;
  std::string ActiveExitNode;
  bool DerpAvailable = false;
  bool ACLApplied = false;
  bool MagicDNSEnabled = false;
  std::string MagicDNSSuffix;
  std::string MagicDNSAddr;
  std::vector<std::string> SubnetRoutesAccepted;
  std::string Version;
  bool ForceRelay = false;
  bool MultiRelay = false;
  bool LinkStability = false;
  bool RecoverSymmetry = false;
  std::string DerpServer;
  base::Time RefreshExpiresAt;
  bool LongLived = false;
  bool SessionExpired = false;
  std::string ReauthReason;
  std::string QualityRerouteMode;
  bool ControlPlaneStandby = false;
  bool TunnelWedged = false;
  std::string TunnelWedgedOp;
  bool ReexecFailed = false;
  std::string ReexecFailedReason;

  static json::Fields<statusOut> JsonFields();
};

// One row of GET /v0/peers.
struct peerOut {
  std::string VirtualIP;
  std::string PublicKey;
  bool Relay = false;
  std::string Endpoint;
  int64_t LastHandshakeUnix = 0;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  std::string IntentEndpoint;

  static json::Fields<peerOut> JsonFields();
};

// GET /v0/version: the stamped build.
struct versionOut {
  std::string Version;
  std::string Commit;
  std::string BuildDate;

  static json::Fields<versionOut> JsonFields();
};

// GET /v0/relay-health.
struct relayHealthOut {
  bool RelayHealthy = false;
  int64_t RelayWedged = 0;
  bool SelfHealExhausted = false;

  static json::Fields<relayHealthOut> JsonFields();
};

// One row of GET /v0/exit-nodes.
struct exitNodeOut {
  std::string DeviceID;
  std::string Hostname;
  std::string VirtualIP;
  bool IsActive = false;
  bool Candidate = false;

  static json::Fields<exitNodeOut> JsonFields();
};

// One advertiser or accept-list entry of GET /v0/route-sources.
struct routeSourceOut {
  std::string DeviceID;
  std::string Hostname;
  std::string VirtualIP;
  std::vector<std::string> AdvertisedRoutes;  // [] when none
  bool Accepted = false;

  static json::Fields<routeSourceOut> JsonFields();
};

// GET /v0/route-sources; every list is [] when empty.
struct routeSourcesOut {
  bool AcceptRoutes = false;
  bool AcceptAll = false;
  std::vector<std::string> AcceptPeers;
  std::vector<std::string> ExcludedRoutes;
  std::vector<routeSourceOut> Sources;

  static json::Fields<routeSourcesOut> JsonFields();
};

// GET /v1/config; no key is omitted.
struct configResponse {
  std::string CoordURL;
  std::string CoordCAPath;
  std::string ExePath;
  std::string DeviceID;
  int64_t TunMTU = 0;
  std::string StateDir;

  static json::Fields<configResponse> JsonFields();
};

// Every error reply.
struct errBody {
  std::string Code;
  std::string Message;

  static json::Fields<errBody> JsonFields();
};

// POST /v0/login.
struct loginOut {
  bool MustChangePassword = false;

  static json::Fields<loginOut> JsonFields();
};

// The small reply bodies.
struct statusReply {
  std::string Status;  // "ok", "reexecing"

  static json::Fields<statusReply> JsonFields();
};
struct reexecRequiredOut {
  bool ReexecRequired = false;

  static json::Fields<reexecRequiredOut> JsonFields();
};

// ---- request records ----

struct loginIn {
  std::string Email;
  std::string Password;

  static json::Fields<loginIn> JsonFields();
};

struct loginWithKeyIn {
  std::string AuthKey;

  static json::Fields<loginWithKeyIn> JsonFields();
};

struct changePasswordIn {
  std::string Current;
  std::string New;

  static json::Fields<changePasswordIn> JsonFields();
};

struct exitNodeSetReq {
  std::string DeviceID;

  static json::Fields<exitNodeSetReq> JsonFields();
};

// deviceIds absent or null is nullopt; [] is an empty list.
struct routeSourcesSetReq {
  std::optional<std::vector<std::string>> DeviceIDs;

  static json::Fields<routeSourcesSetReq> JsonFields();
};

// The body of every on/off toggle route, and of the long-lived reply.
struct onOffIn {
  bool On = false;

  static json::Fields<onOffIn> JsonFields();
};

struct qualityRerouteIn {
  std::string Mode;

  static json::Fields<qualityRerouteIn> JsonFields();
};

// ---- the reply writer ----

// Content-Type "application/json", the status, the value and "\n". A value
// that cannot be encoded after the status is chosen leaves the body empty.
template <typename T>
void writeJSON(httpx::ResponseWriter& w, int status, const T& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  base::Result<std::string> text = json::Marshal(value);
  if (!text) return;
  w.Write(*text);
  w.Write("\n");
}

// An errBody reply.
void writeErr(httpx::ResponseWriter& w, int status, std::string_view code, std::string_view message);

}  // namespace kavri::localapi
