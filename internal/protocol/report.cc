/*
 * Ties the JSON keys of the agent's reports and device updates to struct members, one table per
 * type. Each JsonFields is static and returns pairs of key and pointer to member, so a table holds
 * no instance data. A mistyped key still compiles but changes the JSON. Some reports nest:
 * DisconnectReport holds episodes, which hold samples, which hold peer rows, and each of those
 * types has its own table. The flags decide how an empty value is written.
 */
#include "internal/protocol/report.h"

namespace kavri::protocol {

using json::kOmitEmpty;

// Only endpoints is kept when empty. The table does not check that it has exactly one element, so
// whoever fills the struct must see to that.
json::Fields<EndpointReport> EndpointReport::JsonFields() {
  return {
      {"endpoints", &EndpointReport::Endpoints},
      {"observedEndpoint", &EndpointReport::ObservedEndpoint, kOmitEmpty},
      {"localEndpoints", &EndpointReport::LocalEndpoints, kOmitEmpty},
      {"localEndpointsInfo", &EndpointReport::LocalEndpointsInfo, kOmitEmpty},
  };
}

// The first five keys are always written, so an idle peer still shows rxBytes 0. From endpoint on,
// empty values are dropped: a DirectRTTms of 0 leaves out directRttMs, and a reader cannot tell a
// zero from no measurement. RelayCongested and RelayBusyEpisodes are optional, so the struct can
// tell unset from false or 0, which the plain bool Settled cannot.
json::Fields<LinkStatus> LinkStatus::JsonFields() {
  return {
      {"peerPublicKey", &LinkStatus::PeerPublicKey},
      {"mode", &LinkStatus::Mode},
      {"lastHandshake", &LinkStatus::LastHandshake},
      {"rxBytes", &LinkStatus::RxBytes},
      {"txBytes", &LinkStatus::TxBytes},
      {"endpoint", &LinkStatus::Endpoint, kOmitEmpty},
      {"linkState", &LinkStatus::LinkState, kOmitEmpty},
      {"directRttMs", &LinkStatus::DirectRTTms, kOmitEmpty},
      {"relayRttMs", &LinkStatus::RelayRTTms, kOmitEmpty},
      {"lossPct", &LinkStatus::LossPct, kOmitEmpty},
      {"relayRegion", &LinkStatus::RelayRegion, kOmitEmpty},
      {"directJitterMs", &LinkStatus::DirectJitterMs, kOmitEmpty},
      {"relayJitterMs", &LinkStatus::RelayJitterMs, kOmitEmpty},
      {"relayLossPct", &LinkStatus::RelayLossPct, kOmitEmpty},
      {"relayRttByRegion", &LinkStatus::RelayRTTByRegion, kOmitEmpty},
      {"settled", &LinkStatus::Settled, kOmitEmpty},
      {"raddrMatchTotal", &LinkStatus::RaddrMatchTotal, kOmitEmpty},
      {"raddrMismatchTotal", &LinkStatus::RaddrMismatchTotal, kOmitEmpty},
      {"intentMode", &LinkStatus::IntentMode, kOmitEmpty},
      {"relayCongested", &LinkStatus::RelayCongested, kOmitEmpty},
      {"relayBusyEpisodes", &LinkStatus::RelayBusyEpisodes, kOmitEmpty},
  };
}

// kNeverNull makes a report without links carry an empty list, where an unflagged vector such as
// Routes becomes null.
json::Fields<LinkStatusReport> LinkStatusReport::JsonFields() {
  return {
      {"links", &LinkStatusReport::Links, json::kNeverNull},
      {"relayHealthy", &LinkStatusReport::RelayHealthy, kOmitEmpty},
      {"relayWedged", &LinkStatusReport::RelayWedged, kOmitEmpty},
  };
}

// An empty output is still written, while an empty error is left out.
json::Fields<DiagResult> DiagResult::JsonFields() {
  return {
      {"requestId", &DiagResult::RequestID},     {"action", &DiagResult::Action},
      {"output", &DiagResult::Output},           {"error", &DiagResult::Error, kOmitEmpty},
      {"completedAt", &DiagResult::CompletedAt},
  };
}

json::Fields<DiagResultReport> DiagResultReport::JsonFields() { return {{"results", &DiagResultReport::Results}}; }

// Zeros and false are kept here: a row with ProbeOK false and ProbeRTTMs 0 still has both keys.
// Only an empty endpoint is dropped.
json::Fields<DisconnectPeerSample> DisconnectPeerSample::JsonFields() {
  return {
      {"peerPublicKey", &DisconnectPeerSample::PeerPublicKey},
      {"probeOk", &DisconnectPeerSample::ProbeOK},
      {"probeRttMs", &DisconnectPeerSample::ProbeRTTMs},
      {"wgHandshakeAgeSec", &DisconnectPeerSample::WGHandshakeAgeSec},
      {"rxDelta", &DisconnectPeerSample::RxDelta},
      {"txDelta", &DisconnectPeerSample::TxDelta},
      {"endpoint", &DisconnectPeerSample::Endpoint, kOmitEmpty},
      {"endpointChanged", &DisconnectPeerSample::EndpointChanged},
      {"mode", &DisconnectPeerSample::Mode},
  };
}

// HostLoad1 is a double, and a value that is not a number cannot be written as JSON, so it must be
// finite before marshalling.
json::Fields<DisconnectSample> DisconnectSample::JsonFields() {
  return {
      {"ts", &DisconnectSample::TS},
      {"coordReachable", &DisconnectSample::CoordReachable},
      {"derpConnected", &DisconnectSample::DerpConnected},
      {"goroutines", &DisconnectSample::Goroutines},
      {"hostLoad1", &DisconnectSample::HostLoad1},
      {"hostLoadOk", &DisconnectSample::HostLoadOK},
      {"peers", &DisconnectSample::Peers},
      {"linkState", &DisconnectSample::LinkState, kOmitEmpty},
      {"directRttMs", &DisconnectSample::DirectRTTms, kOmitEmpty},
      {"relayRttMs", &DisconnectSample::RelayRTTms, kOmitEmpty},
      {"lossPct", &DisconnectSample::LossPct, kOmitEmpty},
  };
}

// While an outage lasts, EndedAt is unset and endedAt is missing, but durationSec and recovered
// are still present.
json::Fields<DisconnectEpisode> DisconnectEpisode::JsonFields() {
  return {
      {"id", &DisconnectEpisode::ID},
      {"subject", &DisconnectEpisode::Subject},
      {"peerPublicKey", &DisconnectEpisode::PeerPublicKey, kOmitEmpty},
      {"startedAt", &DisconnectEpisode::StartedAt},
      {"endedAt", &DisconnectEpisode::EndedAt, kOmitEmpty},
      {"durationSec", &DisconnectEpisode::DurationSec},
      {"recovered", &DisconnectEpisode::Recovered},
      {"trigger", &DisconnectEpisode::Trigger},
      {"recoveryNote", &DisconnectEpisode::RecoveryNote, kOmitEmpty},
      {"samples", &DisconnectEpisode::Samples},
  };
}

json::Fields<DisconnectReport> DisconnectReport::JsonFields() { return {{"episodes", &DisconnectReport::Episodes}}; }

// These keys also name the fields of the upgrade result file, so renaming one affects files
// already on disk. With FinishedAt empty, finished_at is left out.
json::Fields<UpgradeResultReport> UpgradeResultReport::JsonFields() {
  return {
      {"state", &UpgradeResultReport::State},
      {"target", &UpgradeResultReport::Target},
      {"error", &UpgradeResultReport::Error, kOmitEmpty},
      {"started_at", &UpgradeResultReport::StartedAt},
      {"finished_at", &UpgradeResultReport::FinishedAt, kOmitEmpty},
  };
}

// No kOmitEmpty, so false is sent explicitly and the request can switch the setting back.
json::Fields<KeyExpiryRequest> KeyExpiryRequest::JsonFields() { return {{"disabled", &KeyExpiryRequest::Disabled}}; }

json::Fields<UpdateExitNodeRequest> UpdateExitNodeRequest::JsonFields() {
  return {{"isExitNodeCandidate", &UpdateExitNodeRequest::IsExitNodeCandidate}};
}

json::Fields<UpdateDNSForwarderRequest> UpdateDNSForwarderRequest::JsonFields() {
  return {{"active", &UpdateDNSForwarderRequest::Active}};
}

// With no routes the key stays and its value is null, so an empty set is still stated in the body.
json::Fields<UpdateAdvertisedRoutesRequest> UpdateAdvertisedRoutesRequest::JsonFields() {
  return {{"routes", &UpdateAdvertisedRoutesRequest::Routes}};
}

}  // namespace kavri::protocol
