// Files: atomic replacement, reading, no-replace renames and advisory locks
// shared between processes. Every descriptor is opened close-on-exec.
// Errors carry the operation and path: "open /p: no such file or directory".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace kavri::base {

// Opens path with O_CLOEXEC added to flags; mode applies with O_CREAT (and
// is subject to the umask, as open(2) is). Error: "open <path>: <errno>".
// The path is walked one directory at a time, each opened from its
// parent's descriptor, and a symbolic link is followed only in a directory
// where no one but root and this process's user can put one (owned by one
// of them, not writable by group or others). In any other directory, such
// as the state directory of a service user that a root process reads, a
// link (or a directory swapped for one) is not followed: IsErrno(err,
// ELOOP), naming the component. So no other user can steer an open to
// another file, be it by a link or by a swap between a check and the open.
Result<UniqueFd> OpenFile(std::string_view path, int flags, mode_t mode = 0);

// The directory at path, walked as OpenFile walks (an O_PATH descriptor,
// for the *at calls).
Result<UniqueFd> OpenDir(std::string_view path);

// Opens a stored file for reading (OpenFile with O_NONBLOCK and O_NOCTTY,
// and O_NOFOLLOW with no_follow): only a regular file ("read <path>: not a
// regular file", Is(err, kErrNotRegularFile), for a FIFO, a device or a
// directory, which are opened without waiting and never read), of at most
// max bytes ("read <path>: file too large (N bytes, at most M)",
// IsErrno(err, EFBIG)), and owned by owner when given ("read <path>: owned
// by uid N, not M", IsErrno(err, EPERM)). For root, in a directory another
// user can change (a service user's), the file must also be that user's
// or root's ("read <path>: owned by uid N, not by the directory's owner
// M", EPERM) and have no other name ("read <path>: the file has N names,
// not one", EMLINK). The descriptor returned blocks as usual.
Result<UniqueFd> OpenRegularFile(std::string_view path, size_t max, bool no_follow = true,
                                 std::optional<uid_t> owner = std::nullopt);

// The name to connect(2) to for the Unix socket at path, under OpenFile's
// rule for links. Where no one but root and this process's user can change
// what any name on the path leads to (every directory from "/" down, links
// followed and a relative path's working directory included, each a
// directory only they can write, or theirs with the sticky bit holding an
// entry of theirs) it is path itself (fd not valid) and trusted is set.
// Elsewhere, such as a service user's run-time directory seen from root or
// a directory of root's inside it, the socket is opened O_PATH in the
// walked directory (a link followed only where OpenFile follows one),
// checked to be a socket, and named "/proc/self/fd/N": a swap after the
// check changes nothing. Keep fd open until the connect is made. Errors
// keep their errno: ELOOP for a link, ENOTSOCK for anything but a socket,
// ENOENT for a missing one.
struct SocketName {
  UniqueFd fd;
  std::string name;
  bool trusted = false;
};
Result<SocketName> OpenSocketName(std::string_view path);

// The whole file. Error as "open /p: no such file or directory" or
// "read /p: is a directory".
Result<std::string> ReadFile(std::string_view path);
// As ReadFile, failing with "read <path>: file too large" past max bytes.
Result<std::string> ReadFileLimit(std::string_view path, size_t max);
// For stored files (state, keys, profiles, certificates): the file that
// OpenRegularFile opens, read whole. The file itself is never changed.
// With no_follow a symbolic link at path is not followed: IsErrno(err,
// ELOOP).
Result<std::string> ReadRegularFile(std::string_view path, size_t max, bool no_follow = false);
extern const Error kErrNotRegularFile;

// The error says the file or directory does not exist (ENOENT anywhere in
// its chain).
bool IsNotExist(const Error& err);

// The file-system calls that make WriteFileAtomic durable, behind a seam
// so that a test can record their order or make one fail. Each returns 0
// or an errno; Write returns the bytes written or -errno.
class FileSyscalls {
 public:
  virtual ~FileSyscalls() = default;
  virtual ssize_t Write(int fd, std::string_view data) = 0;
  // fsync of the new file, before it is renamed into place.
  virtual int SyncFile(int fd) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // The rename of from_name to to_name in the directory dir_fd (from and
  // to are the whole paths, for a seam that works with paths: the default).
  virtual int RenameAt(int dir_fd, const std::string& from_name, const std::string& to_name, const std::string& from,
                       const std::string& to) {
    (void)dir_fd, (void)from_name, (void)to_name;
    return Rename(from, to);
  }
  // fsync of the directory, after the rename.
  virtual int SyncDir(int dir_fd) = 0;
};
// The real calls.
FileSyscalls& RealFileSyscalls();

