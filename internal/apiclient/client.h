// The coordination client: HTTP(S) and JSON to the coordination server,
// shared by every agent task and by the command-line tool.
//
// It holds the session (access token, refresh token, device ID) and a list
// of equivalent server base URLs with the index of the one that answered
// last. Requests go through one of two frames:
//   - the failover frame walks the server list from the active server,
//     skips a read-only standby for writes (non-GET answered 503
//     "standby_read_only"), remembers which server answered, and refreshes
//     the access token once after a 401 (one refresh in flight at a time);
//   - the explicit-token frame sends one request to the bootstrap URL with a
//     token the caller gives, and never refreshes.
// Redirects are never followed; a device or key ID placed in a path is
// escaped as one path segment.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/singleflight.h"
#include "internal/base/walltime.h"
#include "internal/httpx/client.h"
#include "internal/protocol/auth.h"
#include "internal/protocol/authkey.h"
#include "internal/protocol/derp.h"
#include "internal/protocol/device.h"
#include "internal/protocol/report.h"

namespace kavri::apiclient {

// The error of an answer with status 400 or above, and of a standby
// refusal. Read it from an error with base::As<APIError>(err).
struct APIError {
  int Status = 0;
  std::string Code;     // the error body's `code`, empty when there was none
  std::string Message;  // the error body's `message`

  // "coord %d: %s (%s)" with Status, Code and Message.
  std::string Text() const;
  // An error carrying this value, with Text() as its text.
  base::Error AsError() const;
};

// The error code of a read-only standby refusing a write.
inline constexpr std::string_view kStandbyReadOnly = "standby_read_only";

// Trust anchors and client certificate for NewWithTLS.
using TLSConfig = httpx::TlsClientConfig;

// What ProbePreferredWritable learnt about the first server of the list.
struct ProbeResult {
  bool Reached = false;          // the server answered with a 2xx
  std::optional<bool> Writable;  // absent when the server did not say
  base::Error Err;               // null on success
};

// Called when the refresh token is missing or rejected, with the reason
// ("refresh_missing", "refresh_invalid" or the server's code); it may
// restore the session and return success.
using FallbackFunc = std::function<base::Status(const std::string& reason)>;
// Called after every successful token refresh with the server's reply.
using TokenChangeFunc = std::function<void(const protocol::AuthToken&)>;

class Client {
 public:
  // A client with the default transport: 60 s per request, proxies from
  // the environment.
  static base::Result<std::shared_ptr<Client>> New(std::string baseURL);
  // The same with the given trust anchors and client certificate;
  // requests use HTTP/1.1.
  static base::Result<std::shared_ptr<Client>> NewWithTLS(std::string baseURL, TLSConfig tls);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- session and server list ----
  void SetToken(const std::string& t);
  // The refresh token changes only when `refresh` is not empty.
  void SetTokens(const std::string& access, const std::string& refresh);
  std::string Token() const;
  std::string AccessToken() const { return Token(); }
  std::string RefreshToken() const;
  // Empties access token, device ID and refresh token; the server list and
  // the hooks stay.
  void ClearSession();
  void SetDeviceID(const std::string& id);
  std::string DeviceID() const;
  void SetFallback(FallbackFunc f);
  void SetOnTokenChange(TokenChangeFunc f);
  // Requests waiting for a token refresh another request started (tests).
  size_t RefreshWaiters() const { return refreshFlight_.Waiting("refresh"); }
  // Stores a copy; when the active index falls outside the new list it
  // becomes 0 (and late answers of requests already under way no longer
  // move it).
  void SetEndpoints(const std::vector<std::string>& list);
  std::vector<std::string> Endpoints() const;
  // Makes the first server of the list the active one.
  void PreferPrimary();
  bool OnPreferred() const;
  // The base URL at the active index, or the bootstrap URL when the list is
  // empty.
  std::string ActiveBase() const;
  std::string ActiveEndpoint() const { return ActiveBase(); }
  const std::string& BaseURL() const { return baseURL_; }
  // Asks the first server of the list (GET /v1/peers, 35 s) whether it
  // accepts writes; never moves the active index.
  ProbeResult ProbePreferredWritable(const base::Context& ctx) const;

