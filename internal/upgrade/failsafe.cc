// The fail-safe error after a rollback, and the generic rollback of the
// other platforms.
#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/base/path.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

std::string FailSafeError::Error() const {
  if (!Reason.empty()) return fmt::format("fail-safe[{}]: upgrade={}; rollback={}", Reason, UpgradeErr, RollbackErr);
  return fmt::format("fail-safe: upgrade={}; rollback={}", UpgradeErr, RollbackErr);
}

base::Error FailSafeError::AsError() const {
  // The record rides as a payload, never as a cause: a search for the
  // upgrade's own error does not look inside it.
  return base::Error::WithPayload(Error(), *this);
}

base::Status resignRestoredBinary(const std::string&) { return base::Ok(); }

base::Status Rollbacker::Rollback() const {
  auto fail = [](base::Error e) { return base::Fail(FailSafeError{{}, std::move(e), ""}.AsError()); };
  for (const char* name : {"kavri-agent", "kavri"}) {
    const std::string path = base::JoinPath({BinDir, name});
    struct stat st {};
    if (::stat((path + ".bak").c_str(), &st) != 0) {
      return fail(base::Wrapf(base::PathError("stat", path + ".bak", errno), "{}.bak missing", path));
    }
    if (base::Status s = copyFile(path + ".bak", path); !s) return fail(base::Wrapf(s.error(), "restore {}", name));
    const auto& resign = Resign ? Resign : resignRestoredBinary;
    if (base::Status s = resign(path); !s) return fail(base::Wrapf(s.error(), "re-sign {}", name));
  }
  if (ReexecAgent) {
    if (base::Status s = ReexecAgent(); !s) return fail(base::Wrap(s.error(), "reexec old agent"));
  }
  if (HealthCheckShort) {
    if (base::Status s = HealthCheckShort(); !s) return fail(base::Wrap(s.error(), "verify rollback"));
  }
  return base::Ok();
}

}  // namespace kavri::upgrade
