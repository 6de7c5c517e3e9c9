// The unit reconcile and the result file under temporary roots: systemctl
// through a RecordingRunner, the unit, sentinel and CA paths in a test
// directory.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/owndir_testutil.h"
#include "internal/base/process_testutil.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/upgrade/upgrade.h"
#include "tools/devserver/certs.h"

namespace kavri::upgrade {
namespace {

namespace fs = std::filesystem;
using keystore::testutil::ReadText;
using keystore::testutil::TempDir;
using keystore::testutil::WriteText;

const std::string kURL = "https://coord.example:8443";

std::string OnDiskUnit(const std::string& url, const std::string& ca) { return renderUnit(kUnitTemplate, url, ca); }

bool IsLink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(UnitTemplateTest, Directives) {
  std::string_view t = kUnitTemplate;
  ASSERT_NE(t.find("ExecStart=/usr/local/bin/kavri-agent \\\n"), std::string_view::npos);
  // The unit sets the variable its start line takes.
  EXPECT_LT(t.find("\nEnvironment=KAVRI_AGENT_FLAGS=\n"), t.find("    $KAVRI_AGENT_FLAGS\n"));
  EXPECT_TRUE(t.ends_with("[Install]\nWantedBy=multi-user.target\n"));
  EXPECT_LT(t.find("SystemCallFilter=~@privileged @resources"), t.find("SystemCallFilter=@chown"));
  const std::string rendered = renderUnit(t, kURL, "");
  EXPECT_NE(rendered.find("    --coord=" + kURL + " \\\n    --coord-ca= \\\n"), std::string::npos);
}

// "%" and "$" reach the agent as written: doubled in the unit, where systemd
// would take them for a specifier or a variable.
TEST(UnitTemplateTest, PercentAndDollarAreEscaped) {
  const std::string url = "https://c:1/a%41${HOME}$x";
  const std::string ca = "/etc/k%n/ca$.pem";
  const std::string rendered = renderUnit(kUnitTemplate, url, ca);
  EXPECT_NE(rendered.find("    --coord=https://c:1/a%%41$${HOME}$$x \\\n    --coord-ca=/etc/k%%n/ca$$.pem \\\n"),
            std::string::npos);
}

TEST(UnitTemplateTest, Normalizing) {
  const std::string unit = OnDiskUnit(kURL, "");
  std::string crlf;
  for (char ch : unit) crlf += ch == '\n' ? std::string(" \t\r\n") : std::string(1, ch);
  EXPECT_FALSE(unitNeedsReconcile(crlf + "\n\n", unit));
  EXPECT_TRUE(unitNeedsReconcile("  " + unit, unit));
}

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reconcilePaths() =
        ReconcilePaths{dir / "etc/kavri-agent.service", dir / "var/lib/kavri-agent/reconcile-restart-pending",
                       dir / "share/kavri/coord-ca.crt"};
    ops().runner = &runner;
    ops().reconcileEligible = [](const base::Context&) { return true; };
    ops().lookupUser = [](const std::string&) -> base::Result<UserIDs> { return UserIDs{::getuid(), ::getgid()}; };
    PinStatePaths(dir / "state.json");
    WriteText(dir / "state.json", R"({"version":1})");
    fs::create_directories(bin);
    fs::create_directories(dl);
    fs::create_directories(dir / "etc");
    for (auto [path, text] : {std::pair{agent, "old agent"}, std::pair{cli, "old cli"}}) {
      WriteText(path, text);
      ::chmod(path.c_str(), 0755);
    }
    WriteText(dl + "/agent-linux-amd64", "new agent");
    WriteText(dl + "/kavri-linux-amd64", "new cli");
    auto ca = devserver::CertAuthority::New("reconcile CA");
    ASSERT_TRUE(ca.has_value());
    caPEM = ca->CertPEM();
    // The agent's CA file with a key behind the certificate.
    WriteText(caFile, caPEM + ca->KeyPEM());
    m.AgentExePath = agent;
    m.CLIExePath = cli;
    m.ArchClient = "amd64";
    m.CACertPath = caFile;
    // The tool gives the unit file systemd loaded (U unless a case says
    // otherwise) and its text.
    m.ServiceStartCoord = [this]() -> base::Result<ServiceCoord> {
      if (!coord) return coord;
      ServiceCoord c = *coord;
      if (c.unitFile.empty()) c.unitFile = reconcilePaths().unit;
      if (fs::exists(c.unitFile)) c.unitText = ReadText(c.unitFile);
      return c;
    };
    m.ReexecAgent = [this] {
      reexecs++;
      return base::Ok();
    };
    m.HealthCheck = [this] {
      sentinel_during_health = fs::exists(reconcilePaths().sentinel);
      return base::Ok();
    };
    m.HealthCheckShort = [] { return base::Ok(); };
  }
  void TearDown() override {
    ops() = DefaultOps();
    reconcilePaths() = ReconcilePaths{};
    PinStatePaths(std::string(service::kStateFile));
  }
  std::vector<std::string> Systemctl() const {
    std::vector<std::string> out;
    for (const auto& c : runner.Calls()) out.push_back(c.Line());
    return out;
  }

