// The agent state file, "state.json": per account profile, the session,
// the runtime toggles, the relay cache, the learned coordination servers,
// the exit-node intent, the subnet routes the agent installed and the
// pending-up marker. Both programs write it; every read-modify-write goes
// through Update (or holds Lock), which serialises writers across
// processes with an advisory lock on the sibling file "state.json.lock".
#pragma once

#include <sys/types.h>
#include <functional>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/walltime.h"

namespace kavri::agentstate {

inline constexpr int kVersion = 1;

// The relay region chosen at the last start.
struct DerpCache {
  std::string RegionID;
  base::Time SavedAt;

  static base::json::Fields<DerpCache> JsonFields();
  friend bool operator==(const DerpCache&, const DerpCache&) = default;
};

// The whole file. An optional bool is absent when the toggle was never set
// (its default applies) and present as true or false otherwise.
struct AgentState {
  int Version = kVersion;
  std::string ActiveExitNodeID;
  std::optional<DerpCache> LastDerp;
  std::string Token;
  std::string DeviceID;
  bool ForceRelay = false;
  bool MultiRelay = false;
  std::string RefreshToken;
  base::Time RefreshExpiresAt;
  bool KeyExpiryDisabled = false;
  std::string QualityRerouteMode;
  bool ReexecPendingUp = false;
  base::Time LastReexecAt;
  std::optional<bool> RelaySelfHeal;
  std::optional<bool> LinkStability;
  std::optional<bool> RecoverSymmetry;
  std::vector<std::string> ExemptIPs;
  std::optional<bool> AcceptRoutes;
  std::vector<std::string> RouteAcceptPeers;
  std::optional<bool> ForwardNAT;
  std::optional<bool> SplitDNS;
  std::optional<bool> ExitLanAccess;
  std::vector<std::string> ExitDNS;
  std::optional<bool> ExitDNSDisabled;
  std::vector<std::string> CoordServers;
  bool MigratedAdvertiseFlag = false;
  std::vector<std::string> InstalledSubnetCidrs;
  // Written with the active exit node by builds whose exit routes all
  // carry the agent's route protocol. Absent beside an exit node, the file
  // comes from an older build, whose IPv6 unreachable routes carried none.
  bool ExitRoutesMarked = false;

  static base::json::Fields<AgentState> JsonFields();
  friend bool operator==(const AgentState&, const AgentState&) = default;
};

// The record in the file. A missing file gives a new record (version 1,
// everything else empty). Errors: "agentstate: read %s: %w",
// "agentstate: parse %s: %w", and "agentstate: file %s has version %d,
// want 1" for any other version (a missing `version` counts as 0).
base::Result<AgentState> Load(const std::string& path);

// Writes the record atomically: two-space indented JSON without a final
// newline, mode 0600, parent directories created 0700, a replaced file's
// owner kept. A record of version 0 is written, and left, as version 1.
// A null record gives "agentstate: nil state". Save alone does not lock:
// read-modify-write goes through Update.
base::Status Save(const std::string& path, AgentState* state);

// Save with the owner given: the temporary sibling gets uid:gid and mode
// 0600 on its descriptor before the rename, so that under its final name
// the file always has that owner. A failed owner change reads
// "agentstate: chown <temporary> to <uid>:<gid>: chown <temporary>: <errno>"
// and leaves no temporary file. Only the tool (as root) calls it, for a
// file that the agent's service user owns.
base::Status SaveAs(const std::string& path, uid_t uid, gid_t gid, AgentState* state);

// The record as Save writes it.
base::Result<std::string> Encode(const AgentState& state);

// The sibling lock file of a state file: path + ".lock".
std::string LockPath(const std::string& path);

// Takes the cross-process lock of the state file at path, waiting at most
// timeout for another holder: "agentstate: lock %s: %w". The lock file is
// created next to the state file (owned like its directory) and never
// removed. Not re-entrant: a holder must not take it again, not even from
// another thread of the same process.
base::Result<base::FileLock> Lock(const std::string& path, base::Duration timeout = std::chrono::seconds(10));

struct UpdateOptions {
  // Use a new record when the file cannot be loaded (unreadable, bad JSON,
  // another version), so that the change always reaches the disk. Only
  // registration paths want this; otherwise a load error is returned and
  // nothing is written.
  bool fabricate = false;
  base::Duration lock_timeout = std::chrono::seconds(10);
  // A symbolic link at path counts as a missing file: it is not read, and
  // the save replaces the link itself (for a writer running as root in a
  // directory that another user owns).
  bool no_follow = false;
  // Save through SaveAs with this owner instead of Save.
  std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt;
};

// Read-modify-write under the lock: loads the record, runs change on it and
// saves it. change runs with the lock held: it must not call Update or Lock
// for the same file.
base::Status Update(const std::string& path, const std::function<void(AgentState&)>& change,
                    const UpdateOptions& opts = {});

}  // namespace kavri::agentstate
