// What the coordination client reports back about token refreshes: every
// refreshed token pair is written to the state file, and a refresh that
// cannot succeed first tries a certificate rebootstrap (a still valid client
// certificate traded for a fresh token pair over HTTPS) before the session
// is marked as needing a re-login.
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/duration.h"
#include "internal/base/json.h"
#include "internal/base/logger.h"
#include "internal/httpx/client.h"

namespace kavri::agent {

using namespace std::chrono_literals;

namespace {

// The budget spans all endpoints of one attempt, the HTTP timeout a single request. Two endpoints
// that each hang for 15 s use up the 30 s, leaving nothing for a third.
constexpr base::Duration kRebootstrapBudget = 30s;
constexpr base::Duration kRebootstrapHTTPTimeout = 15s;
// As long as the whole budget, so a certificate accepted at the start does not expire during the
// attempt.
constexpr base::Duration kLeafMargin = 30s;
constexpr base::Duration kExhaustedAfter = 24h;
constexpr base::Duration kRetryAfterDefault = 60s;
constexpr base::Duration kRetryAfterMax = 1h;
constexpr size_t kRebootstrapReplyLimit = 1u << 20;

// The leaf (parsed from the first certificate when the pair has none) is
// still valid at t.
bool leafValidAt(const certstore::KeyPair& pair, base::Time t) {
  std::shared_ptr<X509> leaf = pair.Leaf;
  if (!leaf) {
    if (pair.Certificate.empty()) return false;
    auto parsed = certstore::ParseCertificate(pair.Certificate.front());
    if (!parsed) return false;
    // The shared_ptr takes over the parsed certificate and needs the matching X509 deleter, as
    // plain delete would be wrong for it.
    leaf.reset(parsed.release(), certstore::X509Free());
  }
  time_t at = static_cast<time_t>(t.Unix());
  // X509_cmp_time returns 0 on an error, which passes neither comparison, so unreadable dates
  // count as not valid. A notAfter equal to the time asked for counts as expired.
  return X509_cmp_time(X509_get0_notAfter(leaf.get()), &at) > 0 &&
         X509_cmp_time(X509_get0_notBefore(leaf.get()), &at) < 0;
}

}  // namespace

// True means that the server refused the certificate itself, which ends the attempt in
// certRebootstrap. Other alerts and non-TLS errors give false and count as a failure of that one
// endpoint.
bool isCertTLSAlert(const base::Error& err) {
  const auto* alert = base::As<httpx::TlsAlert>(err);
  if (alert == nullptr) return false;
  switch (alert->code) {
    case 42:   // bad certificate
    case 43:   // unsupported certificate
    case 44:   // certificate revoked
    case 45:   // certificate expired
    case 46:   // certificate unknown
    case 48:   // unknown CA
    case 116:  // certificate required
      return true;
    default:
      return false;
  }
}

// Accepts whole seconds only; an HTTP date, a sign or an empty value gives the default. So " 120 "
// gives 120 s, "7200" is capped to 1 h and "-5" gives 60 s.
base::Duration parseRetryAfter(std::string_view value) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  if (value.empty()) return kRetryAfterDefault;
  // Read wide so that a long number still means "a long time".
  unsigned __int128 secs = 0;
  // Checked before each multiplication, so that secs * 10 + 9 still fits in 128 bits.
  constexpr unsigned __int128 kLimit = ~static_cast<unsigned __int128>(0) / 10 - 9;
  for (char c : value) {
    if (c < '0' || c > '9') return kRetryAfterDefault;
    if (secs > kLimit) return kRetryAfterDefault;
    secs = secs * 10 + static_cast<unsigned>(c - '0');
  }
  const auto maxSecs = std::chrono::duration_cast<std::chrono::seconds>(kRetryAfterMax).count();
  // Compared while still wide; only values below 3600 reach the narrowing cast.
  if (secs >= static_cast<unsigned __int128>(maxSecs)) return kRetryAfterMax;
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

// An empty refresh token or a zero expiry leaves the stored value alone, so a reply that carries
// only an access token does not erase the means to refresh later. A failed write is logged and not
// reported to the caller.
void persistRefreshedTokens(const std::shared_ptr<StatePersister>& p, const protocol::AuthToken& tok) {
  if (!p) return;
  auto st = mutateState(p, [&tok](agentstate::AgentState& rec) {
    rec.Token = tok.Token;
    if (!tok.RefreshToken.empty()) rec.RefreshToken = tok.RefreshToken;
    if (!tok.RefreshExpiresAt.IsZero()) rec.RefreshExpiresAt = tok.RefreshExpiresAt;
  });
  if (!st) base::LogWarnf("agent: persist refreshed tokens: {}", st.error());
}

// The persister is captured at wiring time, so it must be set before this call; a later one is not
// seen by the token callback. The mutex is released before the client is touched.
void Agent::WireRefreshCallbacks(const std::shared_ptr<apiclient::Client>& c) {
  if (!c) return;
  std::shared_ptr<StatePersister> p;
  {
    std::lock_guard lk(mu);
    p = lifecycle.statePersister;
  }
  // The client belongs to the agent: hold the agent weakly.
  std::weak_ptr<Agent> self = weak_from_this();
  c->SetFallback([self](const std::string& reason) -> base::Status {
    auto a = self.lock();
    if (!a) return base::Failf("session expired; run `kavri login`");
    return a->rebootstrapFallback(reason);
  });
  // The persister is held strongly, so tokens still reach the state file when the agent is already
  // gone.
  c->SetOnTokenChange([self, p](const protocol::AuthToken& tok) {
    persistRefreshedTokens(p, tok);
    if (auto a = self.lock()) a->ClearReauthNeeded();
  });
}

// Returns a failure in both branches, so callers can return its result directly. The session is
// marked before the error goes back.
base::Status Agent::reloginFor(const std::string& reason) {
  MarkReauthNeeded(reason);
  if (reason == "device_revoked") {
    base::LogWarnf("agent: device kicked by admin; run `sudo kavri login` to re-authenticate");
    return base::Failf("device revoked; re-login required");
  }
  base::LogWarnf("agent: session expired ({}); run `kavri login` to re-authenticate", reason);
  return base::Failf("session expired; run `kavri login`");
}

base::Status Agent::rebootstrapFallback(const std::string& reason) {
  // After a logout the kept certificate must not bring the session back.
  if (State() == agent::State::kLoggedOut) return base::Failf("session expired; run `kavri login`");
  // A revoked device skips the certificate attempt and goes straight to re-login.
  if (reason == "device_revoked") return reloginFor(reason);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kRebootstrapBudget);
  // Three results are told apart: renewed ends the failure streak, a completed attempt without
  // renewal asks for re-login at once, and an error counts as temporary and only feeds the streak.
  auto out = certRebootstrap(ctx, reason);
  cancel();
  if (out && out->renewed) {
    std::lock_guard lk(mu);
    session.rebootstrapFirstFail = base::Time{};
    return base::Ok();
  }
  if (out) return reloginFor(out->relogin);
  const base::Time now = wallNow();
  base::Duration streak;
  {
    std::lock_guard lk(mu);
    // Only the first failure of a streak sets the start. If it was at 10:00, failures up to and
    // including 10:00 the next day return their own error, and the first one after that becomes
    // "rebootstrap_exhausted". Attempts refused by the backoff count too.
    if (session.rebootstrapFirstFail.IsZero()) session.rebootstrapFirstFail = now;
    streak = now.Sub(session.rebootstrapFirstFail);
  }
  if (streak <= kExhaustedAfter) return base::Fail(out.error());
  return reloginFor("rebootstrap_exhausted");
}

