// The install's other files brought up to the incoming release by an
// upgrade (to the installed one by a run that finds nothing newer), and
// put back when the upgrade fails.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/path.h"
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

// Whether systemd says a unit among files changed on disk since it loaded
// it (NeedDaemonReload).
bool unitsNotLoaded(const std::vector<InstallFile>& files) {
  std::vector<std::string> args = {"show", "-p", "NeedDaemonReload", "--value"};
  for (const InstallFile& f : files) {
    if (f.unit) args.push_back(base::BasePath(f.path));
  }
  if (args.size() == 4) return false;
  base::CommandResult r = ops().systemctl(base::Context::Background(), args);
  return r.ok() && r.output.find("yes") != std::string::npos;
}

}  // namespace

base::Result<std::vector<InstallFileChange>> Manager::writeInstallFiles(const std::vector<InstallFile>& files) const {
  std::vector<InstallFileChange> changes;
  auto putBack = [&] {
    if (base::Status back = restoreInstallFiles(changes); !back) {
      base::LogWarnf("upgrade: putting back the install's files: {}", back.error().text());
    }
  };
  // The text the installed release put at a place: such a file is ours.
  auto installedText = [&](const std::string& path) {
    for (const InstallFile& f : InstallFiles) {
      if (f.path == path) return f.text;
    }
    return std::string_view();
  };
  for (const InstallFile& f : files) {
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
      // An operator's own file at a place they may fill (a wrapper): kept
      // beside, as it was, before it is replaced.
      if (f.backup && c.text != f.text && c.text != installedText(f.path)) {
        const std::string bak = f.path + ".bak";
        if (base::Status st = writeInstallFile(bak, c.text, c.mode); !st) {
          putBack();
          return base::Fail(base::Wrapf(st.error(), "keep {} as {}", f.path, bak));
        }
        base::Logf("upgrade: kept the operator's {} as {}", f.path, bak);
        progress("  " + f.path + " 原有内容另存为 " + bak);
      }
    } else if (!base::IsNotExist(old.error())) {
      base::LogWarnf("upgrade: {} left as it is: {}", f.path, old.error().text());
      progress("  " + f.path + " 保持原样: " + old.error().text());
      continue;
    }
    if (base::Status st = writeInstallFile(f.path, f.text, f.mode); !st) {
      putBack();
      return base::Fail(base::Wrapf(st.error(), "write {}", f.path));
    }
    progress("  " + f.path + " 已更新");
    changes.push_back(std::move(c));
  }
  if (anyUnit(changes)) {
    if (base::CommandResult r = ops().systemctl(base::Context::Background(), {"daemon-reload"}); !r.ok()) {
      // systemd did not take the new units: they go, so that what it runs
      // and what lies on disk stay the same release's.
      putBack();
      return base::Fail(base::Wrap(r.err, "daemon-reload"));
    }
  } else if (unitsNotLoaded(files)) {
    // Units already as the release has them but not what systemd runs: a
    // run cut short between their write and the reload.
    if (base::CommandResult r = ops().systemctl(base::Context::Background(), {"daemon-reload"}); !r.ok()) {
      base::LogWarnf("upgrade: daemon-reload for the install's units: {}", r.err.text());
    }
  }
  return changes;
}

void Manager::mendInstallFiles() const {
  if (InstallFiles.empty()) return;
  if (auto written = writeInstallFiles(InstallFiles); !written) {
    base::LogWarnf("upgrade: bringing the install's files to {}: {}", SelfVersion, written.error().text());
    progress("⚠ 安装文件未能更新到 " + SelfVersion + ": " + written.error().text());
  }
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
