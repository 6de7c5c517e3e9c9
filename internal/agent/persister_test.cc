/*
 * Checks the state record's read-modify-write rules, first on the bare persisters and then through
 * an Agent. The first group covers missing, unreadable and unsavable records and competing
 * writers. The second group drives the agent's exit-node save, its load and the relay-only toggle
 * over the same kinds of failure. Most file cases use a new temporary directory and look at the
 * file itself as well as the returned status, because a refused edit must leave the old bytes in
 * place.
 */
#include "internal/agent/persister.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/fakes_test.h"
#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/keystore/fs_testutil.h"
#include "internal/wg/mock.h"

namespace kavri::agent {
namespace {

using keystore::testutil::TempDir;

// Parses as JSON but is refused for its version number. Tests compare the whole text afterwards,
// so even a reformatting rewrite would show.
constexpr std::string_view kVersion2 = "{\n  \"version\": 2,\n  \"token\": \"keep-me\"\n}";

// A read failure is recorded as a test failure and gives an empty string, so the caller's
// comparison still runs.
std::string readAll(const std::string& path) {
  auto s = base::ReadFile(path);
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : std::string();
}

void writeAll(const std::string& path, std::string_view data) { ASSERT_TRUE(base::WriteFileAtomic(path, data, 0600)); }

TEST(MutateStateTest, WithoutPersisterNothingRuns) {
  bool ran = false;
  EXPECT_TRUE(mutateState(nullptr, [&](agentstate::AgentState&) { ran = true; }));
  EXPECT_TRUE(mutateStateFabricating(nullptr, [&](agentstate::AgentState&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(MutateStateTest, NoopPersisterRunsOnAThrowawayRecord) {
  auto p = NewNoopPersister();
  bool ran = false;
  EXPECT_TRUE(mutateState(p, [&](agentstate::AgentState& st) {
    ran = true;
    st.ForceRelay = true;
  }));
  EXPECT_TRUE(ran);
  // Load builds a new record each time, so the flag set above must not show up here.
  auto again = p->Load();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->has_value());
  EXPECT_FALSE((*again)->ForceRelay);
}

TEST(MutateStateTest, MissingFileGetsAFreshRecord) {
  TempDir dir;
  // The test does not create the profiles/acct directories, so the first write has to work without
  // them.
  const std::string path = dir / "profiles/acct/state.json";
  auto p = NewFilePersister(path);
  ASSERT_TRUE(mutateState(p, [](agentstate::AgentState& st) {
    EXPECT_EQ(st.Version, 1);
    st.MultiRelay = true;
  }));
  auto st = agentstate::Load(path);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Version, 1);
  EXPECT_TRUE(st->MultiRelay);
}

TEST(MutateStateTest, UnreadableFileIsLeftAlone) {
  struct Case {
    const char* name;
    std::string_view content;
    std::string wantErr;  // with %s for the path
  };
  const std::vector<Case> cases = {
      {"another version", kVersion2, "agentstate: file {} has version 2, want 1"},
      {"bad JSON", "{\"version\": 1,", "agentstate: parse {}: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "state.json";
    writeAll(path, c.content);
    auto p = NewFilePersister(path);

    bool ran = false;
    auto st = mutateState(p, [&](agentstate::AgentState& rec) {
      ran = true;
      rec.ForceRelay = true;
    });
    // Order matters from here on: the refused edit must be shown to leave the file alone before
    // the fabricating call below replaces it.
    ASSERT_FALSE(st);
    // The expected text is a format string filled at run time, because each case has its own
    // temporary path.
    EXPECT_EQ(st.error().text(), fmt::format(fmt::runtime(c.wantErr), path));
    EXPECT_FALSE(ran);
    EXPECT_EQ(readAll(path), c.content);

    // A registration replaces it with a version-1 record of its own keys,
    // after moving the unreadable file aside (0600, content intact).
    ASSERT_TRUE(mutateStateFabricating(p, [](agentstate::AgentState& rec) {
      rec.DeviceID = "dev-1";
      rec.Token = "tok";
    }));
    auto back = agentstate::Load(path);
    ASSERT_TRUE(back) << back.error().text();
    agentstate::AgentState want;
    want.DeviceID = "dev-1";
    want.Token = "tok";
    // Comparing whole records shows that the registration stored its two keys and left the other
    // fields at their defaults.
    EXPECT_EQ(*back, want);
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("state.json.corrupt-")) aside.push_back(e.path());
    }
    // Exactly one copy also proves that the earlier refused mutateState did not move the file.
    ASSERT_EQ(aside.size(), 1u);
    // Eight digits, T, six digits, a dot, nine digits and Z: the date, the time and the
    // nanoseconds of the name, as in 20060102T150405.000000000Z.
    EXPECT_TRUE(
        std::regex_match(aside[0].filename().string(), std::regex(R"(state\.json\.corrupt-\d{8}T\d{6}\.\d{9}Z)")))
        << aside[0];
    EXPECT_EQ(readAll(aside[0].string()), c.content);
    EXPECT_EQ(std::filesystem::status(aside[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST(MutateStateTest, SaveErrorIsReturned) {
  auto p = std::make_shared<failingSavePersister>();
  auto st = mutateState(p, [](agentstate::AgentState& rec) { rec.ForceRelay = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "disk full");
  // Fabricating covers a record that cannot be loaded, not one that cannot be saved, so the save
  // error must come back here too. The change does nothing, yet the save is still attempted.
  st = mutateStateFabricating(p, [](agentstate::AgentState&) {});
  ASSERT_FALSE(st);
}

TEST(MutateStateTest, ConcurrentWritersKeepEachOthersKeys) {
  TempDir dir;
  const std::string path = dir / "state.json";
  // Two persisters over one file, as the daemon's and a profile's may be.
  auto p1 = NewFilePersister(path);
  auto p2 = NewFilePersister(path);
  constexpr int kWriters = 8;
  std::vector<std::jthread> writers;
  writers.reserve(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // Odd writers use p1 and even ones p2, four each, so the lock has to be shared between
      // persister objects and not belong to one of them.
      auto st = mutateState(i % 2 ? p1 : p2, [i](agentstate::AgentState& rec) {
        rec.ExemptIPs.push_back(fmt::format("198.18.0.{}", i));
      });
      EXPECT_TRUE(st) << st.error().text();
    });
  }
  // Destroying a jthread joins it, so all eight edits are finished before the file is read.
  writers.clear();
  auto st = agentstate::Load(path);
  ASSERT_TRUE(st) << st.error().text();
  // Each writer appends one address. A lost update would leave fewer than eight.
  EXPECT_EQ(st->ExemptIPs.size(), static_cast<size_t>(kWriters));
}

TEST(MutateStateTest, WaitsForTheCrossProcessLock) {
  TempDir dir;
  const std::string path = dir / "state.json";
  // Takes the file's own lock directly, outside mutateState, to stand for another process that is
  // in the middle of an edit.
  auto held = agentstate::Lock(path);
  ASSERT_TRUE(held) << held.error().text();

  std::atomic<bool> released{false};
  std::atomic<bool> changedAfterRelease{false};
  std::jthread writer([&] {
    auto st = mutateState(NewFilePersister(path), [&](agentstate::AgentState& rec) {
      // Records what the change sees at the moment it runs. Had it run while the lock was still
      // held, before the flag was set, it would store false.
      changedAfterRelease = released.load();
      rec.ForceRelay = true;
    });
    EXPECT_TRUE(st) << st.error().text();
  });
  // Set before the unlock: a writer that gets the lock afterwards is then sure to see true. In the
  // other order a correct writer could still read false.
  released = true;
  EXPECT_TRUE(held->Unlock());
  writer.join();
  EXPECT_TRUE(changedAfterRelease.load());
  auto st = agentstate::Load(path);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ForceRelay);
}

// The member order matters: path is built from dir, and t refers to the agent in a. Destruction
// runs in reverse, so the fixture lets go of the agent before the directory. No persister is
// installed; tests that need one set it themselves.
struct AgentFixture {
  TempDir dir;
  std::string path = dir / "state.json";
  std::shared_ptr<Agent> a = Agent::New(nullptr, std::make_shared<wg::Mock>(), std::make_shared<agent::Broker>());
  agentTestAccess t{*a};
};

TEST(SaveStateLockedTest, WritesTheActiveExitNode) {
  AgentFixture f;
  f.a->SetStatePersister(NewFilePersister(f.path));
  f.t.locked([](agentTestAccess& a) { a.activeExitNodeID() = "exit-7"; });
  f.t.saveStateLocked();
  auto st = agentstate::Load(f.path);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->ActiveExitNodeID, "exit-7");

  // Cleared: the key goes away.
  f.t.locked([](agentTestAccess& a) { a.activeExitNodeID().clear(); });
  f.t.saveStateLocked();
  // Looks at the raw text, since a loaded record cannot tell a missing key from an empty value.
  EXPECT_EQ(readAll(f.path).find("activeExitNodeId"), std::string::npos);
}

TEST(SaveStateLockedTest, FailureKeepsFileAndMemory) {
  AgentFixture f;
  writeAll(f.path, kVersion2);
  f.a->SetStatePersister(NewFilePersister(f.path));
  f.t.locked([](agentTestAccess& a) { a.activeExitNodeID() = "exit-7"; });
  // Capturing starts just before the save, because the logged warning is how this failure is
  // reported.
  base::LogCapture logs;
  f.t.saveStateLocked();
  EXPECT_TRUE(logs.Contains(fmt::format(
      "agent: persist active exit node failed (kept previous on-disk state to avoid clobbering credentials): "
      "agentstate: file {} has version 2, want 1",
      f.path)));
  EXPECT_EQ(readAll(f.path), kVersion2);
  // The failed write must not roll back the exit node held in memory.
  f.t.locked([](agentTestAccess& a) { EXPECT_EQ(a.activeExitNodeID(), "exit-7"); });
}

TEST(LoadStateTest, AnyFailureReadsAsEmpty) {
  AgentFixture f;
  // No persister is installed yet, so this reads the default record.
  EXPECT_FALSE(f.t.loadState().MigratedAdvertiseFlag);

  writeAll(f.path, kVersion2);
  f.a->SetStatePersister(NewFilePersister(f.path));
  EXPECT_EQ(f.t.loadState(), agentstate::AgentState{});

  // The same agent and persister now find a valid file, so an earlier failed load must not stick.
  writeAll(f.path, "{\n  \"version\": 1,\n  \"migratedAdvertiseFlag\": true\n}");
  EXPECT_TRUE(f.t.loadState().MigratedAdvertiseFlag);
}

TEST(ToggleTest, RelayOnlyAppliedAndPersisted) {
  AgentFixture f;
  auto fsm = std::make_shared<fakeLinkFSM>();
  f.t.setLinkFSM(fsm);
  f.a->SetStatePersister(NewFilePersister(f.path));

  ASSERT_TRUE(f.a->SetForceRelay(base::Context(), true));
  EXPECT_TRUE(f.a->ForceRelay());
  // Exactly one call: the live setting is applied once and not undone.
  EXPECT_EQ(fsm->forceRelayCalls(), std::vector<bool>{true});
  auto st = agentstate::Load(f.path);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->ForceRelay);
}

TEST(ToggleTest, FailedSaveRestoresFieldAndLiveSetting) {
  struct Case {
    const char* name;
    bool versionTwoFile;  // else a persister whose save fails
  };
  // The two cases fail at different steps: the version-2 file stops the edit at Load, the other
  // persister stops it at Save. Both must be undone in the same way.
  for (const auto& c : std::vector<Case>{{"unreadable state file", true}, {"save fails", false}}) {
    SCOPED_TRACE(c.name);
    AgentFixture f;
    auto fsm = std::make_shared<fakeLinkFSM>();
    f.t.setLinkFSM(fsm);
    if (c.versionTwoFile) {
      writeAll(f.path, kVersion2);
      f.a->SetStatePersister(NewFilePersister(f.path));
    } else {
      f.a->SetStatePersister(std::make_shared<failingSavePersister>());
    }

    auto st = f.a->SetForceRelay(base::Context(), true);
    ASSERT_FALSE(st);
    if (c.versionTwoFile) {
      EXPECT_EQ(st.error().text(), fmt::format("agentstate: file {} has version 2, want 1", f.path));
      EXPECT_EQ(readAll(f.path), kVersion2);
    } else {
      EXPECT_EQ(st.error().text(), "disk full");
    }
    EXPECT_FALSE(f.a->ForceRelay());
    // Applied live first, then undone.
    EXPECT_EQ(fsm->forceRelayCalls(), (std::vector<bool>{true, false}));
  }
}

TEST(ToggleTest, WithoutMachineOrPersisterOnlyTheField) {
  AgentFixture f;
  // With no link machine to drive and nowhere to save, the toggle must still succeed and not be
  // treated as a failed save.
  ASSERT_TRUE(f.a->SetForceRelay(base::Context(), true));
  EXPECT_TRUE(f.a->ForceRelay());
}

}  // namespace
}  // namespace kavri::agent
