// The agent's command line and the road's pure helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/agent/flags.h"
#include "cmd/agent/relaywait.h"
#include "cmd/agent/run.h"
#include "cmd/agent/wiring.h"
#include "internal/agent/fakes_test.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"

namespace kavri::agentmain {
namespace {

using namespace std::chrono_literals;

// Exercises the agent's start-up and shutdown helpers one at a time, without running an agent:
// flag registration and parsing, environment overrides, list splitting, argument blanking,
// teardown, DNS capture and the relay wait. Environment lookups, relay attempts and teardown steps
// are passed in as lambdas, so the tests choose the answers those helpers see. Log lines are read
// back through a LogCapture, which makes their wording part of what is held fixed. The waits and
// teardowns run on the real clock with small budgets, and the DNS test writes real temporary
// files.
TEST(AgentFlagsTest, MTURange) {
  struct Case {
    int64_t mtu;
    bool ok;
  };
  // Both edges are tried from each side: 576 and 1420 pass, 575 and 1421 fail. Zero passes
  // although it lies below the range, and 1500, the usual Ethernet MTU, must be refused rather
  // than lowered to 1420.
  for (const auto& c : std::vector<Case>{{0, true},
                                         {576, true},
                                         {1280, true},
                                         {1420, true},
                                         {575, false},
                                         {1421, false},
                                         {1500, false},
                                         {-1, false}}) {
    auto st = validateMTU(c.mtu);
    EXPECT_EQ(st.has_value(), c.ok) << c.mtu;
    // The error may be read only when there is one, so the text is checked for the refused values
    // alone.
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), fmt::format("--mtu {} out of range (valid: 576-1420, or 0 for the default)", c.mtu));
    }
  }
}

TEST(AgentFlagsTest, AutoUpEnvironmentOverridesTheFlagBothWays) {
  struct Case {
    std::optional<std::string> env;
    bool flag;
    bool want;
  };
  // The value is trimmed and its case ignored, so "  OFF " turns a true flag off, as "no" and "0"
  // do. A word that is none of these, such as "whatever", means on. An absent and an empty
  // variable both leave the flag as it was.
  for (const auto& c : std::vector<Case>{{std::nullopt, true, true},
                                         {std::nullopt, false, false},
                                         {"", true, true},
                                         {"  OFF ", true, false},
                                         {"no", true, false},
                                         {"0", true, false},
                                         {"yes", false, true},
                                         {"1", false, true},
                                         {"whatever", false, true}}) {
    // The lookup checks the name it is asked for; otherwise reading the wrong variable would still
    // get the case's value and pass.
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      EXPECT_EQ(name, "KAVRI_AUTO_UP");
      return c.env;
    };
    EXPECT_EQ(autoUpFlagFromEnv(c.flag, lookup), c.want) << c.env.value_or("<absent>") << " flag=" << c.flag;
  }
}

// The set's defaults and order: 68 flags, the link machine's defaults,
// recover-symmetry on, the exit-dns test counting an explicit empty value.
TEST(AgentFlagsTest, RegistrationDefaultsAndExitDNSGiven) {
  base::FlagSet fs("kavri-agent");
  Options o;
  registerFlags(fs, o);
  size_t n = 0;
  fs.VisitAll([&](const base::Flag&) { n++; });
  EXPECT_EQ(n, 68u);
  EXPECT_EQ(o.maxPeers, 20000);
  EXPECT_EQ(o.coord, "http://127.0.0.1:8080");
  EXPECT_EQ(o.socket, "/var/run/kavri-agent.sock");
  EXPECT_EQ(o.listenPort, 51820);
  // Just the port is compared, so the host of the default can change without touching this test.
  EXPECT_TRUE(o.stun.ends_with(":19302"));
  EXPECT_EQ(o.directProbeInterval, 1min);
  EXPECT_EQ(o.probeActive, 5s);
  EXPECT_EQ(o.samplesBackDirectStrict, 7);
  EXPECT_DOUBLE_EQ(o.qualityRatio, 0.8);
  EXPECT_TRUE(o.recoverSymmetry);
  EXPECT_EQ(o.qualityReroute, "off");
  EXPECT_EQ(o.linkLog, "info");
  const std::string usage = fs.Defaults();
  EXPECT_NE(usage.find("(default 1m0s)"), std::string::npos);
  // If -accept-routes were missing, find would return npos, the largest value, and this comparison
  // would fail as well.
  EXPECT_LT(usage.find("  -accept-routes"), usage.find("  -wg-fresh-window"));

  // Parse writes into the Options given at registration, so o has to outlive fs. One dash or two
  // are accepted, and a value may be the next argument or follow an equals sign; a bool that
  // defaults to true is turned off with the equals form.
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"--mtu", "1400", "-recover-symmetry=false"}));
  EXPECT_EQ(o.mtu, 1400);
  EXPECT_FALSE(o.recoverSymmetry);
  EXPECT_FALSE(exitDNSGiven(fs));

  // A second set is needed because the first has already been parsed without --exit-dns. The value
  // given here is empty, so the answer must come from whether the flag was set, not from what it
  // holds.
  base::FlagSet fs2("kavri-agent");
  Options o2;
  registerFlags(fs2, o2);
  ASSERT_TRUE(fs2.Parse(std::vector<std::string>{"--exit-dns="}));
  EXPECT_TRUE(exitDNSGiven(fs2));
}