struct WriteFileOptions {
  // The new file's mode, exactly (not subject to the umask).
  mode_t mode = 0600;
  // Also fsync the directory, so the rename itself survives a crash.
  bool sync_dir = false;
  // Give the new file the owner and group of the file it replaces, when
  // there is one (a root process rewriting a service user's file).
  bool keep_owner = false;
  // The calls used; the real ones when null.
  FileSyscalls* syscalls = nullptr;
  // Give the new file this owner and group instead (set on the descriptor
  // before the rename, so the name never shows another owner). A failure
  // reads "chown <temporary>: <errno>".
  std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt;
};

// Replaces path with data so that readers see the old or the new content,
// never a mix. Every step works in path's directory as OpenFile walks it,
// opened once: a unique temporary sibling ".<name>.tmp-<random>" is created
// with O_EXCL and the mode, chmod-ed to the mode (a stale temporary or the
// umask cannot widen it), written, fsync-ed and renamed over path. On any
// failure the temporary is removed and path is untouched.
// Temporaries of path that a save cut short left behind and that have not
// changed for ten minutes are removed first. A failed rename carries a
// RenameFailure payload naming both paths, for callers whose error text
// names them ("x: rename <tmp> → <path>: ...").
Status WriteFileAtomic(std::string_view path, std::string_view data, const WriteFileOptions& opts = {});
struct RenameFailure {
  std::string from;  // the temporary file
  std::string to;
};
// A save's error under the package's name: "pkg: rename <tmp> → <path>:
// rename <tmp> <path>: <cause>" for a failed rename (arrow as the package
// writes it), "pkg: <err>" for the other steps.
Error WrapSaveError(const Error& err, std::string_view pkg, std::string_view arrow = "→");
inline Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  WriteFileOptions o;
  o.mode = mode;
  return WriteFileAtomic(path, data, o);
}

// Renames from to to, failing with "rename <from> <to>: file exists" when
// to exists (renameat2 RENAME_NOREPLACE in the directories of both, walked
// as OpenFile walks them; where the file system lacks it, a link and an
// unlink, which refuse to replace as well).
Status RenameNoReplace(std::string_view from, std::string_view to);

namespace detail {
// RenameNoReplace where the file system lacks RENAME_NOREPLACE: a link of
// from_name in from_dir as to_name in to_dir, and an unlink of the old
// name, both in the directories the rename walked; when that unlink fails,
// the new link is removed again. from and to are the paths the errors
// name. The calls are injectable for tests.
struct RenameAt {
  int from_dir;
  std::string_view from_name;
  int to_dir;
  std::string_view to_name;
};
Status RenameByLink(const RenameAt& at, std::string_view from, std::string_view to,
                    int (*linkat_fn)(int, const char*, int, const char*, int),
                    int (*unlinkat_fn)(int, const char*, int));
}  // namespace detail

// Creates path and every missing parent with mode (subject to the umask,
// as mkdir(2) is), like Go's os.MkdirAll, walking the path as OpenFile does. A directory that exists already,
// whatever its mode, is success. A component that is not a directory fails
// with "mkdir <that component>: not a directory"; other failures carry the
// path that could not be made ("mkdir /p: permission denied").
Status MkdirAll(std::string_view path, mode_t mode);

// fsync of a directory (after a create, rename or unlink in it).
Status SyncDir(std::string_view dir);

struct FileLockOptions {
  // Shared (readers) instead of exclusive.
  bool shared = false;
  // How long to keep trying while another holder has it; zero tries once.
  Duration timeout{0};
  // Pause between tries.
  Duration retry = std::chrono::milliseconds(250);
  // Mode of the lock file when it is created.
  mode_t mode = 0600;
};

// An advisory flock(2) on a lock file, held while the object lives: the
// guard of a read-modify-write that other processes (or other FileLocks in
// this process) also make. The lock file is created if missing and never
// removed (removing it would let two holders lock different files).
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() { (void)Unlock(); }

  // Takes the lock, trying again every opts.retry until opts.timeout has
  // passed or ctx is done. When it stays taken: "flock <path>: resource
  // temporarily unavailable"; when ctx ends: ctx's error.
  static Result<FileLock> Acquire(std::string_view path, const FileLockOptions& opts = {},
                                  const Context& ctx = Context());

  bool held() const { return fd_.valid(); }
  const std::string& path() const { return path_; }
  // Releases the lock and closes the file: the close's error, or
  // "invalid argument" when nothing was held.
  Status Unlock();

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace kavri::base