base::Result<Agent::rebootstrapOutcome> Agent::certRebootstrap(const base::Context& ctx, const std::string& reason) {
  std::string certDir;
  std::optional<RootPool> pool;
  std::optional<certstore::LoadedKeyPair> inMemory;
  base::Time notBefore;
  std::shared_ptr<apiclient::Client> c;
  {
    // Everything needed is copied under the mutex, so no network or disk work runs while it is
    // held.
    std::lock_guard lk(mu);
    certDir = session.certDir;
    pool = session.coordCAPool;
    inMemory = session.clientCert;
    notBefore = session.rebootstrapNotBefore;
    c = client;
  }
  const base::Time now = wallNow();
  if (!notBefore.IsZero() && now.Before(notBefore)) {
    return base::Failf("rebootstrap backoff active until {} (429 Retry-After)", notBefore.RFC3339());
  }

  const base::Time validAt = now.Add(kLeafMargin);
  std::string certPEM, keyPEM;
  // The certificate in memory goes first. The stored one is the fallback when that is missing or
  // expires within the margin.
  if (inMemory && !inMemory->pair.Certificate.empty() && leafValidAt(inMemory->pair, validAt)) {
    certPEM = inMemory->pem.CertPEM;
    keyPEM = inMemory->pem.KeyPEM;
  } else if (!certDir.empty()) {
    auto stored = certstore::LoadTLSCertificate(certDir);
    // Two layers: the load may fail, or succeed without finding a pair. Both leave certPEM empty.
    if (stored && stored->has_value() && leafValidAt((*stored)->pair, validAt)) {
      certPEM = (*stored)->pem.CertPEM;
      keyPEM = (*stored)->pem.KeyPEM;
      pool = withCA(pool, (*stored)->pem.CAPEM);
    }
  }
  if (certPEM.empty()) return rebootstrapOutcome{false, reason};

  std::vector<std::string> servers = c ? c->Endpoints() : std::vector<std::string>{};
  if (servers.empty() && c) servers.push_back(c->BaseURL());
  // The certificate is only offered over HTTPS; other endpoints are dropped, and with none left
  // the original reason leads to re-login.
  std::erase_if(servers, [](const std::string& u) { return !u.starts_with("https://"); });
  if (servers.empty()) return rebootstrapOutcome{false, reason};

  httpx::ClientOptions opts;
  opts.timeout = kRebootstrapHTTPTimeout;
  opts.tls = coordTLSConfig(pool, certPEM, keyPEM);
  auto http = httpx::Client::New(opts);
  if (!http) return base::Fail(base::Wrap(http.error(), "rebootstrap client"));

  base::Error last;
  for (const std::string& u : servers) {
    httpx::Request req;
    req.method = "POST";
    req.url = u + "/v1/devices/me/rebootstrap";
    auto resp = (*http)->Do(ctx, req);
    if (!resp) {
      // The same certificate would go to the remaining endpoints, so a rejection ends the loop.
      if (isCertTLSAlert(resp.error())) return rebootstrapOutcome{false, "cert_rejected"};
      last = resp.error();
      continue;
    }
    const int status = resp->status();
    const std::string retryAfter = resp->headers().Get("Retry-After");
    auto body = resp->ReadAll(kRebootstrapReplyLimit);
    resp->Close();
    if (status == 200) {
      protocol::AuthToken tok;
      // Both tokens are required. A 200 without them counts as a failed endpoint and the next one
      // is tried.
      if (body && base::json::Decode(*body, tok) && !tok.Token.empty() && !tok.RefreshToken.empty()) {
        // c cannot be null here, since the server list is filled only from it. The client gets the
        // pair first, then the state file, and the re-login mark is cleared last.
        c->SetTokens(tok.Token, tok.RefreshToken);
        std::shared_ptr<StatePersister> p;
        {
          std::lock_guard lk(mu);
          p = lifecycle.statePersister;
        }
        persistRefreshedTokens(p, tok);
        ClearReauthNeeded();
        return rebootstrapOutcome{true, ""};
      }
      last = base::Errorf("{}: malformed rebootstrap 200 (empty token pair)", u);
      continue;
    }
    if (status == 401) {
      protocol::Error e;
      // The server's code becomes the re-login reason, so "device_revoked" here reaches the
      // matching branch of reloginFor.
      if (body && base::json::Decode(*body, e) && !e.Code.empty()) return rebootstrapOutcome{false, e.Code};
      return rebootstrapOutcome{false, "rebootstrap_rejected"};
    }
    if (status == 404) return rebootstrapOutcome{false, reason};
    if (status == 429) {
      const base::Duration delay = parseRetryAfter(retryAfter);
      const base::Time until = wallNow().Add(delay);
      {
        std::lock_guard lk(mu);
        // The backoff only moves forward, so a shorter delay cannot cut a longer one. With
        // Retry-After 120 at 10:00, attempts are refused until 10:02.
        if (until.After(session.rebootstrapNotBefore)) session.rebootstrapNotBefore = until;
      }
      return base::Failf("rebootstrap rate-limited by {}; backing off {}", u, base::FormatDuration(delay));
    }
    // Other statuses, such as 503, are remembered and the next endpoint is tried.
    last = base::Errorf("{}: rebootstrap status {}", u, status);
  }
  if (!last) last = base::Error::New("no endpoint completed");
  // Returned as an error, not an outcome, so the caller keeps the session until the streak runs
  // out.
  return base::Fail(base::Wrapf(last, "rebootstrap (all {} https endpoints failed)", servers.size()));
}

}  // namespace kavri::agent
