// Client certificates and the certificate rebootstrap against HTTPS
// coordination servers on loopback that issue certificates from their CA.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/agentstate/agentstate.h"
#include "internal/base/file.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/profile/profile.h"
#include "internal/wg/mock.h"
#include "tools/devserver/certs.h"
#include "tools/devserver/server.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;
using keystore::testutil::TempDir;

// The cancel function is dropped, so a context from here ends by its deadline alone, which bounds
// a hanging call to 20 seconds by default.
base::Context Ctx(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d).first; }

const std::string kRebootstrap = "/v1/devices/me/rebootstrap";

// n HTTPS servers sharing one store and one issuing CA, and an agent that
// trusts that CA (configured CA file and root pool) with all of them in its
// server list.
struct TLSWorld {
  explicit TLSWorld(int n = 1) {
    serverCert = ca->IssueServer({"127.0.0.1"}).value();
    std::vector<std::string> urls;
    for (int i = 0; i < n; i++) {
      devserver::Options o;
      o.tls =
          httpx::ServerTlsConfig{serverCert.certPEM, serverCert.keyPEM, "", httpx::ServerTlsConfig::ClientAuth::kNone};
      o.issuer = ca;
      servers.push_back(devserver::Server::Start(store, o).value());
      urls.push_back(servers.back()->URL());
    }
    caFile = dir / "coord-ca.pem";
    EXPECT_TRUE(base::WriteFileAtomic(caFile, ca->CertPEM(), 0644));
    apiclient::TLSConfig tls;
    // Only the issuing CA is trusted, without the system roots, as in the RootPool given to the
    // agent below. The client and any successor the agent builds thus accept the same servers.
    tls.roots = apiclient::TLSConfig::Roots::kOnly;
    tls.roots_pem = ca->CertPEM();
    client = apiclient::Client::NewWithTLS(urls[0], tls).value();
    client->SetEndpoints(urls);
    a = Agent::New(client, std::make_shared<wg::Mock>(), std::make_shared<agent::Broker>());
    a->SetStateDir(dir.path());
    // The certificate directory starts out empty. After enrolment the tests find the files under
    // profileDir().
    a->SetCertConfig(urls[0], RootPool{false, ca->CertPEM()}, "");
    a->SetCoordCAPath(caFile);
    acct = store->Register("a@example.com", "pw").value();
    protocol::AuthKeyCreateRequest req;
    req.ExpiresInSeconds = 3600;
    key = store->CreateAuthKey(devserver::Session{acct.AccountID, ""}, req).value();
  }

  // Enrols over HTTPS: the reply's certificate is applied.
  void Enrol() {
    auto r = a->LoginWithAuthKey(Ctx(), key.Key, "h", "linux");
    ASSERT_TRUE(r) << r.error().text();
    // Enrolment itself talks to the servers. Clearing the logs lets the tests count requests from
    // zero.
    for (auto& s : servers) s->ClearLog();
  }
  std::string profileDir() const { return profile::Layout{dir.path()}.Dir(acct.AccountID); }
  size_t rebootstraps() const {
    // Summed over the servers, because a rebootstrap may move on from one endpoint to the next.
    size_t n = 0;
    for (const auto& s : servers) n += s->Count("POST", kRebootstrap);
    return n;
  }

  // Members are destroyed in reverse order, so this world lets go of the agent before the
  // directory it writes to and the servers it talks to. Keep the agent declared after them.
  std::shared_ptr<const devserver::CertAuthority> ca =
      std::make_shared<const devserver::CertAuthority>(devserver::CertAuthority::New("issuing CA").value());
  devserver::CertKeyPEM serverCert;
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::vector<std::unique_ptr<devserver::Server>> servers;
  TempDir dir;
  std::string caFile;
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<Agent> a;
  protocol::AuthToken acct;
  protocol::AuthKeyCreateResponse key;
};

