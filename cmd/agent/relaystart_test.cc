// The relay at start against local relays and the dev coordination server:
// TLS settings of the override, the region pick with its remembered region,
// the first relay's choices, the background re-acquire's pacing, and the
// exit-node bypass list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/tls1.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/agent/relaystart.h"
#include "cmd/agent/wiring.h"
#include "internal/agent/persister.h"
#include "internal/base/clock.h"
#include "internal/base/logger.h"
#include "tools/devserver/certs.h"
#include "tools/devserver/relay.h"
#include "tools/devserver/server.h"

namespace kavri::agentmain {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// A fresh directory for one test, removed with its contents when the test ends. Write hands back
// the full path, so a call can stand directly where a file argument is wanted.
struct Dir {
  Dir() {
    std::string t = "/tmp/r35relay.XXXXXX";
    // mkdtemp fills in the X characters in place, so it needs the writable buffer of t and not a
    // literal.
    path = mkdtemp(t.data());
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string Path(const std::string& name) const { return path + "/" + name; }
  std::string Write(const std::string& name, const std::string& body) const {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(Path(name)) << body;
    return Path(name);
  }
  std::string path;
};

crypto::PrivateKey NewKey() { return crypto::GenerateKey().value(); }

// The pair is the certificate and then its key, both as PEM text; without it the relay is started
// with no TLS.
std::unique_ptr<devserver::Relay> StartRelay(const std::string& region,
                                             std::optional<std::pair<std::string, std::string>> tls = {}) {
  devserver::RelayOptions opts;
  opts.regionID = region;
  opts.tlsCertKeyPEM = std::move(tls);
  return devserver::Relay::Start(opts).value();
}

// TLS is left at its default, so this record is meant for relays started without a certificate.
protocol::DerpRegion RegionOf(const devserver::Relay& r) {
  protocol::DerpRegion reg;
  reg.RegionID = r.RegionID();
  reg.Hostname = "127.0.0.1";
  reg.Port = r.Port();
  return reg;
}

// A region at a port nothing listens on.
int ClosedPort();
protocol::DerpRegion DownRegion(const std::string& id) {
  protocol::DerpRegion reg;
  reg.RegionID = id;
  reg.Hostname = "127.0.0.1";
  reg.Port = ClosedPort();
  return reg;
}

// A port nothing listens on.
int ClosedPort() {
  // The number comes from a relay that was really listening and is then closed, so a dial to it is
  // refused and no fixed port has to be assumed unused.
  auto r = StartRelay("gone");
  int port = r->Port();
  r->Close();
  return port;
}

// The dev coordination server serving a region table.
struct Coord {
  // Shared with the running server, so a later SetRegions changes what the next table request
  // returns without a restart.
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<apiclient::Client> client;

  explicit Coord(std::vector<protocol::DerpRegion> regions) {
    store->SetRegions(std::move(regions));
    server = devserver::Server::Start(store, devserver::Options{}).value();
    client = apiclient::Client::NewWithTLS(server->URL(), apiclient::TLSConfig{}).value();
  }
  size_t RegionLists() const {
    size_t n = 0;
    for (const auto& r : server->Requests())
      if (r.path == "/v1/derp/regions") n++;
    return n;
  }
};

// A TCP listener that counts the connections it accepts (the probe's
// connects), answering nothing.
struct CountingListener {
  int fd = -1;
  int port = 0;
  // Raised by the accept thread while the test reads it, hence atomic.
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::jthread loop;

  CountingListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which makes the kernel choose a free one at bind;
    // getsockname below reads the choice back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 16);
    loop = std::jthread([this] {
      while (!stop.load()) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // This is the normal way out: the destructor's shutdown makes the blocked accept fail.
        if (c < 0) return;
        accepted++;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    // The order matters. The shutdown wakes the thread from accept, the join waits until it has
    // left, and only then is the descriptor closed, so the thread cannot accept on a number that
    // has been given out again.
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    loop.join();
    ::close(fd);
  }
};

// ---- TLS settings of the override ----

TEST(DerpTLSConfigTest, Table) {
  Dir d;
  auto ca = devserver::CertAuthority::New("relay CA").value();
  const std::string caFile = d.Write("ca.pem", ca.CertPEM());
  // Readable but without any certificate, which separates the parse failure from the read failure
  // of the missing file.
  const std::string junk = d.Write("junk.pem", "not a certificate\n");
  struct Case {
    std::string addr;
    bool skip;
    std::string ca;
    std::string name;  // ServerName; empty with err
    std::string err;
  };
  const std::vector<Case> cases = {
      {"relay.example:443", false, "", "relay.example", ""},
      {"[2001:db8::7]:443", false, "", "2001:db8::7", ""},
      {"relay.example", false, "", "relay.example", ""},  // no port: the whole text is the name
      {"relay.example:443", true, "", "relay.example", ""},
      {"relay.example:443", false, caFile, "relay.example", ""},
      {"relay.example:443", false, d.Path("missing.pem"), "", "read CA: "},
      {"relay.example:443", false, junk, "", "no certs found in " + junk},
  };
  for (const auto& c : cases) {
    auto cfg = buildDerpTLSConfig(c.addr, c.skip, c.ca);
    // Only the start of the message is compared, since the rest of a read error is the wrapped
    // cause from the file layer.
    if (!c.err.empty()) {
      ASSERT_FALSE(cfg) << c.addr << " " << c.ca;
      EXPECT_THAT(cfg.error().text(), testing::StartsWith(c.err));
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->ServerName, c.name) << c.addr;
    // Checked for each accepted case, as neither skip-verify nor a CA file may lower the minimum
    // version.
    EXPECT_EQ(cfg->MinVersion, TLS1_2_VERSION);
    EXPECT_EQ(cfg->InsecureSkipVerify, c.skip);
    EXPECT_EQ(cfg->SystemRootsToo, !c.ca.empty()) << "extra roots join the system's";
    EXPECT_EQ(cfg->RootCAsPEM.empty(), c.ca.empty());
  }
}

// The override over TLS against a relay whose certificate a private CA
// issued: trusted only with --derp-ca or --derp-skip-verify.
TEST(DerpTLSConfigTest, OverrideDialsOverTLS) {
  Dir d;
  auto ca = devserver::CertAuthority::New("relay CA").value();
  auto leaf = ca.IssueServer({"127.0.0.1"}).value();
  // Issued by the same CA as the good one, so with the CA trusted this relay can fail on its name
  // alone and not on its issuer.
  auto other = ca.IssueServer({"other.example"}).value();
  auto relay = StartRelay("r1", std::make_pair(leaf.certPEM, leaf.keyPEM));
  auto wrongName = StartRelay("r2", std::make_pair(other.certPEM, other.keyPEM));
  const std::string caFile = d.Write("ca.pem", ca.CertPEM());
  struct Case {
    std::string what;
    const devserver::Relay* relay;
    bool skip;
    std::string ca;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"private CA trusted", relay.get(), false, caFile, true},
      {"system roots only", relay.get(), false, "", false},
      {"skip-verify", relay.get(), true, "", true},
      {"name mismatch", wrongName.get(), false, caFile, false},
      {"name mismatch, skip-verify", wrongName.get(), true, "", true},
  };
  const auto key = NewKey();
  for (const auto& c : cases) {
    // A new capture for each case, so that a warning from an earlier one cannot satisfy the check
    // below.
    base::LogCapture logs;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto cl = dialDerpOverride(ctx, c.relay->Addr(), true, c.skip, c.ca, key);
    cancel();
    EXPECT_EQ(cl.has_value(), c.ok) << c.what << ": " << (cl ? "" : cl.error().text());
    if (!c.ok && !cl) {
      // An unknown issuer and a wrong name both end in this text, so one check serves both failing
      // cases.
      EXPECT_THAT(cl.error().text(), HasSubstr("failed to verify certificate")) << c.what;
    }
    if (cl) (void)(*cl)->Close();
    // The warning depends on the setting alone: it is written before the dial and must be absent
    // from the cases that verify.
    EXPECT_EQ(logs.Contains("agent: WARNING --derp-skip-verify is set; TLS cert verification disabled"), c.skip)
        << c.what;
  }

