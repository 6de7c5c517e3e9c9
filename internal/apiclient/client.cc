/*
 * Sends JSON requests over HTTP to one of several servers and turns the replies into typed records
 * or errors. Session calls run from doJSON to doJSONRaw, which walks the server list, remembers
 * the server that answered, and on a 401 refreshes the token and retries once before finish
 * decodes the reply. Calls that take an explicit token go through doJSONWithToken to the bootstrap
 * URL alone, with no failover or refresh. Tokens, device ID, hooks, server list, active index and
 * epoch are shared between callers and guarded by mu_, which is released before network calls and
 * hooks. The URL and HTTP client are set at construction and read without the lock.
 */
#include "internal/apiclient/client.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/httpx/query.h"
#include "internal/httpx/url.h"

namespace kavri::apiclient {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

// Set on the HTTP client by both factories, so refresh and explicit-token requests run under it as
// well as the failover loop's attempts. It applies to one request, so a call that tries three
// servers can take longer.
constexpr auto kRequestTimeout = 60s;
// Applied as a context deadline on top of the client's 60s, so a probe gives up first.
constexpr auto kProbeTimeout = 35s;
// Shared by doRefresh, which posts to it, and doJSONRaw, which must not answer a 401 from this
// path with another refresh.
constexpr std::string_view kRefreshPath = "/v1/auth/refresh";
// Stands in for the part clampDiagResultsTo cuts off. Its 20 bytes count against the space left
// for the kept tail.
constexpr std::string_view kMarker = "...[truncated head]\n";
// Replies are read whole before decoding; nothing the server sends comes
// near this.
constexpr size_t kMaxReplyBytes = 128u << 20;

// The error body of a reply, or empty fields when it is not one.
protocol::Error parseErrorBody(std::string_view body) {
  protocol::Error e;
  // A failed decode may have filled some fields already, so the record is reset and callers see
  // either a full error or an empty one.
  if (!json::Decode(body, e)) e = {};
  return e;
}

template <typename T>
std::optional<std::string> marshalBody(const T* body, base::Error* err) {
  // nullopt means "no body" here and "failed" below. Callers must test err to tell the two apart.
  if (body == nullptr) return std::nullopt;
  auto text = json::Marshal(*body);
  if (!text) {
    *err = text.error();
    return std::nullopt;
  }
  return std::move(*text);
}

// A request that sends no body and expects no reply.
struct None {
  // Calls pass typed null pointers to None because a bare nullptr would not let the doJSON
  // templates deduce Body or Result. The empty field list lets the JSON code compile for a type
  // whose pointer is null at run time.
  static json::Fields<None> JsonFields() { return {}; }
};

}  // namespace

// A 404 with code "not_found" and message "no device" reads "coord 404: not_found (no device)".
// Code and message stay blank when the reply had no usable error body.
std::string APIError::Text() const { return fmt::format("coord {}: {} ({})", Status, Code, Message); }

// The struct travels as the payload next to the text, so a caller can look at status and code
// without parsing the string.
base::Error APIError::AsError() const { return base::Error::WithPayload(Text(), *this); }

// ---------------------------------------------------------------------------
// Construction

Client::Client(std::string baseURL, std::shared_ptr<httpx::Client> http)
    : baseURL_(std::move(baseURL)), http_(std::move(http)) {}

base::Result<std::shared_ptr<Client>> Client::New(std::string baseURL) {
  httpx::ClientOptions opts;
  opts.timeout = kRequestTimeout;
  auto http = httpx::Client::New(opts);
  if (!http) return base::Fail(http.error());
  return std::shared_ptr<Client>(new Client(std::move(baseURL), std::move(*http)));
}

// Differs from New only in the TLS settings handed to the HTTP client; timeout and later behaviour
// are the same.
base::Result<std::shared_ptr<Client>> Client::NewWithTLS(std::string baseURL, TLSConfig tls) {
  httpx::ClientOptions opts;
  opts.timeout = kRequestTimeout;
  opts.tls = std::move(tls);
  auto http = httpx::Client::New(opts);
  if (!http) return base::Fail(http.error());
  return std::shared_ptr<Client>(new Client(std::move(baseURL), std::move(*http)));
}

// ---------------------------------------------------------------------------
// Session and server list

void Client::SetToken(const std::string& t) {
  // The refresh token is left alone, so a later 401 can still be renewed with the one already
  // held.
  std::unique_lock lk(mu_);
  token_ = t;
}

void Client::SetTokens(const std::string& access, const std::string& refresh) {
  std::unique_lock lk(mu_);
  token_ = access;
  // An empty refresh token means "unchanged", not "remove". Use ClearSession to drop it.
  if (!refresh.empty()) refreshToken_ = refresh;
}

std::string Client::Token() const {
  std::shared_lock lk(mu_);
  return token_;
}

std::string Client::RefreshToken() const {
  std::shared_lock lk(mu_);
  return refreshToken_;
}