TEST(AgentFlagsTest, QualityRerouteAndLinkTuning) {
  // The pair is measure first, then enforce, and the two are never both true. Empty text counts as
  // off.
  EXPECT_EQ(parseQualityRerouteMode("").value(), std::pair(false, false));
  EXPECT_EQ(parseQualityRerouteMode("off").value(), std::pair(false, false));
  EXPECT_EQ(parseQualityRerouteMode("measure").value(), std::pair(true, false));
  EXPECT_EQ(parseQualityRerouteMode("enforce").value(), std::pair(false, true));
  // Matching is exact: a capital letter makes the mode an error instead of quietly meaning off.
  auto bad = parseQualityRerouteMode("Enforce");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid --quality-reroute \"Enforce\": want off|measure|enforce");

  base::FlagSet fs("kavri-agent");
  Options o;
  registerFlags(fs, o);
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"--quality-reroute=enforce", "--link-stability", "--detect-mult=4"}));
  // The config mixes given and default values: DetectMult is the 4 from the command line, while
  // ProbeActiveInterval keeps its registered 5s because no argument set it.
  auto cfg = buildLinkFSMConfig(o);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->QualityRerouteEnabled);
  EXPECT_FALSE(cfg->QualityRerouteMeasure);
  EXPECT_TRUE(cfg->StabilityEnabled);
  EXPECT_EQ(cfg->DetectMult, 4);
  EXPECT_EQ(cfg->ProbeActiveInterval, 5s);
  // Not among the flags' fields: left zero for the machine's defaults.
  EXPECT_FALSE(cfg->RecoverSymmetryEnabled);
  EXPECT_EQ(cfg->RoamHoldMax, base::Duration::zero());
}

TEST(AgentFlagsTest, BootstrapCoordsAndTags) {
  using V = std::vector<std::string>;
  EXPECT_EQ(resolveBootstrapCoords("", "http://d"), V{"http://d"});
  EXPECT_EQ(resolveBootstrapCoords("  ", "http://d"), V{"http://d"});
  // Parts are trimmed and blank ones dropped, so the lone space and the trailing comma add nothing
  // and two addresses remain in their order.
  EXPECT_EQ(resolveBootstrapCoords(" https://a , ,http://b,", "http://d"), (V{"https://a", "http://b"}));
  // The fallback replaces a flag that is blank as a whole. This one holds commas, so it is split
  // instead and yields an empty list, which a caller has to allow for.
  EXPECT_EQ(resolveBootstrapCoords(" , ,", "http://d"), V{});
  EXPECT_EQ(splitTags(" tag:a, ,tag:b ,"), (V{"tag:a", "tag:b"}));
  EXPECT_EQ(splitTags(""), V{});
}

// The auth key's value disappears from the process's argument memory, in
// both flag forms, and nothing else changes; a bool flag takes no value,
// and parsing stops at the first non-flag.
TEST(AgentFlagsTest, BlankAuthKey) {
  std::vector<std::string> store{"kavri-agent",       "--real-tun", "--auth-key",         "secret1", "-socket", "/s",
                                 "-auth-key=secret2", "rest",       "--auth-key=notaflag"};
  // These pointers lead into the strings of store, so store must not grow or be reassigned while
  // they are in use.
  std::vector<char*> argv;
  argv.reserve(store.size());
  for (auto& s : store) argv.push_back(s.data());
  // The callback names the bool flags. Without it --real-tun would take --auth-key as its value,
  // secret1 would look like the first non-flag, and the scan would stop with the secret still in
  // place.
  blankAuthKey(static_cast<int>(argv.size()), argv.data(), [](std::string_view n) { return n == "real-tun"; });
  // Seven stars for the seven characters of secret1: the bytes are overwritten where they lie, so
  // the length stays the same.
  EXPECT_EQ(store[3], "*******");
  EXPECT_EQ(store[5], "/s");
  EXPECT_EQ(store[6], "-auth-key=*******");
  // The scan ended at "rest", so this argument keeps its text although it looks like the flag.
  EXPECT_EQ(store[8], "--auth-key=notaflag");
}

