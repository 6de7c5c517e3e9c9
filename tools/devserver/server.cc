/*
 * Runs the development coordination server: an HTTP front that checks callers, decodes JSON and
 * hands the work to a shared Store. Headers pass through admit and bodyBudget, which decide
 * whether a body may be read and which memory it is charged to; handle then waits out any hold,
 * and answers from a script, a standby refusal or route. Finished requests go into a bounded log
 * that tests can count or wait on. Holds, scripts, the log, in-flight counts and the standby state
 * share mu_, and cv_ is notified when a waiter may have to look again. Pool shares have a lock of
 * their own.
 */
#include "tools/devserver/server.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/base/json.h"
#include "internal/base/strconv.h"

namespace kavri::devserver {

namespace json = base::json;

namespace {

// This text identifies a request in scripts_, holds_ and inFlight_, for example "GET /v1/peers".
// The query string is not part of it, so requests that differ only there share one entry.
std::string keyOf(const std::string& method, const std::string& path) { return method + " " + path; }

void writeJSONText(httpx::ResponseWriter& w, int status, const std::string& text) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

template <typename T>
void writeJSON(httpx::ResponseWriter& w, int status, const T& v) {
  // Encoding comes before any header is written, so a failure can still become a clean 500.
  auto text = json::Marshal(v);
  if (!text) {
    writeJSONText(w, 500, R"({"code":"internal","message":"cannot encode the reply"})");
    return;
  }
  writeJSONText(w, status, *text);
}

void writeFault(httpx::ResponseWriter& w, const Fault& f) {
  writeJSON(w, f.status, protocol::Error{f.code, f.message});
}

// 405 with the methods the path takes, in Allow and in the message.
void notAllowed(httpx::ResponseWriter& w, const std::vector<std::string>& methods) {
  // GET and POST give the header "GET, POST" and the message "use GET or POST".
  w.header().Set("Allow", fmt::format("{}", fmt::join(methods, ", ")));
  writeFault(w, Fault{405, "method_not_allowed", fmt::format("use {}", fmt::join(methods, " or "))});
}

// Decodes the request body into out; answers 400 and returns false when it
// is not valid JSON of the right shape.
template <typename T>
bool readBody(const httpx::ServerRequest& req, httpx::ResponseWriter& w, T& out) {
  if (auto st = json::Decode(req.body, out); !st) {
    writeFault(w, Fault{400, "bad_json", "invalid JSON body"});
    return false;
  }
  return true;
}

// Turns a store result into a reply: a Fault becomes its own status and error body, a value
// becomes JSON. A void result has no body, so the default 200 is sent as 204, while another
// okStatus is kept as given.
template <typename T>
void answer(httpx::ResponseWriter& w, const Answer<T>& a, int okStatus = 200) {
  if (!a) {
    writeFault(w, a.error());
    return;
  }
  if constexpr (std::is_void_v<T>) {
    w.WriteHeader(okStatus == 200 ? 204 : okStatus);
  } else {
    writeJSON(w, okStatus, *a);
  }
}

std::string bearerOf(const httpx::ServerRequest& req) {
  const std::string h = req.headers.Get("Authorization");
  // The scheme name is case-insensitive ("bearer", "BEARER").
  constexpr std::string_view kPrefix = "bearer ";
  // A header of just the scheme and its space carries no token and counts as none. The length
  // check also keeps the loop below inside the string.
  if (h.size() <= kPrefix.size()) return "";
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 127; hence the cast.
    if (std::tolower(static_cast<unsigned char>(h[i])) != kPrefix[i]) return "";
  }
  return h.substr(kPrefix.size());
}

// A request body up to this size is read before its route looks at the
// caller, as every route's records are; a larger one (a diagnostic report)
// only from a caller whose session token is valid, checked once the
// headers are in. The admin routes are checked the same way.
constexpr uint64_t kOpenBodyBytes = 1u << 20;
// Bodies from callers without credentials (of any length, declared or
// not) share this much memory, apart from everyone else's: however many
// such uploads trickle in, they hold no room a caller with credentials
// needs.
constexpr size_t kOpenBodyMemory = size_t{16} << 20;
// A body declared this small (a login, a refresh, a registration) takes
// from no pool: it costs no more than the connection it came on, and the
// connection cap bounds those. So no upload can make a login wait.
constexpr uint64_t kSmallBodyBytes = 8u << 10;
// Diagnostic reports may be large. Callers with credentials share
// kCredentialedBodyMemory, and one account holds at most kMaxBodyBytes of
// it at once: a session from the open registration route cannot take it
// all.
constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// 256 MiB is room for four holders at their full 64 MiB share.
constexpr size_t kCredentialedBodyMemory = size_t{256} << 20;

bool endsWith(const std::string& s, std::string_view suffix) {
  // The size test must come first: with a shorter s the unsigned subtraction would wrap around.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Method and path must match exactly; status 0 accepts any status. Log entries are added once a
// request has been answered, so one still in progress is not counted.
size_t Observed::Count(const std::string& method, const std::string& path, int status) const {
  return std::count_if(log.begin(), log.end(), [&](const SeenRequest& r) {
    return r.method == method && r.path == path && (status == 0 || r.status == status);
  });
}

// The opts parameter has been moved from once opts_ is set, so the later initializers read the
// member. They depend on opts_ being declared before them. standby_ and coordServers_ are separate
// copies because setters change them while the server runs.
Server::Server(std::shared_ptr<Store> store, Options opts)
    : store_(std::move(store)),
      opts_(std::move(opts)),
      standby_(opts_.standby),
      coordServers_(opts_.coordServers),
      credentialedBodies_(std::make_shared<httpx::BodyPool>(kCredentialedBodyMemory)),
      openBodies_(std::make_shared<httpx::BodyPool>(kOpenBodyMemory)) {}

base::Result<std::unique_ptr<Server>> Server::Start(std::shared_ptr<Store> store, Options opts) {
  std::unique_ptr<Server> s(new Server(std::move(store), std::move(opts)));
  httpx::ServerOptions so;
  so.tls = s->opts_.tls;
  // Without a client CA of its own, the TLS setup accepts certificates from the issuer that
  // clientCert uses. Verify-if-given keeps login and registration open to clients that have no
  // certificate yet, while rebootstrap can rely on one that was presented.
  if (so.tls && s->opts_.issuer && so.tls->client_ca_pem.empty()) {
    so.tls->client_ca_pem = s->opts_.issuer->CertPEM();
    so.tls->client_auth = httpx::ServerTlsConfig::ClientAuth::kVerifyIfGiven;
  }
  // Runs on the headers alone, before the body is read. On false, admit has already written the
  // refusal.
  so.admit = [self = s.get()](const httpx::ServerRequest& head, httpx::ResponseWriter& w) {
    return self->admit(head, w);
  };
  so.body_budget = [self = s.get()](const httpx::ServerRequest& head) { return self->bodyBudget(head); };
  so.min_body_rate = s->opts_.minBodyRate;
  so.min_body_rate_window = s->opts_.minBodyRateWindow;
  s->scheme_ = so.tls ? "https" : "http";
  // The callbacks hold this raw pointer, so the Server must outlive its use by the HTTP server.
  // Moving the unique_ptr to the caller does not change the address.
  Server* self = s.get();
  auto http = httpx::Server::ListenTcp(
      s->opts_.listen, [self](httpx::ServerRequest& req, httpx::ResponseWriter& w) { self->handle(req, w); }, so);
  if (!http) return base::Fail(base::Wrap(http.error(), "devserver: listen"));
  s->http_ = std::move(*http);
  return s;
}

Server::~Server() { Close(); }

std::string Server::URL() const { return scheme_ + "://" + http_->Addr(); }

int Server::Port() const { return http_->Port(); }

void Server::Close() {
  {
    std::lock_guard lk(mu_);
    // The destructor calls Close too, so an explicit Close followed by destruction shuts down
    // once.
    if (closing_) return;
    closing_ = true;
  }
  // Held requests wake up, see closing_ and answer 503. Without this they would stay blocked in
  // waitHeld while Shutdown uses up its 100 ms.
  cv_.notify_all();
  // http_ is still null when listening failed and Start drops the half-built server.
  if (http_) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 100ms);
    (void)http_->Shutdown(ctx);
    cancel();
  }
}