TEST(CertTest, BundlesAreAppliedOnlyFromHTTPSAndWithoutNewAnchors) {
  TLSWorld w;
  w.Enrol();
  agentTestAccess t(*w.a);
  auto c = w.a->APIClient();
  // Applying the enrolment bundle replaced the client, so w.client is now the old one and requests
  // must go through APIClient().
  ASSERT_NE(c, w.client);
  const std::string crt = w.profileDir() + "/client.crt";
  ASSERT_TRUE(std::filesystem::exists(crt));
  EXPECT_EQ(base::ReadFile(w.profileDir() + "/coord-ca.crt").value(), w.ca->CertPEM());
  EXPECT_FALSE(t.certNotAfter().IsZero());

  // The next request presents the certificate.
  ASSERT_TRUE(c->ListPeers(Ctx(), "0", "", "", false, {}));
  EXPECT_EQ(w.servers[0]->Requests().back().clientCert, w.a->DeviceID());

  // A second CA is refused: files and client stay.
  const std::string before = base::ReadFile(crt).value();
  auto stranger = devserver::CertAuthority::New("stranger CA").value();
  // The bundle is well formed and made out to this very device. Its CA is the only thing wrong
  // with it, so the refusal can come from nothing but the anchor check.
  auto foreign = stranger.IssueClientBundle(w.a->DeviceID(), 24h).value();
  auto refused = t.applyCertBundleFrom(w.servers[0]->URL(), foreign);
  ASSERT_FALSE(refused);
  // Taking the first entry is enough, since each PEM passed in holds a single certificate.
  const auto fp = [](const std::string& pem) { return certFingerprints(pem).begin()->first; };
  EXPECT_EQ(refused.error().text(),
            "applyCertBundle: cert bundle introduces 1 trust anchor(s) this device does not already trust: CN=stranger "
            "CA sha256:" +
                fp(stranger.CertPEM()) + " (incumbent: CN=issuing CA sha256:" + fp(w.ca->CertPEM()) +
                "). Refusing: accepting it would rewrite <certDir>/coord-ca.crt, which is re-merged into the root pool "
                "at every boot AND is the CA the upgrade channel pins to — one accepted bundle is a permanent "
                "takeover. If coord's CA was rotated on purpose, deliver the new CA to this device out-of-band first");
  ASSERT_NE(base::As<anchorMismatchError>(refused.error()), nullptr);
  // The unchanged file and client show that the check ran before both the save and the
  // publication.
  EXPECT_EQ(base::ReadFile(crt).value(), before);
  EXPECT_EQ(w.a->APIClient(), c);

  // Even a bundle of the trusted CA is taken only from a known https
  // server: not over plain HTTP, not from an answer whose server is unknown
  // or speaks another scheme.
  const std::string onlyHTTPS = " ignored: only an https server may hand one out";
  for (const auto& [from, name] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:1", "http://127.0.0.1:1"},
           {"", "an unknown server"},
           {"ftp://127.0.0.1:1", "ftp://127.0.0.1:1"},
           {"127.0.0.1:443", "127.0.0.1:443"},
       }) {
    SCOPED_TRACE(from);
    // Issued by the trusted CA, so the anchor check would let it pass and only the address
    // decides.
    auto st = t.applyCertBundleFrom(from, w.ca->IssueClientBundle(w.a->DeviceID(), 24h).value());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "client certificate bundle from " + name + onlyHTTPS);
    EXPECT_EQ(base::ReadFile(crt).value(), before);
    EXPECT_EQ(w.a->APIClient(), c);
  }
}

TEST(CertTest, NoIncumbentAnchorAcceptsTheBundleCA) {
  // With neither a directory nor a CA file there is no incumbent, and an unknown CA is accepted.
  EXPECT_TRUE(checkAnchorContinuity("", "", devserver::CertAuthority::New("any").value().CertPEM()));
  // The stray line between the two blocks checks that the parser skips foreign text and goes on to
  // the next certificate.
  auto two = devserver::CertAuthority::New("one").value().CertPEM() + "junk\n" +
             devserver::CertAuthority::New("two").value().CertPEM();
  auto fps = certFingerprints(two);
  ASSERT_EQ(fps.size(), 2u);
  for (const auto& [fp, name] : fps) {
    // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_TRUE(name == "one" || name == "two") << name;
  }
  EXPECT_TRUE(certFingerprints("no pem here").empty());
}