  // Without TLS the two settings do nothing, and say so.
  base::LogCapture logs;
  auto plain = StartRelay("r3");
  // TLS is off while skip-verify and a CA file are both given: the dial must still succeed, with
  // the warning as the only effect.
  auto cl = dialDerpOverride(base::Context::Background(), plain->Addr(), false, true, caFile, key);
  ASSERT_TRUE(cl) << cl.error().text();
  (void)(*cl)->Close();
  EXPECT_TRUE(logs.Contains("agent: WARNING --derp-skip-verify / --derp-ca have no effect without --derp-tls"));

  // A CA file without certificates fails the dial before any connect.
  auto bad = dialDerpOverride(base::Context::Background(), relay->Addr(), true, false, d.Write("empty.pem", ""), key);
  // The empty file can be read but holds no certificate. The "build TLS config" prefix shows that
  // the error came from the settings step and not from the relay, which is up and would have
  // answered.
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), testing::StartsWith("build TLS config: no certs found in "));
}

TEST(OverrideDerpRegionTest, Table) {
  struct Case {
    std::string addr;
    std::string host;
    int64_t port;
  };
  // The last case does split, but "https" is no decimal number, so the whole text stays the
  // hostname with port 0. The "[::1]:3340" case shows that the brackets do not survive the split.
  const std::vector<Case> cases = {
      {"relay.example:8443", "relay.example", 8443},
      {"[::1]:3340", "::1", 3340},
      {"relay.example", "relay.example", 0},
      {"relay.example:https", "relay.example:https", 0},
  };
  for (const auto& c : cases) {
    auto r = overrideDerpRegion(c.addr, true);
    EXPECT_EQ(r.RegionID, "override");
    EXPECT_TRUE(r.TLS);
    EXPECT_EQ(r.Hostname, c.host) << c.addr;
    EXPECT_EQ(r.Port, c.port) << c.addr;
    // An override fills in only id, TLS flag, hostname and port; a separate dial host is never
    // invented for it.
    EXPECT_TRUE(r.DialHost.empty());
  }
}

// ---- the region pick ----

