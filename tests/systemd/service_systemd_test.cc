// The installer and the service on a booted systemd host: what the install
// makes and the uninstall removes, the service controls of the tool, the
// logins that restart the service, and two machines reaching each other.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "tests/systemd/machine.h"

namespace kavri::systemdtest {
namespace {

using e2e::Eventually;

// Everything of the machine that an install may touch, one path a line,
// with the users and groups and the loaded units named kavri.
std::string Footprint(Machines& ms, const Machine& m) {
  return ms
      .Sh(m,
          "find /etc /usr/local /var/lib -xdev ! -path '/etc/ld.so.cache' ! -path '/var/lib/systemd/*' "
          "! -path '/var/lib/dbus/*' ! -path '/etc/machine-id' ! -path '/var/lib/polkit-1/*' | sort; "
          "getent passwd kavri; getent group kavri; systemctl list-units --all --no-legend 'kavri*'; "
          "ip -o link show utun 2>/dev/null")
      .output;
}

std::string MainPID(Machines& ms, const Machine& m) {
  return std::string(
      base::TrimSpace(ms.Run(m, {"systemctl", "show", "-p", "MainPID", "--value", "kavri-agent"}).output));
}

size_t Starts(Machines& ms, const Machine& m) {
  const std::string j = ms.Run(m, {"journalctl", "--no-pager", "-q", "-o", "cat", "-u", "kavri-agent"}).output;
  size_t n = 0;
  for (size_t at = j.find("Started kavri-agent.service"); at != std::string::npos;
       at = j.find("Started kavri-agent.service", at + 1))
    n++;
  return n;
}

using ServiceSystemdTest = SystemdTest;

std::string Stat(Machines& ms, const Machine& m, const std::string& path) {
  return std::string(base::TrimSpace(ms.Run(m, {"stat", "-c", "%a %U:%G", path}).output));
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A command line for sh, each word in single quotes.
std::string Quoted(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "'" : " '") + a + "'";
  return s;
}

// The install, an uninstall that keeps the state, a reinstall and the purge;
// besides, nothing the install finds is loosened.
TEST_F(ServiceSystemdTest, InstallUninstallKeepTheStateSafe) {
  ASSERT_NO_FATAL_FAILURE(BootHosts("a"));
  Machines& ms = *machines;
  Machine& m = M('a');
  const std::string before = Footprint(ms, m);
  const std::string polkitDir = Stat(ms, m, "/etc/polkit-1/rules.d");
  const std::vector<std::string> install = {"/opt/kavri/deploy/agent/install-linux.sh", "--from", "/opt/kavri/bin",
                                            "--coord", ms.CoordURL()};

  // A first install that fails after its agent started leaves nothing
  // behind.
  auto failed = ms.Run(m, {"env", "KAVRI_INSTALL_TEST_FAIL_AT=started", "sh", "-c", Quoted(install)}, 120s);
  EXPECT_FALSE(failed.ok()) << failed.output;
  EXPECT_TRUE(Contains(failed.output, "failure injected at \"started\"")) << failed.output;
  EXPECT_EQ(Footprint(ms, m), before);
  e2e::Mark("failed first install undone");

  // The install as a user runs it: the unit rendered for the server,
  // enabled and started under its own user, the upgrade watch, the
  // polkit rule, the wrappers and the uninstaller.
  auto r = ms.Run(m, install, 120s);
  ASSERT_TRUE(r.ok()) << r.output;
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(m));
  EXPECT_EQ(ms.Run(m, {"cat", "/etc/systemd/system/kavri-agent.service"}).output, RenderedUnit(ms.CoordURL(), ""));
  for (const char* unit : {"kavri-agent.service", "kavri-agent-upgrade.path"}) {
    EXPECT_EQ(base::TrimSpace(ms.Run(m, {"systemctl", "is-active", unit}).output), "active") << unit;
    EXPECT_EQ(base::TrimSpace(ms.Run(m, {"systemctl", "is-enabled", unit}).output), "enabled") << unit;
  }
  const std::string pid = MainPID(ms, m);
  EXPECT_EQ(base::TrimSpace(ms.Run(m, {"stat", "-c", "%U:%G", "/proc/" + pid}).output), "kavri:kavri");
  EXPECT_EQ(Stat(ms, m, "/var/lib/kavri-agent"), "700 kavri:kavri");
  for (const char* f :
       {"/usr/local/bin/kavri-agent", "/usr/local/bin/kavri", "/usr/local/bin/kavri-up", "/usr/local/bin/kavri-down",
        "/usr/local/share/kavri/uninstall-linux.sh", "/etc/polkit-1/rules.d/50-kavri-agent.rules",
        "/etc/systemd/system/kavri-agent-upgrade.service"})
    EXPECT_TRUE(ms.Run(m, {"test", "-f", f}).ok()) << f;
  // Debian's polkit keeps its rules from other users; the install adds its
  // rule and leaves the directory as it was.
  EXPECT_EQ(polkitDir, "700 polkitd:root");
  EXPECT_EQ(Stat(ms, m, "/etc/polkit-1/rules.d"), polkitDir);
  EXPECT_TRUE(Contains(ms.Kavri(m, {"status"}).output, "logged in:  no")) << ms.Kavri(m, {"status"}).output;
  auto login = ms.Kavri(m, {"login", "--auth-key=" + mesh.CreateAuthKey()}, 120s);
  ASSERT_TRUE(login.ok()) << login.output << ms.Journal(m);
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(m));

