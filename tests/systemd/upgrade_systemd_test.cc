// Upgrades on a booted systemd host, from releases built from this tree
// with a higher version and served by the dev server: `kavri upgrade` by
// hand (health gates, the unit brought up to the template, the new
// programs), a release whose agent dies at start (rolled back to the old
// one, with a current unit and through the reconcile), and the upgrade a
// non-root agent asks for when its coordination server says so (trigger
// file, path unit, root upgrade service), of both releases and with a
// rollback that fails too; then the installer of this tree on the upgraded
// host.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/netns_testutil.h"
#include "internal/base/text.h"
#include "internal/upgrade/upgrade.h"
#include "tests/systemd/machine.h"
#include "tools/devserver/certs.h"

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

// This tree stamped with the next version (Bumped(1)), built like the
// programs under test into dir/v<version>.
base::CommandResult MakeNextRelease(const std::string& dir) {
  // The command runner gives its children LC_ALL=C, and the compiler cache
  // keys objects by the locale too: the release build gets this process's
  // own, as the build it is made like had, so that every object but the
  // version's comes from the cache.
  const char* locale = getenv("LC_ALL");  // NOLINT(concurrency-mt-unsafe): no thread changes the environment
  std::vector<std::string> argv = {"env"};
  if (locale != nullptr) {
    argv.push_back(std::string("LC_ALL=") + locale);
  } else {
    argv.insert(argv.end(), {"-u", "LC_ALL"});
  }
  const std::string script = KAVRI_SOURCE_DIR "/scripts/make-release.sh";
  argv.insert(argv.end(), {"bash", script, "--like", KAVRI_BINARY_DIR, Bumped(1), dir});
  return RunCmd(argv, 1200s);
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

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The next release's root upgrade service differs from this build's by a
// line of the same length, patched into both of its programs: what an
// upgrade writes is then seen to be the incoming release's, not the
// running tool's.
const std::string kHelperLine = "Description=kavri agent upgrade\n";
const std::string kNextHelperLine = "Description=kavri agent Upgrade\n";

// Replaces every occurrence in the file; how many there were.
size_t PatchFile(const std::string& path, const std::string& from, const std::string& to) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  in.close();
  size_t n = 0;
  for (size_t at = data.find(from); at != std::string::npos; at = data.find(from, at + to.size())) n++;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << Replaced(data, from, to);
  return n;
}