void Client::ClearSession() {
  // All three values go under one lock, so attempt cannot pair a cleared token with the old device
  // ID. Hooks, server list and active index are kept.
  std::unique_lock lk(mu_);
  token_.clear();
  deviceID_.clear();
  refreshToken_.clear();
}

void Client::SetDeviceID(const std::string& id) {
  std::unique_lock lk(mu_);
  deviceID_ = id;
}

std::string Client::DeviceID() const {
  std::shared_lock lk(mu_);
  return deviceID_;
}

void Client::SetFallback(FallbackFunc f) {
  std::unique_lock lk(mu_);
  fallback_ = std::move(f);
}

void Client::SetOnTokenChange(TokenChangeFunc f) {
  std::unique_lock lk(mu_);
  onTokenChange_ = std::move(f);
}

void Client::SetEndpoints(const std::vector<std::string>& list) {
  std::unique_lock lk(mu_);
  endpoints_ = list;
  // An index still in range is kept as a position in the new list. An empty list always takes this
  // branch, since any index is >= 0. Raising the epoch stops a request that began earlier from
  // writing its own index back over the reset.
  if (activeIdx_ >= endpoints_.size()) {
    activeIdx_ = 0;
    epoch_++;
  }
}

std::vector<std::string> Client::Endpoints() const {
  std::shared_lock lk(mu_);
  return endpoints_;
}

void Client::PreferPrimary() {
  std::unique_lock lk(mu_);
  activeIdx_ = 0;
  // Raised even if the index was already 0: a request in flight may be about to record another
  // server, and the changed epoch makes doJSONRaw drop that update.
  epoch_++;
}

bool Client::OnPreferred() const {
  std::shared_lock lk(mu_);
  return activeIdx_ == 0;
}

std::string Client::ActiveBase() const {
  std::shared_lock lk(mu_);
  // Falls back to the bootstrap URL while no list has been set, the same choice orderedBases
  // makes.
  if (endpoints_.empty() || activeIdx_ >= endpoints_.size()) return baseURL_;
  return endpoints_[activeIdx_];
}

// ---------------------------------------------------------------------------
// Frames

struct Client::Snapshot {
  std::vector<std::string> bases;  // from the active server on, wrapping
  // Position in endpoints_ of bases[0], needed to turn a position in bases back into a list index.
  size_t start = 0;
  // Value of epoch_ when the snapshot was taken. If it differs later, the active index was reset
  // meanwhile and this snapshot must not update it.
  uint64_t epoch = 0;
  bool fromList = false;  // false: the bootstrap URL alone
};

// A response chosen as the answer. A non-GET 503 has had its body read
// (and its exchange closed) to look for the standby code; the body is kept
// here in place of the response.
struct Client::Used {
  int status = 0;
  // -1 stands for an unknown length. finish skips decoding only on exactly 0, so an unknown length
  // is still read.
  int64_t length = -1;
  std::optional<httpx::Response> resp;
  std::optional<std::string> body;

  static Used Of(httpx::Response r) {
    // Status and length are taken before the response is moved into resp on the next line.
    Used u{r.status(), r.content_length(), std::nullopt, std::nullopt};
    u.resp.emplace(std::move(r));
    return u;
  }
  void Close() {
    // Does nothing when the body was kept instead of the response, as that exchange was closed
    // when the body was read.
    if (resp) resp->Close();
  }
};

Client::Snapshot Client::orderedBases() const {
  // List, index and epoch are copied under one lock so that they belong together. The network loop
  // then works on the copy without holding mu_.
  std::shared_lock lk(mu_);
  Snapshot s;
  s.epoch = epoch_;
  if (endpoints_.empty()) {
    // The result thus holds at least one base in either case, which lets doJSONRaw call front() on
    // it.
    s.bases.push_back(baseURL_);
    return s;
  }
  s.fromList = true;
  s.start = activeIdx_;
  const size_t n = endpoints_.size();
  // With three servers and start 1 the order is 1, 2, 0: the active server first, then each other
  // one once.
  for (size_t i = 0; i < n; i++) s.bases.push_back(endpoints_[(i + s.start) % n]);
  return s;
}

base::Result<httpx::Response> Client::attempt(const base::Context& ctx, const std::string& base,
                                              const std::string& method, const std::string& path,
                                              const std::optional<std::string>& body, std::string* sentToken) const {
  httpx::Request req;
  req.method = method;
  req.url = base + path;
  // Copied, not moved, because doJSONRaw sends the same body again to the next server or on the
  // retry after a refresh.
  req.body = body;
  if (body) req.headers.Set("Content-Type", "application/json");
  std::string token, deviceID;
  {
    // Token and device ID are read together, and afresh for each attempt, so a retry after a
    // refresh picks up the new token.
    std::shared_lock lk(mu_);
    token = token_;
    deviceID = deviceID_;
  }
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  if (!deviceID.empty()) req.headers.Set("X-Device-Id", deviceID);
  // Reports the token this attempt really used. doJSONRaw compares it with the current one to
  // decide whether a 401 calls for a refresh. It may be empty.
  if (sentToken) *sentToken = token;
  // A malformed URL comes back as an ordinary attempt error, so the failover loop moves on to the
  // next server.
  if (auto u = httpx::ParseUrl(req.url); !u) return base::Fail(u.error());
  return http_->Do(ctx, req);
}

