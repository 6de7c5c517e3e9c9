// Upgrades on a booted systemd host, from releases built from this tree
// with a higher version and served by the dev server: `kavri upgrade` by
// hand (health gates, the unit brought up to the template, the new
// programs), a release whose agent never comes up (rolled back to the old
// one), and the upgrade a non-root agent asks for when its coordination
// server says so (trigger file, path unit, root upgrade service).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/netns_testutil.h"
#include "internal/base/text.h"
#include "tests/systemd/machine.h"

namespace kavri::systemdtest {
namespace {

namespace fs = std::filesystem;
using base::testutil::RunCmd;
using e2e::Eventually;
using e2e::Mark;

// A scratch directory removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = "/tmp/ksu" + std::to_string(getpid()) + ".XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty() && !getenv("KAVRI_E2E_KEEP")) fs::remove_all(path, ec);
  }
};

// The tree's version and the next patch number after it, plus `plus`.
std::string Bumped(int plus) {
  std::ifstream in(KAVRI_SOURCE_DIR "/VERSION");
  std::string numbers;
  std::getline(in, numbers);
  numbers = std::string(base::TrimSpace(numbers));
  const size_t dot = numbers.rfind('.');
  return numbers.substr(0, dot + 1) + std::to_string(std::stoi(numbers.substr(dot + 1)) + plus);
}

// Both programs' versions as `kavri version` shows them.
std::string Versions(Machines& ms, const Machine& m) { return ms.Kavri(m, {"version"}).output; }

bool ShowsVersion(const std::string& shown, const std::string& version) {
  return shown.find("kavri (cli): " + version + " ") != std::string::npos &&
         shown.find("agent:       " + version + " ") != std::string::npos;
}

std::string Digests(Machines& ms, const Machine& m) {
  return ms.Run(m, {"sha256sum", "/usr/local/bin/kavri-agent", "/usr/local/bin/kavri"}).output;
}

std::string Unit(Machines& ms, const Machine& m) {
  return ms.Run(m, {"cat", "/etc/systemd/system/kavri-agent.service"}).output;
}

using UpgradeSystemdTest = SystemdTest;

