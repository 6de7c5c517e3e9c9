/*
 * Checks the Linux manager by comparing the exact commands it runs, the routing table it hands to
 * the forwarder and the probes it makes. Most tests script the host's answers on a recording
 * runner with On, call Enable or Disable, and read the command lines back; clearing the recorded
 * calls in between separates one call's commands from the next. A counting fake takes the
 * forwarder's place, and a plain function the reachability probe's. The fixture near the end runs
 * the real forwarder and real ip commands in a network namespace, where scripts on PATH answer for
 * resolvectl and systemctl.
 */
#include "internal/splitdns/linux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/base/logger.h"
#include "internal/base/netns_testutil.h"
#include "internal/magicdns/exchange.h"
#include "internal/magicdns/local_server.h"
#include "internal/magicdns/wire.h"

namespace kavri::splitdns {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The forwarder as the manager sees it: what it was given and how often it
// was started and stopped.
class fakeForwarder final : public forwarderIface {
 public:
  // The error is checked before the count, so a start that fails leaves starts unchanged.
  base::Status Start(const base::Context&) override {
    std::lock_guard lk(mu);
    if (startErr) return base::Fail(startErr);
    starts++;
    return base::Ok();
  }
  // Counts every call, also one with no Start before it; the Disable tests rely on that for a link
  // left by an earlier run.
  base::Status Stop() override {
    std::lock_guard lk(mu);
    stops++;
    return base::Ok();
  }
  std::string Addr() const override { return addr; }
  std::string Suffix() const override { return ""; }
  void SetTable(const std::map<std::string, protocol::Device>&) override {}
  void SetUpstream(const std::vector<std::string>&) override {}
  // Keeps only the last table given, so a test sees the routing after the latest Enable, not a
  // merge of several.
  void SetDomainRouting(const std::map<std::string, std::vector<std::string>>& r) override {
    std::lock_guard lk(mu);
    routing = r;
  }

