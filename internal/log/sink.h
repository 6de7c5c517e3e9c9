// The file under the managed log: an append-only active file with a size
// threshold, archived under a timestamped name that never replaces an
// existing file. Every step re-checks that the path still names the file
// the sink holds open; a failure in the middle of closing, archiving or
// creating the active file poisons the sink for good.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/log/ownership.h"

namespace kavri::log {

struct SinkWrite {
  size_t written = 0;
  bool rotated = false;  // an archive was made during this call
  base::Error err{};
};

// What the managed writer writes through.
class Sink {
 public:
  virtual ~Sink() = default;
  // Appends p whole, rotating first when the sink needs to.
  virtual SinkWrite Write(std::string_view p) = 0;
  // Archives the active file now.
  virtual base::Status Rotate() = 0;
  virtual base::Status Close() = 0;
};

// "no-replace rename linked destination but could not unlink source"
extern const base::Error kErrNoReplaceRenameLinked;

// Renames old to new only when new does not exist (renameat2 with
// RENAME_NOREPLACE). Where the kernel or file system lacks the flag, a hard
// link and an unlink; when only the unlink fails, the error wraps
// kErrNoReplaceRenameLinked and both names exist. An existing target
// fails with EEXIST in the error chain.
base::Status RenameNoReplace(const std::string& oldPath, const std::string& newPath);
// The fallback, with the link and remove steps injectable.
base::Status RenameNoReplaceFallbackWith(const std::string& oldPath, const std::string& newPath,
                                         const std::function<int(const char*, const char*)>& link,
                                         const std::function<int(const char*)>& remove);

class RotatingFileSink : public Sink {
 public:
  // Opens nothing yet. A null clock is the real clock.
  RotatingFileSink(std::string_view path, int64_t maxBytes, const base::Clock* clock = nullptr);
  ~RotatingFileSink() override;

  // A record larger than the threshold fails with "write length %d exceeds
  // maximum file size %d" and leaves the sink usable.
  SinkWrite Write(std::string_view p) override;
  base::Status Rotate() override;
  // Closes the open handle; a sink that is not poisoned opens the active
  // file again at the next write.
  base::Status Close() override;

  const std::string& activePath() const { return activePath_; }

  // Replaceable steps, for tests.
  using OpenFn = std::function<int(const char* path, int flags, mode_t mode)>;
  using RenameFn = std::function<base::Status(const std::string& from, const std::string& to)>;
  using InitFn = std::function<base::Status(int fd, mode_t mode, const FileStat* previous)>;
  void SetOpenForTest(OpenFn fn) { openActiveFile_ = std::move(fn); }
  void SetRenameForTest(RenameFn fn) { renameActiveFile_ = std::move(fn); }
  void SetInitializeForTest(InitFn fn) { initializeCreatedFile_ = std::move(fn); }

 private:
  base::Result<bool> OpenExistingOrNew(size_t n, bool allowSizeRotation);
  base::Result<FileStat> ValidateOpenedRegularFile(int fd, const FileStat& before);
  base::Result<bool> RotateOpenFile();
  base::Status CreateActiveFile(mode_t mode, const FileStat* previous);
  base::Status ReopenClosedActive(const FileStat& previous);
  base::Error Poison(base::Error err);
  base::Error PoisonCreatedFile(base::UniqueFd fd, base::Error err);
  void Hold(base::UniqueFd fd, int64_t size);

  std::mutex mu_;
  const std::string activePath_;
  const int64_t maxBytes_;
  const base::Clock& clock_;
  base::UniqueFd file_;     // guarded by mu_
  int64_t activeSize_ = 0;  // guarded by mu_
  OpenFn openActiveFile_;
  RenameFn renameActiveFile_;
  InitFn initializeCreatedFile_;
  base::Error terminalErr_;  // guarded by mu_
};

// Gives the new active file the previous file's owner and group (when
// they differ) and its permission, set-user-ID, set-group-ID and sticky
// bits.
base::Status InitializeCreatedActiveFile(int fd, mode_t mode, const FileStat* previous);

}  // namespace kavri::log
