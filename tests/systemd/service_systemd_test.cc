// The installer and the service on a booted systemd host: what the install
// makes and the uninstall removes, the service controls of the tool, the
// logins that restart the service, and two machines reaching each other.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/exec.h"
#include "internal/base/netns_testutil.h"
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

// A directory the test made, removed with everything in it when the test
// ends, also after a failed assertion.
struct RemovedAtEnd {
  std::string dir;
  ~RemovedAtEnd() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Whether an installer run with KAVRI_INSTALL_TEST_PAUSE_AT came to its pause.
bool InstallerPaused(Machines& ms, const Machine& m) {
  return Eventually([&] { return ms.Run(m, {"test", "-e", "/run/kavri-install.paused"}).ok(); }, 180s);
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
  // kavri's own drop-in besides.
  auto autostart = ms.Kavri(m, {"autostart", "on"});
  ASSERT_TRUE(autostart.ok()) << autostart.output;
  ASSERT_TRUE(ms.Run(m, {"test", "-f", dropIns + "/20-autostart.conf"}).ok());
  // The uninstall without --purge: the keys stay, and so do the user that
  // owns them, the uninstaller and the operator's override; everything
  // else, kavri's own drop-ins too, is gone.
  auto u = ms.Run(m, {"/usr/local/share/kavri/uninstall-linux.sh"});
  ASSERT_TRUE(u.ok()) << u.output;
  EXPECT_TRUE(Contains(u.output, "its state stays in /var/lib/kavri-agent")) << u.output;
  EXPECT_EQ(ms.Run(m, {"ls", dropIns}).output, "override.conf\n");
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
  EXPECT_TRUE(Contains(r.output, "kavri-agent installed and started\n")) << r.output;
  EXPECT_FALSE(Contains(r.output, "next: kavri login")) << r.output;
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
  // Flags the new agent refuses at start, in its own words and not its
  // usage, and words that would make it anything but the service (the
  // check, run as root, never becomes a run of the daemon): refused before
  // anything stops.
  const std::string agentFlags = "/etc/systemd/system/kavri-agent.service.d/10-install-flags.conf";
  auto unchanged = [&](const std::string& what) {
    EXPECT_EQ(MainPID(ms, m), pid) << what;
    EXPECT_EQ(ms.Run(m, {"cat", agentFlags}).output, dropIn) << what;
    // Nothing of root's in the service user's directory.
    EXPECT_EQ(ms.Run(m, {"find", "/var/lib/kavri-agent", "!", "-user", "kavri"}).output, "") << what;
  };
  const std::string notForService = "not a flag for the service (the agent would not serve with it): ";
  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
      {{"--mtu=70000"}, "agent: --mtu 70000 out of range (valid: 576-1420, or 0 for the default)"},
      {{"--magic-dsn"}, "flag provided but not defined: -magic-dsn"},
      {{"--quality-reroute=fast"}, "agent: invalid --quality-reroute \"fast\": want off|measure|enforce"},
      // The start takes no flag without its value: neither does the check,
      // whose own flag never becomes that value.
      {{"--hostname"}, "flag needs an argument: -hostname"},
      {{"--selfcheck=false"}, notForService + "--selfcheck=false"},
      {{"-enroll-once"}, notForService + "-enroll-once"},
      {{"--", "--selfcheck=false"}, notForService + "--"},
      {{"-help"}, notForService + "-help"},
  };
  for (const auto& [flags, says] : refusals) {
    auto refused = ms.Run(m, ms.InstallerArgv(m, flags), 120s);
    EXPECT_FALSE(refused.ok()) << flags[0] << "\n" << refused.output;
    EXPECT_TRUE(Contains(refused.output, says)) << refused.output;
    EXPECT_FALSE(Contains(refused.output, "Usage of")) << refused.output;
    unchanged(flags[0]);
  }
  // The operator's own drop-in: its flags are checked as the start will
  // take them (they replace the installer's here), with the rest of the
  // start line, or with its own start line.
  const std::string override = "/etc/systemd/system/kavri-agent.service.d/override.conf";
  const std::vector<std::string> plainRun = {"/opt/kavri/deploy/agent/install-linux.sh", "--from", "/opt/kavri/bin",
                                             "--coord", coord};
  // Words systemd itself makes of escapes and of a drop-in for the name's
  // prefix are checked as systemd gives them to the agent, before the stop.
  const std::string prefixed = "/etc/systemd/system/kavri-.service.d/override.conf";
  const std::string fromFlags = "$KAVRI_AGENT_FLAGS of Environment= gives the agent ";
  struct Override {
    std::string path, text, says;
  };
  const std::vector<Override> overrides = {
      {override, "[Service]\nEnvironment=\"KAVRI_AGENT_FLAGS=--metrics-addr= --mtu=9000\"\n",
       "agent: --mtu 9000 out of range (valid: 576-1420, or 0 for the default)"},
      {override, "[Service]\nExecStart=\nExecStart=/usr/local/bin/kavri-agent --coord=" + coord + " --magic-dsn\n",
       "flag provided but not defined: -magic-dsn"},
      {override, "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=--selfcheck=0\n", fromFlags + "\"--selfcheck=0\""},
      {override, "[Service]\nExecStart=\nExecStart=/bin/sh -c 'exec /usr/local/bin/kavri-agent'\n",
       "the start line of kavri-agent.service runs /bin/sh, not /usr/local/bin/kavri-agent"},
      {override,
       "[Service]\nEnvironment=\"KAVRI_AGENT_FLAGS=--log-file=/var/lib/kavri-agent/a.log\\x20-enroll-once\"\n",
       fromFlags + "\"-enroll-once\""},
      {override, "[Service]\nEnvironment=\"KAVRI_AGENT_FLAGS=--log-file=/var/lib/kavri-agent/a.log\\s-enroll-once\"\n",
       fromFlags + "\"-enroll-once\""},
      {prefixed, "[Service]\nEnvironment=KAVRI_AGENT_FLAGS=-enroll-once\n", fromFlags + "\"-enroll-once\""},
  };
  for (const auto& [path, text, says] : overrides) {
    ASSERT_TRUE(ms.Run(m, {"sh", "-c", "mkdir -p \"${2%/*}\" && printf '%s' \"$1\" >\"$2\"", "sh", text, path}).ok());
    auto refused = ms.Run(m, plainRun, 120s);
    EXPECT_FALSE(refused.ok()) << text << "\n" << refused.output;
    EXPECT_TRUE(Contains(refused.output, says)) << text << "\n" << refused.output;
    EXPECT_FALSE(Contains(refused.output, "Usage of")) << refused.output;
    unchanged(text);
    ASSERT_TRUE(ms.Run(m, {"rm", path}).ok());
  }
  // An option without its value.
  for (const char* option : {"--coord", "--coord-ca", "--from"}) {
    auto bare = ms.Run(m, {"/opt/kavri/deploy/agent/install-linux.sh", "--coord", coord, option});
    EXPECT_EQ(bare.err.text(), "exit status 2") << option;
    EXPECT_TRUE(Contains(bare.output, std::string(option) + " needs a value")) << bare.output;
  }
  // Another install or an upgrade at work.
  for (const auto& [lock, says] : std::vector<std::pair<std::string, std::string>>{
           {"/run/kavri-install.lock", "another install is running"},
           {"/var/run/kavri-upgrade.lock", "an upgrade is running (lock /var/run/kavri-upgrade.lock)"}}) {
    std::vector<std::string> locked = {"flock", lock};
    const std::vector<std::string> plain = ms.InstallerArgv(m);
    locked.insert(locked.end(), plain.begin(), plain.end());
    auto busy = ms.Run(m, locked, 120s);
    EXPECT_FALSE(busy.ok()) << busy.output;
    EXPECT_TRUE(Contains(busy.output, says)) << busy.output;
    unchanged(lock);
  }

