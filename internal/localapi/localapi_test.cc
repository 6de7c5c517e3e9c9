// The local API over a real Unix socket: a real Agent on the Mock tunnel
// against the local coordination server, driven by a real HTTP client (and
// curl where the byte form on the wire matters).
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/base/exec.h"
#include "internal/httpx/client.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/localapi/records.h"
#include "internal/localapi/server.h"
#include "internal/route/linux.h"
#include "internal/version/version.h"
#include "internal/wg/mock.h"
#include "tools/devserver/server.h"

namespace kavri::localapi {
namespace {

using keystore::testutil::TempDir;
using keystore::testutil::WriteText;

// Keeps the context and drops the cancel half of the pair, so the deadline is what bounds a call
// made with it.
base::Context Ctx(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d).first; }

// The default value is what Call returns when the request fails. Status 0 matches no status a test
// expects, so the caller's own checks fail as well.
struct Reply {
  int status = 0;
  httpx::Headers headers;
  std::string body;
};

// A client of the socket at path.
class apiClient {
 public:
  explicit apiClient(const std::string& socket) {
    httpx::ClientOptions opts;
    opts.unix_socket = socket;
    // These requests are meant for the socket, so no proxy may take part.
    opts.use_proxy = false;
    hc = httpx::Client::New(opts).value();
  }
  // Sends one request and reads the reply to its end before returning, so it does not suit the
  // event stream. A body, even an empty string, brings the JSON content type with it; nullopt
  // sends neither. A failed request is recorded as a test failure and the test goes on with a
  // default Reply.
  Reply Call(std::string_view method, std::string_view path, std::optional<std::string> body = std::nullopt,
             const base::Context& ctx = Ctx()) const {
    httpx::Request req{std::string(method), "http://local" + std::string(path), {}, std::move(body)};
    if (req.body) req.headers.Set("Content-Type", "application/json");
    auto resp = hc->Do(ctx, req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().text());
    if (!resp) return {};
    Reply r{resp->status(), resp->headers(), resp->ReadAll().value_or("")};
    return r;
  }
  // Hands back the response with its body unread. The event stream has no end of its own, so a
  // test must take it line by line.
  base::Result<httpx::Response> Open(std::string_view path, const base::Context& ctx) const {
    return hc->Do(ctx, httpx::Request::Get("http://local" + std::string(path)));
  }
  // Open to the tests because ClientLeavingCancelsUp calls Do itself: it expects the request to
  // fail, which Call would record as an error.
  std::shared_ptr<httpx::Client> hc;
};

// An Agent on the Mock tunnel, the coordination server with one account,
// and the API served on a socket in a fresh directory.
struct Fixture {
  // The order of the steps counts: the coordination server must run before its URL is known to the
  // agent, and the agent must exist before the API server is built on it. Without withAgent, a
  // stays null and the API has no agent to ask. A null reexec leaves re-exec requests to the
  // agent, as ReexecConflictThroughTheAgent shows.
  explicit Fixture(bool withAgent = true, std::shared_ptr<reexecRequester> reexec = nullptr) {
    devserver::Options opts;
    opts.longPoll = 30s;
    coord = devserver::Server::Start(store, opts).value();
    store->Register("a@example.com", "pw").value();
    if (withAgent) {
      a = agent::Agent::New(apiclient::Client::New(coord->URL()).value(), tun, broker);
      a->SetStateDir(dir.path());
      a->SetCoordURL(coord->URL());
    }
    api = std::make_shared<Server>(a, std::move(reexec));
    // Short enough that a test sees several keepalives on an idle stream within a second.
    api->SetKeepaliveInterval(100ms);
    socket = dir / "api.sock";
    http = ListenUnix(api, socket).value();
  }
  // The API server goes first, so that no request comes in while the agent is brought down. Down
  // is called just in state kUp, since the agent refuses it when it is not up.
  ~Fixture() {
    http.reset();
    if (a && a->State() == agent::State::kUp) (void)a->Down(Ctx());
  }
  // A failed ASSERT in a helper returns from the helper alone, so the calling test carries on and
  // fails at its next check that needs the login.
  void Login() {
    ASSERT_EQ(client().Call("POST", "/v0/login", R"({"email":"a@example.com","password":"pw"})").status, 200);
  }
  apiClient client() const { return apiClient(socket); }