// Steps after the answer is chosen: a 2xx (or other status below 300) is
// decoded into the caller's record unless it declares an empty body; any
// other status is an APIError. A redirect is never followed, and is never
// taken for success either.
base::Status Client::finish(Used& used, const Decoder& decode) const {
  const int status = used.status;
  auto readBody = [&]() -> base::Result<std::string> {
    // A non-GET 503 had its body read in the failover loop, so the kept text is used; other
    // replies are read here for the first time.
    if (used.body) return *used.body;
    return used.resp->ReadAll(kMaxReplyBytes);
  };
  if (status < 300) {
    base::Status st = base::Ok();
    // Without a decoder the body is not read at all, and the call succeeds on the status alone.
    if (decode && used.length != 0) {
      auto body = readBody();
      if (!body) {
        st = base::Fail(base::Wrap(body.error(), "decode response"));
      } else if (auto d = decode(*body); !d) {
        st = base::Fail(base::Wrap(d.error(), "decode response"));
      }
    }
    used.Close();
    return st;
  }
  auto body = readBody();
  used.Close();
  // An unreadable or non-JSON error body still yields an APIError with the right status, only with
  // empty code and message.
  protocol::Error e = body ? parseErrorBody(*body) : protocol::Error{};
  return base::Fail(APIError{status, e.Code, e.Message}.AsError());
}

base::Status Client::doJSONRaw(const base::Context& ctx, const std::string& method, const std::string& path,
                               const std::optional<std::string>& body, const Decoder& decode, std::string* answeredBy) {
  Snapshot snap = orderedBases();
  std::optional<Used> used;
  std::string sentToken;
  size_t usedPos = 0;
  base::Error lastErr;
  std::optional<APIError> standby;

  // The loop stops at the first reply that counts as an answer, including 4xx and 5xx. Only a
  // failed attempt or a standby refusal moves on to the next server.
  for (size_t i = 0; i < snap.bases.size() && !used; i++) {
    std::string tok;
    auto resp = attempt(ctx, snap.bases[i], method, path, body, &tok);
    if (!resp) {
      lastErr = resp.error();
      continue;
    }
    // Only a non-GET call can be refused because a server is a read-only standby, so only here
    // must the body be read before choosing. A 503 to a GET is taken as the answer with its body
    // unread.
    if (method != "GET" && resp->status() == 503) {
      Used u{503, resp->content_length(), std::nullopt, std::nullopt};
      // A body that cannot be read counts as empty: the answer is then an
      // ordinary 503.
      std::string text = resp->ReadAll(kMaxReplyBytes).value_or("");
      resp->Close();
      protocol::Error e = parseErrorBody(text);
      if (e.Code == kStandbyReadOnly) {
        standby = APIError{503, e.Code, e.Message};
        // A standby did reply, so an earlier transport error no longer describes the outcome.
        lastErr = {};
        continue;
      }
      u.body = std::move(text);
      used.emplace(std::move(u));
    } else {
      used.emplace(Used::Of(std::move(*resp)));
    }
    // Kept only for the chosen answer. Tokens sent to servers that failed earlier do not matter to
    // the 401 check below.
    sentToken = std::move(tok);
    usedPos = i;
  }

  if (!used) {
    // A standby refusal outranks transport errors, even one from a later server: the caller learns
    // that a server was reached but would not write.
    if (standby) return base::Fail(standby->AsError());
    if (lastErr) {
      return base::Fail(base::Wrapf(lastErr, "http do (all {} endpoints failed)", snap.bases.size()));
    }
    return base::Failf("http do (all {} endpoints failed)", snap.bases.size());
  }

  // Set for error statuses too, since it names the server that answered, not one that succeeded.
  if (answeredBy) *answeredBy = snap.bases[usedPos];
  if (snap.fromList) {
    std::unique_lock lk(mu_);
    // With start 1, three servers and an answer at position 2, the index is (1 + 2) % 3 = 0.
    const size_t idx = (snap.start + usedPos) % snap.bases.size();
    // The index is recorded only if no reset happened since the snapshot. Without the epoch check
    // a slow request could undo PreferPrimary. The range check covers a list that shrank
    // meanwhile.
    if (epoch_ == snap.epoch && idx < endpoints_.size()) activeIdx_ = idx;
  }

  if (used->status == 401 && path != kRefreshPath) {
    bool canRefresh;
    std::string current;
    {
      std::shared_lock lk(mu_);
      // A fallback alone is enough: doRefresh calls it when there is no refresh token. With
      // neither, the 401 goes straight to finish.
      canRefresh = !refreshToken_.empty() || static_cast<bool>(fallback_);
      current = token_;
    }
    if (canRefresh) {
      used->Close();
      // If the tokens differ, someone replaced the token while this request was under way. The
      // rejected one is already gone, so the retry goes ahead without a refresh.
      if (sentToken == current) {
        // The refresh error replaces the original 401 in what the caller sees.
        if (auto r = refresh(ctx, sentToken); !r) return r;
      }
      // A new snapshot, because the active server may have changed. Only its first base is tried:
      // the retry has no failover and does not update the active index.
      Snapshot again = orderedBases();
      auto resp = attempt(ctx, again.bases.front(), method, path, body, nullptr);
      if (!resp) return base::Fail(base::Wrap(resp.error(), "http do (retry)"));
      if (answeredBy) *answeredBy = again.bases.front();
      Used retry = Used::Of(std::move(*resp));
      // A second 401 becomes an APIError here and does not start another refresh, which bounds the
      // call to one round.
      return finish(retry, decode);
    }
  }
  return finish(*used, decode);
}