  e2e::Mark("refused");
  // A failure after the running agent stopped puts the previous programs,
  // unit and drop-in back and starts the previous agent.
  const std::string odd = coord + "/k%61vri$HOME?a=1&b=2";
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

  // The check gets the start line's words as systemd will give them to
  // the agent, the URL's "&" too, and runs as the service's user: a
  // stand-in for the new agent writes them down and refuses.
  const std::string standIn = ms.StageDir() + "/stand-in";
  std::filesystem::create_directories(standIn);
  std::filesystem::copy_file(KAVRI_CLI_BINARY, standIn + "/kavri");
  std::ofstream(standIn + "/kavri-agent") << "#!/bin/sh\n{ id -un; printf '%s\\n' \"$@\"; } >/tmp/check-args\n"
                                             "echo 'agent: the stand-in refuses' >&2\nexit 1\n";
  for (const char* f : {"/kavri", "/kavri-agent"})
    std::filesystem::permissions(standIn + f, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::others_read);
  std::vector<std::string> checked = ms.InstallerArgv(m, {}, odd);
  checked[2] = "/opt/kavri/stand-in";
  const std::string running = MainPID(ms, m);
  auto recorded = ms.Run(m, checked, 120s);
  EXPECT_FALSE(recorded.ok()) << recorded.output;
  EXPECT_TRUE(Contains(recorded.output,
                       "the new kavri-agent refuses the flags it would start with; nothing was "
                       "changed:\nagent: the stand-in refuses\n"))
      << recorded.output;
  EXPECT_EQ(MainPID(ms, m), running);
  std::string args = "kavri\n-selfcheck\n--coord=" + odd +
                     "\n--coord-ca=" + (mesh.CAFile().empty() ? "" : "/usr/local/share/kavri/coord-ca.crt") +
                     "\n--socket=/run/kavri-agent/agent.sock\n--state-file=/var/lib/kavri-agent/state.json\n"
                     "--real-tun\n--auto-up\n";
  for (auto it = std::find(checked.begin(), checked.end(), "--") + 1; it != checked.end(); ++it) args += *it + "\n";
  EXPECT_EQ(ms.Run(m, {"cat", "/tmp/check-args"}).output, args);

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

// An upgrade asked for while the installer works waits for it: `kavri
// upgrade` by hand is refused at once, and the upgrade the server asks for
// meanwhile (before the install stops the agent, whose run-time directory
// goes with the stop) is handed to the root upgrade service and starts
// once the install is done. A run of that service that began just before an install
// (its request taken, its lock not yet) is waited for and ends as the
// upgrade ends. The release offered has an agent that never starts: each
// upgrade ends in a verified rollback, which ends the service inactive by
// its exit status, and the install is whole after both.
TEST_F(ServiceSystemdTest, AnUpgradeWaitsForTheInstall) {
  const std::string releases = "/tmp/ksr" + std::to_string(getpid());
  const std::string version = "v" + Bumped(0);
  const std::string broken = "v" + Bumped(1);
  std::filesystem::create_directories(releases + "/" + broken);
  std::ofstream(releases + "/" + broken + "/agent-linux-amd64")
      << "#!/bin/sh\necho 'kavri-agent: this build cannot start' >&2\nexit 1\n";
  std::filesystem::copy_file(KAVRI_CLI_BINARY, releases + "/" + broken + "/kavri-linux-amd64");
  std::filesystem::copy_file(KAVRI_SOURCE_DIR "/deploy/agent/uninstall-linux.sh",
                             releases + "/" + broken + "/uninstall-linux.sh");
  std::ofstream(releases + "/latest") << broken << "\n";
  const RemovedAtEnd removeReleases{releases};
  ASSERT_NO_FATAL_FAILURE(BootInstalledWithReleases(releases));
  Machines& ms = *machines;
  Machine& m = M('a');
  const std::string programs = ms.Run(m, {"sha256sum", "/usr/local/bin/kavri-agent", "/usr/local/bin/kavri"}).output;
  const std::string rolledBack = "✗ 升级失败,已自动回滚到 " + version + ",agent 已恢复运行";
  const std::string record = "/var/log/kavri-upgrade-result.json";
  // The install is whole: its programs, unit and drop-in, and nothing
  // staged left beside them.
  auto expectWhole = [&] {
    EXPECT_EQ(ms.Run(m, {"sha256sum", "/usr/local/bin/kavri-agent", "/usr/local/bin/kavri"}).output, programs);
    EXPECT_EQ(ms.Run(m, {"cat", "/etc/systemd/system/kavri-agent.service"}).output,
              RenderedUnit(ms.CoordURL(), "/usr/local/share/kavri/coord-ca.crt"));
    EXPECT_EQ(ms.Sh(m,
                    "ls /usr/local/bin /usr/local/share/kavri /etc/systemd/system /etc/systemd/system/*.d | "
                    "grep -e '\\.new\\.' -e '\\.old\\.'")
                  .output,
              "");
  };
  // The service's run since `before` ended well by its status alone: a
  // verified rollback, no lock refused on the way, its own terminal record.
  auto expectRolledBack = [&](const std::string& before, const std::string& earlierRecord) {
    const std::string helper = ms.HelperRunEnded(m, before);
    EXPECT_TRUE(Contains(helper, "ExecMainStatus=21")) << helper;
    EXPECT_TRUE(Contains(helper, "ActiveState=inactive")) << helper << ms.HelperJournal(m);
    const std::string journal = ms.HelperJournal(m);
    EXPECT_FALSE(Contains(journal, "upgrade already in progress")) << journal;
    const std::string now = ms.Run(m, {"cat", record}).output;
    EXPECT_NE(now, earlierRecord);
    EXPECT_TRUE(Contains(now, R"("state":"failed","target":")" + broken + R"(")")) << now;
    EXPECT_FALSE(ms.Run(m, {"test", "-e", "/var/lib/kavri-agent/upgrade.request"}).ok());
  };
  auto installEnded = [&](const std::string& out) {
    std::string text;
    EXPECT_TRUE(Eventually([&] { return Contains(text = ms.Run(m, {"cat", out}).output, "exit "); }, 600s)) << text;
    return text;
  };

  // The installer again, held before it stops the running agent.
  const std::vector<std::string> install = ms.InstallerArgv(m);
  const std::string pid = MainPID(ms, m);
  auto held = ms.Sh(m, "(KAVRI_INSTALL_TEST_PAUSE_AT=checked " + Quoted(install) +
                           "; echo \"exit $?\") >/root/install.out 2>&1 </dev/null &");
  ASSERT_TRUE(held.ok()) << held.output;
  ASSERT_TRUE(InstallerPaused(ms, m)) << ms.Run(m, {"cat", "/root/install.out"}).output;
  e2e::Mark("install held");
  auto byHand = ms.Kavri(m, {"upgrade", "--yes"}, 120s);
  EXPECT_FALSE(byHand.ok()) << byHand.output;
  EXPECT_TRUE(Contains(byHand.output, "upgrade already in progress (lock /var/run/kavri-upgrade.lock held)"))
      << byHand.output;
  // The server's request finds the watch stopped: the agent hands it over
  // all the same, and the request waits.
  EXPECT_EQ(base::TrimSpace(ms.Run(m, {"systemctl", "is-active", "kavri-agent-upgrade.path"}).output), "inactive");
  std::string before = ms.HelperInvocation(m);
  const std::string answer = TriggerUpgrade('a', "during-install");
  EXPECT_TRUE(Contains(answer, "已委托 root 升级助手")) << answer << ms.Journal(m);
  EXPECT_TRUE(ms.Run(m, {"test", "-e", "/var/lib/kavri-agent/upgrade.request"}).ok());
  EXPECT_EQ(MainPID(ms, m), pid) << "the agent asked runs until the install stops it";
  std::string earlierRecord = ms.Run(m, {"cat", record}).output;
  ASSERT_TRUE(ms.Run(m, {"rm", "/run/kavri-install.paused"}).ok());
  std::string out = installEnded("/root/install.out");
  EXPECT_TRUE(Contains(out, "kavri-agent installed and started") && Contains(out, "exit 0")) << out;
  EXPECT_NE(MainPID(ms, m), pid) << "the install stopped and started the agent";
  e2e::Mark("install done");

  // The request is served now, past the lock and the stop.
  expectRolledBack(before, earlierRecord);
  EXPECT_TRUE(Contains(ms.HelperJournal(m), rolledBack)) << ms.HelperJournal(m);
  expectWhole();
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(m));
  e2e::Mark("the request of the install's time served");

