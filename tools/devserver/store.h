// The in-memory state of the development coordination server: accounts,
// sessions, devices, auth keys, relay regions and what devices reported.
// Several servers may share one store (a primary and its standbys).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/walltime.h"
#include "internal/protocol/auth.h"
#include "internal/protocol/authkey.h"
#include "internal/protocol/derp.h"
#include "internal/protocol/device.h"
#include "internal/protocol/report.h"

namespace kavri::devserver {

using namespace std::chrono_literals;

// An HTTP error answer: the status and the {"code","message"} body.
struct Fault {
  int status = 500;
  std::string code;
  std::string message;
};

template <typename T>
using Answer = std::expected<T, Fault>;

// Compares two secrets in time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b);

// Who sent a request: the account of its bearer token and the device the
// token was issued to (empty for an account-level login).
struct Session {
  std::string accountID;
  std::string deviceID;
};

// The query of a peer-list poll, as the device sent it.
struct PeerQuery {
  std::string since;
  std::string vip;
  std::string home;
  bool failover = false;
  std::map<std::string, std::string> dialAddrs;
};

// What a device has reported, kept for tests to inspect.
struct DeviceReports {
  std::optional<protocol::EndpointReport> endpoint;
  std::optional<protocol::LinkStatusReport> linkStatus;
  std::vector<protocol::UpgradeResultReport> upgradeResults;
  std::vector<protocol::DisconnectEpisode> episodes;
  std::vector<protocol::DiagResult> diagResults;
};

// A device's path settings as an operator sets them: the public endpoint
// it is known by, whether that endpoint is static, and its link policy
// ("relay-only", "direct-only" or empty) with the region a relay-only
// policy names.
struct DevicePath {
  std::string publicEndpoint;
  bool staticEndpoint = false;
  std::string linkPolicy;
  std::string linkPolicyRegion;
};

struct StoreOptions {
  base::Duration accessTokenTTL = 1h;
  base::Duration refreshTokenTTL = 24h * 30;
  std::string overlayCIDR = "10.168.0.0/16";
  std::string overlayV6Prefix = "fd5e:9a2c:4b71:1::/64";
};

// The i-th of a run of made-up peers (for load runs): a key of its own, a
// hostname "extra-I" and an overlay address in the upper half of the default
// overlay (cycling after 32,768 peers), no endpoint.
protocol::Device SyntheticPeer(uint32_t i);

class Store {
 public:
  explicit Store(StoreOptions opts = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // ---- accounts and sessions ----
  Answer<protocol::AuthToken> Register(const std::string& email, const std::string& password);
  Answer<protocol::AuthToken> Login(const std::string& email, const std::string& password);
  // Rotates the refresh token: the reply carries a new one.
  Answer<protocol::AuthToken> Refresh(const std::string& refreshToken);
  // The session of a bearer token; 401 when unknown or expired.
  Answer<Session> Authenticate(const std::string& bearer) const;
  Answer<void> ChangePassword(const Session& s, const std::string& current, const std::string& next);

  // ---- devices ----
  // Registers the device (or updates the account's device with the same
  // tunnel public key) and binds a new refresh token to it.
  Answer<protocol::RegisterDeviceResponse> RegisterDevice(const Session& s, const protocol::RegisterDeviceRequest& req);
  Answer<protocol::RegisterDeviceWithKeyResponse> RegisterDeviceWithKey(
      const protocol::RegisterDeviceWithKeyRequest& req);
  Answer<std::vector<protocol::Device>> ListDevices(const Session& s) const;
  Answer<void> DeleteDevice(const Session& s, const std::string& id);
  Answer<void> RevokeDevice(const Session& s, const std::string& id);
  Answer<void> Detach(const Session& s, const std::string& deviceID);
  Answer<void> Purge(const Session& s, const protocol::PurgeMyDeviceRequest& req);
  // A fresh token pair for the device a client certificate was issued to;
  // 401 "device_revoked" when the device is gone.
  Answer<protocol::AuthToken> Rebootstrap(const std::string& deviceID);
  // The device whose client certificate may be renewed: the caller's own,
  // with a valid renewal proof from the machine key it registered with.
  Answer<protocol::Device> CheckRenewal(const Session& s, const std::string& deviceID,
                                        const protocol::RenewCertRequest& req);

  // The peer list of the session's account. When q.since names the current
  // version (and is not "0") the call waits until the list changes, `wait`
  // passes or ctx ends, then answers with the list as it is.
  Answer<protocol::PeerList> Peers(const base::Context& ctx, const Session& s, const std::string& deviceID,
                                   const PeerQuery& q, base::Duration wait);

  Answer<void> ReportEndpoint(const Session& s, const std::string& id, const protocol::EndpointReport& r);
  Answer<void> ReportLinkStatus(const Session& s, const std::string& id, const protocol::LinkStatusReport& r);
  Answer<void> ReportUpgradeResult(const Session& s, const std::string& id, const protocol::UpgradeResultReport& r);
  Answer<void> ReportDisconnectEpisodes(const Session& s, const std::string& id, const protocol::DisconnectReport& r);
  // Stores the results and drops the pending requests they answer.
  Answer<void> ReportDiagResults(const Session& s, const std::string& id, const protocol::DiagResultReport& r);
  Answer<void> SetKeyExpiry(const Session& s, const std::string& id, bool disabled);
  Answer<protocol::Device> UpdateExitNode(const Session& s, const std::string& id, bool candidate);
  Answer<protocol::Device> UpdateAdvertisedRoutes(const Session& s, const std::string& id,
                                                  const std::vector<std::string>& routes);
  Answer<protocol::Device> UpdateDNSForwarder(const Session& s, const std::string& id, bool active);

  // ---- auth keys ----
  Answer<protocol::AuthKeyCreateResponse> CreateAuthKey(const Session& s, const protocol::AuthKeyCreateRequest& req);
  Answer<std::vector<protocol::AuthKey>> ListAuthKeys(const Session& s) const;
  Answer<void> RevokeAuthKey(const Session& s, const std::string& keyID);

  // ---- relay regions ----
  std::vector<protocol::DerpRegion> Regions() const;
  void SetRegions(std::vector<protocol::DerpRegion> regions);

  // ---- for tests ----
  // The account's logins answer mustChangePassword until its password is
  // changed; false when there is no such account.
  bool RequirePasswordChange(const std::string& email);
  // Makes every access token issued so far invalid (401 "token_expired").
  void ExpireAccessTokens();
  // Queues a diagnostic or control request for the device's next peer list
  // and returns it as queued: a request without an ID gets a fresh one
  // ("diag-N"). False (nullopt) when there is no such device.
  std::optional<protocol::DiagRequest> QueueDiag(const std::string& deviceID, protocol::DiagRequest req);
  // The diagnostic and control results the device reported, oldest first;
  // only those answering requestID when it is not empty. With a positive
  // `wait` and nothing to show yet, waits until a result arrives, `wait`
  // passes or ctx ends. 404 when there is no such device.
  Answer<std::vector<protocol::DiagResult>> DiagResults(const base::Context& ctx, const std::string& deviceID,
                                                        const std::string& requestID, base::Duration wait);
  // Every device of every account.
  std::vector<protocol::Device> AllDevices() const;
  std::optional<protocol::Device> Device(const std::string& id) const;
  // Sets the device's path settings; a change bumps its account's peer-list
  // version. False when there is no such device.
  bool SetDevicePath(const std::string& id, const DevicePath& path);
  // Sets the split-DNS rules the device's own record carries in the peer
  // list; a change bumps its account's peer-list version. False when there
  // is no such device.
  bool SetSplitDNSRules(const std::string& id, const std::vector<protocol::SplitDNSRule>& rules);
  DeviceReports Reports(const std::string& id) const;
  // The current peer-list version of the account ("" when unknown).
  std::string Version(const std::string& accountID) const;
  // Rewrites every peer list before it is served, as a server with a bad
  // or very large list would send it; null serves the lists as they are.
  // Setting it bumps every account's version so that polls see the change.
  using PeerListRewrite = std::function<void(protocol::PeerList&)>;
  void SetPeerListRewrite(PeerListRewrite fn);

 private:
  struct Account;
  struct DeviceRow;
  struct KeyRow;
  struct Grant;

  protocol::AuthToken issueTokensLocked(const std::string& accountID, const std::string& deviceID);
  Answer<DeviceRow*> ownedDeviceLocked(const Session& s, const std::string& id);
  DeviceRow& createDeviceLocked(const std::string& accountID, const std::string& publicKey);
  void bumpLocked(const std::string& accountID);
  protocol::PeerList peerListLocked(const std::string& accountID, const std::string& deviceID) const;

  const StoreOptions opts_;
  const std::string tokenSecret_;  // signs the access tokens

  mutable std::mutex mu_;
  std::condition_variable changed_;  // a peer list changed, results arrived, or a waiter's ctx ended
  std::map<std::string, Account> accountsByEmail_;
  std::map<std::string, std::string> emailByAccount_;
  std::map<std::string, Grant> accessTokens_;
  std::map<std::string, Grant> refreshTokens_;
  std::map<std::string, DeviceRow> devices_;  // by device ID
  std::map<std::string, KeyRow> authKeys_;    // by key ID
  std::map<std::string, uint64_t> versions_;  // by account ID
  std::vector<protocol::DerpRegion> regions_;
  PeerListRewrite rewrite_;  // guarded by mu_
  uint64_t nextID_ = 1;
  uint32_t nextHost_ = 1;
};

}  // namespace kavri::devserver