void Server::SetStandby(bool standby) {
  std::lock_guard lk(mu_);
  // handle reads the flag after a request leaves its hold, so a request held now is judged by the
  // value in force when it is released.
  standby_ = standby;
}

void Server::SetCoordServers(std::vector<std::string> urls) {
  std::lock_guard lk(mu_);
  coordServers_ = std::move(urls);
}

void Server::Script(const std::string& method, const std::string& path, Reply reply, int times) {
  std::lock_guard lk(mu_);
  // Scripts are searched in the order they were added, so an older entry for the same key is used
  // up before a newer one. With times = 2 the first match leaves 1 and the second leaves 0, which
  // removes it; 0 or a negative number still serves one reply.
  scripts_.push_back(Scripted{keyOf(method, path), std::move(reply), times});
}

void Server::Hold(const std::string& method, const std::string& path) {
  std::lock_guard lk(mu_);
  // Affects requests that reach waitHeld from now on; one that has already passed it carries on.
  holds_[keyOf(method, path)] = true;
}

void Server::Release(const std::string& method, const std::string& path) {
  {
    std::lock_guard lk(mu_);
    const std::string key = keyOf(method, path);
    holds_.erase(key);
    // Also lifts the per-device holds that scripted replies left behind. The newline ends the key,
    // so releasing "GET /v1/peers" does not touch holds on a longer path that starts the same way.
    std::erase_if(deviceHolds_, [&](const std::string& h) { return h.starts_with(key + "\n"); });
  }
  cv_.notify_all();
}