  // A run of the service held after it took its request, before its lock;
  // then an install.
  auto hold = ms.Sh(m,
                    "mkdir -p /run/systemd/system/kavri-agent-upgrade.service.d && "
                    "printf '[Service]\\nExecStartPre=/bin/sh -c \"touch /run/kavri-test-upgrade.held; "
                    "while [ -e /run/kavri-test-upgrade.held ]; do sleep 0.2; done\"\\n' "
                    ">/run/systemd/system/kavri-agent-upgrade.service.d/50-test-hold.conf && "
                    "systemctl daemon-reload");
  ASSERT_TRUE(hold.ok()) << hold.output;
  before = ms.HelperInvocation(m);
  earlierRecord = ms.Run(m, {"cat", record}).output;
  ASSERT_TRUE(ms.Run(m, {"touch", "/var/lib/kavri-agent/upgrade.request"}).ok());
  ASSERT_TRUE(Eventually([&] {
    return ms.Run(m, {"test", "-e", "/run/kavri-test-upgrade.held"}).ok();
  })) << ms.HelperJournal(m);
  EXPECT_FALSE(ms.Run(m, {"test", "-e", "/var/lib/kavri-agent/upgrade.request"}).ok());
  auto again = ms.Sh(m, "(" + Quoted(install) + "; echo \"exit $?\") >/root/install2.out 2>&1 </dev/null &");
  ASSERT_TRUE(again.ok()) << again.output;
  const std::string waiting = "waiting for the running upgrade (kavri-agent-upgrade.service) to end";
  ASSERT_TRUE(Eventually([&] {
    return Contains(ms.Run(m, {"cat", "/root/install2.out"}).output, waiting);
  })) << ms.Run(m, {"cat", "/root/install2.out"}).output;
  e2e::Mark("install waits for the upgrade");
  ASSERT_TRUE(ms.Run(m, {"rm", "/run/kavri-test-upgrade.held"}).ok());
  expectRolledBack(before, earlierRecord);
  out = installEnded("/root/install2.out");
  EXPECT_TRUE(Contains(out, "kavri-agent installed and started") && Contains(out, "exit 0")) << out;
  e2e::Mark("install after the upgrade done");
  ASSERT_TRUE(ms.Sh(m,
                    "rm /run/systemd/system/kavri-agent-upgrade.service.d/50-test-hold.conf && "
                    "systemctl daemon-reload")
                  .ok());
  expectWhole();
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(m));
}

