/*
 * Keeps the accounts, tokens, devices, auth keys and reports of the development coordination
 * server in memory and answers the calls made on them, turning refusals into Faults that carry an
 * HTTP status and a code. Callers log in or register for a token pair, turn the access token into
 * a Session with Authenticate, and pass that Session to the account-scoped calls. One mutex guards
 * the shared maps, and helpers ending in Locked expect the caller to hold it. Each account has a
 * version number: a change its peers should see goes through bumpLocked, which raises the number
 * and wakes the long polls waiting in Peers and DiagResults.
 */
#include "tools/devserver/store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/crypto/authkey.h"
#include "internal/crypto/key.h"
#include "internal/machinekey/machinekey.h"

namespace kavri::devserver {

namespace json = base::json;

namespace {

// The result holds raw bytes and may contain NULs, so it must be handled by its length, not as a C
// string.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string randomToken(size_t n) { return base::Base64Encode(randomBytes(n), base::Base64::kRawURL); }

// Gives the 32 raw digest bytes, not hex; stored hashes are compared in this form.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hashPassword(const std::string& salt, const std::string& password) { return sha256(salt + password); }

// The claims of an access token; the agent reads `sub` as the account ID.
struct Claims {
  std::string Sub;
  // Unix seconds.
  int64_t Exp = 0;
  // Random per token: two tokens issued to one account within the same second would otherwise have
  // identical text and share one entry in accessTokens_.
  std::string Jti;
  static json::Fields<Claims> JsonFields() {
    return {{"sub", &Claims::Sub}, {"exp", &Claims::Exp}, {"jti", &Claims::Jti}};
  }
};

// A token of three dot-separated parts in the signed-token layout: header,
// claims and an HMAC-SHA256 signature, each URL-safe base64 without padding.
std::string signedToken(const std::string& secret, const Claims& claims) {
  const std::string header =
      base::Base64Encode(std::string_view(R"({"alg":"HS256","typ":"JWT"})"), base::Base64::kRawURL);
  const std::string body = base::Base64Encode(json::Marshal(claims).value_or("{}"), base::Base64::kRawURL);
  // The signature covers the encoded text including the dot, so both parts must be encoded before
  // the HMAC is taken.
  const std::string signingInput = header + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &len);
  return signingInput + "." +
         base::Base64Encode(std::string_view(reinterpret_cast<char*>(mac), len), base::Base64::kRawURL);
}

const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string randomAlnum(size_t n) {
  std::string out;
  // sizeof counts the terminating NUL, so one is subtracted to draw an index from 0 to 61.
  // randombytes_uniform keeps the 62 characters equally likely, which a plain remainder would not.
  for (size_t i = 0; i < n; i++) out += kAlnum[randombytes_uniform(sizeof(kAlnum) - 1)];
  return out;
}

Fault unauthorized(std::string code, std::string message) { return Fault{401, std::move(code), std::move(message)}; }
Fault notFound(const std::string& what) { return Fault{404, "not_found", what + " not found"}; }
Fault badRequest(std::string code, std::string message) { return Fault{400, std::move(code), std::move(message)}; }

// Checks a machine-key proof when one is given; a request without a
// machine key carries no proof to check.
std::optional<Fault> checkProof(const std::string& machineKey, const std::string& proof, const std::string& binding,
                                const std::string& tunnelKey, base::Time issuedAt) {
  // Only a request lacking both fields skips the check. A proof sent without a key goes on and
  // fails the size test below as bad_machine_key.
  if (machineKey.empty() && proof.empty()) return std::nullopt;
  auto pub = base::Base64Decode(machineKey);
  if (!pub || pub->size() != machinekey::kPublicKeySize) {
    return badRequest("bad_machine_key", "machineKey is not a 32-byte key in standard base64");
  }
  // The payload is rebuilt from the request's own fields plus the binding chosen by the calling
  // method, so a proof signed for one account, auth key or purpose does not verify for another.
  const std::string payload = machinekey::ProofPayload(machineKey, binding, tunnelKey, issuedAt);
  if (!machinekey::Verify(*pub, payload, proof)) {
    return Fault{403, "bad_machine_proof", "machine key proof does not verify"};
  }
  return std::nullopt;
}

}  // namespace

struct Store::Account {
  std::string id;
  std::string email;
  std::string salt;
  std::string passwordHash;
  // Copied into each token pair issued for the account; set by RequirePasswordChange and cleared
  // by a successful ChangePassword.
  bool mustChangePassword = false;
};

// What an access or refresh token stands for. Both token maps hold these, keyed by the token text.
struct Store::Grant {
  std::string accountID;
  // Empty for tokens from Register and Login, which belong to the account and not to a device.
  std::string deviceID;
  base::Time expires;
  bool expired = false;  // set by ExpireAccessTokens
};

// A device as the store sees it. Only dev goes into peer lists; the machine key and the reports
// stay on the server side.
struct Store::DeviceRow {
  protocol::Device dev;
  // Base64 text as sent at registration; empty when the device never gave one.
  std::string machineKey;
  DeviceReports reports;
  // Requests the device has not answered yet; ReportDiagResults removes them by ID.
  std::vector<protocol::DiagRequest> pendingDiag;
};

