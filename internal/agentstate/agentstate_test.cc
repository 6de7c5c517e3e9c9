/*
 * Checks the state file against real files in temporary directories: the exact text and modes
 * written, the errors for files that cannot be loaded, and the locking of read-modify-write
 * changes. Expected records and messages are compared in full where they are stable, so a change
 * of key order, indentation or wording shows up here. The later tests add a held lock, two forked
 * writers competing for one file, and, only when run as root, the owner of the lock file.
 */
#include "internal/agentstate/agentstate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "internal/base/file.h"
#include "internal/keystore/fs_testutil.h"

namespace kavri::agentstate {
namespace {

using keystore::testutil::ModeOf;
using keystore::testutil::ReadText;
using keystore::testutil::TempDir;
using keystore::testutil::WriteText;

// The text ends at the brace, without a newline. Empty fields are left out, but both times are
// written even when zero, as the first day of year 1.
const char* kFresh =
    "{\n"
    "  \"version\": 1,\n"
    "  \"refreshExpiresAt\": \"0001-01-01T00:00:00Z\",\n"
    "  \"lastReexecAt\": \"0001-01-01T00:00:00Z\"\n"
    "}";

TEST(AgentStateTest, FreshRecordIsTheGoldenText) {
  TempDir dir;
  std::string path = dir / "profiles/acct/state.json";
  AgentState st;
  // Neither directory exists yet, so this save has to create both levels, and the mode of each is
  // checked below.
  ASSERT_TRUE(Save(path, &st).has_value());
  EXPECT_EQ(ReadText(path), kFresh);
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(dir / "profiles/acct"), 0700);
  EXPECT_EQ(ModeOf(dir / "profiles"), 0700);

  // Loading a missing file gives the same fresh record.
  auto missing = Load(dir / "none.json");
  ASSERT_TRUE(missing.has_value()) << missing.error().text();
  EXPECT_EQ(*missing, AgentState{});
  EXPECT_EQ(missing->Version, 1);
}

TEST(AgentStateTest, FullRecordKeepsKeyOrderAndRoundTrips) {
  AgentState st;
  st.ActiveExitNodeID = "dev-exit";
  // The last argument is in nanoseconds: 42000000 is 42 ms, written as .042 with the trailing
  // zeros dropped.
  st.LastDerp = DerpCache{"sfo", base::Time::Date(2026, 3, 7, 1, 5, 3, 42000000)};
  st.Token = "tok<&>";
  st.DeviceID = "dev-1";
  st.ForceRelay = true;
  st.MultiRelay = true;
  st.RefreshToken = "ref";
  // The final argument is the zone offset in seconds: 8 * 3600 is written as +08:00 instead of
  // being converted to UTC.
  st.RefreshExpiresAt = base::Time::Date(2026, 4, 1, 0, 0, 0, 0, 8 * 3600);
  st.KeyExpiryDisabled = true;
  st.QualityRerouteMode = "measure";
  st.ReexecPendingUp = true;
  st.LastReexecAt = base::Time::Date(2026, 3, 7, 1, 0, 0, 0);
  // False is a set value for an optional toggle, so it must appear in the text. A plain bool left
  // false would vanish.
  st.RelaySelfHeal = false;
  st.LinkStability = true;
  st.RecoverSymmetry = false;
  st.ExemptIPs = {"192.0.2.1"};
  st.AcceptRoutes = true;
  st.RouteAcceptPeers = {"dev-2", "dev-3"};
  st.ForwardNAT = false;
  st.SplitDNS = true;
  st.ExitLanAccess = true;
  st.ExitDNS = {"1.1.1.1"};
  st.ExitDNSDisabled = false;
  st.CoordServers = {"https://a.example", "https://b.example"};
  st.MigratedAdvertiseFlag = true;
  st.InstalledSubnetCidrs = {"10.1.0.0/16"};
  st.ExitRoutesMarked = true;

  // Keys stand in the order of AgentState::JsonFields, and the comparison is byte for byte. A new
  // field set above needs its line here at the same place.
  const char* golden = R"({
  "version": 1,
  "activeExitNodeId": "dev-exit",
  "lastDerp": {
    "regionId": "sfo",
    "savedAt": "2026-03-07T01:05:03.042Z"
  },
  "token": "tok\u003c\u0026\u003e",
  "deviceId": "dev-1",
  "forceRelay": true,
  "multiRelay": true,
  "refreshToken": "ref",
  "refreshExpiresAt": "2026-04-01T00:00:00+08:00",
  "keyExpiryDisabled": true,
  "qualityRerouteMode": "measure",
  "reexecPendingUp": true,
  "lastReexecAt": "2026-03-07T01:00:00Z",
  "relaySelfHeal": false,
  "linkStability": true,
  "recoverSymmetry": false,
  "exemptIPs": [
    "192.0.2.1"
  ],
  "acceptRoutes": true,
  "routeAcceptPeers": [
    "dev-2",
    "dev-3"
  ],
  "forwardNat": false,
  "splitDns": true,
  "exitLanAccess": true,
  "exitDns": [
    "1.1.1.1"
  ],
  "exitDnsDisabled": false,
  "coordServers": [
    "https://a.example",
    "https://b.example"
  ],
  "migratedAdvertiseFlag": true,
  "installedSubnetCidrs": [
    "10.1.0.0/16"
  ],
  "exitRoutesMarked": true
})";
  auto text = Encode(st);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, golden);

  TempDir dir;
  std::string path = dir / "state.json";
  ASSERT_TRUE(Save(path, &st).has_value());
  auto back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, st);
}