TEST(AutoSelectDerpTest, RemembersThePickAndTriesItFirst) {
  Dir d;
  // It accepts and closes at once without a word of the relay protocol, so it passes a connect
  // probe but can never be dialled as a relay.
  CountingListener probeOnly;  // a region that answers connects only
  auto r2 = StartRelay("r2");
  protocol::DerpRegion r0;
  r0.RegionID = "r0";
  r0.Hostname = "127.0.0.1";
  r0.Port = probeOnly.port;
  // r0 answers the probe but is no relay: the pick must not land there,
  // so it is listed only while the cache is tested.
  Coord coord({RegionOf(*r2)});
  // A real file, because the later calls in this test must read what the first one saved.
  auto persister = agent::NewFilePersister(d.Path("state.json"));
  const auto key = NewKey();

  // First start: probe, dial, remember.
  auto first = autoSelectDerp(base::Context::Background(), *coord.client, persister, 1h, key);
  ASSERT_TRUE(first.err.ok()) << first.err.text();
  ASSERT_NE(first.client, nullptr);
  EXPECT_EQ(first.region.RegionID, "r2");
  (void)first.client->Close();
  auto st = persister->Load().value();
  ASSERT_TRUE(st && st->LastDerp);
  EXPECT_EQ(st->LastDerp->RegionID, "r2");
  // Kept for comparison after the cache hit: an unchanged time proves that the hit returned before
  // the state was written.
  const auto savedAt = st->LastDerp->SavedAt;

  // Next start, cache fresh: r2 is dialled without probing r0, and the
  // entry is not renewed.
  coord.store->SetRegions({r0, RegionOf(*r2)});
  {
    base::LogCapture logs;
    auto hit = autoSelectDerp(base::Context::Background(), *coord.client, persister, 1h, key);
    ASSERT_TRUE(hit.err.ok()) << hit.err.text();
    EXPECT_EQ(hit.region.RegionID, "r2");
    (void)hit.client->Close();
    EXPECT_TRUE(logs.Contains("agent: DERP cache hit: trying r2"));
    // The listener counts every connect, so zero rules out a relay dial to r0 as well as a probe.
    EXPECT_EQ(probeOnly.accepted.load(), 0) << "no probe on a cache hit";
    EXPECT_EQ(persister->Load().value()->LastDerp->SavedAt, savedAt);
  }

  // TTL 0: every start probes (r0 is reached by the probe).
  {
    base::LogCapture logs;
    // A ttl of zero fails the test for a positive ttl, so the saved entry is not read. Either
    // region may win on latency, and a dial to r0 fails, so the result is not checked, only closed
    // if there is one.
    auto probed = autoSelectDerp(base::Context::Background(), *coord.client, persister, 0s, key);
    if (probed.client) (void)probed.client->Close();
    EXPECT_FALSE(logs.Contains("DERP cache hit"));
    // At least one, because the probe connects once and a relay dial may follow if r0 wins.
    EXPECT_GE(probeOnly.accepted.load(), 1);
  }

  // The remembered region down: its dial fails, then the probe.
  coord.store->SetRegions({RegionOf(*r2)});
  // r2 is still the remembered region whichever way the last pick went, since r0 cannot be dialled
  // and so is never saved.
  r2->Stop();
  {
    base::LogCapture logs;
    // The entry is fresh and r2 is still in the table, so the cached dial is tried first. Its
    // failure is only logged; the error returned comes from the probe of the one region left.
    auto down = autoSelectDerp(base::Context::Background(), *coord.client, persister, 1h, key);
    EXPECT_FALSE(down.err.ok());
    EXPECT_TRUE(logs.Contains("agent: cached DERP region r2 dial failed ("));
    EXPECT_THAT(down.err.text(), HasSubstr("all 1 DERP regions failed probe"));
  }
}

TEST(AutoSelectDerpTest, FailuresKeepTheTableAndWriteNoCache) {
  Dir d;
  auto persister = agent::NewFilePersister(d.Path("state.json"));
  const auto key = NewKey();
  // Two different ids, so that the count in the error text and the size of the returned table can
  // both be checked as 2.
  protocol::DerpRegion a = DownRegion("r1"), b = DownRegion("r2");
  Coord coord({a, b});
  auto both = autoSelectDerp(base::Context::Background(), *coord.client, persister, 1h, key);
  EXPECT_EQ(both.err.text(), "all 2 DERP regions failed probe");
  EXPECT_EQ(both.client, nullptr);
  EXPECT_EQ(both.regions.size(), 2u) << "the table comes back with the error";
  auto st = persister->Load();
  // An unreadable state, no state and a state without LastDerp all prove the same thing, so the
  // check does not depend on which one an untouched file gives.
  EXPECT_TRUE(!st || !st->has_value() || !(*st)->LastDerp) << "no cache write";

  // An empty table: nothing, no error.
  coord.store->SetRegions({});
  auto none = autoSelectDerp(base::Context::Background(), *coord.client, persister, 1h, key);
  // No error together with no client is the special result for an empty table, distinct from a
  // failed probe.
  EXPECT_TRUE(none.err.ok());
  EXPECT_EQ(none.client, nullptr);

  // The table cannot be fetched.
  auto gone = apiclient::Client::NewWithTLS("http://127.0.0.1:" + std::to_string(ClosedPort()), {}).value();
  // The table request goes to a closed port; the limit only keeps the test from hanging should the
  // client go on trying.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  auto nolist = autoSelectDerp(ctx, *gone, persister, 1h, key);
  cancel();
  // The prefix tells a failed table request from a failed probe, which would name the number of
  // regions instead.
  EXPECT_THAT(nolist.err.text(), testing::StartsWith("list DERP regions: "));
}

// ---- the first relay ----