  // Declared first and so destroyed last: the state directory and the socket's directory stay in
  // place until the servers and the agent are gone.
  TempDir dir;
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> coord;
  std::shared_ptr<wg::Mock> tun = std::make_shared<wg::Mock>();
  std::shared_ptr<agent::Broker> broker = std::make_shared<agent::Broker>();
  std::shared_ptr<agent::Agent> a;
  std::shared_ptr<Server> api;
  std::string socket;
  std::unique_ptr<httpx::Server> http;
};

// Runs the curl program, which must be installed, and returns the body as it was sent. With -sS
// the progress display is off but error texts remain, so a failure says why. A failed run is
// recorded and its output is still returned.
std::string curl(const std::string& socket, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-sS", "--unix-socket", socket};
  all.insert(all.end(), args.begin(), args.end());
  base::ExecRunner runner;
  base::CommandResult r = runner.Run("curl", all);
  EXPECT_TRUE(r.ok()) << r.err.text() << r.output;
  return r.output;
}

TEST(LocalapiTest, RouteSourcesEmptyIsExactBytes) {
  Fixture f;
  // The comparison covers key order, empty lists written as [] and the final newline. acceptAll is
  // true beside an empty acceptPeers because no list has been set.
  EXPECT_EQ(curl(f.socket, {"http://local/v0/route-sources"}),
            "{\"acceptRoutes\":false,\"acceptAll\":true,\"acceptPeers\":[],\"excludedRoutes\":[],\"sources\":[]}\n");
  Reply r = f.client().Call("GET", "/v0/route-sources");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
}

TEST(LocalapiTest, SocketIsOwnerOnly) {
  Fixture f;
  struct stat st {};
  ASSERT_EQ(stat(f.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 07777 takes in the set-id and sticky bits too, so the mode must be 0600 exactly.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LocalapiTest, RequestErrors) {
  Fixture f;
  struct Case {
    std::string method, path;
    // nullopt and "" differ on the wire: the first sends no body and no content type, the second
    // an empty body declared as JSON. Both end as bad_json in the table.
    std::optional<std::string> body;
    int status;
    // Left empty where just the status is compared; the codes of those replies are looked at after
    // the loop.
    std::string reply;
  };
  const std::string badJSON = "{\"code\":\"bad_json\",\"message\":\"invalid JSON body\"}\n";
  // An absent key and an explicit null get this same answer. An empty array does not: it is a
  // valid list, which RouteSourcesStoresTheList sends.
  const std::string missingIDs =
      "{\"code\":\"missing_field\",\"message\":\"deviceIds required (use DELETE to accept every advertiser "
      "again)\"}\n";
  const std::vector<Case> cases = {
      {"POST", "/v0/relay-only", std::nullopt, 400, badJSON},
      {"POST", "/v0/relay-only", "{\"on\":", 400, badJSON},
      {"POST", "/v0/relay-only", "{\"on\":\"yes\"}", 400, badJSON},
      {"POST", "/v0/login", "", 400, badJSON},
      {"POST", "/v0/route-sources", "{}", 400, missingIDs},
      {"POST", "/v0/route-sources", "{\"deviceIds\":null}", 400, missingIDs},
      {"POST", "/v0/login-with-key", "{}", 400,
       "{\"code\":\"missing_auth_key\",\"message\":\"authKey is required\"}\n"},
      {"POST", "/v0/change-password", "{\"current\":\"pw\",\"new\":\"pw2\"}", 409,
       "{\"code\":\"not_logged_in\",\"message\":\"log in first\"}\n"},
      {"GET", "/v0/account/devices", std::nullopt, 409, "{\"code\":\"not_logged_in\",\"message\":\"log in first\"}\n"},
      {"POST", "/v0/login", "{\"email\":\"a@example.com\",\"password\":\"nope\"}", 401, ""},
      {"POST", "/v0/down", std::nullopt, 409, ""},
      {"GET", "/v0/nope", std::nullopt, 404, "404 page not found\n"},
  };
  // The requests of the table share one agent that is never logged in, and they are all refused,
  // so no case prepares the state for another.
  apiClient c = f.client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body.value_or("<none>"));
    Reply r = c.Call(tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, tc.status);
    if (!tc.reply.empty()) {
      EXPECT_EQ(r.body, tc.reply);
    }
  }
  // A known path with another method: 405 naming the one it takes.
  Reply wrong = c.Call("PUT", "/v0/up", std::nullopt);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers.Get("Allow"), "POST");
  // A route that takes GET answers HEAD as well, unlike the PUT above, which gets 405.
  Reply head = c.Call("HEAD", "/v0/version", std::nullopt);
  EXPECT_EQ(head.status, 200);
  // The failed login names its code; the failed down the agent's text.
  Reply login = c.Call("POST", "/v0/login", "{\"email\":\"a@example.com\",\"password\":\"nope\"}");
  EXPECT_NE(login.body.find("\"code\":\"login_failed\""), std::string::npos) << login.body;
  Reply down = c.Call("POST", "/v0/down");
  EXPECT_NE(down.body.find("\"code\":\"down_failed\",\"message\":\"Down: agent in state"), std::string::npos)
      << down.body;
}