  TempDir dir;
  const std::string bin = dir / "bin";
  const std::string dl = dir / "dl";
  const std::string agent = bin + "/kavri-agent";
  const std::string cli = bin + "/kavri";
  const std::string caFile = dir / "certs/ca.pem";
  std::string caPEM;
  base::RecordingRunner runner;
  // What the service's start line gives.
  base::Result<ServiceCoord> coord = ServiceCoord{kURL, ""};
  Manager m;
  int reexecs = 0;
  bool sentinel_during_health = false;
};

TEST_F(ReconcileTest, RestartsUnderTheNewUnitWithTheOldURLAndABackfilledCA) {
  const ReconcilePaths& p = reconcilePaths();
  // The values are the start line's, whatever the unit's text spells.
  WriteText(p.unit, "# --coord=https://other.example\n[Service]\nExecStart=/usr/local/bin/kavri-agent --coord=" + kURL +
                        " --real-tun\n");
  ASSERT_TRUE(m.reconcileUnitAndRestartLinux(dl).has_value());

  EXPECT_EQ(ReadText(p.unit), OnDiskUnit(kURL, p.coordCA));
  EXPECT_EQ(ReadText(p.unit + ".bak").find("--real-tun\n"), ReadText(p.unit + ".bak").size() - 11);
  // B holds the certificate only; M its digest.
  const std::string b = ReadText(p.coordCA);
  EXPECT_EQ(b, certificateBlocksPEM(caPEM));
  EXPECT_EQ(b.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(b.find("BEGIN CERTIFICATE"), std::string::npos);
  auto digest = base::DefaultRunner().Run("sha256sum", {p.coordCA}, base::CommandOptions{});
  EXPECT_EQ(ReadText(p.coordCA + ".backfill-by-upgrade"), digest.output.substr(0, 64) + "\n");

  EXPECT_EQ(Systemctl(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl reset-failed kavri-agent",
                                                   "systemctl restart kavri-agent"}));
  EXPECT_TRUE(sentinel_during_health);
  EXPECT_FALSE(fs::exists(p.sentinel));
  EXPECT_EQ(ReadText(agent), "new agent");
  EXPECT_EQ(ReadText(cli), "new cli");
  EXPECT_EQ(ReadText(agent + ".bak"), "old agent");
  EXPECT_EQ(reexecs, 0);
  EXPECT_NE(ReadText(dir / "state.json").find("\"reexecPendingUp\""), std::string::npos);
}

TEST_F(ReconcileTest, AnEquivalentUnitTakesTheReexecPath) {
  const ReconcilePaths& p = reconcilePaths();
  WriteText(p.coordCA, certificateBlocksPEM(caPEM));
  std::string unit;
  for (char ch : OnDiskUnit(kURL, p.coordCA)) unit += ch == '\n' ? std::string(" \r\n") : std::string(1, ch);
  WriteText(p.unit, unit + "\n\n");
  coord = ServiceCoord{kURL, p.coordCA};
  ASSERT_TRUE(m.reconcileUnitAndRestartLinux(dl).has_value());
  EXPECT_EQ(reexecs, 1);
  EXPECT_TRUE(Systemctl().empty());
  EXPECT_EQ(ReadText(p.unit), unit + "\n\n");

  // A pending sentinel reconciles the same unit again.
  WriteText(p.sentinel, "reconcile-restart-pending\n");
  ASSERT_TRUE(m.reconcileUnitAndRestartLinux(dl).has_value());
  EXPECT_EQ(Systemctl().size(), 3u);
  EXPECT_EQ(ReadText(p.unit), OnDiskUnit(kURL, p.coordCA));
  EXPECT_FALSE(fs::exists(p.sentinel));
}