  e2e::Mark("installed and logged in");
  // The operator's own override, as `systemctl edit kavri-agent` leaves it.
  const std::string dropIns = "/etc/systemd/system/kavri-agent.service.d";
  const std::string override = "[Service]\nEnvironment=OPERATOR_NOTE=kept\n";
  ASSERT_TRUE(ms.Sh(m, "mkdir -p " + dropIns + " && printf '" + override + "' >" + dropIns + "/override.conf").ok());
  // The uninstall without --purge: the keys stay, and so do the user that
  // owns them, the uninstaller and the operator's override; everything
  // else is gone.
  auto u = ms.Run(m, {"/usr/local/share/kavri/uninstall-linux.sh"});
  ASSERT_TRUE(u.ok()) << u.output;
  EXPECT_TRUE(Contains(u.output, "its state stays in /var/lib/kavri-agent")) << u.output;
  EXPECT_EQ(ms.Run(m, {"cat", dropIns + "/override.conf"}).output, override);
  EXPECT_EQ(Stat(ms, m, "/var/lib/kavri-agent"), "700 kavri:kavri");
  EXPECT_TRUE(ms.Run(m, {"test", "-x", "/usr/local/share/kavri/uninstall-linux.sh"}).ok());
  for (const char* f :
       {"/usr/local/bin/kavri-agent", "/usr/local/bin/kavri", "/usr/local/bin/kavri-up", "/usr/local/bin/kavri-down",
        "/etc/systemd/system/kavri-agent.service", "/etc/polkit-1/rules.d/50-kavri-agent.rules"})
    EXPECT_FALSE(ms.Run(m, {"test", "-e", f}).ok()) << f;
  EXPECT_EQ(Stat(ms, m, "/etc/polkit-1/rules.d"), polkitDir);
  // The next system user gets an id of its own and cannot read the keys.
  auto probe = ms.Sh(m, "useradd --system --no-create-home probe && id -u probe && id -u kavri");
  ASSERT_TRUE(probe.ok()) << probe.output;
  const auto ids = base::Fields(probe.output);
  ASSERT_EQ(ids.size(), 2U) << probe.output;
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_FALSE(ms.Run(m, {"runuser", "-u", "probe", "--", "ls", "/var/lib/kavri-agent"}).ok());
  ASSERT_TRUE(ms.Run(m, {"userdel", "probe"}).ok());

  e2e::Mark("uninstalled, the state kept");
  // A reinstall, now with flags for the agent, finds its login and keeps
  // the override.
  std::vector<std::string> withFlags = install;
  withFlags.insert(withFlags.end(), {"--", "--magic-dns-listen=127.0.0.1:5353"});
  r = ms.Run(m, withFlags, 120s);
  ASSERT_TRUE(r.ok()) << r.output;
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(m));
  EXPECT_TRUE(Contains(ms.Kavri(m, {"status"}).output, "logged in:  yes")) << ms.Kavri(m, {"status"}).output;
  EXPECT_TRUE(
      Contains(ms.Run(m, {"systemctl", "show", "-p", "Environment", "kavri-agent"}).output, "OPERATOR_NOTE=kept"));

  e2e::Mark("reinstalled");
  // The README's way out: uninstall, which takes the installer's flags and
  // leaves the override, and later the purge with the kept uninstaller,
  // which names the way to remove the device at the server first and
  // leaves the machine as it was.
  u = ms.Run(m, {"/usr/local/share/kavri/uninstall-linux.sh"});
  ASSERT_TRUE(u.ok()) << u.output;
  EXPECT_EQ(ms.Run(m, {"ls", dropIns}).output, "override.conf\n");
  u = ms.Run(m, {"/usr/local/share/kavri/uninstall-linux.sh", "--purge"});
  ASSERT_TRUE(u.ok()) << u.output;
  EXPECT_TRUE(Contains(u.output, "run `kavri logout --purge` before uninstall-linux.sh --purge")) << u.output;
  EXPECT_EQ(Footprint(ms, m), before);
}