std::vector<SeenRequest> Server::Requests() const {
  std::lock_guard lk(mu_);
  return std::vector<SeenRequest>(log_.begin(), log_.end());
}

size_t Server::Count(const std::string& method, const std::string& path, int status) const {
  std::lock_guard lk(mu_);
  return Observed{log_, inFlight_}.Count(method, path, status);
}

void Server::ClearLog() {
  std::lock_guard lk(mu_);
  log_.clear();
  // The byte count must be reset along with the log, or handle would evict new entries on account
  // of bodies that are gone. Requests in flight stay counted.
  logBytes_ = 0;
}

bool Server::WaitUntil(const std::function<bool(const Observed&)>& pred, base::Duration timeout) {
  std::unique_lock lk(mu_);
  // pred runs with mu_ held, so it should judge by the Observed it is given and not call Count or
  // Requests, which lock mu_ themselves. It is tried at once and after each wake-up; on timeout
  // the result is whatever it says last.
  return cv_.wait_for(lk, timeout, [&] { return pred(Observed{log_, inFlight_}); });
}

// Blocks while the key, or the key for this device, is held. Returns false when the server is
// closing or the request's context has ended, even if no hold applied, so requests arriving after
// Close get the 503 in handle.
bool Server::waitHeld(const httpx::ServerRequest& req, const std::string& key) {
  auto wake = req.ctx.OnDone([this] {
    { std::lock_guard g(mu_); }
    cv_.notify_all();
  });
  const std::string deviceHold = key + "\n" + req.headers.Get("X-Device-Id");
  // Declared after wake, so it is destroyed first: mu_ is free by the time wake goes away, and a
  // callback waiting for the lock can proceed.
  std::unique_lock lk(mu_);
  cv_.wait(lk,
           [&] { return closing_ || req.ctx.Done() || (!holds_.contains(key) && !deviceHolds_.contains(deviceHold)); });
  return !closing_ && !req.ctx.Done();
}

Answer<std::optional<protocol::ClientCertBundle>> Server::clientCert(const std::string& deviceID) const {
  // No TLS or no issuer is not an error: registration then succeeds with an empty certificate
  // field. Only a failed issue becomes a Fault.
  if (!opts_.tls || !opts_.issuer) return std::nullopt;
  auto bundle = opts_.issuer->IssueClientBundle(deviceID, opts_.clientCertValidity);
  if (!bundle) return std::unexpected(Fault{500, "internal", bundle.error().text()});
  return *bundle;
}