TEST(CertTest, RenewalRunsOnlyInsideTheThreshold) {
  // The clock outlives the agent, whose renewal task reads it until the
  // agent stops it.
  base::FakeClock clock(std::chrono::system_clock::now());
  TLSWorld w;
  w.Enrol();
  agentTestAccess t(*w.a);
  // Clock and interval must be in place before StartCertRenew, because the loop reads both once at
  // its start.
  t.setClock(&clock);
  t.locked([](agentTestAccess& x) { x.certCheckInterval() = 1h; });
  const auto wall = [&] { return base::Time::FromSystem(clock.WallNow()); };
  // Twenty days are 480 hours, well above the default threshold of 360. The three checks below
  // bring that down to 477, so none of them may send a request.
  w.a->SetCertNotAfter(wall().Add(24h * 20));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  w.a->StartCertRenew(ctx);
  w.a->StartCertRenew(ctx);  // once per process
  const auto renewals = [&] { return w.servers[0]->Count("POST", "/v1/devices/me/renew-cert"); };

  // Once the loop sleeps again, its check is finished. Without this wait the count below could be
  // taken before the loop had looked at the expiry.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  for (int i = 0; i < 3; i++) {
    clock.Advance(1h);
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  EXPECT_EQ(renewals(), 0u);

  // Ten days are 240 hours, inside the threshold. The running loop reads the expiry each round, so
  // the next tick renews.
  w.a->SetCertNotAfter(wall().Add(24h * 10));
  clock.Advance(1h);
  ASSERT_TRUE(w.servers[0]->WaitUntil(
      [](const devserver::Observed& o) { return o.Count("POST", "/v1/devices/me/renew-cert", 200) == 1; }, 10s));
  // The server may have logged its 200 before the agent applied the answer. The loop sleeps again
  // only after the new expiry is stored, so reading it is sound from here on.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_TRUE(t.certNotAfter().After(wall().Add(24h * 20)));
  clock.Advance(1h);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The renewed expiry lies more than 20 days ahead, so the extra tick adds no second request.
  EXPECT_EQ(renewals(), 1u);
  cancel();
}

// ---------------------------------------------------------------------------
// Rebootstrap

TEST(RebootstrapTest, Outcomes) {
  struct Case {
    std::string name;
    std::function<void(TLSWorld&)> setup;  // after enrolment
    // The reason handed to the fallback. In the cases that end in a re-login without a more
    // specific code from the server, it also becomes the expected mark.
    std::string reason = "refresh_invalid";
    std::string wantErr;      // the fallback's error; empty: success
    std::string wantRelogin;  // the re-login mark; empty: none
    size_t wantRequests = 0;  // rebootstrap requests over every server
    bool enrol = true;
  };
  const auto script = [](TLSWorld& w, size_t i, int status, std::string body,
                         std::map<std::string, std::string> headers = {}) {
    w.servers[i]->Script("POST", kRebootstrap,
                         devserver::Reply{status, std::move(body), "application/json", false, std::move(headers)});
  };
  const std::string expired = "session expired; run `kavri login`";
  // wantRequests tells how far each case gets. Zero means the fallback gave up before sending, one
  // that the first server's answer settled it, and two that it went on to the second server, as
  // after a 200 that lacks the refresh token.
  const std::vector<Case> cases = {
      {"device revoked", nullptr, "device_revoked", "device revoked; re-login required", "device_revoked", 0},
      {"no certificate", nullptr, "refresh_invalid", expired, "refresh_invalid", 0, false},
      {"http only", [](TLSWorld& w) { w.a->APIClient()->SetEndpoints({"http://127.0.0.1:1"}); }, "refresh_missing",
       expired, "refresh_missing", 0},
      {"renewed", nullptr, "refresh_invalid", "", "", 1},
      {"200 without refresh token", [&](TLSWorld& w) { script(w, 0, 200, R"({"token":"x"})"); }, "refresh_invalid", "",
       "", 2},
      {"401 with code", [&](TLSWorld& w) { script(w, 0, 401, R"({"code":"cert_revoked"})"); }, "refresh_invalid",
       expired, "cert_revoked", 1},
      {"401 without code", [&](TLSWorld& w) { script(w, 0, 401, "{}"); }, "refresh_invalid", expired,
       "rebootstrap_rejected", 1},
      {"404", [&](TLSWorld& w) { script(w, 0, 404, "{}"); }, "refresh_invalid", expired, "refresh_invalid", 1},
      {"429",
       [&](TLSWorld& w) {
         // 120 seconds have to appear as 2m0s in the error.
         script(w, 0, 429, "{}", {{"Retry-After", "120"}});
       },
       "refresh_invalid", "backing off 2m0s", "", 1},
      {"429 of twenty digits",
       [&](TLSWorld& w) {
         // Twenty nines exceed what 64 bits can hold, near 1.8e19 unsigned. The expected wait is
         // one hour, not a wrapped or zero value.
         script(w, 0, 429, "{}", {{"Retry-After", "99999999999999999999"}});
       },
       "refresh_invalid", "backing off 1h0m0s", "", 1},
      {"other statuses everywhere",
       [&](TLSWorld& w) {
         // With both servers failing, each gets one request and no re-login mark is set: the
         // session may still be recovered later.
         script(w, 0, 500, "{}");
         script(w, 1, 502, "{}");
       },
       "refresh_invalid", "rebootstrap (all 2 https endpoints failed): ", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case keeps a back-off or a re-login mark from leaking into the next one.
    TLSWorld w(2);
    if (c.enrol) {
      w.Enrol();
    } else {
      // A password login leaves this agent without a client certificate, which the "no
      // certificate" case needs.
      ASSERT_TRUE(w.a->Login(Ctx(), "a@example.com", "pw"));
    }
    if (c.setup) c.setup(w);
    const std::string tokenBefore = w.a->APIClient()->Token();
    auto st = agentTestAccess(*w.a).rebootstrapFallback(c.reason);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_NE(w.a->APIClient()->Token(), tokenBefore);
      auto rec = agentstate::Load(w.profileDir() + "/state.json").value();
      // The new token must be on disk as well as in the client, or a restart would come back with
      // the old one.
      EXPECT_EQ(rec.Token, w.a->APIClient()->Token());
    } else {
      ASSERT_FALSE(st);
      // Only a part of the text is compared, because some messages go on with details of the
      // endpoints.
      EXPECT_NE(st.error().text().find(c.wantErr), std::string::npos) << st.error().text();
    }
    EXPECT_EQ(w.a->ReauthNeeded(), std::make_pair(!c.wantRelogin.empty(), c.wantRelogin));
    EXPECT_EQ(w.rebootstraps(), c.wantRequests);
  }
}