TEST(ObtainRelayAtStartTest, OverrideOrPick) {
  auto r1 = StartRelay("r1");
  auto r2 = StartRelay("r2");
  const auto key = NewKey();
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    // Printed with each failed check to name the case. The label and the log line together show
    // which of the three steps in obtainRelayAtStart supplied the relay.
    std::string what;
    std::vector<protocol::DerpRegion> table;
    std::string derp;
    bool multi;
    std::string label;  // empty: no relay
    std::string line;
  };
  // The same kind of address is the first choice with multi-relay off and the last with it on.
  // With an empty table the pick gives neither error nor client, so it is the missing client that
  // leads to the override as home client.
  const std::vector<Case> cases = {
      {"override",
       {RegionOf(*r1), RegionOf(*r2)},
       r2->Addr(),
       false,
       "override",
       "agent: DERP relay connected (override) at " + r2->Addr() + " (tls=false)"},
      {"override down", {RegionOf(*r1)}, closed, false, "", "agent: DERP dial failed ("},
      {"pick",
       {RegionOf(*r2)},
       "",
       false,
       "r2",
       "agent: DERP relay auto-selected: region=r2 (127.0.0.1:" + std::to_string(r2->Port()) + ", tls=false)"},
      {"multi-relay ignores the override",
       {RegionOf(*r1)},
       r2->Addr(),
       true,
       "r1",
       "agent: multi-relay on → ignoring --derp " + r2->Addr() + ", using coord region list"},
      {"multi-relay, empty table: override as home",
       {},
       r2->Addr(),
       true,
       "override",
       "agent: multi-relay on but autoSelect found no relay; fell back to --derp " + r2->Addr() + " for home client"},
      {"pick fails",
       {DownRegion("r9")},
       "",
       false,
       "",
       "agent: DERP auto-select failed (all 1 DERP regions failed probe); running without relay"},
  };
  for (const auto& c : cases) {
    // Every case gets its own server with its own table, so no region from an earlier case can be
    // picked.
    Coord coord(c.table);
    Options o;
    o.derp = c.derp;
    base::LogCapture logs;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto got = obtainRelayAtStart(ctx, o, c.multi, coord.client, agent::NewNoopPersister(), key);
    cancel();
    EXPECT_EQ(got.label, c.label) << c.what;
    EXPECT_EQ(got.client != nullptr, !c.label.empty()) << c.what;
    EXPECT_TRUE(logs.Contains(c.line)) << c.what;
    // The table is fetched only on the way through the region pick. The first case has two regions
    // but expects 0, because the plain override returns before any request; the failed pick still
    // expects its 1.
    EXPECT_EQ(got.regions.size(), c.derp.empty() || c.multi ? c.table.size() : 0u) << c.what;
    // Required in the failing cases above all, since the relay wait has nothing else to retry
    // with.
    ASSERT_TRUE(got.acquire) << c.what;
    if (got.client) (void)got.client->Close();
  }
}

