// The installer and the service on a booted systemd host: what the install
// makes and the uninstall removes, the service controls of the tool, the
// logins that restart the service, and two machines reaching each other.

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

TEST_F(ServiceSystemdTest, InstallThenUninstallLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(BootHosts("a"));
  Machines& ms = *machines;
  Machine& m = M('a');
  const std::string before = Footprint(ms, m);

  // The install as a user runs it: the unit rendered for the server,
  // enabled and started under its own user, the upgrade watch, the
  // polkit rule and the uninstaller.
  auto r = ms.Run(m, {"/opt/kavri/deploy/agent/install-linux.sh", "--from", "/opt/kavri/bin", "--coord", ms.CoordURL()},
                  120s);
  ASSERT_TRUE(r.ok()) << r.output;
  ASSERT_NO_FATAL_FAILURE(ms.WaitServing(m));
  EXPECT_EQ(ms.Run(m, {"cat", "/etc/systemd/system/kavri-agent.service"}).output, RenderedUnit(ms.CoordURL(), ""));
  for (const char* unit : {"kavri-agent.service", "kavri-agent-upgrade.path"}) {
    EXPECT_EQ(base::TrimSpace(ms.Run(m, {"systemctl", "is-active", unit}).output), "active") << unit;
    EXPECT_EQ(base::TrimSpace(ms.Run(m, {"systemctl", "is-enabled", unit}).output), "enabled") << unit;
  }
  const std::string pid = MainPID(ms, m);
  EXPECT_EQ(base::TrimSpace(ms.Run(m, {"stat", "-c", "%U:%G", "/proc/" + pid}).output), "kavri:kavri");
  EXPECT_EQ(base::TrimSpace(ms.Run(m, {"stat", "-c", "%U %a", "/var/lib/kavri-agent"}).output), "kavri 700");
  for (const char* f :
       {"/usr/local/bin/kavri-agent", "/usr/local/bin/kavri", "/usr/local/share/kavri/uninstall-linux.sh",
        "/etc/polkit-1/rules.d/50-kavri-agent.rules", "/etc/systemd/system/kavri-agent-upgrade.service"})
    EXPECT_TRUE(ms.Run(m, {"test", "-f", f}).ok()) << f;
  EXPECT_NE(ms.Kavri(m, {"status"}).output.find("logged in:  no"), std::string::npos) << ms.Kavri(m, {"status"}).output;

  // The uninstall keeps the agent's state unless asked; everything else
  // the install made is gone.
  auto u = ms.Run(m, {"/usr/local/share/kavri/uninstall-linux.sh"});
  ASSERT_TRUE(u.ok()) << u.output;
  EXPECT_TRUE(ms.Run(m, {"test", "-d", "/var/lib/kavri-agent"}).ok());
  ASSERT_TRUE(ms.Run(m, {"rm", "-rf", "/var/lib/kavri-agent"}).ok());
  EXPECT_EQ(Footprint(ms, m), before);

  // --purge takes the state too.
  r = ms.Run(m, {"/opt/kavri/deploy/agent/install-linux.sh", "--from", "/opt/kavri/bin", "--coord", ms.CoordURL()},
             120s);
  ASSERT_TRUE(r.ok()) << r.output;
  u = ms.Run(m, {"/usr/local/share/kavri/uninstall-linux.sh", "--purge"});
  ASSERT_TRUE(u.ok()) << u.output;
  EXPECT_EQ(Footprint(ms, m), before);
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
