// The persisted runtime toggles, their restorers and initialisers, the boot
// flushes and the exit-node intent, on a state file in a temporary
// directory, with a failing persister and recording managers and link
// machine; the coordination server calls against the local dev server.
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/wg/mock.h"
#include "tools/devserver/server.h"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;
using keystore::testutil::TempDir;

// Drops the cancel function, so such a context ends by its deadline alone.
base::Context Ctx(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d).first; }

// An unreadable file reads as empty, so a missing file and an empty one look the same to the
// caller.
std::string readAll(const std::string& path) {
  auto s = base::ReadFile(path);
  return s ? *s : std::string();
}

// A failed ASSERT leaves this helper only; the test is marked failed but carries on after the
// call.
void writeAll(const std::string& path, std::string_view data) { ASSERT_TRUE(base::WriteFileAtomic(path, data, 0600)); }

// On a load error the test is marked failed and a default record comes back, so callers can read
// fields without a check of their own.
agentstate::AgentState loadFile(const std::string& path) {
  auto st = agentstate::Load(path);
  EXPECT_TRUE(st) << st.error().text();
  return st ? *st : agentstate::AgentState{};
}

// Members are built in declaration order: path needs dir, and t needs the agent. The agent has no
// API client and no persister; each test sets the persister it wants, and a test that sets none
// exercises the agent without one.
struct ToggleFixture {
  TempDir dir;
  std::string path = dir / "state.json";
  std::shared_ptr<Agent> a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<agent::Broker>());
  agentTestAccess t{*a};
};

// ---- the table of persisted toggles ----

struct ToggleCase {
  // Shown through SCOPED_TRACE, to tell apart rows that share a setter.
  const char* name;
  std::function<base::Status(Agent&)> set;
  // The key as the file must hold it after a good save.
  const char* written;
  // The getter reads the new value / the old one after a failed save.
  std::function<bool(Agent&)> changed;
  // The link machine's calls after a good save / a failed one.
  std::vector<std::string> liveOK;
  // Stays empty for toggles that save before their live step, because a failed save then never
  // reaches the machine.
  std::vector<std::string> liveFailed;
  // A NAT signal with a public endpoint is known.
  bool natSignal = false;
};

// The lambdas capture the context by value because they outlive this function. Where changed is
// null the getter cannot tell success from failure: link stability set to false reads false before
// the call, after a good save and after an undone one. For those rows the file text and the
// machine's calls are the evidence.
std::vector<ToggleCase> toggleCases() {
  const base::Context c;
  return {
      {"relay-only",
       [c](Agent& a) { return a.SetForceRelay(c, true); },
       "\"forceRelay\": true",
       [](Agent& a) { return a.ForceRelay(); },
       {"SetForceRelay(true)"},
       {"SetForceRelay(true)", "SetForceRelay(false)"}},
      {"multi-relay",
       [c](Agent& a) { return a.SetMultiRelay(c, true); },
       "\"multiRelay\": true",
       [](Agent& a) { return a.MultiRelay(); },
       {},
       {}},
      {"relay self-heal",
       [c](Agent& a) { return a.SetRelaySelfHeal(c, true); },
       "\"relaySelfHeal\": true",
       [](Agent& a) { return a.RelaySelfHeal(); },
       {},
       {}},
      {"quality reroute",
       [c](Agent& a) { return a.SetQualityRerouteMode(c, "enforce"); },
       "\"qualityRerouteMode\": \"enforce\"",
       [](Agent& a) { return a.QualityRerouteMode() == "enforce"; },
       {"SetQualityRerouteMode(false,true)"},
       {}},
      {"quality measure",
       [c](Agent& a) { return a.SetQualityRerouteMode(c, "measure"); },
       "\"qualityRerouteMode\": \"measure\"",
       [](Agent& a) { return a.QualityRerouteMode() == "measure"; },
       {"SetQualityRerouteMode(true,false)"},
       {}},
      {"link stability without endpoint",
       [c](Agent& a) { return a.SetLinkStability(c, true); },
       "\"linkStability\": true",
       [](Agent& a) { return a.LinkStability(); },
       {"SetStabilityEnabled(true)"},
       {}},
      {"link stability with endpoint",
       [c](Agent& a) { return a.SetLinkStability(c, true); },
       "\"linkStability\": true",
       [](Agent& a) { return a.LinkStability(); },
       {"SetStabilityEnabled(true)", "SetLocalNATSignal(symmetric,true)"},
       {},
       true},
      {"link stability off",
       [c](Agent& a) { return a.SetLinkStability(c, false); },
       "\"linkStability\": false",
       nullptr,
       {"SetStabilityEnabled(false)"},
       {},
       true},
      {"recover symmetry off",
       [c](Agent& a) { return a.SetRecoverSymmetry(c, false); },
       "\"recoverSymmetry\": false",
       [](Agent& a) { return !a.RecoverSymmetry(); },
       {"SetRecoverSymmetry(false)"},
       {}},
      {"accept routes off",
       [c](Agent& a) { return a.SetAcceptRoutes(c, false); },
       "\"acceptRoutes\": false",
       nullptr,
       {},
       {}},
      {"accept routes",
       [c](Agent& a) { return a.SetAcceptRoutes(c, true); },
       "\"acceptRoutes\": true",
       [](Agent& a) { return a.AcceptRoutes(); },
       {},
       {}},
      {"forward NAT off",
       [c](Agent& a) { return a.SetForwardNAT(c, false); },
       "\"forwardNat\": false",
       nullptr,
       {},
       {}},
      {"forward NAT",
       [c](Agent& a) { return a.SetForwardNAT(c, true); },
       "\"forwardNat\": true",
       [](Agent& a) { return a.ForwardNAT(); },
       {},
       {}},
      {"split DNS",
       [c](Agent& a) { return a.SetSplitDNS(c, true); },
       "\"splitDns\": true",
       [](Agent& a) { return a.SplitDNS(); },
       {},
       {}},
      {"exit LAN access off",
       [c](Agent& a) { return a.SetExitLanAccessPersist(c, false); },
       "\"exitLanAccess\": false",
       nullptr,
       {},
       {}},
      {"exempt addresses",
       [c](Agent& a) { return a.SetExemptIPs(c, {"192.0.2.7"}); },
       "\"192.0.2.7\"",
       [](Agent& a) { return a.ExemptIPs() == std::vector<std::string>{"192.0.2.7"}; },
       {},
       {}},
  };
}