// The acquire functions the relay wait reuses: the override's, and the
// pick's with the override as fallback.
TEST(ObtainRelayAtStartTest, AcquireFunctions) {
  auto r1 = StartRelay("r1");
  const auto key = NewKey();
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  // The only region is down and so is the override address, so at first both sources of a relay
  // fail.
  Coord coord({DownRegion("r9")});
  Options o;
  o.derp = closed;
  auto ctx = base::Context::Background();

  // With multi-relay off and an address set, only the override is tried; the table does not come
  // into it.
  auto over = obtainRelayAtStart(ctx, o, false, coord.client, nullptr, key);
  auto a = over.acquire(ctx);
  EXPECT_EQ(a.client, nullptr);
  EXPECT_FALSE(a.err.ok());

  // The null persister is allowed here: the remembered region is skipped and the pick goes
  // straight to the probe.
  auto multi = obtainRelayAtStart(ctx, o, true, coord.client, nullptr, key);
  auto b = multi.acquire(ctx);
  EXPECT_EQ(b.client, nullptr);
  // Both causes must survive in one message, the pick's first. The tail is left open because it is
  // whatever the dial reports.
  EXPECT_THAT(b.err.text(), testing::MatchesRegex("autoselect=all 1 DERP regions failed probe; override fallback=.+"));

  // Changing the options now does not touch the functions obtained earlier, which hold their own
  // copies of the address.
  o.derp = r1->Addr();
  auto fallback = obtainRelayAtStart(ctx, o, true, coord.client, nullptr, key);
  // The start above has already dialled r1 for its home client; this call runs the pick again,
  // fails again and opens a second connection of its own.
  auto c = fallback.acquire(ctx);
  ASSERT_NE(c.client, nullptr) << c.err.text();
  EXPECT_EQ(c.region.RegionID, "override");
  // The port was recovered by splitting the override address, as the table knows nothing of r1.
  EXPECT_EQ(c.region.Port, r1->Port());
  EXPECT_EQ(c.regions.size(), 1u) << "the failed selection's table";
  (void)c.client->Close();

  o.derp = "";
  // Without an override the pick is used even with multi-relay off. The table is emptied only
  // after this call, so the error below shows that acquire fetches it anew and that an empty one
  // is a failure for the wait.
  auto empty = obtainRelayAtStart(ctx, o, false, coord.client, nullptr, key);
  coord.store->SetRegions({});
  EXPECT_EQ(empty.acquire(ctx).err.text(), "DERP auto-select yielded no relay");
}

// ---- the background re-acquire ----