TEST(AgentStateTest, OptionalBoolsAndPlainBools) {
  AgentState st;
  // Both fields are set to false, yet only the optional one is written: for the plain bool, false
  // is the empty value and is omitted.
  st.ForceRelay = false;
  st.RelaySelfHeal = false;
  auto text = Encode(st);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("forceRelay"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"relaySelfHeal\": false"), std::string::npos) << *text;

  // Reading keeps absent and false apart.
  TempDir dir;
  // Three cases in one file: false stays a set value, null reads as never set, and an unknown key
  // is skipped without an error.
  WriteText(dir / "s.json", R"({"version":1,"relaySelfHeal":false,"splitDns":null,"unknownKey":{"x":1}})");
  auto back = Load(dir / "s.json");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->RelaySelfHeal, std::optional<bool>(false));
  EXPECT_EQ(back->SplitDNS, std::nullopt);
  EXPECT_EQ(back->LinkStability, std::nullopt);
}

TEST(AgentStateTest, VersionZeroIsSavedAsOne) {
  TempDir dir;
  AgentState st;
  st.Version = 0;
  st.Token = "t";
  ASSERT_TRUE(Save(dir / "s.json", &st).has_value());
  // Save takes a pointer because it also corrects the caller's record, not just the text on disk.
  EXPECT_EQ(st.Version, 1);
  EXPECT_TRUE(ReadText(dir / "s.json").starts_with("{\n  \"version\": 1,\n"));
  EXPECT_EQ(Save(dir / "s.json", nullptr).error().text(), "agentstate: nil state");
}

TEST(AgentStateTest, LoadErrorsLeaveTheFileAlone) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;
    std::string err;  // after "agentstate: "
  } cases[] = {
      {"v2.json", R"({"version": 2, "token": "keep"})", "file {} has version 2, want 1"},
      {"empty-object.json", "{}", "file {} has version 0, want 1"},
      {"null.json", "null", "file {} has version 0, want 1"},
      {"cut.json", R"({"version": 1, "tok)", "parse {}: unexpected end of JSON input"},
      {"list.json", "[]", "parse {}: json: cannot unmarshal array into Go value of type"},
      {"wrong-type.json", R"({"version": "1"})", "parse {}: json: cannot unmarshal string into Go struct field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    WriteText(path, c.content);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    auto r = Load(path);
    ASSERT_FALSE(r.has_value());
    std::string want = "agentstate: " + c.err;
    // Puts the real path in place of the single {} that each expected text holds.
    want.replace(want.find("{}"), 2, path);
    // Only the start is compared, since the JSON type errors go on with more detail after the
    // listed words.
    EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();

    // A read-modify-write does not run its change and writes nothing.
    bool ran = false;
    auto st = Update(path, [&](AgentState& s) {
      ran = true;
      s.ForceRelay = true;
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), r.error().text());
    EXPECT_FALSE(ran);
    EXPECT_EQ(ReadText(path), c.content);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // Saving puts a new file in place by rename, so even a rewrite with identical bytes would show
    // as another inode.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  }

  std::filesystem::create_directory(dir / "adir");
  auto r = Load(dir / "adir");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("agentstate: read " + (dir / "adir") + ": ")) << r.error().text();
}

