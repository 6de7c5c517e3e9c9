#include "internal/apiclient/client.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/crypto/key.h"
#include "internal/httpx/canned_testutil.h"
#include "tools/devserver/certs.h"
#include "tools/devserver/server.h"

namespace kavri::apiclient {
namespace {

using namespace std::chrono_literals;
using devserver::Reply;

base::Context Ctx(base::Duration d = 20s) {
  // The cancel function is dropped: the deadline ends the context.
  return base::Context::WithTimeout(base::Context::Background(), d).first;
}

const APIError* AsAPI(const base::Error& e) { return base::As<APIError>(e); }

std::string NewPublicKey() { return crypto::GenerateKey().value().Public().Base64(); }

// Two or three coordination servers on loopback sharing one store, as a
// primary and its equivalents; one may speak TLS and require a client
// certificate from a CA made here.
class Cluster {
 public:
  explicit Cluster(int n, int tlsIndex = -1) : ca_(devserver::CertAuthority::New("test CA").value()) {
    for (int i = 0; i < n; i++) {
      devserver::Options opts;
      opts.logBodyBytes = kDiagResultsLimit;  // the clamp test reads whole reports back
      if (i == tlsIndex) {
        auto serverCert = ca_.IssueServer({"127.0.0.1"}).value();
        httpx::ServerTlsConfig tls;
        tls.cert_pem = serverCert.certPEM;
        tls.key_pem = serverCert.keyPEM;
        tls.client_ca_pem = ca_.CertPEM();
        tls.client_auth = httpx::ServerTlsConfig::ClientAuth::kRequireAndVerify;
        opts.tls = tls;
      }
      servers_.push_back(devserver::Server::Start(store_, opts).value());
    }
  }

  devserver::Server& operator[](size_t i) { return *servers_[i]; }
  devserver::Store& store() { return *store_; }
  std::vector<std::string> URLs() const {
    std::vector<std::string> out;
    out.reserve(servers_.size());
    for (const auto& s : servers_) out.push_back(s->URL());
    return out;
  }

  // A client whose bootstrap URL is server 0 and whose list is every server,
  // trusting the test CA and holding a client certificate from it.
  std::shared_ptr<Client> NewClient() {
    TLSConfig tls;
    tls.roots = TLSConfig::Roots::kOnly;
    tls.roots_pem = ca_.CertPEM();
    auto cert = ca_.IssueClient("device").value();
    tls.client_cert_pem = cert.certPEM;
    tls.client_key_pem = cert.keyPEM;
    auto c = Client::NewWithTLS(servers_[0]->URL(), tls).value();
    c->SetEndpoints(URLs());
    return c;
  }

  // Creates an account and registers a device, leaving the client with the
  // session a logged-in agent has: access and refresh token and device ID.
  protocol::RegisterDeviceResponse Enrol(Client& c) {
    static std::atomic<int> n{0};
    email = "user" + std::to_string(++n) + "@example.com";
    auto tok = c.Register(Ctx(), email, "pw");
    if (!tok) {
      ADD_FAILURE() << "register: " << tok.error().text();
      return {};
    }
    c.SetTokens(tok->Token, tok->RefreshToken);
    protocol::RegisterDeviceRequest req;
    req.PublicKey = NewPublicKey();
    req.Hostname = "host-" + std::to_string(n);
    req.OS = "linux";
    auto reg = c.RegisterDeviceWithCert(Ctx(), req);
    if (!reg) {
      ADD_FAILURE() << "register device: " << reg.error().text();
      return {};
    }
    c.SetTokens(tok->Token, reg->RefreshToken);
    c.SetDeviceID(reg->ID);
    for (auto& s : servers_) s->ClearLog();
    return *reg;
  }

  std::string email;  // of the account Enrol made last

  void ScriptStandby(size_t i, const std::string& method, const std::string& path, int times = 1) {
    servers_[i]->Script(method, path, Reply{503, R"({"code":"standby_read_only","message":"read only"})"}, times);
  }