base::Status Client::doJSONWithTokenRaw(const base::Context& ctx, const std::string& method, const std::string& path,
                                        const std::string& token, std::optional<std::string> body,
                                        const Decoder& decode) const {
  httpx::Request req;
  req.method = method;
  // The bootstrap URL is used even when a server list is set. No device ID header is sent either,
  // only the token passed in.
  req.url = baseURL_ + path;
  req.body = std::move(body);
  if (req.body) req.headers.Set("Content-Type", "application/json");
  // An empty token leaves the header out, which RegisterDeviceWithKey relies on.
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  if (auto u = httpx::ParseUrl(req.url); !u) return base::Fail(base::Wrap(u.error(), "new request"));
  auto resp = http_->Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "http do"));
  Used used = Used::Of(std::move(*resp));
  return finish(used, decode);
}

template <typename Body, typename Result>
base::Status Client::doJSON(const base::Context& ctx, const std::string& method, const std::string& path,
                            const Body* body, Result* result, std::string* answeredBy) {
  base::Error merr;
  auto bytes = marshalBody(body, &merr);
  // Tested through merr because an empty optional is also the normal outcome for a null body.
  if (merr) return base::Fail(base::Wrap(merr, "marshal request"));
  Decoder decode;
  // The lambda holds the raw result pointer, so the record must live until doJSONRaw returns. With
  // a null result the decoder stays empty and finish ignores the body.
  if (result) decode = [result](std::string_view text) { return json::Decode(text, *result); };
  return doJSONRaw(ctx, method, path, std::move(bytes), decode, answeredBy);
}

template <typename Body, typename Result>
base::Status Client::doJSONWithToken(const base::Context& ctx, const std::string& method, const std::string& path,
                                     const std::string& token, const Body* body, Result* result) const {
  base::Error merr;
  auto bytes = marshalBody(body, &merr);
  if (merr) return base::Fail(base::Wrap(merr, "marshal request"));
  Decoder decode;
  if (result) decode = [result](std::string_view text) { return json::Decode(text, *result); };
  return doJSONWithTokenRaw(ctx, method, path, token, std::move(bytes), decode);
}

// ---------------------------------------------------------------------------
// Token refresh

base::Status Client::refresh(const base::Context& ctx, const std::string& sentToken) {
  // Refreshes share one key so that callers hitting a 401 together go through one flight. The
  // token is captured by value, so the work does not lean on the caller's string.
  return refreshFlight_.Do(ctx, "refresh", [this, sentToken](const base::Context& c) -> base::Status {
    {
      std::shared_lock lk(mu_);
      // Checked again inside the flight: between the caller's comparison and this point another
      // refresh may have stored a new token. Refreshing again would spend the new refresh token
      // for nothing.
      if (token_ != sentToken) return base::Ok();
    }
    return doRefresh(c);
  });
}

base::Status Client::fallbackFor(const std::string& reason) {
  FallbackFunc f;
  {
    std::shared_lock lk(mu_);
    // Copied out so that it runs without mu_ held. A fallback will typically set new tokens, and
    // SetTokens takes the same lock.
    f = fallback_;
  }
  if (!f) return base::Failf("auth failure ({}) and no fallback configured", reason);
  return f(reason);
}

