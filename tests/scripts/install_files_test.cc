// deploy/agent/install-files, the one list of the install's files, against
// its three readers: the build, which embeds each file (what an upgrade
// writes), and the installer and the uninstaller, which read it themselves.
// The installer's staging and the whole uninstaller run as root in a mount
// and network namespace of their own, where the host's places (/etc,
// /usr/local, /var/lib, /run, /tmp) are empty scratch file systems, on the
// list as it stands and on the list with files added, so a file added to
// the list but not installed, not removed or not embedded fails here.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/upgrade/upgrade.h"
#include "tests/scripts/script_testutil.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kDeploy = KAVRI_SOURCE_DIR "/deploy/agent";

struct Entry {
  std::string name, dest, mode, kind;
  bool operator==(const Entry&) const = default;
};

// The list's lines as the build reads them: four words each, comments and
// blank lines left out.
std::vector<Entry> Parse(const std::string& text) {
  std::vector<Entry> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Entry e;
    if (!(words >> e.name) || e.name.starts_with('#')) continue;
    words >> e.dest >> e.mode >> e.kind;
    out.push_back(e);
  }
  return out;
}

std::string Read(const std::string& path) {
  auto r = base::ReadFile(path);
  EXPECT_TRUE(r) << path << ": " << r.error().text();
  return r ? *r : std::string();
}

using scripttest::Bash;
using scripttest::Functions;

const std::vector<std::string> kScripts = {kDeploy + "/install-linux.sh", kDeploy + "/uninstall-linux.sh"};

// The build embeds every file of the list, in its order, with its place,
// mode and kind, byte for byte; and both scripts read the list as the build
// does.
TEST(InstallFilesTest, TheBuildAndBothScriptsReadTheSameList) {
  const std::vector<Entry> list = Parse(Read(kDeploy + "/install-files"));
  ASSERT_GE(list.size(), 5u);
  const std::vector<upgrade::InstallFile> embedded = upgrade::ReleaseInstallFiles();
  ASSERT_EQ(embedded.size(), list.size()) << "a file of the list is not embedded (or one embedded is not listed)";
  for (size_t i = 0; i < list.size(); i++) {
    const Entry& e = list[i];
    const upgrade::InstallFile& f = embedded[i];
    EXPECT_EQ(f.path, e.dest);
    EXPECT_EQ(f.mode, std::stoul(e.mode, nullptr, 8)) << e.dest;
    EXPECT_EQ(f.unit, e.kind == "unit") << e.dest;
    EXPECT_EQ(f.backup, e.kind == "wrapper") << e.dest;
    EXPECT_EQ(f.text, Read(kDeploy + "/" + e.name)) << e.dest;
  }
  // An upgrade writes the helper's units before the rest.
  EXPECT_TRUE(embedded[0].unit && embedded[1].unit);

  // The uninstaller runs alone (installed, or downloaded by an upgrade), so
  // it carries its own copy of the installer's reading of the list: the
  // same, letter for letter.
  const std::vector<std::string> shared = {"read_install_files", "remove_left_staged"};
  EXPECT_EQ(Functions(kScripts[0], shared), Functions(kScripts[1], shared));

  std::string want;
  for (const Entry& e : list) want += e.name + " " + e.dest + " " + e.mode + " " + e.kind + "\n";
  for (const std::string& script : kScripts) {
    auto r = Bash("prog=t\n" + Functions(script, {"read_install_files"}) + "read_install_files \"$1\"",
                  {kDeploy + "/install-files"});
    ASSERT_TRUE(r.ok()) << script << ": " << r.err.text() << r.output;
    EXPECT_EQ(r.output, want) << script;
  }
}