// The installer's check of the new start line loads the candidate under a
// scratch name: while it runs, the service's own unit is neither changed
// nor reloaded, so a restart of the agent then (the service user can cause
// one) runs the previous start line, and an installer killed at that point
// (OOM, a job timeout) leaves the previous unit loaded after a
// daemon-reload; the next run removes the scratch unit and installs.
TEST_F(ServiceSystemdTest, TheCheckNeverPutsTheCandidateUnderTheServicesName) {
  ASSERT_NO_FATAL_FAILURE(BootHosts("a"));
  Machines& ms = *machines;
  Machine& m = M('a');
  ASSERT_NO_FATAL_FAILURE(ms.InstallWithFlags(m));
  const std::string previous = ms.AgentCommandLine(m);
  const std::string unitFiles =
      "cat /etc/systemd/system/kavri-agent.service /etc/systemd/system/kavri-agent.service.d/*.conf";
  const std::string files = ms.Sh(m, unitFiles).output;
  const std::string scratch = "ls -d /run/systemd/system/kavricheck* 2>/dev/null";

  // A run with another flag for the agent, held in its check.
  const std::vector<std::string> install = ms.InstallerArgv(m, {"--accept-routes"});
  auto held = ms.Sh(m, "KAVRI_INSTALL_TEST_PAUSE_AT=checking " + Quoted(install) +
                           " >/root/install.out 2>&1 </dev/null & echo $! >/root/install.pid");
  ASSERT_TRUE(held.ok()) << held.output;
  ASSERT_TRUE(InstallerPaused(ms, m)) << ms.Run(m, {"cat", "/root/install.out"}).output;
  e2e::Mark("install held in its check");
  EXPECT_NE(ms.Sh(m, scratch).output, "") << "the candidate is loaded under a scratch name";
  EXPECT_EQ(
      base::TrimSpace(ms.Run(m, {"systemctl", "show", "-p", "NeedDaemonReload", "--value", "kavri-agent"}).output),
      "no");

  // The agent ends as the service user can make it end: systemd restarts it
  // with the previous start line.
  const std::string pid = MainPID(ms, m);
  ASSERT_TRUE(ms.Run(m, {"kill", "-KILL", pid}).ok());
  std::string now;
  ASSERT_TRUE(Eventually([&] {
    now = MainPID(ms, m);
    return now != pid && now != "0";
  })) << ms.Journal(m);
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(m));
  EXPECT_EQ(ms.AgentCommandLine(m), previous);
  EXPECT_EQ(previous.find("--accept-routes"), std::string::npos) << previous;

  // The installer killed there: the service's files and start line are the
  // previous ones, loaded again.
  ASSERT_TRUE(ms.Sh(m, "kill -KILL $(cat /root/install.pid)").ok());
  ASSERT_TRUE(ms.Run(m, {"systemctl", "daemon-reload"}).ok());
  EXPECT_EQ(ms.Sh(m, unitFiles).output, files);
  ASSERT_TRUE(ms.Run(m, {"systemctl", "restart", "kavri-agent"}).ok());
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(m));
  EXPECT_EQ(ms.AgentCommandLine(m), previous);
  e2e::Mark("previous unit after the kill");

  // The next run takes the lock once the killed run's last child is gone,
  // removes the scratch unit and installs the new start line.
  ASSERT_TRUE(ms.Run(m, {"rm", "-f", "/run/kavri-install.paused"}).ok());
  base::CommandResult again;
  ASSERT_TRUE(Eventually([&] {
    again = ms.Run(m, ms.InstallerArgv(m, {"--accept-routes"}), 180s);
    return !Contains(again.output, "another install is running");
  })) << again.output;
  EXPECT_TRUE(again.ok()) << again.output;
  EXPECT_EQ(ms.Sh(m, scratch).output, "");
  EXPECT_EQ(ms.Run(m, {"systemctl", "list-units", "--all", "--no-legend", "kavricheck*"}).output, "");
  EXPECT_NE(ms.AgentCommandLine(m).find("--accept-routes"), std::string::npos) << ms.AgentCommandLine(m);
  EXPECT_EQ(base::TrimSpace(ms.Run(m, {"systemctl", "is-active", "kavri-agent-upgrade.path"}).output), "active");
}