base::Status Client::doRefresh(const base::Context& ctx) {
  std::string rt = RefreshToken();
  // Nothing to send, so the fallback decides. If it succeeds, doJSONRaw retries with whatever
  // token is stored by then.
  if (rt.empty()) return fallbackFor("refresh_missing");

  protocol::RefreshRequest body{rt};
  auto bytes = json::Marshal(body);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "marshal refresh body"));

  // Goes directly to the HTTP client at the bootstrap URL. Routing it through doJSONRaw would add
  // failover, which a refresh does not use.
  httpx::Request req = httpx::Request::Json("POST", baseURL_ + std::string(kRefreshPath), std::move(*bytes));
  if (auto u = httpx::ParseUrl(req.url); !u) return base::Fail(base::Wrap(u.error(), "refresh request"));
  auto resp = http_->Do(ctx, req);
  // Transport failures do not reach the fallback. The stored refresh token is kept and can be
  // tried again on a later call.
  if (!resp) return base::Fail(base::Wrap(resp.error(), "refresh http do"));

  const int status = resp->status();
  if (status == 401) {
    auto text = resp->ReadAll(kMaxReplyBytes);
    resp->Close();
    protocol::Error e = text ? parseErrorBody(*text) : protocol::Error{};
    // The server's own error code, when there is one, becomes the reason given to the fallback;
    // otherwise it is "refresh_invalid".
    return fallbackFor(e.Code.empty() ? "refresh_invalid" : e.Code);
  }
  // Stricter than finish: only 200 counts, so even a 204 is an error here, as a token must come
  // back in the body.
  if (status != 200) {
    resp->Close();
    return base::Failf("refresh: HTTP {}", status);
  }
  auto text = resp->ReadAll(kMaxReplyBytes);
  resp->Close();
  protocol::AuthToken tok;
  if (!text) return base::Fail(base::Wrap(text.error(), "decode refresh response"));
  if (auto d = json::Decode(*text, tok); !d) return base::Fail(base::Wrap(d.error(), "decode refresh response"));

  TokenChangeFunc hook;
  {
    std::unique_lock lk(mu_);
    token_ = tok.Token;
    // A reply without a refresh token leaves the old one in use.
    if (!tok.RefreshToken.empty()) refreshToken_ = tok.RefreshToken;
    hook = onTokenChange_;
  }
  // Called after the unlock so the hook may use the client's own accessors, and before returning,
  // so it has run by the time the rejected request is retried.
  if (hook) hook(tok);
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Probe