// The host with empty package lists, iptables missing and offered only by a
// local package source made from the package file the machine keeps (no
// mirror).
constexpr const char* kLocalPackages =
    "set -e; dpkg --purge iptables >/dev/null; rm -rf /var/lib/apt/lists/*; "
    "mkdir -p /srv/debs; cp /var/local/kavri-debs/*.deb /srv/debs/; cd /srv/debs; "
    "for f in *.deb; do dpkg-deb -f \"$f\"; echo \"Filename: ./$f\"; echo \"Size: $(stat -c %s \"$f\")\"; "
    "echo \"SHA256: $(sha256sum \"$f\" | cut -d' ' -f1)\"; echo; done >Packages; "
    "echo 'deb [trusted=yes] file:/srv/debs ./' >/etc/apt/sources.list; rm -f /etc/apt/sources.list.d/*";

// The installer as an operator runs it, again and again on a working host:
// missing packages on a fresh host, the agent's flags after "--", the first
// command straight after it, URLs, a mistyped agent flag, an option without
// its value and a second run at once refused before anything stops, a failure
// after the stop that brings the previous agent back, "%" and "$" reaching
// the agent as written, and the wrappers kavri-up and kavri-down.
TEST_F(ServiceSystemdTest, OperatorInstallNeverHalfInstalled) {
  ASSERT_NO_FATAL_FAILURE(BootHosts("a"));
  Machines& ms = *machines;
  Machine& m = M('a');
  auto prep = ms.Sh(m, kLocalPackages);
  ASSERT_TRUE(prep.ok()) << prep.output;

  e2e::Mark("packages offered");
  // Install, then log in at once: the installer returns when the agent
  // serves.
  const std::vector<std::string> install = ms.InstallerArgv(m, {"--magic-dns-listen=127.0.0.1:5353"});
  auto r = ms.Sh(m, Quoted(install) + " && kavri login --auth-key=" + mesh.CreateAuthKey(), 180s);
  ASSERT_TRUE(r.ok()) << r.output << ms.Journal(m);
  EXPECT_TRUE(Contains(r.output, "installing iptables")) << r.output;
  EXPECT_TRUE(Contains(r.output, "next: kavri login")) << r.output;
  EXPECT_TRUE(ms.Run(m, {"iptables", "--version"}).ok());
  ASSERT_NO_FATAL_FAILURE(ms.WaitUp(m));
  // The flags given after "--" reach the agent.
  const std::string cmdline = ms.AgentCommandLine(m);
  EXPECT_TRUE(Contains(cmdline, " --stun=" + mesh.stun->Address() + " ")) << cmdline;
  EXPECT_TRUE(Contains(cmdline, " --magic-dns-listen=127.0.0.1:5353")) << cmdline;

  const std::string unit = ms.Run(m, {"cat", "/etc/systemd/system/kavri-agent.service"}).output;
  const std::string dropIn =
      ms.Run(m, {"cat", "/etc/systemd/system/kavri-agent.service.d/10-install-flags.conf"}).output;
  const std::string programs = ms.Run(m, {"sha256sum", "/usr/local/bin/kavri-agent", "/usr/local/bin/kavri"}).output;
  std::string pid = MainPID(ms, m);

  e2e::Mark("installed and logged in");
  // What is not an http(s) URL with a host, or would change the start line,
  // is refused before anything stops.
  const std::string coord = ms.CoordURL();
  const std::string hostPort = coord.substr(coord.find("://") + 3);
  for (const std::string& bad : {"ftp://" + hostPort, std::string("http://"), "http://" + hostPort + "/\"x",
                                 "http://" + hostPort + "/a b", "http://" + hostPort + "/%zz"}) {
    auto refused = ms.Run(m, ms.InstallerArgv(m, {}, bad));
    EXPECT_FALSE(refused.ok()) << bad;
    EXPECT_TRUE(Contains(refused.output, "--coord must be an http:// or https:// URL with a host")) << refused.output;
  }
  auto badFlag = ms.Run(m, ms.InstallerArgv(m, {"--socket=/tmp/x"}));
  EXPECT_FALSE(badFlag.ok()) << badFlag.output;
  // A flag the new agent does not know: its own words, not its usage.
  auto typo = ms.Run(m, ms.InstallerArgv(m, {"--magic-dsn"}), 120s);
  EXPECT_FALSE(typo.ok()) << typo.output;
  EXPECT_TRUE(Contains(typo.output, "flag provided but not defined: -magic-dsn")) << typo.output;
  EXPECT_FALSE(Contains(typo.output, "Usage of")) << typo.output;
  // An option without its value.
  for (const char* option : {"--coord", "--coord-ca", "--from"}) {
    auto bare = ms.Run(m, {"/opt/kavri/deploy/agent/install-linux.sh", "--coord", coord, option});
    EXPECT_EQ(bare.err.text(), "exit status 2") << option;
    EXPECT_TRUE(Contains(bare.output, std::string(option) + " needs a value")) << bare.output;
  }
  // Another install at work.
  std::vector<std::string> locked = {"flock", "/run/kavri-install.lock"};
  const std::vector<std::string> plain = ms.InstallerArgv(m);
  locked.insert(locked.end(), plain.begin(), plain.end());
  auto busy = ms.Run(m, locked, 120s);
  EXPECT_FALSE(busy.ok()) << busy.output;
  EXPECT_TRUE(Contains(busy.output, "another install is running")) << busy.output;
  EXPECT_EQ(MainPID(ms, m), pid);
  EXPECT_EQ(ms.Run(m, {"cat", "/etc/systemd/system/kavri-agent.service.d/10-install-flags.conf"}).output, dropIn);

  e2e::Mark("refused");
  // A failure after the running agent stopped puts the previous programs,
  // unit and drop-in back and starts the previous agent.
  const std::string odd = coord + "/k%61vri$HOME";
  auto failed =
      ms.Run(m, {"env", "KAVRI_INSTALL_TEST_FAIL_AT=files", "sh", "-c", Quoted(ms.InstallerArgv(m, {}, odd))}, 120s);
  EXPECT_FALSE(failed.ok()) << failed.output;
  EXPECT_TRUE(Contains(failed.output, "failure injected at \"files\"")) << failed.output;
  EXPECT_TRUE(Contains(failed.output, "the previous agent runs again")) << failed.output << ms.Journal(m);
  EXPECT_EQ(ms.Run(m, {"cat", "/etc/systemd/system/kavri-agent.service"}).output, unit);
  EXPECT_EQ(ms.Run(m, {"cat", "/etc/systemd/system/kavri-agent.service.d/10-install-flags.conf"}).output, dropIn);
  EXPECT_EQ(ms.Run(m, {"sha256sum", "/usr/local/bin/kavri-agent", "/usr/local/bin/kavri"}).output, programs);
  EXPECT_NE(MainPID(ms, m), pid);
  ASSERT_NO_FATAL_FAILURE(ms.WaitUp(m));

  e2e::Mark("rolled back");
  // "%" and "$" reach the agent as written; the unit is the one the
  // upgrade renders, so an upgrade finds nothing to reconcile.
  std::vector<std::string> noStartArgv = ms.InstallerArgv(m, {}, odd);
  noStartArgv.insert(noStartArgv.begin() + 1, "--no-start");
  auto noStart = ms.Run(m, noStartArgv, 120s);
  ASSERT_TRUE(noStart.ok()) << noStart.output;
  EXPECT_EQ(ms.Run(m, {"cat", "/etc/systemd/system/kavri-agent.service"}).output, RenderedUnit(odd, ""));
  ASSERT_TRUE(ms.Run(m, {"systemctl", "start", "kavri-agent"}).ok());
  // The start returns once systemd forked; the command line is the agent's
  // only once it serves.
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(m));
  EXPECT_TRUE(Contains(ms.AgentCommandLine(m), " --coord=" + odd + " ")) << ms.AgentCommandLine(m);

  e2e::Mark("odd URL");
  // Back to the server, without "--": the flags stay.
  const std::vector<std::string> again = {"/opt/kavri/deploy/agent/install-linux.sh", "--from", "/opt/kavri/bin",
                                          "--coord", coord};
  r = ms.Run(m, again, 120s);
  ASSERT_TRUE(r.ok()) << r.output << ms.Journal(m);
  EXPECT_TRUE(Contains(ms.AgentCommandLine(m), " --stun=" + mesh.stun->Address() + " ")) << ms.AgentCommandLine(m);
  ASSERT_NO_FATAL_FAILURE(ms.WaitUp(m));

  e2e::Mark("reinstalled");
  // kavri-down stops the tunnel and the agent; kavri-up brings both back.
  auto down = ms.Run(m, {"kavri-down"}, 60s);
  ASSERT_TRUE(down.ok()) << down.output;
  EXPECT_EQ(base::TrimSpace(ms.Run(m, {"systemctl", "is-active", "kavri-agent"}).output), "inactive");
  EXPECT_FALSE(ms.Run(m, {"ip", "link", "show", "utun"}).ok());
  auto up = ms.Run(m, {"kavri-up"}, 120s);
  ASSERT_TRUE(up.ok()) << up.output << ms.Journal(m);
  EXPECT_TRUE(Contains(up.output, "VPN up:     yes")) << up.output;

  e2e::Mark("wrappers");
  // On the first run kavri-up logs in, asking for the e-mail and the
  // password.
  auto logout = ms.Kavri(m, {"logout"}, 60s);
  ASSERT_TRUE(logout.ok()) << logout.output;
  ASSERT_TRUE(ms.Run(m, {"kavri-down"}, 60s).ok());

  auto first = ms.Sh(m, fmt::format("printf '%s\\n%s\\n' '{}' '{}' | kavri-up", e2e::kEmail, e2e::kPassword), 180s);
  ASSERT_TRUE(first.ok()) << first.output << ms.Journal(m);
  EXPECT_TRUE(Contains(first.output, "已登录")) << first.output;
  EXPECT_TRUE(Contains(first.output, "VPN up:     yes")) << first.output;
}