struct Store::KeyRow {
  protocol::AuthKey key;
  // SHA-256 of the secret part. The secret itself is not stored, so the full key cannot be shown
  // again after CreateAuthKey.
  std::string secretHash;
};

// Compares without stopping at the first differing byte, so the time taken does not tell how much
// of a guess was right. Lengths are compared openly; CRYPTO_memcmp needs equal sizes.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Store::Store(StoreOptions opts) : opts_(std::move(opts)), tokenSecret_(randomBytes(32)) {
  if (sodium_init() < 0) std::abort();
}

Store::~Store() = default;

// ---------------------------------------------------------------------------
// Accounts and sessions

protocol::AuthToken Store::issueTokensLocked(const std::string& accountID, const std::string& deviceID) {
  const base::Time now = base::Time::Now().UTC();
  // Tokens past their expiry are of no use to anyone: forget them.
  std::erase_if(accessTokens_, [&](const auto& kv) { return kv.second.expires.Before(now); });
  std::erase_if(refreshTokens_, [&](const auto& kv) { return kv.second.expires.Before(now); });
  protocol::AuthToken t;
  t.AccountID = accountID;
  t.ExpiresAt = now.Add(opts_.accessTokenTTL);
  t.Token = signedToken(tokenSecret_, Claims{accountID, t.ExpiresAt.Unix(), base::HexEncode(randomBytes(8))});
  t.RefreshToken = randomToken(32);
  t.RefreshExpiresAt = now.Add(opts_.refreshTokenTTL);
  accessTokens_[t.Token] = Grant{accountID, deviceID, t.ExpiresAt};
  refreshTokens_[t.RefreshToken] = Grant{accountID, deviceID, t.RefreshExpiresAt};
  auto it = emailByAccount_.find(accountID);
  if (it != emailByAccount_.end()) t.MustChangePassword = accountsByEmail_[it->second].mustChangePassword;
  return t;
}

// Creates the account and logs it in at once. Emails are compared exactly as given, so a different
// letter case makes a different account.
Answer<protocol::AuthToken> Store::Register(const std::string& email, const std::string& password) {
  if (email.empty() || password.empty())
    return std::unexpected(badRequest("bad_request", "email and password are required"));
  std::lock_guard lk(mu_);
  if (accountsByEmail_.contains(email))
    return std::unexpected(Fault{409, "email_taken", "an account with this email exists"});
  Account a;
  // nextID_ is shared by accounts, devices and diagnostic requests, so a number is not reused
  // between them: after acct-1 the first device may be dev-2.
  a.id = fmt::format("acct-{}", nextID_++);
  a.email = email;
  a.salt = randomBytes(16);
  a.passwordHash = hashPassword(a.salt, password);
  emailByAccount_[a.id] = email;
  // Versions start at 1 because Peers treats "0" as a client that has no list yet.
  versions_[a.id] = 1;
  // Copied out first, since the next line moves the account and its id into the map.
  std::string id = a.id;
  accountsByEmail_.emplace(email, std::move(a));
  return issueTokensLocked(id, "");
}

Answer<protocol::AuthToken> Store::Login(const std::string& email, const std::string& password) {
  std::lock_guard lk(mu_);
  auto it = accountsByEmail_.find(email);
  // An unknown email and a wrong password get the same answer, so the reply does not tell which
  // emails have accounts.
  if (it == accountsByEmail_.end() || !SameSecret(hashPassword(it->second.salt, password), it->second.passwordHash)) {
    return std::unexpected(unauthorized("invalid_credentials", "wrong email or password"));
  }
  return issueTokensLocked(it->second.id, "");
}

// Trades a refresh token for a new pair bound to the same account and device. The access token
// issued with the old one is left to run out.
Answer<protocol::AuthToken> Store::Refresh(const std::string& refreshToken) {
  std::lock_guard lk(mu_);
  auto it = refreshTokens_.find(refreshToken);
  if (it == refreshTokens_.end()) return std::unexpected(unauthorized("refresh_invalid", "unknown refresh token"));
  // Copied because the erase below destroys the stored grant.
  Grant g = it->second;
  // Erased before the checks, so a refresh token works once whatever the outcome: sending the same
  // one twice gives a pair first and refresh_invalid the second time.
  refreshTokens_.erase(it);
  if (g.expires.Before(base::Time::Now())) {
    return std::unexpected(unauthorized("refresh_invalid", "refresh token expired"));
  }
  // Deleting a device leaves its tokens in the maps; this lookup, like the one in Authenticate, is
  // what makes them useless.
  if (!g.deviceID.empty() && !devices_.contains(g.deviceID)) {
    return std::unexpected(unauthorized("device_revoked", "the device was removed"));
  }
  return issueTokensLocked(g.accountID, g.deviceID);
}

