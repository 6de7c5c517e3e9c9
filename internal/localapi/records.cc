/*
 * Pairs JSON key names with struct members so that the generic json code can write the local API's
 * replies and read its request bodies. Each JsonFields returns a table of key, member pointer and
 * optional flag; writeJSON hands a record to json::Marshal and the server's decodeBody hands one
 * to json::Decode, so changing a key here changes the wire format without touching a handler.
 * writeErr uses the same path by wrapping a code and a message in an errBody. The tables hold no
 * state.
 */
#include "internal/localapi/records.h"

namespace kavri::localapi {

// Keys without a flag are written even at false, zero or empty, so "vpnUp": false reaches the
// reader explicitly. kOmitEmpty drops a key whose member is empty: tunnelWedged and reexecFailed
// are bools that appear only when true.
json::Fields<statusOut> statusOut::JsonFields() {
  using json::kOmitEmpty;
  return {
      {"loggedIn", &statusOut::LoggedIn},
      {"vpnUp", &statusOut::VPNUp},
      {"virtualIP", &statusOut::VirtualIP, kOmitEmpty},
      {"peerCount", &statusOut::PeerCount},
      {"activeExitNode", &statusOut::ActiveExitNode, kOmitEmpty},
      {"derpAvailable", &statusOut::DerpAvailable},
      {"aclApplied", &statusOut::ACLApplied},
      {"magicDNSEnabled", &statusOut::MagicDNSEnabled},
      {"magicDNSSuffix", &statusOut::MagicDNSSuffix, kOmitEmpty},
      {"magicDNSAddr", &statusOut::MagicDNSAddr, kOmitEmpty},
      {"subnetRoutesAccepted", &statusOut::SubnetRoutesAccepted, kOmitEmpty},
      {"version", &statusOut::Version, kOmitEmpty},
      {"forceRelay", &statusOut::ForceRelay},
      {"multiRelay", &statusOut::MultiRelay},
      {"linkStability", &statusOut::LinkStability},
      {"recoverSymmetry", &statusOut::RecoverSymmetry},
      {"derpServer", &statusOut::DerpServer, kOmitEmpty},
      {"refreshExpiresAt", &statusOut::RefreshExpiresAt},
      {"longLived", &statusOut::LongLived},
      {"sessionExpired", &statusOut::SessionExpired},
      {"reauthReason", &statusOut::ReauthReason, kOmitEmpty},
      {"qualityRerouteMode", &statusOut::QualityRerouteMode},
      {"controlPlaneStandby", &statusOut::ControlPlaneStandby, kOmitEmpty},
      {"tunnelWedged", &statusOut::TunnelWedged, kOmitEmpty},
      {"tunnelWedgedOp", &statusOut::TunnelWedgedOp, kOmitEmpty},
      {"reexecFailed", &statusOut::ReexecFailed, kOmitEmpty},
      {"reexecFailedReason", &statusOut::ReexecFailedReason, kOmitEmpty},
  };
}

// A peer with no IPv4 address, no handshake or no intent endpoint loses just that key, while the
// byte counters are written even at 0. handlePeers stores 0 for a missing handshake, which leaves
// the key out instead of sending a date in 1970.
json::Fields<peerOut> peerOut::JsonFields() {
  using json::kOmitEmpty;
  return {
      {"virtualIP", &peerOut::VirtualIP, kOmitEmpty},
      {"publicKey", &peerOut::PublicKey},
      {"relay", &peerOut::Relay},
      {"endpoint", &peerOut::Endpoint, kOmitEmpty},
      {"lastHandshakeUnix", &peerOut::LastHandshakeUnix, kOmitEmpty},
      {"rxBytes", &peerOut::RxBytes},
      {"txBytes", &peerOut::TxBytes},
      {"intentEndpoint", &peerOut::IntentEndpoint, kOmitEmpty},
  };
}

json::Fields<versionOut> versionOut::JsonFields() {
  return {
      {"version", &versionOut::Version},
      {"commit", &versionOut::Commit},
      {"buildDate", &versionOut::BuildDate},
  };
}

// relayWedged is an integer between two booleans, so a client has to read it as a number.
json::Fields<relayHealthOut> relayHealthOut::JsonFields() {
  return {
      {"relayHealthy", &relayHealthOut::RelayHealthy},
      {"relayWedged", &relayHealthOut::RelayWedged},
      {"selfHealExhausted", &relayHealthOut::SelfHealExhausted},
  };
}

// handleExitNodesList fills this struct by position. Reordering the string members in the header
// would swap values under these keys without a compile error.
json::Fields<exitNodeOut> exitNodeOut::JsonFields() {
  return {
      {"deviceId", &exitNodeOut::DeviceID},   {"hostname", &exitNodeOut::Hostname},
      {"virtualIP", &exitNodeOut::VirtualIP}, {"isActive", &exitNodeOut::IsActive},
      {"candidate", &exitNodeOut::Candidate},
  };
}

// A row for an accept-list ID that matches no peer has no routes, and kNeverNull makes it send []
// there.
json::Fields<routeSourceOut> routeSourceOut::JsonFields() {
  return {
      {"deviceId", &routeSourceOut::DeviceID},
      {"hostname", &routeSourceOut::Hostname},
      {"virtualIP", &routeSourceOut::VirtualIP},
      {"advertisedRoutes", &routeSourceOut::AdvertisedRoutes, json::kNeverNull},
      {"accepted", &routeSourceOut::Accepted},
  };
}

// Each element of sources is encoded through routeSourceOut's own table above.
json::Fields<routeSourcesOut> routeSourcesOut::JsonFields() {
  return {
      {"acceptRoutes", &routeSourcesOut::AcceptRoutes},
      {"acceptAll", &routeSourcesOut::AcceptAll},
      {"acceptPeers", &routeSourcesOut::AcceptPeers, json::kNeverNull},
      {"excludedRoutes", &routeSourcesOut::ExcludedRoutes, json::kNeverNull},
      {"sources", &routeSourcesOut::Sources, json::kNeverNull},
  };
}

// These keys are snake_case, unlike the camelCase of the /v0 records.
json::Fields<configResponse> configResponse::JsonFields() {
  return {
      {"coord_url", &configResponse::CoordURL}, {"coord_ca_path", &configResponse::CoordCAPath},
      {"exe_path", &configResponse::ExePath},   {"device_id", &configResponse::DeviceID},
      {"tun_mtu", &configResponse::TunMTU},     {"state_dir", &configResponse::StateDir},
  };
}

json::Fields<errBody> errBody::JsonFields() {
  return {
      {"code", &errBody::Code},
      {"message", &errBody::Message},
  };
}

json::Fields<loginOut> loginOut::JsonFields() { return {{"mustChangePassword", &loginOut::MustChangePassword}}; }

json::Fields<statusReply> statusReply::JsonFields() { return {{"status", &statusReply::Status}}; }

json::Fields<reexecRequiredOut> reexecRequiredOut::JsonFields() {
  return {{"reexecRequired", &reexecRequiredOut::ReexecRequired}};
}

json::Fields<loginIn> loginIn::JsonFields() {
  return {
      {"email", &loginIn::Email},
      {"password", &loginIn::Password},
  };
}

json::Fields<loginWithKeyIn> loginWithKeyIn::JsonFields() { return {{"authKey", &loginWithKeyIn::AuthKey}}; }

json::Fields<changePasswordIn> changePasswordIn::JsonFields() {
  return {
      {"current", &changePasswordIn::Current},
      {"new", &changePasswordIn::New},
  };
}

json::Fields<exitNodeSetReq> exitNodeSetReq::JsonFields() { return {{"deviceId", &exitNodeSetReq::DeviceID}}; }

json::Fields<routeSourcesSetReq> routeSourcesSetReq::JsonFields() {
  return {{"deviceIds", &routeSourcesSetReq::DeviceIDs}};
}

// Used in both directions: the toggles decode it, and handleLonglived also sends it back.
json::Fields<onOffIn> onOffIn::JsonFields() { return {{"on", &onOffIn::On}}; }

json::Fields<qualityRerouteIn> qualityRerouteIn::JsonFields() { return {{"mode", &qualityRerouteIn::Mode}}; }

// The views are copied into the errBody's own strings, so the arguments need to live only for the
// call. The status goes out with it, so a caller returns afterwards and writes nothing more.
void writeErr(httpx::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  writeJSON(w, status, errBody{std::string(code), std::string(message)});
}

}  // namespace kavri::localapi
