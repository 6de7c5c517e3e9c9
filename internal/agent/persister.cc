#include "internal/agent/persister.h"

#include <mutex>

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

base::Status mutate(const std::shared_ptr<StatePersister>& p, const StateChange& change, bool fabricate) {
  if (!p) return base::Ok();
  std::lock_guard lk(stateFileMu());
  auto fileLock = p->LockForUpdate();
  if (!fileLock) return base::Fail(fileLock.error());
  auto loaded = p->Load();
  agentstate::AgentState st;
  if (!loaded) {
    if (!fabricate) return base::Fail(loaded.error());
    st = freshState();
  } else if (!loaded->has_value()) {
    st = freshState();
  } else {
    st = std::move(**loaded);
  }
  change(st);
  return p->Save(st);
}

}  // namespace

base::Result<std::optional<agentstate::AgentState>> filePersister::Load() {
  auto st = agentstate::Load(path);
  if (!st) return base::Fail(st.error());
  return std::optional<agentstate::AgentState>(std::move(*st));
}

base::Status filePersister::Save(const agentstate::AgentState& state) {
  agentstate::AgentState copy = state;
  return agentstate::Save(path, &copy);
}

base::Result<std::optional<base::FileLock>> filePersister::LockForUpdate() {
  auto lock = agentstate::Lock(path);
  if (!lock) return base::Fail(lock.error());
  return std::optional<base::FileLock>(std::move(*lock));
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
  return mutate(p, change, false);
}

base::Status mutateStateFabricating(const std::shared_ptr<StatePersister>& p, const StateChange& change) {
  return mutate(p, change, true);
}

}  // namespace kavri::agent
