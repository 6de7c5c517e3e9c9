// Access to the agent state file. Every change goes through mutateState:
// one read-modify-write at a time inside the process (the state-file
// lock), and, for a file-backed persister, also across processes (the
// state file's own advisory lock), so that two writers never lose each
// other's keys and a file that cannot be read is never overwritten by a
// mere toggle.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/agentstate/agentstate.h"
#include "internal/base/error.h"
#include "internal/base/file.h"

namespace kavri::agent {

class StatePersister {
 public:
  virtual ~StatePersister() = default;
  // The whole record; none when there is nothing to read yet.
  virtual base::Result<std::optional<agentstate::AgentState>> Load() = 0;
  virtual base::Status Save(const agentstate::AgentState& state) = 0;
  // The cross-process lock a read-modify-write holds around Load and Save;
  // none for a persister without a file behind it.
  virtual base::Result<std::optional<base::FileLock>> LockForUpdate() { return std::nullopt; }
  // Moves a record that cannot be loaded out of the way before a fresh one
  // replaces it, so that nothing is lost; nothing to do by default.
  virtual base::Status SetAsideUnreadable() { return base::Ok(); }
};

// The state file of one account profile, or the daemon's own over the path
// chosen at start. A missing file loads as a fresh version-1 record; an
// unreadable file, bad JSON or another version is an error. Saves are
// atomic (mode 0600).
class filePersister final : public StatePersister {
 public:
  explicit filePersister(std::string path) : path(std::move(path)) {}
  base::Result<std::optional<agentstate::AgentState>> Load() override;
  base::Status Save(const agentstate::AgentState& state) override;
  base::Result<std::optional<base::FileLock>> LockForUpdate() override;
  // Renames the file to "state.json.corrupt-<UTC time>", mode 0600.
  base::Status SetAsideUnreadable() override;
  const std::string& Path() const { return path; }

 private:
  std::string path;
};

// Persistence switched off: Load gives a new empty record, Save discards.
class noopPersister final : public StatePersister {
 public:
  base::Result<std::optional<agentstate::AgentState>> Load() override;
  base::Status Save(const agentstate::AgentState& state) override;
};

std::shared_ptr<StatePersister> NewFilePersister(std::string path);
std::shared_ptr<StatePersister> NewNoopPersister();

// Edits the record in place; runs with the state-file lock held, so it must
// not call mutateState again nor take the agent mutex.
using StateChange = std::function<void(agentstate::AgentState&)>;

// Read-modify-write: with no persister, success without running change;
// otherwise, under the state-file lock, Load (its error returned unchanged
// and nothing written), a fresh version-1 record when there is none, change,
// Save (its error returned).
base::Status mutateState(const std::shared_ptr<StatePersister>& p, const StateChange& change);

// The same, except that a failed or empty Load is replaced by a fresh
// version-1 record, so that the change always reaches the disk; a file that
// failed to load is first set aside (SetAsideUnreadable; a failure to do so
// is logged). Only the registration paths use it.
base::Status mutateStateFabricating(const std::shared_ptr<StatePersister>& p, const StateChange& change);

// Read-modify-write that saves only when change returns true; otherwise as
// mutateState (a missing file gives a fresh record to change).
using StateChangeIf = std::function<bool(agentstate::AgentState&)>;
base::Status mutateStateWhen(const std::shared_ptr<StatePersister>& p, const StateChangeIf& change);

// Load under the state-file lock, so that it does not interleave with a
// read-modify-write; none without a persister or a file.
base::Result<std::optional<agentstate::AgentState>> loadStateUnderLock(const std::shared_ptr<StatePersister>& p);

}  // namespace kavri::agent