 private:
  std::shared_ptr<devserver::Store> store_ = std::make_shared<devserver::Store>();
  devserver::CertAuthority ca_;
  std::vector<std::unique_ptr<devserver::Server>> servers_;
};

// ---------------------------------------------------------------------------
// Failover frame

TEST(ClientTest, FailoverOrderAndActiveIndex) {
  Cluster cl(3, /*tlsIndex=*/1);
  auto c = cl.NewClient();
  auto reg = cl.Enrol(*c);
  const std::string ep = "/v1/devices/" + reg.ID + "/endpoint";
  auto report = [&] { return c->ReportEndpoint(Ctx(), reg.ID, "198.18.0.1:51820", "", {}, {}); };

  // Server 0 refuses the write as a standby: server 1 (TLS, client
  // certificate) answers and becomes the active one.
  cl.ScriptStandby(0, "POST", ep);
  ASSERT_TRUE(report().has_value());
  EXPECT_EQ(c->ActiveBase(), cl[1].URL());
  EXPECT_FALSE(c->OnPreferred());
  EXPECT_EQ(cl[1].Count("POST", ep, 204), 1u);

  // From index 1 the order is 1, 2, 0: server 2 answers, server 0 is not
  // asked.
  cl.ScriptStandby(1, "POST", ep);
  ASSERT_TRUE(report().has_value());
  EXPECT_EQ(c->ActiveBase(), cl[2].URL());
  EXPECT_EQ(cl[0].Count("POST", ep), 1u);
  EXPECT_EQ(cl[1].Count("POST", ep), 2u);
  EXPECT_EQ(cl[2].Count("POST", ep, 204), 1u);

  // A server that cannot be reached is skipped, and the list wraps.
  cl[2].Close();
  auto regions = c->ListDerpRegions(Ctx());
  ASSERT_TRUE(regions.has_value()) << regions.error().text();
  EXPECT_EQ(c->ActiveBase(), cl[0].URL());
  EXPECT_TRUE(c->OnPreferred());
  EXPECT_EQ(cl[1].Count("GET", "/v1/derp/regions"), 0u);
}

TEST(ClientTest, CertificateRepliesSayWhichServerAnswered) {
  Cluster cl(2, /*tlsIndex=*/1);
  auto c = cl.NewClient();
  cl.Enrol(*c);
  protocol::RegisterDeviceRequest req;
  req.PublicKey = NewPublicKey();
  req.Hostname = "h";
  req.OS = "linux";

  // The plain-HTTP primary refuses as a standby: the HTTPS server's answer
  // is returned, and said to be its.
  cl.ScriptStandby(0, "POST", "/v1/devices");
  std::string answered = "unset";
  ASSERT_TRUE(c->RegisterDeviceWithCert(Ctx(), req, &answered).has_value());
  EXPECT_EQ(answered, cl[1].URL());

  // Back on the primary, after a 401 and a refresh: the retry's server.
  cl.store().ExpireAccessTokens();
  c->PreferPrimary();
  answered = "unset";
  ASSERT_TRUE(c->RegisterDeviceWithCert(Ctx(), req, &answered).has_value());
  EXPECT_EQ(answered, cl[0].URL());
  EXPECT_EQ(cl[0].Count("POST", "/v1/auth/refresh", 200), 1u);
  auto renewed = c->RenewCert(Ctx(), "", "", base::Time{}, &answered);
  ASSERT_FALSE(renewed.has_value());
  EXPECT_EQ(AsAPI(renewed.error())->Code, "tls_required");
}

TEST(ClientTest, StandbyRefusalEverywhereIsReturned) {
  Cluster cl(3);
  auto c = cl.NewClient();
  auto reg = cl.Enrol(*c);
  for (size_t i = 0; i < 3; i++) cl[i].SetStandby(true);

  auto st = c->SetDeviceKeyExpiry(Ctx(), reg.ID, true);
  ASSERT_FALSE(st.has_value());
  const APIError* e = AsAPI(st.error());
  ASSERT_NE(e, nullptr) << st.error().text();
  EXPECT_EQ(e->Status, 503);
  EXPECT_EQ(e->Code, "standby_read_only");
  EXPECT_EQ(st.error().text(), "coord 503: standby_read_only (this server is a read-only standby)");
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(cl[i].Count("POST", "/v1/devices/" + reg.ID + "/key-expiry"), 1u);
  EXPECT_TRUE(c->OnPreferred());  // no server answered usably

  // Reads are served by a standby.
  auto list = c->ListPeers(Ctx(), "0", "", "", false, {});
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ(list->Writable, std::optional<bool>(false));
}

TEST(ClientTest, FailoverEdgeCases) {
  Cluster cl(3);
  auto c = cl.NewClient();
  auto reg = cl.Enrol(*c);
  const std::string ep = "/v1/devices/" + reg.ID + "/endpoint";
  auto report = [&] { return c->ReportEndpoint(Ctx(), reg.ID, "198.18.0.1:51820", "", {}, {}); };

  {
    SCOPED_TRACE("a GET answered 503 is returned at once");
    cl.ScriptStandby(0, "GET", "/v1/derp/regions");
    auto r = c->ListDerpRegions(Ctx());
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(AsAPI(r.error()), nullptr);
    EXPECT_EQ(AsAPI(r.error())->Status, 503);
    EXPECT_EQ(cl[1].Count("GET", "/v1/derp/regions"), 0u);
  }
  {
    SCOPED_TRACE("a POST answered 503 with another code is returned at once");
    cl[0].Script("POST", ep, Reply{503, R"({"code":"overloaded","message":"busy"})"});
    auto st = report();
    ASSERT_FALSE(st.has_value());
    ASSERT_NE(AsAPI(st.error()), nullptr);
    EXPECT_EQ(AsAPI(st.error())->Code, "overloaded");
    EXPECT_EQ(cl[1].Count("POST", ep), 0u);
  }
  {
    SCOPED_TRACE("a standby refusal outranks a later transport error");
    auto two = cl.NewClient();
    two->SetTokens(c->Token(), c->RefreshToken());
    const std::string closedURL = "http://127.0.0.1:1";
    two->SetEndpoints({cl[0].URL(), closedURL});
    cl.ScriptStandby(0, "POST", ep);
    auto st = two->ReportEndpoint(Ctx(), reg.ID, "198.18.0.1:51820", "", {}, {});
    ASSERT_FALSE(st.has_value());
    ASSERT_NE(AsAPI(st.error()), nullptr) << st.error().text();
    EXPECT_EQ(AsAPI(st.error())->Code, "standby_read_only");

    SCOPED_TRACE("every server unreachable");
    two->SetEndpoints({closedURL, closedURL});
    st = two->ReportEndpoint(Ctx(), reg.ID, "198.18.0.1:51820", "", {}, {});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with("http do (all 2 endpoints failed): Post \"http://127.0.0.1:1/"))
        << st.error().text();
    EXPECT_TRUE(base::IsErrno(st.error(), ECONNREFUSED)) << st.error().text();
  }
}

TEST(ClientTest, LateAnswerDoesNotMoveIndexAfterPreferPrimary) {
  Cluster cl(2);
  auto c = cl.NewClient();
  auto reg = cl.Enrol(*c);
  // Server 1 becomes the active one.
  cl.ScriptStandby(0, "POST", "/v1/devices/" + reg.ID + "/endpoint");
  ASSERT_TRUE(c->ReportEndpoint(Ctx(), reg.ID, "198.18.0.1:1", "", {}, {}).has_value());
  ASSERT_EQ(c->ActiveBase(), cl[1].URL());

  // A request to server 1 is under way when the client returns to the
  // primary; its late answer must not move the index back.
  cl[1].Hold("GET", "/v1/derp/regions");
  std::thread t([&] { EXPECT_TRUE(c->ListDerpRegions(Ctx()).has_value()); });
  ASSERT_TRUE(
      cl[1].WaitUntil([](const devserver::Observed& o) { return o.inFlight.contains("GET /v1/derp/regions"); }, 5s));
  c->PreferPrimary();
  cl[1].Release("GET", "/v1/derp/regions");
  t.join();
  EXPECT_EQ(cl[1].Count("GET", "/v1/derp/regions", 200), 1u);
  EXPECT_TRUE(c->OnPreferred());

  // SetEndpoints with a shorter list that still holds the index keeps it.
  cl.ScriptStandby(0, "POST", "/v1/devices/" + reg.ID + "/endpoint");
  ASSERT_TRUE(c->ReportEndpoint(Ctx(), reg.ID, "198.18.0.1:2", "", {}, {}).has_value());
  c->SetEndpoints({cl[0].URL(), cl[1].URL(), "http://127.0.0.1:1"});
  c->SetEndpoints({"http://127.0.0.1:1", cl[0].URL()});
  EXPECT_EQ(c->ActiveBase(), cl[0].URL());
  c->SetEndpoints({cl[1].URL()});
  EXPECT_TRUE(c->OnPreferred());
}

// ---------------------------------------------------------------------------
// Token refresh

TEST(ClientTest, ConcurrentUnauthorizedRequestsShareOneRefresh) {
  Cluster cl(2);
  auto c = cl.NewClient();
  auto reg = cl.Enrol(*c);
  std::atomic<int> hookCalls{0};
  c->SetOnTokenChange([&](const protocol::AuthToken&) { hookCalls++; });
  const std::string oldToken = c->Token();
  const std::string oldRefresh = c->RefreshToken();

  cl.store().ExpireAccessTokens();
  cl[0].Hold("POST", "/v1/auth/refresh");
  const std::string path = "/v1/devices/" + reg.ID + "/link-status";
  base::Status results[2];
  std::thread a([&] { results[0] = c->ReportLinkStatusFull(Ctx(), reg.ID, {}, true, 0); });
  std::thread b([&] { results[1] = c->ReportLinkStatusFull(Ctx(), reg.ID, {}, false, 1); });
  // The refresh may finish only once both requests are inside the refresh
  // path: one refresh held at the server and the other request waiting
  // for it, or (were the refresh not shared) two refreshes held.
  // (The waiter count is the client's: the server's wait is polled.)
  auto inside = [&](const devserver::Observed& o) {
    auto it = o.inFlight.find("POST /v1/auth/refresh");
    int held = it == o.inFlight.end() ? 0 : it->second;
    return held == 2 || (held == 1 && c->RefreshWaiters() == 1);
  };
  bool both_inside = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !both_inside && std::chrono::steady_clock::now() < deadline;) {
    both_inside = cl[0].WaitUntil(inside, 5ms);
  }
  ASSERT_TRUE(both_inside);
  cl[0].Release("POST", "/v1/auth/refresh");
  a.join();
  b.join();