TEST(LocalapiTest, RouteSourcesStoresTheList) {
  Fixture f;
  apiClient c = f.client();
  // The ids are sent as d2, d1 and come back sorted, d1 before d2, in acceptPeers and in sources
  // alike.
  Reply set = c.Call("POST", "/v0/route-sources", R"({"deviceIds":["d2","d1"]})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "{\"status\":\"ok\"}\n");
  // Listed ids that are no peers come back accepted, with empty routes.
  Reply listed = c.Call("GET", "/v0/route-sources");
  EXPECT_EQ(listed.body,
            "{\"acceptRoutes\":false,\"acceptAll\":false,\"acceptPeers\":[\"d1\",\"d2\"],\"excludedRoutes\":[],"
            "\"sources\":[{\"deviceId\":\"d1\",\"hostname\":\"\",\"virtualIP\":\"\",\"advertisedRoutes\":[],"
            "\"accepted\":true},{\"deviceId\":\"d2\",\"hostname\":\"\",\"virtualIP\":\"\",\"advertisedRoutes\":[],"
            "\"accepted\":true}]}\n");
  // An empty list is a list, stored as such.
  EXPECT_EQ(c.Call("POST", "/v0/route-sources", R"({"deviceIds":[]})").status, 200);
  EXPECT_TRUE(f.a->RouteAcceptPeers().empty());
  // Puts an id in the list first, so that the DELETE has something to clear. Straight after the
  // empty list, the last check would hold even if DELETE did nothing.
  EXPECT_EQ(c.Call("POST", "/v0/route-sources", R"({"deviceIds":["d3"]})").status, 200);
  EXPECT_EQ(c.Call("DELETE", "/v0/route-sources").body, "{\"status\":\"ok\"}\n");
  EXPECT_TRUE(f.a->RouteAcceptPeers().empty());
}

// Which advertisers' routes are taken: every one's while no list is set
// (accept-all), else the listed ones'. The mark is the agent's own choice
// of the routes it uses.
TEST(LocalapiTest, RouteSourcesMarkTheAdvertisersWhoseRoutesAreTaken) {
  Fixture f;
  std::vector<protocol::Device> peers(3);
  for (size_t i = 0; i < peers.size(); i++) {
    peers[i].ID = fmt::format("d{}", i + 1);
    peers[i].VirtualIP = fmt::format("10.168.0.{}", i + 5);
  }
  peers[0].AdvertisedRoutes = {"192.168.7.0/24"};
  peers[1].AdvertisedRoutes = {"192.168.8.0/24", "fd00:8::/64"};  // d3 advertises nothing
  // Writes the peers straight into the agent, so the test needs neither a login nor a running
  // tunnel. It goes through locked because the API server is already up and reads the same agent.
  agent::agentTestAccess(*f.a).locked([&](agent::agentTestAccess& x) { x.peers() = peers; });
  struct Case {
    const char* name;
    std::optional<std::string> list;  // the body set; none: DELETE (accept-all)
    bool acceptAll;
    // A peer has an entry when it advertises routes or when the list names it. That is why d3,
    // which advertises nothing, appears in the third case alone, marked as accepted.
    std::vector<std::pair<std::string, bool>> sources;  // device id, accepted
  };
  const Case cases[] = {
      {"accept-all", std::nullopt, true, {{"d1", true}, {"d2", true}}},
      {"a list naming one advertiser", R"({"deviceIds":["d2"]})", false, {{"d1", false}, {"d2", true}}},
      {"a list naming a peer without routes",
       R"({"deviceIds":["d3"]})",
       false,
       {{"d1", false}, {"d2", false}, {"d3", true}}},
      {"accept-all again", std::nullopt, true, {{"d1", true}, {"d2", true}}},
  };
  apiClient c = f.client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cases run on one agent and build on each other. The last one sends DELETE while the list
    // of d3 is set, and so shows that accept-all really comes back.
    Reply set = tc.list ? c.Call("POST", "/v0/route-sources", *tc.list) : c.Call("DELETE", "/v0/route-sources");
    ASSERT_EQ(set.status, 200) << set.body;
    routeSourcesOut got;
    ASSERT_TRUE(json::Unmarshal(c.Call("GET", "/v0/route-sources").body, got).has_value());
    EXPECT_EQ(got.AcceptAll, tc.acceptAll);
    std::vector<std::pair<std::string, bool>> sources;
    const auto taken = agent::newRouteSourceFilter(f.a->RouteAcceptPeers());  // none: every advertiser's
    for (const routeSourceOut& s : got.Sources) {
      sources.emplace_back(s.DeviceID, s.Accepted);
      // Checks the mark against the filter the agent itself builds from its list, and not just
      // against the table. An empty filter takes every advertiser; with the list {d2}, d1 must be
      // false and d2 true.
      EXPECT_EQ(s.Accepted, !taken || taken->contains(s.DeviceID)) << s.DeviceID;
    }
    EXPECT_EQ(sources, tc.sources);
  }
}

TEST(LocalapiTest, PeerViews) {
  Fixture f;
  // 43 characters and one "=" make 44, the length of a 32-byte key in base64. The two keys differ
  // so that their entries cannot be mixed up.
  const std::string relayed = std::string(43, 'A') + "=";
  const std::string direct = std::string(43, 'B') + "=";
  ASSERT_TRUE(f.tun->Start().has_value());
  auto set = f.tun->SetPeers({{relayed, "derp:" + relayed, {"fd00::5/128", "10.168.0.5/32"}, 0, false},
                              {direct, "192.0.2.7:41641", {"10.168.0.6/32"}, 0, false}});
  ASSERT_TRUE(set.has_value()) << set.error().text();
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. Passing through a signed
  // integer or a double would change it in the reply. The relayed peer gets no statistics, so its
  // entry must leave lastHandshakeUnix out while the byte counts stay as 0.
  f.tun->SetPeerStats(direct, wg::PeerStats{base::Time::Unix(1700000000), 18446744073709551615ull, 7});
  std::vector<protocol::Device> peers(3);
  peers[0].ID = "self";
  peers[1].ID = "ex1";
  peers[1].Hostname = "old-exit";
  peers[1].VirtualIP = "10.168.0.5";
  peers[2].ID = "ex2";
  peers[2].Hostname = "<exit&2>";
  peers[2].VirtualIP = "10.168.0.6";
  peers[2].IsExitNodeCandidate = true;
  peers[2].AdvertisedRoutes = {"192.168.7.0/24"};
  agent::agentTestAccess(*f.a).locked([&](agent::agentTestAccess& x) {
    x.peers() = peers;
    // Makes ex1 the active exit node although its candidate flag was left false, which is the
    // combination the exit-node list is checked for below.
    x.activeExitNodeID() = "ex1";
    x.device().ID = "self";
  });

  apiClient c = f.client();
  EXPECT_EQ(c.Call("GET", "/v0/peers").body,
            "[{\"virtualIP\":\"10.168.0.5\",\"publicKey\":\"" + relayed + "\",\"relay\":true,\"endpoint\":\"derp:" +
                relayed + "\",\"rxBytes\":0,\"txBytes\":0},{\"virtualIP\":\"10.168.0.6\",\"publicKey\":\"" + direct +
                "\",\"relay\":false,\"endpoint\":\"192.0.2.7:41641\",\"lastHandshakeUnix\":1700000000,"
                "\"rxBytes\":18446744073709551615,\"txBytes\":7}]\n");
  // The active exit node is listed though it is no candidate any more;
  // names are written HTML-safe.
  EXPECT_EQ(c.Call("GET", "/v0/exit-nodes").body,
            "[{\"deviceId\":\"ex1\",\"hostname\":\"old-exit\",\"virtualIP\":\"10.168.0.5\",\"isActive\":true,"
            "\"candidate\":false},{\"deviceId\":\"ex2\",\"hostname\":\"\\u003cexit\\u00262\\u003e\",\"virtualIP\":"
            "\"10.168.0.6\",\"isActive\":false,\"candidate\":true}]\n");
  // Only the advertiser is a source; this device's own id in the list is
  // left out.
  ASSERT_EQ(c.Call("POST", "/v0/route-sources", R"({"deviceIds":["self"]})").status, 200);
  EXPECT_EQ(c.Call("GET", "/v0/route-sources").body,
            "{\"acceptRoutes\":false,\"acceptAll\":false,\"acceptPeers\":[\"self\"],\"excludedRoutes\":[],"
            "\"sources\":[{\"deviceId\":\"ex2\",\"hostname\":\"\\u003cexit\\u00262\\u003e\",\"virtualIP\":"
            "\"10.168.0.6\",\"advertisedRoutes\":[\"192.168.7.0/24\"],\"accepted\":false}]}\n");
}

