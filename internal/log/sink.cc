/*
 * Appends records to one active file and moves it aside under a timestamped name before it would
 * grow past the byte limit. Write and Rotate open the file on demand and archive through
 * RotateOpenFile, which closes the handle, checks that the path still names the same file, renames
 * it and creates a successor. The handle, the byte count and the terminal error are shared under
 * mu_; the private methods take no lock and rely on the caller holding it. An error passed to
 * Poison sticks and answers later Write and Rotate calls, while other failures leave the sink
 * usable.
 */
#include "internal/log/sink.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"

namespace kavri::log {

// RotateOpenFile looks for this sentinel in the error chain to tell a half-done rename, which must
// poison the sink, from other rename failures.
const base::Error kErrNoReplaceRenameLinked =
    base::Error::Sentinel("no-replace rename linked destination but could not unlink source");

namespace {

constexpr int kMaxOpenAttempts = 3;
constexpr int kMaxRotationsPerWrite = 3;
// Each attempt moves the stamp on by one millisecond, so 1000 attempts cover one second of names.
constexpr int kArchiveNameAttempts = 1000;

// Expects b to be zero or more. The test subtracts because a + b could itself overflow: with a at
// INT64_MAX - 1 and b at 3 the result is INT64_MAX.
int64_t SatAdd(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

base::Error LinkErrorWith(std::string_view op, const std::string& from, const std::string& to,
                          const base::Error& cause) {
  return base::Error::WithCause(fmt::format("{} {} {}: {}", op, from, to, cause.text()), cause);
}

}  // namespace

// Never replaces a target because link(2) fails with EEXIST when the new name exists. The two
// steps are not atomic: between them both names refer to the same file.
base::Status RenameNoReplaceFallbackWith(const std::string& oldPath, const std::string& newPath,
                                         const std::function<int(const char*, const char*)>& link,
                                         const std::function<int(const char*)>& remove) {
  if (link(oldPath.c_str(), newPath.c_str()) != 0) {
    return base::Fail(base::LinkError("link", oldPath, newPath, errno));
  }
  // The new name already exists at this point, so the sentinel is joined with the errno and
  // callers can test the chain for either.
  if (remove(oldPath.c_str()) != 0) {
    base::Error cause = base::Error::Join({kErrNoReplaceRenameLinked, base::PathError("remove", oldPath, errno)});
    return base::Fail(LinkErrorWith("rename-partial", oldPath, newPath, cause));
  }
  return base::Ok();
}

base::Status RenameNoReplace(const std::string& oldPath, const std::string& newPath) {
  if (::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) == 0) {
    return base::Ok();
  }
  // Saved before another call can change errno. Only the three codes below lead to the fallback;
  // EEXIST, for one, goes straight to the caller.
  int e = errno;
  if (e == ENOSYS || e == EINVAL || e == EOPNOTSUPP) {
    return RenameNoReplaceFallbackWith(oldPath, newPath, ::link, ::unlink);
  }
  return base::Fail(base::LinkError("rename", oldPath, newPath, e));
}

base::Status InitializeCreatedActiveFile(int fd, mode_t mode, const FileStat* previous) {
  // Without a predecessor the file keeps the mode that open gave it, umask applied.
  if (previous == nullptr) return base::Ok();
  struct stat own;
  // A failed fstat counts as a different owner, so the fchown is still tried.
  bool sameOwner = ::fstat(fd, &own) == 0 && own.st_uid == previous->uid && own.st_gid == previous->gid;
  if (!sameOwner && ::fchown(fd, previous->uid, previous->gid) != 0) {
    return base::Fail(base::Wrap(base::SyscallError("fchown", errno), "preserve managed log owner"));
  }
  // Must follow fchown, because changing the owner can clear the set-user-ID and set-group-ID
  // bits. It also restores bits the umask took at open: 0660 under umask 022 was created as 0640.
  if (::fchmod(fd, mode & 07777) != 0) {
    return base::Fail(base::Wrap(base::SyscallError("fchmod", errno), "preserve managed log mode"));
  }
  return base::Ok();
}

// A clock passed in is kept by reference, so it must outlive the sink.
RotatingFileSink::RotatingFileSink(std::string_view path, int64_t maxBytes, const base::Clock* clock)
    : activePath_(base::CleanPath(path)),
      maxBytes_(maxBytes),
      clock_(clock ? *clock : base::RealClock()),
      openActiveFile_([](const char* p, int flags, mode_t mode) { return ::open(p, flags, mode); }),
      renameActiveFile_(RenameNoReplace),
      initializeCreatedFile_(InitializeCreatedActiveFile) {}

RotatingFileSink::~RotatingFileSink() = default;

// Takes over the descriptor and starts the count at the size found on disk, so bytes written by
// earlier runs count toward the limit.
void RotatingFileSink::Hold(base::UniqueFd fd, int64_t size) {
  file_ = std::move(fd);
  activeSize_ = size < 0 ? 0 : size;
}

// The first terminal error wins: a later one is dropped and the stored one returned. The
// descriptor is released before the close, so a failed close is not repeated.
base::Error RotatingFileSink::Poison(base::Error err) {
  if (file_) {
    int fd = file_.release();
    activeSize_ = 0;
    if (::close(fd) != 0) {
      err = base::Error::Join(
          {err, base::Wrap(base::PathError("close", activePath_, errno), "close managed log while poisoning sink")});
    }
  }
  if (!terminalErr_) terminalErr_ = err;
  return terminalErr_;
}

// Closes a descriptor that never reached file_, which Poison would not see. An empty one sets
// EINVAL so that the joined error carries a code.
base::Error RotatingFileSink::PoisonCreatedFile(base::UniqueFd fd, base::Error err) {
  int raw = fd.release();
  int rc = raw >= 0 ? ::close(raw) : (errno = EINVAL, -1);
  if (rc != 0) {
    err = base::Error::Join(
        {err, base::Wrap(base::PathError("close", activePath_, errno), "close failed created managed log")});
  }
  return Poison(std::move(err));
}

// A failed open leaves terminalErr_ alone, while any failure after it poisons the sink, since a
// new file with unproven state now sits at the path. Callers depend on this difference when they
// decide whether EEXIST may be retried.
base::Status RotatingFileSink::CreateActiveFile(mode_t mode, const FileStat* previous) {
  int raw = openActiveFile_(activePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
  if (raw < 0) {
    return base::Fail(base::Wrap(base::PathError("open", activePath_, errno), "create managed log"));
  }
  base::UniqueFd fd(raw);
  if (auto st = initializeCreatedFile_(fd.get(), mode, previous); !st) {
    return base::Fail(PoisonCreatedFile(std::move(fd), base::Wrap(st.error(), "initialize created managed log")));
  }
  auto handle = Fstat(fd.get(), activePath_);
  if (!handle) {
    return base::Fail(PoisonCreatedFile(std::move(fd), base::Wrap(handle.error(), "stat created managed log")));
  }
  auto path = StableRegularFileInfo(activePath_);
  if (!path) {
    return base::Fail(PoisonCreatedFile(std::move(fd), base::Wrap(path.error(), "validate created managed log")));
  }
  // The name could have been given to another file since the open, and records would then go to a
  // file no longer found at this path.
  if (!handle->Regular() || !handle->SameFile(*path)) {
    return base::Fail(PoisonCreatedFile(std::move(fd), PathChangedError(activePath_)));
  }
  Hold(std::move(fd), handle->size);
  return base::Ok();
}

base::Result<FileStat> RotatingFileSink::ValidateOpenedRegularFile(int fd, const FileStat& before) {
  auto handle = Fstat(fd, activePath_);
  if (!handle) return base::Fail(base::Wrap(handle.error(), "stat opened managed log"));
  if (!handle->Regular()) {
    return base::Failf("opened managed log path {} is not a regular file", base::Quote(activePath_));
  }
  auto path = StableRegularFileInfo(activePath_);
  if (!path) return base::Fail(base::Wrap(path.error(), "validate opened managed log path"));
  // The first comparison catches a swap between the check and the open, the second a swap after
  // the open.
  if (!before.SameFile(*handle) || !handle->SameFile(*path)) return base::Fail(PathChangedError(activePath_));
  return handle;
}

// Returns true only when an archive was made; n is the size of the pending write. RotateOpenFile
// passes false for allowSizeRotation so that the two methods cannot call each other without end.
base::Result<bool> RotatingFileSink::OpenExistingOrNew(size_t n, bool allowSizeRotation) {
  if (auto st = base::MkdirAll(base::DirPath(activePath_), 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "create managed log directory"));
  }
  // The file can vanish or appear between the check and the open. Each such race uses up one
  // attempt, and after the third the call fails without poisoning the sink.
  for (int attempt = 0; attempt < kMaxOpenAttempts; attempt++) {
    auto before = StableRegularFileInfo(activePath_);
    if (!before) {
      if (!IsMissing(before.error())) {
        return base::Fail(base::Wrap(before.error(), "validate managed log before open"));
      }
      auto created = CreateActiveFile(0600, nullptr);
      if (created) return false;
      if (base::IsErrno(created.error(), EEXIST) && !terminalErr_) continue;  // appeared meanwhile
      return base::Fail(created.error());
    }
    int raw = openActiveFile_(activePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    if (raw < 0) {
      int e = errno;
      if (e == ENOENT) continue;  // vanished meanwhile
      return base::Fail(base::Wrap(base::PathError("open", activePath_, e), "open managed log for append"));
    }
    base::UniqueFd fd(raw);
    auto handle = ValidateOpenedRegularFile(fd.get(), *before);
    if (!handle) return base::Fail(handle.error());
    Hold(std::move(fd), handle->size);
    // Stricter than the check in Write: an exact fit rotates here. With a limit of 10, a file of 6
    // bytes and a write of 4, 6 >= 6 archives first, while an already held file would take the
    // record.
    if (allowSizeRotation && activeSize_ >= maxBytes_ - static_cast<int64_t>(n)) return RotateOpenFile();
    return false;
  }
  return base::Fail(PathChangedError(activePath_));
}

// Puts back a handle on the file that RotateOpenFile closed. If the file has vanished since, a new
// one is created with the same mode and owner.
base::Status RotatingFileSink::ReopenClosedActive(const FileStat& previous) {
  int raw = openActiveFile_(activePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0);
  if (raw < 0) {
    int e = errno;
    if (e == ENOENT) return CreateActiveFile(previous.mode, &previous);
    return base::Fail(base::Wrap(base::PathError("open", activePath_, e), "reopen managed log after rotation check"));
  }
  base::UniqueFd fd(raw);
  auto handle = ValidateOpenedRegularFile(fd.get(), previous);
  if (!handle) {
    base::Error err = handle.error();
    if (::close(fd.release()) != 0) {
      err = base::Error::Join(
          {err, base::Wrap(base::PathError("close", activePath_, errno), "close invalid reopened managed log")});
    }
    return base::Fail(err);
  }
  Hold(std::move(fd), handle->size);
  return base::Ok();
}

// Returns true when the old file was archived, false when there was nothing to archive. The old
// file's identity, mode and owner are read while it is still open, because the later steps compare
// and copy them.
base::Result<bool> RotatingFileSink::RotateOpenFile() {
  if (!file_) return base::Fail(base::Error::New("managed log is not open"));
  auto old = Fstat(file_.get(), activePath_);
  if (!old) return base::Fail(base::Wrap(old.error(), "stat managed log before rotation"));
  if (!old->Regular()) {
    return base::Failf("opened managed log path {} is not a regular file", base::Quote(activePath_));
  }
  activeSize_ = 0;
  if (::close(file_.release()) != 0) {
    return base::Fail(
        Poison(base::Wrap(base::PathError("close", activePath_, errno), "close managed log before rotation")));
  }

  auto now = StableRegularFileInfo(activePath_);
  if (!now) {
    if (IsMissing(now.error())) {
      // Removed from outside: start a new file, with nothing to archive.
      if (auto st = CreateActiveFile(old->mode, &*old); !st) return base::Fail(Poison(st.error()));
      return false;
    }
    return base::Fail(Poison(base::Wrap(now.error(), "validate managed log before rotation")));
  }
  // Renaming now would archive a file this sink never held, so a changed path is terminal.
  if (!now->SameFile(*old)) return base::Fail(Poison(PathChangedError(activePath_)));

  if (old->size == 0) {
    // An empty file is never archived.
    if (auto st = ReopenClosedActive(*old); !st) return base::Fail(Poison(st.error()));
    return false;
  }

  // The clock is read once and the loop counts up from it: 03.042 is tried first, then 03.043, and
  // so on while the name is taken.
  const base::Time t = base::Time::FromSystem(clock_.WallNow());
  bool archived = false;
  for (int i = 0; i < kArchiveNameAttempts && !archived; i++) {
    std::string archive = ArchivePathAt(activePath_, t.Add(std::chrono::milliseconds(i)));
    auto st = renameActiveFile_(activePath_, archive);
    if (st) {
      archived = true;
    } else if (base::Is(st.error(), kErrNoReplaceRenameLinked)) {
      // Archive and active path now name the same file, so further appends would change the
      // archive.
      return base::Fail(Poison(base::Wrap(st.error(), "archive managed log")));
    } else if (!base::IsErrno(st.error(), EEXIST)) {
      // Not terminal: file_ is already empty, so the next write opens the active path afresh.
      return base::Fail(base::Wrap(st.error(), "archive managed log"));
    }
  }
  if (!archived) {
    return base::Failf("archive managed log: no free timestamp path in {} attempts", kArchiveNameAttempts);
  }

  if (auto st = CreateActiveFile(old->mode, &*old); !st) {
    // A set terminalErr_ means the file was created and then failed its checks, so even an EEXIST
    // in the chain must not be taken for another writer's file.
    if (terminalErr_ || !base::IsErrno(st.error(), EEXIST)) return base::Fail(Poison(st.error()));
    // Another writer made it in between: append to that one.
    if (auto opened = OpenExistingOrNew(0, false); !opened) return base::Fail(Poison(opened.error()));
  }
  return true;
}

SinkWrite RotatingFileSink::Write(std::string_view p) {
  std::lock_guard lk(mu_);
  SinkWrite r;
  if (terminalErr_) {
    r.err = terminalErr_;
    return r;
  }
  const int64_t n = static_cast<int64_t>(p.size());
  if (n > maxBytes_) {
    r.err = base::Errorf("write length {} exceeds maximum file size {}", n, maxBytes_);
    return r;
  }
  if (!file_) {
    auto opened = OpenExistingOrNew(p.size(), true);
    if (!opened) {
      r.err = opened.error();
      return r;
    }
    r.rotated = *opened;
  }
  // Subtracting avoids overflow, and n <= maxBytes_ was checked above. With a limit of 100 and 95
  // bytes held, a write of 5 fits (95 > 95 is false) and one of 6 rotates. The loop is needed
  // because a rotation may end on another writer's file that is itself too full.
  for (int rotations = 0; activeSize_ > maxBytes_ - n; rotations++) {
    if (rotations == kMaxRotationsPerWrite) {
      r.err =
          Poison(base::Errorf("managed log remained over rotation threshold after {} attempts", kMaxRotationsPerWrite));
      return r;
    }
    auto rotated = RotateOpenFile();
    if (!rotated) {
      r.err = rotated.error();
      return r;
    }
    r.rotated = r.rotated || *rotated;
  }
  // write(2) may accept only part of the record, so the loop goes on from r.written. On an error
  // the bytes already accepted stay in the file and in the count.
  while (r.written < p.size()) {
    ssize_t w = ::write(file_.get(), p.data() + r.written, p.size() - r.written);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      r.err = base::PathError("write", activePath_, errno);
      break;
    }
    // Treated as an I/O error, as the loop would otherwise never advance.
    if (w == 0) {
      r.err = base::PathError("write", activePath_, EIO);
      break;
    }
    r.written += static_cast<size_t>(w);
    activeSize_ = SatAdd(activeSize_, w);
  }
  return r;
}

base::Status RotatingFileSink::Rotate() {
  std::lock_guard lk(mu_);
  if (terminalErr_) return base::Fail(terminalErr_);
  if (!file_) {
    // Size rotation is off because RotateOpenFile follows at once.
    if (auto opened = OpenExistingOrNew(0, false); !opened) return base::Fail(opened.error());
  }
  if (auto r = RotateOpenFile(); !r) return base::Fail(r.error());
  return base::Ok();
}

// Leaves terminalErr_ untouched, so closing does not revive a poisoned sink. A second call finds
// no handle and succeeds, even after a failed close.
base::Status RotatingFileSink::Close() {
  std::lock_guard lk(mu_);
  if (!file_) return base::Ok();
  activeSize_ = 0;
  if (::close(file_.release()) != 0) return base::Fail(base::PathError("close", activePath_, errno));
  return base::Ok();
}

}  // namespace kavri::log
