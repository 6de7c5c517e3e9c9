// Client certificates: applying a bundle the coordination server hands out
// (with the trust-anchor continuity check that keeps a bundle from planting
// a new CA), the renewal task, and the certificate settings the start-up
// road fills in.
//
// Applying a bundle replaces the coordination client as a whole: calls
// already running finish on the old one, every later call takes the new one
// from the record.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/agent/agent.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/threadname.h"
#include "internal/profile/profile.h"

namespace kavri::agent {

namespace {

// Used when the configured value is zero or negative. 360 hours are 15 days, so with one check a
// day a failing renewal is tried about fifteen times before the certificate expires.
constexpr base::Duration kDefaultCertCheckInterval = std::chrono::hours(24);
constexpr base::Duration kDefaultCertRenewThreshold = std::chrono::hours(360);

// Descriptions of the given fingerprints, in ascending order of fingerprint.
std::vector<std::string> describe(const std::map<std::string, std::string>& anchors) {
  std::vector<std::string> out;
  out.reserve(anchors.size());
  for (const auto& [fp, name] : anchors) out.push_back(fmt::format("CN={} sha256:{}", name, fp));
  return out;
}

std::map<std::string, std::string> fingerprintsOfFile(const std::string& path) {
  if (path.empty()) return {};
  auto text = base::ReadFile(path);
  if (!text) return {};
  return certFingerprints(*text);
}

}  // namespace

apiclient::TLSConfig coordTLSConfig(const std::optional<RootPool>& pool, const std::string& certPEM,
                                    const std::string& keyPEM) {
  apiclient::TLSConfig tls;
  // Three cases: a pool with PEM text is used alone or on top of the system roots, an empty pool
  // without system roots trusts nothing, and no pool or an empty system pool leaves the roots
  // setting at its default.
  if (pool && !pool->pem.empty()) {
    tls.roots = pool->withSystem ? apiclient::TLSConfig::Roots::kSystemPlus : apiclient::TLSConfig::Roots::kOnly;
    tls.roots_pem = pool->pem;
  } else if (pool && !pool->withSystem) {
    // An empty pool of our own trusts nothing; keep it that way.
    tls.roots = apiclient::TLSConfig::Roots::kOnly;
  }
  tls.client_cert_pem = certPEM;
  tls.client_key_pem = keyPEM;
  return tls;
}

RootPool SystemRootPoolOrEmpty() { return RootPool{true, ""}; }

std::optional<RootPool> withCA(std::optional<RootPool> pool, std::string_view caPEM) {
  if (caPEM.empty()) return pool;
  if (!pool) pool = SystemRootPoolOrEmpty();
  // PEM markers need lines of their own. Without the added newline, the END line of a pool that
  // lacks one would run into the BEGIN line of the new CA.
  if (!pool->pem.empty() && !pool->pem.ends_with("\n")) pool->pem += "\n";
  pool->pem += caPEM;
  return pool;
}

std::string anchorMismatchError::Text() const {
  return fmt::format(
      "cert bundle introduces {} trust anchor(s) this device does not already trust: {} (incumbent: {}). Refusing: "
      "accepting it would rewrite <certDir>/coord-ca.crt, which is re-merged into the root pool at every boot AND is "
      "the CA the upgrade channel pins to — one accepted bundle is a permanent takeover. If coord's CA was rotated on "
      "purpose, deliver the new CA to this device out-of-band first",
      introduced.size(), fmt::join(introduced, ", "), fmt::join(incumbent, ", "));
}

// The union of the configured CA file and the CA saved with the last bundle, keyed by fingerprint.
// merge keeps the entry already present, so a CA found in both places counts once.
std::map<std::string, std::string> incumbentAnchors(const std::string& certDir, const std::string& caPath) {
  auto out = fingerprintsOfFile(caPath);
  if (!certDir.empty()) out.merge(fingerprintsOfFile(certDir + "/" + std::string(certstore::kCAFile)));
  return out;
}

// Compares sets of fingerprints, not files: with A trusted, a bundle carrying A passes and one
// carrying A and B is refused because of B. A bundle without a CA passes, and so does the first CA
// when nothing is trusted yet.
base::Status checkAnchorContinuity(const std::string& certDir, const std::string& caPath, std::string_view caPEM) {
  if (caPEM.empty()) return base::Ok();
  auto incumbent = incumbentAnchors(certDir, caPath);
  if (incumbent.empty()) return base::Ok();
  std::map<std::string, std::string> introduced;
  for (const auto& [fp, name] : certFingerprints(caPEM)) {
    if (!incumbent.contains(fp)) introduced[fp] = name;
  }
  if (introduced.empty()) return base::Ok();
  // The error travels as a payload besides its text, so that callers can recognise the refusal
  // with base::As instead of matching words.
  anchorMismatchError e{describe(introduced), describe(incumbent)};
  return base::Fail(base::Error::WithPayload(e.Text(), e));
}

// ---------------------------------------------------------------------------
// Applying a bundle

base::Status Agent::applyCertBundleFrom(const std::string& from, const protocol::ClientCertBundle& b) {
  // Over plain HTTP anyone on the path could answer; with no incumbent
  // anchor the bundle's CA would then become a permanent one.
  if (!from.starts_with("https://")) {
    return base::Failf("client certificate bundle from {} ignored: only an https server may hand one out",
                       from.empty() ? std::string("an unknown server") : from);
  }
  return applyCertBundle(b.CertPEM, b.KeyPEM, b.CAPEM, b.NotAfter);
}

// Works in three stages: copy the settings under mu, check, save and build the new client without
// the lock, then publish the result under mu. Disk work therefore never holds up other users of
// the lock.
base::Status Agent::applyCertBundle(const std::string& certPEM, const std::string& keyPEM, const std::string& caPEM,
                                    base::Time notAfter) {
  if (certPEM.empty() || keyPEM.empty()) return base::Failf("applyCertBundle: empty cert/key in bundle");
  std::string certDir, coordURL, caPath, deviceID;
  std::optional<RootPool> pool;
  std::shared_ptr<apiclient::Client> old;
  {
    std::lock_guard lk(mu);
    certDir = session.certDir;
    coordURL = session.coordURL;
    caPath = session.coordCAPath;
    pool = session.coordCAPool;
    old = client;
    deviceID = session.device.ID;
  }
  if (coordURL.empty()) return base::Failf("applyCertBundle: coordURL not configured (call SetCertConfig first)");
  // This must come before the save. Save writes the bundle's CA into certDir, where
  // incumbentAnchors looks, so a check made afterwards would find the new CA already among the
  // trusted ones.
  if (auto st = checkAnchorContinuity(certDir, caPath, caPEM); !st) {
    return base::Fail(base::Wrap(st.error(), "applyCertBundle"));
  }
  // Parsed before anything is written, so a pair that does not parse leaves the files on disk
  // untouched.
  auto pair = certstore::X509KeyPair(certPEM, keyPEM);
  if (!pair) return base::Fail(base::Wrap(pair.error(), "applyCertBundle: parse keypair"));
  // Without a certificate directory the bundle is kept in memory only.
  if (!certDir.empty()) {
    if (auto st = certstore::Save(certDir, certPEM, keyPEM, caPEM); !st) {
      return base::Fail(base::Wrap(st.error(), "applyCertBundle: persist"));
    }
  }
  std::optional<RootPool> newPool = withCA(pool, caPEM);
  auto fresh = apiclient::Client::NewWithTLS(coordURL, coordTLSConfig(newPool, certPEM, keyPEM));
  if (!fresh) return base::Fail(base::Wrap(fresh.error(), "applyCertBundle: new client"));
  auto c = *fresh;
  // The new client starts without a session. Tokens and the server list are carried over, or the
  // next call would go out unauthenticated and know only coordURL.
  if (old) {
    c->SetTokens(old->Token(), old->RefreshToken());
    c->SetEndpoints(old->Endpoints());
  }
  if (!deviceID.empty()) c->SetDeviceID(deviceID);
  // The callbacks are wired before the client is published, so no caller can pick it up without
  // them.
  WireRefreshCallbacks(c);
  {
    std::lock_guard lk(mu);
    // Client, root pool, expiry and key pair change in one locked step, so a reader holding mu
    // never sees the new client beside the old expiry. pair is moved from here and must not be
    // used below.
    client = c;
    session.coordCAPool = newPool;
    session.certNotAfter = notAfter;
    session.clientCert = certstore::LoadedKeyPair{std::move(*pair), certstore::Bundle{certPEM, keyPEM, caPEM}};
  }
  base::Logf("agent: mTLS client active (cert valid until {})", notAfter.RFC3339());
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Renewal

void Agent::StartCertRenew(const base::Context& ctx) {
  base::Context child;
  {
    std::lock_guard lk(mu);
    // Test and set happen under the same lock, so of two concurrent calls only one starts the
    // loop. The loop does not clear the flag when it ends.
    if (session.certRenewRunning) return;
    session.certRenewRunning = true;
    auto [c, cancel] = base::Context::WithCancel(ctx);
    child = c;
    certRenewCancel = cancel;
  }
  sessionTasks.Go(base::Named("cert-renew", [this, child](const base::Context&) { certRenewLoop(child); }));
}

// The first check runs at once, before any tick. Inside this do-while, continue jumps to the
// ticker.Wait condition, so each skipped round still waits a full interval and still notices the
// end of ctx.
void Agent::certRenewLoop(const base::Context& ctx) {
  base::Duration interval, threshold;
  const base::Clock* clock;
  {
    std::lock_guard lk(mu);
    // Interval, threshold and clock are read once, so they must be set before StartCertRenew;
    // later changes do not reach a running loop. The expiry, in contrast, is read anew each round.
    interval = session.certCheckInterval;
    threshold = session.certRenewThreshold;
    clock = session.clock;
  }
  if (interval <= base::Duration::zero()) interval = kDefaultCertCheckInterval;
  if (threshold <= base::Duration::zero()) threshold = kDefaultCertRenewThreshold;
  base::Ticker ticker(*clock, interval);
  do {
    base::Time notAfter;
    {
      std::lock_guard lk(mu);
      notAfter = session.certNotAfter;
    }
    // A zero expiry means no certificate is known, so there is nothing to renew yet.
    if (notAfter.IsZero()) continue;
    // With the default threshold, 480 hours left is skipped and 240 hours left is renewed. An
    // expired certificate gives a negative remainder and is tried too.
    if (notAfter.Sub(base::Time::FromSystem(clock->WallNow())) >= threshold) continue;
    // After a logout the kept certificate must not win the session back.
    // The check and the publication of the cancel are one step under mu,
    // as Logout's end of the session and its read of the cancel are: a
    // logout either comes first, and nothing is sent, or cancels this
    // renewal before it returns.
    auto [rctx, rcancel] = base::Context::WithCancel(ctx);
    {
      std::lock_guard lk(mu);
      if (lifecycle.state == agent::State::kLoggedOut) {
        rcancel();
        continue;
      }
      session.cancelRenew = rcancel;
    }
    auto st = renewCert(rctx);
    {
      std::lock_guard lk(mu);
      // Withdrawn once the request is over, so a later logout does not find the cancel of a
      // finished renewal.
      session.cancelRenew = nullptr;
    }
    rcancel();
    // Nothing to update on success: applyCertBundle has stored the new expiry, which the next
    // round reads.
    if (st) continue;
    if (ctx.Done()) break;
    // Cancelled by a logout: nothing to report.
    if (State() == agent::State::kLoggedOut) continue;
    // The pointer is null when the failure is not an API answer, hence the test before Code is
    // read.
    const auto* api = base::As<apiclient::APIError>(st.error());
    if (api && api->Code == "tls_required") {
      base::LogWarnf(
          "agent: cert renew refused on the plaintext endpoint (coord never signs over http); the cert expires {} and "
          "can only be renewed once an https coord endpoint is reachable",
          notAfter.RFC3339());
    } else {
      base::LogWarnf("agent: cert renew failed (will retry): {}", st.error());
    }
  } while (ticker.Wait(ctx));
  ticker.Stop();
}

protocol::RenewCertRequest Agent::buildRenewCertRequest() const {
  protocol::RenewCertRequest req;
  machinekey::Key mk;
  std::string token;
  {
    std::lock_guard lk(mu);
    mk = session.machineKey;
    token = session.token.Token;
  }
  if (mk == machinekey::Key{}) return req;
  auto account = profile::AccountIDFromJWT(token);
  if (!account || account->empty()) {
    base::LogWarnf(
        "agent: cert renew: cannot derive the account id from the access token; sending no machine key proof, so that "
        "coord says what it needs");
    return req;
  }
  // Key text and time are put into the request first and signed from there, so the values sent are
  // exactly the values the proof covers.
  req.MachineKey = mk.PublicText();
  req.IssuedAt = wallNow().UTC();
  auto proof =
      machinekey::Sign(mk, req.MachineKey, std::string(machinekey::kRenewPurpose) + *account, "", req.IssuedAt);
  if (!proof) {
    base::LogWarnf("agent: cert renew: sign proof: {}", proof.error());
    // Returns a blank request rather than req, which by now holds a key and a time but no proof
    // for them.
    return protocol::RenewCertRequest{};
  }
  req.MachineKeyProof = *proof;
  return req;
}

base::Status Agent::renewCert(const base::Context& ctx) {
  auto req = buildRenewCertRequest();
  std::string answeredBy;
  // answeredBy receives the address of the server that actually replied. The client may hold
  // several endpoints, so the https rule is applied to that address and not to the configured
  // coordURL.
  auto reply = apiClient()->RenewCert(ctx, req.MachineKey, req.MachineKeyProof, req.IssuedAt, &answeredBy);
  if (!reply) return base::Fail(base::Wrap(reply.error(), "renewCert"));
  // A renewal cancelled (by a logout) while its answer came is not applied.
  if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err(), "renewCert"));
  if (auto st = applyCertBundleFrom(answeredBy, reply->ClientCert); !st) {
    return base::Fail(base::Wrap(st.error(), "renewCert: apply"));
  }
  base::Logf("agent: client cert renewed (valid until {})", reply->ClientCert.NotAfter.RFC3339());
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Settings

void Agent::SetCertConfig(const std::string& coordURL, std::optional<RootPool> pool, const std::string& certDir) {
  // Only records the settings. The current client is not rebuilt; applyCertBundle reads them when
  // the next bundle arrives.
  std::lock_guard lk(mu);
  session.coordURL = coordURL;
  session.coordCAPool = std::move(pool);
  session.certDir = certDir;
}

void Agent::SetCoordURL(const std::string& url) {
  std::lock_guard lk(mu);
  session.coordURL = url;
}

void Agent::SetCoordCAPath(const std::string& path) {
  // checkAnchorContinuity reads this file on each bundle, so its certificates count as already
  // trusted.
  std::lock_guard lk(mu);
  session.coordCAPath = path;
}

std::string Agent::CoordCAPath() const {
  std::lock_guard lk(mu);
  return session.coordCAPath;
}

void Agent::SetCertDir(const std::string& dir) {
  std::lock_guard lk(mu);
  session.certDir = dir;
}

std::string Agent::CertDir() const {
  std::lock_guard lk(mu);
  return session.certDir;
}

void Agent::SetCertNotAfter(base::Time t) {
  // A running renewal loop picks this up at its next check, not at once.
  std::lock_guard lk(mu);
  session.certNotAfter = t;
}

}  // namespace kavri::agent