// Installs killed (the whole run, as an OOM kill or a job timeout ends
// it) at ten moments: held at each of its steps that has staged files
// beside their places, and after delays from its start. The next run
// removes what the killed ones staged, and so does an uninstall --purge
// after one more kill: no NAME.new.PID or NAME.old.PID is left where the
// installer writes.
TEST_F(ServiceSystemdTest, KilledInstallsLeaveNoStagedFiles) {
  ASSERT_NO_FATAL_FAILURE(BootHosts("a"));
  Machines& ms = *machines;
  Machine& m = M('a');
  ASSERT_NO_FATAL_FAILURE(ms.InstallWithFlags(m));
  const std::string staged =
      "find /usr/local/bin /usr/local/share/kavri /etc/systemd/system /etc/polkit-1/rules.d "
      "\\( -name '*.new.*' -o -name '*.old.[0-9]*' \\) 2>/dev/null | sort";
  const std::string install = Quoted(ms.InstallerArgv(m));
  // A run in a session of its own, killed whole at its pause or after the
  // delay; returns once none of its processes is left.
  auto killedAt = [&](const std::string& pause, const std::string& delay) {
    SCOPED_TRACE(pause + delay);
    // The session leader writes its own id: setsid forks when it cannot
    // lead a session itself.
    auto started = ms.Sh(m, "rm -f /run/kavri-install.paused /root/install.pid; " +
                                (pause.empty() ? "" : "KAVRI_INSTALL_TEST_PAUSE_AT=" + pause + " ") +
                                "setsid sh -c 'echo $$ >/root/install.pid; exec \"$@\"' sh " + install +
                                " >/root/install.out 2>&1 </dev/null &");
    ASSERT_TRUE(started.ok()) << started.output;
    ASSERT_TRUE(Eventually([&] { return ms.Run(m, {"test", "-s", "/root/install.pid"}).ok(); }));
    if (!pause.empty()) {
      ASSERT_TRUE(InstallerPaused(ms, m)) << ms.Run(m, {"cat", "/root/install.out"}).output;
    } else {
      ASSERT_TRUE(ms.Run(m, {"sleep", delay}).ok());
    }
    ASSERT_TRUE(ms.Sh(m, "kill -KILL -$(cat /root/install.pid) 2>/dev/null; true").ok());
    ASSERT_TRUE(Eventually([&] { return !ms.Sh(m, "kill -0 -$(cat /root/install.pid) 2>/dev/null").ok(); }));
    e2e::Mark("install killed at " + pause + delay);
  };
  // Each run removes what the dead runs before it staged, and how far a run
  // killed after a delay got depends on the machine's load: the runs held at
  // a step come last, so the last one's staged files are surely there.
  for (const char* delay : {"0.3", "0.6", "1", "1.5", "2", "3", "4"}) ASSERT_NO_FATAL_FAILURE(killedAt("", delay));
  for (const char* pause : {"checking", "checked", "stopped"}) ASSERT_NO_FATAL_FAILURE(killedAt(pause, ""));
  const std::string left = ms.Sh(m, staged).output;
  EXPECT_TRUE(Contains(left, "/usr/local/bin/kavri-agent.new.")) << left;
  e2e::Mark("staged files of the killed runs:\n" + left);

  auto again = ms.Run(m, ms.InstallerArgv(m), 180s);
  ASSERT_TRUE(again.ok()) << again.output << ms.Journal(m);
  EXPECT_EQ(ms.Sh(m, staged).output, "");
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(m));

  ASSERT_NO_FATAL_FAILURE(killedAt("checked", ""));
  EXPECT_NE(ms.Sh(m, staged).output, "");
  auto purge = ms.Run(m, {"/usr/local/share/kavri/uninstall-linux.sh", "--purge"}, 120s);
  EXPECT_TRUE(purge.ok()) << purge.output;
  EXPECT_EQ(ms.Sh(m, staged).output, "");
  EXPECT_FALSE(ms.Run(m, {"test", "-e", "/usr/local/share/kavri"}).ok());
}