TEST_F(ServiceSystemdTest, ServiceControlLoginsAndPing) {
  ASSERT_NO_FATAL_FAILURE(BootHosts("ab"));
  Machines& ms = *machines;
  Host& ha = H('a');
  Host& hb = H('b');
  Machine& a = M('a');
  Machine& b = M('b');
  ASSERT_NO_FATAL_FAILURE(ms.Install(a));
  ASSERT_NO_FATAL_FAILURE(ms.Install(b));

  // autostart off and on: the boot-time bring-up the unit's environment
  // decides, as systemd reports it.
  auto env = [&] { return ms.Run(a, {"systemctl", "show", "-p", "Environment", "--value", "kavri-agent"}).output; };
  auto off = ms.Kavri(a, {"autostart", "off"});
  ASSERT_TRUE(off.ok()) << off.output;
  EXPECT_NE(env().find("KAVRI_AUTO_UP=0"), std::string::npos) << env();
  EXPECT_NE(ms.Kavri(a, {"autostart", "status"}).output.find("未启用"), std::string::npos);
  auto on = ms.Kavri(a, {"autostart", "on"});
  ASSERT_TRUE(on.ok()) << on.output;
  EXPECT_NE(env().find("KAVRI_AUTO_UP=1"), std::string::npos) << env();
  EXPECT_NE(ms.Kavri(a, {"autostart", "status"}).output.find("已启用"), std::string::npos);
  EXPECT_EQ(base::TrimSpace(ms.Run(a, {"systemctl", "is-enabled", "kavri-agent"}).output), "enabled");

  // kavri restart: a new process, serving again.
  const std::string pid = MainPID(ms, a);
  auto rs = ms.Kavri(a, {"restart"}, 90s);
  ASSERT_TRUE(rs.ok()) << rs.output << ms.Journal(a);
  EXPECT_NE(MainPID(ms, a), pid);
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(a));

  // The e-mail login restarts the service, as the journal shows.
  const size_t starts = Starts(ms, a);
  ASSERT_NO_FATAL_FAILURE(ms.LoginAndUp(a));
  EXPECT_GT(Starts(ms, a), starts) << ms.Journal(a);

  // The auth-key login.
  const std::string key = mesh.CreateAuthKey();
  ASSERT_FALSE(key.empty());
  auto login = ms.Kavri(b, {"login", "--auth-key", key}, 120s);
  ASSERT_TRUE(login.ok()) << login.output << ms.Journal(b);
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(b));
  ASSERT_NO_FATAL_FAILURE(ms.CycleUp(b));

  EXPECT_TRUE(Eventually([&] {
    return ms.Run(a, {"ping", "-c", "1", "-W", "2", hb.overlay}, 10s).ok();
  })) << "a never reached b\n"
      << ms.Journal(a) << ms.Journal(b);
  EXPECT_TRUE(Eventually([&] {
    return ms.Run(b, {"ping", "-c", "1", "-W", "2", ha.overlay}, 10s).ok();
  })) << "b never reached a\n"
      << ms.Journal(a) << ms.Journal(b);
}

}  // namespace
}  // namespace kavri::systemdtest