TEST(RebootstrapTest, BackOffAfter429FailsAtOnce) {
  TLSWorld w;
  w.Enrol();
  w.servers[0]->Script("POST", kRebootstrap,
                       devserver::Reply{429, "{}", "application/json", false, {{"Retry-After", "120"}}});
  agentTestAccess t(*w.a);
  auto first = t.rebootstrapFallback("refresh_invalid");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "rebootstrap rate-limited by " + w.servers[0]->URL() + "; backing off 2m0s");
  // The server's wait of 120 seconds has hardly begun, so this call must fail locally. The single
  // request counted below proves that nothing was sent.
  auto second = t.rebootstrapFallback("refresh_invalid");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text().starts_with("rebootstrap backoff active until ")) << second.error().text();
  EXPECT_EQ(w.rebootstraps(), 1u);
}

TEST(RebootstrapTest, HandshakeRefusingTheCertificateIsCertRejected) {
  TLSWorld w;
  w.Enrol();
  auto stranger = devserver::CertAuthority::New("stranger CA").value();
  devserver::Options o;
  // This server shows the usual certificate, so the agent trusts it, but it accepts client
  // certificates from the stranger CA only. The device's own comes from the issuing CA and is
  // turned down in the handshake, before there is any HTTP status to judge by.
  o.tls = httpx::ServerTlsConfig{w.serverCert.certPEM, w.serverCert.keyPEM, stranger.CertPEM(),
                                 httpx::ServerTlsConfig::ClientAuth::kRequireAndVerify};
  auto strict = devserver::Server::Start(w.store, o).value();
  w.a->APIClient()->SetEndpoints({strict->URL()});
  auto st = agentTestAccess(*w.a).rebootstrapFallback("refresh_invalid");
  ASSERT_FALSE(st);
  EXPECT_EQ(w.a->ReauthNeeded(), std::make_pair(true, std::string("cert_rejected")));
}

TEST(RebootstrapTest, TransientFailuresExhaustAfterADay) {
  base::FakeClock clock(std::chrono::system_clock::now());  // outlives the agent
  TLSWorld w;
  w.Enrol();
  agentTestAccess t(*w.a);
  t.setClock(&clock);
  // Ten scripted failures are more than the three attempts below use up, so no attempt meets a
  // working server.
  w.servers[0]->Script("POST", kRebootstrap, devserver::Reply{500, "{}"}, 10);
  ASSERT_FALSE(t.rebootstrapFallback("refresh_invalid"));
  EXPECT_FALSE(w.a->ReauthNeeded().first);
  // Exactly 24 hours after the first failure still counts as transient. The one second added
  // further down crosses the limit, which pins the comparison as strictly greater.
  clock.Advance(24h);
  ASSERT_FALSE(t.rebootstrapFallback("refresh_invalid"));
  EXPECT_FALSE(w.a->ReauthNeeded().first);
  clock.Advance(1s);
  auto st = t.rebootstrapFallback("refresh_invalid");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "session expired; run `kavri login`");
  EXPECT_EQ(w.a->ReauthNeeded(), std::make_pair(true, std::string("rebootstrap_exhausted")));
}