TEST(LocalapiTest, EmptyListsAreNotNull) {
  Fixture f;
  apiClient c = f.client();
  // A client can loop over [] as it is, while null would need a case of its own.
  EXPECT_EQ(c.Call("GET", "/v0/peers").body, "[]\n");
  EXPECT_EQ(c.Call("GET", "/v0/exit-nodes").body, "[]\n");
}

TEST(LocalapiTest, RelayHealthAndVersion) {
  Fixture f;
  apiClient c = f.client();
  EXPECT_EQ(c.Call("GET", "/v0/relay-health").body,
            "{\"relayHealthy\":true,\"relayWedged\":0,\"selfHealExhausted\":false}\n");
  // The three values are set by hand to the opposite of a healthy state, with a count of 2 that no
  // flag could produce, so a mix-up of the fields would show.
  agent::agentTestAccess(*f.a).locked([](agent::agentTestAccess& x) {
    x.relayHealthy() = false;
    x.relayWedged() = 2;
    x.selfHealExhausted() = true;
  });
  EXPECT_EQ(c.Call("GET", "/v0/relay-health").body,
            "{\"relayHealthy\":false,\"relayWedged\":2,\"selfHealExhausted\":true}\n");
  versionOut v;
  ASSERT_TRUE(json::Unmarshal(c.Call("GET", "/v0/version").body, v).has_value());
  EXPECT_EQ(v.Version, version::Version());
  EXPECT_EQ(v.Commit, version::Commit());
  EXPECT_EQ(v.BuildDate, version::BuildDate());
}

// Adds the quotes and escapes JSON needs, so the expected body fits whatever text the build puts
// in its version string.
std::string jsonText(const std::string& s) { return json::Marshal(s).value(); }
std::string jsonBool(bool b) { return b ? "true" : "false"; }

TEST(LocalapiTest, StatusOfALoggedOutAgent) {
  Fixture f;
  // The whole body is compared, so a new, missing or reordered key fails the test. The version and
  // the recover-symmetry setting can vary and are asked from the code; the rest is literal. A
  // refresh time that was never set is written as the first day of year 1 and not left out.
  const std::string want =
      "{\"loggedIn\":false,\"vpnUp\":false,\"peerCount\":0,\"derpAvailable\":false,\"aclApplied\":false,"
      "\"magicDNSEnabled\":false,\"version\":" +
      jsonText(version::String()) +
      ",\"forceRelay\":false,\"multiRelay\":false,\"linkStability\":false,\"recoverSymmetry\":" +
      jsonBool(f.a->RecoverSymmetry()) +
      ",\"refreshExpiresAt\":\"0001-01-01T00:00:00Z\",\"longLived\":false,\"sessionExpired\":false,"
      "\"qualityRerouteMode\":\"off\"}\n";
  EXPECT_EQ(curl(f.socket, {"http://local/v0/status"}), want);

  // Trouble shows in the keys that are otherwise left out, in their order.
  f.a->MarkReauthNeeded("device_revoked");
  agent::agentTestAccess x(*f.a);
  x.tunPoisoned() = true;
  x.tunPoisonedOp().store(std::make_shared<const std::string>("set peers"));
  x.lifecycle().reexecFailedFlag = true;
  x.lifecycle().reexecFailedReason.store(std::make_shared<const std::string>("exec <denied>"));
  Reply r = f.client().Call("GET", "/v0/status");
  EXPECT_EQ(r.status, 200);
  // Compares the tail of the body, from sessionExpired on. The reason stands before
  // qualityRerouteMode and the four tunnel and re-exec keys after it, so the order is tested along
  // with the values.
  EXPECT_TRUE(
      r.body.ends_with(",\"sessionExpired\":true,\"reauthReason\":\"device_revoked\",\"qualityRerouteMode\":\"off\","
                       "\"tunnelWedged\":true,\"tunnelWedgedOp\":\"set peers\",\"reexecFailed\":true,"
                       "\"reexecFailedReason\":\"exec \\u003cdenied\\u003e\"}\n"))
      << r.body;
}

