// The stop step of deploy/agent/kavri-agent-upgrade.service, run as systemd
// runs it after `kavri upgrade --yes` ended: with the upgrade's status in
// EXIT_STATUS, the result record in /var/log (a private mount here, written
// by the upgrade's own writer) and systemctl replaced by a stand-in that
// tells the run's start. Status 20 ends the run well only after a verified
// rollback; every other fail-safe outcome, and every record that does not
// show one of this run, fails it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/upgrade/upgrade.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shell text of the unit's ExecStopPost line: continuation lines
// joined and the single-quoted argument of `/bin/sh -c` unquoted as
// systemd does for a text with no escapes of its own ("$$" is a dollar).
std::string StopStep(std::string* error) {
  auto unit = base::ReadFile(KAVRI_SOURCE_DIR "/deploy/agent/kavri-agent-upgrade.service");
  if (!unit) {
    *error = unit.error().text();
    return "";
  }
  std::string text = *unit;
  for (size_t at = text.find("\\\n"); at != std::string::npos; at = text.find("\\\n", at)) text.replace(at, 2, " ");
  const size_t line = text.find("\nExecStopPost=/bin/sh -c '");
  if (line == std::string::npos) {
    *error = "no ExecStopPost=/bin/sh -c '...' line";
    return "";
  }
  const size_t open = text.find('\'', line);
  const size_t close = text.find('\'', open + 1);
  std::string script = text.substr(open + 1, close - open - 1);
  if (text.substr(close + 1, 1) != "\n") {
    *error = "the quoted argument does not end the line";
    return "";
  }
  // Specifiers and escapes would be systemd's to change: the step uses none.
  if (script.find_first_of("%\\") != std::string::npos) {
    *error = "the step holds a % or a backslash, which systemd rewrites";
    return "";
  }
  for (size_t at = script.find("$$"); at != std::string::npos; at = script.find("$$", at + 1)) script.erase(at, 1);
  return script;
}

TEST(UpgradeHelperUnitTest, OnlyAVerifiedRollbackOfThisRunEndsItWell) {
  std::string why;
  const std::string step = StopStep(&why);
  ASSERT_FALSE(step.empty()) << why;
  keystore::testutil::TempDir scratch;
  const fs::path dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  const fs::path log = dir / "log", bin = dir / "bin";
  fs::create_directories(log);
  fs::create_directories(bin);
  { std::ofstream(bin / "systemctl") << "#!/bin/sh\necho \"$FAKE_SINCE\"\n"; }
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  if (!base::DefaultRunner().Run("unshare", {"-rm", "true"}).ok()) GTEST_SKIP() << "no private mount namespace here";

  // The records as the upgrade writes them.
  upgrade::ops().execLogDirs = [&](std::string_view, const upgrade::EnvReader&) {
    return std::vector<std::string>{log.string()};
  };
  const base::Error gate = base::Error::New("Gate 1 (process alive): agent service failed after 52s");
  auto failSafe = [&](base::Error upgradeErr, base::Error rollbackErr, std::string reason) {
    return upgrade::FailSafeError{std::move(upgradeErr), std::move(rollbackErr), std::move(reason)}.AsError();
  };
  enum class Record { kTerminal, kRunning, kNone, kEarlier, kLink };
  struct Case {
    std::string name;
    std::string status;
    Record record;
    base::Error err;  // of the terminal record
    bool ok;          // the step exits 0
  };
  const base::Error joined = base::Error::Join({gate, base::Error::New("recover restart: exit status 1")});
  const Case cases[] = {
      {"verified rollback", "20", Record::kTerminal, failSafe(gate, {}, "rolled_back_clean"), true},
      {"verified rollback of two errors", "20", Record::kTerminal, failSafe(joined, {}, "rolled_back_clean"), true},
      {"verified rollback of the unit reconcile", "20", Record::kTerminal, failSafe(gate, {}, ""), true},
      {"bak missing", "20", Record::kTerminal,
       failSafe(gate, base::Error::New("/usr/local/bin/kavri-agent.bak missing: stat: no such file"), "missing_bak"),
       false},
      {"restore failed", "20", Record::kTerminal,
       failSafe(gate, base::Error::New("restore /usr/local/bin/kavri-agent: open: read-only"), "restore_io"), false},
      {"restart failed", "20", Record::kTerminal,
       failSafe(joined, base::Error::New("rollback restart: exit status 1"), "restart_failed"), false},
      {"verify failed", "20", Record::kTerminal,
       failSafe(gate, base::Error::New("rollback verify: Gate 1 (process alive) timeout after 2m50s"), "verify_failed"),
       false},
      {"reconcile rollback failed", "20", Record::kTerminal,
       failSafe(gate, base::Error::New("rollback daemon-reload: exit status 1"), ""), false},
      {"no upgrade error", "20", Record::kTerminal, failSafe({}, {}, ""), false},
      {"another failure's text", "20", Record::kTerminal, base::Error::New("fail-safe: something; rollback=<nil>"),
       false},
      {"record left running", "20", Record::kRunning, {}, false},
      {"no record", "20", Record::kNone, {}, false},
      {"verified record of an earlier run", "20", Record::kEarlier, failSafe(gate, {}, "rolled_back_clean"), false},
      {"record is a link", "20", Record::kLink, failSafe(gate, {}, "rolled_back_clean"), false},
      // Other statuses are the unit's own to judge.
      {"upgraded", "0", Record::kTerminal, base::Error(), true},
      {"ordinary failure", "1", Record::kNone, {}, true},
  };
  const fs::path record = log / "kavri-upgrade-result.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(record, ec);
    fs::remove(dir / "elsewhere.json", ec);
    const auto runStart = std::chrono::system_clock::now() - 30s;
    if (c.record != Record::kNone) {
      upgrade::Attempt attempt = upgrade::NewUpgradeAttempt("v9.9.9");
      ASSERT_TRUE(attempt.WriteRunning().has_value());
      if (c.record != Record::kRunning) {
        ASSERT_TRUE(attempt.WriteTerminal(c.err ? &c.err : nullptr).has_value());
      }
    }
    if (c.record == Record::kEarlier) {
      // Written a minute before this run started.
      fs::last_write_time(record, fs::file_time_type::clock::now() - 90s);
    }
    if (c.record == Record::kLink) {
      fs::rename(record, dir / "elsewhere.json");
      fs::create_symlink(dir / "elsewhere.json", record);
    }
    base::CommandOptions opts;
    opts.env = {"EXIT_STATUS=" + c.status,
                fmt::format("FAKE_SINCE=@{}",
                            std::chrono::duration_cast<std::chrono::seconds>(runStart.time_since_epoch()).count()),
                "PATH=" + bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    opts.timeout = 30s;
    base::CommandResult r = base::DefaultRunner().Run(
        "unshare", {"-rm", "sh", "-c", "mount --bind \"$0\" /var/log && exec sh -c \"$1\"", log.string(), step}, opts);
    EXPECT_EQ(r.ok(), c.ok) << r.err.text() << "\n" << r.output << "\n" << base::ReadFile(record.string()).value_or("");
    if (!c.ok) {
      EXPECT_NE(r.output.find("kavri-agent-upgrade: the rollback after the failed upgrade was not verified"),
                std::string::npos)
          << r.output;
    }
  }
  upgrade::ops() = upgrade::DefaultOps();
}

}  // namespace
}  // namespace kavri