// A line that is not NAME DESTINATION MODE KIND, or that gives a name or a
// place twice, stops both scripts before they act on any of the list.
TEST(InstallFilesTest, BothScriptsRefuseALineOutOfForm) {
  struct Case {
    std::string lines;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"# a comment\n\nkavri-up /usr/local/bin/kavri-up 0755 wrapper\n", true},
      {"a.conf /etc/kavri/a.conf 0600 file", true},  // no line break at the end
      {"kavri-up /usr/local/bin/kavri-up 0755\n", false},
      {"kavri-up /usr/local/bin/kavri-up 0755 wrapper extra\n", false},
      {"kavri-up usr/local/bin/kavri-up 0755 file\n", false},
      {"kavri-up /usr/local/../bin/kavri-up 0755 file\n", false},
      {"kavri-up /usr/local/./bin/kavri-up 0755 file\n", false},
      {"kavri-up /usr/local//bin/kavri-up 0755 file\n", false},
      {"kavri-up /usr/local/bin/ 0755 file\n", false},
      {"kavri-up /usr/local/bin/kavri up 0755 file\n", false},
      {"kavri-up /usr/local/bin/kavri-up 755 file\n", false},
      {"kavri-up /usr/local/bin/kavri-up 0855 file\n", false},
      {"kavri-up /usr/local/bin/kavri-up 0755 program\n", false},
      {"../kavri-up /usr/local/bin/kavri-up 0755 file\n", false},
      {".hidden /usr/local/bin/kavri-up 0755 file\n", false},
      {"a /etc/a 0644 file\na /etc/b 0644 file\n", false},
      {"a /etc/a 0644 file\nb /etc/a 0644 file\n", false},
      {"# only a comment\n\n", false},
      {"", false},
  };
  keystore::testutil::TempDir scratch;
  const std::string list = scratch.path() + "/install-files";
  for (const std::string& script : kScripts) {
    const std::string fns = "prog=t\n" + Functions(script, {"read_install_files"});
    for (const Case& c : cases) {
      ASSERT_TRUE(base::WriteFileAtomic(list, c.lines, 0644));
      auto r = Bash(fns + "read_install_files \"$1\"", {list});
      EXPECT_EQ(r.ok(), c.ok) << script << ":\n" << c.lines << r.output;
    }
    auto r = Bash(fns + "read_install_files \"$1\"", {scratch.path() + "/none"});
    EXPECT_FALSE(r.ok()) << script;
  }
}

// The root tests: a namespace of their own in which the host's places are
// empty; the scratch directory is at /run/kt there.
class InstallFilesRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!base::DefaultRunner().Run("unshare", {"--mount", "--net", "true"}).ok()) {
      GTEST_SKIP() << "no mount and network namespace here";
    }
  }

  // Appends entries to the scratch copy of the list, each with its file.
  void Add(const std::string& name, const std::string& line, const std::string& text) {
    std::ofstream(deploy + "/" + name) << text;
    std::ofstream(deploy + "/install-files", std::ios::app) << line << "\n";
  }

  // text run by bash in the namespace, with the scratch directory at /run/kt.
  base::CommandResult InNamespace(const std::string& text) {
    const std::string setup =
        "set -eu\n"
        "mount --make-rprivate /\n"
        "mount -t tmpfs tmpfs /run\n"
        "mkdir /run/kt && mount --bind \"$1\" /run/kt\n"
        "for d in /usr/local /var/lib /tmp /etc; do mount -t tmpfs tmpfs \"$d\"; done\n"
        "shift\n";
    base::CommandOptions o;
    o.timeout = 120s;
    return base::DefaultRunner().Run(
        "unshare", {"--mount", "--net", "--propagation", "private", "bash", "-c", setup + text, "bash", dir}, o);
  }

  keystore::testutil::TempDir scratch;
  const std::string& dir = scratch.path();
  const std::string deploy = dir + "/deploy";
};

// The installer's staging of the list, as its run does it.
const std::vector<std::string> kInstallerStaging = {"read_install_files", "make_dir", "stage", "stage_install_files",
                                                    "put_in_place"};

// A pid no process can have (above the kernel's largest).
constexpr const char* kDeadPID = "4194305";