// Runs every row once with a working file and once with a persister that fails to save. A fresh
// fixture for each run keeps values and recorded calls from leaking into the next one.
TEST(PersistedToggleTest, SavedAppliedOrUndone) {
  for (const auto& tc : toggleCases()) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(fmt::format("{} fail={}", tc.name, fail));
      ToggleFixture f;
      auto fsm = std::make_shared<fakeLinkFSM>();
      f.t.setLinkFSM(fsm);
      if (tc.natSignal) {
        f.t.locked([](agentTestAccess& x) {
          // The fields are mapping, confidence and endpoint. "low" is not "high", so
          // SetLinkStability(true) must pass SetLocalNATSignal(symmetric,true). The row that
          // switches stability off has the same signal and must not pass it on.
          x.endpoints().selfNATSignal = SelfNATSignal{"symmetric", "low", "203.0.113.4:41641"};
        });
      }
      // The cast gives both branches of the conditional one common type.
      f.a->SetStatePersister(fail ? std::static_pointer_cast<StatePersister>(std::make_shared<failingSavePersister>())
                                  : NewFilePersister(f.path));
      auto st = tc.set(*f.a);
      if (fail) {
        ASSERT_FALSE(st);
        // The persister's own text must come through without a prefix.
        EXPECT_EQ(st.error().text(), "disk full");
        if (tc.changed) {
          EXPECT_FALSE(tc.changed(*f.a));
        }
        // The relay-only toggle is the one row with calls here: it moves the machine first, so a
        // failed save shows as true followed by false.
        EXPECT_EQ(fsm->toggleCalls(), tc.liveFailed);
      } else {
        ASSERT_TRUE(st) << st.error().text();
        // Searches the raw text and not a parsed record, so the key's spelling and the JSON type
        // are checked as well.
        EXPECT_NE(readAll(f.path).find(tc.written), std::string::npos) << readAll(f.path);
        if (tc.changed) {
          EXPECT_TRUE(tc.changed(*f.a));
        }
        EXPECT_EQ(fsm->toggleCalls(), tc.liveOK);
      }
    }
  }
}

TEST(PersistedToggleTest, FailedSavesLeaveTheOldValues) {
  // Optional booleans go back to absent, texts to empty; the exempt list
  // records the failure for the control state, LAN access stays unset.
  ToggleFixture f;
  // Every setter below must fail and leave its field as it was before the call.
  f.a->SetStatePersister(std::make_shared<failingSavePersister>());
  const base::Context c;
  f.t.locked([](agentTestAccess& x) {
    // Starts from a non-empty list, so an undo that merely cleared the list would be noticed.
    x.exitNode().exemptIPs = {"192.0.2.1"};
    x.exitNode().exitLanAccess = false;
  });
  EXPECT_FALSE(f.a->SetLinkStability(c, true));
  EXPECT_FALSE(f.a->SetRecoverSymmetry(c, false));
  EXPECT_FALSE(f.a->SetQualityRerouteMode(c, "measure"));
  EXPECT_FALSE(f.a->SetExemptIPs(c, {"198.51.100.1"}));
  EXPECT_FALSE(f.a->SetExitLanAccessPersist(c, true));
  f.t.locked([](agentTestAccess& x) {
    // Must be absent and not false: a stored false would later beat the start flag in
    // InitLinkStability and InitRecoverSymmetry.
    EXPECT_EQ(x.relay().linkStability, std::nullopt);
    EXPECT_EQ(x.relay().recoverSymmetry, std::nullopt);
    // Reads the raw field, since the getter would turn empty into "off" and hide the difference.
    EXPECT_EQ(x.relay().qualityRerouteMode, "");
    EXPECT_FALSE(x.exitNode().exitLanAccess);
    // The mark says that LAN access was persisted, so a save that failed must not set it.
    EXPECT_FALSE(x.exitNode().exitLanAccessSet);
  });
  EXPECT_EQ(f.a->ExemptIPs(), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(f.a->ExemptIPsLastStatus(), (std::pair<std::string, std::string>{"error", "disk full"}));

  // A good save marks LAN access as persisted and the exempt list a success.
  f.a->SetStatePersister(NewFilePersister(f.path));
  // The same call that failed above now succeeds, so the persister is the sole difference.
  ASSERT_TRUE(f.a->SetExitLanAccessPersist(c, true));
  ASSERT_TRUE(f.a->SetExemptIPs(c, {}));
  f.t.locked([](agentTestAccess& x) { EXPECT_TRUE(x.exitNode().exitLanAccessSet); });
  EXPECT_EQ(f.a->ExemptIPsLastStatus(), (std::pair<std::string, std::string>{"success", ""}));
  // An empty list is left out of the file altogether, not written as an empty array.
  EXPECT_EQ(readAll(f.path).find("exemptIPs"), std::string::npos);
}

TEST(PersistedToggleTest, InvalidQualityModesChangeNothing) {
  ToggleFixture f;
  auto fsm = std::make_shared<fakeLinkFSM>();
  f.t.setLinkFSM(fsm);
  f.a->SetStatePersister(NewFilePersister(f.path));
  // One valid change comes first, so a wrongly accepted mode would show up in the field, the file
  // and the list of calls.
  ASSERT_TRUE(f.a->SetQualityRerouteMode(base::Context(), "measure"));
  const std::string before = readAll(f.path);
  // Wrong case, empty text and a trailing space: the setter neither trims nor folds its input.
  for (const char* mode : {"Measure", "", "enforce "}) {
    auto st = f.a->SetQualityRerouteMode(base::Context(), mode);
    ASSERT_FALSE(st) << mode;
    EXPECT_EQ(st.error().text(), fmt::format("invalid quality-reroute mode \"{}\": want off|measure|enforce", mode));
  }
  EXPECT_EQ(f.a->QualityRerouteMode(), "measure");
  EXPECT_EQ(readAll(f.path), before);
  // Just the call from the valid change; the three refused modes add none.
  EXPECT_EQ(fsm->toggleCalls(), std::vector<std::string>{"SetQualityRerouteMode(true,false)"});
}

// No link machine is attached and the agent was never brought up, so each toggle has to succeed
// with its field and file alone.
TEST(PersistedToggleTest, WhileDownOnlyFieldAndFile) {
  ToggleFixture f;
  f.a->SetStatePersister(NewFilePersister(f.path));
  base::LogCapture logs;
  const base::Context c;
  ASSERT_TRUE(f.a->SetForceRelay(c, true));
  ASSERT_TRUE(f.a->SetLinkStability(c, true));
  ASSERT_TRUE(f.a->SetRecoverSymmetry(c, false));
  // Setting "off" on a field that was never set still writes the key. The log shows the raw
  // previous value, an empty string.
  ASSERT_TRUE(f.a->SetQualityRerouteMode(c, "off"));
  // Returns right after the save because the state is not up, so no relay is dialled.
  ASSERT_TRUE(f.a->SetMultiRelay(c, true));
  ASSERT_TRUE(f.a->SetAcceptRoutes(c, true));
  EXPECT_TRUE(logs.Contains("agent: SetForceRelay(on=true) prev=false fsm=false persist=true"));
  // This line belongs to the live step after the machine was called, so it must be missing when
  // there is no machine.
  EXPECT_FALSE(logs.Contains("fsm.SetForceRelay"));
  // An optional that was never set prints as nil, which keeps it apart from false in the log.
  EXPECT_TRUE(logs.Contains("agent: SetLinkStability(on=true) prev=nil fsm=false persist=true"));
  EXPECT_TRUE(logs.Contains("agent: SetRecoverSymmetry(on=false) prev=nil fsm=false persist=true"));
  EXPECT_TRUE(logs.Contains("agent: SetQualityRerouteMode(mode=\"off\") prev=\"\" fsm=false persist=true"));
  EXPECT_TRUE(logs.Contains("agent: SetMultiRelay(on=true) prev=false persist=true"));
  EXPECT_TRUE(logs.Contains("agent: SetAcceptRoutes(on=true) prev=false persist=true"));
  auto rec = loadFile(f.path);
  EXPECT_TRUE(rec.ForceRelay);
  EXPECT_EQ(rec.LinkStability, std::optional<bool>(true));
  // Compares with an optional holding false, so a missing key would fail here although both might
  // read as "off".
  EXPECT_EQ(rec.RecoverSymmetry, std::optional<bool>(false));
  EXPECT_EQ(rec.QualityRerouteMode, "off");
  EXPECT_TRUE(rec.MultiRelay);
  EXPECT_EQ(rec.AcceptRoutes, std::optional<bool>(true));

  // The second call prints the optional boolean's previous value.
  logs.Clear();
  ASSERT_TRUE(f.a->SetLinkStability(c, false));
  EXPECT_TRUE(logs.Contains("agent: SetLinkStability(on=false) prev=true fsm=false persist=true"));
}

TEST(PersistedToggleTest, SelfHealResetsOnlyWhenSwitchedOn) {
  ToggleFixture f;
  f.a->SetStatePersister(NewFilePersister(f.path));
  // Puts the relay state into a stalled condition: three bad checks in a row, marked wedged,
  // unhealthy, with healing exhausted. It is reused before each step so that all of them start
  // from the same state.
  auto seed = [&](agentTestAccess& x) {
    auto& r = x.relay();
    r.relayWedge = std::make_shared<relayWedgeDetector>();
    r.relayWedge->consecBad["r1"] = 3;
    r.relayWedge->wedged["r1"] = true;
    r.relayWedge->reason["r1"] = "stalled";
    r.relayHealthy = false;
    r.relayWedged = 1;
    r.selfHealExhausted = true;
    r.selfHealReason = "tier2";
  };
  f.t.locked(seed);
  ASSERT_TRUE(f.a->SetRelaySelfHeal(base::Context(), true));
  // Non-zero means that a grace period was armed by the switch from off to on.
  EXPECT_NE(f.t.resumeGraceUntil().load(), 0);
  f.t.locked([](agentTestAccess& x) {
    auto& r = x.relay();
    EXPECT_TRUE(r.relayWedge->consecBad.empty());
    EXPECT_TRUE(r.relayWedge->wedged.empty());
    // Zeroing the counters empties the counts and the wedged marks but keeps the last reason.
    EXPECT_EQ(r.relayWedge->reason.at("r1"), "stalled");
    EXPECT_TRUE(r.relayHealthy);
    EXPECT_EQ(r.relayWedged, 0);
    EXPECT_FALSE(r.selfHealExhausted);
    EXPECT_EQ(r.selfHealReason, "");
  });

  // Already on: no grace, the wedge marks stay; the exhausted mark clears.
  f.t.resumeGraceUntil().store(0);
  f.t.locked(seed);
  ASSERT_TRUE(f.a->SetRelaySelfHeal(base::Context(), true));
  EXPECT_EQ(f.t.resumeGraceUntil().load(), 0);
  f.t.locked([](agentTestAccess& x) {
    // The seeded count of 3 survives, because repeating "on" skips the off-to-on branch.
    EXPECT_EQ(x.relay().relayWedge->consecBad.at("r1"), 3);
    EXPECT_FALSE(x.relay().relayHealthy);
    EXPECT_FALSE(x.relay().selfHealExhausted);
  });

  // A failed save undoes only the flag.
  f.a->SetStatePersister(std::make_shared<failingSavePersister>());
  f.t.locked(seed);
  // Self-heal is on at this point, so the failed attempt to switch it off must leave it on.
  ASSERT_FALSE(f.a->SetRelaySelfHeal(base::Context(), false));
  EXPECT_TRUE(f.a->RelaySelfHeal());
  // The mark was cleared during the swap and the undo does not bring it back.
  f.t.locked([](agentTestAccess& x) { EXPECT_FALSE(x.relay().selfHealExhausted); });
}

// Two calls of one toggle must not interleave their swap and their save, or the file could end
// with one value and memory with the other. The winner is left to the scheduler, so the test
// checks agreement and not a fixed result.
TEST(PersistedToggleTest, CallsOfOneToggleLeaveMemoryAndFileAgreeing) {
  ToggleFixture f;
  f.a->SetStatePersister(NewFilePersister(f.path));
  std::vector<std::jthread> callers;
  callers.reserve(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      // The parity of i + j makes neighbouring threads ask for opposite values, so on and off
      // compete throughout the 160 calls.
      for (int j = 0; j < 20; ++j) ASSERT_TRUE(f.a->SetForceRelay(base::Context(), (i + j) % 2 == 0));
    });
  }
  // Destroying a jthread joins it, so all calls have ended before the file and the field are
  // compared.
  callers.clear();
  EXPECT_EQ(loadFile(f.path).ForceRelay, f.a->ForceRelay());
}