void Server::handle(httpx::ServerRequest& req, httpx::ResponseWriter& w) {
  const std::string key = keyOf(req.method, req.path);
  {
    std::lock_guard lk(mu_);
    // Counted before the hold is waited out, so WaitUntil can see that a held request has arrived.
    inFlight_[key]++;
  }
  cv_.notify_all();

  std::optional<Reply> canned;
  bool standby = false;
  bool served = waitHeld(req, key);
  if (served) {
    // Picking a script and using it up happen under one lock, so two parallel requests cannot both
    // take its last reply.
    std::lock_guard lk(mu_);
    standby = standby_;
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      if (it->key != key) continue;
      // An entry meant for another device is passed over and keeps its remaining uses.
      if (!it->reply.deviceID.empty() && it->reply.deviceID != req.headers.Get("X-Device-Id")) continue;
      // A copy, because the entry may be erased just below and the reply is sent after the lock is
      // released.
      canned = it->reply;
      // This request is already past waitHeld and gets its reply. The same device's next request
      // with this method and path waits until Release.
      if (canned->holdAfter) deviceHolds_.insert(key + "\n" + req.headers.Get("X-Device-Id"));
      // Erasing invalidates the iterator, so the loop has to end right after it.
      if (--it->remaining <= 0) scripts_.erase(it);
      break;
    }
  }

  if (!served) {
    // The order of these branches sets the precedence: closing beats a script, and a script beats
    // the standby refusal, so a scripted reply to a POST is sent even on a standby.
    writeFault(w, Fault{503, "unavailable", "the server is closing"});
  } else if (canned) {
    if (!canned->contentType.empty()) w.header().Set("Content-Type", canned->contentType);
    for (const auto& [name, value] : canned->headers) w.header().Set(name, value);
    w.WriteHeader(canned->status);
    if (canned->unknownLength) {
      // The lambda owns a copy of the body, so it does not depend on canned still being there when
      // it runs.
      w.Stream([body = canned->body](httpx::StreamWriter& sw) {
        if (!body.empty()) (void)sw.Write(body);
      });
    } else {
      w.Write(canned->body);
    }
  } else if (standby && req.method != "GET") {
    // Everything but GET is refused before routing, so login and refresh get this 503 as well.
    writeFault(w, Fault{503, "standby_read_only", "this server is a read-only standby"});
  } else {
    route(req, w);
  }

  {
    std::lock_guard lk(mu_);
    // Dropping the entry at zero keeps the map from growing with each distinct path ever
    // requested.
    if (--inFlight_[key] == 0) inFlight_.erase(key);
    // Logged after the reply, when w.status() is known. The body is cut to logBodyBytes.
    log_.push_back(SeenRequest{req.method, req.path, req.raw_query, req.headers.Get("Authorization"),
                               req.headers.Get("X-Device-Id"), req.headers.Get("Content-Type"),
                               req.body.substr(0, opts_.logBodyBytes), w.status(),
                               req.peer_certificate ? req.peer_certificate->subject_common_name : ""});
    logBytes_ += log_.back().body.size();
    // The oldest entries go first until both limits hold. The newest one stays even if its body
    // alone exceeds kMaxLogBytes, so a waiter can still find the request that has just ended.
    while (log_.size() > 1 && (log_.size() > kMaxLog || logBytes_ > kMaxLogBytes)) {
      logBytes_ -= log_.front().body.size();
      log_.pop_front();
    }
  }
  cv_.notify_all();
}