TEST(ReacquireRelayLoopTest, PacesTriesAndWaitsForUp) {
  // Time moves only through Advance, so the pauses of several minutes cost nothing and each try
  // falls on an exact second.
  base::FakeClock clock;
  base::LogCapture logs;
  std::atomic<bool> up{false};
  std::mutex mu;
  std::vector<base::Duration> tries;
  const auto start = clock.Now();
  std::atomic<int> installs{0};
  auto relay = StartRelay("r1");
  auto key = NewKey();
  RelayAcquireFunc acquire = [&](const base::Context&) {
    RelayAcquired r;
    // acquire runs on the loop's thread while the test reads the list from its own.
    std::lock_guard lk(mu);
    tries.push_back(clock.Now() - start);
    // The try is recorded before the count is tested, so sizes 1 to 5 fail and the sixth try is
    // the first to connect.
    if (tries.size() < 6) {
      r.err = base::Errorf("relay still down");
      return r;
    }
    r.client = dialRegion(base::Context::Background(), RegionOf(*relay), key).value();
    r.region = RegionOf(*relay);
    return r;
  };
  RelayInstallFunc install = [&](const RelayAcquired& got) -> base::Status {
    (void)got.client->Close();
    // The sixth try connects but its install fails; the seventh connects anew and is installed. A
    // failed install must therefore lead to a whole new acquire, not just to a second install.
    if (++installs == 1) return base::Failf("not yet");
    return base::Ok();
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread loop([&] {
    // The callbacks refer to locals of this test, so the loop has to be joined before they go out
    // of scope.
    reacquireRelayLoop(
        ctx, 30s, [&] { return up.load(); }, acquire, install, clock);
  });

  // Down: the timer only re-arms every 30 s.
  for (int i = 0; i < 3; i++) {
    // Waiting until the loop sleeps makes sure its timer is set against the current time;
    // advancing earlier would shift all later tries.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(30s);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_TRUE(tries.empty());
  up = true;
  // Up from 90 s: tries at 120, then after 60, 120, 240, 300 and 300 s.
  for (auto step : {30s, 60s, 120s, 240s, 300s, 300s}) {
    // Each step is exactly the pause the loop should be in. A longer pause would leave it asleep,
    // and the tries would no longer match the list at the end.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(step);
  }
  // Once the loop sleeps again the sixth try is over, including its failed install.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  ASSERT_TRUE(logs.WaitFor("agent: 后台补拿到 relay 但装入数据面失败(not yet);5m0s 后重试"));
  clock.Advance(300s);
  ASSERT_TRUE(logs.WaitFor("agent: ✅ relay 已在后台补拿并热装进数据面:region=r1(127.0.0.1:" +
                           std::to_string(relay->Port()) + ")——这台机器重新有中继了"));
  // The loop ends by itself after the successful install; the join comes before the cancel, so a
  // loop that went on would hang here.
  loop.join();
  // The three rounds while down add no try. The pauses then double from 60 to 120 and 240 s; the
  // next would be 480 but is held at 300. The sums are 120, 180, 300, 540, 840, 1140 and 1440 s.
  std::vector<base::Duration> want = {120s, 180s, 300s, 540s, 840s, 1140s, 1440s};
  std::lock_guard lk(mu);
  EXPECT_EQ(tries, want);
  cancel();
}

// ---- the exit-node bypass list ----

netx::Resolver FakeResolver(
    const std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>>& names,
    std::atomic<int>* lookups = nullptr) {
  // The table is copied into the resolver, so a temporary map may be passed. The counter is a bare
  // pointer and must outlive the resolver.
  return netx::Resolver([names, lookups](const std::string& host, netx::Family fam, std::vector<netx::Addr>* out) {
    // Counts one for each address family asked, so a full lookup of one name adds 2.
    if (lookups) (*lookups)++;
    auto it = names.find(host);
    if (it == names.end()) return EAI_NONAME;
    // The first list of a pair answers the IPv4 query, the second the IPv6 query.
    const auto& list = fam == netx::Family::kIPv4 ? it->second.first : it->second.second;
    // A known name without addresses of this family fails just like an unknown name, which is what
    // makes v6only.example fail its IPv4 lookup.
    if (list.empty()) return EAI_NONAME;
    for (const auto& a : list) out->push_back(netx::Addr::MustParse(a));
    return 0;
  });
}

TEST(BypassIPsTest, ResolveAllAndTheList) {
  std::atomic<int> lookups{0};
  auto r = FakeResolver({{"coord.example", {{"192.0.2.1", "::ffff:192.0.2.2"}, {"2001:db8::1", "::ffff:192.0.2.3"}}},
                         {"relay.example", {{"192.0.2.1", "192.0.2.9"}, {}}},
                         {"v6only.example", {{}, {"2001:db8::6"}}}},
                        &lookups);
  struct Case {
    std::string host;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"coord.example", {"192.0.2.1", "192.0.2.2", "2001:db8::1"}},  // IPv4 first, mapped ones in dotted form
      {"v6only.example", {"2001:db8::6"}},
      {"nowhere.example", {}},
      {"2001:DB8::0:1", {"2001:db8::1"}},  // a literal: its canonical form, no lookup
      {"::ffff:10.0.0.1", {"10.0.0.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveAll(c.host, r), c.want) << c.host;

  lookups = 0;
  base::LogCapture logs;
  EXPECT_EQ(resolveBypassIPs("https://coord.example:8443/base", "relay.example:443", r),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1", "192.0.2.9"}));
  // A literal URL host needs no lookup; a --derp without a port is
  // resolved as a whole.
  lookups = 0;
  EXPECT_EQ(resolveBypassIPs("http://[2001:db8::5]:8080", "relay.example", r),
            (std::vector<std::string>{"2001:db8::5", "192.0.2.1", "192.0.2.9"}));
  // The two are the IPv4 and the IPv6 query for relay.example; the literal host of the URL adds
  // none.
  EXPECT_EQ(lookups.load(), 2) << "only the relay host was looked up";
  // Text without a usable URL host and an empty relay address give an empty list, not an error.
  EXPECT_TRUE(resolveBypassIPs("not a url", "", r).empty());
  // A failed IPv4 lookup is logged; a missing IPv6 name is not.
  logs.Clear();
  (void)resolveAll("v6only.example", r);
  EXPECT_TRUE(logs.Contains("agent: resolve v4 v6only.example: lookup v6only.example: no such host"));
  EXPECT_FALSE(logs.Contains("agent: resolve v6"));
}

}  // namespace
}  // namespace kavri::agentmain