// The order of the checks decides the code a client sees: an expired token of a removed device is
// answered token_expired, and only a live one device_revoked.
Answer<Session> Store::Authenticate(const std::string& bearer) const {
  std::lock_guard lk(mu_);
  auto it = accessTokens_.find(bearer);
  if (bearer.empty() || it == accessTokens_.end())
    return std::unexpected(unauthorized("token_invalid", "missing or unknown bearer token"));
  const Grant& g = it->second;
  if (g.expired || g.expires.Before(base::Time::Now())) {
    return std::unexpected(unauthorized("token_expired", "access token expired"));
  }
  if (!g.deviceID.empty() && !devices_.contains(g.deviceID)) {
    return std::unexpected(unauthorized("device_revoked", "the device was removed"));
  }
  // The device ID is empty for a login session; methods that fall back to s.deviceID then need the
  // device named explicitly.
  return Session{g.accountID, g.deviceID};
}

Answer<void> Store::ChangePassword(const Session& s, const std::string& current, const std::string& next) {
  if (next.empty()) return std::unexpected(badRequest("bad_request", "newPassword is required"));
  std::lock_guard lk(mu_);
  auto e = emailByAccount_.find(s.accountID);
  if (e == emailByAccount_.end()) return std::unexpected(notFound("account"));
  Account& a = accountsByEmail_[e->second];
  if (!SameSecret(hashPassword(a.salt, current), a.passwordHash)) {
    return std::unexpected(Fault{403, "invalid_credentials", "current password is wrong"});
  }
  // A fresh salt goes with the new hash, so setting the same password again still stores a
  // different hash.
  a.salt = randomBytes(16);
  a.passwordHash = hashPassword(a.salt, next);
  a.mustChangePassword = false;
  return {};
}

// False when no account has this email. Tokens already handed out keep working; the flag shows in
// the next pair issued.
bool Store::RequirePasswordChange(const std::string& email) {
  std::lock_guard lk(mu_);
  auto it = accountsByEmail_.find(email);
  if (it == accountsByEmail_.end()) return false;
  it->second.mustChangePassword = true;
  return true;
}

// ---------------------------------------------------------------------------
// Devices

void Store::bumpLocked(const std::string& accountID) {
  versions_[accountID]++;
  changed_.notify_all();
}

// Finds or creates the account's device for this public key, so registering again keeps the ID and
// virtual addresses. The same key under another account gives a separate device. The caller fills
// in the remaining fields and bumps the version; the reference may be used only while mu_ is held.
Store::DeviceRow& Store::createDeviceLocked(const std::string& accountID, const std::string& publicKey) {
  for (auto& [id, row] : devices_) {
    if (row.dev.AccountID == accountID && row.dev.PublicKey == publicKey) return row;
  }
  DeviceRow row;
  row.dev.ID = fmt::format("dev-{}", nextID_++);
  row.dev.AccountID = accountID;
  row.dev.PublicKey = publicKey;
  row.dev.CreatedAt = base::Time::Now().UTC();
  const uint32_t host = nextHost_++;
  row.dev.VirtualIP = fmt::format("10.168.{}.{}", (host >> 8) & 0xff, host & 0xff);
  row.dev.VirtualIPv6 = fmt::format("fd5e:9a2c:4b71:1::{:x}", host);
  std::string id = row.dev.ID;
  return devices_.emplace(id, std::move(row)).first->second;
}

// A device of another account is answered exactly like one that does not exist, so IDs cannot be
// probed across accounts. The pointer is good only while mu_ is held and the row is not erased.
Answer<Store::DeviceRow*> Store::ownedDeviceLocked(const Session& s, const std::string& id) {
  auto it = devices_.find(id);
  if (it == devices_.end() || it->second.dev.AccountID != s.accountID) return std::unexpected(notFound("device"));
  return &it->second;
}

Answer<protocol::RegisterDeviceResponse> Store::RegisterDevice(const Session& s,
                                                               const protocol::RegisterDeviceRequest& req) {
  if (auto k = crypto::ParsePublicKey(req.PublicKey); !k) {
    return std::unexpected(badRequest("bad_public_key", k.error().text()));
  }
  // Bound to the account ID and the tunnel key, so the proof cannot be reused for another account
  // or key. Checked before the lock is taken, since signature work needs no shared state.
  if (auto f = checkProof(req.MachineKey, req.MachineKeyProof, s.accountID, req.PublicKey, req.IssuedAt)) {
    return std::unexpected(*f);
  }
  std::lock_guard lk(mu_);
  DeviceRow& row = createDeviceLocked(s.accountID, req.PublicKey);
  row.dev.Hostname = req.Hostname;
  row.dev.OS = req.OS;
  row.dev.Tags = req.Tags;
  row.dev.Version = req.Version;
  // Registering again brings a detached device back.
  row.dev.DetachedAt.reset();
  // A later registration without a machine key leaves the stored one in place.
  if (!req.MachineKey.empty()) row.machineKey = req.MachineKey;
  bumpLocked(s.accountID);

  protocol::AuthToken t = issueTokensLocked(s.accountID, row.dev.ID);
  protocol::RegisterDeviceResponse out;
  // Fills only the Device part of the response, its base class; the other fields follow one by
  // one.
  static_cast<protocol::Device&>(out) = row.dev;
  out.OverlayCIDR = opts_.overlayCIDR;
  out.OverlayV6Prefix = opts_.overlayV6Prefix;
  out.RefreshToken = t.RefreshToken;
  out.RefreshExpiresAt = t.RefreshExpiresAt;
  // Only the refresh token is handed out here; the access token issued
  // with it is not.
  accessTokens_.erase(t.Token);
  return out;
}