// The first matching path wins, so the order is part of the access rules: routes above the
// Authenticate call work without a session, those below it receive one. A new route belongs on the
// side that fits its caller.
void Server::route(httpx::ServerRequest& req, httpx::ResponseWriter& w) {
  const std::string& m = req.method;
  const std::string& p = req.path;

  // Routes open to anyone.
  if (p == "/v1/auth/login" || p == "/v1/auth/register") {
    if (m != "POST") return notAllowed(w, {"POST"});
    protocol::LoginRequest body;
    if (!readBody(req, w, body)) return;
    return answer(w, p == "/v1/auth/login" ? store_->Login(body.Email, body.Password)
                                           : store_->Register(body.Email, body.Password));
  }
  if (p == "/v1/auth/refresh") {
    if (m != "POST") return notAllowed(w, {"POST"});
    protocol::RefreshRequest body;
    if (!readBody(req, w, body)) return;
    return answer(w, store_->Refresh(body.RefreshToken));
  }
  if (p == "/v1/auth/register-device-with-key") {
    if (m != "POST") return notAllowed(w, {"POST"});
    protocol::RegisterDeviceWithKeyRequest body;
    if (!readBody(req, w, body)) return;
    auto reply = store_->RegisterDeviceWithKey(body);
    if (reply) {
      // Runs only after the store has accepted the device, because the certificate is issued for
      // the ID it assigned.
      auto cert = clientCert(reply->Device.ID);
      if (!cert) return writeFault(w, cert.error());
      reply->ClientCert = *cert;
    }
    return answer(w, reply);
  }
  if (p == "/v1/devices/me/rebootstrap") {
    // A client certificate this server issued stands in for the session:
    // the TLS layer has checked it against the issuing CA, and its common
    // name is the device ID.
    if (m != "POST") return notAllowed(w, {"POST"});
    if (!opts_.tls)
      return writeFault(w, Fault{400, "tls_required", "rebootstrap needs a client certificate over https"});
    if (!opts_.issuer) return writeFault(w, Fault{404, "not_found", "this server issues no client certificates"});
    if (!req.peer_certificate) {
      return writeFault(w, Fault{401, "client_cert_required", "present the client certificate this server issued"});
    }
    return answer(w, store_->Rebootstrap(req.peer_certificate->subject_common_name));
  }
  if (p.starts_with("/v1/release/")) {
    if (m != "GET" && m != "HEAD") return notAllowed(w, {"GET"});
    return release(req, w);
  }
  if (p == "/v1/derp/regions") {
    if (m != "GET") return notAllowed(w, {"GET"});
    return writeJSON(w, 200, store_->Regions());
  }
  // Must stay above the session check: these callers carry the admin token, which is not a session
  // token.
  if (p.starts_with("/v1/admin/")) return admin(req, w);

  // Everything else needs a bearer token.
  auto session = store_->Authenticate(bearerOf(req));
  if (!session) return writeFault(w, session.error());
  const Session& s = *session;

  if (p == "/v1/auth/change-password") {
    if (m != "POST") return notAllowed(w, {"POST"});
    protocol::ChangePasswordRequest body;
    if (!readBody(req, w, body)) return;
    return answer(w, store_->ChangePassword(s, body.CurrentPassword, body.NewPassword));
  }
  if (p == "/v1/peers") {
    if (m != "GET") return notAllowed(w, {"GET"});
    PeerQuery q;
    q.since = req.query.Get("since");
    q.vip = req.query.Get("vip");
    q.home = req.query.Get("home");
    q.failover = req.query.Get("failover") == "1";
    const std::string dial = req.query.Get("dialaddr");
    // Splits "a=x,b=y" (7 characters): the first comma is at 3, giving a=x and start 4; no further
    // comma means the end, 7, giving b=y and start 8, which stops the loop. Pieces without "=" are
    // ignored, the first "=" separates name and value, and a repeated name keeps its last value.
    for (size_t start = 0; !dial.empty() && start <= dial.size();) {
      size_t comma = dial.find(',', start);
      if (comma == std::string::npos) comma = dial.size();
      const std::string pair = dial.substr(start, comma - start);
      if (size_t eq = pair.find('='); eq != std::string::npos) q.dialAddrs[pair.substr(0, eq)] = pair.substr(eq + 1);
      start = comma + 1;
    }
    auto list = store_->Peers(req.ctx, s, req.headers.Get("X-Device-Id"), q, opts_.longPoll);
    if (list) {
      // Taken only after Peers has returned: a long poll under mu_ would block the other requests.
      // It also means the reply carries the servers and standby state of now, not of when the poll
      // began.
      std::lock_guard lk(mu_);
      list->CoordServers = coordServers_;
      list->Writable = !standby_;
    }
    return answer(w, list);
  }
  if (p == "/v1/devices") {
    if (m == "GET") return answer(w, store_->ListDevices(s));
    if (m != "POST") return notAllowed(w, {"GET", "POST"});
    protocol::RegisterDeviceRequest body;
    if (!readBody(req, w, body)) return;
    auto reply = store_->RegisterDevice(s, body);
    if (reply) {
      auto cert = clientCert(reply->ID);
      if (!cert) return writeFault(w, cert.error());
      reply->ClientCert = *cert;
    }
    return answer(w, reply);
  }
  // "/v1/devices/me/rebootstrap" shares this prefix but was handled above, before a session was
  // required.
  if (p.starts_with("/v1/devices/")) return devices(req, w, s);
  if (p == "/v1/auth-keys") {
    if (m == "GET") return answer(w, store_->ListAuthKeys(s));
    if (m != "POST") return notAllowed(w, {"GET", "POST"});
    protocol::AuthKeyCreateRequest body;
    if (!readBody(req, w, body)) return;
    return answer(w, store_->CreateAuthKey(s, body));
  }
  if (p.starts_with("/v1/auth-keys/")) {
    if (m != "DELETE") return notAllowed(w, {"DELETE"});
    return answer(w, store_->RevokeAuthKey(s, p.substr(std::string_view("/v1/auth-keys/").size())));
  }
  writeFault(w, Fault{404, "not_found", "no such route"});
}