// The install's files of a host against a release's (this build's, or the
// next one's with its changed helper): text, mode and owner; what differs.
std::string InstallFileDiffs(Machines& ms, const Machine& m, bool next, const std::vector<std::string>& skip = {}) {
  std::string diffs;
  for (const upgrade::InstallFile& f : upgrade::ReleaseInstallFiles()) {
    if (std::find(skip.begin(), skip.end(), f.path) != skip.end()) continue;
    std::string want(f.text);
    if (next) want = Replaced(want, kHelperLine, kNextHelperLine);
    const std::string have = ms.Run(m, {"cat", f.path}).output;
    if (have != want) diffs += f.path + " differs:\n" + have + "\n";
    const std::string mode = std::string(base::TrimSpace(ms.Run(m, {"stat", "-c", "%a %U", f.path}).output));
    if (mode != fmt::format("{:o} root", f.mode)) diffs += f.path + ": " + mode + "\n";
  }
  return diffs;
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
  auto made = MakeNextRelease(releases.path);
  ASSERT_TRUE(made.ok()) << "make-release.sh: " << made.err.text() << "\n" << made.output;
  Mark("release built");
  for (const char* program : {"agent-linux-amd64", "kavri-linux-amd64"}) {
    ASSERT_GT(PatchFile(releases.path + "/" + next + "/" + program, kHelperLine, kNextHelperLine), 0u) << program;
  }
  std::error_code ec;
  fs::copy(releases.path + "/" + next, releases.path + "/" + broken, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::ofstream(releases.path + "/" + broken + "/agent-linux-amd64")
      << "#!/bin/sh\necho 'kavri-agent: this build cannot start' >&2\nexit 1\n";
  std::ofstream(releases.path + "/" + broken + "/release.json") << R"({"notes":"an agent that never starts"})";
  // This build as a release too, for upgrades back to it.
  fs::create_directories(releases.path + "/" + current);
  fs::copy_file(KAVRI_AGENT_BINARY, releases.path + "/" + current + "/agent-linux-amd64", ec);
  fs::copy_file(KAVRI_CLI_BINARY, releases.path + "/" + current + "/kavri-linux-amd64", ec);
  fs::copy_file(KAVRI_SOURCE_DIR "/deploy/agent/uninstall-linux.sh",
                releases.path + "/" + current + "/uninstall-linux.sh", ec);
  ASSERT_FALSE(ec) << ec.message();

  // Upgrades fetch releases only over HTTPS (or from loopback).
  MeshOptions options;
  options.tls = true;
  options.releaseDir = releases.path;
  ASSERT_NO_FATAL_FAILURE(BootHosts("ab", options));
  Machines& ms = *machines;
  Machine& a = M('a');
  Machine& b = M('b');
  // The next release's programs and helper unit, for the machines.
  fs::create_directories(ms.StageDir() + "/next");
  for (const char* program : {"agent-linux-amd64", "kavri-linux-amd64"}) {
    fs::copy_file(releases.path + "/" + next + "/" + program, ms.StageDir() + "/next/" + program, ec);
  }
  std::ofstream(ms.StageDir() + "/next/helper.service")
      << Replaced(std::string(upgrade::ReleaseInstallFiles().front().text), kHelperLine, kNextHelperLine);
  ASSERT_FALSE(ec) << ec.message();
  // a runs the unit itself, with its flags in the installer's drop-in; b
  // runs with the test drop-in's start line.
  ASSERT_NO_FATAL_FAILURE(ms.InstallWithFlags(a));
  ASSERT_NO_FATAL_FAILURE(ms.Install(b));
  for (Machine* m : {&a, &b}) {
    ASSERT_NO_FATAL_FAILURE(ms.LoginAndUp(*m));
    ASSERT_TRUE(ShowsVersion(Versions(ms, *m), current)) << Versions(ms, *m);
  }

  const std::string oldDigests = Digests(ms, a);
  ASSERT_EQ(Digests(ms, b), oldDigests);
  // The broken release is the latest for a while: the upgrade the server
  // asks of b installs it too.
  std::ofstream(releases.path + "/latest") << broken << "\n";

  // A release whose agent dies at start, on units that are already current
  // (no reconcile): the new agent re-executes, crashes until systemd stops
  // restarting it, and the unit is failed. The recovery clears that through
  // systemd and the old agent comes back without help. a by hand, b by
  // the upgrade its server asks for (trigger file, path unit, root upgrade
  // service), at the same time.
  auto execveBroken = std::async(std::launch::async, [&] {
    return ms.Kavri(a, {"upgrade", "--yes", "--version", broken}, 900s);
  });
  auto trigger = [&](const std::string& id) {
    const std::string answer = TriggerUpgrade('b', id);
    EXPECT_NE(answer.find("已委托 root 升级助手"), std::string::npos) << answer << ms.Journal(b);
  };
  auto helperJournal = [&] { return ms.HelperJournal(b); };
  const std::string rolledBack = fmt::format("✗ 升级失败,已自动回滚到 {},agent 已恢复运行", current);
  const std::string emergency = "✗ 严重:升级失败,自动回滚也失败!";
  // b's helper units and wrappers are an earlier release's: its upgrade
  // service without "StartLimitIntervalSec=0" and with "rm -f", no
  // kavri-down. Each upgrade writes the incoming release's; a failed one
  // keeps the incoming helper units (they serve either release) and puts
  // the rest back.
  const std::string helperUnit = "/etc/systemd/system/kavri-agent-upgrade.service";
  const std::string earlierHelper =
      "[Unit]\nDescription=kavri agent upgrade\n\n[Service]\nType=oneshot\nEnvironment=HOME=/root\n"
      "ExecStartPre=/bin/rm -f /var/lib/kavri-agent/upgrade.request /run/kavri-agent/upgrade.request\n"
      "ExecStart=/usr/local/bin/kavri upgrade --yes\nTimeoutStartSec=15min\nSuccessExitStatus=21\n";
  std::ofstream(ms.StageDir() + "/earlier-helper.service") << earlierHelper;
  auto earlier = ms.Sh(b, "install -m 0644 /opt/kavri/earlier-helper.service " + helperUnit +
                              " && rm /usr/local/bin/kavri-down && systemctl daemon-reload");
  ASSERT_TRUE(earlier.ok()) << earlier.output;
  std::string before = ms.HelperInvocation(b);
  ASSERT_NO_FATAL_FAILURE(trigger("upgrade-1"));
  // The root helper ends with the upgrade's status, that of a verified
  // rollback, and by that status alone it is not left failed: the old agent
  // runs, the system is not degraded by it.
  std::string helper = ms.HelperRunEnded(b, before);
  EXPECT_NE(helper.find("ExecMainStatus=21"), std::string::npos) << helper;
  EXPECT_NE(helper.find("ActiveState=inactive"), std::string::npos) << helper << helperJournal();
  EXPECT_FALSE(ms.Run(b, {"systemctl", "is-failed", "--quiet", "kavri-agent-upgrade"}).ok());
  EXPECT_NE(helperJournal().find(rolledBack), std::string::npos) << helperJournal();
  EXPECT_EQ(helperJournal().find("回滚失败"), std::string::npos) << helperJournal();
  EXPECT_EQ(helperJournal().find(emergency), std::string::npos) << helperJournal();
  EXPECT_NE(helperJournal().find(helperUnit + " 已更新"), std::string::npos) << helperJournal();
  const std::string nextHelper = ms.Run(b, {"cat", "/opt/kavri/next/helper.service"}).output;
  ASSERT_NE(nextHelper.find(kNextHelperLine), std::string::npos) << nextHelper;
  EXPECT_EQ(ms.Run(b, {"cat", helperUnit}).output, nextHelper);
  EXPECT_FALSE(ms.Run(b, {"test", "-e", "/usr/local/bin/kavri-down"}).ok());
  EXPECT_EQ(InstallFileDiffs(ms, b, false, {helperUnit, "/usr/local/bin/kavri-down"}), "");
  EXPECT_EQ(
      base::TrimSpace(ms.Run(b, {"systemctl", "show", "-p", "Description", "--value", "kavri-agent-upgrade"}).output),
      "kavri agent Upgrade");
  Mark("b's broken upgrade ended, the incoming helper units kept, the rest as before");

  // The tool's report of a verified rollback: its own exit status, no
  // emergency text, the gate that ended it early.
  auto expectRolledBack = [&](const base::CommandResult& r) {
    EXPECT_EQ(r.err.text(), "exit status 21") << r.output;
    EXPECT_NE(r.output.find(rolledBack), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Gate 1 (process alive): agent service failed after"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("严重"), std::string::npos) << r.output;
  };
  expectRolledBack(execveBroken.get());
  Mark("a's broken upgrade ended");
  for (Machine* m : {&a, &b}) {
    // Up again without help: nobody touched the unit since.
    EXPECT_EQ(base::TrimSpace(ms.Run(*m, {"systemctl", "is-active", "kavri-agent"}).output), "active")
        << ms.Journal(*m);
    EXPECT_EQ(Digests(ms, *m), oldDigests);
    ASSERT_NO_FATAL_FAILURE(ms.WaitUp(*m));
    EXPECT_TRUE(ShowsVersion(Versions(ms, *m), current)) << Versions(ms, *m);
  }

  // a's unit is one an earlier release installed (it lacks a line this
  // template has), so an upgrade brings it up to the template.
  auto edit =
      ms.Sh(a, "sed -i '/^ReadWritePaths=/d' /etc/systemd/system/kavri-agent.service && systemctl daemon-reload");
  ASSERT_TRUE(edit.ok()) << edit.output;
  const std::string oldUnit = Unit(ms, a);

  // a to the broken release again, now through the reconcile; meanwhile b
  // is asked for the broken release once more, and then upgrades itself to
  // the good one.
  auto bad = std::async(std::launch::async, [&] {
    return ms.Kavri(a, {"upgrade", "--yes", "--version", broken}, 900s);
  });

  // b's rollback fails too: no agent of b can start any more (a drop-in the
  // running agent does not see), so neither the recovery's restart nor the
  // rollback's brings the old one back. The helper ends failed with the
  // upgrade's status, that of a rollback not verified: the failed rollback
  // stays visible to systemd.
  const std::string noStart = "/etc/systemd/system/kavri-agent.service.d/zz-test-no-start.conf";
  auto blocked = ms.Sh(
      b, "mkdir -p /etc/systemd/system/kavri-agent.service.d && printf '[Service]\\nExecStartPre=/bin/false\\n' >" +
             noStart + " && systemctl daemon-reload");
  ASSERT_TRUE(blocked.ok()) << blocked.output;
  before = ms.HelperInvocation(b);
  ASSERT_NO_FATAL_FAILURE(trigger("upgrade-2"));
  helper = ms.HelperRunEnded(b, before);
  EXPECT_NE(helper.find("ExecMainStatus=20"), std::string::npos) << helper;
  EXPECT_NE(helper.find("ActiveState=failed"), std::string::npos) << helper << helperJournal();
  EXPECT_TRUE(ms.Run(b, {"systemctl", "is-failed", "--quiet", "kavri-agent-upgrade"}).ok());
  EXPECT_NE(helperJournal().find("回滚失败: rollback restart"), std::string::npos) << helperJournal();
  EXPECT_NE(helperJournal().find(emergency), std::string::npos) << helperJournal();
  Mark("b's upgrade with a failed rollback ended");
  // The rollback put the old programs back; without the drop-in the old
  // agent starts again.
  auto healed = ms.Sh(b, "rm -f " + noStart +
                             " && systemctl daemon-reload && systemctl reset-failed kavri-agent kavri-agent-upgrade"
                             " && systemctl restart kavri-agent");
  ASSERT_TRUE(healed.ok()) << healed.output << ms.Journal(b);
  EXPECT_EQ(Digests(ms, b), oldDigests);
  ASSERT_NO_FATAL_FAILURE(ms.WaitUp(b));

  // An older tool's upgrade of b to the next release: the programs alone,
  // with the earlier helper service left in place and no kavri-down. The
  // new agent's first start asks the root upgrade service once, through
  // that earlier service, and its run (nothing newer to install) brings
  // every install file to the release in place.
  std::ofstream(releases.path + "/latest") << next << "\n";
  auto older = ms.Sh(b, "install -m 0644 /opt/kavri/earlier-helper.service " + helperUnit +
                            " && rm -f /usr/local/bin/kavri-down && systemctl daemon-reload"
                            " && install -m 0755 /opt/kavri/next/agent-linux-amd64 /usr/local/bin/kavri-agent"
                            " && install -m 0755 /opt/kavri/next/kavri-linux-amd64 /usr/local/bin/kavri");
  ASSERT_TRUE(older.ok()) << older.output;
  before = ms.HelperInvocation(b);
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(ms.Run(b, {"systemctl", "restart", "kavri-agent"}).ok());
  std::string diffs;
  EXPECT_TRUE(Eventually(
      [&] {
        diffs = InstallFileDiffs(ms, b, true);
        return diffs.empty();
      },
      180s))
      << diffs << helperJournal() << ms.Journal(b);
  const auto mended = std::chrono::steady_clock::now();
  Mark(fmt::format("b mended {} ms after the new agent's start",
                   std::chrono::duration_cast<std::chrono::milliseconds>(mended - restarted).count()));
  helper = ms.HelperRunEnded(b, before);
  EXPECT_NE(helper.find("ExecMainStatus=0"), std::string::npos) << helper << helperJournal();
  EXPECT_NE(helperJournal().find(fmt::format("✓ 已是最新 ({})", next)), std::string::npos) << helperJournal();
  ASSERT_NO_FATAL_FAILURE(ms.WaitUp(b));
  EXPECT_TRUE(ShowsVersion(Versions(ms, b), next)) << Versions(ms, b);
  // Once: another start of the same release asks nothing.
  before = ms.HelperInvocation(b);
  ASSERT_TRUE(ms.Run(b, {"systemctl", "restart", "kavri-agent"}).ok());
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(b));
  EXPECT_EQ(ms.HelperInvocation(b), before);
  Mark("b mended after an older tool's upgrade");

  // The service user cannot switch b's upgrades off now: a directory at
  // the request's place, one of 100,000 files, and requests at a thousand
  // a second leave the host running and the watch active, and the
  // server's next request is served.
  const std::string asUser = "setpriv --reuid=kavri --regid=kavri --clear-groups ";
  const std::string request = "/var/lib/kavri-agent/upgrade.request";
  before = ms.HelperInvocation(b);
  auto dir = ms.Sh(b, asUser + "mkdir " + request);
  ASSERT_TRUE(dir.ok()) << dir.output;
  EXPECT_NE(ms.HelperRunEnded(b, before).find("ExecMainStatus=0"), std::string::npos) << helperJournal();
  // Made aside, then moved to the request's place whole.
  auto many = ms.Sh(b,
                    asUser +
                        "sh -c 'mkdir /var/lib/kavri-agent/many && cd /var/lib/kavri-agent/many && "
                        "seq 100000 | xargs touch'",
                    300s);
  ASSERT_TRUE(many.ok()) << many.output;
  before = ms.HelperInvocation(b);
  auto moved = ms.Sh(b, asUser + "mv /var/lib/kavri-agent/many " + request);
  ASSERT_TRUE(moved.ok()) << moved.output;
  EXPECT_NE(ms.HelperRunEnded(b, before).find("ExecMainStatus=0"), std::string::npos) << helperJournal();
  // Ten rounds of a thousand requests, each round within a second.
  auto flood = ms.Sh(b,
                     asUser + "sh -c 'r=0; while [ $r -lt 10 ]; do i=0; while [ $i -lt 1000 ]; do : >" + request +
                         "; i=$((i+1)); done; sleep 1; r=$((r+1)); done'",
                     300s);
  ASSERT_TRUE(flood.ok()) << flood.output;
  EXPECT_TRUE(Eventually(
      [&] {
        return base::TrimSpace(ms.Run(b, {"systemctl", "is-active", "kavri-agent-upgrade.service"}).output) ==
                   "inactive" &&
               !ms.Run(b, {"test", "-e", request}).ok();
      },
      300s))
      << helperJournal();
  EXPECT_EQ(base::TrimSpace(ms.Run(b, {"systemctl", "is-system-running"}).output), "running")
      << ms.Run(b, {"systemctl", "--failed", "--no-pager"}).output << helperJournal();
  EXPECT_EQ(base::TrimSpace(ms.Run(b, {"systemctl", "is-active", "kavri-agent-upgrade.path"}).output), "active");
  // The server's next request, for a newer release (the agent answers an
  // up-to-date one itself): the helper serves it and, as that release's
  // agent cannot start, rolls it back.
  std::ofstream(releases.path + "/latest") << broken << "\n";
  before = ms.HelperInvocation(b);
  ASSERT_NO_FATAL_FAILURE(trigger("upgrade-4"));
  helper = ms.HelperRunEnded(b, before);
  EXPECT_NE(helper.find("ExecMainStatus=21"), std::string::npos) << helper << helperJournal();
  EXPECT_EQ(InstallFileDiffs(ms, b, true), "");
  std::ofstream(releases.path + "/latest") << next << "\n";
  ASSERT_NO_FATAL_FAILURE(ms.WaitUp(b));
  Mark("b's upgrades served after the service user's requests");

  // a: the gates fail, everything goes back: the old programs, the old
  // unit, the old agent up again; the tool reports the gate that failed.
  expectRolledBack(bad.get());
  Mark("a's broken upgrade ended");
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
  Mark("a upgraded");
  EXPECT_EQ(InstallFileDiffs(ms, a, true), "");

  // Upgrades of a killed at moments through the download, the install's
  // files, the programs, the unit reconcile and the restart, back to this
  // build and up to the next release in turn. One later run (by hand, or
  // the server's request served by the root helper) ends with a whole
  // release: its programs, its agent running, its install files, no
  // download directory left; never a new tool beside an old agent that
  // calls itself up to date.
  struct Cut {
    std::string moment;
    bool up;            // to the next release, else back to this build
    std::string until;  // the shell condition at which the run is killed
    bool byServer;      // the later run is the server's request
  };
  const std::string cutOut = "/tmp/cut-upgrade.out";
  const Cut cuts[] = {
      {"download", false, "ls /tmp/kavri-upgrade-*/*-linux-amd64", false},
      {"install files", true, "cmp -s " + helperUnit + " /opt/kavri/next/helper.service", false},
      {"programs", false, "cmp -s /usr/local/bin/kavri-agent /opt/kavri/bin/kavri-agent", false},
      {"tool", true, "cmp -s /usr/local/bin/kavri /opt/kavri/next/kavri-linux-amd64", true},
      {"reconcile", false, "grep -q '^ReadWritePaths=' /etc/systemd/system/kavri-agent.service", false},
      {"restart", true, "grep -q 健康检查中 " + cutOut, false},
  };
  int round = 0;
  for (const Cut& c : cuts) {
    SCOPED_TRACE("killed at " + c.moment);
    round++;
    const std::string target = c.up ? next : current;
    const std::string programs = c.up ? "/opt/kavri/next/" : "/opt/kavri/bin/";
    const std::string agentFile = programs + (c.up ? "agent-linux-amd64" : "kavri-agent");
    const std::string toolFile = programs + (c.up ? "kavri-linux-amd64" : "kavri");
    // An earlier helper service, which the upgrade rewrites, and for the
    // reconcile an earlier unit.
    auto prepared = ms.Sh(
        a, "install -m 0644 /opt/kavri/earlier-helper.service " + helperUnit +
               (c.moment == "reconcile" ? " && sed -i '/^ReadWritePaths=/d' /etc/systemd/system/kavri-agent.service"
                                        : std::string()) +
               " && systemctl daemon-reload");
    ASSERT_TRUE(prepared.ok()) << prepared.output;
    std::string args = "--yes";
    if (!c.up) args += " --version " + target;
    auto cut = ms.Sh(a,
                     "kavri upgrade " + args + " >" + cutOut +
                         " 2>&1 & p=$!; i=0; while kill -0 $p 2>/dev/null; do "
                         "if " +
                         c.until +
                         " >/dev/null 2>&1; then kill -9 $p; echo killed; break; fi; "
                         "i=$((i+1)); [ $i -lt 60000 ] || break; sleep 0.01; done; wait $p; true",
                     900s);
    ASSERT_TRUE(cut.ok()) << cut.output;
    Mark(fmt::format("a's upgrade to {} {} at {}", target,
                     cut.output.find("killed") != std::string::npos ? "killed" : "ended", c.moment));
    // What a new tool beside an old agent says: not up to date. (An agent
    // the run asked to restart may come up on the new release meanwhile:
    // only one older before and after the check counts.)
    auto newToolOldAgent = [&](const std::string& shown) {
      return shown.find("kavri (cli): " + target + " ") != std::string::npos &&
             shown.find("agent:       v") != std::string::npos &&
             shown.find("agent:       " + target + " ") == std::string::npos;
    };
    const std::string shown = Versions(ms, a);
    if (newToolOldAgent(shown)) {
      auto check = ms.Kavri(a, {"upgrade", "--check"}, 60s);
      const std::string after = Versions(ms, a);
      if (newToolOldAgent(after)) {
        EXPECT_EQ(check.output.find("已是最新"), std::string::npos) << check.output << shown << after;
        Mark("a new tool beside an old agent: " + std::string(base::TrimSpace(check.output)));
      }
    }
    ASSERT_NO_FATAL_FAILURE(ms.WaitServing(a));
    if (c.byServer) {
      ASSERT_NO_FATAL_FAILURE(ms.WaitUp(a));
      before = ms.HelperInvocation(a);
      const std::string answer = TriggerUpgrade('a', fmt::format("cut-{}", round));
      EXPECT_NE(answer.find("已委托 root 升级助手"), std::string::npos) << answer << shown << ms.Journal(a);
      helper = ms.HelperRunEnded(a, before);
      EXPECT_NE(helper.find("ExecMainStatus=0"), std::string::npos) << helper << ms.HelperJournal(a);
    } else {
      std::vector<std::string> again = {"upgrade", "--yes"};
      if (!c.up) again.insert(again.end(), {"--version", target});
      auto later = ms.Kavri(a, again, 900s);
      EXPECT_TRUE(later.ok()) << later.output << ms.Journal(a);
    }
    ASSERT_NO_FATAL_FAILURE(ms.WaitUp(a));
    EXPECT_TRUE(ShowsVersion(Versions(ms, a), target)) << Versions(ms, a);
    EXPECT_TRUE(ms.Run(a, {"cmp", "/usr/local/bin/kavri-agent", agentFile}).ok());
    EXPECT_TRUE(ms.Run(a, {"cmp", "/usr/local/bin/kavri", toolFile}).ok());
    EXPECT_EQ(InstallFileDiffs(ms, a, c.up), "");
    EXPECT_EQ(Unit(ms, a), RenderedUnit(ms.CoordURL(), "/usr/local/share/kavri/coord-ca.crt"));
    EXPECT_EQ(ms.Sh(a, "ls -d /tmp/kavri-upgrade-* 2>/dev/null").output, "");
    ASSERT_FALSE(HasFatalFailure());
  }
  Mark("a's cut upgrades finished");

  // The installer of this tree on a host the upgrade moved ahead: no step
  // back without --force, and the agent keeps running meanwhile; with it,
  // the installer says which version replaces which.
  const std::string pid = ms.Run(a, {"systemctl", "show", "-p", "MainPID", "--value", "kavri-agent"}).output;
  std::vector<std::string> install = ms.InstallerArgv(a);
  auto back = ms.Run(a, install, 120s);
  EXPECT_FALSE(back.ok()) << back.output;
  EXPECT_NE(back.output.find(fmt::format("the installed {} is newer than {}", next, current)), std::string::npos)
      << back.output;
  EXPECT_EQ(ms.Run(a, {"systemctl", "show", "-p", "MainPID", "--value", "kavri-agent"}).output, pid);
  EXPECT_TRUE(ShowsVersion(Versions(ms, a), next)) << Versions(ms, a);
  install.insert(install.begin() + 1, "--force");
  back = ms.Run(a, install, 120s);
  ASSERT_TRUE(back.ok()) << back.output << ms.Journal(a);
  EXPECT_NE(back.output.find(fmt::format("replacing {} with {}", next, current)), std::string::npos) << back.output;
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(a));
  EXPECT_TRUE(ShowsVersion(Versions(ms, a), current)) << Versions(ms, a);
}