// What is at the path is not a state file: a FIFO (which would hang a
// plain read), a device (endless), an oversized file. Each is a clear error
// at once, and neither a load nor a fabricating update touches it.
TEST(AgentStateTest, NonRegularAndOversizedFilesAreRefusedAndKept) {
  TempDir dir;
  const std::string fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir / "zero.json";
  // Load follows symbolic links, so it reaches the device behind this one and must refuse it by
  // its type.
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string big = dir / "big.json";
  // The size in the expected message is 17 << 20 = 17825792 filler bytes plus 27 bytes of JSON
  // around them, 17825819 in all. The limit is 16 << 20 = 16777216.
  WriteText(big, "{\"version\": 1, \"token\": \"" + std::string(17u << 20, 'x') + "\"}");
  struct Case {
    std::string path;
    std::string want;  // after "agentstate: read <path>: read <path>: "
  };
  for (const Case& c : {Case{fifo, "not a regular file"}, Case{zero, "not a regular file"},
                        Case{big, "file too large (17825819 bytes, at most 16777216)"}}) {
    SCOPED_TRACE(c.path);
    struct stat before {};
    // lstat looks at the link itself, so an update that replaced the link to the device would be
    // noticed.
    ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
    auto r = Load(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "agentstate: read " + c.path + ": read " + c.path + ": " + c.want);
    for (bool fabricate : {false, true}) {
      auto st = Update(c.path, [](AgentState& s) { s.ForceRelay = true; }, {.fabricate = fabricate});
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), r.error().text());
    }
    struct stat after {};
    ASSERT_EQ(::lstat(c.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

TEST(AgentStateTest, UpdateCreatesAndFabricates) {
  TempDir dir;
  std::string path = dir / "p/state.json";
  // The directory is missing too: Lock creates it before the lock file, and the missing state file
  // then loads as a new record.
  ASSERT_TRUE(Update(path, [](AgentState& s) { s.ReexecPendingUp = true; }).has_value());
  auto st = Load(path);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ReexecPendingUp);
  EXPECT_EQ(ModeOf(LockPath(path)), 0600);

  // Registration replaces an unreadable file with what it knows.
  WriteText(path, R"({"version": 2, "token": "old", "forceRelay": true})");
  ASSERT_TRUE(Update(path, [](AgentState& s) { s.DeviceID = "dev-9"; }, {.fabricate = true}).has_value());
  st = Load(path);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The whole record is compared to show that fabricating starts afresh: neither the old token nor
  // forceRelay is carried over.
  AgentState want;
  want.DeviceID = "dev-9";
  EXPECT_EQ(*st, want);
}

TEST(AgentStateTest, LockTimesOutWhileHeld) {
  TempDir dir;
  std::string path = dir / "state.json";
  auto held = Lock(path);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  // The lock is not re-entrant, so this update in the same process is kept out by the lock held
  // above and gives up after 30 ms.
  auto st = Update(path, [](AgentState&) {}, {.lock_timeout = std::chrono::milliseconds(30)});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "agentstate: lock " + LockPath(path) + ": flock " + LockPath(path) + ": resource temporarily unavailable");
  ASSERT_TRUE(held->Unlock());
  EXPECT_TRUE(Update(path, [](AgentState&) {}).has_value());
}

// An empty field counts as 0, so the first change on a new record writes 1.
int Counter(const std::string& text) { return text.empty() ? 0 : std::stoi(text); }

