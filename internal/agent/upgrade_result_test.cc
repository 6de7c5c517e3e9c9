/*
 * Exercises the upgrade-result reporter mostly by single steps, so that the outcome does not
 * depend on its timer. A fixture writes result files into two directories, points the reporter's
 * process-wide hooks at them and records what is posted; its destructor puts the previous hooks
 * back. The tests cover reporting once per attempt, the reaction to server errors, the choice
 * between directories and the checks on files in the second one. One test runs the background
 * loop, and the last replaces the recording poster with a real client and a local server.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/agent/upgrade.h"
#include "internal/apiclient/client.h"
#include "internal/base/logger.h"
#include "internal/crypto/key.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/wg/mock.h"
#include "tools/devserver/server.h"

namespace kavri::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two result directories (the log directory and a temporary one) and a
// recording poster that answers from a script.
struct ReporterFixture {
  // The process id and the fixture's address keep the directories of test processes running side
  // by side, and of fixtures alive at the same time, apart.
  fs::path root = fs::temp_directory_path() / ("kavri-upres-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  // Initialised from root, so root has to stay declared before these two.
  fs::path logDir = root / "log", tmpDir = root / "tmp";
  // No API client is needed, because the poster installed below is used in place of one.
  std::shared_ptr<Agent> a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  agentTestAccess t{*a};
  // Guards posted, which the background loop may append to while the test thread counts.
  std::mutex mu;
  std::vector<protocol::UpgradeResultReport> posted;
  // What the poster returns: an empty error means success, any other is handed back as the
  // failure.
  base::Error answer;
  UpgradeResultPoster prevPoster;
  std::function<std::vector<std::string>()> prevDirs;

  ReporterFixture() {
    fs::create_directories(logDir);
    fs::create_directories(tmpDir);
    prevPoster = setUpgradeResultPoster(
        [this](const base::Context&, const std::string& id, const protocol::UpgradeResultReport& r) -> base::Status {
          std::lock_guard lk(mu);
          EXPECT_EQ(id, "dev-1");
          posted.push_back(r);
          if (answer) return base::Fail(answer);
          return base::Ok();
        });
    // The order matters: the log directory comes first and is read as trusted, while files in the
    // second must pass the owner, mode and link checks.
    prevDirs = setUpgradeResultDirs([this] { return std::vector<std::string>{logDir.string(), tmpDir.string()}; });
    // The reporter reads the device ID under this same agent mutex.
    std::lock_guard lk(t.mu());
    t.device().ID = "dev-1";
  }
  // The hooks are process-wide and the installed functions point into this fixture, so they are
  // replaced before its members go away.
  ~ReporterFixture() {
    setUpgradeResultPoster(prevPoster);
    setUpgradeResultDirs(prevDirs);
    fs::remove_all(root);
  }
  // Builds the JSON by plain concatenation, so the arguments must not contain quotes or
  // backslashes. The finish time repeats the start time, as the reporter selects by started_at.
  static std::string result(const std::string& state, const std::string& target, const std::string& started) {
    return R"({"state":")" + state + R"(","target":")" + target + R"(","error":"boom","started_at":")" + started +
           R"(","finished_at":")" + started + R"("})";
  }
  // Removes the old file first, so a link left under the name is replaced rather than written
  // through. The mode is set with chmod because the umask would strip bits such as the group and
  // other write bits of 0666 at creation.
  void write(const fs::path& dir, const std::string& body, mode_t mode = 0644) {
    std::string p = (dir / "kavri-upgrade-result.json").string();
    fs::remove(p);
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
  }
  size_t count() {
    std::lock_guard lk(mu);
    return posted.size();
  }
  void step() { t.upgradeResultStep(base::Context::Background()); }
};

// The second step finds the same target and start time and posts nothing. Moving started_at from
// 10:00 to 11:00 makes a new attempt, although the target stays 1.2.0.
TEST(UpgradeResultTest, FailedResultPostedOncePerAttempt) {
  ReporterFixture f;
  f.write(f.logDir, ReporterFixture::result("failed", "1.2.0", "2026-12-01T10:00:00Z"));
  f.step();
  f.step();
  ASSERT_EQ(f.count(), 1u);
  EXPECT_EQ(f.posted[0].Target, "1.2.0");
  EXPECT_EQ(f.posted[0].Error, "boom");
  // A newer attempt at the same target is posted again.
  f.write(f.logDir, ReporterFixture::result("failed", "1.2.0", "2026-12-01T11:00:00Z"));
  f.step();
  EXPECT_EQ(f.count(), 2u);
  // A succeeded result newer than the failed one: nothing.
  f.write(f.tmpDir, ReporterFixture::result("succeeded", "1.2.0", "2026-12-01T12:00:00Z"), 0644);
  // The 12:00 success hides the 11:00 failure in the log directory: only the newest result is
  // considered, and its state is not "failed".
  f.step();
  EXPECT_EQ(f.count(), 2u);
}

TEST(UpgradeResultTest, NoDeviceIdNothingPosted) {
  ReporterFixture f;
  {
    std::lock_guard lk(f.t.mu());
    f.t.device().ID = "";
  }
  f.write(f.logDir, ReporterFixture::result("failed", "1.2.0", "2026-12-01T10:00:00Z"));
  f.step();
  EXPECT_EQ(f.count(), 0u);
}

// Each case steps twice over one failed result, then once over a newer one. One post after two
// steps means the attempt was dropped or the reporter stopped; two mean it was retried. The newer
// attempt tells a drop, where it is posted, from a stop, where it is not.
TEST(UpgradeResultTest, ServerAnswers) {
  struct Case {
    std::string name;
    apiclient::APIError err;
    size_t postsAfterTwoSteps;
    std::string log;
    bool newAttemptPosted;
  };
  std::vector<Case> cases = {
      {"404 without code stops",
       {404, "", "not found"},
       1,
       "agent: coord 无 upgrade-result 端点(老版本),结果上报器关停到重启",
       false},
      {"400 drops",
       {400, "invalid", "bad target"},
       1,
       "agent: upgrade-result 被 coord 校验拒绝(400,丢弃该条): bad target",
       true},
      {"404 with code retries",
       {404, "device_not_found", "gone"},
       2,
       "agent: ReportUpgradeResult error: coord 404",
       true},
      {"500 retries", {500, "", "oops"}, 2, "agent: ReportUpgradeResult error: coord 500", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so that a line logged by an earlier case cannot satisfy this one.
    base::LogCapture logs;
    ReporterFixture f;
    f.answer = c.err.AsError();
    f.write(f.logDir, ReporterFixture::result("failed", "1.2.0", "2026-12-01T10:00:00Z"));
    f.step();
    f.step();
    EXPECT_EQ(f.count(), c.postsAfterTwoSteps);
    EXPECT_TRUE(logs.Contains(c.log)) << (logs.Texts().empty() ? "" : logs.Texts()[0]);
    f.write(f.logDir, ReporterFixture::result("failed", "1.2.0", "2026-12-01T11:00:00Z"));
    // Compared with the count afterwards, because the cases reach this point with different
    // numbers of posts.
    size_t before = f.count();
    f.step();
    EXPECT_EQ(f.count() > before, c.newAttemptPosted);
  }
}

TEST(UpgradeResultTest, NewestOfTheDirectoriesAndUntrustedFiles) {
  ReporterFixture f;
  f.write(f.logDir, ReporterFixture::result("failed", "old", "2026-12-01T10:00:00Z"));
  f.write(f.tmpDir, ReporterFixture::result("failed", "new", "2026-12-01T11:00:00Z"), 0644);
  auto r = readLatestUpgradeResultFile({f.logDir.string(), f.tmpDir.string()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Target, "new");

  // Planted in the temporary directory: writable by others, a link, or (as
  // root) owned by another user — each is ignored.
  f.write(f.tmpDir, ReporterFixture::result("failed", "planted", "2026-12-01T11:00:00Z"), 0666);
  // The planted file is dated 11:00 against 10:00 for "old", so it would win if it were accepted;
  // getting "old" shows that it was skipped.
  EXPECT_EQ(readLatestUpgradeResultFile({f.logDir.string(), f.tmpDir.string()})->Target, "old");
  fs::remove(f.tmpDir / "kavri-upgrade-result.json");
  // The link's target is an ordinary 0644 file of this user, so the link itself is the only reason
  // to refuse it.
  f.write(f.root, ReporterFixture::result("failed", "linked", "2026-12-01T11:00:00Z"));
  fs::create_symlink(f.root / "kavri-upgrade-result.json", f.tmpDir / "kavri-upgrade-result.json");
  EXPECT_EQ(readLatestUpgradeResultFile({f.logDir.string(), f.tmpDir.string()})->Target, "old");
  // Giving a file to another user needs root. The effective uid is then 0, so both accepted owners
  // are uid 0 and 65534 matches neither.
  if (::geteuid() == 0) {
    fs::remove(f.tmpDir / "kavri-upgrade-result.json");
    f.write(f.tmpDir, ReporterFixture::result("failed", "other-user", "2026-12-01T11:00:00Z"), 0644);
    ASSERT_EQ(::chown((f.tmpDir / "kavri-upgrade-result.json").c_str(), 65534, 65534), 0);
    EXPECT_EQ(readLatestUpgradeResultFile({f.logDir.string(), f.tmpDir.string()})->Target, "old");
  }
  // Undated or undecodable files are skipped.
  f.write(f.logDir, R"({"state":"failed","target":"x","started_at":"yesterday"})");
  fs::remove(f.tmpDir / "kavri-upgrade-result.json");
  // The only file left has the start time "yesterday", which does not parse, so there is no result
  // even though its state is "failed".
  EXPECT_FALSE(readLatestUpgradeResultFile({f.logDir.string(), f.tmpDir.string()}).has_value());
}

// Runs the real loop. The interval of 0s falls back to 30 seconds, so the single post comes from
// the first step, which runs before any waiting; the second start call adds no loop.
TEST(UpgradeResultTest, StartsOnceAndStopsWithContext) {
  ReporterFixture f;
  f.write(f.logDir, ReporterFixture::result("failed", "1.2.0", "2026-12-01T10:00:00Z"));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ASSERT_TRUE(f.a->StartUpgradeResultReporter(ctx, 0s).has_value());
  ASSERT_TRUE(f.a->StartUpgradeResultReporter(ctx, 0s).has_value());
  // Polls for up to 500 × 10 ms = 5 seconds and goes on as soon as the first post arrives.
  for (int i = 0; i < 500 && f.count() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.count(), 1u);
  cancel();
}

// The reporter against the local coordination server, through the agent's
// own client: posted once per attempt, a newer attempt again, a 400 drops
// the attempt, a 404 without a code stops the reporter.
TEST(UpgradeResultTest, AgainstDevServer) {
  base::LogCapture logs;
  auto store = std::make_shared<devserver::Store>();
  auto server = devserver::Server::Start(store, {}).value();
  auto tok = store->Register("u@example.com", "pw").value();
  protocol::RegisterDeviceRequest req;
  req.PublicKey = crypto::GenerateKey().value().Public().Base64();
  req.Hostname = "h";
  auto dev = store->RegisterDevice(store->Authenticate(tok.Token).value(), req).value();
  auto client = apiclient::Client::New(server->URL()).value();
  client->SetToken(tok.Token);
  // This agent has a real client and no poster is installed, so each step takes the
  // ReportUpgradeResult branch.
  auto a = Agent::New(client, std::make_shared<wg::Mock>(), std::make_shared<Broker>());
  agentTestAccess t(*a);
  {
    std::lock_guard lk(t.mu());
    // The device has to be the one registered above, as its ID becomes part of the request path
    // that the server counts.
    t.device().ID = dev.ID;
  }
  keystore::testutil::TempDir dir;
  // The only directory is also the first, so it is read as trusted.
  auto prevDirs = setUpgradeResultDirs([&] { return std::vector<std::string>{dir.path()}; });
  auto write = [&](const std::string& target, const std::string& started) {
    std::ofstream(dir / "kavri-upgrade-result.json") << ReporterFixture::result("failed", target, started);
  };
  const std::string path = "/v1/devices/" + dev.ID + "/upgrade-result";
  auto step = [&] { t.upgradeResultStep(base::Context::Background()); };

  write("1.2.0", "2026-12-01T10:00:00Z");
  step();
  step();
  auto posted = store->Reports(dev.ID).upgradeResults;
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].Target, "1.2.0");
  EXPECT_EQ(posted[0].State, "failed");
  EXPECT_EQ(posted[0].StartedAt, "2026-12-01T10:00:00Z");
  write("1.2.0", "2026-12-01T11:00:00Z");
  step();
  EXPECT_EQ(store->Reports(dev.ID).upgradeResults.size(), 2u);

  // Refused as invalid: dropped, not tried again.
  server->Script("POST", path, {400, R"({"code":"invalid_report","message":"bad target"})"});
  write("1.3.0", "2026-12-01T12:00:00Z");
  step();
  step();
  // Two steps but a single refused request: the 400 marked the attempt as handled.
  EXPECT_EQ(server->Count("POST", path, 400), 1u);
  EXPECT_TRUE(logs.Contains("agent: upgrade-result 被 coord 校验拒绝(400,丢弃该条): bad target"));
  EXPECT_EQ(store->Reports(dev.ID).upgradeResults.size(), 2u);

  // A server without the endpoint: one line, then nothing until restart.
  server->Script("POST", path, {404, R"({"message":"not found"})"});
  write("1.4.0", "2026-12-01T13:00:00Z");
  step();
  // Even a newer attempt is not sent once the 404 without a code has stopped the reporter.
  write("1.4.0", "2026-12-01T14:00:00Z");
  step();
  EXPECT_EQ(server->Count("POST", path, 404), 1u);
  // Four requests in all: the attempts of 10:00 and 11:00, the one refused with 400 and the one
  // answered with 404. The repeated steps and the 14:00 attempt sent none.
  EXPECT_EQ(server->Count("POST", path), 4u);
  EXPECT_TRUE(logs.Contains("agent: coord 无 upgrade-result 端点(老版本),结果上报器关停到重启"));
  setUpgradeResultDirs(prevDirs);
}

}  // namespace
}  // namespace kavri::agent