// GET  /v1/admin/devices                    every device of every account
// POST /v1/admin/devices/<id>/diag          queue {"id"?,"action","params"?} for
//                                           the device's next peer list; answers
//                                           the request as queued (with its id)
// GET  /v1/admin/devices/<id>/diag-results  {"results":[...]} the device reported;
//      ?requestId=ID only that request's; &wait=30s waits for one to arrive
bool Server::admit(const httpx::ServerRequest& head, httpx::ResponseWriter& w) const {
  std::optional<Fault> refused;
  if (head.path.starts_with("/v1/admin/")) {
    // With no admin token set, the routes look like unknown ones. This test must precede the
    // comparison, since bearerOf returns an empty string for a missing header, which would equal
    // an empty token.
    if (opts_.adminToken.empty()) {
      refused = Fault{404, "not_found", "no such route"};
    } else if (!SameSecret(bearerOf(head), opts_.adminToken)) {
      refused = Fault{401, "admin_token_invalid", "the admin routes need the admin token"};
    }
  } else if (auto declared = base::ParseUint(head.headers.Get("Content-Length"), 10, 64);
             declared && *declared > kOpenBodyBytes) {
    // Length alone decides here: 1,048,576 declared bytes pass without a session, one more needs a
    // valid one. A smaller body with a bad token gets through and is refused by its route.
    if (auto s = store_->Authenticate(bearerOf(head)); !s) refused = s.error();
  }
  if (!refused) return true;
  writeFault(w, *refused);
  return false;
}

// Returns how large this request's body may grow and the pools it is charged to. Callers fall into
// four cases: small declared bodies, admin, a valid session, and everyone else.
httpx::BodyBudget Server::bodyBudget(const httpx::ServerRequest& head) {
  if (auto declared = base::ParseUint(head.headers.Get("Content-Length"), 10, 64);
      declared && *declared <= kSmallBodyBytes) {
    return httpx::BodyBudget{kSmallBodyBytes, {}};
  }
  std::string holder;
  if (head.path.starts_with("/v1/admin/")) {
    holder = "admin";  // admit has checked the admin token
  } else if (auto s = store_->Authenticate(bearerOf(head))) {
    // The prefix keeps an account whose ID happens to be "admin" apart from the admin share.
    holder = "account " + s->accountID;
  } else {
    return httpx::BodyBudget{kOpenBodyBytes, {openBodies_}};
  }
  std::lock_guard lk(sharesMu_);
  // The map holds weak references only, so a share lives as long as some budget uses it. Removing
  // dead entries here keeps the map down to holders with uploads under way.
  std::erase_if(shares_, [](const auto& kv) { return kv.second.expired(); });
  // An unknown holder gets an empty entry, whose lock() yields null just like an expired one, so
  // both cases create a new pool below.
  std::shared_ptr<httpx::BodyPool> share = shares_[holder].lock();
  if (!share) {
    share = std::make_shared<httpx::BodyPool>(kMaxBodyBytes);
    shares_[holder] = share;
  }
  // Charged to both pools: the common one bounds all credentialed callers together, the share
  // bounds this holder.
  return httpx::BodyBudget{kMaxBodyBytes, {credentialedBodies_, std::move(share)}};
}