// The service user cannot switch off the upgrades root runs for it: a
// directory at the request's place, or requests thirty times a second,
// leave the host running and the watch active, and the next upgrade the
// server asks for is served.
TEST_F(ServiceSystemdTest, TheServiceUserCannotSwitchOffUpgrades) {
  // The latest release is this one: a served request ends "up to date".
  // The server's request at the end finds a newer one, whose agent cannot
  // start: the agent hands it to the helper, which rolls it back.
  const std::string releases = "/tmp/ksq" + std::to_string(getpid());
  const std::string version = "v" + Bumped(0);
  const std::string broken = "v" + Bumped(1);
  for (const std::string& v : {version, broken}) {
    std::filesystem::create_directories(releases + "/" + v);
    std::filesystem::copy_file(KAVRI_CLI_BINARY, releases + "/" + v + "/kavri-linux-amd64");
    std::filesystem::copy_file(KAVRI_SOURCE_DIR "/deploy/agent/uninstall-linux.sh",
                               releases + "/" + v + "/uninstall-linux.sh");
  }
  std::filesystem::copy_file(KAVRI_AGENT_BINARY, releases + "/" + version + "/agent-linux-amd64");
  std::ofstream(releases + "/" + broken + "/agent-linux-amd64")
      << "#!/bin/sh\necho 'kavri-agent: this build cannot start' >&2\nexit 1\n";
  std::ofstream(releases + "/latest") << version << "\n";
  const RemovedAtEnd removeReleases{releases};
  ASSERT_NO_FATAL_FAILURE(BootInstalledWithReleases(releases));
  Machines& ms = *machines;
  Machine& m = M('a');
  const std::string asUser = "setpriv --reuid=kavri --regid=kavri --clear-groups ";
  const std::string request = "/var/lib/kavri-agent/upgrade.request";
  auto healthy = [&] {
    EXPECT_EQ(base::TrimSpace(ms.Run(m, {"systemctl", "is-system-running"}).output), "running")
        << ms.Run(m, {"systemctl", "--failed", "--no-pager"}).output << ms.HelperJournal(m);
    EXPECT_EQ(base::TrimSpace(ms.Run(m, {"systemctl", "is-active", "kavri-agent-upgrade.path"}).output), "active")
        << ms.Run(m, {"systemctl", "status", "--no-pager", "kavri-agent-upgrade.path"}).output;
  };
  // The helper at rest, no request left.
  auto settled = [&] {
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string state =
              std::string(base::TrimSpace(ms.Run(m, {"systemctl", "is-active", "kavri-agent-upgrade.service"}).output));
          return (state == "inactive" || state == "failed") && !ms.Run(m, {"test", "-e", request}).ok();
        },
        300s))
        << ms.HelperJournal(m);
  };

  // A directory with something in it, and a link in it to root's file,
  // made beside and moved into place at once.
  std::string before = ms.HelperInvocation(m);
  const std::string tree = "/var/lib/kavri-agent/tree";
  auto made = ms.Sh(m, asUser + "sh -c 'mkdir -p " + tree + "/sub && ln -s /etc/passwd " + tree + "/sub/link && mv " +
                           tree + " " + request + "'");
  ASSERT_TRUE(made.ok()) << made.output;
  std::string ended = ms.HelperRunEnded(m, before);
  EXPECT_TRUE(Contains(ended, "ExecMainStatus=0")) << ended << ms.HelperJournal(m);
  settled();
  EXPECT_TRUE(ms.Run(m, {"test", "-s", "/etc/passwd"}).ok());
  healthy();
  e2e::Mark("a directory of requests removed");

  // Thirty requests a second for ten seconds.
  auto flood = ms.Sh(
      m, asUser + "sh -c 'i=0; while [ $i -lt 300 ]; do : >" + request + "; sleep 0.033; i=$((i+1)); done'", 120s);
  ASSERT_TRUE(flood.ok()) << flood.output;
  settled();
  healthy();
  EXPECT_EQ(
      base::TrimSpace(ms.Run(m, {"systemctl", "show", "-p", "Result", "--value", "kavri-agent-upgrade.path"}).output),
      "success");
  e2e::Mark("the flood of requests served");

  EXPECT_TRUE(Contains(ms.HelperJournal(m), "已是最新 (" + version + ")")) << ms.HelperJournal(m);

  // The server's next request is served: the newer release is installed
  // and, as its agent cannot start, rolled back.
  std::ofstream(releases + "/latest") << broken << "\n";
  before = ms.HelperInvocation(m);
  const std::string answer = TriggerUpgrade('a', "after-the-flood");
  EXPECT_TRUE(Contains(answer, "已委托 root 升级助手")) << answer << ms.Journal(m);
  ended = ms.HelperRunEnded(m, before);
  EXPECT_TRUE(Contains(ended, "ExecMainStatus=21")) << ended << ms.HelperJournal(m);
  EXPECT_TRUE(Contains(ms.HelperJournal(m), "✗ 升级失败,已自动回滚到 " + version)) << ms.HelperJournal(m);
  settled();
  healthy();
}

