// The install's other files brought up to this release by an upgrade, and
// put back when the upgrade fails.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/service/rootfile.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

namespace {

constexpr size_t kMaxInstallFileBytes = 1 << 20;

base::Status writeInstallFile(const std::string& path, std::string_view text, mode_t mode) {
  base::WriteFileOptions o;
  o.mode = mode;
  o.sync_dir = true;
  return base::WriteFileAtomic(path, text, o);
}

bool anyUnit(const std::vector<InstallFileChange>& changes) {
  for (const InstallFileChange& c : changes) {
    if (c.unit) return true;
  }
  return false;
}

}  // namespace

base::Result<std::vector<InstallFileChange>> Manager::writeInstallFiles() const {
  std::vector<InstallFileChange> changes;
  for (const InstallFile& f : InstallFiles) {
    if (f.text.empty()) continue;
    // Root writes only where no other user could have put or swapped what
    // lies there: the file read by root's rule, or judged absent by it.
    auto old = service::ReadRootFile(f.path, kMaxInstallFileBytes, InstallFilesOwner);
    InstallFileChange c{f.path, false, "", 0, f.unit};
    if (old) {
      struct stat st {};
      if (::lstat(f.path.c_str(), &st) != 0) {
        base::LogWarnf("upgrade: {} left as it is: {}", f.path, base::PathError("lstat", f.path, errno).text());
        continue;
      }
      c.existed = true;
      c.text = std::move(*old);
      c.mode = st.st_mode & 07777;
      if (c.text == f.text && c.mode == f.mode) continue;
    } else if (!base::IsNotExist(old.error())) {
      base::LogWarnf("upgrade: {} left as it is: {}", f.path, old.error().text());
      progress("  " + f.path + " 保持原样: " + old.error().text());
      continue;
    }
    if (base::Status st = writeInstallFile(f.path, f.text, f.mode); !st) {
      if (base::Status back = restoreInstallFiles(changes); !back) {
        base::LogWarnf("upgrade: putting back the install's files: {}", back.error().text());
      }
      return base::Fail(base::Wrapf(st.error(), "write {}", f.path));
    }
    progress("  " + f.path + " 已更新");
    changes.push_back(std::move(c));
  }
  if (anyUnit(changes)) {
    if (base::CommandResult r = ops().systemctl(base::Context::Background(), {"daemon-reload"}); !r.ok()) {
      if (base::Status back = restoreInstallFiles(changes); !back) {
        base::LogWarnf("upgrade: putting back the install's files: {}", back.error().text());
      }
      return base::Fail(base::Wrap(r.err, "daemon-reload"));
    }
  }
  return changes;
}

base::Status Manager::restoreInstallFiles(const std::vector<InstallFileChange>& changes) const {
  std::vector<base::Error> errs;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    if (it->existed) {
      if (base::Status st = writeInstallFile(it->path, it->text, it->mode); !st) {
        errs.push_back(base::Wrapf(st.error(), "put back {}", it->path));
      }
    } else if (::unlink(it->path.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(base::PathError("remove", it->path, errno));
    }
  }
  if (anyUnit(changes)) {
    if (base::CommandResult r = ops().systemctl(base::Context::Background(), {"daemon-reload"}); !r.ok()) {
      errs.push_back(base::Wrap(r.err, "daemon-reload"));
    }
  }
  if (!errs.empty()) return base::Fail(base::Error::Join(errs));
  return base::Ok();
}

}  // namespace kavri::upgrade
