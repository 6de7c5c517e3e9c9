// Booted machines for the scenarios that need a real systemd: each host of
// an e2e Mesh boots a minimal Debian 12 with `systemd-nspawn -b` inside its
// network namespace, so systemd, systemd-resolved, D-Bus and polkitd run as
// on a normal host. The root comes from tests/systemd/make-root.sh (made
// once, then cached) and is shared read-only: every boot starts clean on a
// tmpfs overlay. The agent is installed through deploy/agent/install-linux.sh
// from this build, and test-only flags go in a drop-in beside the unit.
//
// Each machine is powered off and its cgroups removed when the Machines go,
// also after a failed step; names carry the process id.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/mesh.h"

namespace kavri::systemdtest {

using e2e::Host;
using e2e::Mesh;
using e2e::MeshOptions;
using namespace std::chrono_literals;

// This tree's version (from VERSION) with `plus` added to its last number:
// Bumped(0) is the version the programs under test carry.
std::string Bumped(int plus);

struct Machine {
  Host* host = nullptr;
  std::string name;  // the machine's and its cgroups' name
  pid_t nspawn = -1;
  pid_t leader = -1;    // the machine's init
  std::string console;  // nspawn's output
  // The machine's persistent journal, kept on the host so that it can be
  // read whole after the machine has ended.
  std::string journal;
};

class Machines {
 public:
  // Unpacks the cached root (making it first if needed) and stages the
  // programs and deploy/agent for the machines.
  explicit Machines(Mesh& mesh);
  ~Machines();
  Machines(const Machines&) = delete;
  Machines& operator=(const Machines&) = delete;

  // Boots a machine in the host's namespace and waits until systemd says
  // it is running. Reports through gtest.
  Machine& Boot(Host& h);
  // Powers the machine off and waits for it.
  void PowerOff(Machine& m);

  // A command inside the machine as root, with a clean environment.
  base::CommandResult Run(const Machine& m, std::vector<std::string> argv, base::Duration timeout = 60s);
  // A shell command line inside the machine.
  base::CommandResult Sh(const Machine& m, const std::string& script, base::Duration timeout = 60s) {
    return Run(m, {"sh", "-c", script}, timeout);
  }
  // kavri args... inside the machine (the socket the unit names).
  base::CommandResult Kavri(const Machine& m, std::vector<std::string> args, base::Duration timeout = 60s);

  // install-linux.sh from this build without starting the agent (with the
  // server's CA when it serves HTTPS), then a drop-in with the test flags
  // (the unit's own flags, --stun, --hostname, no metrics listener, and
  // `flags`), then the start; waits until the agent serves its local API.
  void Install(Machine& m, const std::vector<std::string>& flags = {});
  // install-linux.sh's command line for this build, as an operator gives
  // it: the server (the dev server's unless `coord` names another), its CA
  // when it serves HTTPS, and after "--" the test flags (--stun, --hostname,
  // no metrics listener) and `flags`, which the installer keeps in its own
  // drop-in.
  std::vector<std::string> InstallerArgv(const Machine& m, const std::vector<std::string>& flags = {},
                                         const std::string& coord = "") const;
  // Runs that command line: no test drop-in, the installer starts the agent
  // and waits until it serves.
  void InstallWithFlags(Machine& m, const std::vector<std::string>& flags = {});
  // The running agent's command line, its words joined by blanks.
  std::string AgentCommandLine(const Machine& m);
  // Rewrites the test drop-in with other extra flags and restarts.
  void SetFlags(Machine& m, const std::vector<std::string>& flags);
  // Waits until `kavri status` answers.
  void WaitServing(const Machine& m, base::Duration limit = 60s);
  // kavri login with the account's e-mail and password, then CycleUp.
  void LoginAndUp(Machine& m);
  // Waits until the unit's auto-up brought the agent up, then kavri down
  // and kavri up; the overlay address, once the status shows it, is kept
  // in the host.
  void CycleUp(Machine& m);
  void WaitUp(Machine& m);

  // The root upgrade service (kavri-agent-upgrade.service): the
  // "InvocationID=..." line of its last run, empty before any.
  std::string HelperInvocation(const Machine& m);
  // Waits until a run other than `before` has ended (inactive or failed,
  // past its stop steps); its InvocationID, ActiveState and ExecMainStatus
  // lines. Reports through gtest when none does within 10 minutes.
  std::string HelperRunEnded(const Machine& m, const std::string& before);
  // That service's journal.
  std::string HelperJournal(const Machine& m);

  // The agent's journal and its log file.
  std::string Journal(const Machine& m);
  std::string Logs(const Machine& m);
  // The dev server's URL as the machines reach it.
  std::string CoordURL() const { return mesh_.CoordURL(); }
  // Files staged here are visible in the machines under /opt/kavri.
  std::string StageDir() const { return stage_; }

 private:
  std::vector<std::string> testFlags(const Machine& m) const;
  std::string dropIn(const Machine& m, const std::vector<std::string>& flags) const;
  void writeDropIn(Machine& m, const std::vector<std::string>& flags);

  Mesh& mesh_;
  std::string dir_;    // scratch: root/ and stage/
  std::string root_;   // the unpacked root
  std::string stage_;  // bound read-only at /opt/kavri
  std::vector<std::unique_ptr<Machine>> machines_;
};

// The unit the installer renders from deploy/agent/kavri-agent.service for
// a server and CA file ("" for none), as the upgrade renders it.
std::string RenderedUnit(const std::string& coord, const std::string& ca);

// The frame of every scenario: a started mesh with one host per letter and
// one booted machine per host. Members go in reverse order: the machines
// are powered off before the mesh removes their namespaces.
class SystemdTest : public ::testing::Test {
 protected:
  // Starts the mesh with `options` and a host for each letter, runs
  // `prepare` (which may wire the hosts' namespaces), then boots a machine
  // for each host, in order. Check with ASSERT_NO_FATAL_FAILURE.
  void BootHosts(const std::string& letters, const MeshOptions& options = {},
                 const std::function<void()>& prepare = {});
  // Boots host a on a mesh with TLS that serves the releases in
  // releaseDir (upgrades fetch them over HTTPS only), installs the agent as
  // the installer does and logs it in. Check with ASSERT_NO_FATAL_FAILURE.
  void BootInstalledWithReleases(const std::string& releaseDir);
  Host& H(char letter);
  Machine& M(char letter);
  // The coordination server asks the agent of host `letter` to upgrade
  // (control action "trigger_upgrade", request `id`); the agent's answer.
  // Reports through gtest when it does not come within 60 s.
  std::string TriggerUpgrade(char letter, const std::string& id);

  Mesh mesh;
  std::unique_ptr<Machines> machines;

 private:
  std::map<char, Host*> hosts_;
  std::map<char, Machine*> booted_;
};

}  // namespace kavri::systemdtest
