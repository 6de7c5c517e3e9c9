/*
 * Exercises the disconnect code in layers, from the up/down rule through the episode recorder and
 * loader, the shipper and the monitor's tick, to the agent's own entry points. Time is set by
 * hand, through a settable now in the recorder and shipper tests and a fake clock in the monitor
 * tests, so limits such as 120 s and 180 s are checked to the second. The episode files in a
 * temporary directory are the state the layers share: the recorder writes them, the loader reads
 * them, and the shipper sends and deletes them. The shipper tests talk to a local coordination
 * server, while the monitor tests replace the probe transport and the tunnel.
 */
#include "internal/agent/disconnect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "internal/agent/disconnect_fakes_test.h"
#include "internal/agent/fakes_test.h"
#include "internal/agent/linkfsm/machine.h"
#include "internal/agent/metrics.h"
#include "internal/base/json.h"
#include "internal/base/logger.h"
#include "internal/crypto/key.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/metrics/registry.h"
#include "internal/metrics/text.h"
#include "internal/wg/mock.h"
#include "tools/devserver/server.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using keystore::testutil::TempDir;

// Counts log texts that contain needle, so two matches inside one text add one.
size_t countLogs(const base::LogCapture& logs, std::string_view needle) {
  size_t n = 0;
  for (const auto& t : logs.Texts()) n += t.find(needle) != std::string::npos;
  return n;
}
std::string dumpLogs(const base::LogCapture& logs) {
  std::string out;
  for (const auto& t : logs.Texts()) out += t + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// The windowed up/down rule at 3 s ticks and a 15 s window.

TEST(DisconnectProberTest, WindowedRule) {
  using T = probeTransition;
  struct Step {
    int at;  // seconds
    bool ok;
    T want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The window runs from the first failure of a run to the latest one. At 3 s ticks the fifth
  // failure spans 12 s and changes nothing; the sixth spans 15 - 0 = 15 s and takes the peer down.
  const std::vector<Step> downAt15 = {{0, false, T::none}, {3, false, T::none},  {6, false, T::none},
                                      {9, false, T::none}, {12, false, T::none}, {15, false, T::wentDown}};
  // Puts tail behind the six failures of downAt15, so the tail's steps start from a peer that is
  // already down.
  auto after = [&](std::vector<Step> tail) {
    std::vector<Step> s = downAt15;
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
  };
  // A contrary result restarts the run at the next matching one. After the success at 9 s the
  // failures count from 12 s, so the peer goes down at 12 + 15 = 27 s. After the failure at 24 s
  // the successes count from 27 s, so it comes up at 42 s.
  const std::vector<Case> cases = {
      {"five failures stay up, the sixth goes down", downAt15},
      {"one success restarts the count",
       {{0, false, T::none},
        {3, false, T::none},
        {6, false, T::none},
        {9, true, T::none},
        {12, false, T::none},
        {15, false, T::none},
        {18, false, T::none},
        {21, false, T::none},
        {24, false, T::none},
        {27, false, T::wentDown}}},
      {"down stays down while failing", after({{18, false, T::none}, {60, false, T::none}})},
      {"came up after successes spanning 15 s", after({{18, true, T::none},
                                                       {21, true, T::none},
                                                       {24, true, T::none},
                                                       {27, true, T::none},
                                                       {30, true, T::none},
                                                       {33, true, T::cameUp}})},
      {"a failure while down resets the success run", after({{18, true, T::none},
                                                             {21, true, T::none},
                                                             {24, false, T::none},
                                                             {27, true, T::none},
                                                             {30, true, T::none},
                                                             {33, true, T::none},
                                                             {36, true, T::none},
                                                             {39, true, T::none},
                                                             {42, true, T::cameUp}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new prober, because the run start and the up/down state carry over from one
    // recordAt to the next.
    linkProber p(15s);
    const base::SteadyTime t0 = base::FakeClock().Now();
    for (const auto& s : c.steps) {
      EXPECT_EQ(p.recordAt(t0 + std::chrono::seconds(s.at), s.ok), s.want) << "at " << s.at << "s";
    }
  }
}

// ---------------------------------------------------------------------------
// Recorder

struct RecorderFixture {
  // Must stay declared above dir, whose initializer calls tmp.path(); members are initialized in
  // declaration order.
  TempDir tmp;
  std::string dir = tmp.path() + "/disconnect";
  base::Time now = base::Time::Date(2026, 3, 7, 10, 20, 30, 0);

  // The recorder reads the time through a lambda that captures this, so assigning f.now moves its
  // clock and the fixture has to outlive it. It keeps 20 samples of pre-roll and at most 50 per
  // episode. Files already in dir are handled during construction, so tests about a previous run
  // write theirs first.
  std::unique_ptr<episodeRecorder> make(const std::string& device = "a") {
    sampleRing ring;
    ring.size = 20;
    return std::make_unique<episodeRecorder>(
        device, std::move(ring), [this] { return now; }, 50, dir);
  }
  // Goroutines serves as a serial number here, letting a test tell which samples were kept and
  // which were pushed out.
  protocol::DisconnectSample sample(int n) const {
    protocol::DisconnectSample s;
    s.TS = now;
    s.Goroutines = n;
    return s;
  }
  // The error_code overload makes a missing directory read as an empty list instead of throwing.
  // Sorting gives tests a fixed order, which directory iteration does not promise.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  protocol::DisconnectEpisode read(const std::string& name) const {
    protocol::DisconnectEpisode ep;
    std::ifstream in(dir + "/" + name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(base::json::Unmarshal(text, ep)) << text;
    return ep;
  }
  // Plants a file without going through a recorder, as if an earlier run had left it. The name
  // comes from episodeFileName, so code that rebuilds the path from the ID finds it.
  void write(const protocol::DisconnectEpisode& ep) const {
    fs::create_directories(dir);
    std::ofstream(dir + "/" + episodeFileName(ep.ID)) << base::json::Marshal(ep).value();
  }
  // Builds the same ID shape the recorder uses, device, subject and start time joined by "|". A
  // closed episode ends 10 s after its start, whatever f.now is.
  protocol::DisconnectEpisode episode(const std::string& subject, base::Time started, bool closed) const {
    protocol::DisconnectEpisode ep;
    ep.ID = "a|" + subject + "|" + started.UTC().RFC3339();
    ep.Subject = subject;
    ep.StartedAt = started;
    ep.Trigger = "active-probe-fail";
    if (closed) {
      ep.EndedAt = started.Add(10s);
      ep.DurationSec = 10;
    }
    return ep;
  }
};

// A peer that was not seen recently is probably just switched off, so failed probes to it open no
// episode. A zero last-seen time counts as not seen.
TEST(DisconnectRecorderTest, OpensOnlyForPeersSeenWithin120s) {
  RecorderFixture f;
  auto r = f.make();
  r->onDown("peer:b", "k", "active-probe-fail", base::Time());
  r->onDown("peer:b", "k", "active-probe-fail", f.now.Add(-121s));
  EXPECT_TRUE(r->openSubjects().empty());
  EXPECT_TRUE(f.files().empty());
  // The limit is inclusive: 121 s ago was refused above, exactly 120 s ago is accepted.
  r->onDown("peer:b", "k", "active-probe-fail", f.now.Add(-120s));
  EXPECT_EQ(r->openSubjects(), std::vector<std::string>{"peer:b"});
}

TEST(DisconnectRecorderTest, IdFileNameAndSamples) {
  RecorderFixture f;
  auto r = f.make();
  // Feeds 25 samples into a ring of 20, which pushes out 1 to 5 and leaves 6 to 25 as the
  // pre-roll.
  for (int i = 1; i <= 25; i++) r->observe(f.sample(i));
  r->onDown("peer:b", "PK", "active-probe-fail", f.now);
  // A second went-down for the same subject changes nothing.
  r->onDown("peer:b", "PK", "active-probe-fail", f.now);
  // The file name is the ID with "|" and ":" replaced by "_" and ".json" added. One file also
  // shows that the repeated onDown opened no second episode.
  ASSERT_EQ(f.files(), std::vector<std::string>{"a_peer_b_2026-03-07T10_20_30Z.json"});
  auto opened = f.read(f.files()[0]);
  EXPECT_EQ(opened.ID, "a|peer:b|2026-03-07T10:20:30Z");
  EXPECT_EQ(opened.Subject, "peer:b");
  EXPECT_EQ(opened.PeerPublicKey, "PK");
  EXPECT_FALSE(opened.EndedAt.has_value());
  ASSERT_EQ(opened.Samples.size(), 20u);  // the pre-roll, the opening tick's sample last
  EXPECT_EQ(opened.Samples.front().Goroutines, 6);
  EXPECT_EQ(opened.Samples.back().Goroutines, 25);

  // Offers 45 more samples to an episode that already holds 20 of its 50. It takes 30 of them, 26
  // to 55, and ignores the rest.
  for (int i = 26; i <= 70; i++) r->observe(f.sample(i));
  // The file keeps its opening samples until the episode closes.
  EXPECT_EQ(f.read(f.files()[0]).Samples.size(), 20u);
  // The extra 500 ms shows that DurationSec drops the fraction: 95.5 s is stored as 95, while
  // EndedAt keeps the exact time.
  f.now = f.now.Add(95s + 500ms);
  auto closed = r->onUp("peer:b", "via relay");
  ASSERT_TRUE(closed.has_value());
  // The episode was closed by the call before, so a second onUp finds nothing open and leaves the
  // note "via relay" on disk.
  EXPECT_FALSE(r->onUp("peer:b", "recovered").has_value());
  auto onDisk = f.read(f.files()[0]);
  ASSERT_EQ(onDisk.Samples.size(), 50u);
  EXPECT_EQ(onDisk.Samples.back().Goroutines, 55);  // later ticks are not added
  EXPECT_TRUE(onDisk.Recovered);
  EXPECT_EQ(onDisk.RecoveryNote, "via relay");
  EXPECT_EQ(onDisk.DurationSec, 95);
  ASSERT_TRUE(onDisk.EndedAt.has_value());
  EXPECT_EQ(*onDisk.EndedAt, f.now);
  // Compact JSON, keys in the record's order.
  std::ifstream in(f.dir + "/" + f.files()[0]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with(R"({"id":"a|peer:b|2026-03-07T10:20:30Z","subject":"peer:b","peerPublicKey":"PK",)"))
      << text;
  // The file is readable and writable by its owner alone (0600), and the directory is open to its
  // owner alone (0700).
  EXPECT_EQ(fs::status(f.dir + "/" + f.files()[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(f.dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Open files found at construction belong to a run that can no longer close them. One younger than
// 180 s is deleted, one of 180 s or more is closed with kNoteRestart, and a file that was already
// closed stays as it was.
TEST(DisconnectRecorderTest, OrphansOfAPreviousRun) {
  RecorderFixture f;
  f.write(f.episode("peer:young", f.now.Add(-179s), false));
  f.write(f.episode("peer:old", f.now.Add(-180s), false));
  f.write(f.episode("peer:done", f.now.Add(-3600s), true));
  auto r = f.make();
  auto names = f.files();
  // The young orphan is gone. In sorted order "peer_done" comes before "peer_old", which fixes the
  // two indexes used below.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(f.read(names[0]), f.episode("peer:done", f.now.Add(-3600s), true));
  auto old = f.read(names[1]);
  EXPECT_EQ(old.Subject, "peer:old");
  EXPECT_FALSE(old.Recovered);
  EXPECT_EQ(old.RecoveryNote, kNoteRestart);
  EXPECT_EQ(old.RecoveryNote, "上报进程已重启;本次中断的结束时刻未知(记录自动闭合)");
  // The true end is unknown, so the duration runs up to the restart: the episode started 180 s
  // before f.now.
  EXPECT_EQ(old.DurationSec, 180);
  EXPECT_TRUE(r->openSubjects().empty());
}

// Once the peer counts as offline, the age of the open episode decides. At 100 s it is deleted as
// too short to mean anything; at 200 s it is kept and closed as not recovered.
TEST(DisconnectRecorderTest, PeerOfflineDropsShortAndClosesLongEpisodes) {
  RecorderFixture f;
  auto r = f.make();
  r->onDown("peer:b", "k", "active-probe-fail", f.now);
  f.now = f.now.Add(100s);
  r->cancelOpenIfPeerOffline("peer:b", f.now.Add(-10s));  // still seen: kept
  EXPECT_EQ(f.files().size(), 1u);
  // A zero last-seen time counts as offline, the same reading onDown gives it.
  r->cancelOpenIfPeerOffline("peer:b", base::Time());
  EXPECT_TRUE(f.files().empty());
  EXPECT_TRUE(r->openSubjects().empty());

  r->onDown("peer:b", "k", "active-probe-fail", f.now);
  f.now = f.now.Add(200s);
  // Last seen 121 s ago is one second past the 120 s limit, so the peer is offline, and the 200 s
  // old episode is closed rather than removed.
  r->cancelOpenIfPeerOffline("peer:b", f.now.Add(-121s));
  ASSERT_EQ(f.files().size(), 1u);
  auto ep = f.read(f.files()[0]);
  EXPECT_FALSE(ep.Recovered);
  EXPECT_EQ(ep.RecoveryNote, "对端随后离线/休眠,链路是否已恢复无法判定(记录自动闭合)");
  EXPECT_EQ(ep.DurationSec, 200);
}

// An empty list is taken as "nothing known", not as "all peers gone"; otherwise one empty read
// would close all open episodes. A non-empty list without the subject closes its episode.
TEST(DisconnectRecorderTest, PeerLeftTheList) {
  RecorderFixture f;
  auto r = f.make();
  r->onDown("peer:b", "k", "active-probe-fail", f.now);
  r->closeOpenNotIn({}, kNotePeerGone);  // an empty list closes nothing
  EXPECT_EQ(r->openSubjects(), std::vector<std::string>{"peer:b"});
  r->closeOpenNotIn({"peer:b"}, kNotePeerGone);
  EXPECT_EQ(r->openSubjects(), std::vector<std::string>{"peer:b"});
  r->closeOpenNotIn({"peer:c"}, kNotePeerGone);
  EXPECT_TRUE(r->openSubjects().empty());
  auto ep = f.read(f.files()[0]);
  EXPECT_FALSE(ep.Recovered);
  EXPECT_EQ(ep.RecoveryNote, "对端已不在设备列表中(已删除/已吊销/取消共享),记录自动闭合");
}

// The directory holds one good episode, a directory with a .json name, a file with a .tmp suffix
// and a broken .json file. The loader returns the good one and reports no error for the others.
TEST(DisconnectRecorderTest, LoaderSkipsWhatIsNoEpisode) {
  RecorderFixture f;
  f.write(f.episode("peer:b", f.now, true));
  fs::create_directories(f.dir + "/sub.json");
  // The content is a valid episode, so it is the name alone that keeps it out, as for a
  // half-finished write.
  std::ofstream(f.dir + "/x.json.tmp") << base::json::Marshal(f.episode("peer:c", f.now, true)).value();
  std::ofstream(f.dir + "/bad.json") << "{not json";
  auto eps = loadEpisodesFromDisk(f.dir);
  ASSERT_TRUE(eps.has_value());
  ASSERT_EQ(eps->size(), 1u);
  EXPECT_EQ((*eps)[0].Subject, "peer:b");
  // A directory that does not exist yet loads as an empty list, not as an error.
  EXPECT_TRUE(loadEpisodesFromDisk(f.dir + "/missing")->empty());
}

// ---------------------------------------------------------------------------
// Shipper against the local coordination server

struct ShipFixture : RecorderFixture {
  // Order matters for these three: the server is started on the store and the client is built from
  // the server's URL, so each needs the one above it.
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> server = devserver::Server::Start(store, {}).value();
  std::shared_ptr<apiclient::Client> client = apiclient::Client::New(server->URL()).value();
  std::string deviceID;
  // Lives in the fixture rather than in pass(), so fingerprints carry over from one pass to the
  // next as they do in the monitor's shipLoop.
  std::map<std::string, std::string> sentOpen;

  // Registers an account and a device directly in the store, then gives the client that account's
  // token so its reports are accepted for deviceID. The directory is created here because no
  // recorder runs to do it.
  ShipFixture() {
    auto tok = store->Register("u@example.com", "pw").value();
    protocol::RegisterDeviceRequest req;
    req.PublicKey = crypto::GenerateKey().value().Public().Base64();
    req.Hostname = "h";
    deviceID = store->RegisterDevice(store->Authenticate(tok.Token).value(), req).value().ID;
    client->SetToken(tok.Token);
    fs::create_directories(dir);
  }
  std::string path() const { return "/v1/devices/" + deviceID + "/disconnect-episodes"; }
  // Counts attempts that reached the server, including those answered with an error, so a failed
  // pass still raises the number.
  size_t posts() const {
    size_t n = 0;
    for (const auto& r : server->Requests()) n += r.method == "POST" && r.path == path();
    return n;
  }
  // Runs one shipping pass at f.now and requires an Ok status, which shipPending also returns when
  // the send itself fails.
  void pass() {
    shipFn ship = [this](const base::Context& c, const std::vector<protocol::DisconnectEpisode>& eps) {
      return client->ReportDisconnectEpisodes(c, deviceID, eps);
    };
    ASSERT_TRUE(shipPending(base::Context::Background(), dir, kMinOpenShipAge, &sentOpen, ship, now));
  }
};

// Follows an open and a closed episode through several passes. The open one is sent once it is 180
// s old and then not again while its file is unchanged; the closed one is retried until the server
// accepts it.
TEST(DisconnectShipTest, SendsOpenEpisodesOnceAndClosedUntilAccepted) {
  ShipFixture f;
  const base::Time start = f.now;
  f.write(f.episode("peer:open", start, false));
  // One second short of kMinOpenShipAge, so the episode is held back; at 180 s it goes out, as the
  // comparison is a strict less-than.
  f.now = start.Add(179s);
  f.pass();
  EXPECT_EQ(f.posts(), 0u);
  f.now = start.Add(180s);
  f.pass();
  EXPECT_EQ(f.posts(), 1u);
  f.pass();
  f.pass();
  EXPECT_EQ(f.posts(), 1u);  // unchanged: never again
  EXPECT_EQ(f.store->Reports(f.deviceID).episodes.size(), 1u);

  // A closed episode and a server error: nothing deleted, resent next pass.
  f.write(f.episode("peer:closed", start, true));
  // Makes the server answer the next report with a 500. The pass after that succeeds, so the
  // scripted reply is used up by one request.
  f.server->Script("POST", f.path(), devserver::Reply{.status = 500, .body = R"({"code":"x","message":"y"})"});
  f.pass();
  // The batch holds the closed episode alone, since the open file still matches its stored
  // fingerprint.
  EXPECT_EQ(f.posts(), 2u);
  EXPECT_EQ(f.files().size(), 2u);
  f.pass();
  EXPECT_EQ(f.posts(), 3u);
  auto got = f.store->Reports(f.deviceID).episodes;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Subject, "peer:closed");
  // Success deleted the closed file and kept the open one.
  EXPECT_EQ(f.files(), std::vector<std::string>{episodeFileName(f.episode("peer:open", start, false).ID)});
}

// An empty directory and a missing one are both Ok and cause no request. A file that does not
// decode is deleted without being sent, leaving the batch empty.
TEST(DisconnectShipTest, EmptyMissingAndUndecodable) {
  ShipFixture f;
  f.pass();
  fs::remove_all(f.dir);
  f.pass();
  EXPECT_EQ(f.posts(), 0u);
  fs::create_directories(f.dir);
  std::ofstream(f.dir + "/bad.json") << "{oops";
  f.pass();
  EXPECT_TRUE(f.files().empty());
  EXPECT_EQ(f.posts(), 0u);
}

// 205 closed episodes start one second apart, so c0 to c4 are the oldest. Keeping 200 removes
// those five and leaves 200 closed plus 3 open, 203 in all.
TEST(DisconnectShipTest, CapKeepsTheNewestClosed) {
  RecorderFixture f;
  const base::Time t0 = f.now;
  for (int i = 0; i < 205; i++) f.write(f.episode("peer:c" + std::to_string(i), t0.Add(std::chrono::seconds(i)), true));
  // These start an hour before any closed episode, so they would be the first to go if the cap
  // counted open ones.
  for (int i = 0; i < 3; i++) f.write(f.episode("peer:o" + std::to_string(i), t0.Add(-3600s), false));
  ASSERT_TRUE(capEpisodeDir(f.dir, 200));
  auto eps = loadEpisodesFromDisk(f.dir).value();
  ASSERT_EQ(eps.size(), 203u);
  std::set<std::string> subjects;
  for (const auto& e : eps) subjects.insert(e.Subject);
  for (int i = 0; i < 5; i++) EXPECT_FALSE(subjects.contains("peer:c" + std::to_string(i))) << i;
  for (int i = 5; i < 205; i++) EXPECT_TRUE(subjects.contains("peer:c" + std::to_string(i))) << i;
  for (int i = 0; i < 3; i++) EXPECT_TRUE(subjects.contains("peer:o" + std::to_string(i))) << i;
}

// ---------------------------------------------------------------------------
// The monitor's tick on a fake clock

class nullSender final : public linkfsm::DiscoSender {
 public:
  // Returns no targets, and the send methods below report success without doing anything, so a
  // real link machine can run in a test without touching the network.
  std::vector<netx::AddrPort> ResolveDirectTargets(const linkfsm::Key&) override { return {}; }
  base::Status SendCallMeMaybe(const linkfsm::Key&, const std::vector<netx::AddrPort>&) override { return base::Ok(); }
  base::Status SendDirectProbe(const linkfsm::Key&, const std::vector<netx::AddrPort>&,
                               std::span<const uint8_t>) override {
    return base::Ok();
  }
  base::Status SendRelayProbe(const linkfsm::Key&, std::span<const uint8_t>) override { return base::Ok(); }
  base::Status SendRelayProbeVia(const std::string&, const linkfsm::Key&, std::span<const uint8_t>) override {
    return base::Ok();
  }
};

struct MonitorFixture {
  TempDir tmp;
  // Both the monitor and the peer list read this clock, so advancing it moves probe times and
  // last-seen times together.
  base::FakeClock clock;
  std::shared_ptr<wg::Mock> tun = std::make_shared<wg::Mock>();
  std::shared_ptr<Agent> a = Agent::New(nullptr, tun, std::make_shared<Broker>());
  agentTestAccess t{*a};
  std::shared_ptr<fakeProbeTransport> transport = std::make_shared<fakeProbeTransport>();
  std::string keyB = crypto::GenerateKey().value().Public().Base64();
  std::vector<probePeer> peers;
  // When unset, relaySignalsFn returns a pair whose second value is false, which stands for an
  // agent without relay clients.
  std::optional<std::pair<relaySignals, bool>> signals;
  // Atomic because cancelLoop reads it through cfg.peers on its own thread while the test sets it.
  std::atomic<bool> offline{false};  // the peer list stops showing the peer as seen
  std::set<std::string> left;        // subjects no longer listed; changed between ticks only
  // Declared last so it is destroyed first: its config holds lambdas that capture this and a
  // pointer to the clock, which must still exist while it shuts down.
  std::unique_ptr<disconnectMonitor> m;

  MonitorFixture() {
    {
      std::lock_guard lk(t.mu());
      t.device().ID = "a";
      t.derpRegion() = "r";
    }
    EXPECT_TRUE(tun->Start());
    peers = {probePeer{"10.168.0.2", keyB, "peer:b", {}}};
    disconnectConfig cfg;
    cfg.probeInterval = 3s;
    cfg.dir = tmp.path() + "/disconnect";
    cfg.transport = transport;
    // The last-seen time is set afresh on each call, so the peer stays recently seen however far
    // the clock moves. Setting offline turns it into the zero time instead.
    cfg.peers = [this] {
      auto out = peers;
      for (auto& p : out) p.lastSeenAt = offline ? base::Time() : base::Time::FromSystem(clock.WallNow());
      return out;
    };
    // Kept apart from the peers list so a subject can be in the list a tick has read and yet no
    // longer be listed when the tick gets to it.
    cfg.listed = [this](const probePeer& p) { return !left.contains(p.subject); };
    cfg.clock = &clock;
    cfg.relaySignalsFn = [this] { return signals.value_or(std::pair<relaySignals, bool>{}); };
    m = std::make_unique<disconnectMonitor>(a.get(), std::move(cfg));
  }
  // Replaces the tunnel's peer list with this one peer and gives both traffic counters the value
  // rx. An endpoint starting with "derp:" makes the monitor report the peer as relayed.
  void setEndpoint(const std::string& ep, uint64_t rx = 0) {
    wg::Peer p;
    p.PublicKey = keyB;
    p.Endpoint = ep;
    ASSERT_TRUE(tun->SetPeers({p}));
    tun->SetPeerStats(keyB, wg::PeerStats{{}, rx, rx});
  }
  // Advances before ticking, so successive calls are exactly one probe interval apart and six
  // equal results span 15 s.
  void tick() {
    clock.Advance(3s);
    m->tick(base::Context::Background());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp.path() + "/disconnect", ec))
      out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(DisconnectMonitorTest, StallAndWake) {
  base::LogCapture logs;
  MonitorFixture f;
  f.m->tick(base::Context::Background());  // primes the gap test
  // Advance moves the wall and monotonic clocks together. A gap of 61 s on both means the process
  // itself stood still, which is logged as a stall.
  f.clock.Advance(61s);
  f.m->tick(base::Context::Background());
  EXPECT_TRUE(logs.Contains("agent: stall detected wallGap=1m1s monoGap=1m1s")) << dumpLogs(logs);
  EXPECT_TRUE(logs.Contains("agent: relay self-resume grace armed for 1m30s (reason=stall)")) << dumpLogs(logs);
  EXPECT_NE(f.t.resumeGraceUntil().load(), 0);

  // Pushes the wall clock 30 s ahead before both advance 3 s. The gaps are then 33 s and 3 s, and
  // that difference is what marks a wake from sleep rather than a stall.
  f.clock.SetWall(f.clock.WallNow() + 30s);
  f.clock.Advance(3s);
  f.m->tick(base::Context::Background());
  EXPECT_TRUE(logs.Contains("agent: wake detected wallGap=33s monoGap=3s")) << dumpLogs(logs);
  EXPECT_TRUE(logs.Contains("(reason=wake)")) << dumpLogs(logs);
  f.tick();
  // The ordinary 3 s tick in between adds no third line, so the changed clocks are not reported
  // twice.
  EXPECT_EQ(countLogs(logs, "detected wallGap"), 2u) << dumpLogs(logs);
}

TEST(DisconnectMonitorTest, RelayCongestionOnsetAndLinkMachine) {
  base::LogCapture logs;
  MonitorFixture f;
  // Uses the real link machine, so the test can read back from its snapshot what the monitor told
  // it about congestion.
  auto fsm = linkfsm::New(linkfsm::DefaultConfig(), std::make_shared<nullSender>(), f.clock);
  const linkfsm::Key kb = crypto::ParsePublicKey(f.keyB).value().bytes;
  fsm->AddPeer(kb);
  disconnectTestAccess::setLinkFSM(*f.a, fsm);
  auto machine = std::dynamic_pointer_cast<linkfsm::Machine>(fsm);
  ASSERT_NE(machine, nullptr);
  // The peer is put on the relay before region "r" becomes congested, and the agent's own region
  // is "r" as well.
  f.setEndpoint("derp:" + f.keyB);

  relaySignals sig;
  sig.anchorReachable = true;
  sig.regions["r"] = regionSignals{true, false, false, true};
  f.signals = std::pair{sig, true};
  // The first tick sees a region without congestion. The onset is counted on the change, so the
  // later ticks have something to differ from.
  f.tick();
  sig.congestedRegions["r"] = true;
  f.signals = std::pair{sig, true};
  f.tick();
  f.tick();  // staying congested logs nothing further
  EXPECT_EQ(countLogs(logs, R"(agent: relay congestion region="r" onset (server->us bulk queue reported full))"), 1u)
      << dumpLogs(logs);
  // Two congested ticks count as one episode. The counter is in the process-wide registry, so
  // another test that raised it for region "r" in the same process would break the exact 1 here
  // and in the text below.
  EXPECT_DOUBLE_EQ(agentMetrics().relayCongestion.WithLabelValues("r").Value(), 1);
  const std::string text = metrics::WriteText(metrics::ProcessRegistry().Gather().families);
  EXPECT_NE(text.find("kavri_relay_congestion_episodes_total{region=\"r\"} 1\n"), std::string::npos) << text;
  EXPECT_EQ(machine->SnapshotForPeer(kb).RelayCongested, std::optional<bool>(true));

  // Without relay clients every peer is reported as not congested.
  f.signals.reset();
  f.tick();
  EXPECT_EQ(machine->SnapshotForPeer(kb).RelayCongested, std::optional<bool>(false));
  sig.congestedRegions.clear();
  f.signals = std::pair{sig, true};
  f.tick();
  // The clearing is logged once in total, across the tick without relay clients and the tick with
  // the emptied region set.
  EXPECT_EQ(countLogs(logs, R"(agent: relay congestion region="r" cleared)"), 1u) << dumpLogs(logs);
  disconnectTestAccess::setLinkFSM(*f.a, nullptr);
}

TEST(DisconnectMonitorTest, EpisodeFromTicksWithRecoveryNoteAndProbeHealth) {
  MonitorFixture f;
  f.setEndpoint("198.18.0.2:51820", 100);
  // One good probe comes first, so the first sample of the later episode shows a healthy peer and
  // the failures start on the second tick.
  f.transport->set("10.168.0.2", true);
  f.tick();
  f.transport->set("10.168.0.2", false);
  for (int i = 0; i < 5; i++) f.tick();
  EXPECT_TRUE(f.files().empty());
  f.tick();  // the sixth failure: 15 s after the first
  ASSERT_EQ(f.files().size(), 1u);
  // The endpoint in use when the peer went down is remembered per subject. On recovery it is
  // compared with the current one to choose the note.
  EXPECT_EQ(disconnectTestAccess::downEndpoint(*f.m)["peer:b"], "198.18.0.2:51820");
  {
    std::lock_guard lk(f.t.mu());
    // True in probeHealth marks a peer whose probes are failing; after the recovery below the same
    // entry is false.
    EXPECT_EQ(f.t.probeHealth()[f.keyB], true);
  }
  // It comes back through another endpoint.
  f.setEndpoint("198.18.0.9:4000", 50);
  f.transport->set("10.168.0.2", true);
  // Six successes at 3 s ticks span the 15 s needed to come up, and the sixth closes the episode.
  for (int i = 0; i < 6; i++) f.tick();
  auto eps = loadEpisodesFromDisk(f.tmp.path() + "/disconnect").value();
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_TRUE(eps[0].Recovered);
  EXPECT_EQ(eps[0].RecoveryNote, "endpoint changed");
  EXPECT_EQ(eps[0].Trigger, "active-probe-fail");
  {
    std::lock_guard lk(f.t.mu());
    EXPECT_EQ(f.t.probeHealth()[f.keyB], false);
  }
  // The samples: the first reading has no deltas, a counter that went
  // backwards gives 0, and the endpoint change is flagged once.
  const auto& ss = eps[0].Samples;
  // Sample 0 is the good tick, 1 to 6 are the six failures, and 7 is the first tick on the new
  // endpoint.
  ASSERT_GE(ss.size(), 9u);
  EXPECT_EQ(ss[0].Peers[0].RxDelta, 0u);
  EXPECT_EQ(ss[0].Peers[0].Mode, "direct");
  EXPECT_FALSE(ss[0].Peers[0].EndpointChanged);
  EXPECT_TRUE(ss[0].Peers[0].ProbeOK);
  EXPECT_FALSE(ss[1].Peers[0].ProbeOK);
  EXPECT_GE(ss[0].Goroutines, 1);
  const auto& firstAfter = ss[7].Peers[0];  // the tick after the endpoint moved
  EXPECT_EQ(firstAfter.Endpoint, "198.18.0.9:4000");
  EXPECT_TRUE(firstAfter.EndpointChanged);
  EXPECT_EQ(firstAfter.RxDelta, 0u);  // 100 → 50
  EXPECT_FALSE(ss[8].Peers[0].EndpointChanged);
}

TEST(DisconnectMonitorTest, RecoveryViaRelayAndUnlistedPeer) {
  MonitorFixture f;
  f.setEndpoint("derp:" + f.keyB);
  f.transport->set("10.168.0.2", false);
  // No good probe is needed first: a peer whose very first six probes fail goes down too.
  for (int i = 0; i < 6; i++) f.tick();
  f.transport->set("10.168.0.2", true);
  for (int i = 0; i < 6; i++) f.tick();
  auto eps = loadEpisodesFromDisk(f.tmp.path() + "/disconnect").value();
  ASSERT_EQ(eps.size(), 1u);
  // The endpoint is the same as when the peer went down, and it is a relay one, so the note names
  // the relay and not an endpoint change.
  EXPECT_EQ(eps[0].RecoveryNote, "via relay");
  EXPECT_EQ(eps[0].Samples.back().Peers[0].Mode, "relay");

  // A peer the tunnel does not list: mode "none" and zero counters.
  ASSERT_TRUE(f.tun->SetPeers({}));
  f.tick();
  protocol::DisconnectSample last;
  // The ring holds the last sample; open an episode to read it.
  f.transport->set("10.168.0.2", false);
  for (int i = 0; i < 6; i++) f.tick();
  eps = loadEpisodesFromDisk(f.tmp.path() + "/disconnect").value();
  ASSERT_EQ(eps.size(), 2u);
  // Directory order is not fixed, so the open episode is found by its missing EndedAt rather than
  // by position.
  const auto& open = eps[0].EndedAt ? eps[1] : eps[0];
  const auto& ps = open.Samples.back().Peers[0];
  EXPECT_EQ(ps.Mode, "none");
  EXPECT_EQ(ps.Endpoint, "");
  EXPECT_EQ(ps.RxDelta, 0u);
  EXPECT_EQ(ps.WGHandshakeAgeSec, 0);
}

// The context is cancelled before the first tick. Ten failed ticks would span 27 s, enough to open
// an episode, but a cancelled tick neither probes nor counts as a failure; otherwise a shutdown
// would look like an outage.
TEST(DisconnectMonitorTest, TickCutShortRecordsNothing) {
  MonitorFixture f;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  f.transport->set("10.168.0.2", false);
  for (int i = 0; i < 10; i++) {
    f.clock.Advance(3s);
    f.m->tick(ctx);
  }
  EXPECT_TRUE(f.files().empty());
  EXPECT_EQ(f.transport->count(), 0);
}

// A peer that left the list while a tick was under way is not probed, its
// open episode closes as gone, and the monitor forgets it.
TEST(DisconnectMonitorTest, PeerThatLeftDuringATickIsSkippedAndForgotten) {
  MonitorFixture f;
  // The second peer stays healthy throughout, so the probe count can show that it is still probed
  // after the first one is skipped.
  f.peers.push_back(probePeer{"10.168.0.3", crypto::GenerateKey().value().Public().Base64(), "peer:c", {}});
  f.transport->set("10.168.0.2", false);
  f.transport->set("10.168.0.3", true);
  for (int i = 0; i < 6; i++) f.tick();
  ASSERT_EQ(f.m->recorder().openSubjects(), std::vector<std::string>{"peer:b"});
  ASSERT_TRUE(disconnectTestAccess::downEndpoint(*f.m).contains("peer:b"));

  f.left.insert("peer:b");  // the list the tick read still has b
  const int before = f.transport->count();
  f.tick();
  EXPECT_EQ(f.transport->count(), before + 1);  // c only
  EXPECT_TRUE(f.m->recorder().openSubjects().empty());
  // Dropping the remembered endpoint means that a peer listed again later starts without an old
  // value to be compared with.
  EXPECT_FALSE(disconnectTestAccess::downEndpoint(*f.m).contains("peer:b"));
  auto eps = loadEpisodesFromDisk(f.tmp.path() + "/disconnect").value();
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].RecoveryNote, kNotePeerGone);
}

// However long the list, a tick probes on at most probeConcurrency threads:
// a thread per peer kept an ended thread's stack mapped for every peer
// probed until the tick ended.
TEST(DisconnectMonitorTest, ProbesRunOnABoundedSetOfThreads) {
  // Records the calling thread for each probe. The lock is needed because a tick calls Probe from
  // several threads at once.
  struct threadCountingTransport final : probeTransport {
    std::mutex mu;
    std::set<std::thread::id> threads;
    int calls = 0;
    probeResult Probe(const base::Context&, const std::string&) override {
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
      calls++;
      return probeResult{1, true};
    }
  };
  TempDir tmp;
  auto a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  auto transport = std::make_shared<threadCountingTransport>();
  disconnectConfig cfg;
  cfg.dir = tmp.path() + "/disconnect";
  cfg.transport = transport;
  cfg.probeConcurrency = 4;
  std::vector<probePeer> peers;
  peers.reserve(300);
  // The addresses repeat after 250, so peers 0 and 250 share one, but the subjects are distinct
  // and all 300 must still be probed.
  for (int i = 0; i < 300; i++)
    peers.push_back(probePeer{fmt::format("10.168.1.{}", i % 250), "", fmt::format("peer:{}", i), {}});
  cfg.peers = [peers] { return peers; };
  disconnectMonitor m(a.get(), std::move(cfg));
  m.tick(base::Context::Background());
  EXPECT_EQ(transport->calls, 300);
  // An upper bound, not an exact number: with probes this quick, fewer than four threads may end
  // up doing all the work.
  EXPECT_LE(transport->threads.size(), 4u);
}

// Peers are otherwise looked at on probe ticks. Here no tick runs after the peer goes offline, so
// the removal of the file has to come from cancelLoop.
TEST(DisconnectMonitorTest, OfflineCancelLoopBetweenTicks) {
  MonitorFixture f;
  f.transport->set("10.168.0.2", false);
  for (int i = 0; i < 6; i++) f.tick();
  ASSERT_EQ(f.files().size(), 1u);
  // The peer stops being seen between ticks: within 3 s the loop drops the
  // young episode.
  f.offline = true;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread loop([&, c = ctx] { f.m->cancelLoop(c); });
  // Waits until the loop sleeps on the fake clock. Advancing earlier could move the time before
  // its ticker was waiting.
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(f.files().size(), 1u);
  // One default cancel interval. The episode is then 3 s old, far too young to keep, so it is
  // deleted rather than closed.
  f.clock.Advance(3s);
  // Waits for the loop to be asleep again, so its pass is finished before the files are checked.
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_TRUE(f.files().empty());
  EXPECT_TRUE(f.m->recorder().openSubjects().empty());
  cancel();
  loop.join();
}

TEST(DisconnectAgentTest, SampleForPeerTestReadsTheLinkMachine) {
  auto a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  const std::string key = crypto::GenerateKey().value().Public().Base64();
  auto s = a->SampleForPeerTest(key);
  EXPECT_FALSE(s.TS.IsZero());
  // Without a link machine the sample still carries a timestamp and the link fields keep their
  // empty defaults.
  EXPECT_EQ(s.LinkState, "");  // no link machine
  base::FakeClock clock;
  auto fsm = linkfsm::New(linkfsm::DefaultConfig(), std::make_shared<nullSender>(), clock);
  fsm->AddPeer(crypto::ParsePublicKey(key).value().bytes);
  disconnectTestAccess::setLinkFSM(*a, fsm);
  s = a->SampleForPeerTest(key);
  // A peer that was just added has had no probes, so it reports the initial state with zero
  // round-trip times and loss.
  EXPECT_EQ(s.LinkState, "init");
  EXPECT_EQ(s.DirectRTTms, 0);
  EXPECT_EQ(s.RelayRTTms, 0);
  EXPECT_EQ(s.LossPct, 0);
  // The agent is declared before the clock and so outlives it; the machine built on that clock has
  // to be detached before the clock goes.
  disconnectTestAccess::setLinkFSM(*a, nullptr);
}

TEST(DisconnectAgentTest, ProbeListSkipsSelfAndAddressless) {
  auto a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  agentTestAccess t(*a);
  const auto own = crypto::GenerateKey().value();
  auto dev = [](std::string id, std::string key, std::string vip, std::optional<base::Time> seen) {
    protocol::Device d;
    d.ID = std::move(id);
    d.PublicKey = std::move(key);
    d.VirtualIP = std::move(vip);
    d.LastSeenAt = seen;
    return d;
  };
  const base::Time seen = base::Time::Unix(1'800'000'000);
  {
    std::lock_guard lk(t.mu());
    t.wgKey() = own;
    t.device().ID = "me";
    // Three of the five entries must be left out: "me" matches the own device ID, "x" carries the
    // own public key under another ID, and "c" has no overlay address. The remaining "b" and "d"
    // keep their order.
    t.peers() = {dev("me", "other", "10.168.0.1", {}), dev("x", own.Public().Base64(), "10.168.0.9", {}),
                 dev("b", "KB", "10.168.0.2", seen), dev("c", "KC", "", {}), dev("d", "KD", "10.168.0.4", {})};
  }
  auto got = disconnectTestAccess::disconnectPeers(*a);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].subject, "peer:b");
  EXPECT_EQ(got[0].overlayIP, "10.168.0.2");
  EXPECT_EQ(got[0].pubKey, "KB");
  EXPECT_EQ(got[0].lastSeenAt, seen);
  EXPECT_EQ(got[1].subject, "peer:d");
  // A device without LastSeenAt is still probed. Its zero time counts as offline, so the recorder
  // would open no episode for it.
  EXPECT_TRUE(got[1].lastSeenAt.IsZero());
}

TEST(DisconnectAgentTest, StartRequiresUpAndWedgeReset) {
  base::LogCapture logs;
  auto a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  // The agent has not been brought up, so the start is refused. The log check below shows that the
  // refusal comes before any responder is set up.
  auto st = a->StartDisconnectMonitor(base::Context::Background(), DisconnectOpts{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "agent: StartDisconnectMonitor requires Up");
  EXPECT_FALSE(logs.Contains("responder")) << dumpLogs(logs);

  agentTestAccess t(*a);
  {
    std::lock_guard lk(t.mu());
    // Fills in a fully wedged state for region "r", so the checks after the reset cannot pass on
    // values that were empty to begin with.
    t.relayWedge()->consecBad["r"] = 2;
    t.relayWedge()->wedged["r"] = true;
    t.relayWedge()->wedgeSince["r"] = base::Time::Unix(5);
    t.relayWedge()->reason["r"] = "wedge";
    t.relayHealthy() = false;
    t.relayWedged() = 1;
  }
  disconnectTestAccess::zeroRelayWedge(*a);
  EXPECT_FALSE(disconnectTestAccess::gatherRelaySignals(*a).second);  // no relay clients
  std::lock_guard lk(t.mu());
  EXPECT_TRUE(t.relayWedge()->consecBad.empty());
  EXPECT_TRUE(t.relayWedge()->wedged.empty());
  EXPECT_TRUE(t.relayWedge()->wedgeSince.empty());
  // The reset clears counts, flags and start times but leaves the reason text in place.
  EXPECT_EQ(t.relayWedge()->reason.at("r"), "wedge");
  EXPECT_TRUE(t.relayHealthy());
  EXPECT_EQ(t.relayWedged(), 0);
}

TEST(DisconnectAgentTest, HostLoadAndConfig) {
  TempDir tmp;
  base::RecordingRunner runner;
  std::ofstream(tmp.path() + "/loadavg") << "0.42 0.30 0.20 1/100 12345\n";
  EXPECT_EQ(readHostLoad1(tmp.path() + "/loadavg", runner), (std::pair<double, bool>{0.42, true}));
  // A readable loadavg file is enough, so no command is run; sysctl is the fallback when the file
  // is missing.
  EXPECT_TRUE(runner.Calls().empty());
  // This output wraps the three averages in braces, so the parser has to skip the opening one to
  // find 1.25.
  runner.On({"sysctl"}, "{ 1.25 0.50 0.10 }\n");
  EXPECT_EQ(readHostLoad1(tmp.path() + "/none", runner), (std::pair<double, bool>{1.25, true}));
  ASSERT_EQ(runner.Calls().size(), 1u);
  EXPECT_EQ(runner.Calls()[0].args, (std::vector<std::string>{"-n", "vm.loadavg"}));

  // Empty options yield the defaults. The ship interval stays at 0 instead of getting a default,
  // and the ring of 20 and limit of 50 match what the recorder tests use.
  auto c = productionDisconnectConfig(DisconnectOpts{}, nullptr, nullptr);
  EXPECT_EQ(c.probeInterval, 3s);
  EXPECT_EQ(c.shipInterval, 0s);
  EXPECT_EQ(c.dir, "/var/lib/kavri-agent/disconnect");
  EXPECT_EQ(c.ringSize, 20);
  EXPECT_EQ(c.maxSamples, 50);
  EXPECT_EQ(c.probeConcurrency, 32);
  EXPECT_EQ(effectiveProbeWindow(c), 15s);
  // Given options replace the defaults, and "/disconnect" is appended to the state directory, so
  // "/s" becomes "/s/disconnect".
  c = productionDisconnectConfig(DisconnectOpts{5s, 60s, "/s", 7}, nullptr, nullptr);
  EXPECT_EQ(c.probeInterval, 5s);
  EXPECT_EQ(c.shipInterval, 60s);
  EXPECT_EQ(c.dir, "/s/disconnect");
  EXPECT_EQ(c.maxDiskEpisodes, 7);
}

}  // namespace
}  // namespace kavri::agent