// Registers a device without a session: the auth key decides the account and the tags. The reply
// therefore carries a full token pair, where RegisterDevice returns only the refresh token.
Answer<protocol::RegisterDeviceWithKeyResponse> Store::RegisterDeviceWithKey(
    const protocol::RegisterDeviceWithKeyRequest& req) {
  auto parsed = crypto::ParseAuthKey(req.AuthKey);
  if (!parsed) return std::unexpected(unauthorized("auth_key_invalid", parsed.error().text()));
  if (auto k = crypto::ParsePublicKey(req.PublicKey); !k) {
    return std::unexpected(badRequest("bad_public_key", k.error().text()));
  }
  // No account is known before the key is looked up, so the proof is bound to the enroll purpose
  // and the key ID.
  if (auto f = checkProof(req.MachineKey, req.MachineKeyProof, std::string(machinekey::kEnrollPurpose) + parsed->id,
                          req.PublicKey, req.IssuedAt)) {
    return std::unexpected(*f);
  }
  std::lock_guard lk(mu_);
  auto it = authKeys_.find(parsed->id);
  // An unknown key ID and a wrong secret get the same answer. Revoked, expired or used is revealed
  // below only to a caller who has the right secret.
  if (it == authKeys_.end() || !SameSecret(sha256(parsed->secret), it->second.secretHash)) {
    return std::unexpected(unauthorized("auth_key_invalid", "unknown auth key"));
  }
  protocol::AuthKey& key = it->second.key;
  const base::Time now = base::Time::Now().UTC();
  if (key.RevokedAt) return std::unexpected(unauthorized("auth_key_revoked", "the auth key was revoked"));
  if (key.ExpiresAt.Before(now)) return std::unexpected(unauthorized("auth_key_expired", "the auth key expired"));
  // A single-use key is refused after its first success even when the same device comes back with
  // it.
  if (!key.Reusable && key.UsedAt)
    return std::unexpected(unauthorized("auth_key_used", "the auth key was already used"));

  DeviceRow& row = createDeviceLocked(key.AccountID, req.PublicKey);
  row.dev.Hostname = req.Hostname;
  row.dev.OS = req.OS;
  row.dev.Version = req.Version;
  // Tags come from the key and not from the request, unlike RegisterDevice.
  row.dev.Tags = key.Tags;
  row.dev.DetachedAt.reset();
  if (!req.MachineKey.empty()) row.machineKey = req.MachineKey;
  // For a reusable key these fields keep the first use and the first device; later registrations
  // do not change them.
  if (!key.UsedAt) {
    key.UsedAt = now;
    key.UsedByDeviceID = row.dev.ID;
  }
  bumpLocked(key.AccountID);

  protocol::RegisterDeviceWithKeyResponse out;
  static_cast<protocol::AuthToken&>(out) = issueTokensLocked(key.AccountID, row.dev.ID);
  out.Device = row.dev;
  out.OverlayCIDR = opts_.overlayCIDR;
  out.OverlayV6Prefix = opts_.overlayV6Prefix;
  return out;
}

Answer<std::vector<protocol::Device>> Store::ListDevices(const Session& s) const {
  std::lock_guard lk(mu_);
  std::vector<protocol::Device> out;
  for (const auto& [id, row] : devices_) {
    if (row.dev.AccountID == s.accountID) out.push_back(row.dev);
  }
  return out;
}

// Tokens bound to the device are not searched for: Authenticate and Refresh refuse them as
// device_revoked once the row is gone.
Answer<void> Store::DeleteDevice(const Session& s, const std::string& id) {
  std::lock_guard lk(mu_);
  auto row = ownedDeviceLocked(s, id);
  if (!row) return std::unexpected(row.error());
  devices_.erase(id);
  bumpLocked(s.accountID);
  return {};
}

Answer<void> Store::RevokeDevice(const Session& s, const std::string& id) { return DeleteDevice(s, id); }

// Marks the device detached but keeps its row, so it stays in the peer list with its addresses
// until it registers again or is deleted. An empty deviceID means the session's own device.
Answer<void> Store::Detach(const Session& s, const std::string& deviceID) {
  std::lock_guard lk(mu_);
  auto row = ownedDeviceLocked(s, deviceID.empty() ? s.deviceID : deviceID);
  if (!row) return std::unexpected(row.error());
  (*row)->dev.DetachedAt = base::Time::Now().UTC();
  bumpLocked(s.accountID);
  return {};
}

