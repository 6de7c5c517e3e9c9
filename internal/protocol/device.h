// The device record of the mesh and the peer list that carries it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/walltime.h"

namespace kavri::protocol {

namespace json = base::json;

// A split-DNS rule: queries under DomainSuffix go to DNSServerIP.
struct SplitDNSRule {
  std::string DomainSuffix;
  std::string DNSServerIP;

  bool operator==(const SplitDNSRule&) const = default;
  static json::Fields<SplitDNSRule> JsonFields();
};

// A LAN candidate endpoint with the adapter and kind of link it sits on.
struct LocalEndpointInfo {
  std::string Addr;  // "ip:port"
  std::string Adapter;
  std::string Kind;

  bool operator==(const LocalEndpointInfo&) const = default;
  static json::Fields<LocalEndpointInfo> JsonFields();
};

// One device of the mesh, as the device list, the peer list and the
// registration replies carry it.
struct Device {
  std::string ID;
  std::string AccountID;
  std::string Hostname;
  std::string OS;
  std::string PublicKey;  // tunnel public key, standard base64
  std::string VirtualIP;  // overlay IPv4 address
  base::Time CreatedAt;
  std::optional<base::Time> LastSeenAt;
  std::optional<std::string> Endpoint;  // direct endpoint "ip:port"
  std::optional<std::string> VirtualIPv6;
  bool IsExitNodeCandidate = false;
  bool DNSForwarderActive = false;
  std::vector<std::string> Tags;
  std::vector<std::string> AdvertisedRoutes;  // CIDR texts
  bool AdvertiseEnabled = false;
  std::vector<std::string> ApprovedRoutes;  // server side; never on the wire
  std::string PublicEndpoint;
  bool StaticEndpoint = false;
  std::vector<SplitDNSRule> SplitDNSRules;
  std::vector<std::string> LocalEndpoints;
  std::vector<LocalEndpointInfo> LocalEndpointsInfo;
  std::string Version;
  bool KeyExpiryDisabled = false;
  bool FailoverCapable = false;
  std::map<std::string, std::string> DerpDialActual;  // region ID -> dial address
  std::string HomeRegionID;
  std::string PreferredRegion;
  std::string LinkPolicy;  // "relay-only", "direct-only" or empty
  std::string LinkPolicyRegion;
  std::string AppliedVIP;                   // server side; never on the wire
  std::string Note;                         // server side; never on the wire
  std::optional<base::Time> OnlineSinceAt;  // server side; never on the wire
  bool IsManagementServer = false;          // server side; never on the wire
  std::optional<base::Time> DetachedAt;

  bool operator==(const Device&) const = default;
  static json::Fields<Device> JsonFields();
};

// A diagnostic or control request waiting for this device.
struct DiagRequest {
  std::string ID;
  std::string Action;
  json::RawValue Params;  // kept unparsed for the action's handler

  bool operator==(const DiagRequest&) const = default;
  static json::Fields<DiagRequest> JsonFields();
};

// The reply of the peer-list poll.
struct PeerList {
  std::string Version;  // opaque; sent back as `since`
  std::vector<Device> Peers;
  bool ACLApplied = false;
  std::vector<DiagRequest> PendingDiag;
  std::vector<std::string> CoordServers;
  std::optional<bool> Writable;  // absent when the server does not say

  bool operator==(const PeerList&) const = default;
  static json::Fields<PeerList> JsonFields();
};

// The params of a "traceroute" diagnostic request.
struct TracerouteParams {
  std::string Target;
  int64_t MaxHops = 0;
  std::string Path;

  bool operator==(const TracerouteParams&) const = default;
  static json::Fields<TracerouteParams> JsonFields();
};

}  // namespace kavri::protocol