  EXPECT_TRUE(results[0].has_value()) << results[0].error().text();
  EXPECT_TRUE(results[1].has_value()) << results[1].error().text();
  EXPECT_EQ(cl[0].Count("POST", "/v1/auth/refresh"), 1u);
  EXPECT_EQ(cl[0].Count("POST", path, 204), 2u);
  EXPECT_EQ(hookCalls.load(), 1);
  EXPECT_NE(c->Token(), oldToken);
  EXPECT_NE(c->RefreshToken(), oldRefresh);
  // The retries carried the new token.
  for (const auto& r : cl[0].Requests()) {
    if (r.path == path && r.status == 204) {
      EXPECT_EQ(r.authorization, "Bearer " + c->Token());
    }
  }
}

TEST(ClientTest, RefreshFailuresGoToTheFallback) {
  Cluster cl(1);
  auto c = cl.NewClient();
  auto reg = cl.Enrol(*c);
  std::vector<std::string> reasons;
  auto peers = [&] { return c->ListPeers(Ctx(), "0", "", "", false, {}); };

  {
    SCOPED_TRACE("a rejected refresh token without a code");
    cl.store().ExpireAccessTokens();
    cl[0].Script("POST", "/v1/auth/refresh", Reply{401, "{}"});
    c->SetFallback([&](const std::string& reason) -> base::Status {
      reasons.push_back(reason);
      return base::Failf("relogin needed: {}", reason);
    });
    auto r = peers();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "relogin needed: refresh_invalid");
  }
  {
    SCOPED_TRACE("the server's code is the reason");
    cl[0].Script("POST", "/v1/auth/refresh", Reply{401, R"({"code":"device_revoked","message":"x"})"});
    EXPECT_FALSE(peers().has_value());
    EXPECT_EQ(reasons.back(), "device_revoked");
  }
  {
    SCOPED_TRACE("a fallback that restores the session lets the request through");
    c->SetFallback([&](const std::string& reason) -> base::Status {
      reasons.push_back(reason);
      auto tok = c->Login(Ctx(), cl.email, "pw");
      if (!tok) return base::Fail(tok.error());
      c->SetToken(tok->Token);
      return base::Ok();
    });
    c->SetTokens("", "");
    c->ClearSession();
    c->SetDeviceID(reg.ID);
    auto r = peers();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(reasons.back(), "refresh_missing");
  }
  {
    SCOPED_TRACE("no refresh token and no fallback");
    auto bare = cl.NewClient();
    bare->SetToken("not-a-token");
    auto r = bare->ListPeers(Ctx(), "", "", "", false, {});
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(AsAPI(r.error()), nullptr);
    EXPECT_EQ(AsAPI(r.error())->Status, 401);
    EXPECT_EQ(cl[0].Count("POST", "/v1/auth/refresh", 200), 0u);

    bare->SetTokens("not-a-token", "bad-refresh");
    cl[0].Script("POST", "/v1/auth/refresh", Reply{401, "{}"});
    r = bare->ListPeers(Ctx(), "", "", "", false, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "auth failure (refresh_invalid) and no fallback configured");
  }
  {
    SCOPED_TRACE("a refresh answer without a refresh token keeps the old one");
    auto fresh = cl.NewClient();
    fresh->SetTokens("expired", "keep-me");
    cl[0].Script("POST", "/v1/auth/refresh",
                 Reply{200, R"({"token":")" + c->Token() + R"(","expiresAt":"2030-01-01T00:00:00Z","accountId":"a"})"});
    auto r = fresh->ListPeers(Ctx(), "", "", "", false, {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(fresh->Token(), c->Token());
    EXPECT_EQ(fresh->RefreshToken(), "keep-me");
  }
  {
    SCOPED_TRACE("another status of the refresh");
    auto other = cl.NewClient();
    other->SetTokens("expired", "r");
    cl[0].Script("POST", "/v1/auth/refresh", Reply{500, "{}"});
    auto r = other->ListPeers(Ctx(), "", "", "", false, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "refresh: HTTP 500");
  }
}

// ---------------------------------------------------------------------------
// The peer-list poll

TEST(ClientTest, ListPeersSendsTheExactQuery) {
  struct Case {
    std::string since, vip, home;
    bool failover;
    std::map<std::string, std::string> dial;
    std::string wantQuery;
  };
  const Case cases[] = {
      {"0", "", "", false, {}, "since=0"},
      {"", "", "", false, {}, ""},
      {"0",
       "10.168.0.5",
       "sfo 1",
       true,
       {{"2", "[2001:db8::1]:443"}, {"1", "a.example:443"}},
       "dialaddr=1%3Da.example%3A443%2C2%3D%5B2001%3Adb8%3A%3A1%5D%3A443&failover=1&home=sfo+1&since=0&vip=10.168.0.5"},
      {"", "", "", true, {}, "failover=1"},
  };
  Cluster cl(1);
  auto c = cl.NewClient();
  cl.Enrol(*c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.wantQuery);
    cl[0].ClearLog();
    auto r = c->ListPeers(Ctx(), k.since, k.vip, k.home, k.failover, k.dial);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto log = cl[0].Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/v1/peers");
    EXPECT_EQ(log[0].rawQuery, k.wantQuery);
    EXPECT_EQ(PeersPath(k.since, k.vip, k.home, k.failover, k.dial),
              k.wantQuery.empty() ? "/v1/peers" : "/v1/peers?" + k.wantQuery);
  }
}