// A start line that cannot be read (or names no server) leaves the unit as
// it is: the programs are swapped and the agent re-executes.
TEST_F(ReconcileTest, AnUnreadStartLineLeavesTheUnit) {
  const ReconcilePaths& p = reconcilePaths();
  const std::string old = "ExecStart=/usr/local/bin/kavri-agent --coord=" + kURL + "\n";
  for (const base::Result<ServiceCoord>& unread :
       {base::Result<ServiceCoord>(base::Failf("takes $USER")), base::Result<ServiceCoord>(ServiceCoord{})}) {
    WriteText(p.unit, old);
    coord = unread;
    reexecs = 0;
    runner.ClearCalls();
    ASSERT_TRUE(m.reconcileUnitAndRestartLinux(dl).has_value());
    EXPECT_EQ(reexecs, 1);
    EXPECT_TRUE(Systemctl().empty());
    EXPECT_EQ(ReadText(p.unit), old);
    EXPECT_EQ(ReadText(agent), "new agent");
  }
}

// The unit file's own --coord and --coord-ca, as its own start line gives
// them to the agent: never a comment's, never a variable's.
TEST(UnitFileCoordTest, TheFilesOwnStartLine) {
  struct Case {
    std::string name, text, url, ca, error;
  };
  const std::vector<Case> cases = {
      {"the rendered template", OnDiskUnit("https://c%1$x", "/etc/k/ca.pem"), "https://c%1$x", "/etc/k/ca.pem", ""},
      {"a comment and another section spell it",
       "# --coord=https://no\n[Unit]\nExecStart=/x --coord=https://no\n"
       "[Service]\nExecStart=/usr/local/bin/kavri-agent \\\n# --coord=https://no \\\n    --coord=https://c\n",
       "https://c", "", ""},
      // systemd skips a comment line inside a continued line and goes on
      // with the next: joined, its words would come last and win.
      {"a comment line inside the continued start line is skipped",
       "[Service]\nExecStart=/usr/local/bin/kavri-agent --coord=https://c \\\n  # --coord=https://no "
       "--coord-ca=/no\n; --coord=https://no2\n    --coord-ca=/ca\n",
       "https://c", "/ca", ""},
      {"separate values, the last one wins",
       "[Service]\nExecStart=-/a -coord https://a --coord-ca /ca1 --coord=https://b\n", "https://b", "/ca1", ""},
      {"a reset", "[Service]\nExecStart=/a --coord=https://a\nExecStart=\nExecStart=/a --coord=https://b\n",
       "https://b", "", ""},
      {"a variable is the environment's", "[Service]\nExecStart=/a --coord=https://a $KAVRI_AGENT_FLAGS ${X}\n",
       "https://a", "", ""},
      {"quotes", "[Service]\nExecStart=/a \"--coord=https://a\"\n", "", "", "quotes"},
      {"a specifier", "[Service]\nExecStart=/a --coord=https://%H\n", "", "", "a specifier"},
      {"two start lines", "[Service]\nExecStart=/a\nExecStart=/b\n", "", "", "more than one"},
      {"none", "[Service]\nType=simple\n", "", "", "no ExecStart="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto own = unitFileCoord(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(own.has_value());
      EXPECT_NE(own.error().text().find(c.error), std::string::npos) << own.error().text();
      continue;
    }
    ASSERT_TRUE(own.has_value()) << own.error().text();
    EXPECT_EQ(own->url, c.url);
    EXPECT_EQ(own->ca, c.ca);
  }
}

// Where the service starts with values that are not the unit file's own (an
// operator's override.conf, the installer's flags), or from another file,
// the file is left as it is: the programs are swapped and the agent
// re-executes, and the log says why.
TEST_F(ReconcileTest, ADropInsValuesAreNotFoldedIntoTheUnitFile) {
  const ReconcilePaths& p = reconcilePaths();
  const std::string old = "[Service]\nExecStart=/usr/local/bin/kavri-agent --coord=" + kURL + " --real-tun\n";
  struct Case {
    std::string name;
    ServiceCoord loaded;
    std::string unitText, log;
  };
  const std::vector<Case> cases = {
      {"another server", ServiceCoord{"https://override.example", ""}, old, "over the unit file's own --coord=" + kURL},
      {"a CA", ServiceCoord{kURL, "/etc/kavri/ca.pem"}, old, "a drop-in or $KAVRI_AGENT_FLAGS sets"},
      {"another unit file", ServiceCoord{kURL, "", "/run/systemd/system/kavri-agent.service"}, old,
       "from /run/systemd/system/kavri-agent.service, not " + p.unit},
      {"a start line not read", ServiceCoord{kURL, ""}, "[Service]\nExecStart=/a '--coord=" + kURL + "'\n",
       "quotes or a backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(p.unit, c.unitText);
    coord = c.loaded;
    reexecs = 0;
    runner.ClearCalls();
    base::LogCapture log;
    ASSERT_TRUE(m.reconcileUnitAndRestartLinux(dl).has_value());
    EXPECT_EQ(reexecs, 1);
    EXPECT_TRUE(Systemctl().empty());
    EXPECT_EQ(ReadText(p.unit), c.unitText);
    EXPECT_FALSE(fs::exists(p.sentinel));
    EXPECT_TRUE(log.Contains("the unit file is left as it is")) << c.log;
    EXPECT_TRUE(log.Contains(c.log)) << c.log;
  }
}

// The install's other files come with the upgrade: those whose text or
// mode differ are rewritten, a missing one made, a unit among them
// followed by a daemon-reload; a place another user could write is left
// as it is; the put-back after a failed upgrade restores each (removes
// the one that was missing) and reloads again.
TEST_F(ReconcileTest, TheInstallsOtherFilesComeWithTheUpgrade) {
  base::testutil::OwnDir own;
  if (own.path().empty()) GTEST_SKIP() << own.reason();
  const std::string& d = own.path();
  for (const auto& [sub, mode] : {std::pair<const char*, mode_t>{"units", 0755}, {"bin", 0755}, {"open", 0777}}) {
    fs::create_directories(d + "/" + sub);
    ASSERT_EQ(::chmod((d + "/" + sub).c_str(), mode), 0);
  }
  auto put = [](const std::string& path, const std::string& text, mode_t mode) {
    WriteText(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  put(d + "/units/helper.service", "old helper\n", 0644);
  put(d + "/units/helper.path", "same\n", 0644);
  put(d + "/units/mode.path", "same\n", 0600);
  put(d + "/open/rule", "old rule\n", 0644);
  m.InstallFilesOwner = ::geteuid();
  m.InstallFiles = {{d + "/units/helper.service", "new helper\n", 0644, true},
                    {d + "/units/helper.path", "same\n", 0644, true},
                    {d + "/units/mode.path", "same\n", 0644, true},
                    {d + "/open/rule", "new rule\n", 0644, false},
                    {d + "/bin/up", "new up\n", 0755, false}};
  auto changed = m.writeInstallFiles(m.InstallFiles);
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_EQ(ReadText(d + "/units/helper.service"), "new helper\n");
  EXPECT_EQ(mode(d + "/units/mode.path"), 0644u);
  EXPECT_EQ(ReadText(d + "/open/rule"), "old rule\n");
  EXPECT_EQ(ReadText(d + "/bin/up"), "new up\n");
  EXPECT_EQ(mode(d + "/bin/up"), 0755u);
  ASSERT_EQ(changed->size(), 3u);
  EXPECT_EQ(Systemctl(), std::vector<std::string>{"systemctl daemon-reload"});

  ASSERT_TRUE(m.restoreInstallFiles(*changed).has_value());
  EXPECT_EQ(ReadText(d + "/units/helper.service"), "old helper\n");
  EXPECT_EQ(mode(d + "/units/mode.path"), 0600u);
  EXPECT_FALSE(fs::exists(d + "/bin/up"));
  EXPECT_EQ(Systemctl(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl daemon-reload"}));

  // Only files that are no units: no reload.
  m.InstallFiles = {{d + "/bin/up", "new up\n", 0755, false}};
  changed = m.writeInstallFiles(m.InstallFiles);
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_EQ(changed->size(), 1u);
  EXPECT_EQ(Systemctl().size(), 2u);
}

// A daemon-reload that fails leaves systemd on the units it had: the new
// ones go again (a made one removed, a changed one put back with its mode),
// the other files with them, and the write fails.
TEST_F(ReconcileTest, AFailedDaemonReloadPutsTheUnitsBack) {
  base::testutil::OwnDir own;
  if (own.path().empty()) GTEST_SKIP() << own.reason();
  const std::string& d = own.path();
  fs::create_directories(d + "/units");
  WriteText(d + "/units/helper.service", "old helper\n");
  ASSERT_EQ(::chmod((d + "/units/helper.service").c_str(), 0640), 0);
  WriteText(d + "/up", "old up\n");
  m.InstallFilesOwner = ::geteuid();
  const std::vector<InstallFile> files = {{d + "/units/helper.service", "new helper\n", 0644, true},
                                          {d + "/units/helper.path", "new path\n", 0644, true},
                                          {d + "/up", "new up\n", 0755, false}};
  runner.On({"systemctl", "daemon-reload"}, "Failed to reload daemon", base::Error::New("exit status 1"));
  auto changed = m.writeInstallFiles(files);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().text(), "daemon-reload: exit status 1");
  EXPECT_EQ(ReadText(d + "/units/helper.service"), "old helper\n");
  EXPECT_EQ(keystore::testutil::ModeOf(d + "/units/helper.service"), 0640u);
  EXPECT_FALSE(fs::exists(d + "/units/helper.path"));
  EXPECT_EQ(ReadText(d + "/up"), "old up\n");

  // Units on disk as the release has them that systemd has not loaded (a
  // run cut short before its reload): reloaded, nothing written.
  for (const InstallFile& f : files) {
    WriteText(f.path, std::string(f.text));
    ASSERT_EQ(::chmod(f.path.c_str(), f.mode), 0);
  }
  runner.On({"systemctl", "daemon-reload"}, "");
  runner.On({"systemctl", "show", "-p", "NeedDaemonReload"}, "no\nyes\n");
  runner.ClearCalls();
  changed = m.writeInstallFiles(files);
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_TRUE(changed->empty());
  EXPECT_EQ(Systemctl(),
            (std::vector<std::string>{"systemctl show -p NeedDaemonReload --value helper.service helper.path",
                                      "systemctl daemon-reload"}));
}

// Every file ends with the mode the release names, whatever the umask and
// whatever mode or text lay there before.
TEST_F(ReconcileTest, EveryFileGetsTheReleasesMode) {
  base::testutil::OwnDir own;
  if (own.path().empty()) GTEST_SKIP() << own.reason();
  const std::string& d = own.path();
  struct Case {
    std::string name;
    mode_t release;
    std::optional<std::pair<std::string, mode_t>> before;  // text, mode
  };
  const Case cases[] = {
      {"new-unit", 0644, std::nullopt},
      {"new-exe", 0755, std::nullopt},
      {"new-private", 0600, std::nullopt},
      {"same-text-narrow", 0644, std::pair{"text of same-text-narrow\n", 0600}},
      {"same-text-wide", 0755, std::pair{"text of same-text-wide\n", 0777}},
      {"same-text-setuid", 0755, std::pair{"text of same-text-setuid\n", 04755}},
      {"other-text-other-mode", 0755, std::pair{"old\n", 0644}},
  };
  std::vector<std::string> texts;
  texts.reserve(std::size(cases));
  std::vector<InstallFile> files;
  for (const Case& c : cases) {
    texts.push_back("text of " + c.name + "\n");
    if (c.before) {
      WriteText(d + "/" + c.name, c.before->first);
      ASSERT_EQ(::chmod((d + "/" + c.name).c_str(), c.before->second), 0);
    }
  }
  for (size_t i = 0; i < std::size(cases); i++) files.push_back({d + "/" + cases[i].name, texts[i], cases[i].release});
  m.InstallFilesOwner = ::geteuid();
  const mode_t oldMask = ::umask(077);
  auto changed = m.writeInstallFiles(files);
  ::umask(oldMask);
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(ReadText(files[i].path), texts[i]);
    EXPECT_EQ(keystore::testutil::ModeOf(files[i].path), cases[i].release);
  }
  // Written once: a second run finds every file as the release has it.
  changed = m.writeInstallFiles(files);
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->empty());
}

// A wrapper an operator replaced with their own is kept beside as ".bak"
// before the release's goes in; one of ours (the installed release's text)
// is replaced without a copy, and so is a file that is no wrapper.
TEST_F(ReconcileTest, AnOperatorsWrapperIsKeptBeside) {
  base::testutil::OwnDir own;
  if (own.path().empty()) GTEST_SKIP() << own.reason();
  const std::string& d = own.path();
  m.InstallFilesOwner = ::geteuid();
  // What the installed release put there.
  m.InstallFiles = {{d + "/ours", "installed up\n", 0755, false, true},
                    {d + "/mine", "installed up\n", 0755, false, true},
                    {d + "/rule", "installed rule\n", 0644, false, false}};
  WriteText(d + "/ours", "installed up\n");
  WriteText(d + "/mine", "#!/bin/sh\n# the operator's own\n");
  ASSERT_EQ(::chmod((d + "/mine").c_str(), 0750), 0);
  WriteText(d + "/rule", "an operator's rule\n");
  fs::create_symlink(d + "/ours", d + "/linked");
  const std::vector<InstallFile> incoming = {{d + "/ours", "new up\n", 0755, false, true},
                                             {d + "/mine", "new up\n", 0755, false, true},
                                             {d + "/rule", "new rule\n", 0644, false, false},
                                             {d + "/linked", "new up\n", 0755, false, true}};
  auto changed = m.writeInstallFiles(incoming);
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_EQ(ReadText(d + "/mine.bak"), "#!/bin/sh\n# the operator's own\n");
  EXPECT_EQ(keystore::testutil::ModeOf(d + "/mine.bak"), 0750u);
  EXPECT_EQ(ReadText(d + "/mine"), "new up\n");
  EXPECT_FALSE(fs::exists(d + "/ours.bak"));
  EXPECT_EQ(ReadText(d + "/ours"), "new up\n");
  EXPECT_FALSE(fs::exists(d + "/rule.bak"));
  EXPECT_TRUE(IsLink(d + "/linked"));
  // Put back after a failed upgrade: the operator's file again, its copy
  // stays.
  ASSERT_TRUE(m.restoreInstallFiles(*changed).has_value());
  EXPECT_EQ(ReadText(d + "/mine"), "#!/bin/sh\n# the operator's own\n");
  EXPECT_EQ(ReadText(d + "/mine.bak"), "#!/bin/sh\n# the operator's own\n");
}

// This release's files are those of deploy/agent, the helper's units first.
TEST(UnitTemplateTest, TheReleasesInstallFiles) {
  const std::vector<InstallFile> files = ReleaseInstallFiles();
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(files[0].path, "/etc/systemd/system/kavri-agent-upgrade.service");
  EXPECT_TRUE(files[0].unit && files[1].unit && !files[2].unit);
  EXPECT_NE(files[0].text.find("\nStartLimitIntervalSec=0\n"), std::string_view::npos);
  EXPECT_NE(files[1].text.find("\nUnit=kavri-agent-upgrade.service\n"), std::string_view::npos);
  for (const InstallFile& f : files) EXPECT_FALSE(f.text.empty()) << f.path;
  EXPECT_EQ(files[3].mode, 0755u);
}

TEST_F(ReconcileTest, AFailedRestartRollsBack) {
  const ReconcilePaths& p = reconcilePaths();
  const std::string old =
      "[Service]\nExecStart=/usr/local/bin/kavri-agent --coord=" + kURL + " --coord-ca=/etc/kavri/ca.pem\n";
  WriteText(p.unit, old);
  coord = ServiceCoord{kURL, "/etc/kavri/ca.pem"};
  int restarts = 0;
  runner.OnCall({"systemctl", "restart"}, [&](const base::RecordingRunner::Call&) {
    base::CommandResult r;
    if (++restarts == 1) r.err = base::Error::New("exit status 1");
    return r;
  });
  auto st = m.reconcileUnitAndRestartLinux(dl);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "fail-safe: upgrade=systemctl restart: exit status 1; rollback=<nil>");
  ASSERT_NE(base::As<FailSafeError>(st.error()), nullptr);
  EXPECT_EQ(ReadText(p.unit), old);
  EXPECT_EQ(ReadText(agent), "old agent");
  EXPECT_EQ(ReadText(cli), "old cli");
  EXPECT_EQ(Systemctl(),
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl reset-failed kavri-agent",
                                      "systemctl restart kavri-agent", "systemctl daemon-reload",
                                      "systemctl reset-failed kavri-agent", "systemctl restart kavri-agent"}));
  // The rollback leaves the sentinel; the operator's CA path was carried
  // and nothing was written for it.
  EXPECT_TRUE(fs::exists(p.sentinel));
  EXPECT_FALSE(fs::exists(dir / "share"));
}