// `kavri status` stops asking for a login once the user logged in again.
TEST(LocalapiTest, StatusAfterALoginAsksForNoOther) {
  Fixture f;
  f.a->MarkReauthNeeded("refresh_invalid");
  // Shows that the request for a login was there to begin with; otherwise its absence after the
  // login would prove nothing.
  EXPECT_NE(f.client().Call("GET", "/v0/status").body.find(R"("sessionExpired":true,"reauthReason":"refresh_invalid")"),
            std::string::npos);
  f.Login();
  Reply r = f.client().Call("GET", "/v0/status");
  EXPECT_NE(r.body.find(R"("sessionExpired":false)"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("reauthReason"), std::string::npos) << r.body;
}

TEST(LocalapiTest, Toggles) {
  Fixture f;
  apiClient c = f.client();
  struct Case {
    std::string path;
    // Reads the setting from the agent itself, so a 204 without any effect does not pass.
    std::function<bool()> get;
  };
  const std::vector<Case> cases = {
      {"/v0/relay-only", [&] { return f.a->ForceRelay(); }},
      {"/v0/multi-relay", [&] { return f.a->MultiRelay(); }},
      {"/v0/link-stability", [&] { return f.a->LinkStability(); }},
      {"/v0/recover-symmetry", [&] { return f.a->RecoverSymmetry(); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    // Whatever the default is, one of the two requests has to change the value, so a setter that
    // does nothing is caught.
    for (bool on : {true, false}) {
      Reply r = c.Call("POST", tc.path, on ? R"({"on":true})" : R"({"on":false})");
      EXPECT_EQ(r.status, 204);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(tc.get(), on);
    }
  }
  Reply q = c.Call("POST", "/v0/quality-reroute", R"({"mode":"measure"})");
  EXPECT_EQ(q.status, 204);
  EXPECT_EQ(f.a->QualityRerouteMode(), "measure");
  // The mode is compared with its case: "measure" was taken above, "Measure" is refused.
  Reply bad = c.Call("POST", "/v0/quality-reroute", R"({"mode":"Measure"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("\"code\":\"set_failed\""), std::string::npos) << bad.body;

  // A save that fails: the setters' errors with their statuses.
  agent::agentTestAccess(*f.a).locked(
      [](agent::agentTestAccess& x) { x.statePersister() = std::make_shared<agent::failingSavePersister>(); });
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    Reply r = c.Call("POST", tc.path, R"({"on":true})");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("\"code\":\"set_failed\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("disk full"), std::string::npos) << r.body;
  }
  // This route answers 400, the status it also gave for the unknown mode, where the toggles answer
  // 500.
  EXPECT_EQ(c.Call("POST", "/v0/quality-reroute", R"({"mode":"enforce"})").status, 400);
}

TEST(LocalapiTest, ExitNodeRequests) {
  Fixture f;
  apiClient c = f.client();
  Reply missing = c.Call("POST", "/v0/exit-node", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"code\":\"missing_field\",\"message\":\"deviceId required\"}\n");
  // Refused while not up: the agent's text, 500.
  Reply notUp = c.Call("POST", "/v0/exit-node", R"({"deviceId":"ex1"})");
  EXPECT_EQ(notUp.status, 500);
  EXPECT_EQ(notUp.body,
            "{\"code\":\"exit_node_set\",\"message\":\"SetExitNode: agent in state \\\"logged_out\\\", need up\"}\n");
  f.Login();
  ASSERT_EQ(c.Call("POST", "/v0/up").status, 204);
  // The host's routes are not touched: every command is only recorded.
  base::RecordingRunner runner;
  f.a->SetRouteManager(route::NewLinuxRouteManager(runner));
  // Now that the agent is up, the fault lies with the id in the request, and the status is 400
  // instead of the 500 given before up. The error code is the same in both.
  Reply unknown = c.Call("POST", "/v0/exit-node", R"({"deviceId":"nope"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find("\"code\":\"exit_node_set\""), std::string::npos) << unknown.body;
  EXPECT_NE(unknown.body.find("not in peer set"), std::string::npos) << unknown.body;
  Reply cleared = c.Call("DELETE", "/v0/exit-node");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{\"status\":\"ok\"}\n");
  ASSERT_EQ(c.Call("POST", "/v0/down").status, 204);
  // runner is declared after the fixture and so destroyed before it. Taking the route manager away
  // here keeps the fixture's teardown from reaching a runner that no longer exists. It comes after
  // the down request, which may still need the manager.
  f.a->SetRouteManager(nullptr);
}

TEST(LocalapiTest, WithoutAnAgent) {
  Fixture f(/*withAgent=*/false);
  apiClient c = f.client();
  const std::string notReady = "{\"code\":\"agent_not_ready\",\"message\":\"agent not initialised\"}\n";
  // The fixture has neither an agent nor a re-exec hook, so /v0/reexec is not ready either. With a
  // hook it works without an agent, as ReexecChoosesTheRequest shows.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/config"}, {"POST", "/v0/reexec"}, {"GET", "/v0/peers"}, {"POST", "/v0/up"}}) {
    SCOPED_TRACE(path);
    Reply r = c.Call(method, path);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, notReady);
  }
}