TEST(ClientTest, PeerListVersionsAndLongPoll) {
  Cluster cl(1);
  auto c = cl.NewClient();
  auto reg = cl.Enrol(*c);
  auto full = c->ListPeers(Ctx(), "0", "", "", false, {});
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->Peers.size(), 1u);
  EXPECT_EQ(full->Peers[0].ID, reg.ID);
  EXPECT_EQ(full->Writable, std::optional<bool>(true));

  // A poll with the current version waits for the next change.
  base::Result<protocol::PeerList> next = base::Fail(base::Error::New("not run"));
  std::thread poll([&] { next = c->ListPeers(Ctx(), full->Version, "", "", false, {}); });
  ASSERT_TRUE(cl[0].WaitUntil([](const devserver::Observed& o) { return o.inFlight.contains("GET /v1/peers"); }, 5s));
  ASSERT_TRUE(c->UpdateExitNode(Ctx(), reg.ID, true).has_value());
  poll.join();
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_NE(next->Version, full->Version);
  EXPECT_TRUE(next->Peers[0].IsExitNodeCandidate);
  // The device ID went with every request.
  for (const auto& r : cl[0].Requests()) EXPECT_EQ(r.deviceID, reg.ID) << r.path;
}

TEST(ClientTest, LongPollIsCancelledFromAnotherThread) {
  Cluster cl(1);
  auto c = cl.NewClient();
  cl.Enrol(*c);
  auto full = c->ListPeers(Ctx(), "0", "", "", false, {});
  ASSERT_TRUE(full.has_value());

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::chrono::steady_clock::time_point returned;
  base::Result<protocol::PeerList> r = base::Fail(base::Error::New("not run"));
  std::thread poll([&, ctx = ctx] {
    r = c->ListPeers(ctx, full->Version, "", "", false, {});
    returned = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(cl[0].WaitUntil([](const devserver::Observed& o) { return o.inFlight.contains("GET /v1/peers"); }, 5s));
  const auto cancelled = std::chrono::steady_clock::now();
  cancel();
  poll.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled)) << r.error().text();
  EXPECT_LT(returned - cancelled, 100ms);
}