TEST_F(ReconcileTest, CABackfillCases) {
  const ReconcilePaths& p = reconcilePaths();
  const std::string m_path = p.coordCA + ".backfill-by-upgrade";
  const std::string cert = certificateBlocksPEM(caPEM);
  struct Case {
    std::string name;
    std::string fromUnit;
    std::string b;        // B's content before; "" = absent
    bool marker;          // M present before
    bool usable;          // a CA at CACertPath
    std::string want;     // the CA value; "B" = B's path
    std::string b_after;  // "" = absent
    std::string log;
  };
  const Case cases[] = {
      {"operator's path carried", "/etc/kavri/ca.pem", "", false, true, "/etc/kavri/ca.pem", "", ""},
      {"B without M and different stays", "", "operator's CA\n", false, true, "", "operator's CA\n",
       "无 backfill 标记"},
      {"B with M and different is rewritten", "", "stale\n", true, true, "B", cert, "有 backfill 标记,重写"},
      {"B equal", "B", cert, false, true, "B", cert, ""},
      {"B named, missing, no usable CA", "B", "", false, false, "", "", "丢弃 flag"},
      {"nothing named, no usable CA", "", "", false, false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "share");
    if (!c.b.empty()) WriteText(p.coordCA, c.b);
    if (c.marker) WriteText(m_path, "x\n");
    base::LogCapture log;
    std::string got = resolveCoordCAForRender(c.fromUnit == "B" ? p.coordCA : c.fromUnit, c.usable ? caFile : "");
    EXPECT_EQ(got, c.want == "B" ? p.coordCA : c.want);
    if (c.b_after.empty()) {
      EXPECT_FALSE(fs::exists(p.coordCA));
    } else {
      EXPECT_EQ(ReadText(p.coordCA), c.b_after);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log));
    }
  }
  // A FIFO at the CA path is no usable CA, refused without waiting for a
  // writer.
  fs::remove_all(dir / "share");
  const std::string fifo = dir / "ca.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(resolveCoordCAForRender(p.coordCA, fifo), "");
  EXPECT_FALSE(fs::exists(p.coordCA));
}