// ---- restorers and initialisers ----

TEST(ToggleRestoreTest, FileBeatsFlagsAndAbsentKeysKeepFields) {
  ToggleFixture f;
  f.a->SetStatePersister(NewFilePersister(f.path));
  // Sets some keys and leaves others out. Self-heal false and split DNS false are there to beat a
  // true value from elsewhere.
  writeAll(f.path, R"({"version": 1, "relaySelfHeal": false, "qualityRerouteMode": "weird", "forceRelay": true,
                      "splitDns": false})");
  // These fields start as true, so the checks below show whether a missing key keeps the field or
  // overwrites it.
  f.t.locked([](agentTestAccess& x) {
    x.acceptRoutes() = true;
    x.datapathFields().forwardNAT = true;
    x.dnsFields().splitDNS = true;
    x.relay().multiRelay = true;
  });

  using restorer = base::Status (Agent::*)();
  // Goes through member pointers, so that one loop runs all the restorers against the same file
  // and each must succeed.
  for (restorer restore :
       {&Agent::RestoreForceRelayFromState, &Agent::RestoreMultiRelayFromState, &Agent::RestoreRelaySelfHealFromState,
        &Agent::RestoreQualityRerouteModeFromState, &Agent::RestoreLinkStabilityFromState,
        &Agent::RestoreRecoverSymmetryFromState, &Agent::RestoreAcceptRoutesFromState,
        &Agent::RestoreForwardNATFromState, &Agent::RestoreSplitDNSFromState}) {
    ASSERT_TRUE(((*f.a).*restore)());
  }
  EXPECT_TRUE(f.a->ForceRelay());
  EXPECT_FALSE(f.a->MultiRelay());  // a plain boolean: absent reads false
  // The restorer does not validate: a mode the setter would refuse is loaded and reported
  // unchanged.
  EXPECT_EQ(f.a->QualityRerouteMode(), "weird");
  EXPECT_TRUE(f.a->AcceptRoutes());  // no key: the field stays
  EXPECT_TRUE(f.a->ForwardNAT());
  // Here the key is present, so its false replaces the seeded true.
  EXPECT_FALSE(f.a->SplitDNS());
  // Nothing persisted: symmetric recovery on, stability off.
  EXPECT_TRUE(f.a->RecoverSymmetry());
  EXPECT_FALSE(f.a->LinkStability());

  // The flag says true, the file said false, and the source string tells which one won.
  EXPECT_EQ(f.a->InitRelaySelfHealEnabled(true), (std::pair<bool, std::string>{false, "persisted"}));
  EXPECT_FALSE(f.a->RelaySelfHeal());
  // The flags seed what the file never set; link stability stays unset in
  // the agent while the machine gets the flag through its tuning.
  EXPECT_EQ(f.a->InitLinkStability(true), std::optional<bool>(true));
  // InitLinkStability returned true but did not store it, so the getter still reads the unset
  // field as false.
  EXPECT_FALSE(f.a->LinkStability());
  EXPECT_EQ(f.a->InitRecoverSymmetry(false), std::optional<bool>(false));
  // InitRecoverSymmetry does store the flag, so here the getter follows it.
  EXPECT_FALSE(f.a->RecoverSymmetry());

  // Without the key the flag decides self-heal.
  ToggleFixture g;
  g.a->SetStatePersister(NewFilePersister(g.path));
  // No file exists at this path yet; that counts as success and leaves the persisted slot empty.
  ASSERT_TRUE(g.a->RestoreRelaySelfHealFromState());
  EXPECT_EQ(g.a->InitRelaySelfHealEnabled(true), (std::pair<bool, std::string>{true, "flag"}));
  // Persisted values beat the flags.
  writeAll(g.path, R"({"version": 1, "linkStability": false, "recoverSymmetry": true})");
  ASSERT_TRUE(g.a->RestoreLinkStabilityFromState());
  ASSERT_TRUE(g.a->RestoreRecoverSymmetryFromState());
  // In both checks the flag is the opposite of the saved value, so the result shows which of the
  // two was used.
  EXPECT_EQ(g.a->InitLinkStability(true), std::optional<bool>(false));
  EXPECT_EQ(g.a->InitRecoverSymmetry(false), std::optional<bool>(true));
}