// ---------------------------------------------------------------------------
// Explicit-token operations and the request itself

TEST(ClientTest, ExplicitTokenOperationsUseTheBootstrapURLOnly) {
  Cluster cl(2);
  auto c = cl.NewClient();
  cl.Enrol(*c);
  const std::string account = c->Token();

  auto key = c->CreateAuthKey(Ctx(), account, false, 3600, {"tag:ci"});
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_TRUE(key->Key.starts_with("kvauth_" + key->KeyID + "-"));

  // Enrolment sends no Authorization header although the client holds a
  // token.
  c->SetEndpoints({cl[1].URL(), cl[0].URL()});
  std::string answered;
  auto enrolled = c->RegisterDeviceWithKey(Ctx(), key->Key, NewPublicKey(), "ci-1", "linux", "1.0", "", "",
                                           base::Time::Now(), &answered);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().text();
  EXPECT_EQ(answered, cl[0].URL());
  EXPECT_EQ(enrolled->Device.Tags, std::vector<std::string>{"tag:ci"});
  EXPECT_FALSE(enrolled->Token.empty());
  auto seen = cl[0].Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/v1/auth/register-device-with-key");
  EXPECT_EQ(seen.back().authorization, "");
  EXPECT_EQ(seen.back().deviceID, "");

  // A key used once is refused the second time, with the server's code.
  auto again =
      c->RegisterDeviceWithKey(Ctx(), key->Key, NewPublicKey(), "ci-2", "linux", "1.0", "", "", base::Time::Now());
  ASSERT_FALSE(again.has_value());
  ASSERT_NE(AsAPI(again.error()), nullptr);
  EXPECT_EQ(AsAPI(again.error())->Code, "auth_key_used");

  auto keys = c->ListAuthKeys(Ctx(), account);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].UsedByDeviceID, enrolled->Device.ID);
  ASSERT_TRUE(c->RevokeAuthKey(Ctx(), account, key->KeyID).has_value());
  EXPECT_TRUE(c->ListAuthKeys(Ctx(), account).value()[0].RevokedAt.has_value());

  auto devices = c->ListDevices(Ctx(), account);
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(devices->size(), 2u);
  ASSERT_TRUE(c->DeleteDevice(Ctx(), account, enrolled->Device.ID).has_value());
  EXPECT_EQ(c->ListDevices(Ctx(), account).value().size(), 1u);

  // No refresh, no failover: a 401 comes straight back, and an unreachable
  // bootstrap server is not replaced by the others.
  auto denied = c->ListDevices(Ctx(), "wrong");
  ASSERT_FALSE(denied.has_value());
  ASSERT_NE(AsAPI(denied.error()), nullptr);
  EXPECT_EQ(AsAPI(denied.error())->Status, 401);
  EXPECT_EQ(cl[0].Count("POST", "/v1/auth/refresh"), 0u);

  // Without a token, no Authorization header at all.
  auto st = c->ChangePassword(Ctx(), "", "pw", "pw2");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(cl[0].Requests().back().authorization, "");
  ASSERT_TRUE(c->ChangePassword(Ctx(), account, "pw", "pw2").has_value());

  cl[0].Close();
  auto down = c->ListDevices(Ctx(), account);
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().text().starts_with("http do: Get \"")) << down.error().text();
  EXPECT_EQ(cl[1].Count("GET", "/v1/devices"), 0u);
}