void Server::admin(const httpx::ServerRequest& req, httpx::ResponseWriter& w) {
  // The admin token was checked when the headers came in (admit).
  const std::string& m = req.method;
  const std::string rest = req.path.substr(std::string_view("/v1/admin/").size());
  if (rest == "devices") {
    if (m != "GET") return notAllowed(w, {"GET"});
    return writeJSON(w, 200, store_->AllDevices());
  }
  constexpr std::string_view kDevices = "devices/";
  if (!rest.starts_with(kDevices)) return writeFault(w, Fault{404, "not_found", "no such route"});
  const std::string sub = rest.substr(kDevices.size());
  const size_t slash = sub.find('/');
  // "d1/diag" splits into id "d1" and what "diag". Without a slash the whole text is the id and
  // what stays empty, which ends in the 404 at the bottom.
  const std::string id = sub.substr(0, slash);
  const std::string what = slash == std::string::npos ? "" : sub.substr(slash + 1);
  // The device is checked before action and method, so an unknown ID gives 404 whatever was asked
  // of it.
  if (id.empty() || !store_->Device(id)) return writeFault(w, Fault{404, "not_found", "device not found"});
  if (what == "diag") {
    if (m != "POST") return notAllowed(w, {"POST"});
    protocol::DiagRequest body;
    if (!readBody(req, w, body)) return;
    if (body.Action.empty()) return writeFault(w, Fault{400, "bad_request", "action required"});
    auto queued = store_->QueueDiag(id, std::move(body));
    // The device can disappear between the check above and this call, so the result is tested
    // again.
    if (!queued) return writeFault(w, Fault{404, "not_found", "device not found"});
    return writeJSON(w, 200, *queued);
  }
  if (what == "diag-results") {
    if (m != "GET") return notAllowed(w, {"GET"});
    base::Duration wait{};
    if (const std::string text = req.query.Get("wait"); !text.empty()) {
      auto d = base::ParseDuration(text);
      // An absent or empty wait leaves zero. Negative and overlong values are refused, not
      // clamped, so a caller learns that its wait was not accepted.
      if (!d || *d < base::Duration::zero() || *d > kMaxDiagWait) {
        return writeFault(w, Fault{400, "bad_request", "wait: want a duration from 0s to 2m"});
      }
      wait = *d;
    }
    auto results = store_->DiagResults(req.ctx, id, req.query.Get("requestId"), wait);
    if (!results) return writeFault(w, results.error());
    return writeJSON(w, 200, protocol::DiagResultReport{std::move(*results)});
  }
  writeFault(w, Fault{404, "not_found", "no such route"});
}