TEST_F(ReconcileTest, PlantedSentinelLinkKeepsItsTarget) {
  const ReconcilePaths& p = reconcilePaths();
  const std::string victim = dir / "victim";
  WriteText(victim, "precious\n");
  fs::create_directories(fs::path(p.sentinel).parent_path());
  fs::create_symlink(victim, p.sentinel);
  ASSERT_TRUE(writeSentinel().has_value());
  EXPECT_EQ(ReadText(victim), "precious\n");
  EXPECT_FALSE(IsLink(p.sentinel));
  EXPECT_EQ(ReadText(p.sentinel), "reconcile-restart-pending\n");
  fs::remove(p.sentinel);
  fs::create_symlink(victim, p.sentinel);
  clearSentinel();
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.sentinel)));
  EXPECT_EQ(ReadText(victim), "precious\n");
}

class ResultFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops().execLogDirs = [this](std::string_view, const EnvReader&) { return dirs; };
  }
  void TearDown() override { ops() = DefaultOps(); }
  TempDir dir;
  std::vector<std::string> dirs;
};

TEST_F(ResultFileTest, RenameRetriesOnlyPermissionErrors) {
  base::FakeClock clock;
  int calls = 0;
  int fail_with = EACCES;
  ops().rename = [&](const std::string& from, const std::string& to) -> base::Status {
    ++calls;
    return base::Fail(base::LinkError("rename", from, to, fail_with));
  };
  // A permission error is retried every 0.5 s until 10 s have passed.
  std::thread t([&] {
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(std::chrono::milliseconds(500));
    }
  });
  auto st = renameRetryOnLock("/a", "/b", clock);
  t.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(calls, 21);
  EXPECT_EQ(base::ErrnoOf(st.error()), EACCES);
  // Any other error ends at once.
  calls = 0;
  fail_with = EXDEV;
  EXPECT_FALSE(renameRetryOnLock("/a", "/b", clock).has_value());
  EXPECT_EQ(calls, 1);
}

