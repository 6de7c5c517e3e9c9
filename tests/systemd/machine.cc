/*
 * Boots full systemd machines with systemd-nspawn, one per mesh host, and drives an installed
 * agent inside them through nsenter. Building a Machines unpacks one shared root tree and fills a
 * staging directory that every machine sees read-only at /opt/kavri. Boot must come before any
 * command, because commands enter the namespaces of the init pid that Boot records; then an
 * install, a login and the status waits build on each other. Failures are gtest assertions, so
 * callers check for fatal failures after each step, and the waits poll the agent's own status
 * output. The fixture at the end ties mesh, hosts and machines together in that order.
 */
#include "tests/systemd/machine.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/netns_testutil.h"
#include "internal/base/text.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::systemdtest {

namespace fs = std::filesystem;
using base::testutil::RunCmd;
using e2e::Eventually;
using e2e::Mark;

namespace {

constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Boot makes a cgroup named after the machine under both of these, and RemoveCgroups takes them
// away again, so the two must work from the same list.
constexpr const char* kHierarchies[] = {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"};

// A file that cannot be opened gives an empty string rather than an error; Boot relies on this
// while it polls /proc.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Adds single spaces and no quoting. The result is read by sh in Boot and by systemd in ExecStart,
// so each word must be free of spaces and special characters.
std::string Join(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// ASSERT returns only from this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
// stop as well. The copy ends up with mode 0755 whatever the source had.
void CopyExecutable(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << from << " -> " << to << ": " << ec.message();
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec);
}

// The cgroup directories of a machine, deepest first, then the machine's own.
void RemoveCgroups(const std::string& name) {
  for (const char* h : kHierarchies) {
    const fs::path top = fs::path(h) / name;
    std::error_code ec;
    if (!fs::exists(top, ec)) continue;
    std::vector<fs::path> dirs;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec)) dirs.push_back(it->path());
    }
    // A directory's path is always longer than its parent's, so sorting by length puts children
    // first: name/a/b goes before name/a. rmdir needs that order, as it refuses a cgroup that
    // still has child cgroups.
    std::sort(dirs.begin(), dirs.end(),
              [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
    // Plain rmdir is used because the control files in a cgroup cannot be unlinked one by one. It
    // fails while processes remain inside, which is why the destructor powers machines off first.
    for (const auto& d : dirs) ::rmdir(d.c_str());
    ::rmdir(top.c_str());
  }
}

}  // namespace