// A clean shutdown of a host whose exit node sets its DNS: the agent stops
// before D-Bus, systemd-resolved and polkit, through which it puts the
// host's DNS back, and says nothing at warning or above.
TEST_F(ServiceSystemdTest, ACleanShutdownLeavesNoWarningOfTheAgent) {
  ASSERT_NO_FATAL_FAILURE(BootHosts("ab"));
  Machines& ms = *machines;
  Machine& a = M('a');
  Machine& b = M('b');
  ASSERT_NO_FATAL_FAILURE(ms.Install(a, {"--exit-dns=100.64.0.1"}));
  ASSERT_NO_FATAL_FAILURE(ms.Install(b, {"--advertise-exit-node"}));
  ASSERT_NO_FATAL_FAILURE(ms.LoginAndUp(a));
  ASSERT_NO_FATAL_FAILURE(ms.LoginAndUp(b));
  ASSERT_TRUE(Eventually([&] {
    return Contains(ms.Kavri(a, {"exit-node", "ls"}).output, "host-b");
  })) << ms.Kavri(a, {"exit-node", "ls"}).output
      << ms.Journal(b);
  auto use = ms.Kavri(a, {"exit-node", "use", "host-b"});
  ASSERT_TRUE(use.ok()) << use.output << ms.Journal(a);
  std::string dns;
  ASSERT_TRUE(Eventually([&] {
    return Contains(dns = ms.Run(a, {"resolvectl", "dns", "utun"}).output, "100.64.0.1");
  })) << dns
      << ms.Journal(a);

  // The machine's journal is kept on the host, so it is read whole once the
  // machine has ended: a reader following it live lags behind under load
  // and is stopped with the machine's last processes before it caught up.
  auto mark = ms.Run(a, {"logger", "-t", "kavri-test", "shutdown follows"});
  ASSERT_TRUE(mark.ok()) << mark.output;
  e2e::Mark("poweroff");
  ms.PowerOff(a);
  base::CommandOptions o;
  o.timeout = 120s;
  o.split_stderr = true;
  auto journal =
      base::DefaultRunner().Run("journalctl", {"--no-pager", "-o", "json", "--file=" + a.journal + "/*/*.journal*"}, o);
  ASSERT_TRUE(journal.ok()) << journal.err.text() << "\n" << journal.stderr_output;
  auto read = [&] {
    const size_t from = journal.output.find("shutdown follows");
    return from == std::string::npos ? std::string() : journal.output.substr(journal.output.rfind('\n', from) + 1);
  };

  // In the order logged: the agent stopped before either began to stop,
  // and no record of the agent at warning or above.
  std::istringstream lines(read());
  size_t n = 0, agentStopped = 0;
  std::map<std::string, size_t> stopping;
  std::string warnings;
  for (std::string line; std::getline(lines, line); n++) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    auto text = [&](const char* key) { return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : ""; };
    const std::string message = text("MESSAGE");
    if (message.starts_with("Stopping ")) stopping.emplace(text("UNIT"), n);
    if (text("UNIT") == "kavri-agent.service" && message.starts_with("Stopped ") && agentStopped == 0) agentStopped = n;
    const std::string priority = text("PRIORITY");
    if (text("_SYSTEMD_UNIT") == "kavri-agent.service" && !priority.empty() && priority <= "4")
      warnings += priority + " " + message + "\n";
  }
  ASSERT_NE(agentStopped, 0U) << read();
  for (const char* unit : {"dbus.service", "systemd-resolved.service", "polkit.service"}) {
    ASSERT_TRUE(stopping.contains(unit)) << unit << "\n" << read();
    EXPECT_GT(stopping[unit], agentStopped) << unit;
  }
  EXPECT_EQ(warnings, "");
}

