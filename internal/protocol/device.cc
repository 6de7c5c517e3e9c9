/*
 * Maps the device record, its nested records and the peer-list reply to JSON keys. PeerList
 * carries Device and DiagRequest entries, and Device carries SplitDNSRule and LocalEndpointInfo
 * entries, so a change to an inner table shows in every text that holds it, including the
 * registration replies that embed or nest Device.
 */
#include "internal/protocol/device.h"

namespace kavri::protocol {

using json::kNeverNull;
using json::kOmitEmpty;

json::Fields<SplitDNSRule> SplitDNSRule::JsonFields() {
  return {
      {"domainSuffix", &SplitDNSRule::DomainSuffix},
      {"dnsServerIP", &SplitDNSRule::DNSServerIP},
  };
}

json::Fields<LocalEndpointInfo> LocalEndpointInfo::JsonFields() {
  // An endpoint with no known adapter or kind is written as its addr alone.
  return {
      {"addr", &LocalEndpointInfo::Addr},
      {"adapter", &LocalEndpointInfo::Adapter, kOmitEmpty},
      {"kind", &LocalEndpointInfo::Kind, kOmitEmpty},
  };
}

// ApprovedRoutes, AppliedVIP, Note, OnlineSinceAt and IsManagementServer are
// server-side fields and are deliberately not listed.
json::Fields<Device> Device::JsonFields() {
  // A plain false or empty string under kOmitEmpty is dropped, so a reader sees no difference
  // between unset and false. For the optional members emptiness means having no value.
  // isExitNodeCandidate has no flag and is written even when false.
  return {
      {"id", &Device::ID},
      {"accountId", &Device::AccountID},
      {"hostname", &Device::Hostname},
      {"os", &Device::OS},
      {"publicKey", &Device::PublicKey},
      {"virtualIP", &Device::VirtualIP},
      {"createdAt", &Device::CreatedAt},
      {"lastSeenAt", &Device::LastSeenAt, kOmitEmpty},
      {"endpoint", &Device::Endpoint, kOmitEmpty},
      {"virtualIPv6", &Device::VirtualIPv6, kOmitEmpty},
      {"isExitNodeCandidate", &Device::IsExitNodeCandidate},
      {"dnsForwarderActive", &Device::DNSForwarderActive, kOmitEmpty},
      {"tags", &Device::Tags, kOmitEmpty},
      {"advertisedRoutes", &Device::AdvertisedRoutes, kOmitEmpty},
      {"advertiseEnabled", &Device::AdvertiseEnabled, kOmitEmpty},
      {"publicEndpoint", &Device::PublicEndpoint, kOmitEmpty},
      {"staticEndpoint", &Device::StaticEndpoint, kOmitEmpty},
      {"splitDNSRules", &Device::SplitDNSRules, kOmitEmpty},
      {"localEndpoints", &Device::LocalEndpoints, kOmitEmpty},
      {"localEndpointsInfo", &Device::LocalEndpointsInfo, kOmitEmpty},
      {"version", &Device::Version, kOmitEmpty},
      {"keyExpiryDisabled", &Device::KeyExpiryDisabled, kOmitEmpty},
      {"failoverCapable", &Device::FailoverCapable, kOmitEmpty},
      {"derpDialActual", &Device::DerpDialActual, kOmitEmpty},
      {"homeRegionID", &Device::HomeRegionID, kOmitEmpty},
      {"preferredRegion", &Device::PreferredRegion, kOmitEmpty},
      {"linkPolicy", &Device::LinkPolicy, kOmitEmpty},
      {"linkPolicyRegion", &Device::LinkPolicyRegion, kOmitEmpty},
      {"detachedAt", &Device::DetachedAt, kOmitEmpty},
  };
}

json::Fields<DiagRequest> DiagRequest::JsonFields() {
  // Params holds raw JSON, which is written as a nested value and not as a quoted string; with no
  // text the key is left out.
  return {
      {"id", &DiagRequest::ID},
      {"action", &DiagRequest::Action},
      {"params", &DiagRequest::Params, kOmitEmpty},
  };
}

json::Fields<PeerList> PeerList::JsonFields() {
  // An empty Peers is written as null. Writable is optional, so an explicit false is still sent
  // and only a missing value drops the key.
  return {
      {"version", &PeerList::Version},
      {"peers", &PeerList::Peers},
      {"aclApplied", &PeerList::ACLApplied, kOmitEmpty},
      {"pendingDiag", &PeerList::PendingDiag, kOmitEmpty},
      {"coordServers", &PeerList::CoordServers, kOmitEmpty},
      {"writable", &PeerList::Writable, kOmitEmpty},
  };
}

json::Fields<TracerouteParams> TracerouteParams::JsonFields() {
  // maxHops 0 is dropped, so a reader gets 0 both for zero and for a missing key.
  return {
      {"target", &TracerouteParams::Target},
      {"maxHops", &TracerouteParams::MaxHops, kOmitEmpty},
      {"path", &TracerouteParams::Path, kOmitEmpty},
  };
}

}  // namespace kavri::protocol