Machines::Machines(Mesh& mesh) : mesh_(mesh) {
  // ASSERT macros need a function returning void, which a constructor is not, so the work sits in
  // a lambda. A failure leaves the object constructed but incomplete; BootHosts checks
  // HasFatalFailure right after.
  [&] {
    auto made = RunCmd({"bash", KAVRI_SOURCE_DIR "/tests/systemd/make-root.sh"}, 900s);
    ASSERT_TRUE(made.ok()) << "make-root.sh: " << made.err.text() << "\n" << made.output;
    std::string archive = made.output;
    // The archive path is the last line of the script's output. Searching from size - 2 skips the
    // final newline: for "log\n/x.zst\n", 11 characters long, the search starts at 9, finds the
    // newline at 3 and keeps "/x.zst\n", which the loop then trims. With a single line nothing is
    // found, and npos + 1 wraps to 0, keeping the whole text.
    archive = archive.substr(archive.find_last_of('\n', archive.size() - 2) + 1);
    while (!archive.empty() && archive.back() == '\n') archive.pop_back();
    std::string tmpl = "/tmp/ksd" + std::to_string(getpid()) + ".XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Taken only after mkdtemp has replaced the X characters in place. Until here dir_ is empty,
    // which tells the destructor there is nothing to delete.
    dir_ = tmpl;
    // mkdtemp creates the directory with mode 0700. This makes it 0711, so other users can pass
    // through to paths below it but cannot list it.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    root_ = dir_ + "/root";
    stage_ = dir_ + "/stage";
    fs::create_directories(root_);
    fs::create_directories(stage_ + "/bin");
    auto unpack = RunCmd({"tar", "--zstd", "-xf", archive, "-C", root_}, 120s);
    ASSERT_TRUE(unpack.ok()) << "unpack " << archive << ": " << unpack.output;
    ASSERT_NO_FATAL_FAILURE(CopyExecutable(KAVRI_AGENT_BINARY, stage_ + "/bin/kavri-agent"));
    ASSERT_NO_FATAL_FAILURE(CopyExecutable(KAVRI_CLI_BINARY, stage_ + "/bin/kavri"));
    std::error_code ec;
    fs::copy(KAVRI_SOURCE_DIR "/deploy", stage_ + "/deploy", fs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << "copy deploy: " << ec.message();
    if (!mesh_.CAFile().empty()) {
      fs::copy_file(mesh_.CAFile(), stage_ + "/coord-ca.pem", ec);
      ASSERT_FALSE(ec) << "copy the CA: " << ec.message();
    }
  }();
}

// The order matters: nspawn must be gone before its cgroups can be removed and before the root
// tree it runs from is deleted. Setting KAVRI_E2E_KEEP to anything, even an empty value, keeps the
// directory with its consoles and journals.
Machines::~Machines() {
  for (auto& m : machines_) PowerOff(*m);
  for (auto& m : machines_) RemoveCgroups(m->name);
  if (!dir_.empty() && !getenv("KAVRI_E2E_KEEP")) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Returns a reference even when booting failed, so the caller must check HasFatalFailure before
// using the machine.
Machine& Machines::Boot(Host& h) {
  static int counter = 0;
  auto m = std::make_unique<Machine>();
  m->host = &h;
  // The static counter keeps names distinct across all Machines objects in the process, and the
  // pid across processes. Pid 4711, first boot, letter a gives "ks47110a".
  m->name = fmt::format("ks{}{}{}", getpid(), counter++, h.letter);
  m->console = dir_ + "/" + m->name + ".console";
  m->journal = dir_ + "/" + m->name + ".journal";
  Machine& ref = *m;
  // Registered before anything starts, so the destructor cleans up after a failed boot too. The
  // unique_ptr keeps the Machine at one address, so ref and the pointers held by the fixture stay
  // good as more are added.
  machines_.push_back(std::move(m));

  [&] {
    // nspawn makes its payload and supervisor cgroups where it stands, so
    // it starts in a cgroup of the machine's own name in both hierarchies.
    std::error_code ec;
    fs::create_directories(ref.journal, ec);
    ASSERT_FALSE(ec) << ref.journal << ": " << ec.message();
    std::string enter;
    for (const char* hier : kHierarchies) {
      const std::string cg = std::string(hier) + "/" + ref.name;
      fs::create_directories(cg);
      // The shell moves itself into each cgroup, and nspawn inherits the place through exec. The
      // && chain stops the launch if either move fails.
      enter += fmt::format("echo $$ > {}/cgroup.procs && ", cg);
    }
    // The leading exec makes nspawn take over the shell's pid, so the pid from StartDetached is
    // nspawn's own, as PowerOff and the children lookup need. All machines share root_; the
    // volatile overlay sends their writes to memory, so none changes the tree for another. The
    // journal is bound from outside and therefore outlives the machine.
    const std::string nspawn = Join({
        "exec systemd-nspawn",
        "--quiet",
        "--boot",
        "--directory=" + root_,
        "--volatile=overlay",
        "--register=no",
        "--keep-unit",
        "--machine=" + ref.name,
        "--hostname=" + h.hostname,
        "--system-call-filter=bpf",
        "--network-namespace-path=/var/run/netns/" + h.ns,
        "--capability=CAP_NET_ADMIN",
        "--resolv-conf=off",
        "--timezone=off",
        "--link-journal=no",
        "--console=passive",
        "--bind-ro=" + stage_ + ":/opt/kavri",
        "--bind=" + ref.journal + ":/var/log/journal",
    });
    base::DetachedOptions o;
    // Asks nspawn to give the machine the unified cgroup hierarchy.
    o.env = {"SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1"};
    o.output_path = ref.console;
    auto pid = base::StartDetached("sh", {"-c", enter + nspawn}, o);
    ASSERT_TRUE(pid.has_value()) << pid.error().text();
    ref.nspawn = *pid;
    Mark("booting " + ref.name + " for " + h.hostname);
    // nspawn's child becomes the machine's init; its manager answers once
    // its private bus is up.
    ASSERT_TRUE(Eventually(
        [&] {
          // The kernel lists child pids here separated by spaces, and the list is empty until
          // nspawn has forked. stoi stops at the first space, so "4242 " gives 4242, a pid as seen
          // from the test's side, which nsenter needs.
          const std::string kids = ReadFile(fmt::format("/proc/{}/task/{}/children", ref.nspawn, ref.nspawn));
          if (kids.empty()) return false;
          ref.leader = std::stoi(kids);
          return Run(ref, {"systemctl", "show", "-p", "Version", "--value"}, 10s).ok();
        },
        60s))
        << "no systemd in " << ref.name << "\n"
        << ReadFile(ref.console);
    // With --wait this blocks until startup has finished. The text is compared because a boot with
    // a failed unit reports "degraded", which must fail the test too.
    auto up = Run(ref, {"systemctl", "is-system-running", "--wait"}, 90s);
    ASSERT_EQ(base::TrimSpace(up.output), "running")
        << ref.name << ": " << up.output << Run(ref, {"systemctl", "--failed", "--no-pager"}).output
        << ReadFile(ref.console);
    Mark(ref.name + " running");
  }();
  return ref;
}

void Machines::PowerOff(Machine& m) {
  // Makes a second call harmless, and keeps kill away from 0 and -1, which would signal whole sets
  // of processes instead of one.
  if (m.nspawn <= 0) return;
  // SIGTERM asks nspawn to halt the machine; a second signal or SIGKILL of
  // nspawn ends it at once.
  kill(m.nspawn, SIGTERM);
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!base::ReapDetached(m.nspawn)) {
    if (std::chrono::steady_clock::now() > end) {
      kill(m.nspawn, SIGKILL);
      // Only the SIGKILL path waits here; in the normal path ReapDetached has already collected
      // the exit status.
      waitpid(m.nspawn, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  m.nspawn = -1;
  m.leader = -1;
}

// Enters all namespaces of the machine's init, then clears the test's environment so that only the
// three variables given here reach the command. No shell is involved, so the arguments need no
// quoting. The leader must have been set by Boot.
base::CommandResult Machines::Run(const Machine& m, std::vector<std::string> argv, base::Duration timeout) {
  argv.insert(argv.begin(),
              {"nsenter", "-t", std::to_string(m.leader), "-a", "env", "-i", kPath, "HOME=/root", "LANG=C.UTF-8"});
  return RunCmd(argv, timeout);
}

base::CommandResult Machines::Kavri(const Machine& m, std::vector<std::string> args, base::Duration timeout) {
  args.insert(args.begin(), "kavri");
  return Run(m, std::move(args), timeout);
}

// Shared by the drop-in and the installer route, so an agent gets the same test settings whichever
// way it was installed.
std::vector<std::string> Machines::testFlags(const Machine& m) const {
  return {"--stun=" + mesh_.stun->Address(), "--hostname=" + m.host->hostname, "--metrics-addr="};
}

// The empty ExecStart= clears the command inherited from the unit; without it systemd would see
// two commands and refuse them for an ordinary service. The caller's flags come last.
std::string Machines::dropIn(const Machine& m, const std::vector<std::string>& flags) const {
  std::vector<std::string> argv = {"/usr/local/bin/kavri-agent",
                                   "--coord=" + mesh_.CoordURL(),
                                   "--socket=/run/kavri-agent/agent.sock",
                                   "--state-file=/var/lib/kavri-agent/state.json",
                                   "--real-tun",
                                   "--auto-up"};
  const std::vector<std::string> test = testFlags(m);
  argv.insert(argv.end(), test.begin(), test.end());
  if (!mesh_.CAFile().empty()) argv.push_back("--coord-ca=/usr/local/share/kavri/coord-ca.crt");
  argv.insert(argv.end(), flags.begin(), flags.end());
  return "# Test flags; the unit itself stays as the installer rendered it.\n[Service]\nExecStart=\nExecStart=" +
         Join(argv) + "\n";
}

// The file is written to the staging directory outside and copied from its read-only view inside.
// The name carries the machine's because staging is shared. The temporary stream closes at the end
// of its statement, so the content is complete before cp runs, and daemon-reload makes systemd
// read it.
void Machines::writeDropIn(Machine& m, const std::vector<std::string>& flags) {
  const std::string file = stage_ + "/" + m.name + ".conf";
  std::ofstream(file) << dropIn(m, flags);
  auto r = Sh(m, "mkdir -p /etc/systemd/system/kavri-agent.service.d && cp /opt/kavri/" + m.name +
                     ".conf /etc/systemd/system/kavri-agent.service.d/test.conf && systemctl daemon-reload");
  ASSERT_TRUE(r.ok()) << r.output;
}

// Uses --no-start so that the drop-in is in place before the agent's first start; otherwise that
// start would run without the test flags.
void Machines::Install(Machine& m, const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {"/opt/kavri/deploy/agent/install-linux.sh",
                                   "--from",
                                   "/opt/kavri/bin",
                                   "--coord",
                                   mesh_.CoordURL(),
                                   "--no-start"};
  if (!mesh_.CAFile().empty()) argv.insert(argv.end(), {"--coord-ca", "/opt/kavri/coord-ca.pem"});
  auto r = Run(m, argv, 120s);
  ASSERT_TRUE(r.ok()) << "install-linux.sh: " << r.err.text() << "\n" << r.output;
  Mark(m.host->hostname + " installed");
  ASSERT_NO_FATAL_FAILURE(writeDropIn(m, flags));
  auto start = Run(m, {"systemctl", "start", "kavri-agent"});
  ASSERT_TRUE(start.ok()) << start.output << Journal(m);
  ASSERT_NO_FATAL_FAILURE(WaitServing(m));
  Mark(m.host->hostname + " serving");
}

// An empty coord selects the mesh's own URL. What follows "--" is the agent's flags, test flags
// first, so this route needs no drop-in.
std::vector<std::string> Machines::InstallerArgv(const Machine& m, const std::vector<std::string>& flags,
                                                 const std::string& coord) const {
  std::vector<std::string> argv = {"/opt/kavri/deploy/agent/install-linux.sh", "--from", "/opt/kavri/bin", "--coord",
                                   coord.empty() ? mesh_.CoordURL() : coord};
  if (!mesh_.CAFile().empty()) argv.insert(argv.end(), {"--coord-ca", "/opt/kavri/coord-ca.pem"});
  argv.push_back("--");
  const std::vector<std::string> test = testFlags(m);
  argv.insert(argv.end(), test.begin(), test.end());
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}

// Unlike Install, it starts nothing itself: the installer runs without --no-start, and WaitServing
// then expects a live agent.
void Machines::InstallWithFlags(Machine& m, const std::vector<std::string>& flags) {
  auto r = Run(m, InstallerArgv(m, flags), 180s);
  ASSERT_TRUE(r.ok()) << "install-linux.sh: " << r.err.text() << "\n" << r.output << Journal(m);
  ASSERT_NE(r.output.find("next: kavri login"), std::string::npos) << r.output;
  ASSERT_NO_FATAL_FAILURE(WaitServing(m));
  Mark(m.host->hostname + " installed and serving");
}

// The kernel separates the arguments in cmdline with NUL bytes, so they are turned into spaces;
// the text also ends with one.
std::string Machines::AgentCommandLine(const Machine& m) {
  return Sh(m, "tr '\\0' ' ' </proc/$(systemctl show -p MainPID --value kavri-agent)/cmdline").output;
}

// The drop-in is rewritten whole, so flags from an earlier call are gone unless passed again.
void Machines::SetFlags(Machine& m, const std::vector<std::string>& flags) {
  ASSERT_NO_FATAL_FAILURE(writeDropIn(m, flags));
  auto r = Run(m, {"systemctl", "restart", "kavri-agent"});
  ASSERT_TRUE(r.ok()) << r.output << Journal(m);
  ASSERT_NO_FATAL_FAILURE(WaitServing(m));
}

// The exit status of "kavri status" is the probe. Success means only that the local API answers,
// not that the VPN is up; WaitUp checks that.
void Machines::WaitServing(const Machine& m, base::Duration limit) {
  ASSERT_TRUE(Eventually([&] { return Kavri(m, {"status"}, 10s).ok(); }, limit))
      << m.host->hostname << " never served its local API\n"
      << Kavri(m, {"status"}).output << Journal(m);
}

void Machines::LoginAndUp(Machine& m) {
  auto login =
      Kavri(m, {"login", std::string("-email=") + e2e::kEmail, std::string("-password=") + e2e::kPassword}, 120s);
  ASSERT_TRUE(login.ok()) << m.host->hostname << " login: " << login.output << Journal(m);
  ASSERT_NO_FATAL_FAILURE(WaitServing(m));
  Mark(m.host->hostname + " logged in");
  ASSERT_NO_FATAL_FAILURE(CycleUp(m));
}

void Machines::CycleUp(Machine& m) {
  // The unit's auto-up brings a logged-in agent up after each start; then
  // down and up by hand, as a user would.
  ASSERT_NO_FATAL_FAILURE(WaitUp(m));
  Mark(m.host->hostname + " up by itself");
  auto down = Kavri(m, {"down"}, 60s);
  ASSERT_TRUE(down.ok()) << m.host->hostname << " down: " << down.output << Journal(m);
  // Matches the status text exactly, spacing included, so a change to that layout must be made
  // here and in WaitUp together.
  ASSERT_TRUE(Eventually([&] { return Kavri(m, {"status"}).output.find("VPN up:     no") != std::string::npos; }))
      << Kavri(m, {"status"}).output;
  auto up = Kavri(m, {"up"}, 60s);
  ASSERT_TRUE(up.ok()) << m.host->hostname << " up: " << up.output << Journal(m);
  ASSERT_NO_FATAL_FAILURE(WaitUp(m));
}

// Waits for both the up state and an address, then stores the address in the host's overlay field.
// status lives outside the lambda so that the last answer is there for the message and the
// parsing.
void Machines::WaitUp(Machine& m) {
  std::string status;
  ASSERT_TRUE(Eventually([&] {
    status = Kavri(m, {"status"}, 20s).output;
    return status.find("VPN up:     yes") != std::string::npos && status.find("virtual IP: ") != std::string::npos;
  })) << m.host->hostname
      << "\n"
      << status << Journal(m);
  const size_t at = status.find("virtual IP: ") + std::string("virtual IP: ").size();
  m.host->overlay = status.substr(at, status.find('\n', at) - at);
}

namespace {
constexpr std::string_view kHelper = "kavri-agent-upgrade.service";

// Returns the whole "key=value" line, not just the value, so callers compare against strings such
// as "ActiveState=failed". A missing key gives an empty string.
std::string Line(const std::string& shown, const std::string& key) {
  const size_t at = shown.find(key + "=");
  return at == std::string::npos ? std::string() : shown.substr(at, shown.find('\n', at) - at);
}
}  // namespace

// systemd assigns a new invocation ID at each start of a unit. Take this before triggering an
// upgrade and hand it to HelperRunEnded as before.
std::string Machines::HelperInvocation(const Machine& m) {
  return Line(Run(m, {"systemctl", "show", "-p", "InvocationID", std::string(kHelper)}).output, "InvocationID");
}

std::string Machines::HelperRunEnded(const Machine& m, const std::string& before) {
  std::string shown;
  EXPECT_TRUE(Eventually(
      [&] {
        shown =
            Run(m, {"systemctl", "show", "-p", "InvocationID,ActiveState,ExecMainStatus", std::string(kHelper)}).output;
        const std::string state = Line(shown, "ActiveState");
        // Both tests are needed: the state alone would match a helper that has not started yet,
        // and the new ID alone would match one still running.
        return Line(shown, "InvocationID") != before &&
               (state == "ActiveState=inactive" || state == "ActiveState=failed");
      },
      600s))
      << shown << HelperJournal(m) << Journal(m);
  // Reached after a timeout as well, since EXPECT does not return; the caller then gets the last
  // properties seen.
  return shown;
}

std::string Machines::HelperJournal(const Machine& m) {
  return Run(m, {"journalctl", "--no-pager", "-q", "-o", "cat", "-u", std::string(kHelper)}).output;
}

std::string Machines::Journal(const Machine& m) {
  return "--- journal of kavri-agent on " + m.host->hostname + "\n" +
         Run(m, {"journalctl", "--no-pager", "-q", "-u", "kavri-agent", "-n", "50"}).output +
         "--- the agent's log on " + m.host->hostname + "\n" +
         Sh(m, "tail -n 150 /var/lib/kavri-agent/logs/agent.log 2>/dev/null").output;
}

std::string Machines::Logs(const Machine& m) {
  // The pattern also matches names with a suffix after .log, such as agent.log.1, so more than the
  // current log is returned.
  return Sh(m, "cat /var/lib/kavri-agent/logs/*.log* 2>/dev/null").output;
}

// Goes through the upgrade code's own template and renderer, so the result follows any change made
// there.
std::string RenderedUnit(const std::string& coord, const std::string& ca) {
  return upgrade::renderUnit(upgrade::kUnitTemplate, coord, ca);
}

void SystemdTest::BootInstalledWithReleases(const std::string& releaseDir) {
  MeshOptions options;
  options.tls = true;
  options.releaseDir = releaseDir;
  ASSERT_NO_FATAL_FAILURE(BootHosts("a", options));
  ASSERT_NO_FATAL_FAILURE(machines->InstallWithFlags(M('a')));
  ASSERT_NO_FATAL_FAILURE(machines->LoginAndUp(M('a')));
}

// prepare runs once the mesh and its hosts exist but before Machines stages files and boots.
// Machines must come after mesh.Start because its constructor reads the CA file. Steps that return
// a value are followed by HasFatalFailure, as their own assertions cannot stop this function.
void SystemdTest::BootHosts(const std::string& letters, const MeshOptions& options,
                            const std::function<void()>& prepare) {
  ASSERT_NO_FATAL_FAILURE(mesh.Start(options));
  for (char l : letters) {
    hosts_[l] = &mesh.AddHost(l);
    ASSERT_FALSE(HasFatalFailure());
  }
  if (prepare) {
    ASSERT_NO_FATAL_FAILURE(prepare());
  }
  machines = std::make_unique<Machines>(mesh);
  ASSERT_FALSE(HasFatalFailure());
  for (char l : letters) {
    booted_[l] = &machines->Boot(*hosts_[l]);
    ASSERT_FALSE(HasFatalFailure());
  }
}

// at() throws for a letter that BootHosts was not given, rather than adding a null entry.
Host& SystemdTest::H(char letter) { return *hosts_.at(letter); }
Machine& SystemdTest::M(char letter) { return *booted_.at(letter); }

// Queues the action, then asks for the result under the same id, letting the server hold the
// request for up to 60 seconds. The id goes unescaped into JSON and a URL, so use plain
// characters. Without a device the answer is empty.
std::string SystemdTest::TriggerUpgrade(char letter, const std::string& id) {
  auto dev = mesh.Device(H(letter));
  EXPECT_TRUE(dev.has_value());
  if (!dev) return "";
  auto queued = mesh.AdminCall("POST", "/v1/admin/devices/" + dev->ID + "/diag",
                               R"({"id":")" + id + R"(","action":"trigger_upgrade"})");
  EXPECT_TRUE(queued.ok()) << queued.output;
  auto answer = mesh.AdminCall("GET", "/v1/admin/devices/" + dev->ID + "/diag-results?requestId=" + id + "&wait=60s");
  EXPECT_TRUE(answer.ok()) << answer.output << machines->Journal(M(letter));
  return answer.output;
}

std::string Bumped(int plus) {
  std::ifstream in(KAVRI_SOURCE_DIR "/VERSION");
  std::string numbers;
  std::getline(in, numbers);
  numbers = std::string(base::TrimSpace(numbers));
  const size_t dot = numbers.rfind('.');
  // Only the last component changes, as a number: "1.4.9" with plus 1 gives "1.4.10". With no dot,
  // npos + 1 wraps to 0 and the whole text is the number.
  return numbers.substr(0, dot + 1) + std::to_string(std::stoi(numbers.substr(dot + 1)) + plus);
}

}  // namespace kavri::systemdtest