// The service user puts an agent of its own at the service's socket name
// (a listener it made, the service's socket moved aside): a root `kavri
// login --auth-key` is refused before anything is sent, and the key, never
// used, then enrols the host through the service's own agent.
TEST_F(ServiceSystemdTest, RootsAuthKeyGoesOnlyToTheServicesAgent) {
  ASSERT_NO_FATAL_FAILURE(BootHosts("a"));
  Machines& ms = *machines;
  Machine& a = M('a');
  ASSERT_NO_FATAL_FAILURE(ms.Install(a));
  const std::string run = "/run/kavri-agent";
  // A listener of the service user's that logs what it is sent and answers
  // every request with 204, as an agent that took the key would.
  const std::string fake =
      "nohup setpriv --reuid kavri --regid kavri --clear-groups perl -MIO::Socket::UNIX -e '"
      "my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $ARGV[0], Listen => 8) or die $!;"
      "open(my $log, \">>\", $ARGV[1]) or die $!; $log->autoflush(1);"
      "while (my $c = $s->accept) { my $n = sysread($c, my $buf, 65536);"
      "print $log \"got $n\\n\" if $n; print $c \"HTTP/1.1 204 No Content\\r\\nConnection: close\\r\\n\\r\\n\"; close "
      "$c }'"
      " " +
      run + "/other.sock " + run + "/fake.log </dev/null >/dev/null 2>&1 & echo $!";
  auto started = ms.Sh(a, fake);
  ASSERT_TRUE(started.ok()) << started.output;
  const std::string pid(base::TrimSpace(started.output));
  ASSERT_TRUE(Eventually([&] { return ms.Run(a, {"test", "-S", run + "/other.sock"}).ok(); })) << pid;
  auto swap = [&](const std::string& from, const std::string& to) {
    auto r = ms.Run(a, {"setpriv", "--reuid", "kavri", "--regid", "kavri", "--clear-groups", "mv", "-T", from, to});
    ASSERT_TRUE(r.ok()) << r.output;
  };
  ASSERT_NO_FATAL_FAILURE(swap(run + "/agent.sock", run + "/real.sock"));
  ASSERT_NO_FATAL_FAILURE(swap(run + "/other.sock", run + "/agent.sock"));

  const std::string key = mesh.CreateAuthKey();
  ASSERT_FALSE(key.empty());
  auto refused = ms.Kavri(a, {"login", "--auth-key", key}, 120s);
  EXPECT_FALSE(refused.ok()) << refused.output;
  EXPECT_TRUE(Contains(refused.output, "root 不采用它的回答")) << refused.output;
  EXPECT_FALSE(Contains(refused.output, "已登录")) << refused.output;
  EXPECT_EQ(ms.Run(a, {"cat", run + "/fake.log"}).output, "") << "the fake was sent something";

  // The service's socket back in its place: the same key enrols the host.
  ASSERT_NO_FATAL_FAILURE(swap(run + "/agent.sock", run + "/other.sock"));
  ASSERT_NO_FATAL_FAILURE(swap(run + "/real.sock", run + "/agent.sock"));
  auto login = ms.Kavri(a, {"login", "--auth-key", key}, 120s);
  EXPECT_TRUE(login.ok()) << login.output << ms.Journal(a);
  EXPECT_TRUE(Contains(login.output, "已登录")) << login.output;
  EXPECT_EQ(ms.Run(a, {"cat", run + "/fake.log"}).output, "");
  (void)ms.Run(a, {"kill", pid});
}

}  // namespace
}  // namespace kavri::systemdtest