// Routes under /v1/devices/: "me/<action>", "<id>/<action>" and "<id>".
void Server::devices(httpx::ServerRequest& req, httpx::ResponseWriter& w, const Session& s) {
  const std::string& m = req.method;
  const std::string rest = req.path.substr(std::string_view("/v1/devices/").size());
  const std::string headerDevice = req.headers.Get("X-Device-Id");

  // The "me" actions take the device from the X-Device-Id header, not from the path. They match
  // POST only; a GET falls through to the 404 at the end.
  if (rest == "me/detach" && m == "POST") return answer(w, store_->Detach(s, headerDevice));
  if (rest == "me/renew-cert" && m == "POST") {
    if (!opts_.tls) return writeFault(w, Fault{400, "tls_required", "client certificates are issued only over https"});
    if (!opts_.issuer) return writeFault(w, Fault{501, "not_supported", "this server issues no client certificates"});
    protocol::RenewCertRequest body;
    if (!readBody(req, w, body)) return;
    // The store checks the request before anything is issued, and the certificate is made for the
    // ID it returns, not for the raw header value.
    auto dev = store_->CheckRenewal(s, headerDevice, body);
    if (!dev) return writeFault(w, dev.error());
    auto cert = clientCert(dev->ID);
    if (!cert) return writeFault(w, cert.error());
    // The double dereference opens the result and then the optional inside it. The TLS and issuer
    // checks above rule out the empty case in clientCert.
    return writeJSON(w, 200, protocol::RenewCertResponse{**cert});
  }
  if (rest == "me/purge" && m == "POST") {
    protocol::PurgeMyDeviceRequest body;
    if (!readBody(req, w, body)) return;
    return answer(w, store_->Purge(s, body));
  }

  // Maps a path ending to the one method it takes. A new entry also needs its own branch in the
  // loop, ahead of the final one.
  struct Action {
    std::string_view suffix;
    std::string_view method;
  };
  static constexpr Action kActions[] = {
      {"/revoke", "POST"},
      {"/endpoint", "POST"},
      {"/link-status", "POST"},
      {"/upgrade-result", "POST"},
      {"/disconnect-episodes", "POST"},
      {"/diag-results", "POST"},
      {"/key-expiry", "POST"},
      {"/exit-node", "PATCH"},
      {"/advertised-routes", "PATCH"},
      {"/dns-forwarder", "PATCH"},
  };
  for (const Action& a : kActions) {
    if (!endsWith(rest, a.suffix)) continue;
    // A known action with the wrong method stops here, so DELETE on "d1/revoke" gets 405 and never
    // reaches DeleteDevice.
    if (m != a.method) return notAllowed(w, {std::string(a.method)});
    // "d1/endpoint" has 11 characters and the suffix 9, which leaves "d1". The ID is not checked
    // here and may be empty; the store receives it as it is.
    const std::string id = rest.substr(0, rest.size() - a.suffix.size());
    if (a.suffix == "/revoke") return answer(w, store_->RevokeDevice(s, id));
    if (a.suffix == "/endpoint") {
      protocol::EndpointReport body;
      if (!readBody(req, w, body)) return;
      return answer(w, store_->ReportEndpoint(s, id, body));
    }
    if (a.suffix == "/link-status") {
      protocol::LinkStatusReport body;
      if (!readBody(req, w, body)) return;
      return answer(w, store_->ReportLinkStatus(s, id, body));
    }
    if (a.suffix == "/upgrade-result") {
      protocol::UpgradeResultReport body;
      if (!readBody(req, w, body)) return;
      return answer(w, store_->ReportUpgradeResult(s, id, body));
    }
    if (a.suffix == "/disconnect-episodes") {
      protocol::DisconnectReport body;
      if (!readBody(req, w, body)) return;
      return answer(w, store_->ReportDisconnectEpisodes(s, id, body));
    }
    if (a.suffix == "/diag-results") {
      protocol::DiagResultReport body;
      if (!readBody(req, w, body)) return;
      return answer(w, store_->ReportDiagResults(s, id, body));
    }
    if (a.suffix == "/key-expiry") {
      protocol::KeyExpiryRequest body;
      if (!readBody(req, w, body)) return;
      return answer(w, store_->SetKeyExpiry(s, id, body.Disabled));
    }
    if (a.suffix == "/exit-node") {
      protocol::UpdateExitNodeRequest body;
      if (!readBody(req, w, body)) return;
      return answer(w, store_->UpdateExitNode(s, id, body.IsExitNodeCandidate));
    }
    if (a.suffix == "/advertised-routes") {
      protocol::UpdateAdvertisedRoutesRequest body;
      if (!readBody(req, w, body)) return;
      return answer(w, store_->UpdateAdvertisedRoutes(s, id, body.Routes));
    }
    // No test guards this last case: whatever matched the table but none of the branches above is
    // treated as "/dns-forwarder".
    protocol::UpdateDNSForwarderRequest body;
    if (!readBody(req, w, body)) return;
    return answer(w, store_->UpdateDNSForwarder(s, id, body.Active));
  }
  // Reached only when no action suffix matched, so the whole rest of the path is taken as the
  // device ID.
  if (m == "DELETE") return answer(w, store_->DeleteDevice(s, rest));
  writeFault(w, Fault{404, "not_found", "no such route"});
}

}  // namespace kavri::devserver