ProbeResult Client::ProbePreferredWritable(const base::Context& ctx) const {
  std::string base, token, deviceID;
  {
    std::shared_lock lk(mu_);
    // Probes the first server in the list whatever the active index is, and leaves that index
    // alone. Switching back is up to the caller, through PreferPrimary.
    base = endpoints_.empty() ? baseURL_ : endpoints_.front();
    token = token_;
    deviceID = deviceID_;
  }
  ProbeResult out;
  if (base.empty()) {
    out.Err = base::Error::New("probe: no endpoint");
    return out;
  }
  auto [pctx, cancel] = base::Context::WithTimeout(ctx, kProbeTimeout);
  struct CancelOnReturn {
    base::CancelFunc f;
    // Covers each return path. The context has to stay live until ReadAll is done, so cancelling
    // happens at function exit and not right after Do.
    ~CancelOnReturn() { f(); }
  } cancelOnReturn{cancel};
  httpx::Request req = httpx::Request::Get(base + "/v1/peers");
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  if (!deviceID.empty()) req.headers.Set("X-Device-Id", deviceID);
  if (auto u = httpx::ParseUrl(req.url); !u) {
    out.Err = u.error();
    return out;
  }
  auto resp = http_->Do(pctx, req);
  if (!resp) {
    out.Err = resp.error();
    return out;
  }
  const int status = resp->status();
  if (status < 200 || status > 299) {
    resp->Close();
    // No refresh is tried: a 401 is reported like any other status outside 2xx, with Reached left
    // unset.
    out.Err = APIError{status, "", ""}.AsError();
    return out;
  }
  // Set before the body is read, so a reply that cannot be read or decoded gives Reached together
  // with an Err.
  out.Reached = true;
  auto text = resp->ReadAll(kMaxReplyBytes);
  resp->Close();
  protocol::PeerList list;
  if (!text) {
    out.Err = text.error();
  } else if (auto d = json::Decode(*text, list); !d) {
    out.Err = d.error();
  } else {
    out.Writable = list.Writable;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Helpers for the operations

std::string PathSegment(std::string_view id) {
  std::string s = httpx::PathEscape(id);
  // A segment made only of dots can be folded away by path normalisation and change which resource
  // is addressed. The id ".." therefore becomes "%2E%2E".
  if (s == "." || s == "..") {
    std::string dots;
    for (size_t i = 0; i < s.size(); i++) dots += "%2E";
    return dots;
  }
  return s;
}

std::string PeersPath(const std::string& since, const std::string& vip, const std::string& home, bool failover,
                      const std::map<std::string, std::string>& dialAddrs) {
  // Empty values and a false failover flag are left out rather than sent blank, so a call with no
  // filters yields the bare path without "?".
  httpx::Values q;
  if (!since.empty()) q.Set("since", since);
  if (!vip.empty()) q.Set("vip", vip);
  if (!home.empty()) q.Set("home", home);
  if (failover) q.Set("failover", "1");
  if (!dialAddrs.empty()) {
    std::string joined;
    // Entries a to x and b to y join as "a=x,b=y" before query encoding. std::map iterates in key
    // order, so equal maps give equal paths.
    for (const auto& [region, addr] : dialAddrs) {
      if (!joined.empty()) joined += ',';
      joined += region + "=" + addr;
    }
    q.Set("dialaddr", joined);
  }
  std::string path = "/v1/peers";
  if (!q.empty()) path += "?" + q.Encode();
  return path;
}

void clampDiagResultsTo(std::vector<protocol::DiagResult>& results, size_t limit) {
  // Each pass measures the encoded report, shortens the longest output and measures again. One
  // pass may not do: escaping makes JSON size differ from raw size, and another output may then be
  // the longest. Each pass that continues makes one output strictly shorter, so the loop ends.
  for (;;) {
    protocol::DiagResultReport report{results};
    auto text = json::Marshal(report);
    // A report that cannot be encoded is left as it is; the send step marshals it again and
    // returns the error.
    if (!text || text->size() <= limit) return;
    const size_t excess = text->size() - limit;

    protocol::DiagResult* longest = nullptr;
    for (auto& r : results) {
      // The strict comparison picks the first of several equally long outputs.
      if (longest == nullptr || r.Output.size() > longest->Output.size()) longest = &r;
    }
    // With an empty list, or once no output is longer than the marker, there is nothing more to
    // trim. The report can then still exceed the limit because of its other fields.
    if (longest == nullptr || longest->Output.size() <= kMarker.size()) return;

    std::string& out = longest->Output;
    if (out.size() > excess + kMarker.size()) {
      // The end of the output is kept. For 1000 bytes that are 100 over, keep is 1000 - 100 - 20 =
      // 880, and with the marker the new output is 900 bytes.
      const size_t keep = out.size() - excess - kMarker.size();
      out = std::string(kMarker) + out.substr(out.size() - keep);
    } else {
      // The excess is at least as large as what this output could give up, so only the marker
      // remains and the next pass turns to another output.
      out = std::string(kMarker);
    }
  }
}

// ---------------------------------------------------------------------------
// Operations

namespace {
// Only the id is escaped. The tail is appended as is and must bring its own slash: "d1" with
// "/revoke" gives "/v1/devices/d1/revoke".
std::string devicePath(const std::string& id, std::string_view tail = {}) {
  return "/v1/devices/" + PathSegment(id) + std::string(tail);
}
}  // namespace

base::Result<protocol::AuthToken> Client::Login(const base::Context& ctx, const std::string& email,
                                                const std::string& password) {
  // The returned tokens are not stored in the client. The caller has to pass them to SetTokens
  // before session calls can use them.
  protocol::LoginRequest req{email, password};
  protocol::AuthToken out;
  if (auto st = doJSON(ctx, "POST", "/v1/auth/login", &req, &out); !st) return base::Fail(st.error());
  return out;
}

base::Result<protocol::AuthToken> Client::Register(const base::Context& ctx, const std::string& email,
                                                   const std::string& password) {
  protocol::RegisterRequest req;
  req.Email = email;
  req.Password = password;
  protocol::AuthToken out;
  if (auto st = doJSON(ctx, "POST", "/v1/auth/register", &req, &out); !st) return base::Fail(st.error());
  return out;
}

base::Status Client::ChangePassword(const base::Context& ctx, const std::string& token,
                                    const std::string& currentPassword, const std::string& newPassword) {
  protocol::ChangePasswordRequest req{currentPassword, newPassword};
  // Uses the token given by the caller, not the stored one, so a 401 comes straight back as an
  // APIError.
  return doJSONWithToken(ctx, "POST", "/v1/auth/change-password", token, &req, static_cast<None*>(nullptr));
}

base::Result<protocol::RegisterDeviceWithKeyResponse> Client::RegisterDeviceWithKey(
    const base::Context& ctx, const std::string& authKey, const std::string& publicKey, const std::string& hostname,
    const std::string& os, const std::string& version, const std::string& machineKey,
    const std::string& machineKeyProof, base::Time issuedAt, std::string* answeredBy) {
  protocol::RegisterDeviceWithKeyRequest req;
  req.AuthKey = authKey;
  req.PublicKey = publicKey;
  req.Hostname = hostname;
  req.OS = os;
  req.Version = version;
  req.MachineKey = machineKey;
  req.MachineKeyProof = machineKeyProof;
  req.IssuedAt = issuedAt;
  protocol::RegisterDeviceWithKeyResponse out;
  // The empty token means no Authorization header: the auth key in the body is the credential.
  if (auto st = doJSONWithToken(ctx, "POST", "/v1/auth/register-device-with-key", "", &req, &out); !st) {
    return base::Fail(st.error());
  }
  // This route contacts only the bootstrap URL, so that is the server that answered. Unlike in
  // doJSONRaw, it is set only on success.
  if (answeredBy) *answeredBy = baseURL_;
  return out;
}

base::Result<protocol::Device> Client::RegisterDevice(const base::Context& ctx,
                                                      const protocol::RegisterDeviceRequest& req) {
  protocol::Device out;
  if (auto st = doJSON(ctx, "POST", "/v1/devices", &req, &out); !st) return base::Fail(st.error());
  return out;
}

base::Result<protocol::RegisterDeviceResponse> Client::RegisterDeviceWithCert(
    const base::Context& ctx, const protocol::RegisterDeviceRequest& req, std::string* answeredBy) {
  protocol::RegisterDeviceResponse out;
  // Same request as RegisterDevice, but the reply is decoded into the larger response record and
  // the answering server is passed back.
  if (auto st = doJSON(ctx, "POST", "/v1/devices", &req, &out, answeredBy); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<protocol::Device>> Client::ListDevices(const base::Context& ctx, const std::string& token) {
  std::vector<protocol::Device> out;
  if (auto st = doJSONWithToken(ctx, "GET", "/v1/devices", token, static_cast<None*>(nullptr), &out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Status Client::DeleteDevice(const base::Context& ctx, const std::string& token, const std::string& deviceID) {
  return doJSONWithToken(ctx, "DELETE", devicePath(deviceID), token, static_cast<None*>(nullptr),
                         static_cast<None*>(nullptr));
}

base::Status Client::RevokeDevice(const base::Context& ctx, const std::string& deviceID) {
  return doJSON(ctx, "POST", devicePath(deviceID, "/revoke"), static_cast<None*>(nullptr), static_cast<None*>(nullptr));
}

base::Result<protocol::PeerList> Client::ListPeers(const base::Context& ctx, const std::string& since,
                                                   const std::string& vip, const std::string& home, bool failover,
                                                   const std::map<std::string, std::string>& dialAddrs) {
  protocol::PeerList out;
  // As a GET, this accepts a 503 from any server as the answer; only transport failures move it to
  // the next one.
  if (auto st = doJSON(ctx, "GET", PeersPath(since, vip, home, failover, dialAddrs), static_cast<None*>(nullptr), &out);
      !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Status Client::ReportEndpoint(const base::Context& ctx, const std::string& deviceID, const std::string& endpoint,
                                    const std::string& observedEndpoint, const std::vector<std::string>& localEndpoints,
                                    const std::vector<protocol::LocalEndpointInfo>& localEndpointsInfo) {
  protocol::EndpointReport req;
  // The report takes a list, and this call sends exactly one entry, even if the string is empty.
  req.Endpoints = {endpoint};
  req.ObservedEndpoint = observedEndpoint;
  req.LocalEndpoints = localEndpoints;
  req.LocalEndpointsInfo = localEndpointsInfo;
  return doJSON(ctx, "POST", devicePath(deviceID, "/endpoint"), &req, static_cast<None*>(nullptr));
}

base::Status Client::ReportLinkStatus(const base::Context& ctx, const std::string& deviceID,
                                      const std::vector<protocol::LinkStatus>& rows) {
  protocol::LinkStatusReport req;
  // The relay fields keep their defaults. Use ReportLinkStatusFull, which posts to the same path,
  // to send them.
  req.Links = rows;
  return doJSON(ctx, "POST", devicePath(deviceID, "/link-status"), &req, static_cast<None*>(nullptr));
}

base::Status Client::ReportLinkStatusFull(const base::Context& ctx, const std::string& deviceID,
                                          const std::vector<protocol::LinkStatus>& rows,
                                          std::optional<bool> relayHealthy, int64_t relayWedged) {
  protocol::LinkStatusReport req;
  req.Links = rows;
  // Passed on as an optional, so "not known" stays distinct from false in the record.
  req.RelayHealthy = relayHealthy;
  req.RelayWedged = relayWedged;
  return doJSON(ctx, "POST", devicePath(deviceID, "/link-status"), &req, static_cast<None*>(nullptr));
}

base::Status Client::ReportUpgradeResult(const base::Context& ctx, const std::string& deviceID,
                                         const protocol::UpgradeResultReport& report) {
  return doJSON(ctx, "POST", devicePath(deviceID, "/upgrade-result"), &report, static_cast<None*>(nullptr));
}

base::Status Client::ReportDisconnectEpisodes(const base::Context& ctx, const std::string& deviceID,
                                              const std::vector<protocol::DisconnectEpisode>& episodes) {
  protocol::DisconnectReport req;
  req.Episodes = episodes;
  return doJSON(ctx, "POST", devicePath(deviceID, "/disconnect-episodes"), &req, static_cast<None*>(nullptr));
}

base::Status Client::ReportDiagResults(const base::Context& ctx, const std::string& deviceID,
                                       std::vector<protocol::DiagResult> results) {
  // Trims this function's own copy, which is why results is taken by value. It must come before
  // the move below, and it measures the same record type that is sent.
  clampDiagResultsTo(results, kDiagResultsLimit);
  protocol::DiagResultReport req;
  req.Results = std::move(results);
  return doJSON(ctx, "POST", devicePath(deviceID, "/diag-results"), &req, static_cast<None*>(nullptr));
}

base::Status Client::SetDeviceKeyExpiry(const base::Context& ctx, const std::string& deviceID, bool disabled) {
  protocol::KeyExpiryRequest req{disabled};
  return doJSON(ctx, "POST", devicePath(deviceID, "/key-expiry"), &req, static_cast<None*>(nullptr));
}

base::Result<protocol::Device> Client::UpdateExitNode(const base::Context& ctx, const std::string& deviceID,
                                                      bool candidate) {
  protocol::UpdateExitNodeRequest req{candidate};
  protocol::Device out;
  if (auto st = doJSON(ctx, "PATCH", devicePath(deviceID, "/exit-node"), &req, &out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<protocol::Device> Client::UpdateAdvertisedRoutes(const base::Context& ctx, const std::string& deviceID,
                                                              const std::vector<std::string>& routes) {
  protocol::UpdateAdvertisedRoutesRequest req{routes};
  protocol::Device out;
  if (auto st = doJSON(ctx, "PATCH", devicePath(deviceID, "/advertised-routes"), &req, &out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<protocol::Device> Client::UpdateDNSForwarder(const base::Context& ctx, const std::string& deviceID,
                                                          bool active) {
  protocol::UpdateDNSForwarderRequest req{active};
  protocol::Device out;
  if (auto st = doJSON(ctx, "PATCH", devicePath(deviceID, "/dns-forwarder"), &req, &out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<protocol::RenewCertResponse> Client::RenewCert(const base::Context& ctx, const std::string& machineKey,
                                                            const std::string& machineKeyProof, base::Time issuedAt,
                                                            std::string* answeredBy) {
  protocol::RenewCertRequest req{machineKey, machineKeyProof, issuedAt};
  protocol::RenewCertResponse out;
  // The path names no device id; the machine key and its proof travel in the body. answeredBy
  // tells the caller which server issued the reply.
  if (auto st = doJSON(ctx, "POST", "/v1/devices/me/renew-cert", &req, &out, answeredBy); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Status Client::Detach(const base::Context& ctx) {
  // With no id in the path and no body, the request is tied to a device only by the token and
  // device ID headers that attempt adds.
  return doJSON(ctx, "POST", "/v1/devices/me/detach", static_cast<None*>(nullptr), static_cast<None*>(nullptr));
}

base::Status Client::PurgeMyDevice(const base::Context& ctx, const std::string& token, const std::string& machineKey,
                                   const std::string& machineKeyProof, base::Time issuedAt) {
  protocol::PurgeMyDeviceRequest req{machineKey, machineKeyProof, issuedAt};
  // Takes its own token and sends no device ID header, so the machine key and proof in the body
  // are what identify the device.
  return doJSONWithToken(ctx, "POST", "/v1/devices/me/purge", token, &req, static_cast<None*>(nullptr));
}

base::Result<std::vector<protocol::DerpRegion>> Client::ListDerpRegions(const base::Context& ctx) {
  std::vector<protocol::DerpRegion> out;
  if (auto st = doJSON(ctx, "GET", "/v1/derp/regions", static_cast<None*>(nullptr), &out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<protocol::AuthKeyCreateResponse> Client::CreateAuthKey(const base::Context& ctx, const std::string& token,
                                                                    bool reusable, int64_t expiresInSeconds,
                                                                    const std::vector<std::string>& tags) {
  protocol::AuthKeyCreateRequest req{reusable, expiresInSeconds, tags};
  protocol::AuthKeyCreateResponse out;
  if (auto st = doJSONWithToken(ctx, "POST", "/v1/auth-keys", token, &req, &out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<std::vector<protocol::AuthKey>> Client::ListAuthKeys(const base::Context& ctx, const std::string& token) {
  std::vector<protocol::AuthKey> out;
  if (auto st = doJSONWithToken(ctx, "GET", "/v1/auth-keys", token, static_cast<None*>(nullptr), &out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Status Client::RevokeAuthKey(const base::Context& ctx, const std::string& token, const std::string& keyID) {
  // The key id is escaped like a device id, so a slash in it cannot add a path level.
  return doJSONWithToken(ctx, "DELETE", "/v1/auth-keys/" + PathSegment(keyID), token, static_cast<None*>(nullptr),
                         static_cast<None*>(nullptr));
}

}  // namespace kavri::apiclient