TEST(LocalapiTest, UpThenEventStream) {
  Fixture f;
  f.Login();
  apiClient c = f.client();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto stream = c.Open("/v0/events", ctx);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream->headers().Get("Cache-Control"), "no-cache");
  // Connection tokens are case-insensitive; the HTTP engine writes this
  // one "Keep-Alive".
  EXPECT_EQ(strcasecmp(stream->headers().Get("Connection").c_str(), "keep-alive"), 0);
  // The subscription is made once the stream runs.
  for (int i = 0; i < 2000 && f.broker->Subscribers() == 0; ++i) std::this_thread::sleep_for(1ms);
  // The response headers are sent before handleEvents subscribes, so a 200 does not yet mean that
  // someone listens. Up must wait for this, or tunnel_up could be published before the stream is
  // there to receive it.
  ASSERT_EQ(f.broker->Subscribers(), 1u);

  Reply up = c.Call("POST", "/v0/up");
  EXPECT_EQ(up.status, 204);
  EXPECT_EQ(up.body, "");
  statusOut st;
  ASSERT_TRUE(json::Unmarshal(c.Call("GET", "/v0/status").body, st).has_value());
  EXPECT_TRUE(st.LoggedIn);
  EXPECT_TRUE(st.VPNUp);
  EXPECT_EQ(st.VirtualIP, f.a->Status().VirtualIP);
  EXPECT_FALSE(st.RefreshExpiresAt.IsZero());

  // The next non-comment block is tunnel_up; keepalives come between.
  auto nextBlock = [&](bool& sawKeepalive) {
    // Gathers lines up to the blank one that closes a block. A keepalive is skipped together with
    // its own blank line; left in place, that blank would end the block early with nothing in it.
    // A failed read is recorded, and the lines so far are returned.
    std::vector<std::string> lines;
    for (;;) {
      auto line = stream->ReadLine();
      if (!line) {
        ADD_FAILURE() << line.error().text();
        return lines;
      }
      if (*line == ": keepalive") {
        sawKeepalive = true;
        EXPECT_EQ(stream->ReadLine().value_or("x"), "");
        continue;
      }
      if (line->empty()) return lines;
      lines.push_back(*line);
    }
  };
  bool keepalive = false;
  auto block = nextBlock(keepalive);
  ASSERT_EQ(block.size(), 2u);
  EXPECT_EQ(block[0], "event: tunnel_up");
  std::string vip = f.a->Status().VirtualIP;
  ASSERT_FALSE(vip.empty());
  // The event's map is written in key order, so peerCount comes before virtualIP.
  EXPECT_EQ(block[1], "data: {\"peerCount\":0,\"virtualIP\":\"" + vip + "\"}");

  // Idle: keepalives at the interval.
  EXPECT_EQ(stream->ReadLine().value_or("x"), ": keepalive");
  EXPECT_EQ(stream->ReadLine().value_or("x"), "");
  EXPECT_EQ(stream->ReadLine().value_or("x"), ": keepalive");
  EXPECT_EQ(stream->ReadLine().value_or("x"), "");

  // Two events back to back: two blocks, in order.
  protocol::Device dev;
  dev.ID = "d<1>";
  // A Device and an EventMap take different branches of encodeEventData, so the pair covers both
  // encodings.
  f.broker->Publish({"peer_added", dev});
  // reason is given first, but the map sorts its keys and n leads in the data line. The int64_t
  // value must come out as a number, without quotes.
  f.broker->Publish({"tunnel_down", agent::EventMap{{"reason", std::string("x")}, {"n", int64_t{3}}}});
  block = nextBlock(keepalive);
  ASSERT_EQ(block.size(), 2u);
  EXPECT_EQ(block[0], "event: peer_added");
  // Just the start is compared, as a Device has further fields after its id. The angle brackets
  // must arrive escaped.
  EXPECT_TRUE(block[1].starts_with("data: {\"id\":\"d\\u003c1\\u003e\"")) << block[1];
  block = nextBlock(keepalive);
  ASSERT_EQ(block.size(), 2u);
  EXPECT_EQ(block[0], "event: tunnel_down");
  EXPECT_EQ(block[1], "data: {\"n\":3,\"reason\":\"x\"}");

  // The client leaves: its subscription goes.
  stream->Close();
  cancel();
  // The handler ends its subscription on its own thread, after it finds its context done or a
  // write failing, so the count drops some time after the close and has to be polled.
  for (int i = 0; i < 5000 && f.broker->Subscribers() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.broker->Subscribers(), 0u);
}

TEST(LocalapiTest, ServerStopEndsTheStream) {
  Fixture f;
  apiClient c = f.client();
  auto stream = c.Open("/v0/events", Ctx());
  ASSERT_TRUE(stream.has_value());
  // Closing the server before the subscription exists would let the final check pass without
  // testing anything.
  for (int i = 0; i < 2000 && f.broker->Subscribers() == 0; ++i) std::this_thread::sleep_for(1ms);
  f.http->Close();
  // The body ends (at the end of a block or cut off) rather than hanging.
  for (;;) {
    auto line = stream->ReadLine();
    // Keepalives sent before the close may still be read; the first failed read marks the end of
    // the body.
    if (!line) break;
  }
  for (int i = 0; i < 5000 && f.broker->Subscribers() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.broker->Subscribers(), 0u);
}

TEST(LocalapiTest, ClientLeavingCancelsUp) {
  Fixture f;
  f.Login();
  // The coordination server keeps the device registration unanswered, so Up is sure to be in the
  // middle of it when the client leaves.
  f.coord->Hold("POST", "/v1/devices");
  apiClient c = f.client();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Do blocks for as long as the registration is held, so it needs a thread of its own while the
  // test watches the coordination server and cancels.
  std::jthread caller([&] {
    auto resp = c.hc->Do(ctx, httpx::Request{"POST", "http://local/v0/up", {}, std::nullopt});
    EXPECT_FALSE(resp.has_value());
  });
  // Waits until the registration has really arrived. A cancel before that could stop the request
  // ahead of the agent's call, and nothing would be left to give up.
  ASSERT_TRUE(
      f.coord->WaitUntil([](const devserver::Observed& o) { return o.inFlight.count("POST /v1/devices") > 0; }, 10s));
  cancel();
  // Makes sure the client's call has returned, with its failure checked, before the server side is
  // examined.
  caller.join();
  // The agent gives the registration up: the held request goes away and the
  // agent stays logged in.
  EXPECT_TRUE(f.coord->WaitUntil(
      [](const devserver::Observed& o) {
        // No entry and a count of zero both mean that no such request is open.
        auto it = o.inFlight.find("POST /v1/devices");
        return it == o.inFlight.end() || it->second == 0;
      },
      5s));
  // Up has returned once the data-path lock is free again.
  auto& dp = agent::agentTestAccess(*f.a).dpSem();
  // A successful try holds the lock, so the loop ends owning it and the next line must hand it
  // back before the agent is used again.
  for (int i = 0; i < 5000 && !dp.TryAcquire(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(dp.Release());
  EXPECT_EQ(f.a->State(), agent::State::kLoggedIn);
  f.coord->Release("POST", "/v1/devices");
}

// A re-exec hook that records which request came.
class recordingReexec final : public reexecRequester {
 public:
  std::string ExePath() const override { return exe; }
  base::Status RequestReexec() override {
    calls.push_back("mark");
    return base::Ok();
  }
  base::Status RequestReexecNoMarkUp() override {
    calls.push_back("nomark");
    return base::Ok();
  }
  // Not empty, so requests pass the path check. The test clears it later to get the 409
  // no_exe_path.
  std::string exe = "/usr/sbin/kavri-agent";
  // Filled while a request is handled and read by the test after the reply has come, so it has no
  // lock. Reading it during a request would need one.
  std::vector<std::string> calls;
};

TEST(LocalapiTest, ReexecChoosesTheRequest) {
  auto hook = std::make_shared<recordingReexec>();
  Fixture f(/*withAgent=*/false, hook);
  apiClient c = f.client();
  // The text "0" alone picks the request without the mark. "00" and "false" are not read as zero
  // or false: they count like "1" or a missing parameter.
  for (std::string q : {"?mark_up=0", "", "?mark_up=1", "?mark_up=00", "?mark_up=false"}) {
    Reply r = c.Call("POST", "/v0/reexec" + q);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"reexecing\"}\n");
  }
  EXPECT_EQ(hook->calls, (std::vector<std::string>{"nomark", "mark", "mark", "mark", "mark"}));
  hook->exe = "";
  Reply none = c.Call("POST", "/v0/reexec");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "{\"code\":\"no_exe_path\",\"message\":\"agent exe path unknown; cannot re-exec\"}\n");
}