Answer<void> Store::Purge(const Session& s, const protocol::PurgeMyDeviceRequest& req) {
  // Required here because checkProof accepts a request with neither key nor proof, and an empty
  // key would then match every device of the account that registered without one.
  if (req.MachineKey.empty()) return std::unexpected(badRequest("bad_request", "machineKey is required"));
  if (auto f = checkProof(req.MachineKey, req.MachineKeyProof, std::string(machinekey::kRenewPurpose) + s.accountID, "",
                          req.IssuedAt)) {
    return std::unexpected(*f);
  }
  std::lock_guard lk(mu_);
  // One machine may own several rows, one for each tunnel key it registered with; all of them go
  // at once.
  size_t removed = std::erase_if(devices_, [&](const auto& kv) {
    return kv.second.dev.AccountID == s.accountID && kv.second.machineKey == req.MachineKey;
  });
  if (removed == 0) return std::unexpected(notFound("device"));
  bumpLocked(s.accountID);
  return {};
}

// Issues a token pair on the device ID alone, so the caller must have established that the request
// comes from that device.
Answer<protocol::AuthToken> Store::Rebootstrap(const std::string& deviceID) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(deviceID);
  if (deviceID.empty() || it == devices_.end()) {
    return std::unexpected(unauthorized("device_revoked", "the device was removed"));
  }
  return issueTokensLocked(it->second.dev.AccountID, deviceID);
}

Answer<protocol::Device> Store::CheckRenewal(const Session& s, const std::string& deviceID,
                                             const protocol::RenewCertRequest& req) {
  // The tunnel key is left empty in the payload: the proof ties the machine to the account and not
  // to one tunnel key.
  if (auto f = checkProof(req.MachineKey, req.MachineKeyProof, std::string(machinekey::kRenewPurpose) + s.accountID, "",
                          req.IssuedAt)) {
    return std::unexpected(*f);
  }
  std::lock_guard lk(mu_);
  auto row = ownedDeviceLocked(s, deviceID.empty() ? s.deviceID : deviceID);
  if (!row) return std::unexpected(row.error());
  // A device that registered without a machine key has nothing to compare with and passes.
  if (!(*row)->machineKey.empty() && (*row)->machineKey != req.MachineKey) {
    return std::unexpected(Fault{403, "bad_machine_proof", "the device registered with another machine key"});
  }
  return (*row)->dev;
}

protocol::PeerList Store::peerListLocked(const std::string& accountID, const std::string& deviceID) const {
  protocol::PeerList out;
  auto v = versions_.find(accountID);
  // find is used because this method is const; an account without an entry reads as version 0.
  out.Version = std::to_string(v == versions_.end() ? 0 : v->second);
  // The list includes the asking device itself and detached ones; filtering is left to the reader.
  for (const auto& [id, row] : devices_) {
    if (row.dev.AccountID == accountID) out.Peers.push_back(row.dev);
  }
  // Only the caller's own account sees a device's diagnostic requests,
  // whatever device it names.
  if (auto it = devices_.find(deviceID); it != devices_.end() && it->second.dev.AccountID == accountID) {
    out.PendingDiag = it->second.pendingDiag;
  }
  return out;
}

// Records what the polling device says about itself, then returns the account's peer list, waiting
// up to `wait` if the caller already has the current version. A timeout is not an error: the same
// list comes back with the same version.
Answer<protocol::PeerList> Store::Peers(const base::Context& ctx, const Session& s, const std::string& deviceID,
                                        const PeerQuery& q, base::Duration wait) {
  const std::string device = deviceID.empty() ? s.deviceID : deviceID;
  // Wakes the long poll below when the caller leaves. Registered before the
  // lock is taken (it runs at once for a done context) and released after
  // it is dropped (its release waits for a running callback).
  auto wake = ctx.OnDone([this] {
    { std::lock_guard g(mu_); }
    // Taking and dropping mu_ first closes a gap: a waiter that has just found the context not
    // done is asleep by the time the lock is free, so this notify cannot be lost.
    changed_.notify_all();
  });
  std::unique_lock lk(mu_);
  // A device that is unknown or belongs to another account is not refused; its updates are skipped
  // and the caller still gets its own account's list.
  if (auto it = devices_.find(device); it != devices_.end() && it->second.dev.AccountID == s.accountID) {
    protocol::Device& d = it->second.dev;
    // Does not raise the version. If it did, every poll would wake all the account's other polls,
    // which would poll again without end.
    d.LastSeenAt = base::Time::Now().UTC();
    bool changed = false;
    // An empty home or dial address list means not stated and keeps the old value; the failover
    // flag has no such state and is always applied.
    if (!q.home.empty() && q.home != d.HomeRegionID) {
      d.HomeRegionID = q.home;
      changed = true;
    }
    if (q.failover != d.FailoverCapable) {
      d.FailoverCapable = q.failover;
      changed = true;
    }
    if (!q.dialAddrs.empty() && q.dialAddrs != d.DerpDialActual) {
      d.DerpDialActual = q.dialAddrs;
      changed = true;
    }
    // Done before the version is read below, so a poll that brings news is answered at once: with
    // since "5" the version becomes 6, the two differ and no wait starts.
    if (changed) bumpLocked(s.accountID);
  }

  const std::string current = std::to_string(versions_[s.accountID]);
  // Waits only if the caller names the current version. An empty, "0" or outdated since gets the
  // list immediately.
  if (!q.since.empty() && q.since != "0" && q.since == current) {
    // Long poll: wake on a change, at the deadline, or when the caller leaves.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The version is looked up anew at each wake, because changes to other accounts and diagnostic
    // results also signal this condition variable.
    changed_.wait_until(lk, deadline, [&] { return ctx.Done() || std::to_string(versions_[s.accountID]) != q.since; });
  }
  protocol::PeerList list = peerListLocked(s.accountID, device);
  // Copied so that it can run after the unlock: a slow rewrite then holds nobody up, and one that
  // calls the store does not deadlock.
  PeerListRewrite rewrite = rewrite_;
  lk.unlock();
  if (rewrite) rewrite(list);
  return list;
}