TEST(AgentShutdownTest, TeardownOverrunIsLoggedAndAbandoned) {
  base::LogCapture logs;
  // The step goes on running after gracefulTeardown has given up on it, so it holds its own shared
  // reference to the channel instead of a reference to this test's frame.
  auto release = std::make_shared<base::Chan<bool>>(1);
  bool finished = gracefulTeardown(
      [release](const base::Context&) -> base::Status {
        (void)release->RecvFor(base::Context::Background(), 10s);
        return base::Ok();
      },
      50ms);
  EXPECT_FALSE(finished);
  EXPECT_TRUE(logs.Contains("agent: shutdown teardown starting"));
  EXPECT_TRUE(
      logs.Contains("agent: shutdown teardown did not finish within 50ms; some datapath may persist until next start"));
  // The mark is process-wide. main reads it to leave through _exit, because destructors would free
  // what the running step still uses.
  EXPECT_TRUE(teardownAbandoned());
  (void)release->TrySend(true);

  // Cleared so that lines from the overrun cannot satisfy the checks below. A step that fails
  // within its budget still counts as finished: its error is logged and the completion line
  // follows.
  logs.Clear();
  finished = gracefulTeardown([](const base::Context&) -> base::Status { return base::Failf("boom"); }, 5s);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(logs.Contains("agent: shutdown teardown: boom"));
  EXPECT_TRUE(logs.Contains("agent: shutdown teardown complete"));
}

TEST(AgentShutdownTest, ShutdownOrder) {
  std::vector<std::string> calls;
  gracefulShutdown([&] { calls.push_back("begin"); }, [&] { calls.push_back("cancel"); },
                   [&](const base::Context& ctx) -> base::Status {
                     // Teardown runs after the cancel step, yet its context must carry a deadline
                     // that bounds it.
                     EXPECT_TRUE(ctx.Deadline().has_value());
                     calls.push_back("teardown");
                     return base::Ok();
                   },
                   [&] { calls.push_back("http"); });
  // Each callback adds its own name, so a step that is skipped, repeated or moved changes the
  // list.
  EXPECT_EQ(calls, (std::vector<std::string>{"begin", "cancel", "teardown", "http"}));
}

TEST(AgentShutdownTest, ExitCodes) {
  EXPECT_EQ(exitCodeFor(base::Ok()), 0);
  // A failed self-check has a code of its own, so whoever started the process can tell it from
  // other failures, which give 1.
  EXPECT_EQ(exitCodeFor(base::Fail(ErrSelfcheckFailed)), 3);
  EXPECT_EQ(exitCodeFor(base::Failf("x")), 1);
}

TEST(AgentDNSTest, UpstreamServers) {
  using V = std::vector<std::string>;
  EXPECT_EQ(captureUpstreamDNS("-", "/nonexistent"), V{});
  // A missing port becomes 53 and a given one is kept. A bare IPv6 address contains colons itself,
  // so it must be recognised as a whole and bracketed: 2001:4860:4860::8888 becomes
  // [2001:4860:4860::8888]:53. A name is kept unresolved.
  EXPECT_EQ(
      captureUpstreamDNS(" 1.1.1.1, ,8.8.8.8:5353,2001:4860:4860::8888,[2001:db8::1]:53,[2001:db8::2],dns.example",
                         "/nonexistent"),
      (V{"1.1.1.1:53", "8.8.8.8:5353", "[2001:4860:4860::8888]:53", "[2001:db8::1]:53", "[2001:db8::2]:53",
         "dns.example:53"}));
  // With no flag the resolver file is used, and one that cannot be read gives an empty list, not
  // an error.
  EXPECT_EQ(captureUpstreamDNS("", "/nonexistent"), V{});

  // mkstemp replaces the X characters in place, so this must be a writable array; afterwards it
  // holds the file's real path.
  char tmpl[] = "/tmp/h35resolv.XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string conf =
      "# comment\n  nameserver 9.9.9.9  \nnameserver 127.0.0.53\nnameserver ::1\nsearch example\n"
      "nameserver\t2606:4700:4700::1111\nnameservers 5.5.5.5\nnameserver\n";
  ASSERT_EQ(write(fd, conf.data(), conf.size()), static_cast<ssize_t>(conf.size()));
  close(fd);
  // The file names resolved's stub: resolved's own list answers, without
  // the host itself and without a stub.
  char resolved[] = "/tmp/h35resolved.XXXXXX";
  int rfd = mkstemp(resolved);
  ASSERT_GE(rfd, 0);
  const std::string real = "nameserver 198.18.0.53\nnameserver 127.0.0.54\nnameserver 127.0.0.1\nnameserver fd00::53\n";
  ASSERT_EQ(write(rfd, real.data(), real.size()), static_cast<ssize_t>(real.size()));
  close(rfd);
  EXPECT_EQ(captureUpstreamDNS("", tmpl, resolved), (V{"198.18.0.53:53", "[fd00::53]:53"}));
  EXPECT_EQ(captureUpstreamDNS("", tmpl, "/nonexistent"), V{});
  // Without a stub, only 127.0.0.1… and ::1… are skipped as the host itself.
  const std::string plain = "nameserver 9.9.9.9\nnameserver ::1\nnameserver\t2606:4700:4700::1111\n";
  // The same path gets new content without a stub, while the second file is still passed in, so
  // its servers must not appear now.
  ASSERT_TRUE(base::WriteFileAtomic(tmpl, plain, 0600));
  EXPECT_EQ(captureUpstreamDNS("", tmpl, resolved), (V{"9.9.9.9:53", "[2606:4700:4700::1111]:53"}));
  unlink(tmpl);
  unlink(resolved);
}