TEST(ClientTest, IDsCannotChangeTheRequestTarget) {
  Cluster cl(1);
  auto c = cl.NewClient();
  cl.Enrol(*c);
  const std::string account = c->Token();
  struct Case {
    std::string id;
    int wantStatus;
    std::string wantPath;  // as the server's handler saw it; "" when refused before routing
  };
  // The ID stays one escaped segment; the server refuses one that would
  // decode into a "/" or a dot segment before any handler sees it.
  for (const Case& k : {Case{"../x?y#z", 400, ""}, Case{"..", 400, ""}, Case{"a/b", 400, ""},
                        Case{"sp ace", 404, "/v1/devices/sp ace"}}) {
    SCOPED_TRACE(k.id);
    cl[0].ClearLog();
    auto st = c->DeleteDevice(Ctx(), account, k.id);
    ASSERT_FALSE(st.has_value());  // no such device
    ASSERT_NE(AsAPI(st.error()), nullptr) << st.error().text();
    EXPECT_EQ(AsAPI(st.error())->Status, k.wantStatus);
    auto log = cl[0].Requests();
    if (k.wantPath.empty()) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "DELETE");
    EXPECT_EQ(log[0].path, k.wantPath);
    EXPECT_EQ(log[0].rawQuery, "");
  }
  EXPECT_EQ(PathSegment("../x?y#z"), "..%2Fx%3Fy%23z");
  EXPECT_EQ(PathSegment(".."), "%2E%2E");
  EXPECT_EQ(PathSegment("."), "%2E");
}

TEST(ClientTest, HeaderWithControlCharactersIsNeverSent) {
  Cluster cl(1);
  auto c = cl.NewClient();
  c->SetToken("abc\r\nX-Injected: 1");
  auto r = c->ListDerpRegions(Ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("http do (all 1 endpoints failed)")) << r.error().text();
  c->SetToken("");
  c->SetDeviceID("dev\n1");
  EXPECT_FALSE(c->ListDerpRegions(Ctx()).has_value());
  EXPECT_TRUE(cl[0].Requests().empty());
}

TEST(ClientTest, RedirectIsNeitherFollowedNorTakenForSuccess) {
  Cluster cl(2);
  auto c = cl.NewClient();
  cl.Enrol(*c);
  cl[0].Script("GET", "/v1/derp/regions", Reply{302, "", ""});
  auto r = c->ListDerpRegions(Ctx());
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(AsAPI(r.error()), nullptr) << r.error().text();
  EXPECT_EQ(AsAPI(r.error())->Status, 302);
  EXPECT_EQ(cl[1].Count("GET", "/v1/derp/regions"), 0u);
}

TEST(ClientTest, EmptyBodies) {
  Cluster cl(1);
  auto c = cl.NewClient();
  auto reg = cl.Enrol(*c);
  const std::string path = "/v1/devices/" + reg.ID + "/exit-node";

  // A declared empty body leaves the reply record empty and succeeds.
  cl[0].Script("PATCH", path, Reply{204, "", ""});
  auto d = c->UpdateExitNode(Ctx(), reg.ID, true);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->ID, "");

  // An empty body of unknown length is a decode failure.
  cl[0].Script("PATCH", path, Reply{200, "", "application/json", /*unknownLength=*/true});
  d = c->UpdateExitNode(Ctx(), reg.ID, true);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "decode response: EOF");

  // A body that is not the reply's shape.
  cl[0].Script("PATCH", path, Reply{200, R"({"id":5})"});
  d = c->UpdateExitNode(Ctx(), reg.ID, true);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().text().starts_with("decode response: json: cannot unmarshal number")) << d.error().text();

  // An error status whose body is no error record.
  cl[0].Script("PATCH", path, Reply{500, "oops", "text/plain"});
  d = c->UpdateExitNode(Ctx(), reg.ID, true);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "coord 500:  ()");
}

// A peer list whose length can't be trusted is an error, never an empty
// success.
TEST(ClientTest, PeerListWithABadLengthIsAnError) {
  const std::string body = R"({"version":"7","peers":[{"id":"dev-2","publicKey":"k"}]})";
  for (const std::string& length : {std::string("18446744073709551616"), std::string("0, 5"), std::string("500")}) {
    httpx::testing::CannedServer srv("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + length +
                                     "\r\n\r\n" + body);
    auto c = Client::New(srv.URL()).value();
    c->SetToken("t");
    auto r = c->ListPeers(Ctx(), "0", "", "", false, {});
    EXPECT_FALSE(r.has_value()) << length << ": " << (r ? "version " + r->Version : "");
  }
}