TEST_F(ResultFileTest, RecordsAndFallback) {
  WriteText(dir / "file", "not a directory");
  dirs = {dir / "file/log", dir / "tmp"};  // the first cannot be created
  Attempt a = NewUpgradeAttempt("v1.1.0");
  ASSERT_TRUE(a.WriteRunning().has_value());
  const std::string path = dir / "tmp/kavri-upgrade-result.json";
  std::string text = ReadText(path);
  EXPECT_TRUE(text.starts_with(R"({"state":"running","target":"v1.1.0","started_at":")")) << text;
  EXPECT_TRUE(text.ends_with("Z\"}")) << text;
  EXPECT_EQ(text.size(),
            std::string(R"({"state":"running","target":"v1.1.0","started_at":"2026-12-14T19:00:00Z"})").size());

  base::Error e = base::Error::New("fail-safe: upgrade=<x>&; rollback=<nil>");
  ASSERT_TRUE(a.WriteTerminal(&e).has_value());
  text = ReadText(path);
  EXPECT_NE(
      text.find(
          R"("state":"failed","target":"v1.1.0","error":"fail-safe: upgrade=\u003cx\u003e\u0026; rollback=\u003cnil\u003e","started_at":")"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(","finished_at":")"), std::string::npos);
  EXPECT_EQ(keystore::testutil::ModeOf(path), 0644u);

  dirs = {dir / "file/log", dir / "file/tmp"};
  auto st = a.WriteRunning();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("write kavri-upgrade-result.json: all candidate dirs failed: "))
      << st.error().text();
}