  // ---- operations ----
  base::Result<protocol::AuthToken> Login(const base::Context& ctx, const std::string& email,
                                          const std::string& password);
  base::Result<protocol::AuthToken> Register(const base::Context& ctx, const std::string& email,
                                             const std::string& password);
  base::Status ChangePassword(const base::Context& ctx, const std::string& token, const std::string& currentPassword,
                              const std::string& newPassword);
  // The operations whose reply may carry a client certificate also say,
  // through `answeredBy` when it is given, the base URL of the server whose
  // answer they return: a certificate bundle is trusted only from an
  // "https://" server.
  //
  // Enrolment with an auth key: bootstrap URL only, no Authorization header.
  base::Result<protocol::RegisterDeviceWithKeyResponse> RegisterDeviceWithKey(
      const base::Context& ctx, const std::string& authKey, const std::string& publicKey, const std::string& hostname,
      const std::string& os, const std::string& version, const std::string& machineKey,
      const std::string& machineKeyProof, base::Time issuedAt, std::string* answeredBy = nullptr);
  base::Result<protocol::Device> RegisterDevice(const base::Context& ctx, const protocol::RegisterDeviceRequest& req);
  base::Result<protocol::RegisterDeviceResponse> RegisterDeviceWithCert(const base::Context& ctx,
                                                                        const protocol::RegisterDeviceRequest& req,
                                                                        std::string* answeredBy = nullptr);
  base::Result<std::vector<protocol::Device>> ListDevices(const base::Context& ctx, const std::string& token);
  base::Status DeleteDevice(const base::Context& ctx, const std::string& token, const std::string& deviceID);
  base::Status RevokeDevice(const base::Context& ctx, const std::string& deviceID);
  // The peer-list poll; each query parameter is sent only when it has a
  // value (see PeersPath).
  base::Result<protocol::PeerList> ListPeers(const base::Context& ctx, const std::string& since, const std::string& vip,
                                             const std::string& home, bool failover,
                                             const std::map<std::string, std::string>& dialAddrs);
  base::Status ReportEndpoint(const base::Context& ctx, const std::string& deviceID, const std::string& endpoint,
                              const std::string& observedEndpoint, const std::vector<std::string>& localEndpoints,
                              const std::vector<protocol::LocalEndpointInfo>& localEndpointsInfo);
  base::Status ReportLinkStatus(const base::Context& ctx, const std::string& deviceID,
                                const std::vector<protocol::LinkStatus>& rows);
  base::Status ReportLinkStatusFull(const base::Context& ctx, const std::string& deviceID,
                                    const std::vector<protocol::LinkStatus>& rows, std::optional<bool> relayHealthy,
                                    int64_t relayWedged);
  base::Status ReportUpgradeResult(const base::Context& ctx, const std::string& deviceID,
                                   const protocol::UpgradeResultReport& report);
  base::Status ReportDisconnectEpisodes(const base::Context& ctx, const std::string& deviceID,
                                        const std::vector<protocol::DisconnectEpisode>& episodes);
  // The results are clamped to kDiagResultsLimit before sending.
  base::Status ReportDiagResults(const base::Context& ctx, const std::string& deviceID,
                                 std::vector<protocol::DiagResult> results);
  base::Status SetDeviceKeyExpiry(const base::Context& ctx, const std::string& deviceID, bool disabled);
  base::Result<protocol::Device> UpdateExitNode(const base::Context& ctx, const std::string& deviceID, bool candidate);
  base::Result<protocol::Device> UpdateAdvertisedRoutes(const base::Context& ctx, const std::string& deviceID,
                                                        const std::vector<std::string>& routes);
  base::Result<protocol::Device> UpdateDNSForwarder(const base::Context& ctx, const std::string& deviceID, bool active);
  base::Result<protocol::RenewCertResponse> RenewCert(const base::Context& ctx, const std::string& machineKey,
                                                      const std::string& machineKeyProof, base::Time issuedAt,
                                                      std::string* answeredBy = nullptr);
  base::Status Detach(const base::Context& ctx);
  base::Status PurgeMyDevice(const base::Context& ctx, const std::string& token, const std::string& machineKey,
                             const std::string& machineKeyProof, base::Time issuedAt);
  base::Result<std::vector<protocol::DerpRegion>> ListDerpRegions(const base::Context& ctx);
  base::Result<protocol::AuthKeyCreateResponse> CreateAuthKey(const base::Context& ctx, const std::string& token,
                                                              bool reusable, int64_t expiresInSeconds,
                                                              const std::vector<std::string>& tags);
  base::Result<std::vector<protocol::AuthKey>> ListAuthKeys(const base::Context& ctx, const std::string& token);
  base::Status RevokeAuthKey(const base::Context& ctx, const std::string& token, const std::string& keyID);