TEST(ClientTest, ReportsReachTheServerAsSpecified) {
  Cluster cl(1);
  auto c = cl.NewClient();
  auto reg = cl.Enrol(*c);
  auto lastBody = [&](const std::string& path) {
    for (const auto& r : cl[0].Requests()) {
      if (r.path == path) {
        EXPECT_EQ(r.contentType, "application/json");
        return r.body;
      }
    }
    return std::string("<none>");
  };
  const std::string dev = "/v1/devices/" + reg.ID;

  ASSERT_TRUE(c->ReportEndpoint(Ctx(), reg.ID, "", "", {}, {}).has_value());
  EXPECT_EQ(lastBody(dev + "/endpoint"), R"({"endpoints":[""]})");

  ASSERT_TRUE(c->ReportLinkStatus(Ctx(), reg.ID, {}).has_value());
  EXPECT_EQ(lastBody(dev + "/link-status"), R"({"links":[]})");
  cl[0].ClearLog();
  protocol::LinkStatus row;
  row.PeerPublicKey = "K=";
  row.Mode = "direct";
  ASSERT_TRUE(c->ReportLinkStatusFull(Ctx(), reg.ID, {row}, false, 3).has_value());
  EXPECT_EQ(lastBody(dev + "/link-status"),
            R"({"links":[{"peerPublicKey":"K=","mode":"direct","lastHandshake":"0001-01-01T00:00:00Z","rxBytes":0,)"
            R"("txBytes":0}],"relayHealthy":false,"relayWedged":3})");
  EXPECT_EQ(cl.store().Reports(reg.ID).linkStatus->RelayWedged, 3);

  ASSERT_TRUE(c->SetDeviceKeyExpiry(Ctx(), reg.ID, true).has_value());
  EXPECT_EQ(lastBody(dev + "/key-expiry"), R"({"disabled":true})");
  EXPECT_TRUE(cl.store().Device(reg.ID)->KeyExpiryDisabled);

  auto routes = c->UpdateAdvertisedRoutes(Ctx(), reg.ID, {});
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(lastBody(dev + "/advertised-routes"), R"({"routes":null})");
  routes = c->UpdateAdvertisedRoutes(Ctx(), reg.ID, {"192.168.7.0/24"});
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(routes->AdvertisedRoutes, std::vector<std::string>{"192.168.7.0/24"});

  auto dns = c->UpdateDNSForwarder(Ctx(), reg.ID, true);
  ASSERT_TRUE(dns.has_value());
  EXPECT_TRUE(dns->DNSForwarderActive);

  protocol::UpgradeResultReport up{"failed", "1.4.0", "gate", "2026-03-07T01:05:03Z", ""};
  ASSERT_TRUE(c->ReportUpgradeResult(Ctx(), reg.ID, up).has_value());
  EXPECT_EQ(lastBody(dev + "/upgrade-result"),
            R"({"state":"failed","target":"1.4.0","error":"gate","started_at":"2026-03-07T01:05:03Z"})");

  protocol::DisconnectEpisode ep;
  ep.ID = "e1";
  ep.Subject = "relay";
  ASSERT_TRUE(c->ReportDisconnectEpisodes(Ctx(), reg.ID, {ep}).has_value());
  EXPECT_EQ(cl.store().Reports(reg.ID).episodes.size(), 1u);

  // Diagnostic requests ride on the peer list until their results arrive.
  cl.store().QueueDiag(reg.ID, protocol::DiagRequest{"d1", "nat_type", {}});
  auto list = c->ListPeers(Ctx(), "0", "", "", false, {});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->PendingDiag.size(), 1u);
  ASSERT_TRUE(c->ReportDiagResults(Ctx(), reg.ID, {{"d1", "nat_type", "cone", "", base::Time::Now()}}).has_value());
  EXPECT_TRUE(c->ListPeers(Ctx(), "0", "", "", false, {}).value().PendingDiag.empty());

  ASSERT_TRUE(c->Detach(Ctx()).has_value());
  EXPECT_TRUE(cl.store().Device(reg.ID)->DetachedAt.has_value());
  ASSERT_TRUE(c->RevokeDevice(Ctx(), reg.ID).has_value());
  EXPECT_FALSE(cl.store().Device(reg.ID).has_value());
}

TEST(ClientTest, ProbePreferredWritable) {
  Cluster cl(2);
  auto c = cl.NewClient();
  cl.Enrol(*c);
  c->SetEndpoints({cl[1].URL(), cl[0].URL()});
  ASSERT_TRUE(c->ListDerpRegions(Ctx()).has_value());
  cl[1].Script("GET", "/v1/derp/regions", Reply{503, "{}"});
  c->SetEndpoints(cl.URLs());
  // The first server of the list is asked, whatever the active index.
  cl[0].SetStandby(true);
  ProbeResult p = c->ProbePreferredWritable(Ctx());
  EXPECT_TRUE(p.Reached);
  EXPECT_EQ(p.Writable, std::optional<bool>(false));
  EXPECT_FALSE(p.Err) << p.Err.text();
  EXPECT_EQ(cl[0].Requests().back().rawQuery, "");

  cl[0].SetStandby(false);
  p = c->ProbePreferredWritable(Ctx());
  EXPECT_EQ(p.Writable, std::optional<bool>(true));

  cl[0].Script("GET", "/v1/peers", Reply{200, R"({"version":"1","peers":[]})"});
  p = c->ProbePreferredWritable(Ctx());
  EXPECT_TRUE(p.Reached);
  EXPECT_FALSE(p.Writable.has_value());

  cl[0].Script("GET", "/v1/peers", Reply{500, "{}"});
  p = c->ProbePreferredWritable(Ctx());
  EXPECT_FALSE(p.Reached);
  ASSERT_NE(AsAPI(p.Err), nullptr);
  EXPECT_EQ(AsAPI(p.Err)->Status, 500);
  EXPECT_TRUE(c->OnPreferred());
}