TEST_F(ResultFileTest, PlantedLinksKeepTheirTargets) {
  const std::string log = dir / "log";
  fs::create_directories(log);
  const std::string victim1 = dir / "victim1", victim2 = dir / "victim2";
  WriteText(victim1, "one");
  WriteText(victim2, "two");
  fs::create_symlink(victim1, log + "/kavri-upgrade-result.json");
  fs::create_symlink(victim2, log + "/.kavri-upgrade-result.json.tmp");
  dirs = {log};
  Attempt a = NewUpgradeAttempt("v1.1.0");
  ASSERT_TRUE(a.WriteTerminal(nullptr).has_value());
  EXPECT_EQ(ReadText(victim1), "one");
  EXPECT_EQ(ReadText(victim2), "two");
  EXPECT_FALSE(IsLink(log + "/kavri-upgrade-result.json"));
  EXPECT_TRUE(ReadText(log + "/kavri-upgrade-result.json").starts_with(R"({"state":"succeeded","target":"v1.1.0")"));
}

// The default directories in a private mount namespace: "/var/log" first;
// with it read-only and no TMPDIR, "/tmp".
TEST(ResultFileRootTest, VarLogThenTmp) {
  std::string out = base::testutil::InChild([] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("skip: private");
    for (const char* d : {"/var/log", "/tmp"}) {
      if (::mount("tmpfs", d, "tmpfs", 0, nullptr) != 0) return std::string("skip: tmpfs");
    }
    ::unsetenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): the forked child has one thread
    ops() = DefaultOps();
    Attempt a = NewUpgradeAttempt("v1.1.0");
    if (!a.WriteTerminal(nullptr)) return std::string("first write failed");
    std::string first = ReadText("/var/log/kavri-upgrade-result.json");
    if (fs::exists("/tmp/kavri-upgrade-result.json")) return std::string("also in /tmp");
    if (::mount(nullptr, "/var/log", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return std::string("skip: ro");
    if (!a.WriteRunning()) return std::string("second write failed");
    return first + "|" + ReadText("/tmp/kavri-upgrade-result.json");
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  EXPECT_TRUE(out.starts_with(R"({"state":"succeeded","target":"v1.1.0","started_at":")")) << out;
  EXPECT_NE(out.find(R"(Z","finished_at":")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(|{"state":"running","target":"v1.1.0","started_at":")"), std::string::npos) << out;
}

}  // namespace
}  // namespace kavri::upgrade