TEST_F(UpgradeSystemdTest, ReleaseRollbackAndSelfUpgrade) {
  const std::string current = "v" + Bumped(0);
  const std::string next = "v" + Bumped(1);
  const std::string broken = "v" + Bumped(2);

  // The releases: this tree stamped with the next version, built like the
  // programs under test; and one whose agent exits at once.
  TempDir releases;
  ASSERT_FALSE(releases.path.empty());
  Mark("building release " + next);
  auto made = RunCmd(
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the source folder and the script's path, joined
      {"bash", KAVRI_SOURCE_DIR "/scripts/make-release.sh", "--like", KAVRI_BINARY_DIR, Bumped(1), releases.path},
      1200s);
  ASSERT_TRUE(made.ok()) << "make-release.sh: " << made.err.text() << "\n" << made.output;
  Mark("release built");
  std::error_code ec;
  fs::copy(releases.path + "/" + next, releases.path + "/" + broken, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::ofstream(releases.path + "/" + broken + "/agent-linux-amd64")
      << "#!/bin/sh\necho 'kavri-agent: this build cannot start' >&2\nexit 1\n";
  std::ofstream(releases.path + "/" + broken + "/release.json") << R"({"notes":"an agent that never starts"})";

  // Upgrades fetch releases only over HTTPS (or from loopback).
  MeshOptions options;
  options.tls = true;
  options.releaseDir = releases.path;
  ASSERT_NO_FATAL_FAILURE(BootHosts("ab", options));
  Machines& ms = *machines;
  Machine& a = M('a');
  Machine& b = M('b');
  // a runs the unit itself, with its flags in the installer's drop-in; b
  // runs with the test drop-in's start line.
  ASSERT_NO_FATAL_FAILURE(ms.InstallWithFlags(a));
  ASSERT_NO_FATAL_FAILURE(ms.Install(b));
  for (Machine* m : {&a, &b}) {
    ASSERT_NO_FATAL_FAILURE(ms.LoginAndUp(*m));
    ASSERT_TRUE(ShowsVersion(Versions(ms, *m), current)) << Versions(ms, *m);
  }

  // a's unit is one an earlier release installed (it lacks a line this
  // template has), so an upgrade brings it up to the template.
  auto edit =
      ms.Sh(a, "sed -i '/^ReadWritePaths=/d' /etc/systemd/system/kavri-agent.service && systemctl daemon-reload");
  ASSERT_TRUE(edit.ok()) << edit.output;
  const std::string oldUnit = Unit(ms, a);
  const std::string oldDigests = Digests(ms, a);

  // a to the broken release, by hand; it takes the first gate's full wait,
  // so b's upgrade runs meanwhile.
  auto bad = std::async(std::launch::async, [&] {
    return ms.Kavri(a, {"upgrade", "--yes", "--version", broken}, 900s);
  });

  // b: the server asks for an upgrade; the non-root agent hands it to the
  // root upgrade service through the trigger file and the path unit.
  auto dev = mesh.Device(H('b'));
  ASSERT_TRUE(dev.has_value());
  auto queued = mesh.AdminCall("POST", "/v1/admin/devices/" + dev->ID + "/diag",
                               R"({"id":"upgrade-1","action":"trigger_upgrade"})");
  ASSERT_TRUE(queued.ok()) << queued.output;
  auto answer = mesh.AdminCall("GET", "/v1/admin/devices/" + dev->ID + "/diag-results?requestId=upgrade-1&wait=60s");
  ASSERT_TRUE(answer.ok()) << answer.output << ms.Journal(b);
  EXPECT_NE(answer.output.find("已委托 root 升级助手"), std::string::npos) << answer.output << ms.Journal(b);
  std::string shown;
  EXPECT_TRUE(Eventually(
      [&] {
        shown = Versions(ms, b);
        return ShowsVersion(shown, next);
      },
      600s))
      << shown << ms.Run(b, {"journalctl", "--no-pager", "-q", "-u", "kavri-agent-upgrade"}).output << ms.Journal(b);
  EXPECT_TRUE(Eventually([&] {
    return ms.Run(b, {"journalctl", "--no-pager", "-q", "-o", "cat", "-u", "kavri-agent-upgrade"})
               .output.find(fmt::format("升级完成 {} → {}", current, next)) != std::string::npos;
  })) << ms.Run(b, {"journalctl", "--no-pager", "-q", "-u", "kavri-agent-upgrade"}).output;
  EXPECT_FALSE(ms.Run(b, {"test", "-e", "/run/kavri-agent/upgrade.request"}).ok());
  ASSERT_NO_FATAL_FAILURE(ms.WaitUp(b));
  Mark("b upgraded itself");

  // a: the gates fail, everything goes back: the old programs, the old
  // unit, the old agent up again; the tool reports the gate that failed.
  const base::CommandResult rolled = bad.get();
  Mark("a's broken upgrade ended");
  EXPECT_EQ(rolled.err.text(), "exit status 20") << rolled.output;
  EXPECT_NE(rolled.output.find("Gate 1 (process alive) timeout"), std::string::npos) << rolled.output;
  EXPECT_EQ(rolled.output.find("回滚失败"), std::string::npos) << rolled.output;
  EXPECT_EQ(Digests(ms, a), oldDigests);
  EXPECT_EQ(Unit(ms, a), oldUnit);
  ASSERT_NO_FATAL_FAILURE(ms.WaitUp(a));
  EXPECT_TRUE(ShowsVersion(Versions(ms, a), current)) << Versions(ms, a);
  EXPECT_NE(ms.Run(a, {"cat", "/var/log/kavri-upgrade-result.json"}).output.find(R"("state":"failed")"),
            std::string::npos);

  // a to the latest release: the gates pass, the unit is the template's
  // again (with this host's server and CA), the new programs run with the
  // flags given to the installer.
  auto good = ms.Kavri(a, {"upgrade", "--yes"}, 900s);
  ASSERT_TRUE(good.ok()) << good.err.text() << "\n" << good.output << ms.Journal(a);
  EXPECT_NE(good.output.find(fmt::format("✓ 升级完成 {} → {}", current, next)), std::string::npos) << good.output;
  EXPECT_EQ(Unit(ms, a), RenderedUnit(ms.CoordURL(), "/usr/local/share/kavri/coord-ca.crt"));
  ASSERT_NO_FATAL_FAILURE(ms.WaitUp(a));
  EXPECT_TRUE(ShowsVersion(Versions(ms, a), next)) << Versions(ms, a);
  EXPECT_NE(ms.AgentCommandLine(a).find(" --stun=" + mesh.stun->Address() + " "), std::string::npos)
      << ms.AgentCommandLine(a);
  EXPECT_NE(ms.Run(a, {"cat", "/var/log/kavri-upgrade-result.json"}).output.find(R"("state":"succeeded")"),
            std::string::npos);
  EXPECT_TRUE(Eventually([&] {
    return ms.Run(a, {"ping", "-c", "1", "-W", "2", H('b').overlay}, 10s).ok();
  })) << ms.Journal(a)
      << ms.Journal(b);
}

}  // namespace
}  // namespace kavri::systemdtest