TEST(ToggleRestoreTest, LoadErrorsReturnedFieldsKept) {
  ToggleFixture f;
  // The keys are readable but the version is not the supported one, so the whole file must be
  // refused and no field taken from it.
  writeAll(f.path, R"({"version": 2, "forceRelay": true, "acceptRoutes": false})");
  f.a->SetStatePersister(NewFilePersister(f.path));
  f.t.locked([](agentTestAccess& x) { x.acceptRoutes() = true; });
  auto st = f.a->RestoreForceRelayFromState();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), fmt::format("agentstate: file {} has version 2, want 1", f.path));
  EXPECT_FALSE(f.a->RestoreAcceptRoutesFromState());
  // The file says true; staying false proves that nothing was copied from the refused record.
  EXPECT_FALSE(f.a->ForceRelay());
  EXPECT_TRUE(f.a->AcceptRoutes());

  // Without a persister: success, nothing changes.
  ToggleFixture g;
  // With no persister set, a restorer reports success and has nothing to copy.
  EXPECT_TRUE(g.a->RestoreForceRelayFromState());
  EXPECT_TRUE(g.a->RestoreSplitDNSFromState());
  // The field was never set, and the getter shows that as "off".
  EXPECT_EQ(g.a->QualityRerouteMode(), "off");
}

// ---- boot flushes ----

struct flushCalls {
  std::mutex mu;
  std::vector<std::string> log;
  void note(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  // Hands over the list and leaves an empty one, so the next check sees new calls only. The swap
  // happens under the lock, so no note is lost between reading and clearing.
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(log, {});
  }
};

// Records the call before it fails, so the test can tell a manager that was called and failed from
// one that was never called. The log is held by reference and must be alive whenever Disable runs.
class failingForward final : public forward::Manager {
 public:
  explicit failingForward(flushCalls& c) : c(c) {}
  base::Result<forward::Result> Enable(const forward::Spec&) override { return forward::Result{}; }
  base::Status Disable() override {
    c.note("forward disable");
    return base::Fail(base::Error::New("iptables gone"));
  }
  flushCalls& c;
};

class failingExitNAT final : public forward::ExitManager {
 public:
  explicit failingExitNAT(flushCalls& c) : c(c) {}
  base::Result<forward::ExitResult> Enable(const forward::ExitSpec&) override { return forward::ExitResult{}; }
  // Fails after the note, like the forward manager, to show that the flushes after it still run.
  base::Status Disable() override {
    c.note("exit-nat disable");
    return base::Fail(base::Error::New("iptables gone"));
  }
  Forwarding ForwardingEnabled() override { return {}; }
  flushCalls& c;
};

class failingSplit final : public splitdns::Manager {
 public:
  explicit failingSplit(flushCalls& c) : c(c) {}
  base::Result<splitdns::Result> Enable(const splitdns::Spec&) override { return splitdns::Result{}; }
  base::Status Disable() override {
    c.note("split disable");
    return base::Fail(base::Error::New("resolvectl gone"));
  }
  flushCalls& c;
};

// Shares the route recorder so that Restore can see whether a route call came before it; the order
// of DNS and routes is then part of the recorded text.
class failingDNS final : public dnsmgr::DNSManager {
 public:
  failingDNS(flushCalls& c, std::shared_ptr<recordingRoutes> routes) : c(c), routes(std::move(routes)) {}
  base::Status Restore() override {
    // Take also empties the route list, so what the test reads from it later was recorded after
    // the DNS restore.
    c.note(routes->Take().empty() ? "dns restore (routes untouched)" : "dns restore after routes");
    return base::Fail(base::Error::New("resolvectl gone"));
  }
  base::Status Set(const std::vector<std::string>&) override { return base::Ok(); }
  flushCalls& c;
  std::shared_ptr<recordingRoutes> routes;
};