// The service user (anyone who took the unprivileged agent over) starts an
// agent of its own with a server and a CA of its choosing, puts its socket
// in the service's place and asks for an upgrade: root takes nothing from
// it, neither the helper nor an operator's `kavri upgrade`.
TEST_F(UpgradeSystemdTest, TheServiceUserChoosesNoServer) {
  // The user's server: its own CA, and a release newer than any whose
  // programs would show that they ran.
  TempDir evil;
  ASSERT_FALSE(evil.path.empty());
  const std::string release = "v" + Bumped(7);
  fs::create_directories(evil.path + "/releases/" + release);
  for (const char* name : {"agent-linux-amd64", "kavri-linux-amd64", "uninstall-linux.sh"}) {
    std::ofstream(evil.path + "/releases/" + release + "/" + name) << "#!/bin/sh\nid >/run/ran-as\n";
  }
  std::ofstream(evil.path + "/releases/latest") << release << "\n";
  auto ca = devserver::CertAuthority::New("the service user's CA");
  ASSERT_TRUE(ca.has_value()) << ca.error().text();
  auto leaf = ca->IssueServer({e2e::kServicesAddr});
  ASSERT_TRUE(leaf.has_value()) << leaf.error().text();

  MeshOptions options;
  options.tls = true;
  ASSERT_NO_FATAL_FAILURE(BootHosts("a", options));
  Machines& ms = *machines;
  Machine& a = M('a');
  ASSERT_NO_FATAL_FAILURE(ms.InstallWithFlags(a));

  devserver::Options o;
  o.listen = std::string(e2e::kServicesAddr) + ":0";
  o.releaseDir = evil.path + "/releases";
  o.tls = httpx::ServerTlsConfig{leaf->certPEM, leaf->keyPEM, "", httpx::ServerTlsConfig::ClientAuth::kNone};
  std::unique_ptr<devserver::Server> server;
  base::testutil::InNetns(mesh.InternetNs(), [&] {
    auto s = devserver::Server::Start(std::make_shared<devserver::Store>(), o);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = std::move(*s);
  });
  ASSERT_TRUE(server);
  struct Closer {
    devserver::Server& s;
    ~Closer() { s.Close(); }
  } closer{*server};
  auto releaseRequests = [&] {
    std::string asked;
    for (const auto& r : server->Requests()) {
      if (r.path.starts_with("/v1/release/")) asked += r.path + "\n";
    }
    return asked;
  };
  std::ofstream(ms.StageDir() + "/user-ca.pem") << ca->CertPEM();

  // What root owns, before.
  const std::string owned = "sha256sum /usr/local/bin/* /usr/local/share/kavri/*";
  const std::string before = ms.Sh(a, owned).output;
  ASSERT_NE(before.find("/usr/local/bin/kavri-agent"), std::string::npos) << before;

  // As the service user: its CA in the state directory, its agent on its
  // own socket, that socket moved over the service's.
  const std::string asUser = "setpriv --reuid=kavri --regid=kavri --clear-groups ";
  auto prepared = ms.Sh(a, asUser +
                               "sh -c 'mkdir -p /var/lib/kavri-agent/other && "
                               "cp /opt/kavri/user-ca.pem /var/lib/kavri-agent/user-ca.pem'");
  ASSERT_TRUE(prepared.ok()) << prepared.output;
  auto started = ms.Run(
      a, {"systemd-run", "--unit=kavri-other", "-p", "User=kavri", "-p", "Group=kavri", "/usr/local/bin/kavri-agent",
          "--coord=" + server->URL(), "--coord-ca=/var/lib/kavri-agent/user-ca.pem",
          "--socket=/run/kavri-agent/other.sock", "--state-file=/var/lib/kavri-agent/other/state.json",
          "--listen-port=0", "--metrics-addr=", "--log-file=/var/lib/kavri-agent/other/agent.log"});
  ASSERT_TRUE(started.ok()) << started.output;
  std::string shown;
  ASSERT_TRUE(Eventually([&] {
    // Asked as the service user: root believes no agent but the service's.
    shown = ms.Sh(a, asUser + "/usr/local/bin/kavri --socket=/run/kavri-agent/other.sock version").output;
    return shown.find("agent:       v") != std::string::npos;
  })) << shown
      << ms.Run(a, {"journalctl", "--no-pager", "-u", "kavri-other"}).output;
  auto swapped = ms.Sh(a, asUser + "mv -f /run/kavri-agent/other.sock /run/kavri-agent/agent.sock");
  ASSERT_TRUE(swapped.ok()) << swapped.output;
  Mark("the service user's agent answers on the service's socket");

  // The request, served by the root helper.
  auto helperShow = [&] {
    return ms.Run(a, {"systemctl", "show", "-p", "InvocationID,ActiveState", "kavri-agent-upgrade"}).output;
  };
  const std::string idBefore = helperShow().substr(helperShow().find("InvocationID="));
  auto requested = ms.Sh(a, asUser + "touch /var/lib/kavri-agent/upgrade.request");
  ASSERT_TRUE(requested.ok()) << requested.output;
  auto helperJournal = [&] {
    return ms.Run(a, {"journalctl", "--no-pager", "-q", "-o", "cat", "-u", "kavri-agent-upgrade"}).output;
  };
  const std::string refused = "不是 kavri-agent 服务的主进程";
  std::string helper;
  EXPECT_TRUE(Eventually(
      [&] {
        helper = helperShow();
        return helper.find(idBefore) == std::string::npos &&
               (helper.find("ActiveState=inactive") != std::string::npos ||
                helper.find("ActiveState=failed") != std::string::npos) &&
               helperJournal().find(refused) != std::string::npos;
      },
      300s))
      << helper << helperJournal();
  EXPECT_NE(helperJournal().find("✗ /run/kavri-agent/agent.sock 上应答的 agent(pid "), std::string::npos)
      << helperJournal();
  EXPECT_NE(helperJournal().find("root 不采用它的回答"), std::string::npos) << helperJournal();
  EXPECT_EQ(releaseRequests(), "");
  EXPECT_EQ(ms.Sh(a, owned).output, before);
  Mark("the helper refused");

  // An operator's `sudo kavri upgrade`: the same.
  auto byHand = ms.Kavri(a, {"upgrade", "--yes"}, 300s);
  EXPECT_FALSE(byHand.ok()) << byHand.output;
  EXPECT_NE(byHand.output.find(refused), std::string::npos) << byHand.output;
  EXPECT_EQ(releaseRequests(), "");
  EXPECT_EQ(ms.Sh(a, owned).output, before);
  EXPECT_FALSE(ms.Run(a, {"test", "-e", "/run/ran-as"}).ok());
  (void)ms.Run(a, {"systemctl", "stop", "kavri-other"});
}