TEST(LocalapiTest, ReexecConflictThroughTheAgent) {
  Fixture f;
  apiClient c = f.client();
  EXPECT_EQ(c.Call("POST", "/v0/reexec").status, 409);  // no executable path yet
  f.a->SetExePath("/usr/sbin/kavri-agent");
  // No watcher runs: the first request stays queued.
  EXPECT_EQ(c.Call("POST", "/v0/reexec?mark_up=0").status, 200);
  // Without mark_up=0 this asks for the other kind of re-exec, which cannot be joined with the one
  // already queued.
  Reply other = c.Call("POST", "/v0/reexec");
  EXPECT_EQ(other.status, 409);
  EXPECT_NE(other.body.find("\"code\":\"reexec_conflict\""), std::string::npos) << other.body;
  EXPECT_EQ(c.Call("POST", "/v0/reexec?mark_up=0").status, 200);  // the same kind again is fine
}

TEST(LocalapiTest, ConfigAndCoordCAPath) {
  Fixture f;
  f.tun->SetEffectiveMTU(1280);
  apiClient c = f.client();
  Reply r = c.Call("GET", "/v1/config");
  EXPECT_EQ(r.status, 200);
  // coord_ca_path is empty because no candidate file exists yet: the path of a file that is not
  // there is never reported. The state directory is the one the fixture set, and the MTU is the
  // value given to the mock above.
  EXPECT_EQ(r.body, "{\"coord_url\":\"" + f.coord->URL() +
                        "\",\"coord_ca_path\":\"\",\"exe_path\":\"\",\"device_id\":\"\","
                        "\"tun_mtu\":1280,\"state_dir\":\"" +
                        f.dir.path() + "\"}\n");

  // Candidates in order; each step adds a file earlier in the order.
  TempDir d;
  const std::string state = d / "state";
  const std::string certs = d / "certdir";
  const std::string flagCA = d / "flag-ca.pem";
  // The same three paths are passed in each call, though none of the files exists at first.
  // Missing candidates are passed over, so each file written below moves the answer one place
  // forward in the search order.
  auto resolve = [&] { return resolveCoordCAPath(certs, flagCA, state); };
  // "../x" from the index would name state/x: never looked at.
  WriteText(state + "/x/coord-ca.crt", "ca");
  // The index is walked in the order of its e-mail keys: a@x has an id that is refused, b@x will
  // get a directory where the file should be, and c@x is the first that can give a file.
  WriteText(state + "/index.json", R"({"a@x":"../x","b@x":"acct-b","c@x":"acct-c"})");
  // The active id goes through the same check as those of the index, so both ways to state/x are
  // closed and the result stays empty although a file with the right name is there.
  WriteText(state + "/active", "../x");
  EXPECT_EQ(resolve(), "");
  std::filesystem::create_directories(state + "/profiles/acct-b/coord-ca.crt");  // a directory: passed over
  WriteText(state + "/profiles/acct-c/coord-ca.crt", "ca");
  EXPECT_EQ(resolve(), state + "/profiles/acct-c/coord-ca.crt");
  WriteText(state + "/active", "acct-d");
  WriteText(state + "/profiles/acct-d/coord-ca.crt", "ca");
  EXPECT_EQ(resolve(), state + "/profiles/acct-d/coord-ca.crt");
  WriteText(state + "/certs/coord-ca.crt", "ca");
  EXPECT_EQ(resolve(), state + "/certs/coord-ca.crt");
  // The configured path stands ahead of the state directory's files and may have any name, here
  // flag-ca.pem.
  WriteText(flagCA, "ca");
  EXPECT_EQ(resolve(), flagCA);
  WriteText(certs + "/coord-ca.crt", "ca");
  EXPECT_EQ(resolve(), certs + "/coord-ca.crt");

  // Through the route: the agent's own directories.
  f.a->SetCertDir(certs);
  f.a->SetExePath("/usr/sbin/kavri-agent");
  r = c.Call("GET", "/v1/config");
  EXPECT_NE(r.body.find("\"coord_ca_path\":\"" + certs + "/coord-ca.crt\",\"exe_path\":\"/usr/sbin/kavri-agent\""),
            std::string::npos)
      << r.body;
}

TEST(LocalapiTest, LongLivedAndLoginReplies) {
  Fixture f;
  apiClient c = f.client();
  // Sends the login by hand, as Login checks the status alone and this test wants the body too.
  Reply login = c.Call("POST", "/v0/login", R"({"email":"a@example.com","password":"pw"})");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, "{\"mustChangePassword\":false}\n");
  // Long-lived needs a registered device: the setter's refusal is a 502.
  Reply ll = c.Call("POST", "/v0/longlived", R"({"on":true})");
  EXPECT_EQ(ll.status, 502);
  EXPECT_NE(ll.body.find("\"code\":\"set_failed\""), std::string::npos) << ll.body;
  // Possible because of the login above; a logged-out agent answers this route with 409
  // not_logged_in, as RequestErrors shows.
  Reply pw = c.Call("POST", "/v0/change-password", R"({"current":"pw","new":"pw-2-longer"})");
  EXPECT_EQ(pw.status, 200) << pw.body;
  EXPECT_EQ(pw.body, "");
  Reply devices = c.Call("GET", "/v0/account/devices");
  EXPECT_EQ(devices.status, 200);
  EXPECT_EQ(devices.body.front(), '[');
  Reply relayOnly = c.Call("POST", "/v0/relay-only", R"({"on":true})");
  EXPECT_EQ(relayOnly.status, 204);
  EXPECT_TRUE(f.a->ForceRelay());
  // Comes last because it ends the session that the account requests above rely on.
  Reply logout = c.Call("POST", "/v0/logout");
  EXPECT_EQ(logout.status, 204);
  EXPECT_EQ(f.a->State(), agent::State::kLoggedOut);
}