TEST(BootFlushTest, EachManagerOnceErrorsDropped) {
  ToggleFixture f;
  flushCalls calls;
  // Without managers nothing happens.
  f.a->FlushForwardNATOnStart();
  // A missing manager must be skipped without a crash, as these calls come before any Set call.
  f.a->FlushExitNATOnStart();
  f.a->FlushSplitDNSOnStart();
  f.a->FlushExitRoutesOnStart();

  auto routes = std::make_shared<recordingRoutes>();
  // Makes the route flush fail as well, so that no step of this boot sequence reports success on
  // the way.
  routes->failFlush = true;
  f.a->SetForwardManager(std::make_shared<failingForward>(calls));
  f.a->SetExitNATManager(std::make_shared<failingExitNAT>(calls));
  f.a->SetSplitManager(std::make_shared<failingSplit>(calls));
  f.a->SetDNSManager(std::make_shared<failingDNS>(calls, routes));
  f.a->SetRouteManager(routes);
  f.a->FlushForwardNATOnStart();
  f.a->FlushExitNATOnStart();
  f.a->FlushSplitDNSOnStart();
  f.a->FlushExitRoutesOnStart();
  // The DNS override goes back before the split default routes.
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"forward disable", "exit-nat disable", "split disable",
                                                    "dns restore (routes untouched)"}));
  // The failed DNS restore did not stop the route flush, and the flush is recorded although it
  // failed too.
  EXPECT_EQ(routes->Take(), std::vector<std::string>{"flush split-default"});

  // Unmarked IPv6 unreachable halves are taken only when the state names
  // an exit node an earlier build without the route marker had in use,
  // and only at the first start after it; otherwise they are the host's.
  f.a->SetStatePersister(NewFilePersister(f.path));
  // The persister is set but nothing has been saved, so no exit node is named and the plain flush
  // is expected.
  f.a->FlushExitRoutesOnStart();
  EXPECT_EQ(routes->Take(), std::vector<std::string>{"flush split-default"});
  agentstate::AgentState rec;
  // Saved directly, with ExitRoutesMarked left at its default: this is how a state written without
  // the marker looks.
  rec.ActiveExitNodeID = "exit-1";
  rec.Token = "keep";
  ASSERT_TRUE(agentstate::Save(f.path, &rec));
  f.a->FlushExitRoutesOnStart();
  EXPECT_EQ(routes->Take(), std::vector<std::string>{"flush split-default and unmarked halves"});
  // The flush records that it took the unmarked routes, which is what makes the next start use the
  // plain flush.
  EXPECT_TRUE(loadFile(f.path).ExitRoutesMarked);
  // Setting the mark must rewrite the file without losing unrelated keys.
  EXPECT_EQ(loadFile(f.path).Token, "keep");
  f.a->FlushExitRoutesOnStart();
  EXPECT_EQ(routes->Take(), std::vector<std::string>{"flush split-default"});

  // An exit node this build selected and persisted (it crashed with it in
  // use): its routes carry the marker, unmarked ones stay.
  rec = agentstate::AgentState{};
  ASSERT_TRUE(agentstate::Save(f.path, &rec));
  agentTestAccess(*f.a).locked([](agentTestAccess& x) { x.activeExitNodeID() = "exit-2"; });
  // Saving through the agent, and not with agentstate::Save as above, is the point: the file again
  // names an exit node, but this time the plain flush must follow.
  agentTestAccess(*f.a).saveStateLocked();
  ASSERT_EQ(loadFile(f.path).ActiveExitNodeID, "exit-2");
  f.a->FlushExitRoutesOnStart();
  EXPECT_EQ(routes->Take(), std::vector<std::string>{"flush split-default"});
}

// Budget tests in virtual time. Both the agent and the route recorder use the fake clock, and one
// removal costs 600ms of a 1s budget. The checks come at 0ms and 600ms, which pass, and at 1200ms,
// which does not, so two of the three listed routes go and one is left.
struct SubnetFlushFixture : ToggleFixture {
  SubnetFlushFixture() {
    routes->clock = &clock;
    routes->removeCost = 600ms;
    a->SetRouteManager(routes);
    a->SetStatePersister(NewFilePersister(path));
    t.locked([&](agentTestAccess& x) {
      x.flushSubnetDeadline() = 1s;
      x.toggles().clock = &clock;
    });
    // Stands for the file of a previous process that ended with three subnet routes still
    // installed.
    writeAll(path, R"({"version": 1, "installedSubnetCidrs": ["10.9.1.0/24", "10.9.2.0/24", "10.9.3.0/24"]})");
  }
  // Copies the set under the agent's lock, so the test compares a stable value.
  std::set<std::string> pending() {
    std::set<std::string> out;
    t.locked([&](agentTestAccess& x) { out = x.pendingFlushSubnetCidrs(); });
    return out;
  }
  base::FakeClock clock;
  std::shared_ptr<recordingRoutes> routes = std::make_shared<recordingRoutes>();
};

TEST(SubnetFlushTest, BootFlushStopsAtItsDeadlineResumeFinishes) {
  SubnetFlushFixture f;
  base::LogCapture logs;
  f.a->FlushSubnetRoutesOnStart();
  // The third removal is never attempted: 1200ms have passed after the second one.
  EXPECT_EQ(f.routes->Take(), (std::vector<std::string>{"del 10.9.1.0/24 dev utun", "del 10.9.2.0/24 dev utun"}));
  EXPECT_TRUE(
      logs.Contains("agent: WARNING FlushSubnetRoutesOnStart over its 20s budget after 2 entries, 1 remaining"));
  // The file drops what was removed and keeps the rest, so a crash right now would lose nothing.
  EXPECT_EQ(loadFile(f.path).InstalledSubnetCidrs, std::vector<std::string>{"10.9.3.0/24"});
  EXPECT_EQ(f.pending(), std::set<std::string>{"10.9.3.0/24"});

  // The background flush removes the rest; the file then lists only what
  // the peer-list application installed.
  f.t.locked([](agentTestAccess& x) { x.installedSubnetRoutes()["10.9.8.0/24"] = "peer-a"; });
  f.a->ResumeFlushSubnetRoutes(Ctx());
  EXPECT_EQ(f.routes->Take(), std::vector<std::string>{"del 10.9.3.0/24 dev utun"});
  EXPECT_TRUE(
      logs.Contains("agent: ResumeFlushSubnetRoutes:boot 时超预算没清完的 1 条孤儿子网路由,改在后台接着清(本地 API "
                    "已开,不再堵 boot)"));
  EXPECT_TRUE(logs.Contains("agent: ResumeFlushSubnetRoutes 完成:已清 1 条、跳过 0 条(已被 reconcile 接管),孤儿清零"));
  // The finished orphan leaves the file, and the installed route is written in its place.
  EXPECT_EQ(loadFile(f.path).InstalledSubnetCidrs, std::vector<std::string>{"10.9.8.0/24"});
  EXPECT_TRUE(f.pending().empty());
}

TEST(SubnetFlushTest, ResumeSkipsRoutesTheApplyInstalledAndCountsFailuresCleared) {
  SubnetFlushFixture f;
  f.a->FlushSubnetRoutesOnStart();
  // Discards the calls of the boot flush, so the next check covers the resumed one alone.
  f.routes->Take();
  f.t.locked([](agentTestAccess& x) {
    // Replaces the pending set. The first of the two is also marked as installed on the next line,
    // so the flush must leave it alone; the second has no owner and is tried.
    x.pendingFlushSubnetCidrs() = {"10.9.3.0/24", "10.9.4.0/24"};
    x.installedSubnetRoutes()["10.9.3.0/24"] = "peer-a";
  });
  // Makes the one attempted removal fail.
  f.routes->failRemove = {"10.9.4.0/24"};
  base::LogCapture logs;
  f.a->ResumeFlushSubnetRoutes(Ctx());
  EXPECT_EQ(f.routes->Take(), std::vector<std::string>{"del 10.9.4.0/24 dev utun"});
  EXPECT_TRUE(logs.Contains(
      "agent: ResumeFlushSubnetRoutes RemoveSubnetRoute(10.9.4.0/24): ip: RTNETLINK answers: Operation not permitted"));
  // Counts one cleared and one skipped: the failed removal is in the cleared count, since it was
  // handled and is not kept for another try.
  EXPECT_TRUE(logs.Contains("agent: ResumeFlushSubnetRoutes 完成:已清 1 条、跳过 1 条(已被 reconcile 接管),孤儿清零"));
  // Holds the route that was taken over; the failed one is gone from the file as well as from the
  // pending set.
  EXPECT_EQ(loadFile(f.path).InstalledSubnetCidrs, std::vector<std::string>{"10.9.3.0/24"});
  EXPECT_TRUE(f.pending().empty());
}