// Builds a made-up peer from its index alone, so the same i gives the same peer each time.
protocol::Device SyntheticPeer(uint32_t i) {
  crypto::PublicKey k;
  k.bytes.fill(0x6b);
  // Puts i into the first four key bytes, lowest first, so different indexes give different keys:
  // 300 is stored as 0x2c, 0x01, 0, 0.
  for (int b = 0; b < 4; ++b) k.bytes[b] = static_cast<uint8_t>(i >> (8 * b));
  protocol::Device d;
  d.ID = fmt::format("extra-{}", i);
  d.Hostname = d.ID;
  d.PublicKey = k.Base64();
  // Keeps the third octet between 128 and 255: index 300 gives 10.168.129.44. Addresses repeat
  // after 32768 peers, while IDs and keys do not.
  uint32_t host = i % 32768;
  d.VirtualIP = fmt::format("10.168.{}.{}", 128 + (host >> 8), host & 0xff);
  d.OS = "linux";
  return d;
}

void Store::SetPeerListRewrite(PeerListRewrite fn) {
  {
    std::lock_guard lk(mu_);
    rewrite_ = std::move(fn);
    // Raises every account's version so that waiting polls return and clients fetch a list made
    // with the new rewrite.
    for (auto& [account, v] : versions_) ++v;
  }
  changed_.notify_all();
}

// The report is stored as it came, but the device is updated and the version raised only on a
// difference, so repeated identical reports do not wake the peers.
Answer<void> Store::ReportEndpoint(const Session& s, const std::string& id, const protocol::EndpointReport& r) {
  std::lock_guard lk(mu_);
  auto row = ownedDeviceLocked(s, id);
  if (!row) return std::unexpected(row.error());
  protocol::Device& d = (*row)->dev;
  (*row)->reports.endpoint = r;
  std::optional<std::string> ep;
  // Only the first endpoint is published. An empty list, or an empty first entry, clears the
  // published one.
  if (!r.Endpoints.empty() && !r.Endpoints.front().empty()) ep = r.Endpoints.front();
  if (ep != d.Endpoint || r.LocalEndpoints != d.LocalEndpoints || r.LocalEndpointsInfo != d.LocalEndpointsInfo) {
    d.Endpoint = ep;
    d.LocalEndpoints = r.LocalEndpoints;
    d.LocalEndpointsInfo = r.LocalEndpointsInfo;
    bumpLocked(s.accountID);
  }
  return {};
}

// Keeps only the latest report. Peers do not see it, so the version stays as it is.
Answer<void> Store::ReportLinkStatus(const Session& s, const std::string& id, const protocol::LinkStatusReport& r) {
  std::lock_guard lk(mu_);
  auto row = ownedDeviceLocked(s, id);
  if (!row) return std::unexpected(row.error());
  (*row)->reports.linkStatus = r;
  return {};
}

Answer<void> Store::ReportUpgradeResult(const Session& s, const std::string& id,
                                        const protocol::UpgradeResultReport& r) {
  std::lock_guard lk(mu_);
  auto row = ownedDeviceLocked(s, id);
  if (!row) return std::unexpected(row.error());
  (*row)->reports.upgradeResults.push_back(r);
  return {};
}

Answer<void> Store::ReportDisconnectEpisodes(const Session& s, const std::string& id,
                                             const protocol::DisconnectReport& r) {
  std::lock_guard lk(mu_);
  auto row = ownedDeviceLocked(s, id);
  if (!row) return std::unexpected(row.error());
  auto& eps = (*row)->reports.episodes;
  // Episodes add up over reports and are not checked for duplicates.
  eps.insert(eps.end(), r.Episodes.begin(), r.Episodes.end());
  return {};
}

