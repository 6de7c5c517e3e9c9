// deploy/agent/kavri-agent-upgrade.service against the tool it runs: the
// run ends well (inactive, not failed) only when `kavri upgrade --yes` ends
// with a status the unit counts as success, and that is so for an upgrade
// that went through and for a failed one whose rollback was verified, never
// for a rollback that failed, whatever the error's text says. The unit
// decides by the status alone: a step of its own after the tool (the pause
// that rate-limits the watch) has its failure ignored, and a stop step
// cannot turn a failed run into a good one.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/cli/upgrade.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/upgrade/upgrade.h"

namespace kavri {
namespace {

struct helperUnit {
  std::set<int> success;           // SuccessExitStatus=, besides 0
  std::vector<std::string> steps;  // the Exec*= keys, in order, with "=-" where a failure is ignored
};

// The unit's [Service] keys that decide how a run ends.
helperUnit ReadHelperUnit(std::string* error) {
  helperUnit u;
  auto text = base::ReadFile(KAVRI_SOURCE_DIR "/deploy/agent/kavri-agent-upgrade.service");
  if (!text) {
    *error = text.error().text();
    return u;
  }
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('#')) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key(base::TrimSpace(line.substr(0, eq)));
    if (key.starts_with("Exec")) u.steps.push_back(line.substr(eq + 1).starts_with('-') ? key + "=-" : key);
    if (key != "SuccessExitStatus") continue;
    std::istringstream words(line.substr(eq + 1));
    for (std::string w; words >> w;) {
      try {
        u.success.insert(std::stoi(w));
      } catch (const std::exception&) {
        *error = "SuccessExitStatus= names more than numbers: " + w;
      }
    }
  }
  return u;
}

TEST(UpgradeHelperUnitTest, OnlyAVerifiedRollbackEndsTheRunWell) {
  std::string why;
  const helperUnit unit = ReadHelperUnit(&why);
  ASSERT_TRUE(why.empty()) << why;
  // The tool's status is the verdict: what runs after it only pauses, and
  // its failure is ignored, so it cannot turn a status into another outcome.
  EXPECT_EQ(unit.steps, (std::vector<std::string>{"ExecStartPre=-", "ExecStart", "ExecStopPost=-"}));

  const base::Error gate = base::Error::New("Gate 1 (process alive): agent service failed after 52s");
  const base::Error joined = base::Error::Join({gate, base::Error::New("recover restart: exit status 1")});
  auto failSafe = [](base::Error upgradeErr, base::Error rollbackErr, std::string reason) {
    return upgrade::FailSafeError{std::move(upgradeErr), std::move(rollbackErr), std::move(reason)}.AsError();
  };
  struct Case {
    std::string name;
    upgrade::ApplyResult res;
    base::Error err;
    bool ok;  // the run ends inactive
  };
  const Case cases[] = {
      {"upgraded", {0, "v1.0.0", "v1.1.0", "", ""}, {}, true},
      {"up to date", {1, "v1.0.0", "v1.0.0", "", ""}, {}, true},
      {"verified rollback", {}, failSafe(gate, {}, "rolled_back_clean"), true},
      {"verified rollback of two errors", {}, failSafe(joined, {}, "rolled_back_clean"), true},
      {"verified rollback of the unit reconcile", {}, failSafe(gate, {}, ""), true},
      {"bak missing",
       {},
       failSafe(gate, base::Error::New("/usr/local/bin/kavri-agent.bak missing: stat: no such file"), "missing_bak"),
       false},
      {"restore failed",
       {},
       failSafe(gate, base::Error::New("restore /usr/local/bin/kavri-agent: open: read-only"), "restore_io"),
       false},
      {"restart failed",
       {},
       failSafe(joined, base::Error::New("rollback restart: exit status 1"), "restart_failed"),
       false},
      {"verify failed",
       {},
       failSafe(gate, base::Error::New("rollback verify: Gate 1 (process alive) timeout after 2m50s"), "verify_failed"),
       false},
      {"reconcile rollback failed",
       {},
       failSafe(gate, base::Error::New("rollback daemon-reload: exit status 1"), ""),
       false},
      {"no upgrade error", {}, failSafe({}, {}, ""), false},
      // An error whose text holds what a verified rollback's record holds.
      {"another failure's text",
       {},
       base::Error::New(R"(fail-safe: upgrade=x"; rollback=<nil>, "started_at":")"),
       false},
      {"download failed", {}, base::Error::New("download agent-linux-amd64: status 500"), false},
      {"another upgrade holds the lock",
       {},
       base::Wrap(upgrade::ErrUpgradeInProgress, "lock /var/run/kavri-upgrade.lock"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    const int status =
        cli::upgradeReportAndExitCode(c.res, c.err, cli::upgradeIO{cli::StringWriter(&out), cli::StringWriter(&err)});
    EXPECT_EQ(status == 0 || unit.success.contains(status), c.ok) << "exit status " << status << "\n" << err;
  }
}

}  // namespace
}  // namespace kavri