TEST(SubnetFlushTest, ResumeOverBudgetKeepsTheRest) {
  SubnetFlushFixture f;
  f.t.locked([](agentTestAccess& x) {
    x.pendingFlushSubnetCidrs() = {"10.9.5.0/24", "10.9.6.0/24", "10.9.7.0/24"};
    // Shortens the resume budget to 1s, so that again two removals of 600ms fit and the third does
    // not.
    x.toggles().resumeFlushDeadline = 1s;
  });
  base::LogCapture logs;
  f.a->ResumeFlushSubnetRoutes(Ctx());
  EXPECT_EQ(f.routes->Take().size(), 2u);
  EXPECT_TRUE(logs.Contains(
      "agent: ★ ResumeFlushSubnetRoutes 超出预算(5m0s)/ 被取消:已清 2 条、跳过 0 条(已被 reconcile 接管),【还剩 1 "
      "条没清】—— 它们仍在 state.json 里,下次启动接着清。"));
  // The pending set is sorted, so the route left over is the last one.
  EXPECT_EQ(loadFile(f.path).InstalledSubnetCidrs, std::vector<std::string>{"10.9.7.0/24"});
}

TEST(SubnetFlushTest, WithoutPersisterNothing) {
  SubnetFlushFixture f;
  // The fixture's file still lists three routes, but without a persister the flush has no way to
  // read them and must not touch the host.
  f.a->SetStatePersister(nullptr);
  f.a->FlushSubnetRoutesOnStart();
  EXPECT_TRUE(f.routes->Take().empty());
  EXPECT_TRUE(f.pending().empty());
}

// ---- coordination server: accept-routes resync, exit candidacy ----

struct CoordFixture {
  CoordFixture() {
    devserver::Options opts;
    // Longer than the waits in the tests below. A second full request within them can therefore
    // not come from a long poll that simply ran out.
    opts.longPoll = 30s;
    server = devserver::Server::Start(store, opts).value();
    a = Agent::New(apiclient::Client::New(server->URL()).value(), std::make_shared<wg::Mock>(),
                   std::make_shared<agent::Broker>());
    a->SetStateDir(dir.path());
    a->SetCoordURL(server->URL());
    store->Register("t@example.com", "pw").value();
    EXPECT_TRUE(a->Login(Ctx(), "t@example.com", "pw").has_value());
  }
  // Counts requests for the whole peer list, which are those that start from revision zero; a poll
  // for changes carries another value.
  size_t fullPolls(const devserver::Observed& o) {
    size_t n = 0;
    for (const auto& r : o.log) {
      if (r.path == "/v1/peers" && r.rawQuery.find("since=0") != std::string::npos) ++n;
    }
    return n;
  }
  TempDir dir;
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<Agent> a;
};

TEST(CoordToggleTest, AcceptRoutesAsksForTheFullListAtOnce) {
  CoordFixture f;
  // StartSync follows Up, so that the poll runs for a registered device.
  ASSERT_TRUE(f.a->Up(Ctx()));
  f.a->StartSync(base::Context::Background());
  // The first full list, then a long poll held by the server.
  ASSERT_TRUE(f.server->WaitUntil(
      [&](const devserver::Observed& o) { return o.inFlight.count("GET /v1/peers") > 0 && f.fullPolls(o) >= 1; }, 10s));
  // Called while the server holds the long poll, so the new full request has to interrupt that
  // wait.
  ASSERT_TRUE(f.a->SetAcceptRoutes(base::Context(), true));
  // The 5s limit is far below the 30s poll, which is what makes "at once" testable.
  EXPECT_TRUE(f.server->WaitUntil([&](const devserver::Observed& o) { return f.fullPolls(o) >= 2; }, 5s));
  ASSERT_TRUE(f.a->Down(Ctx()));
}

TEST(CoordToggleTest, AdvertiseMigrationOnceOrRefusedForGood) {
  {
    // Without a registered device: the error, nothing recorded.
    CoordFixture f;
    // The fixture has logged in but not called Up, so there is no device ID to send yet.
    f.a->SetStatePersister(NewFilePersister(f.dir / "state.json"));
    auto st = f.a->MigrateAdvertiseFlag(Ctx());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "setExitCandidateOnCoord: device not registered");
    // Must stay unset, or the migration would never be tried again once the device exists.
    EXPECT_FALSE(loadFile(f.dir / "state.json").MigratedAdvertiseFlag);
    // Not up: both pushes refuse with the state quoted.
    EXPECT_EQ(f.a->AdvertiseExitNode(Ctx(), true).error().text(),
              "AdvertiseExitNode: agent in state \"logged_in\", need up");
    EXPECT_EQ(f.a->AdvertiseRoutes(Ctx()).error().text(), "AdvertiseRoutes: agent in state \"logged_in\", need up");
  }
  CoordFixture f;
  const std::string path = f.dir / "state.json";
  f.a->SetStatePersister(NewFilePersister(path));
  ASSERT_TRUE(f.a->Up(Ctx()));
  // Read after Up, because the device is registered there and the scripted path contains its ID.
  const std::string id = f.a->DeviceID();
  const std::string patch = "/v1/devices/" + id + "/exit-node";

  // A 500 is returned and not recorded: the next start tries again.
  f.server->Script("PATCH", patch, devserver::Reply{500, R"({"code":"boom","message":"later"})"});
  EXPECT_FALSE(f.a->MigrateAdvertiseFlag(Ctx()));
  EXPECT_FALSE(loadFile(path).MigratedAdvertiseFlag);

  // A 400 is the server's final word: recorded.
  base::LogCapture logs;
  f.server->Script("PATCH", patch, devserver::Reply{400, R"({"code":"not_allowed","message":"no exits here"})"});
  // Returns success although the server refused: the refusal is final, so there is nothing to
  // retry.
  ASSERT_TRUE(f.a->MigrateAdvertiseFlag(Ctx()));
  EXPECT_TRUE(logs.Contains("agent: --advertise-exit-node 迁移被 coord 按产品规则拒绝(coord 400:"));
  EXPECT_TRUE(loadFile(path).MigratedAdvertiseFlag);

  // The next start only logs the one-shot line.
  const size_t patches = f.server->Count("PATCH", patch);
  ASSERT_TRUE(f.a->MigrateAdvertiseFlag(Ctx()));
  EXPECT_TRUE(logs.Contains(
      "agent: --advertise-exit-node is a one-shot migration, already applied; exit-candidate is controlled by "
      "coord/webui — the flag no longer forces it on"));
  EXPECT_EQ(f.server->Count("PATCH", patch), patches);

  // Success marks the device a candidate and wakes the advertise task.
  writeAll(path, R"({"version": 1})");
  agentTestAccess(*f.a).exitNode().exitAdvertiseReconcileSignal.TryTake();
  ASSERT_TRUE(f.a->MigrateAdvertiseFlag(Ctx()));
  EXPECT_TRUE(loadFile(path).MigratedAdvertiseFlag);
  // Looks at the server's store and not at the agent, so the request must really have arrived.
  EXPECT_TRUE(f.store->Device(id)->IsExitNodeCandidate);

  ASSERT_TRUE(f.a->AdvertiseExitNode(Ctx(), false));
  EXPECT_FALSE(f.store->Device(id)->IsExitNodeCandidate);
  f.a->SetAdvertisedRoutes({"192.168.50.0/24"});
  // SetAdvertisedRoutes above changes the agent's list; this call is what sends it to the server.
  ASSERT_TRUE(f.a->AdvertiseRoutes(Ctx()));
  EXPECT_EQ(f.store->Device(id)->AdvertisedRoutes, std::vector<std::string>{"192.168.50.0/24"});
  ASSERT_TRUE(f.a->Down(Ctx()));
}

