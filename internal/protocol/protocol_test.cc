/*
 * Pins the JSON text of the protocol records and the way it is read back. GoldenRows pairs sample
 * records with their expected text through Row, which expands the time markers with Fill and wraps
 * the typed encode and decode steps in closures; GoldenJSON then runs each row in both directions.
 * The remaining tests cover what a fixed text cannot show: null against absent keys, letter case,
 * unknown keys, wrong types and the choice of dial address. The sample builders and their text
 * constants describe the same values and must be changed together.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/protocol/auth.h"
#include "internal/protocol/authkey.h"
#include "internal/protocol/derp.h"
#include "internal/protocol/device.h"
#include "internal/protocol/report.h"

namespace kavri::protocol {
namespace {

// The three times cover different fraction lengths: 42000000 ns is written as .042 with its
// trailing zeros cut, 0 ns gives no fraction at all, and 123456789 ns keeps nine digits. The last
// argument of kT3 is the zone offset in seconds, 28800 for +08:00.
const base::Time kT1 = base::Time::Date(2026, 3, 7, 9, 5, 3, 42000000);
const base::Time kT2 = base::Time::Date(2026, 3, 7, 9, 5, 4, 0);
const base::Time kT3 = base::Time::Date(2026, 3, 7, 9, 5, 3, 123456789, 8 * 3600);
// Each text must match the time of the same number, since Fill puts it into both the expected
// output and the input that is decoded.
constexpr const char* kT1Text = "2026-03-07T09:05:03.042Z";
constexpr const char* kT2Text = "2026-03-07T09:05:04Z";
constexpr const char* kT3Text = "2026-03-07T09:05:03.123456789+08:00";
// The text of a default-constructed time, which the empty rows expect for unset time members.
constexpr const char* kZero = "0001-01-01T00:00:00Z";

// Replaces each marker wherever it occurs, so one pattern can hold several times, also inside
// nested records.
std::string Fill(const char* pattern) {
  std::string out = pattern;
  // The first pair is spelled out so that the element type can be deduced; the bare braces after
  // it then convert to that type.
  for (auto [from, to] : {std::pair{"$T1", kT1Text}, {"$T2", kT2Text}, {"$T3", kT3Text}, {"$Z", kZero}}) {
    // The search starts over after each replacement. It ends because none of the time texts
    // contains a dollar sign.
    for (size_t at; (at = out.find(from)) != std::string::npos;) out.replace(at, std::string_view(from).size(), to);
  }
  return out;
}

// One golden row: the record is written exactly as `json` (with $T1, $T2,
// $T3 and $Z standing for the times), and reading `json` back gives
// `decoded` (the record itself unless fields that are never sent were set).
struct GoldenRow {
  std::string name;
  // The closures hide the record type, which lets rows of different types share one vector.
  std::function<base::Result<std::string>()> marshal;
  // Returns false and puts the reason into the string argument when decoding fails or gives
  // another record; on success the string is left alone.
  std::function<bool(const std::string&, std::string*)> roundTrip;
  std::string json;
};

// Builds a row from a value and its text. Without the last argument the decoded record must equal
// the value itself; a row passes it when the value has members that the text does not carry.
template <typename T>
GoldenRow Row(std::string name, T value, const char* json, std::optional<T> decoded = std::nullopt) {
  T want = decoded ? *decoded : value;
  // Both lambdas capture copies, because the row outlives this function's parameters.
  return GoldenRow{std::move(name), [value] { return base::json::Marshal(value); },
                   [want](const std::string& text, std::string* why) {
                     // Decoding starts from a default record, so a member whose key was omitted
                     // must come out equal to its default for the comparison to hold.
                     T got;
                     if (auto st = base::json::Unmarshal(text, got); !st) {
                       *why = st.error().text();
                       return false;
                     }
                     // This compares members, not text, using the record's operator==.
                     // RegisterRequest declares none and is compared through that of LoginRequest.
                     if (!(got == want)) {
                       *why = "decoded record differs: " + base::json::Marshal(got).value_or("?");
                       return false;
                     }
                     return true;
                   },
                   Fill(json)};
}

// Fills the members whose keys are written even when empty and leaves IsExitNodeCandidate false,
// so the text shows the shortest form of a real-looking device.
Device SmallDevice() {
  Device d;
  d.ID = "dev-2";
  d.AccountID = "acct-1";
  d.Hostname = "h2";
  d.OS = "linux";
  d.PublicKey = "K2=";
  d.VirtualIP = "10.168.0.2";
  d.CreatedAt = kT1;
  return d;
}
// The closing brace is missing on purpose: callers append further keys or the brace themselves.
// kEmptyDevice follows the same rule.
constexpr const char* kSmallDevice =
    R"({"id":"dev-2","accountId":"acct-1","hostname":"h2","os":"linux","publicKey":"K2=","virtualIP":"10.168.0.2","createdAt":"$T1","isExitNodeCandidate":false)";
constexpr const char* kEmptyDevice =
    R"({"id":"","accountId":"","hostname":"","os":"","publicKey":"","virtualIP":"","createdAt":"$Z","isExitNodeCandidate":false)";

// Sets each member that has a JSON key, and leaves the server-side ones at their defaults so that
// the record equals what a reader gets back.
Device FullDevice() {
  Device d;
  d.ID = "dev-1";
  d.AccountID = "acct-1";
  d.Hostname = "h1";
  d.OS = "linux";
  d.PublicKey = "K1=";
  d.VirtualIP = "10.168.0.1";
  d.CreatedAt = kT1;
  d.LastSeenAt = kT2;
  d.Endpoint = "198.18.0.1:51820";
  d.VirtualIPv6 = "fd5e:9a2c:4b71:1::1";
  d.IsExitNodeCandidate = true;
  d.DNSForwarderActive = true;
  d.Tags = {"tag:a"};
  d.AdvertisedRoutes = {"192.168.1.0/24"};
  d.AdvertiseEnabled = true;
  d.PublicEndpoint = "198.18.0.9:41641";
  d.StaticEndpoint = true;
  d.SplitDNSRules = {{"corp.example", "10.0.0.53"}};
  d.LocalEndpoints = {"192.168.1.5:51820"};
  d.LocalEndpointsInfo = {{"192.168.1.5:51820", "eth0", "ethernet"}};
  d.Version = "1.2.3";
  d.KeyExpiryDisabled = true;
  d.FailoverCapable = true;
  // Region 2 is inserted before region 1, yet the text has 1 first, because std::map iterates in
  // key order.
  d.DerpDialActual = {{"2", "b.example:443"}, {"1", "a.example:443"}};
  d.HomeRegionID = "1";
  d.PreferredRegion = "2";
  d.LinkPolicy = "relay-only";
  d.LinkPolicyRegion = "2";
  d.DetachedAt = kT3;
  return d;
}
// Unlike kSmallDevice this text is a complete object, so nothing can be appended to it.
constexpr const char* kFullDevice =
    R"({"id":"dev-1","accountId":"acct-1","hostname":"h1","os":"linux","publicKey":"K1=","virtualIP":"10.168.0.1",)"
    R"("createdAt":"$T1","lastSeenAt":"$T2","endpoint":"198.18.0.1:51820","virtualIPv6":"fd5e:9a2c:4b71:1::1",)"
    R"("isExitNodeCandidate":true,"dnsForwarderActive":true,"tags":["tag:a"],"advertisedRoutes":["192.168.1.0/24"],)"
    R"("advertiseEnabled":true,"publicEndpoint":"198.18.0.9:41641","staticEndpoint":true,)"
    R"("splitDNSRules":[{"domainSuffix":"corp.example","dnsServerIP":"10.0.0.53"}],)"
    R"("localEndpoints":["192.168.1.5:51820"],)"
    R"("localEndpointsInfo":[{"addr":"192.168.1.5:51820","adapter":"eth0","kind":"ethernet"}],)"
    R"("version":"1.2.3","keyExpiryDisabled":true,"failoverCapable":true,)"
    R"("derpDialActual":{"1":"a.example:443","2":"b.example:443"},"homeRegionID":"1","preferredRegion":"2",)"
    R"("linkPolicy":"relay-only","linkPolicyRegion":"2","detachedAt":"$T3"})";

ClientCertBundle FullBundle() { return {"CERT", "KEY", "CA", kT2}; }
// A complete object that other rows insert as the value of clientCert; its time marker is expanded
// once the whole text is put together.
constexpr const char* kFullBundle = R"({"certPem":"CERT","keyPem":"KEY","caPem":"CA","notAfter":"$T2"})";

LinkStatus FullLink() {
  LinkStatus l;
  l.PeerPublicKey = "K2=";
  l.Mode = "relay";
  l.LastHandshake = kT1;
  // The largest unsigned 64-bit value, 2^64 - 1. Going through a double or a signed 64-bit integer
  // would not keep it, so this checks the full range in both directions.
  l.RxBytes = 18446744073709551615u;
  l.TxBytes = 7;
  l.Endpoint = "derp:K2=";
  l.LinkState = "relay_only";
  l.DirectRTTms = 12;
  l.RelayRTTms = 30;
  l.LossPct = 5;
  l.RelayRegion = "1";
  l.DirectJitterMs = 2;
  l.RelayJitterMs = 3;
  l.RelayLossPct = 1;
  // The regions are again given out of order, and the text expects 1 before 2.
  l.RelayRTTByRegion = {{"2", 45}, {"1", 30}};
  l.Settled = true;
  l.RaddrMatchTotal = 9;
  l.RaddrMismatchTotal = 1;
  l.IntentMode = "relay";
  // False and 0 are expected in the text here, while LinkStatus/empty has neither key, so the
  // record has to keep an unset value apart from a zero one.
  l.RelayCongested = false;
  l.RelayBusyEpisodes = 0;
  return l;
}
constexpr const char* kFullLink =
    R"({"peerPublicKey":"K2=","mode":"relay","lastHandshake":"$T1","rxBytes":18446744073709551615,"txBytes":7,)"
    R"("endpoint":"derp:K2=","linkState":"relay_only","directRttMs":12,"relayRttMs":30,"lossPct":5,)"
    R"("relayRegion":"1","directJitterMs":2,"relayJitterMs":3,"relayLossPct":1,)"
    R"("relayRttByRegion":{"1":30,"2":45},"settled":true,"raddrMatchTotal":9,"raddrMismatchTotal":1,)"
    R"("intentMode":"relay","relayCongested":false,"relayBusyEpisodes":0})";

DisconnectSample FullSample() {
  DisconnectSample s;
  s.TS = kT1;
  s.CoordReachable = true;
  s.DerpConnected = true;
  s.Goroutines = 42;
  // 0.25, like the 12.5 of the peer below, is exact in binary, so the decoded number can be
  // compared with plain equality.
  s.HostLoad1 = 0.25;
  s.HostLoadOK = true;
  // The values are positional and depend on the member order of the peer sample. The two true
  // values are probeOk and endpointChanged.
  s.Peers = {{"K2=", true, 12.5, 30, 100, 200, "198.18.0.2:51820", true, "direct"}};
  s.LinkState = "direct_lost";
  s.DirectRTTms = 12;
  s.RelayRTTms = 30;
  s.LossPct = 50;
  return s;
}
constexpr const char* kFullSample =
    R"({"ts":"$T1","coordReachable":true,"derpConnected":true,"goroutines":42,"hostLoad1":0.25,"hostLoadOk":true,)"
    R"("peers":[{"peerPublicKey":"K2=","probeOk":true,"probeRttMs":12.5,"wgHandshakeAgeSec":30,"rxDelta":100,)"
    R"("txDelta":200,"endpoint":"198.18.0.2:51820","endpointChanged":true,"mode":"direct"}],)"
    R"("linkState":"direct_lost","directRttMs":12,"relayRttMs":30,"lossPct":50})";

// Collects the rows in groups by record. An empty row shows which keys survive without a value,
// and a full row shows the key order and the form of each value.
std::vector<GoldenRow> GoldenRows() {
  std::vector<GoldenRow> rows;
  auto add = [&](GoldenRow r) { rows.push_back(std::move(r)); };

  add(Row("Error/empty", Error{}, R"({"code":"","message":""})"));
  add(Row("Error/full", Error{"standby_read_only", "read only"},
          R"({"code":"standby_read_only","message":"read only"})"));
  add(Row("LoginRequest/empty", LoginRequest{}, R"({"email":"","password":""})"));
  add(Row("LoginRequest/full", LoginRequest{"a@example.com", "p<&>"},
          R"({"email":"a@example.com","password":"p\u003c\u0026\u003e"})"));
  {
    // The two members belong to the LoginRequest base, and the expected text is the same flat
    // object that a login sends.
    RegisterRequest r;
    r.Email = "a@example.com";
    r.Password = "pw";
    add(Row("RegisterRequest/full", r, R"({"email":"a@example.com","password":"pw"})"));
  }
  // Shows the split between the flags: mustChangePassword and refreshToken vanish, while both
  // times stay as the zero time.
  add(Row("AuthToken/empty", AuthToken{}, R"({"token":"","expiresAt":"$Z","accountId":"","refreshExpiresAt":"$Z"})"));
  add(Row("AuthToken/full", AuthToken{"a.b.c", kT1, "acct-1", true, "r1", kT2},
          R"({"token":"a.b.c","expiresAt":"$T1","accountId":"acct-1","mustChangePassword":true,)"
          R"("refreshToken":"r1","refreshExpiresAt":"$T2"})"));
  add(Row("ChangePasswordRequest/empty", ChangePasswordRequest{}, R"({"currentPassword":"","newPassword":""})"));
  add(Row("ChangePasswordRequest/full", ChangePasswordRequest{"old", "new"},
          R"({"currentPassword":"old","newPassword":"new"})"));
  add(Row("RefreshRequest/empty", RefreshRequest{}, R"({"refresh_token":""})"));
  add(Row("RefreshRequest/full", RefreshRequest{"r1"}, R"({"refresh_token":"r1"})"));
  add(Row("RegisterDeviceRequest/empty", RegisterDeviceRequest{},
          R"({"publicKey":"","hostname":"","os":"","issuedAt":"$Z"})"));
  // With kT3 the issue time must keep its +08:00 offset and all nine digits; a conversion to UTC
  // would change the text.
  add(Row("RegisterDeviceRequest/full",
          RegisterDeviceRequest{"K1=", "h1", "linux", {"tag:a", "tag:b"}, "1.2.3", "MK=", "PROOF", kT3},
          R"({"publicKey":"K1=","hostname":"h1","os":"linux","tags":["tag:a","tag:b"],"version":"1.2.3",)"
          R"("machineKey":"MK=","machineKeyProof":"PROOF","issuedAt":"$T3"})"));
  add(Row("ClientCertBundle/empty", ClientCertBundle{}, R"({"certPem":"","keyPem":"","caPem":"","notAfter":"$Z"})"));
  add(Row("ClientCertBundle/full", FullBundle(), kFullBundle));
  // The temporary string lives until the end of this statement, and Row copies the text through
  // Fill, so passing its c_str is enough.
  add(Row("RegisterDeviceResponse/empty", RegisterDeviceResponse{},
          (std::string(kEmptyDevice) + R"(,"refreshExpiresAt":"$Z"})").c_str()));
  {
    RegisterDeviceResponse r;
    // Assigns just the Device part of the derived record; the members added by the registration
    // are set one by one after it.
    static_cast<Device&>(r) = SmallDevice();
    r.ClientCert = FullBundle();
    r.OverlayCIDR = "10.168.0.0/16";
    r.OverlayV6Prefix = "fd5e:9a2c:4b71:1::/64";
    r.RefreshToken = "r2";
    r.RefreshExpiresAt = kT2;
    // Starts from the open kSmallDevice text, so the final brace of the last piece closes the
    // whole record.
    static const std::string json = std::string(kSmallDevice) + R"(,"clientCert":)" + kFullBundle +
                                    R"(,"overlayCIDR":"10.168.0.0/16","overlayV6Prefix":"fd5e:9a2c:4b71:1::/64",)"
                                    R"("refreshToken":"r2","refreshExpiresAt":"$T2"})";
    add(Row("RegisterDeviceResponse/full", r, json.c_str()));
  }
  add(Row("RegisterDeviceWithKeyRequest/empty", RegisterDeviceWithKeyRequest{},
          R"({"authKey":"","publicKey":"","hostname":"","os":"","issuedAt":"$Z"})"));
  add(Row("RegisterDeviceWithKeyRequest/full",
          RegisterDeviceWithKeyRequest{"kvauth_x", "K1=", "h1", "linux", "1.2.3", "MK=", "PROOF", kT1},
          R"({"authKey":"kvauth_x","publicKey":"K1=","hostname":"h1","os":"linux","version":"1.2.3",)"
          R"("machineKey":"MK=","machineKeyProof":"PROOF","issuedAt":"$T1"})"));
  {
    // Of the two closing braces the first ends the nested device and the second the reply.
    static const std::string json = R"({"token":"","expiresAt":"$Z","accountId":"","refreshExpiresAt":"$Z","device":)" +
                                    std::string(kEmptyDevice) + "}}";
    add(Row("RegisterDeviceWithKeyResponse/empty", RegisterDeviceWithKeyResponse{}, json.c_str()));
  }
  {
    RegisterDeviceWithKeyResponse r;
    // MustChangePassword is false here, so its key is missing from the text although the rest of
    // the token is filled.
    static_cast<AuthToken&>(r) = AuthToken{"a.b.c", kT1, "acct-1", false, "r1", kT2};
    r.Device = SmallDevice();
    r.ClientCert = FullBundle();
    r.OverlayCIDR = "10.168.0.0/16";
    r.OverlayV6Prefix = "fd5e:9a2c:4b71:1::/64";
    // The brace before clientCert closes the device, which puts the certificate and overlay keys
    // at the top level beside the token's.
    static const std::string json =
        R"({"token":"a.b.c","expiresAt":"$T1","accountId":"acct-1","refreshToken":"r1","refreshExpiresAt":"$T2",)"
        R"("device":)" +
        std::string(kSmallDevice) + R"(},"clientCert":)" + kFullBundle +
        R"(,"overlayCIDR":"10.168.0.0/16","overlayV6Prefix":"fd5e:9a2c:4b71:1::/64"})";
    add(Row("RegisterDeviceWithKeyResponse/full", r, json.c_str()));
  }
  // Only the time remains, since the machine key and its proof are both omitted when empty.
  add(Row("RenewCertRequest/empty", RenewCertRequest{}, R"({"issuedAt":"0001-01-01T00:00:00Z"})"));
  add(Row("RenewCertRequest/full", RenewCertRequest{"MK=", "PROOF", kT2},
          R"({"machineKey":"MK=","machineKeyProof":"PROOF","issuedAt":"$T2"})"));
  add(Row("RenewCertResponse/empty", RenewCertResponse{},
          R"({"clientCert":{"certPem":"","keyPem":"","caPem":"","notAfter":"$Z"}})"));
  add(Row("RenewCertResponse/full", RenewCertResponse{FullBundle()},
          (std::string(R"({"clientCert":)") + kFullBundle + "}").c_str()));
  // The same three members as in a certificate renewal, but here the empty strings must be
  // written.
  add(Row("PurgeMyDeviceRequest/empty", PurgeMyDeviceRequest{},
          R"({"machineKey":"","machineKeyProof":"","issuedAt":"$Z"})"));
  add(Row("PurgeMyDeviceRequest/full", PurgeMyDeviceRequest{"MK=", "PROOF", kT2},
          R"({"machineKey":"MK=","machineKeyProof":"PROOF","issuedAt":"$T2"})"));

  add(Row("Device/empty", Device{}, (std::string(kEmptyDevice) + "}").c_str()));
  {
    // The server-side fields are never written, even when set.
    Device withServerFields = FullDevice();
    withServerFields.ApprovedRoutes = {"10.0.0.0/8"};
    withServerFields.AppliedVIP = "10.168.9.9";
    withServerFields.Note = "note";
    withServerFields.OnlineSinceAt = kT1;
    withServerFields.IsManagementServer = true;
    // The written record has server-side members that the text lacks, so the expected decode is a
    // plain FullDevice. The optional is spelled out because T is deduced from this argument too,
    // and a bare Device would not match.
    add(Row("Device/full", withServerFields, kFullDevice, std::optional<Device>(FullDevice())));
  }
  add(Row("SplitDNSRule/empty", SplitDNSRule{}, R"({"domainSuffix":"","dnsServerIP":""})"));
  add(Row("LocalEndpointInfo/empty", LocalEndpointInfo{}, R"({"addr":""})"));
  add(Row("LocalEndpointInfo/full", LocalEndpointInfo{"192.168.1.5:51820", "wlan0", "wifi"},
          R"({"addr":"192.168.1.5:51820","adapter":"wlan0","kind":"wifi"})"));
  add(Row("DiagRequest/empty", DiagRequest{}, R"({"id":"","action":""})"));
  // Params is given as JSON text and must appear as a nested object without quotes or escapes,
  // then come back as the same text.
  add(Row("DiagRequest/full", DiagRequest{"d1", "traceroute", {R"({"target":"10.168.0.2","maxHops":8})"}},
          R"({"id":"d1","action":"traceroute","params":{"target":"10.168.0.2","maxHops":8}})"));
  // An empty peer list is written as null, and the unset Writable leaves no key.
  add(Row("PeerList/empty", PeerList{}, R"({"version":"","peers":null})"));
  {
    PeerList l;
    l.Version = "7";
    l.Peers = {SmallDevice()};
    l.ACLApplied = true;
    // The empty braces stand for a request without params, so its text ends after the action.
    l.PendingDiag = {{"d1", "nat_type", {}}};
    l.CoordServers = {"https://c1.example", "http://c2.example:8080"};
    // An explicit false must be written, in contrast to the missing key in PeerList/empty.
    l.Writable = false;
    static const std::string json =
        R"({"version":"7","peers":[)" + std::string(kSmallDevice) +
        R"(}],"aclApplied":true,"pendingDiag":[{"id":"d1","action":"nat_type"}],)"
        R"("coordServers":["https://c1.example","http://c2.example:8080"],"writable":false})";
    add(Row("PeerList/full", l, json.c_str()));
  }
  add(Row("TracerouteParams/empty", TracerouteParams{}, R"({"target":""})"));
  add(Row("TracerouteParams/full", TracerouteParams{"example.com", 30, "relay"},
          R"({"target":"example.com","maxHops":30,"path":"relay"})"));
  // Port has no omit flag and is written as 0, while tls, dialHost and dialPort disappear.
  add(Row("DerpRegion/empty", DerpRegion{}, R"({"regionId":"","regionName":"","hostname":"","port":0})"));
  add(Row("DerpRegion/full", DerpRegion{"1", "Tokyo", "derp1.example", 443, true, "198.18.0.7", 8443},
          R"({"regionId":"1","regionName":"Tokyo","hostname":"derp1.example","port":443,"tls":true,)"
          R"("dialHost":"198.18.0.7","dialPort":8443})"));

  add(Row("EndpointReport/empty", EndpointReport{}, R"({"endpoints":null})"));
  add(Row(
      "EndpointReport/full",
      EndpointReport{
          {"198.18.0.1:51820"}, "198.18.0.1:40000", {"192.168.1.5:51820"}, {{"192.168.1.5:51820", "eth0", "ethernet"}}},
      R"({"endpoints":["198.18.0.1:51820"],"observedEndpoint":"198.18.0.1:40000",)"
      R"("localEndpoints":["192.168.1.5:51820"],)"
      R"("localEndpointsInfo":[{"addr":"192.168.1.5:51820","adapter":"eth0","kind":"ethernet"}]})"));
  add(Row("LinkStatus/empty", LinkStatus{},
          R"({"peerPublicKey":"","mode":"","lastHandshake":"$Z","rxBytes":0,"txBytes":0})"));
  add(Row("LinkStatus/full", FullLink(), kFullLink));
  // An empty list is [] in this record, where EndpointReport and DiagResultReport expect null.
  add(Row("LinkStatusReport/empty", LinkStatusReport{}, R"({"links":[]})"));
  // relayHealthy is false and still expected, though LinkStatusReport/empty lacks the key, so
  // unset and false must differ here as well.
  add(Row("LinkStatusReport/full", LinkStatusReport{{FullLink()}, false, 2},
          (std::string(R"({"links":[)") + kFullLink + R"(],"relayHealthy":false,"relayWedged":2})").c_str()));
  add(Row("DiagResult/empty", DiagResult{}, R"({"requestId":"","action":"","output":"","completedAt":"$Z"})"));
  // The output is itself JSON but travels as a string, so its quotes are escaped, unlike the raw
  // params of a DiagRequest.
  add(Row("DiagResult/full", DiagResult{"d1", "nat_type", "{\"type\":\"cone\"}", "partial", kT1},
          R"({"requestId":"d1","action":"nat_type","output":"{\"type\":\"cone\"}","error":"partial",)"
          R"("completedAt":"$T1"})"));
  add(Row("DiagResultReport/empty", DiagResultReport{}, R"({"results":null})"));
  add(Row("DiagResultReport/full", DiagResultReport{{DiagResult{"d1", "wg_peers", "ok", "", kT1}}},
          R"({"results":[{"requestId":"d1","action":"wg_peers","output":"ok","completedAt":"$T1"}]})"));
  // Zero numbers and false flags are written in a peer sample; only the empty endpoint is left
  // out.
  add(Row("DisconnectPeerSample/empty", DisconnectPeerSample{},
          R"({"peerPublicKey":"","probeOk":false,"probeRttMs":0,"wgHandshakeAgeSec":0,"rxDelta":0,"txDelta":0,)"
          R"("endpointChanged":false,"mode":""})"));
  add(Row("DisconnectSample/empty", DisconnectSample{},
          R"({"ts":"$Z","coordReachable":false,"derpConnected":false,"goroutines":0,"hostLoad1":0,)"
          R"("hostLoadOk":false,"peers":null})"));
  add(Row("DisconnectSample/full", FullSample(), kFullSample));
  // An episode that has not ended carries no endedAt key, while an unset startedAt appears as the
  // zero time.
  add(Row("DisconnectEpisode/empty", DisconnectEpisode{},
          R"({"id":"","subject":"","startedAt":"$Z","durationSec":0,"recovered":false,"trigger":"","samples":null})"));
  {
    // The duration is written as given and not worked out from the times: kT1 and kT2 lie 0.958 s
    // apart and the row says 1.
    DisconnectEpisode e{"dev-1|peer:K2=|2026", "peer:K2=",  "K2=",         kT1, kT2, 1, true,
                        "probe_fail",          "handshake", {FullSample()}};
    // The markers stay unexpanded in this string, so it can be reused inside the report below; Row
    // expands its own copy each time.
    static const std::string json =
        R"({"id":"dev-1|peer:K2=|2026","subject":"peer:K2=","peerPublicKey":"K2=","startedAt":"$T1",)"
        R"("endedAt":"$T2","durationSec":1,"recovered":true,"trigger":"probe_fail","recoveryNote":"handshake",)"
        R"("samples":[)" +
        std::string(kFullSample) + "]}";
    add(Row("DisconnectEpisode/full", e, json.c_str()));
    static const std::string report = R"({"episodes":[)" + json.substr(0, json.size()) + "]}";
    add(Row("DisconnectReport/full", DisconnectReport{{e}}, report.c_str()));
  }
  add(Row("DisconnectReport/empty", DisconnectReport{}, R"({"episodes":null})"));
  // The times of this record are plain strings, so an unset started_at is "" and not the zero
  // time. Its keys use underscores.
  add(Row("UpgradeResultReport/empty", UpgradeResultReport{}, R"({"state":"","target":"","started_at":""})"));
  add(Row("UpgradeResultReport/full",
          UpgradeResultReport{"failed", "1.4.0", "health gate", "2026-03-07T01:05:03Z", "2026-03-07T01:06:03Z"},
          R"({"state":"failed","target":"1.4.0","error":"health gate","started_at":"2026-03-07T01:05:03Z",)"
          R"("finished_at":"2026-03-07T01:06:03Z"})"));
  // False is written out, which lets a request say explicitly that key expiry is not disabled.
  add(Row("KeyExpiryRequest/empty", KeyExpiryRequest{}, R"({"disabled":false})"));
  add(Row("KeyExpiryRequest/full", KeyExpiryRequest{true}, R"({"disabled":true})"));
  add(Row("UpdateExitNodeRequest/empty", UpdateExitNodeRequest{}, R"({"isExitNodeCandidate":false})"));
  add(Row("UpdateDNSForwarderRequest/empty", UpdateDNSForwarderRequest{}, R"({"active":false})"));
  // An empty route list is sent as null, not as [] and not as a missing key.
  add(Row("UpdateAdvertisedRoutesRequest/empty", UpdateAdvertisedRoutesRequest{}, R"({"routes":null})"));
  add(Row("UpdateAdvertisedRoutesRequest/full", UpdateAdvertisedRoutesRequest{{"10.0.0.0/8", "fd00::/64"}},
          R"({"routes":["10.0.0.0/8","fd00::/64"]})"));

  add(Row("AuthKey/empty", AuthKey{},
          R"({"keyId":"","accountId":"","reusable":false,"tags":null,"expiresAt":"$Z","createdAt":"$Z"})"));
  // The four times are positional: expiry kT2, creation kT1, first use kT1 and revocation kT2. The
  // create reply below reuses the same key.
  AuthKey key{"ABCDEFabcdef", "acct-1", true, {"tag:ci"}, kT2, kT1, kT1, "dev-1", kT2};
  // Left without its closing brace so that the create reply can append the key text after the
  // listing fields.
  constexpr const char* kFullKey =
      R"({"keyId":"ABCDEFabcdef","accountId":"acct-1","reusable":true,"tags":["tag:ci"],"expiresAt":"$T2",)"
      R"("createdAt":"$T1","usedAt":"$T1","usedByDeviceId":"dev-1","revokedAt":"$T2")";
  add(Row("AuthKey/full", key, (std::string(kFullKey) + "}").c_str()));
  // A lifetime of 0 is written, while the empty tags are dropped, unlike in AuthKey, where they
  // become null.
  add(Row("AuthKeyCreateRequest/empty", AuthKeyCreateRequest{}, R"({"reusable":false,"expiresInSeconds":0})"));
  add(Row("AuthKeyCreateRequest/full", AuthKeyCreateRequest{true, 3600, {"tag:ci"}},
          R"({"reusable":true,"expiresInSeconds":3600,"tags":["tag:ci"]})"));
  add(Row("AuthKeyCreateResponse/empty", AuthKeyCreateResponse{},
          R"({"keyId":"","accountId":"","reusable":false,"tags":null,"expiresAt":"$Z","createdAt":"$Z","key":""})"));
  {
    AuthKeyCreateResponse r;
    static_cast<AuthKey&>(r) = key;
    // The 12 characters between the underscore and the dash are the KeyID of the embedded record,
    // ABCDEFabcdef.
    r.Key = "kvauth_ABCDEFabcdef-secret";
    add(Row("AuthKeyCreateResponse/full", r,
            (std::string(kFullKey) + R"(,"key":"kvauth_ABCDEFabcdef-secret"})").c_str()));
  }
  return rows;
}

// Runs each row both ways. Output is compared as exact text, so key order, spacing and escapes
// count.
TEST(ProtocolTest, GoldenJSON) {
  for (const GoldenRow& row : GoldenRows()) {
    SCOPED_TRACE(row.name);
    auto text = row.marshal();
    // This has to be an ASSERT because the next line dereferences the result; a failure here ends
    // the test before the later rows.
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, row.json);
    std::string why;
    // Decodes the expected text and not the text just produced, so reading is checked even where
    // writing went wrong.
    EXPECT_TRUE(row.roundTrip(row.json, &why)) << why;
  }
}

// Checks the three states of Writable: no key and null both leave it without a value, while false
// is a value of its own.
TEST(ProtocolTest, WritableAbsentNullAndFalseStayApart) {
  struct Case {
    const char* json;
    std::optional<bool> want;
  };
  for (const Case& c : {Case{R"({"version":"3","peers":[]})", std::nullopt},
                        Case{R"({"version":"3","peers":null,"writable":null})", std::nullopt},
                        Case{R"({"version":"3","peers":[],"writable":false})", false},
                        Case{R"({"version":"3","writable":true})", true}}) {
    SCOPED_TRACE(c.json);
    PeerList l;
    ASSERT_TRUE(base::json::Unmarshal(c.json, l).has_value());
    EXPECT_EQ(l.Writable, c.want);
    EXPECT_EQ(l.Version, "3");
    // The cases give peers as [], null and no key at all; each must leave an empty list.
    EXPECT_TRUE(l.Peers.empty());
  }
}

TEST(ProtocolTest, DeviceEndpointNullAndAbsentAreBothAbsent) {
  for (const char* json : {R"({"id":"d","endpoint":null})", R"({"id":"d"})"}) {
    // A new record for each text, so that a value from the previous one cannot hide a failure.
    Device d;
    ASSERT_TRUE(base::json::Unmarshal(json, d).has_value());
    EXPECT_FALSE(d.Endpoint.has_value()) << json;
  }
  // This record is kept across the two decodes below, so the second one starts with an endpoint
  // already set.
  Device d;
  ASSERT_TRUE(base::json::Unmarshal(R"({"endpoint":""})", d).has_value());
  // An empty string counts as a value and must not be folded into absent.
  EXPECT_EQ(d.Endpoint, std::optional<std::string>(""));
  // null clears a value held before.
  ASSERT_TRUE(base::json::Unmarshal(R"({"endpoint":null})", d).has_value());
  EXPECT_FALSE(d.Endpoint.has_value());
}

TEST(ProtocolTest, ReadersIgnoreUnknownKeysAndMatchKeysRegardlessOfCase) {
  // Mixes key spellings such as HostName and VIRTUALIP with a nested unknown object, which has to
  // be skipped as a whole for the keys after it to be read.
  const char* json =
      R"({"ID":"dev-9","HostName":"h9","VIRTUALIP":"10.168.0.9","isexitnodecandidate":true,)"
      R"("somethingNew":{"nested":[1,2,{"x":null}]},"note":"server side","approvedRoutes":["10.0.0.0/8"],)"
      R"("CreatedAt":"$T3","derpdialactual":{"1":"a:1"}})";
  Device d;
  // The pattern holds a time marker, so it goes through Fill before decoding.
  ASSERT_TRUE(base::json::Unmarshal(Fill(json), d).has_value());
  EXPECT_EQ(d.ID, "dev-9");
  EXPECT_EQ(d.Hostname, "h9");
  EXPECT_EQ(d.VirtualIP, "10.168.0.9");
  EXPECT_TRUE(d.IsExitNodeCandidate);
  EXPECT_EQ(d.CreatedAt, kT3);
  EXPECT_EQ(d.DerpDialActual.at("1"), "a:1");
  // Keys of fields that are never sent are unknown keys to the reader.
  EXPECT_EQ(d.Note, "");
  EXPECT_TRUE(d.ApprovedRoutes.empty());
}

// Checks that a value of the wrong kind makes the decode fail instead of leaving a default behind.
TEST(ProtocolTest, WrongTypeFailsTheDecode) {
  DerpRegion r;
  // The port is a quoted "443"; it must not be converted to a number.
  auto st = base::json::Unmarshal(R"({"regionId":"1","port":"443"})", r);
  ASSERT_FALSE(st.has_value());
  // Looks for the message as a substring, so whatever follows these words may change without
  // breaking the test.
  EXPECT_NE(st.error().text().find("json: cannot unmarshal string"), std::string::npos) << st.error().text();

  AuthToken t;
  // Here the JSON type is right, a string, but the text cannot be read as a time.
  EXPECT_FALSE(base::json::Unmarshal(R"({"token":"x","expiresAt":"yesterday"})", t).has_value());
}

TEST(ProtocolTest, DialAddr) {
  struct Case {
    DerpRegion region;
    std::string want;
  };
  // Each region lists ID, name, host, port, TLS flag, dial host and dial port. The cases cover no
  // override, a full one, each half alone, IPv6 hosts from either source, which need brackets, and
  // port 0, which is printed as it is.
  const Case cases[] = {
      {{"1", "r", "derp1.example", 443, false, "", 0}, "derp1.example:443"},
      {{"1", "r", "derp1.example", 443, false, "198.18.0.7", 8443}, "198.18.0.7:8443"},
      // An override counts only with both of its halves.
      {{"1", "r", "derp1.example", 443, false, "198.18.0.7", 0}, "derp1.example:443"},
      {{"1", "r", "derp1.example", 443, false, "", 8443}, "derp1.example:443"},
      {{"1", "r", "2001:db8::1", 443, false, "", 0}, "[2001:db8::1]:443"},
      {{"1", "r", "derp1.example", 443, false, "fd00::7", 3340}, "[fd00::7]:3340"},
      {{"1", "r", "derp1.example", 0, false, "", 0}, "derp1.example:0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.region.DialAddr(), c.want);
}

}  // namespace
}  // namespace kavri::protocol