// An account operation the coordination server refuses is answered with the
// server's own status, code and message, a 400 as much as a 403 or a 503.
TEST(LocalapiTest, AccountErrorsKeepTheServersStatus) {
  Fixture f;
  f.Login();
  apiClient c = f.client();
  struct Case {
    std::string name;
    // Runs just before the request. It does nothing where the development server's own rules
    // already give the wanted refusal, and sets the reply for the device list in the other cases.
    std::function<void()> script;
    std::string method, path;
    std::optional<std::string> body;
    int want;
    std::string wantBody;
  };
  std::vector<Case> cases = {
      {"empty new password", [] {}, "POST", "/v0/change-password", R"({"current":"pw","new":""})", 400,
       "{\"code\":\"bad_request\",\"message\":\"newPassword is required\"}\n"},
      {"wrong current password", [] {}, "POST", "/v0/change-password", R"({"current":"nope","new":"pw-2"})", 403,
       "{\"code\":\"invalid_credentials\",\"message\":\"current password is wrong\"}\n"},
      {"device list refused",
       [&] {
         f.coord->Script("GET", "/v1/devices",
                         devserver::Reply{400, R"({"code":"bad_filter","message":"no such filter"})"});
       },
       "GET", "/v0/account/devices", std::nullopt, 400, "{\"code\":\"bad_filter\",\"message\":\"no such filter\"}\n"},
      {"device list unavailable",
       [&] {
         f.coord->Script("GET", "/v1/devices",
                         devserver::Reply{503, R"({"code":"standby_read_only","message":"read-only"})"});
       },
       "GET", "/v0/account/devices", std::nullopt, 503, "{\"code\":\"standby_read_only\",\"message\":\"read-only\"}\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.script();
    Reply r = c.Call(k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.want) << r.body;
    EXPECT_EQ(r.body, k.wantBody);
  }
}

// Another user than root and the agent's: refused, even when the socket
// file's mode would let it connect.
TEST(LocalapiRootTest, OtherUsersAreRefused) {
  Fixture f;
  // Lets other users through on the file system: connecting needs write permission on the socket
  // and search permission on its directory. With both granted, a refusal can come from the
  // server's own check alone.
  ASSERT_EQ(chmod(f.socket.c_str(), 0666), 0);
  ASSERT_EQ(chmod(f.dir.path().c_str(), 0755), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, since a process that has given up root may no longer change it.
    // Both calls need root, so the test must be started as root; otherwise the child ends with
    // code 10.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    alarm(30);  // a server that waited for the body would hold the child
    // A request without a body, and one whose body never comes: both are
    // refused as soon as the headers are in.
    for (const char* req : {"GET /v0/version HTTP/1.0\r\nHost: x\r\n\r\n",
                            "POST /v0/relay-only HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"}) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sun{};
      sun.sun_family = AF_UNIX;
      // Copies the path without its terminator, which the zeroed sun supplies. This needs a path
      // shorter than sun_path.
      std::memcpy(sun.sun_path, f.socket.data(), f.socket.size());
      if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) _exit(11);
      const size_t len = std::strlen(req);
      if (write(fd, req, len) != static_cast<ssize_t>(len)) _exit(12);
      char buf[512] = {};
      // The loop below reads until the server closes the connection or an error occurs. It also
      // stops when got reaches 511, since read is then asked for zero bytes and returns 0.
      ssize_t n = 0, got = 0;
      while ((n = read(fd, buf + got, sizeof buf - 1 - got)) > 0) got += n;
      std::string_view text(buf, static_cast<size_t>(got));
      if (!text.starts_with("HTTP/1.0 403") && !text.starts_with("HTTP/1.1 403")) _exit(13);
      if (text.find("\"code\":\"forbidden\"") == std::string_view::npos) _exit(14);
      close(fd);
    }
    // Ends the child at once, without running the fixture's destructor or the rest of the tests,
    // which belong to the parent.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child stopped by its alarm ended through a signal and fails here. One that exited names the
  // failed step by its code, from 10 for the change of user to 14 for a reply without the expected
  // error code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Root itself is answered.
  EXPECT_EQ(f.client().Call("GET", "/v0/version").status, 200);
}

TEST(LocalapiTest, PeerCredentialRule) {
  // A peer whose credentials are unknown is refused.
  EXPECT_FALSE(peerAllowed(std::nullopt));
  EXPECT_TRUE(peerAllowed(httpx::PeerCredentials{1, 0, 0}));
  // Gives the agent a fixed user id, so the result does not depend on who runs the test. The
  // function replaced here is kept and put back at the end, because other tests in the process use
  // the same setting.
  auto prev = agent::SetCurrentEuidFunc([] { return 1234u; });
  EXPECT_TRUE(peerAllowed(httpx::PeerCredentials{1, 1234, 1234}));
  // The second value decides: 1235 is refused although the third, 1234, equals the agent's id.
  EXPECT_FALSE(peerAllowed(httpx::PeerCredentials{1, 1235, 1234}));
  agent::SetCurrentEuidFunc(prev);
}

}  // namespace
}  // namespace kavri::localapi