// ---- exit-node intent ----

TEST(ExitIntentTest, ExemptSeedsMergeInOrder) {
  ToggleFixture f;
  f.a->SetStatePersister(NewFilePersister(f.path));
  ASSERT_TRUE(f.a->SetExemptIPs(base::Context(), {"a", "b"}));
  // "b" and "a" are already present and the empty entry is dropped, so just "c" is added, at the
  // end. The existing order must not change.
  ASSERT_TRUE(f.a->SeedExemptIPs(base::Context(), {"b", "", "c", "a"}));
  const std::vector<std::string> want{"a", "b", "c"};
  EXPECT_EQ(f.a->ExemptIPs(), want);
  EXPECT_EQ(loadFile(f.path).ExemptIPs, want);
  // Stored as given: no check, no de-duplication.
  ASSERT_TRUE(f.a->SetExemptIPs(base::Context(), {"x", "x", "not-an-ip"}));
  // The duplicate and the invalid entry are both kept: the merge rules above belong to seeding,
  // not to setting.
  EXPECT_EQ(loadFile(f.path).ExemptIPs, (std::vector<std::string>{"x", "x", "not-an-ip"}));
}

TEST(ExitIntentTest, DNSPostureAndItsPersistence) {
  ToggleFixture f;
  EXPECT_TRUE(f.a->ExitDNSPostureString().starts_with("no list of its own: "));
  f.a->SetExitDNSServers({"192.0.2.53", "192.0.2.54"});
  EXPECT_EQ(f.a->ExitDNSPostureString(), "list: 192.0.2.53,192.0.2.54 (from --exit-dns; --exit-dns= clears it)");
  f.a->SetExitDNSDisabled(true);
  // The two servers are still set here; the disabled flag takes precedence in the text.
  EXPECT_EQ(f.a->ExitDNSPostureString(), "disabled (--exit-dns=none; --exit-dns= clears it)");

  f.a->SetStatePersister(NewFilePersister(f.path));
  f.a->PersistExitDNSIntent({}, false);
  auto rec = loadFile(f.path);
  // An explicit false is written to the file, so a later restore can tell it from a missing key.
  EXPECT_EQ(rec.ExitDNSDisabled, std::optional<bool>(false));
  EXPECT_TRUE(rec.ExitDNS.empty());
  // The closing quote is part of the search: without it the text would also match exitDnsDisabled,
  // which is in the file.
  EXPECT_EQ(readAll(f.path).find("exitDns\""), std::string::npos);

  // Restore: a present flag and a non-empty list are taken.
  f.a->PersistExitDNSIntent({"198.51.100.53"}, false);
  f.a->RestoreExitDNSIntent();
  EXPECT_FALSE(f.a->ExitDNSDisabled());
  // Replaces the two servers set earlier; the saved list is not added to them.
  EXPECT_EQ(f.a->ExitDNSServers(), std::vector<std::string>{"198.51.100.53"});

  base::LogCapture logs;
  // An unsupported version makes both the save and the load fail. Neither call returns a status,
  // so the log lines are how the failures show.
  writeAll(f.path, R"({"version": 2})");
  f.a->PersistExitDNSIntent({"192.0.2.1"}, true);
  f.a->RestoreExitDNSIntent();
  EXPECT_TRUE(logs.Contains(fmt::format(
      "agent: persist exit-dns intent failed (kept previous on-disk state): agentstate: file {} has version 2, want 1",
      f.path)));
  EXPECT_TRUE(logs.Contains("agent: restore exit-dns intent: load state: agentstate: file"));
  // Neither the server passed to the failed save nor the unreadable file changed the list in
  // memory.
  EXPECT_EQ(f.a->ExitDNSServers(), std::vector<std::string>{"198.51.100.53"});
}

// Replaces the real exit selection with a recorder, so the restore logic runs without touching
// routes. The recorder notes each request and then either fails with selectError or marks the node
// active, as a successful selection would.
struct RestoreExitFixture : ToggleFixture {
  RestoreExitFixture() {
    a->SetStatePersister(NewFilePersister(path));
    t.locked([&](agentTestAccess& x) {
      x.toggles().clock = &clock;
      x.toggles().setExitNodeFn = [this](const base::Context&, const std::string& id, bool reapply) -> base::Status {
        selected.push_back(fmt::format("{} reapply={}", id, reapply));
        if (selectError) return base::Fail(base::Error::New(selectError));
        // Takes the agent's mutex itself, so the restore must not hold it while selecting an exit.
        std::lock_guard lk(agentTestAccess(*a).mu());
        agentTestAccess(*a).exitNode().activeExitNodeID = id;
        return base::Ok();
      };
    });
  }
  void peers(std::vector<protocol::Device> list) {
    t.locked([&](agentTestAccess& x) { x.peers() = std::move(list); });
  }
  // Static, so that a table of cases can build devices before a fixture exists.
  static protocol::Device peer(const std::string& id, bool candidate) {
    protocol::Device d;
    d.ID = id;
    d.IsExitNodeCandidate = candidate;
    return d;
  }
  base::FakeClock clock;
  std::vector<std::string> selected;
  // Null means that the selection succeeds; any text becomes its error.
  const char* selectError = nullptr;
};