// The list as it stands, and with a unit and a file of their own mode in a
// directory of their own added: the installer puts each file of the list
// at its place with its mode, keeps an operator's own wrapper as .bak and
// leaves one of ours alone; the uninstaller, as installed, removes each one
// again with what a killed run staged beside it, keeps the operator's .bak,
// keeps the list beside itself while the agent's state stays, and removes
// the download directories of killed upgrades (root's directories right in
// /tmp or $TMPDIR, no link, nothing of another user's, nothing behind a
// link) unless an upgrade holds the lock.
TEST_F(InstallFilesRootTest, EveryListedFileIsInstalledAndRemoved) {
  struct Case {
    std::string what;
    bool added;      // files added to the list
    bool state;      // the agent's state stays (no --purge)
    bool lock_held;  // an upgrade holds its lock meanwhile
    bool no_list;    // the uninstaller finds no list (an older release's upgrade installed it)
  };
  const std::vector<Case> cases = {
      {"the list as it stands, --purge", false, false, false, false},
      {"files added, state kept, an upgrade running", true, true, true, false},
      {"no list beside the uninstaller", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(deploy);
    fs::copy(kDeploy, deploy, fs::copy_options::recursive);
    if (c.added) {
      Add("kavri-extra.service", "kavri-extra.service /etc/systemd/system/kavri-extra.service 0644 unit",
          "[Unit]\nDescription=extra\n");
      Add("extra.conf", "extra.conf /etc/kavri-extra/extra.conf 0600 file", "extra\n");
    }
    const std::vector<Entry> list = Parse(Read(deploy + "/install-files"));
    ASSERT_EQ(list.size(), upgrade::ReleaseInstallFiles().size() + (c.added ? 2 : 0));

    std::string script = "prog=install-linux.sh\n" + Functions(deploy + "/install-linux.sh", kInstallerStaging);
    // Before: an operator's own kavri-up, ours at kavri-down, and what a
    // killed run staged beside every place.
    script += std::string(
                  "mkdir -p /usr/local/bin /etc/systemd/system /etc/polkit-1/rules.d\n"
                  "printf 'operator own\\n' >/usr/local/bin/kavri-up && chmod 0700 /usr/local/bin/kavri-up\n"
                  "install -m 0755 /run/kt/deploy/kavri-down /usr/local/bin/kavri-down\n"
                  "files=/run/kt/deploy targets=() staged=() made_dirs=()\n"
                  "install_list=\"$(read_install_files \"$files/install-files\")\"\n"
                  "while read -r name dest mode kind; do\n"
                  "  mkdir -p \"$(dirname \"$dest\")\"\n"
                  "  echo left >\"$dest.new.") +
              kDeadPID + "\"\n" +
              "done <<<\"$install_list\"\n"
              "stage_install_files \"$install_list\" >/dev/null\n"
              "put_in_place\n"
              "install -m 0755 /run/kt/deploy/uninstall-linux.sh /usr/local/share/kavri/uninstall-linux.sh\n"
              // What the installer left, each place of the list:
              // PLACE MODE same|differs.
              "while read -r name dest mode kind; do\n"
              "  echo \"installed $dest $(stat -c %a \"$dest\") $(cmp -s \"$dest\" \"$files/$name\" && echo same || "
              "echo differs)\"\n"
              "done <<<\"$install_list\"\n"
              "echo \"bak $(stat -c %a /usr/local/bin/kavri-up.bak) $(cat /usr/local/bin/kavri-up.bak)\"\n"
              "[ ! -e /usr/local/bin/kavri-down.bak ] || echo 'bak of ours'\n"
              // Download directories of killed upgrades, and what is not one.
              "mkdir -p /tmp/kavri-upgrade-123/sub /var/lib/kt-tmp/kavri-upgrade-77 /var/lib/behind\n"
              "echo keep >/etc/keep && ln -s /etc/keep /tmp/kavri-upgrade-123/sub/link\n"
              "echo keep >/var/lib/behind/f && ln -s /var/lib/behind /tmp/kavri-upgrade-456\n"
              "mkdir /tmp/kavri-upgrade-789 && chown 65534:65534 /tmp/kavri-upgrade-789\n"
              "mkdir /tmp/kavri-upgrade-12x && echo f >/tmp/kavri-upgrade-5\n";
    if (c.state) script += "mkdir -p /var/lib/kavri-agent\n";
    if (c.no_list) script += "rm /usr/local/share/kavri/install-files\n";
    script += std::string("uninstall=(/usr/local/share/kavri/uninstall-linux.sh") + (c.state ? "" : " --purge") + ")\n";
    if (c.lock_held) script += "uninstall=(flock /var/run/kavri-upgrade.lock \"${uninstall[@]}\")\n";
    script += std::string(
        "TMPDIR=/var/lib/kt-tmp \"${uninstall[@]}\" >/run/kt/uninstall.out 2>&1 || { cat /run/kt/uninstall.out; exit "
        "1; }\n"
        "cat /run/kt/uninstall.out\n"
        // What is left: every file of the scratch file systems.
        "find /etc /usr/local /var/lib /tmp -mindepth 1 \\( -type f -o -type l \\) -printf 'left %p\\n' | sort\n"
        "for d in /tmp/kavri-upgrade-123 /var/lib/kt-tmp/kavri-upgrade-77 /tmp/kavri-upgrade-789 "
        "/tmp/kavri-upgrade-12x; do\n"
        "  [ ! -d \"$d\" ] || [ -L \"$d\" ] || echo \"left $d\"\n"
        "done\n");

    auto r = InNamespace(script);
    ASSERT_TRUE(r.ok()) << r.err.text() << r.output;

    for (const Entry& e : list) {
      EXPECT_THAT(r.output, HasSubstr("installed " + e.dest + " " + e.mode.substr(1) + " same\n"));
    }
    EXPECT_THAT(r.output, HasSubstr("bak 700 operator own\n"));
    EXPECT_THAT(r.output, ::testing::Not(HasSubstr("bak of ours")));

    // Left: the operator's .bak, the files of their own and of the test,
    // the list beside the uninstaller while the state stays; the download
    // directories of killed upgrades unless an upgrade runs.
    std::vector<std::string> want = {
        "left /etc/keep",
        "left /tmp/kavri-upgrade-456",
        "left /tmp/kavri-upgrade-5",
        "left /usr/local/bin/kavri-up.bak",
        "left /var/lib/behind/f",
        "left /tmp/kavri-upgrade-789",
        "left /tmp/kavri-upgrade-12x",
    };
    if (c.state) {
      want.push_back("left /usr/local/share/kavri/install-files");
      want.push_back("left /usr/local/share/kavri/uninstall-linux.sh");
    }
    if (c.lock_held) {
      want.push_back("left /tmp/kavri-upgrade-123/sub/link");
      want.push_back("left /tmp/kavri-upgrade-123");
      want.push_back("left /var/lib/kt-tmp/kavri-upgrade-77");
      EXPECT_THAT(r.output, HasSubstr("an upgrade is running (lock /var/run/kavri-upgrade.lock): its download "
                                      "directories stay"));
    }
    if (c.no_list) {
      // Told, and everything of the list stays as it was.
      EXPECT_THAT(r.output, HasSubstr("uninstall-linux.sh: no list of the install's files"));
      for (const Entry& e : list) {
        if (e.dest != "/usr/local/share/kavri/install-files") want.push_back("left " + e.dest);
        want.push_back("left " + e.dest + ".new." + kDeadPID);
      }
    }
    std::vector<std::string> left;
    std::istringstream lines(r.output);
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("left ")) left.push_back(l);
    }
    EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(want)) << r.output;
  }
}

}  // namespace
}  // namespace kavri