  // Guards the counts and the routing; tests read these directly after Enable or Disable has
  // returned.
  std::mutex mu;
  std::string addr = std::string(kForwarderAddr);
  // Set before Enable to make Start fail; while empty, Start succeeds.
  base::Error startErr;
  int starts = 0, stops = 0;
  std::map<std::string, std::vector<std::string>> routing;
};

// A runner that looks like a host with systemd-resolved 252.
void Supported(base::RecordingRunner& runner, const std::string& version = "systemd 252 (252.19-1~deb12u1)\n+PAM") {
  // Answers are looked up by the leading words of a command, so a short prefix can cover many
  // commands.
  runner.On({"resolvectl", "--version"}, version);
  runner.On({"systemctl", "is-active", "systemd-resolved"}, "active\n");
}

// Counts probes per server and answers from a table (reachable unless
// listed as false).
struct Prober {
  // A server that is missing here counts as reachable, so a test lists only the ones that are
  // down.
  std::map<std::string, bool> answers;
  std::mutex mu;
  std::map<std::string, int> calls;
  ProbeFunc Func() {
    // The function holds a pointer to this Prober, which must therefore outlive the manager using
    // it; the tests declare it first.
    return [this](const std::string& s) {
      std::lock_guard lk(mu);
      calls[s]++;
      auto it = answers.find(s);
      return it == answers.end() || it->second;
    };
  }
};

// The support check in its order. A host that fails on the version never gets to the second
// command, as the rows for 246 and for no resolvectl show.
const Lines kCheck = {"resolvectl --version", "systemctl is-active systemd-resolved"};

Lines Concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Only a word that is an integer as a whole counts: in "systemd (252.1) 252" the bracketed word is
// passed over and the last one gives 252. Output without such a word gives 0, which the support
// check treats as too old.
TEST(ParseSystemdVersionTest, FirstIntegerWord) {
  struct Row {
    const char* out;
    int64_t want;
  } rows[] = {
      {"systemd 249 (249.11-0ubuntu3.6)\n+PAM +AUDIT", 249},
      {"systemd 247\n", 247},
      {"systemd (252.1) 252", 252},
      {"resolvectl: command not found", 0},
      {"", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(parseSystemdVersion(r.out), r.want) << r.out;
}

// 247 is the lowest version accepted. The supported row leaves its lines empty because the loop
// moves on before comparing them.
TEST(SupportCheckTest, VersionAndResolvedActive) {
  struct Row {
    const char* name;
    std::string version;
    base::Error versionErr, activeErr;
    bool supported;
    Lines lines;
  } rows[] = {
      {"246", "systemd 246 (246.6)", {}, {}, false, {"resolvectl --version"}},
      {"247", "systemd 247 (247.3)", {}, {}, true, {}},
      {"no resolvectl",
       "",
       base::Error::New(R"(exec: "resolvectl": executable file not found in $PATH)"),
       {},
       false,
       {"resolvectl --version"}},
      {"resolved inactive", "systemd 252", {}, base::Error::New("exit status 3"), false, kCheck},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::RecordingRunner runner;
    runner.On({"resolvectl", "--version"}, r.version, r.versionErr);
    // The output stays empty even in the supported row, so it is the command's success that
    // decides, not the word "active".
    runner.On({"systemctl", "is-active", "systemd-resolved"}, "", r.activeErr);
    auto fwd = std::make_shared<fakeForwarder>();
    linuxManager m(runner, fwd, [](const std::string&) { return true; });
    auto res = m.Enable({{{"corp.example", "10.0.0.53"}}, "utun"});
    if (r.supported) {
      EXPECT_TRUE(res);
      continue;
    }
    ASSERT_FALSE(res);
    // Callers can tell an unsupported host from a real failure by this error value; the text is
    // checked separately below.
    EXPECT_TRUE(base::Is(res.error(), kErrUnsupported));
    EXPECT_EQ(res.error().text(), "splitdns: unsupported on this platform/host");
    EXPECT_EQ(runner.Lines(), r.lines);  // nothing changed on the host
    EXPECT_EQ(fwd->starts, 0);
  }
}

// Follows one Enable through all its effects: the commands in order, the table for the forwarder,
// the probes and the result.
TEST(LinuxManagerTest, EnableCommandsRoutingAndProbes) {
  base::RecordingRunner runner;
  Supported(runner);
  auto fwd = std::make_shared<fakeForwarder>();
  Prober prober;
  prober.answers["10.0.0.53"] = false;
  linuxManager m(runner, fwd, prober.Func());
  // The rules overlap on purpose: two share a server, two share a suffix, one has mixed case and a
  // trailing dot, and one has an IPv6 server. The domain command keeps all four suffixes as
  // written, while the routing table ends up with three keys.
  Spec spec{{{"Corp.Example.", "10.0.0.53"},
             {"lab.example", "10.0.0.53"},
             {"v6.example", "fd00::53"},
             {"lab.example", "10.0.0.54"}},
            "utun"};
  auto res = m.Enable(spec);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(runner.Lines(),
            Concat({kCheck,
                    {"ip link add kavri-sdns type dummy", "ip link set kavri-sdns up",
                     "ip addr replace 169.254.53.53/32 dev kavri-sdns scope global",
                     "resolvectl dns kavri-sdns 127.0.0.55:5354",
                     "resolvectl domain kavri-sdns ~Corp.Example. ~lab.example ~v6.example ~lab.example",
                     "resolvectl flush-caches"}}));
  // Routing keys as the forwarder matches names; a later rule for the same
  // suffix replaces an earlier one; IPv6 in brackets.
  EXPECT_EQ(fwd->routing, (std::map<std::string, std::vector<std::string>>{
                              {"corp.example", {"10.0.0.53:53"}},
                              {"lab.example", {"10.0.0.54:53"}},
                              {"v6.example", {"[fd00::53]:53"}},
                          }));
  EXPECT_EQ(fwd->starts, 1);
  // One probe per distinct server; an unreachable server's suffixes stay
  // active and routed.
  EXPECT_EQ(prober.calls, (std::map<std::string, int>{{"10.0.0.53", 1}, {"10.0.0.54", 1}, {"fd00::53", 1}}));
  // One entry per rule, in rule order and as spelled in the rule, so lab.example appears twice.
  EXPECT_EQ(res->Active, (Lines{"Corp.Example.", "lab.example", "v6.example", "lab.example"}));
  EXPECT_EQ(res->Unreachable, (Lines{"Corp.Example.", "lab.example"}));
}

TEST(LinuxManagerTest, FlushOnlyWhenRoutingChanged) {
  base::RecordingRunner runner;
  Supported(runner);
  auto fwd = std::make_shared<fakeForwarder>();
  linuxManager m(runner, fwd, [](const std::string&) { return true; });
  // Reading the count also clears the recorded calls, so each result covers just the commands
  // since the previous reading.
  auto flushes = [&] {
    auto lines = runner.Lines();
    runner.ClearCalls();
    return std::count(lines.begin(), lines.end(), "resolvectl flush-caches");
  };
  Rule a{"a.example", "10.0.0.1"}, b{"b.example", "10.0.0.2"};
  ASSERT_TRUE(m.Enable({{a, b}, ""}));
  EXPECT_EQ(flushes(), 1);
  ASSERT_TRUE(m.Enable({{b, a}, ""}));  // reordered: same routing
  EXPECT_EQ(flushes(), 0);
  ASSERT_TRUE(m.Enable({{a, {"b.example", "10.0.0.3"}}, ""}));
  EXPECT_EQ(flushes(), 1);
  EXPECT_EQ(fwd->starts, 1);  // started once, kept running

  // The link is the manager's own dummy: removed.
  runner.On({"ip", "-d", "link", "show"},
            "7: kavri-sdns: <BROADCAST,NOARP,UP,LOWER_UP> mtu 1500\n    dummy addrgenmode eui64\n");
  ASSERT_TRUE(m.Disable());
  // The look at the link comes first because its kind decides whether the link is deleted. The
  // flush comes last, after resolved's settings for the link are reverted.
  EXPECT_EQ(runner.Lines(), (Lines{"ip -d link show kavri-sdns", "resolvectl revert kavri-sdns",
                                   "ip link del kavri-sdns", "resolvectl flush-caches"}));
  EXPECT_EQ(fwd->stops, 1);
  // Disable flushed as well; without clearing, that flush would be counted with the next Enable's.
  runner.ClearCalls();
  ASSERT_TRUE(m.Enable({{b, a}, ""}));
  EXPECT_EQ(flushes(), 1);
  EXPECT_EQ(fwd->starts, 2);  // Disable stopped it; Enable starts it again
}

// Disable undoes what was set, once. A manager that set nothing looks once
// for a link an earlier run left, and with none touches nothing: above
// all it does not flush the host's DNS cache at every reconcile.
TEST(LinuxManagerTest, DisableUndoesOnlyWhatWasSetAndOnce) {
  // The second line names the link's kind. "dummy" marks a link the manager may delete; another
  // kind is kept, as the veth test further down shows.
  const std::string dummy = "7: kavri-sdns: <BROADCAST,NOARP,UP,LOWER_UP> mtu 1500\n    dummy addrgenmode eui64\n";
  // The full undo: look, revert, delete, flush. It is the same whether this manager or an earlier
  // run made the link.
  const Lines undo = {"ip -d link show kavri-sdns", "resolvectl revert kavri-sdns", "ip link del kavri-sdns",
                      "resolvectl flush-caches"};
  const base::Error noDevice = base::Error::New("exit status 1");
  struct Row {
    const char* name;
    bool leftover;  // an earlier run's link is there
    bool enable;    // an Enable of this manager before the Disables
    Lines first;    // the first Disable's commands; the later ones run none
  } rows[] = {
      {"nothing set, nothing left", false, false, {"ip -d link show kavri-sdns"}},
      {"an earlier run's link", true, false, undo},
      {"enabled", true, true, undo},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::RecordingRunner runner;
    Supported(runner);
    if (r.leftover) {
      runner.On({"ip", "-d", "link", "show"}, dummy);
    } else {
      // A failing look means there is no link, and a manager that set nothing stops after that one
      // command.
      runner.On({"ip", "-d", "link", "show"}, "Device \"kavri-sdns\" does not exist.", noDevice);
    }
    auto fwd = std::make_shared<fakeForwarder>();
    linuxManager m(runner, fwd, [](const std::string&) { return true; });
    if (r.enable) {
      ASSERT_TRUE(m.Enable({{{"corp.example", "10.0.0.53"}}, ""}));
    }
    // Drops Enable's commands, so that the comparison sees Disable's alone.
    runner.ClearCalls();
    ASSERT_TRUE(m.Disable());
    EXPECT_EQ(runner.Lines(), r.first);
    runner.ClearCalls();
    for (int i = 0; i < 3; i++) ASSERT_TRUE(m.Disable());
    EXPECT_EQ(runner.Lines(), Lines{});
    // Goes by the link, not by Enable: in the row for an earlier run's link this manager never
    // started the forwarder, yet the undo stops it once. The three further Disables add no stop.
    EXPECT_EQ(fwd->stops, r.leftover ? 1 : 0);

    // What a later Enable sets is undone again, once.
    ASSERT_TRUE(m.Enable({{{"corp.example", "10.0.0.53"}}, ""}));
    // Enable has set up the link by now, so the look has to find it, also in the row that began
    // without one.
    runner.On({"ip", "-d", "link", "show"}, dummy);
    runner.ClearCalls();
    for (int i = 0; i < 3; i++) ASSERT_TRUE(m.Disable());
    // Three Disables, but the commands of a single undo: having undone once, the manager must not
    // repeat it until the next Enable.
    EXPECT_EQ(runner.Lines(), undo);
  }
}

// Every undo command fails here, including the look at the link. A manager that has enabled still
// goes through all four steps, stops the forwarder and reports success; one that set nothing would
// have ended after the failed look.
TEST(LinuxManagerTest, DisableIgnoresFailures) {
  base::RecordingRunner runner;
  Supported(runner);
  auto fwd = std::make_shared<fakeForwarder>();
  linuxManager m(runner, fwd, [](const std::string&) { return true; });
  ASSERT_TRUE(m.Enable({{{"corp.example", "10.0.0.53"}}, ""}));
  // The one-word prefixes cover the whole undo: "ip" the look and the link step, "resolvectl" the
  // revert and the flush.
  runner.On({"resolvectl"}, "Failed to connect to bus", base::Error::New("exit status 1"));
  runner.On({"ip"}, "Cannot find device", base::Error::New("exit status 1"));
  runner.ClearCalls();
  EXPECT_TRUE(m.Disable());
  EXPECT_EQ(runner.Lines().size(), 4u);
  EXPECT_EQ(fwd->stops, 1);
}

// The link has the expected name but is a veth, so somebody else made it. Disable then removes
// just the address and leaves the link, where it would delete a dummy. No Enable comes first, so
// this is also the path for what an earlier run left.
TEST(LinuxManagerTest, DisableKeepsALinkItDidNotMake) {
  base::RecordingRunner runner;
  runner.On({"ip", "-d", "link", "show"},
            "7: kavri-sdns@kavri-sdnsp: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500\n    veth addrgenmode eui64\n");
  linuxManager m(runner, std::make_shared<fakeForwarder>());
  ASSERT_TRUE(m.Disable());
  EXPECT_EQ(runner.Lines(), (Lines{"ip -d link show kavri-sdns", "resolvectl revert kavri-sdns",
                                   "ip addr del 169.254.53.53/32 dev kavri-sdns", "resolvectl flush-caches"}));
}

// Eight of the nine rules are unusable: six for a suffix that is empty, the root, or not a valid
// name, and two for a server that is not an IP address. They are skipped one by one and do not
// fail Enable.
TEST(LinuxManagerTest, RulesThatCannotBeRoutingAreLeftOut) {
  base::LogCapture logs;
  base::RecordingRunner runner;
  Supported(runner);
  auto fwd = std::make_shared<fakeForwarder>();
  Prober prober;
  linuxManager m(runner, fwd, prober.Func());
  Spec spec{{{"", "10.0.0.1"},
             {".", "10.0.0.1"},
             {"~.", "10.0.0.1"},
             {"corp example", "10.0.0.1"},
             {"a..example", "10.0.0.1"},
             {"--help", "10.0.0.1"},
             {"ok.example", "dns.example"},
             {"ok.example", "-h"},
             {"Good.Example", "10.0.0.9"}},
            ""};
  auto res = m.Enable(spec);
  ASSERT_TRUE(res) << res.error().text();
  // A skipped rule appears in neither list; Unreachable is kept for usable rules whose server did
  // not answer.
  EXPECT_EQ(res->Active, Lines{"Good.Example"});
  EXPECT_TRUE(res->Unreachable.empty());
  auto lines = runner.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "resolvectl domain kavri-sdns ~Good.Example"), lines.end());
  EXPECT_EQ(fwd->routing, (std::map<std::string, std::vector<std::string>>{{"good.example", {"10.0.0.9:53"}}}));
  EXPECT_EQ(prober.calls, (std::map<std::string, int>{{"10.0.0.9", 1}}));
  EXPECT_TRUE(logs.Contains(R"(splitdns linux: skipping rule "." -> "10.0.0.1": domain suffix is not a DNS name)"));
  EXPECT_TRUE(logs.Contains(R"(splitdns linux: skipping rule "ok.example" -> "-h": DNS server is not an IP address)"));
  EXPECT_EQ(logs.LevelOf(R"(skipping rule "." -> "10.0.0.1")"), base::LogLevel::kWarning);

  // The same rules again: the journal does not hear of them again; a rule
  // that went is said to be over.
  logs.Clear();
  spec.Rules.erase(spec.Rules.begin() + 1);  // "."
  ASSERT_TRUE(m.Enable(spec));
  // A rule skipped last time too is logged at info instead of warning, so repeated Enables do not
  // fill the journal. The end of a skip is a change and is logged as a warning again.
  EXPECT_EQ(logs.LevelOf(R"(splitdns linux: skipping rule "ok.example" -> "-h")"), base::LogLevel::kInfo);
  EXPECT_EQ(logs.LevelOf(R"(splitdns linux: no longer skipping rule "." -> "10.0.0.1")"), base::LogLevel::kWarning);
}

// Having no rules is not an error: Enable still runs the domain command, with the link name and no
// suffix after it.
TEST(LinuxManagerTest, NoRulesLeaveAnEmptyDomainList) {
  base::RecordingRunner runner;
  Supported(runner);
  linuxManager m(runner, std::make_shared<fakeForwarder>(), [](const std::string&) { return true; });
  auto res = m.Enable({{}, ""});
  ASSERT_TRUE(res);
  auto lines = runner.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "resolvectl domain kavri-sdns"), lines.end());
  EXPECT_TRUE(res->Active.empty());
}

