// The upgrade result file: one compact JSON record that says whether the
// last upgrade is running, succeeded or failed. The agent reads it back
// from the same directories.
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/walltime.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

namespace {

std::string resultTime(const base::Time& t) { return t.UTC().Format("2006-01-02T15:04:05Z"); }

// The rename of the atomic write goes through renameRetryOnLock; the other
// calls are the real ones.
class resultSyscalls final : public base::FileSyscalls {
 public:
  ssize_t Write(int fd, std::string_view data) override { return base::RealFileSyscalls().Write(fd, data); }
  int SyncFile(int fd) override { return base::RealFileSyscalls().SyncFile(fd); }
  int SyncDir(int dir_fd) override { return base::RealFileSyscalls().SyncDir(dir_fd); }
  int Rename(const std::string& from, const std::string& to) override {
    base::Status st = renameRetryOnLock(from, to);
    if (st) return 0;
    int e = base::ErrnoOf(st.error());
    return e != 0 ? e : EIO;
  }
};

}  // namespace

base::json::Fields<upgradeResultFile> upgradeResultFile::JsonFields() {
  return {{"state", &upgradeResultFile::State},
          {"target", &upgradeResultFile::Target},
          {"error", &upgradeResultFile::Error, base::json::kOmitEmpty},
          {"started_at", &upgradeResultFile::StartedAt},
          {"finished_at", &upgradeResultFile::FinishedAt, base::json::kOmitEmpty}};
}

Attempt NewUpgradeAttempt(std::string target) {
  Attempt a;
  a.Target = std::move(target);
  a.StartedAt = base::Time::Now();
  return a;
}

base::Status Attempt::WriteRunning() const {
  upgradeResultFile rec;
  rec.State = "running";
  rec.Target = Target;
  rec.StartedAt = resultTime(StartedAt);
  return writeUpgradeResult(rec);
}

base::Status Attempt::WriteTerminal(const base::Error* err) const {
  upgradeResultFile rec;
  rec.State = err != nullptr ? "failed" : "succeeded";
  rec.Target = Target;
  if (err != nullptr) rec.Error = err->text();
  rec.StartedAt = resultTime(StartedAt);
  rec.FinishedAt = resultTime(base::Time::Now());
  return writeUpgradeResult(rec);
}

base::Status renameRetryOnLock(const std::string& from, const std::string& to, const base::Clock& clock) {
  base::SteadyTime deadline = clock.Now() + std::chrono::seconds(10);
  for (;;) {
    base::Status st = ops().rename(from, to);
    if (st) return st;
    int e = base::ErrnoOf(st.error());
    if ((e != EACCES && e != EPERM) || !clock.Before(deadline)) return st;
    clock.Sleep(base::Context::Background(), std::chrono::milliseconds(500));
  }
}

base::Status writeUpgradeResult(const upgradeResultFile& rec) {
  auto data = base::json::Marshal(rec);
  if (!data) return base::Fail(data.error());
  base::Error last;
  resultSyscalls calls;
  for (const std::string& dir : ops().execLogDirs(ops().goos, [](std::string_view name) {
         const char* v = std::getenv(std::string(name).c_str());
         return std::string(v != nullptr ? v : "");
       })) {
    if (base::Status st = base::MkdirAll(dir, 0755); !st) {
      last = st.error();
      continue;
    }
    // A unique O_EXCL sibling renamed into place: a link planted at either
    // name in a shared directory is replaced, never followed.
    base::WriteFileOptions o;
    o.mode = 0644;
    o.syscalls = &calls;
    if (base::Status st = base::WriteFileAtomic(dir + "/" + std::string(kResultFileName), *data, o); !st) {
      last = st.error();
      continue;
    }
    return base::Ok();
  }
  return base::Fail(base::Wrapf(last, "write {}: all candidate dirs failed", kResultFileName));
}

}  // namespace kavri::upgrade