// The reconcile renders the unit file from its own values: a CA an
// operator's override.conf gives the agent is not folded into the unit by a
// root upgrade, so removing the override later brings back the installer's.
TEST_F(UpgradeSystemdTest, AnOverrideIsNotFoldedIntoTheUnit) {
  const std::string next = "v" + Bumped(1);
  TempDir releases;
  ASSERT_FALSE(releases.path.empty());
  auto made = MakeNextRelease(releases.path);
  ASSERT_TRUE(made.ok()) << "make-release.sh: " << made.err.text() << "\n" << made.output;
  ASSERT_NO_FATAL_FAILURE(BootInstalledWithReleases(releases.path));
  Machines& ms = *machines;
  Machine& a = M('a');
  const std::string installed = RenderedUnit(ms.CoordURL(), "/usr/local/share/kavri/coord-ca.crt");
  ASSERT_EQ(Unit(ms, a), installed);

  // The operator's override: the same CA under a path of its own, given
  // through the agent's flags; and a reconcile left pending, which makes
  // the upgrade render the unit.
  const std::string dropIns = "/etc/systemd/system/kavri-agent.service.d";
  auto overridden = ms.Sh(a,
                          "mkdir -p /etc/kavri && cp /usr/local/share/kavri/coord-ca.crt /etc/kavri/ca.pem && "
                          "sed 's|KAVRI_AGENT_FLAGS=|KAVRI_AGENT_FLAGS=--coord-ca=/etc/kavri/ca.pem |' " +
                              dropIns + "/10-install-flags.conf >" + dropIns +
                              "/override.conf && systemctl daemon-reload && systemctl restart kavri-agent && "
                              "touch /var/lib/kavri-agent/reconcile-restart-pending");
  ASSERT_TRUE(overridden.ok()) << overridden.output;
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(a));
  ASSERT_NE(ms.AgentCommandLine(a).find("--coord-ca=/etc/kavri/ca.pem"), std::string::npos) << ms.AgentCommandLine(a);
  ASSERT_NO_FATAL_FAILURE(ms.WaitUp(a));

  auto upgraded = ms.Kavri(a, {"upgrade", "--yes", "--version", next}, 900s);
  EXPECT_TRUE(upgraded.ok()) << upgraded.output << ms.Journal(a);
  EXPECT_NE(upgraded.output.find("the unit file is left as it is"), std::string::npos) << upgraded.output;
  EXPECT_TRUE(ShowsVersion(Versions(ms, a), next)) << Versions(ms, a);
  EXPECT_EQ(Unit(ms, a), installed);

  // Without the override the agent starts with the installer's CA again.
  auto removed =
      ms.Sh(a, "rm " + dropIns + "/override.conf && systemctl daemon-reload && systemctl restart kavri-agent");
  ASSERT_TRUE(removed.ok()) << removed.output;
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(a));
  EXPECT_NE(ms.AgentCommandLine(a).find("--coord=" + ms.CoordURL() + " --coord-ca=/usr/local/share/kavri/coord-ca.crt"),
            std::string::npos)
      << ms.AgentCommandLine(a);
}

}  // namespace
}  // namespace kavri::systemdtest