// ---------------------------------------------------------------------------
// Local state

TEST(ClientTest, SessionAndServerList) {
  auto c = Client::New("http://127.0.0.1:1").value();
  EXPECT_EQ(c->ActiveBase(), "http://127.0.0.1:1");
  c->SetTokens("a", "r");
  c->SetTokens("b", "");
  EXPECT_EQ(c->AccessToken(), "b");
  EXPECT_EQ(c->RefreshToken(), "r");
  c->SetDeviceID("dev-1");
  c->SetEndpoints({"http://s0", "http://s1", "http://s2"});
  c->ClearSession();
  EXPECT_EQ(c->Token(), "");
  EXPECT_EQ(c->RefreshToken(), "");
  EXPECT_EQ(c->DeviceID(), "");
  EXPECT_EQ(c->Endpoints().size(), 3u);
  EXPECT_EQ(c->ActiveBase(), "http://s0");
  EXPECT_TRUE(c->OnPreferred());
}

// ---------------------------------------------------------------------------
// Clamping of diagnostic results

TEST(ClientTest, ClampKeepsTheTailOfTheLongestOutput) {
  auto size = [](const std::vector<protocol::DiagResult>& r) {
    return base::json::Marshal(protocol::DiagResultReport{r}).value().size();
  };
  std::vector<protocol::DiagResult> results = {
      {"a", "x", std::string(100, 'a') + "TAIL", "", {}},
      {"b", "x", std::string(50, 'b'), "", {}},
  };
  const size_t full = size(results);
  clampDiagResultsTo(results, full - 30);
  EXPECT_EQ(results[0].Output.substr(0, 20), "...[truncated head]\n");
  EXPECT_TRUE(results[0].Output.ends_with("aTAIL"));
  // The marker is escaped as two bytes "\n" in JSON: one byte more than in
  // the text, so one more pass may cut again; the result fits either way.
  EXPECT_LE(size(results), full - 30);
  EXPECT_EQ(results[1].Output, std::string(50, 'b'));

  // Nothing longer than the marker is left to cut: stop.
  std::vector<protocol::DiagResult> tiny = {{"a", "x", "short", "", {}}};
  clampDiagResultsTo(tiny, 10);
  EXPECT_EQ(tiny[0].Output, "short");

  // An excess larger than the output leaves the marker alone.
  std::vector<protocol::DiagResult> small = {{"a", "x", std::string(40, 'z'), "", {}},
                                             {"b", "x", std::string(39, 'y'), "", {}}};
  clampDiagResultsTo(small, size(small) - 60);
  EXPECT_EQ(small[0].Output, "...[truncated head]\n");
}

TEST(ClientTest, DiagResultsOverTheLimitAreClampedBeforeSending) {
  Cluster cl(1);
  auto c = cl.NewClient();
  auto reg = cl.Enrol(*c);
  const std::string path = "/v1/devices/" + reg.ID + "/diag-results";
  cl[0].Script("POST", path, Reply{204, "", ""});  // keep the body as sent
  // The report is 1,000 bytes over the limit.
  protocol::DiagResult big{"d1", "agent_log_tail", "", "", base::Time::Date(2026, 3, 7, 9, 5, 3, 0)};
  const size_t overhead = base::json::Marshal(protocol::DiagResultReport{{big}}).value().size();
  big.Output = std::string(kDiagResultsLimit - overhead + 1000, 'x');
  big.Output.replace(big.Output.size() - 4, 4, "TAIL");

  // 48 MiB through JSON and HTTP: seconds on a quiet machine, over a minute
  // beside a parallel build, so the deadline only guards against a hang.
  ASSERT_TRUE(c->ReportDiagResults(Ctx(600s), reg.ID, {big}).has_value());
  auto log = cl[0].Requests();
  ASSERT_EQ(log.size(), 1u);
  const std::string& body = log[0].body;
  EXPECT_LE(body.size(), kDiagResultsLimit);
  // The first pass keeps the last (length - 1,020) bytes behind the marker;
  // the marker's newline is two bytes in JSON, so a second pass cuts one
  // byte more and the report lands exactly on the limit.
  EXPECT_EQ(body.size(), kDiagResultsLimit);
  // The output is plain text but for the marker's escaped newline.
  const std::string head = R"({"results":[{"requestId":"d1","action":"agent_log_tail","output":")";
  const std::string tail = R"(TAIL","completedAt":"2026-03-07T09:05:03Z"}]})";
  ASSERT_TRUE(body.starts_with(head + R"(...[truncated head]\nxxx)")) << body.substr(0, 200);
  ASSERT_TRUE(body.ends_with("x" + tail));
  const size_t outLen = body.size() - head.size() - tail.size() + 4 - 1;  // TAIL back in, "\\n" is one byte
  EXPECT_EQ(outLen, big.Output.size() - 1000 - 1);
}

}  // namespace
}  // namespace kavri::apiclient