Answer<void> Store::ReportDiagResults(const Session& s, const std::string& id, const protocol::DiagResultReport& r) {
  std::lock_guard lk(mu_);
  auto row = ownedDeviceLocked(s, id);
  if (!row) return std::unexpected(row.error());
  auto& results = (*row)->reports.diagResults;
  // Results are kept even if no pending request has their ID.
  results.insert(results.end(), r.Results.begin(), r.Results.end());
  auto& pending = (*row)->pendingDiag;
  // An answered request leaves the pending list, so the device is not handed it again at its next
  // poll.
  size_t dropped = std::erase_if(pending, [&](const protocol::DiagRequest& d) {
    return std::any_of(r.Results.begin(), r.Results.end(),
                       [&](const protocol::DiagResult& res) { return res.RequestID == d.ID; });
  });
  // The version covers the pending list, which is part of what Peers returns; results alone do not
  // change it.
  if (dropped > 0) bumpLocked(s.accountID);
  changed_.notify_all();  // wakes DiagResults waiters
  return {};
}

Answer<void> Store::SetKeyExpiry(const Session& s, const std::string& id, bool disabled) {
  std::lock_guard lk(mu_);
  auto row = ownedDeviceLocked(s, id);
  if (!row) return std::unexpected(row.error());
  (*row)->dev.KeyExpiryDisabled = disabled;
  bumpLocked(s.accountID);
  return {};
}

// The version is raised even when the value is unchanged. The returned device is a copy taken
// under the lock.
Answer<protocol::Device> Store::UpdateExitNode(const Session& s, const std::string& id, bool candidate) {
  std::lock_guard lk(mu_);
  auto row = ownedDeviceLocked(s, id);
  if (!row) return std::unexpected(row.error());
  (*row)->dev.IsExitNodeCandidate = candidate;
  bumpLocked(s.accountID);
  return (*row)->dev;
}

Answer<protocol::Device> Store::UpdateAdvertisedRoutes(const Session& s, const std::string& id,
                                                       const std::vector<std::string>& routes) {
  std::lock_guard lk(mu_);
  auto row = ownedDeviceLocked(s, id);
  if (!row) return std::unexpected(row.error());
  (*row)->dev.AdvertisedRoutes = routes;
  (*row)->dev.AdvertiseEnabled = !routes.empty();
  bumpLocked(s.accountID);
  return (*row)->dev;
}

Answer<protocol::Device> Store::UpdateDNSForwarder(const Session& s, const std::string& id, bool active) {
  std::lock_guard lk(mu_);
  auto row = ownedDeviceLocked(s, id);
  if (!row) return std::unexpected(row.error());
  (*row)->dev.DNSForwarderActive = active;
  bumpLocked(s.accountID);
  return (*row)->dev;
}

// ---------------------------------------------------------------------------
// Auth keys

// Past this an expiry would overflow the clock's arithmetic.
constexpr int64_t kMaxAuthKeyLifetimeSeconds = 10LL * 366 * 24 * 3600;

// Creates a key for the session's account and returns its full text, the one time it is available.
Answer<protocol::AuthKeyCreateResponse> Store::CreateAuthKey(const Session& s,
                                                             const protocol::AuthKeyCreateRequest& req) {
  if (req.ExpiresInSeconds <= 0) return std::unexpected(badRequest("bad_request", "expiresInSeconds must be positive"));
  // The limit is 10 * 366 days, or 316224000 seconds; exactly that many are still accepted.
  if (req.ExpiresInSeconds > kMaxAuthKeyLifetimeSeconds) {
    return std::unexpected(badRequest("bad_request", "expiresInSeconds must be at most 10 years"));
  }
  std::lock_guard lk(mu_);
  std::string id;
  do {
    id = randomAlnum(12);
  } while (authKeys_.contains(id));
  // 32 random bytes are exactly 43 characters of unpadded URL-safe base64.
  const std::string secret = randomToken(32);
  const base::Time now = base::Time::Now().UTC();
  KeyRow row;
  row.key.KeyID = id;
  row.key.AccountID = s.accountID;
  row.key.Reusable = req.Reusable;
  row.key.Tags = req.Tags;
  row.key.CreatedAt = now;
  row.key.ExpiresAt = now.Add(std::chrono::seconds(req.ExpiresInSeconds));
  row.secretHash = sha256(secret);
  protocol::AuthKeyCreateResponse out;
  static_cast<protocol::AuthKey&>(out) = row.key;
  // The ID is purely alphanumeric, so the first "-" after the prefix ends it, even though the
  // secret may contain dashes of its own.
  out.Key = std::string(crypto::kAuthKeyPrefix) + id + "-" + secret;
  authKeys_.emplace(id, std::move(row));
  return out;
}

Answer<std::vector<protocol::AuthKey>> Store::ListAuthKeys(const Session& s) const {
  std::lock_guard lk(mu_);
  std::vector<protocol::AuthKey> out;
  for (const auto& [id, row] : authKeys_) {
    if (row.key.AccountID == s.accountID) out.push_back(row.key);
  }
  return out;
}