// The rows follow the order of Enable's steps, and the last recorded command shows that it stops
// at the step that failed. The forwarder row ends after the address and before "resolvectl dns",
// so the forwarder must be listening before resolved is pointed at it.
TEST(LinuxManagerTest, EnableFailures) {
  const base::Error exit1 = base::Error::New("exit status 1");
  struct Row {
    const char* name;
    // Empty in the forwarder row, where the failure comes from the fake's Start and not from a
    // command.
    std::vector<std::string> failing;  // runner prefix that fails
    bool startFails;
    std::string want;
    Lines wantLast;
  } rows[] = {
      {"no link",
       {"ip", "link", "show"},
       false,
       "splitdns linux: cannot create link kavri-sdns: exit status 1 (RTNETLINK answers: Operation not supported)",
       {"ip link show kavri-sdns"}},
      {"link up",
       {"ip", "link", "set"},
       false,
       "splitdns linux: ip link set kavri-sdns up: exit status 1 (boom)",
       {"ip link set kavri-sdns up"}},
      {"address",
       {"ip", "addr"},
       false,
       "splitdns linux: ip addr replace 169.254.53.53 dev kavri-sdns: exit status 1 (boom)",
       {"ip addr replace 169.254.53.53/32 dev kavri-sdns scope global"}},
      {"forwarder",
       {},
       true,
       "splitdns linux: start forwarder: magicdns: listen udp 127.0.0.55:5354: boom",
       {"ip addr replace 169.254.53.53/32 dev kavri-sdns scope global"}},
      {"dns",
       {"resolvectl", "dns"},
       false,
       "splitdns linux: resolvectl dns: exit status 1 (boom)",
       {"resolvectl dns kavri-sdns 127.0.0.55:5354"}},
      {"domain",
       {"resolvectl", "domain"},
       false,
       "splitdns linux: resolvectl domain: exit status 1 (boom)",
       {"resolvectl domain kavri-sdns ~corp.example"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::RecordingRunner runner;
    Supported(runner);
    // Adding the link fails in every row, yet only the first gives up there: if "ip link show"
    // then succeeds, the existing link is used. When that fails too, the error carries the output
    // of the add, not the "boom" of the show.
    runner.On({"ip", "link", "add"}, "RTNETLINK answers: Operation not supported", exit1);  // no dummy links here
    // The newline at the end is there to be trimmed: the expected texts read "(boom)".
    if (!r.failing.empty()) runner.On(r.failing, "boom\n", exit1);
    auto fwd = std::make_shared<fakeForwarder>();
    if (r.startFails) fwd->startErr = base::Error::New("magicdns: listen udp 127.0.0.55:5354: boom");
    linuxManager m(runner, fwd, [](const std::string&) { return true; });
    auto res = m.Enable({{{"corp.example", "10.0.0.53"}}, ""});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), r.want);
    EXPECT_EQ(runner.Lines().back(), r.wantLast.back());
  }
}