TEST(ExitIntentTest, RestoreSelectsAListedCandidate) {
  RestoreExitFixture f;
  writeAll(f.path, R"({"version": 1, "activeExitNodeId": "exit-1", "exemptIPs": ["192.0.2.9"],
                      "exitLanAccess": true, "exitDns": ["192.0.2.53"], "exitDnsDisabled": false})");
  // Starts as true, so the false in the file has to be applied and cannot be mistaken for a
  // default.
  f.t.locked([](agentTestAccess& x) { x.dnsFields().exitDNSDisabled = true; });
  // Another candidate stands first in the list, so the choice must be made by ID and not by
  // position.
  f.peers({f.peer("other", true), f.peer("exit-1", true)});
  base::LogCapture logs;
  f.t.restoreActiveExitFromState(Ctx());
  EXPECT_EQ(f.selected, std::vector<std::string>{"exit-1 reapply=false"});
  EXPECT_EQ(logs.LevelOf("agent: restored active exit node from state: exit-1"), base::LogLevel::kInfo)
      << "routine: not for the journal";
  f.t.locked([](agentTestAccess& x) {
    // The signal was raised, which asks for a gateway refresh once the exit is selected. Taking it
    // also clears it.
    EXPECT_TRUE(x.exitNode().exitGatewayRefreshSignal.TryTake());
    EXPECT_EQ(x.exitNode().exemptIPs, std::vector<std::string>{"192.0.2.9"});
    EXPECT_TRUE(x.exitNode().exitLanAccess);
    EXPECT_TRUE(x.exitNode().exitLanAccessSet);
    EXPECT_FALSE(x.dnsFields().exitDNSDisabled);
    EXPECT_EQ(x.dnsFields().dnsServers, std::vector<std::string>{"192.0.2.53"});
  });

  // A failed selection is logged, nothing else.
  RestoreExitFixture g;
  writeAll(g.path, R"({"version": 1, "activeExitNodeId": "exit-1"})");
  g.peers({g.peer("exit-1", true)});
  g.selectError = "SetExitNode: install routes: boom";
  g.t.restoreActiveExitFromState(Ctx());
  EXPECT_TRUE(logs.Contains("agent: restore active exit exit-1: SetExitNode: install routes: boom"));
  // No exit became active, so no gateway refresh is asked for.
  g.t.locked([](agentTestAccess& x) { EXPECT_FALSE(x.exitNode().exitGatewayRefreshSignal.TryTake()); });
  // The saved ID survives a failed selection, so the next start can try the same exit again.
  EXPECT_EQ(loadFile(g.path).ActiveExitNodeID, "exit-1");
}

// The log line is the same whether or not another exit is active; what differs is the file. It is
// cleared when no exit is active and left alone when one is.
TEST(ExitIntentTest, RestoreClearsAnInvalidExitUnlessAnotherBecameActive) {
  struct Case {
    const char* name;
    std::vector<protocol::Device> peers;
    // Empty, or the exit that is already active when the restore runs; this decides whether the
    // file may be cleared.
    std::string activeMeanwhile;
    const char* line;
    std::string fileAfter;
  };
  const std::vector<Case> cases{
      {"not a candidate",
       {RestoreExitFixture::peer("exit-1", false)},
       "",
       "agent: persisted active exit exit-1 no longer valid (found=true, candidate=false); clearing",
       ""},
      {"gone",
       {RestoreExitFixture::peer("other", true)},
       "",
       "agent: persisted active exit exit-1 no longer valid (found=false, candidate=false); clearing",
       ""},
      {"another exit active",
       {RestoreExitFixture::peer("exit-1", false)},
       "exit-2",
       "agent: persisted active exit exit-1 no longer valid (found=true, candidate=false); clearing",
       "exit-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreExitFixture f;
    writeAll(f.path, R"({"version": 1, "activeExitNodeId": "exit-1", "token": "keep"})");
    f.peers(c.peers);
    f.t.locked([&](agentTestAccess& x) { x.exitNode().activeExitNodeID = c.activeMeanwhile; });
    base::LogCapture logs;
    f.t.restoreActiveExitFromState(Ctx());
    EXPECT_TRUE(logs.Contains(c.line));
    // An exit that is gone or no longer a candidate must not be replaced by another one from the
    // list.
    EXPECT_TRUE(f.selected.empty());
    auto rec = loadFile(f.path);
    // With exit-2 active the file keeps exit-1: the restore clears a stale value but does not
    // write over it on behalf of another selection.
    EXPECT_EQ(rec.ActiveExitNodeID, c.fileAfter);
    // Clearing the exit must leave the other keys of the file as they were.
    EXPECT_EQ(rec.Token, "keep");
  }
}

TEST(ExitIntentTest, RestoreWaitsForPeersThenTimesOutOrEndsQuietly) {
  RestoreExitFixture f;
  writeAll(f.path, R"({"version": 1, "activeExitNodeId": "exit-1"})");
  base::LogCapture logs;
  {
    std::jthread task([&] { f.t.restoreActiveExitFromState(Ctx()); });
    // Waits until the task is asleep on the fake clock. Advancing earlier could happen before the
    // sleep starts, and the task would then never wake.
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    f.clock.Advance(100ms);  // polled again, still empty
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    // Moves past the whole wait in one step; the task is joined at the end of this block, before
    // the log is read.
    f.clock.Advance(10s);
  }
  EXPECT_TRUE(logs.Contains("agent: state restore timed out waiting for peers"));
  // Running out of time says nothing about the exit itself, so the saved choice stays for the next
  // start.
  EXPECT_EQ(loadFile(f.path).ActiveExitNodeID, "exit-1");
  EXPECT_TRUE(f.selected.empty());

  // The peers arrive during the wait.
  logs.Clear();
  {
    std::jthread task([&] { f.t.restoreActiveExitFromState(Ctx()); });
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    // Set while the task sleeps, so the poll after the next advance is the first one to see the
    // peers.
    f.peers({f.peer("exit-1", true)});
    f.clock.Advance(100ms);
  }
  EXPECT_EQ(f.selected, std::vector<std::string>{"exit-1 reapply=false"});

  // Down during the wait: no line at all.
  logs.Clear();
  f.peers({});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  {
    // Copies the context into the task, so the thread does not depend on the outer variable.
    std::jthread task([&, ctx = ctx] { f.t.restoreActiveExitFromState(ctx); });
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    // The clock is not advanced here, so the cancellation itself has to end the sleep; if it did
    // not, the join below would hang.
    cancel();
  }
  EXPECT_TRUE(logs.Texts().empty());
}

TEST(ExitIntentTest, WithoutPersistenceEachBringUpEmptiesTheExemptList) {
  ToggleFixture f;
  // Stands for an agent that keeps no state, where a restore has no saved record to draw on.
  f.a->SetStatePersister(NewNoopPersister());
  f.t.locked([](agentTestAccess& x) {
    x.exitNode().exemptIPs = {"192.0.2.1"};
    x.exitNode().exitLanAccess = true;
    x.dnsFields().dnsServers = {"192.0.2.53"};
  });
  f.t.restoreActiveExitFromState(Ctx());
  // The exempt list alone is emptied by the restore; LAN access and the DNS servers, seeded in the
  // same way, keep their values.
  EXPECT_TRUE(f.a->ExemptIPs().empty());
  EXPECT_TRUE(f.a->ExitLanAccess());
  EXPECT_EQ(f.a->ExitDNSServers(), std::vector<std::string>{"192.0.2.53"});
}

}  // namespace
}  // namespace kavri::agent