// Stops further registrations with the key; devices that already used it stay. Revoking again
// succeeds and keeps the first time.
Answer<void> Store::RevokeAuthKey(const Session& s, const std::string& keyID) {
  std::lock_guard lk(mu_);
  auto it = authKeys_.find(keyID);
  if (it == authKeys_.end() || it->second.key.AccountID != s.accountID) return std::unexpected(notFound("auth key"));
  if (!it->second.key.RevokedAt) it->second.key.RevokedAt = base::Time::Now().UTC();
  return {};
}

// ---------------------------------------------------------------------------
// Relay regions and test hooks

std::vector<protocol::DerpRegion> Store::Regions() const {
  std::lock_guard lk(mu_);
  return regions_;
}

void Store::SetRegions(std::vector<protocol::DerpRegion> regions) {
  std::lock_guard lk(mu_);
  regions_ = std::move(regions);
}

// Affects only access tokens that exist now. Refresh tokens are untouched, so a client sees
// token_expired and can get a new pair through Refresh.
void Store::ExpireAccessTokens() {
  std::lock_guard lk(mu_);
  for (auto& [tok, g] : accessTokens_) g.expired = true;
}

// Queues a request for a device of any account; nullopt if there is no such device. An ID given by
// the caller is kept without a check for duplicates, otherwise one such as diag-7 is assigned. The
// bump makes the device's waiting poll return with the request.
std::optional<protocol::DiagRequest> Store::QueueDiag(const std::string& deviceID, protocol::DiagRequest req) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return std::nullopt;
  if (req.ID.empty()) req.ID = fmt::format("diag-{}", nextID_++);
  it->second.pendingDiag.push_back(req);
  bumpLocked(it->second.dev.AccountID);
  return req;
}

// Returns the device's results for requestID, or all its results if that is empty, waiting up to
// `wait` for the first one. A timeout gives an empty list and not an error; a missing device gives
// 404.
Answer<std::vector<protocol::DiagResult>> Store::DiagResults(const base::Context& ctx, const std::string& deviceID,
                                                             const std::string& requestID, base::Duration wait) {
  // Wakes the wait below when the caller leaves (as in Peers).
  auto wake = ctx.OnDone([this] {
    { std::lock_guard g(mu_); }
    changed_.notify_all();
  });
  std::unique_lock lk(mu_);
  std::vector<protocol::DiagResult> out;
  // Serves as both wait condition and collector. It may run many times, so it starts by clearing
  // out; the last run, at a timeout too, leaves the answer there.
  const auto collect = [&] {
    out.clear();
    auto it = devices_.find(deviceID);
    // Ends the wait when the device is removed meanwhile; the check after the wait turns that into
    // the 404.
    if (it == devices_.end()) return true;
    for (const auto& r : it->second.reports.diagResults) {
      if (requestID.empty() || r.RequestID == requestID) out.push_back(r);
    }
    return !out.empty() || ctx.Done();
  };
  if (wait > base::Duration::zero()) {
    changed_.wait_until(lk, std::chrono::steady_clock::now() + wait, collect);
  } else {
    collect();
  }
  if (!devices_.contains(deviceID)) return std::unexpected(notFound("device"));
  return out;
}

// Covers all accounts and takes no session, unlike ListDevices.
std::vector<protocol::Device> Store::AllDevices() const {
  std::lock_guard lk(mu_);
  std::vector<protocol::Device> out;
  out.reserve(devices_.size());
  for (const auto& [id, row] : devices_) out.push_back(row.dev);
  return out;
}

std::optional<protocol::Device> Store::Device(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second.dev;
}

// False only for an unknown device. Setting the values it already has returns true without raising
// the version, so no poll wakes for nothing.
bool Store::SetDevicePath(const std::string& id, const DevicePath& path) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return false;
  protocol::Device& d = it->second.dev;
  if (d.PublicEndpoint == path.publicEndpoint && d.StaticEndpoint == path.staticEndpoint &&
      d.LinkPolicy == path.linkPolicy && d.LinkPolicyRegion == path.linkPolicyRegion) {
    return true;
  }
  d.PublicEndpoint = path.publicEndpoint;
  d.StaticEndpoint = path.staticEndpoint;
  d.LinkPolicy = path.linkPolicy;
  d.LinkPolicyRegion = path.linkPolicyRegion;
  bumpLocked(d.AccountID);
  return true;
}

bool Store::SetSplitDNSRules(const std::string& id, const std::vector<protocol::SplitDNSRule>& rules) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return false;
  protocol::Device& d = it->second.dev;
  // Unchanged rules count as success but wake nobody.
  if (d.SplitDNSRules == rules) return true;
  d.SplitDNSRules = rules;
  bumpLocked(d.AccountID);
  return true;
}

// An unknown device gives empty reports, the same as one that has not reported yet.
DeviceReports Store::Reports(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return {};
  return it->second.reports;
}

// Empty for an account without a version, where the peer list would say "0".
std::string Store::Version(const std::string& accountID) const {
  std::lock_guard lk(mu_);
  auto it = versions_.find(accountID);
  return it == versions_.end() ? "" : std::to_string(it->second);
}

}  // namespace kavri::devserver