// A runner that passes every command to the real one and keeps the lines.
class passthroughRunner final : public base::CommandRunner {
 public:
  using CommandRunner::Run;
  // This override would hide the base class's other Run overloads, which is why the class brings
  // them in with a using declaration.
  base::CommandResult Run(std::string_view program, const std::vector<std::string>& args,
                          const base::CommandOptions& opts) override {
    std::string line(program);
    for (const auto& a : args) line += " " + a;
    // Kept before the command runs, so that a command which cannot be started is recorded too.
    lines.push_back(line);
    return base::DefaultRunner().Run(program, args, opts);
  }
  Lines lines;
};

// Uses the real runner, so it may only run where the support check is bound to fail. Without
// resolvectl the manager must give up before it runs any ip command or starts the forwarder.
TEST(LinuxManagerTest, RealRunnerOnThisHostIsUnsupported) {
  if (base::LookPath("resolvectl")) GTEST_SKIP() << "this host has resolvectl; the test must not change its DNS";
  passthroughRunner runner;
  auto fwd = std::make_shared<fakeForwarder>();
  linuxManager m(runner, fwd);
  auto res = m.Enable({{{"corp.example", "10.0.0.53"}}, "utun"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "splitdns: unsupported on this platform/host");
  for (const auto& l : runner.lines) EXPECT_FALSE(l.starts_with("ip ")) << l;
  EXPECT_EQ(fwd->starts, 0);
}

// ---------------------------------------------------------------------------
// End to end in a namespace: recording resolvectl and systemctl scripts on
// PATH, a pre-made link named kavri-sdns (one end of a veth pair: the
// kernel here has no dummy links), the real forwarder on 127.0.0.55:5354
// and an upstream on 127.0.0.2:53.

class SplitDNSE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id and a counter form the name, so test processes running side by side do not
    // share a namespace: process 4711 calls its first one h16sdns47110.
    std::string id = std::to_string(getpid() % 100000) + std::to_string(counter++);
    ns_ = "h16sdns" + id;
    ASSERT_TRUE(base::testutil::RunCmd({"ip", "netns", "add", ns_}).ok());
    // Set as soon as the namespace exists: TearDown also runs when a later assertion ends SetUp,
    // and must then delete it.
    made_ = true;
    ASSERT_TRUE(base::testutil::RunCmd({"ip", "-n", ns_, "link", "set", "lo", "up"}).ok());
    ASSERT_TRUE(base::testutil::RunCmd(
                    {"ip", "-n", ns_, "link", "add", "kavri-sdns", "type", "veth", "peer", "name", "sdnspeer"})
                    .ok());
    std::string tmpl = "/tmp/h16sdns.XXXXXX";
    // mkdtemp writes the directory's final name over the X's in place, so the string holds the
    // real path afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/calls.log";
    // Answers the version question only. Other calls are logged, print nothing and exit with 0, so
    // the manager takes them as done.
    WriteScript("resolvectl", "if [ \"$1\" = --version ]; then echo 'systemd 252 (252.19-1~deb12u1)'; fi\n");
    WriteScript("systemctl", "echo active\n");
    // getenv gives null for an unset variable, which must not be turned into a string.
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): set up on the test's thread before anything runs
    setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }

  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): as in SetUp
    if (made_) base::testutil::RunCmd({"ip", "netns", "del", ns_});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The script appends its name and arguments to the log, joined by spaces like the recording
  // runner's lines, and then runs the body. dir_ and log_ must be set before this is called.
  void WriteScript(const std::string& name, const std::string& body) {
    std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything can execute it.
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> " << log_ << "\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

  // Returns every call since SetUp, as nothing clears the log; a log that was never written gives
  // an empty list.
  Lines Recorded() {
    std::ifstream in(log_);
    Lines out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::string ns_, dir_, log_, oldPath_;
  bool made_ = false;
};

TEST_F(SplitDNSE2eTest, EnableRoutesThroughTheForwarderAndDisableUndoes) {
  if (!base::LookPath("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) needed";
  // The body is a lambda, so a failing ASSERT leaves just the lambda and not the whole test.
  base::testutil::InNetns(ns_, [&] {
    // The upstream listens on port 53 because that is the port the manager adds to a rule's server
    // address.
    auto upstream = magicdns::New("corp.example", "127.0.0.2:53");
    protocol::Device host;
    host.VirtualIP = "10.20.30.40";
    upstream->SetTable({{"host", host}});
    ASSERT_TRUE(upstream->Start(base::Context::Background()));

    auto fwd = magicdns::New("", kForwarderAddr);
    // With no probe function given, the manager's own probe runs and sends real queries to both
    // servers.
    linuxManager m(base::DefaultRunner(), fwd);
    auto res = m.Enable({{{"Corp.Example.", "127.0.0.2"}, {"down.example", "127.0.0.3"}}, "utun"});
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->Active, (Lines{"Corp.Example.", "down.example"}));
    // 127.0.0.3:53 refuses; the upstream's REFUSED for "." still counts.
    EXPECT_EQ(res->Unreachable, Lines{"down.example"});

    auto dig = base::testutil::RunCmd(
        {"dig", "@127.0.0.55", "-p", "5354", "host.corp.example", "+short", "+tries=1", "+time=5"});
    EXPECT_TRUE(dig.ok()) << dig.output;
    EXPECT_EQ(dig.output, "10.20.30.40\n");

    Lines calls = Recorded();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "resolvectl dns kavri-sdns 127.0.0.55:5354"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "resolvectl domain kavri-sdns ~Corp.Example. ~down.example"),
              calls.end());
    // The link carries the address that makes resolved use it.
    EXPECT_NE(
        base::testutil::RunCmd({"ip", "addr", "show", "kavri-sdns"}).output.find("inet 169.254.53.53/32 scope global"),
        std::string::npos);

    // The veth was there before: it stays, without the address.
    ASSERT_TRUE(m.Disable());
    auto after = base::testutil::RunCmd({"ip", "addr", "show", "kavri-sdns"});
    EXPECT_TRUE(after.ok());
    EXPECT_EQ(after.output.find("169.254.53.53"), std::string::npos) << after.output;
    std::string q = magicdns::wire::Query("host.corp.example", LDNS_RR_TYPE_A);
    // The span points into q's buffer, so q has to live until the exchange returns.
    auto r = magicdns::ExchangeUDP(base::Context::Background(), netx::AddrPort::MustParse(kForwarderAddr),
                                   {reinterpret_cast<const uint8_t*>(q.data()), q.size()}, 5s);
    EXPECT_FALSE(r);  // the forwarder is gone
    calls = Recorded();
    EXPECT_EQ(calls.back(), "resolvectl flush-caches");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "resolvectl revert kavri-sdns"), calls.end());
    (void)upstream->Stop();
  });
}

}  // namespace
}  // namespace kavri::splitdns