 private:
  Client(std::string baseURL, std::shared_ptr<httpx::Client> http);

  // How a frame hands the body of a used response to the caller's record.
  using Decoder = std::function<base::Status(std::string_view body)>;
  struct Snapshot;
  struct Used;

  Snapshot orderedBases() const;
  base::Result<httpx::Response> attempt(const base::Context& ctx, const std::string& base, const std::string& method,
                                        const std::string& path, const std::optional<std::string>& body,
                                        std::string* sentToken) const;
  base::Status finish(Used& used, const Decoder& decode) const;

  // The failover frame; `answeredBy` (when given) receives the base URL
  // whose answer is returned.
  base::Status doJSONRaw(const base::Context& ctx, const std::string& method, const std::string& path,
                         const std::optional<std::string>& body, const Decoder& decode,
                         std::string* answeredBy = nullptr);
  // The explicit-token frame.
  base::Status doJSONWithTokenRaw(const base::Context& ctx, const std::string& method, const std::string& path,
                                  const std::string& token, std::optional<std::string> body,
                                  const Decoder& decode) const;

  template <typename Body, typename Result>
  base::Status doJSON(const base::Context& ctx, const std::string& method, const std::string& path, const Body* body,
                      Result* result, std::string* answeredBy = nullptr);
  template <typename Body, typename Result>
  base::Status doJSONWithToken(const base::Context& ctx, const std::string& method, const std::string& path,
                               const std::string& token, const Body* body, Result* result) const;

  // Refreshes the access token after a 401 on a request that carried
  // sentToken. A refresh started once another one has already replaced that
  // token is skipped, so concurrent 401s cost one refresh even when one of
  // them arrives just after the shared refresh ended.
  base::Status refresh(const base::Context& ctx, const std::string& sentToken);
  base::Status doRefresh(const base::Context& ctx);
  base::Status fallbackFor(const std::string& reason);

  const std::string baseURL_;
  const std::shared_ptr<httpx::Client> http_;

  mutable std::shared_mutex mu_;
  std::string token_;                   // guarded by mu_
  std::string deviceID_;                // guarded by mu_
  std::string refreshToken_;            // guarded by mu_
  std::vector<std::string> endpoints_;  // guarded by mu_
  size_t activeIdx_ = 0;                // guarded by mu_
  uint64_t epoch_ = 0;                  // guarded by mu_
  FallbackFunc fallback_;               // guarded by mu_
  TokenChangeFunc onTokenChange_;       // guarded by mu_

  base::SingleFlight<void> refreshFlight_;
};

// The size limit of a diagnostic results report: 48 MiB.
inline constexpr size_t kDiagResultsLimit = 48u << 20;

// Cuts the longest outputs, keeping their tails behind the marker
// "...[truncated head]\n", until the marshalled report of the results is at
// most `limit` bytes.
void clampDiagResultsTo(std::vector<protocol::DiagResult>& results, size_t limit);

// "/v1/peers" with the peer-list query: since, vip and home when not empty,
// failover=1 when set, and dialaddr (the map's "key=value" entries sorted
// by key and joined by ",") when the map has entries; parameters in
// alphabetical order, standard URL encoding.
std::string PeersPath(const std::string& since, const std::string& vip, const std::string& home, bool failover,
                      const std::map<std::string, std::string>& dialAddrs);

// One path segment for an ID: escaped so that "/", "?", "#" and a segment
// of "." or ".." cannot change the request target.
std::string PathSegment(std::string_view id);

}  // namespace kavri::apiclient