// Two processes each make 1,000 read-modify-write changes of the same file:
// both count in one shared field and each counts in a field of its own. A
// change lost to the other process's stale copy would leave a count short;
// a reader must always find a whole, parseable file.
TEST(AgentStateTest, TwoProcessesLoseNothing) {
  // The question is locking, not durability: on a memory file system the
  // 2,000 flushes to disk cost nothing.
  TempDir dir(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "");
  std::string path = dir / "state.json";
  constexpr int kRounds = 1000;
  // Half way through, each writer tells the other and waits until the other
  // is half way too, so the two certainly take turns: the first change
  // after that meets the other's count at exactly kRounds / 2.
  int toB[2], toA[2];
  // toB carries A's signal to B and toA carries B's signal to A.
  ASSERT_EQ(::pipe2(toB, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(toA, O_CLOEXEC), 0);
  auto writer = [&](char who) {
    // Each writer keeps one end to tell and one to hear. It must close its own copy of the write
    // end it hears from, or the pipe would stay open after the other writer died and no hang-up
    // would come.
    const int tell = who == 'A' ? toB[1] : toA[1];
    const int hear = who == 'A' ? toA[0] : toB[0];
    ::close(who == 'A' ? toB[0] : toA[0]);
    ::close(who == 'A' ? toA[1] : toB[1]);
    bool saw_other_midway = false;
    for (int i = 0; i < kRounds; i++) {
      // At i = 500 the writer has finished 500 changes and has yet to start the next.
      if (i == kRounds / 2) {
        struct pollfd pfd = {hear, POLLIN, 0};
        char c = 0;
        // A writer that died shows as a hang-up.
        if (::write(tell, "x", 1) != 1 || ::poll(&pfd, 1, 120000) != 1 || ::read(hear, &c, 1) != 1) _exit(3);
      }
      auto st = Update(path, [&](AgentState& s) {
        // Both writers raise this field, so reading it outside the lock could lose a count. It
        // must be taken from the record that Update has just loaded.
        s.QualityRerouteMode = std::to_string(Counter(s.QualityRerouteMode) + 1);
        std::string& own = who == 'A' ? s.DeviceID : s.Token;
        int other = Counter(who == 'A' ? s.Token : s.DeviceID);
        // A count of 0 or 1000 would also fit writers that ran one after the other. Only a value
        // between them shows that the runs overlapped.
        saw_other_midway |= other > 0 && other < kRounds;
        own = std::to_string(Counter(own) + 1);
      });
      if (!st) {
        fprintf(stderr, "writer %c: %s\n", who, st.error().text().c_str());
        _exit(1);
      }
    }
    // Exit codes: 0 saw the other part way, 2 did not, 1 means a failed update and 3 a failed
    // meeting. _exit skips destructors, so a child does not remove the temporary directory that
    // the parent still uses.
    _exit(saw_other_midway ? 0 : 2);
  };
  pid_t pids[2] = {-1, -1};
  bool exited[2] = {false, false};
  int status[2] = {0, 0};
  // Children still running when the test fails are stopped and reaped.
  struct Reaper {
    // Holds pointers because the pids are filled in after this object is made. The exited flags
    // keep it from signalling a pid that was already reaped and may belong to another process.
    pid_t* pids;
    bool* exited;
    ~Reaper() {
      for (int i = 0; i < 2; i++) {
        if (pids[i] > 0 && !exited[i]) {
          ::kill(pids[i], SIGKILL);
          ::waitpid(pids[i], nullptr, 0);
        }
      }
    }
  } reaper{pids, exited};
  for (int i = 0; i < 2; i++) {
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    // The writer ends in _exit, so a child never comes back into this loop to fork again.
    if (pids[i] == 0) writer(i == 0 ? 'A' : 'B');
  }
  // The parent closes its copies only after both forks, since the children inherit them. Left
  // open, they would hide the hang-up of a dead writer.
  for (int fd : {toB[0], toB[1], toA[0], toA[1]}) ::close(fd);
  // Read while they write: every read finds a whole record.
  int reads = 0;
  while (!exited[0] || !exited[1]) {
    // Load takes no lock. It finds whole records because each save renames a finished file into
    // place, and before the first save a missing file loads as a new record.
    auto st = Load(path);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    reads++;
    for (int i = 0; i < 2; i++) {
      // WNOHANG returns at once while a child is running, so the reads go on. A child reaped here
      // is not waited for again.
      if (!exited[i] && ::waitpid(pids[i], &status[i], WNOHANG) == pids[i]) exited[i] = true;
    }
  }
  int midway = 0;
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(WIFEXITED(status[i])) << "writer " << i;
    EXPECT_NE(WEXITSTATUS(status[i]), 1) << "writer " << i << " failed";
    EXPECT_NE(WEXITSTATUS(status[i]), 3) << "writer " << i << " lost the other half way";
    // One writer that saw the other part way is enough: after the meeting, the first to make a
    // change finds the other's count at 500.
    midway += WEXITSTATUS(status[i]) == 0;
  }
  EXPECT_GT(midway, 0) << "the writers never took turns";
  auto final = Load(path);
  ASSERT_TRUE(final.has_value()) << final.error().text();
  // 2,000 in the shared field and 1,000 in each own field: a single change overwritten by a stale
  // copy would leave one of them short.
  EXPECT_EQ(final->QualityRerouteMode, std::to_string(2 * kRounds));
  EXPECT_EQ(final->DeviceID, std::to_string(kRounds));
  EXPECT_EQ(final->Token, std::to_string(kRounds));
  EXPECT_GT(reads, 0);
}

// As root: the lock file of a state file in a directory of another user is
// that user's.
TEST(AgentStateRootTest, LockFileBelongsToTheDirectoryOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  TempDir dir;
  std::string sub = dir / "svc";
  std::filesystem::create_directory(sub);
  // The directory changes hands before the update, because CreateLockFile takes the owner from the
  // directory at the moment it makes the file.
  ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
  std::string path = sub + "/state.json";
  ASSERT_TRUE(Update(path, [](AgentState& s) { s.Token = "t"; }).has_value());
  struct stat st {};
  // The lock file can still be examined after the update, as releasing the lock does not remove
  // it.
  ASSERT_EQ(::stat(LockPath(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

}  // namespace
}  // namespace kavri::agentstate