TEST(AgentRelayWaitTest, Budget) {
  struct Case {
    std::optional<std::string> env;
    base::Duration want;
    std::string line;  // logged, "" for none
  };
  // Absent and empty fall back to 20s silently, while an unusable value does so with a log line.
  // "0" parses without a unit and is therefore reported as not positive, not as a parse failure.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, 20s, ""},
           {"", 20s, ""},
           {"45s", 45s, ""},
           {"1m30s", 90s, ""},
           {"x", 20s, "agent: KAVRI_DERP_WAIT_BUDGET=\"x\" 解析失败("},
           {"-1s", 20s, "agent: KAVRI_DERP_WAIT_BUDGET=\"-1s\" 非正数,回落到默认预算 20s"},
           {"0", 20s, "agent: KAVRI_DERP_WAIT_BUDGET=\"0\" 非正数,回落到默认预算 20s"},
       }) {
    // A new capture for each case keeps an earlier case's line from being found here.
    base::LogCapture logs;
    auto got = resolveDerpWaitBudget([&](std::string_view) { return c.env; });
    EXPECT_EQ(got, c.want) << c.env.value_or("<absent>");
    if (c.line.empty()) {
      EXPECT_TRUE(logs.Texts().empty()) << c.env.value_or("<absent>");
    } else {
      EXPECT_TRUE(logs.Contains(c.line)) << c.env.value_or("<absent>");
    }
  }
}

TEST(AgentRelayWaitTest, RetriesUntilFoundOrBudgetSpent) {
  base::LogCapture logs;
  int calls = 0;
  auto found = waitForRelay(base::Context::Background(), 10s, 1ms, [&](const base::Context&) {
    RelayAcquired r;
    // Two failures, then success on the third call: the wait must return at once with what that
    // call brought.
    if (++calls < 3) {
      r.err = base::Error::New("no relay yet");
      return r;
    }
    r.client = std::make_shared<agent::fakeDerpClient>(true);
    r.region.RegionID = "r1";
    return r;
  });
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.region.RegionID, "r1");
  EXPECT_EQ(calls, 3);
  // The budget left is cut to whole seconds: just after the start slightly less than 10s remains,
  // which prints as 9s.
  EXPECT_TRUE(logs.Contains("agent: 仍未拿到 relay(no relay yet);1ms 后重试(等待预算还剩 9s)"));

  // A client that came with an error is closed; the budget ends the wait.
  auto half = std::make_shared<agent::fakeDerpClient>(true);
  auto none = waitForRelay(base::Context::Background(), 30ms, 5ms, [&](const base::Context&) {
    RelayAcquired r;
    r.client = half;
    r.err = base::Error::New("registered elsewhere");
    return r;
  });
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.client, nullptr);
  // Every attempt hands back the same client, so the number of closes depends on how many tries
  // fit into 30ms. One is the least that must happen.
  EXPECT_GE(half->closes.load(), 1);

  // A stop request ends it at once.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto stopped = waitForRelay(ctx, 10s, 5s, [&](const base::Context&) { return RelayAcquired{}; });
  EXPECT_FALSE(stopped.found);
}

}  // namespace
}  // namespace kavri::agentmain
