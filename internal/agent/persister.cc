/*
 * Runs edits of the agent state record as one locked sequence: load, change, save. The mutate
 * entry points share a single helper and differ in two choices: whether the change can call off
 * the save, and whether a failed load is replaced by a fresh record. The process mutex is taken
 * before the persister's own lock, and both stay held until the save has returned. The persisters
 * only move records to and from storage, so a caller that uses Load and Save directly gets none of
 * this ordering.
 */
#include "internal/agent/persister.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "internal/base/logger.h"
#include "internal/base/walltime.h"

namespace kavri::agent {
namespace {

// The process-wide state-file lock. Not re-entrant.
std::mutex& stateFileMu() {
  static std::mutex mu;
  return mu;
}

agentstate::AgentState freshState() {
  agentstate::AgentState st;
  st.Version = agentstate::kVersion;
  return st;
}

base::Status mutate(const std::shared_ptr<StatePersister>& p, const StateChangeIf& change, bool fabricate) {
  if (!p) return base::Ok();
  std::lock_guard lk(stateFileMu());
  // Kept in a local so that the lock lasts through Save. For a persister without a file the result
  // is a success holding no lock, which is not an error.
  auto fileLock = p->LockForUpdate();
  if (!fileLock) return base::Fail(fileLock.error());
  auto loaded = p->Load();
  agentstate::AgentState st;
  if (!loaded) {
    // Without fabricate the load error ends the call before change runs, so the file on disk keeps
    // its content.
    if (!fabricate) return base::Fail(loaded.error());
    // A failed set-aside is only logged: the registration's new credentials are still saved.
    if (auto aside = p->SetAsideUnreadable(); !aside) {
      base::LogWarnf("agent: set aside unreadable state file: {}", aside.error());
    }
    st = freshState();
  } else if (!loaded->has_value()) {
    st = freshState();
  } else {
    st = std::move(**loaded);
  }
  // False skips Save even for a fresh record, so a missing file is not created by a change that
  // had nothing to do.
  if (!change(st)) return base::Ok();
  return p->Save(st);
}

}  // namespace

base::Result<std::optional<agentstate::AgentState>> filePersister::Load() {
  auto st = agentstate::Load(path);
  if (!st) return base::Fail(st.error());
  return std::optional<agentstate::AgentState>(std::move(*st));
}

base::Status filePersister::Save(const agentstate::AgentState& state) {
  // agentstate::Save takes a pointer to a mutable record, so it gets a copy and the caller's stays
  // const.
  agentstate::AgentState copy = state;
  return agentstate::Save(path, &copy);
}

base::Result<std::optional<base::FileLock>> filePersister::LockForUpdate() {
  auto lock = agentstate::Lock(path);
  if (!lock) return base::Fail(lock.error());
  return std::optional<base::FileLock>(std::move(*lock));
}

base::Status filePersister::SetAsideUnreadable() {
  const std::string aside = path + ".corrupt-" + base::Time::Now().UTC().Format("20060102T150405.000000000Z");
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    // No file means there is nothing to preserve, which counts as success.
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::LinkError("rename", path, aside, errno));
  }
  if (::chmod(aside.c_str(), 0600) != 0) return base::Fail(base::PathError("chmod", aside, errno));
  base::Logf("agent: state file {} could not be loaded; kept as {}", path, aside);
  return base::Ok();
}

base::Result<std::optional<agentstate::AgentState>> noopPersister::Load() {
  return std::optional<agentstate::AgentState>(agentstate::AgentState{});
}

base::Status noopPersister::Save(const agentstate::AgentState&) { return base::Ok(); }

std::shared_ptr<StatePersister> NewFilePersister(std::string path) {
  return std::make_shared<filePersister>(std::move(path));
}

std::shared_ptr<StatePersister> NewNoopPersister() { return std::make_shared<noopPersister>(); }

base::Status mutateState(const std::shared_ptr<StatePersister>& p, const StateChange& change) {
  return mutate(
      p,
      [&](agentstate::AgentState& st) {
        change(st);
        return true;
      },
      false);
}

base::Status mutateStateFabricating(const std::shared_ptr<StatePersister>& p, const StateChange& change) {
  return mutate(
      p,
      [&](agentstate::AgentState& st) {
        change(st);
        return true;
      },
      true);
}

base::Status mutateStateWhen(const std::shared_ptr<StatePersister>& p, const StateChangeIf& change) {
  return mutate(p, change, false);
}

base::Result<std::optional<agentstate::AgentState>> loadStateUnderLock(const std::shared_ptr<StatePersister>& p) {
  if (!p) return std::optional<agentstate::AgentState>();
  std::lock_guard lk(stateFileMu());
  auto fileLock = p->LockForUpdate();
  if (!fileLock) return base::Fail(fileLock.error());
  return p->Load();
}

}  // namespace kavri::agent