TEST(CertTest, LogoutOfAnUpAgentWithACertificateSendsNothingMore) {
  base::FakeClock syncClock, sessionClock;  // outlive the agent's loops
  TLSWorld w;
  w.Enrol();
  agentTestAccess t(*w.a);
  t.locked([&](agentTestAccess& x) {
    // The sync loop and the renewal get separate clocks, so each can be stepped on its own and
    // each WaitForSleepers(1) speaks for a single loop.
    x.peerSyncClock() = &syncClock;
    x.certCheckInterval() = 1h;
    x.certRenewThreshold() = 100000h;  // every check renews while a session exists
  });
  t.setClock(&sessionClock);
  // Subscribed before Up, so that the tunnel events of the whole run land in this queue and can be
  // read after the logout.
  auto events = w.a->Broker()->Subscribe(base::Context::Background());
  auto tun = std::dynamic_pointer_cast<wg::Mock>(t.tun());
  w.a->StartSync(base::Context::Background());
  w.a->StartCertRenew(base::Context::Background());
  ASSERT_TRUE(w.a->Up(Ctx()).has_value());
  ASSERT_TRUE(w.servers[0]->WaitUntil(
      [](const devserver::Observed& o) {
        return o.Count("GET", "/v1/peers") >= 1 && o.Count("POST", "/v1/devices/me/renew-cert") >= 1;
      },
      10s));
  const std::string stateFile = w.profileDir() + "/state.json";
  // Makes sure a refresh token was saved at all; otherwise the later comparison of the file would
  // prove little.
  ASSERT_FALSE(agentstate::Load(stateFile).value().RefreshToken.empty());

  // Taken before the logout, since the client has no token afterwards. It identifies requests that
  // were sent while the session still existed.
  const std::string bearer = "Bearer " + w.a->Token();
  ASSERT_TRUE(w.a->Logout(Ctx()).has_value());
  EXPECT_EQ(w.a->State(), State::kLoggedOut);
  EXPECT_FALSE(tun->IsRunning());
  std::optional<Event> down;
  // Empties the queue and keeps the last tunnel_down, skipping other events such as the one for
  // the tunnel coming up.
  while (auto ev = events.TryRecv()) {
    if (ev->Type == kEventTunnelDown) down = *ev;
  }
  ASSERT_TRUE(down);
  EXPECT_EQ(std::get<std::string>(std::get<EventMap>(down->Data).at("reason")), "user_requested");
  EXPECT_EQ(w.servers[0]->Count("POST", "/v1/devices/me/detach"), 1u);
  // Logout leaves the tokens already written alone; nothing may write a
  // fresh one back.
  const std::string afterLogout = base::ReadFile(stateFile).value();

  // From the return of Logout on, neither the sync loop nor the renewal
  // sends anything, however long they run. What the server answers from
  // now on was sent before, with the session's token, and only a poll may
  // be such a straggler: the client has no token left to send.
  auto settled = [&] {
    return w.servers[0]->WaitUntil([](const devserver::Observed& o) { return o.inFlight.empty(); }, 10s);
  };
  // Asks for a sync although the session is over, so that a loop still willing to poll would do so
  // now.
  w.a->TriggerResync();
  ASSERT_TRUE(syncClock.WaitForSleepers(1));
  ASSERT_TRUE(sessionClock.WaitForSleepers(1));
  // Requests still being answered must finish before the log is cleared, or they would show up
  // later as if new.
  ASSERT_TRUE(settled());
  w.servers[0]->ClearLog();
  for (int i = 0; i < 5; ++i) {
    syncClock.Advance(1s);
    // Each hour makes one renewal check due, and the huge threshold would have it renew every
    // time. Five rounds without a renewal show that the logged-out state stops it.
    sessionClock.Advance(1h);
    ASSERT_TRUE(syncClock.WaitForSleepers(1));
    ASSERT_TRUE(sessionClock.WaitForSleepers(1));
  }
  ASSERT_TRUE(settled());
  // An empty log passes too. If something is there, it has to be a peers poll carrying the token
  // from before the logout.
  for (const auto& r : w.servers[0]->Requests()) {
    EXPECT_EQ(r.method + " " + r.path, "GET /v1/peers");
    EXPECT_EQ(r.authorization, bearer) << r.method << " " << r.path << " sent after the logout";
  }
  EXPECT_EQ(w.rebootstraps(), 0u);
  // Byte equality shows that neither loop wrote a new token into the saved state after the logout.
  EXPECT_EQ(base::ReadFile(stateFile).value(), afterLogout);
}

}  // namespace
}  // namespace kavri::agent
