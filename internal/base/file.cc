#include "internal/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace kavri::base {

namespace {

std::string Str(std::string_view s) { return std::string(s); }

class RealSyscalls final : public FileSyscalls {
 public:
  ssize_t Write(int fd, std::string_view data) override {
    ssize_t n = ::write(fd, data.data(), data.size());
    return n < 0 ? -errno : n;
  }
  int SyncFile(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  int RenameAt(int dir_fd, const std::string& from_name, const std::string& to_name, const std::string&,
               const std::string&) override {
    return ::renameat(dir_fd, from_name.c_str(), dir_fd, to_name.c_str()) == 0 ? 0 : errno;
  }
  int SyncDir(int dir_fd) override {
    // Some file systems cannot sync a directory; that is no failure.
    return ::fsync(dir_fd) == 0 || errno == EINVAL ? 0 : errno;
  }
};

// Writes all of data, going on after short writes and EINTR; 0 or errno.
int WriteAll(FileSyscalls& sys, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = sys.Write(fd, data);
    if (n < 0) {
      if (n == -EINTR) continue;
      return static_cast<int>(-n);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// 2×bytes hex digits from the kernel's random source, with a counter and
// the clock as a fallback: uniqueness itself comes from O_EXCL and retries.
std::string RandomHex(size_t bytes) {
  unsigned char buf[16] = {};
  if (bytes > sizeof buf) bytes = sizeof buf;
  if (::getrandom(buf, bytes, GRND_NONBLOCK) != static_cast<ssize_t>(bytes)) {
    static std::atomic<uint64_t> counter{0};
    uint64_t v =
        counter.fetch_add(1) ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < bytes; ++i) buf[i] = static_cast<unsigned char>(v >> (8 * (i % 8)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(kHex[buf[i] >> 4]);
    out.push_back(kHex[buf[i] & 15]);
  }
  return out;
}

std::pair<std::string, std::string> SplitDir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", Str(path)};
  if (slash == 0) return {"/", Str(path.substr(1))};
  return {Str(path.substr(0, slash)), Str(path.substr(slash + 1))};
}

// Whether only root and this process's user can change the names in the
// directory fd: owned by one of them, not writable by group or others.
bool TrustedDir(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether no one but root and this process's user can change which
// entry the name in dir leads to, entry being what it leads to now: dir
// is a TrustedDir, or it is theirs with the sticky bit (as /tmp is) and
// the entry is theirs, which no other user may then remove or rename.
bool BoundByUs(int dir, int entry) {
  if (TrustedDir(dir)) return true;
  struct stat d {
  }, e{};
  if (::fstat(dir, &d) != 0 || ::fstat(entry, &e) != 0) return false;
  const uid_t self = ::geteuid();
  return (d.st_uid == 0 || d.st_uid == self) && (d.st_mode & S_ISVTX) != 0 && (e.st_uid == 0 || e.st_uid == self);
}

// Whether every directory from "/" down to dir is bound to its name by
// root and this process's user alone (BoundByUs at each step), judged
// upwards from the directory itself: the names a walk took, links it
// followed and the working directory of a relative path all count.
bool PathBoundByUs(int dir) {
  UniqueFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; cur.valid() && depth < 256; ++depth) {
    UniqueFd parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return false;
    struct stat c {
    }, p{};
    if (::fstat(cur.get(), &c) != 0 || ::fstat(parent.get(), &p) != 0) return false;
    // The root of this process's view of the file system.
    if (c.st_dev == p.st_dev && c.st_ino == p.st_ino) return true;
    if (!BoundByUs(parent.get(), cur.get())) return false;
    cur = std::move(parent);
  }
  return false;
}

// openat that goes on after EINTR; -1 with errno on failure.
int OpenAt(int dir, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The errno of a failed open in dir without following links: ELOOP when
// name is a symbolic link (O_DIRECTORY reports ENOTDIR for one).
int LinkErrno(int dir, const char* name, int e) {
  struct stat st {};
  if (e == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return e;
}

// The directory of a path's last name, walked by WalkDirs, with that name
// ("." for a path that ends in a slash or names "/").
struct Walked {
  UniqueFd dir;
  std::string name;
  bool trusted = false;  // dir is a TrustedDir
};

// Walks the directories of path, each opened (O_PATH) from its parent's
// descriptor, following a link only in a TrustedDir; with create, missing
// directories (the last one too) are made with mode. Errors name the
// component that failed: "<op> <component>: <errno>".
Result<UniqueFd> WalkDirs(std::string_view path, bool create, mode_t mode, std::string_view op) {
  if (path.empty()) return Fail(PathError(op, path, ENOENT));
  const bool absolute = path.starts_with('/');
  UniqueFd cur(OpenAt(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY));
  if (!cur.valid()) return Fail(PathError(op, absolute ? "/" : ".", errno));
  std::string sofar = absolute ? "" : ".";
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string c = Str(path.substr(at, end - at));
    at = end + 1;
    if (c.empty() || c == ".") continue;
    sofar += "/" + c;
    if (!absolute && sofar.starts_with("./")) sofar.erase(0, 2);
    const bool trusted = TrustedDir(cur.get());
    const int flags = O_PATH | O_DIRECTORY | (trusted ? 0 : O_NOFOLLOW);
    int fd = OpenAt(cur.get(), c.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), c.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", sofar, errno));
      fd = OpenAt(cur.get(), c.c_str(), flags);
    }
    if (fd < 0) {
      int e = errno;
      if (!trusted) e = LinkErrno(cur.get(), c.c_str(), e);
      return Fail(PathError(op, sofar, e));
    }
    cur.reset(fd);
  }
  return cur;
}

Result<Walked> WalkToParent(std::string_view path, std::string_view op) {
  if (path.empty()) return Fail(PathError(op, path, ENOENT));
  auto [dir, name] = SplitDir(path);
  if (path.ends_with('/') || name.empty()) {
    dir = Str(path);
    name = ".";
  }
  auto fd = WalkDirs(dir, false, 0, op);
  if (!fd) return Fail(fd.error());
  Walked w;
  w.trusted = TrustedDir(fd->get());
  w.dir = std::move(*fd);
  w.name = std::move(name);
  return w;
}

}  // namespace

// Failures of the walk name the whole path, as a plain open would.
Result<UniqueFd> OpenDir(std::string_view path) {
  auto fd = WalkDirs(path, false, 0, "open");
  if (!fd) return Fail(PathError("open", path, ErrnoOf(fd.error())));
  return fd;
}

Result<UniqueFd> OpenFile(std::string_view path, int flags, mode_t mode) {
  auto w = WalkToParent(path, "open");
  if (!w) return Fail(PathError("open", path, ErrnoOf(w.error())));
  int fd = OpenAt(w->dir.get(), w->name.c_str(), flags | (w->trusted ? 0 : O_NOFOLLOW), mode);
  if (fd >= 0) return UniqueFd(fd);
  int e = errno;
  if (!w->trusted || (flags & O_NOFOLLOW) != 0) e = LinkErrno(w->dir.get(), w->name.c_str(), e);
  return Fail(PathError("open", path, e));
}

Result<UniqueFd> OpenRegularFile(std::string_view path, size_t max, bool no_follow, std::optional<uid_t> owner) {
  auto w = WalkToParent(path, "open");
  if (!w) return Fail(PathError("open", path, ErrnoOf(w.error())));
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (no_follow || !w->trusted ? O_NOFOLLOW : 0);
  UniqueFd fd(OpenAt(w->dir.get(), w->name.c_str(), flags));
  if (!fd.valid()) {
    int e = errno;
    if ((flags & O_NOFOLLOW) != 0) e = LinkErrno(w->dir.get(), w->name.c_str(), e);
    return Fail(PathError("open", path, e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return Fail(Error::WithCause(fmt::format("read {}: not a regular file", path), kErrNotRegularFile));
  if (owner && st.st_uid != *owner) {
    return Fail(Error::WithCause(fmt::format("read {}: owned by uid {}, not {}", path, st.st_uid, *owner),
                                 Error::FromErrno(EPERM)));
  }
  if (!w->trusted && ::geteuid() == 0) {
    // Root reads in a directory another user can change only that user's
    // own file (or one of root's) with no other name: not another user's
    // file put there, nor a hard link made there to a file kept elsewhere.
    struct stat dir {};
    if (::fstat(w->dir.get(), &dir) != 0) return Fail(PathError("stat", path, errno));
    if (st.st_uid != dir.st_uid && st.st_uid != 0) {
      return Fail(Error::WithCause(
          fmt::format("read {}: owned by uid {}, not by the directory's owner {}", path, st.st_uid, dir.st_uid),
          Error::FromErrno(EPERM)));
    }
    if (st.st_nlink != 1) {
      return Fail(Error::WithCause(fmt::format("read {}: the file has {} names, not one", path, st.st_nlink),
                                   Error::FromErrno(EMLINK)));
    }
  }
  if (static_cast<uint64_t>(st.st_size) > max) {
    return Fail(Error::WithCause(fmt::format("read {}: file too large ({} bytes, at most {})", path, st.st_size, max),
                                 Error::FromErrno(EFBIG)));
  }
  // Reads of a regular file never wait; the flag only kept the open from
  // waiting, and a reader after this one gets a plain descriptor.
  if (int fl = ::fcntl(fd.get(), F_GETFL); fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return Fail(PathError("fcntl", path, errno));
  }
  return fd;
}

Result<SocketName> OpenSocketName(std::string_view path) {
  auto w = WalkToParent(path, "open");
  if (!w) return Fail(PathError("open", path, ErrnoOf(w.error())));
  SocketName out;
  out.fd.reset(OpenAt(w->dir.get(), w->name.c_str(), O_PATH | O_NOFOLLOW));
  if (!out.fd.valid()) return Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  const bool link = S_ISLNK(st.st_mode);
  if (link) {
    // Followed where only root or this user can have put the link; where
    // it leads is not judged, so the socket is dialled through its
    // descriptor.
    if (!w->trusted) return Fail(PathError("open", path, ELOOP));
    out.fd.reset(OpenAt(w->dir.get(), w->name.c_str(), O_PATH));
    if (!out.fd.valid()) return Fail(PathError("open", path, errno));
    if (::fstat(out.fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return Fail(PathError("open", path, ENOTSOCK));
  out.trusted = !link && BoundByUs(w->dir.get(), out.fd.get()) && PathBoundByUs(w->dir.get());
  if (out.trusted) {
    // No one else can change what the path names: it is dialled as it is.
    out.fd.reset();
    out.name = Str(path);
    return out;
  }
  out.name = fmt::format("/proc/self/fd/{}", out.fd.get());
  return out;
}

namespace {

Result<std::string> ReadUpTo(std::string_view path, size_t max, bool limited, bool regular_only = false,
                             bool no_follow = false) {
  // OpenRegularFile opens without waiting (a FIFO must not wait for a
  // writer) and refuses all but a regular file before anything is read.
  auto fd =
      regular_only ? OpenRegularFile(path, max, no_follow) : OpenFile(path, O_RDONLY | (no_follow ? O_NOFOLLOW : 0));
  if (!fd) return Fail(fd.error());
  std::string out;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size) < max ? static_cast<size_t>(st.st_size) + 1 : max + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (limited && out.size() > max) return Fail(PathError("read", path, EFBIG));
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(std::string_view path) { return ReadUpTo(path, 0, false); }

Result<std::string> ReadFileLimit(std::string_view path, size_t max) { return ReadUpTo(path, max, true); }

const Error kErrNotRegularFile = Error::Sentinel("not a regular file");

Result<std::string> ReadRegularFile(std::string_view path, size_t max, bool no_follow) {
  return ReadUpTo(path, max, true, true, no_follow);
}

bool IsNotExist(const Error& err) { return IsErrno(err, ENOENT); }

FileSyscalls& RealFileSyscalls() {
  static RealSyscalls real;
  return real;
}

namespace {

// Removes temporaries of this file ("." + name + ".tmp-" and 12 hex digits)
// that a save cut short by a crash left behind: only regular files not
// changed for ten minutes, so that a save running now in another process
// keeps its own. Best effort: what cannot be removed stays.
void RemoveStaleTemporaries(int dir_fd, const std::string& name) {
  const std::string lead = "." + name + ".tmp-";
  const int fd = OpenAt(dir_fd, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant
  const time_t cutoff = ::time(nullptr) - 10 * 60;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (!n.starts_with(lead) || n.size() != lead.size() + 12) continue;
    if (n.substr(lead.size()).find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_mtime > cutoff) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

Status WriteFileAtomic(std::string_view path, std::string_view data, const WriteFileOptions& opts) {
  FileSyscalls& sys = opts.syscalls != nullptr ? *opts.syscalls : RealFileSyscalls();
  auto [dir, name] = SplitDir(path);
  std::string prefix = (dir == "/" ? "/" : dir + "/") + "." + name + ".tmp-";
  if (path.find('/') == std::string_view::npos) prefix = "." + name + ".tmp-";
  // Every step works in the directory opened once, so that no link swapped
  // into the path meanwhile moves the temporary or the rename elsewhere.
  auto w = WalkToParent(path, "open");
  // Named as the temporary that could not be made, as a plain open says.
  if (!w) return Fail(PathError("open", prefix + RandomHex(6), ErrnoOf(w.error())));
  const int dfd = w->dir.get();
  RemoveStaleTemporaries(dfd, name);

  UniqueFd fd;
  std::string tmp, tmp_name;
  for (int attempt = 0;; ++attempt) {
    tmp_name = "." + name + ".tmp-" + RandomHex(6);
    tmp = prefix + tmp_name.substr(name.size() + 6);
    int r = OpenAt(dfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, opts.mode);
    if (r >= 0) {
      fd.reset(r);
      break;
    }
    if (errno != EEXIST || attempt >= 100) return Fail(PathError("open", tmp, errno));
  }
  // From here on, every failure removes the temporary file.
  auto fail = [&](Error err) -> Status {
    fd.reset();
    ::unlinkat(dfd, tmp_name.c_str(), 0);
    return Fail(std::move(err));
  };
  if (::fchmod(fd.get(), opts.mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (opts.owner) {
    if (::fchown(fd.get(), opts.owner->first, opts.owner->second) != 0) return fail(PathError("chown", tmp, errno));
  } else if (opts.keep_owner) {
    struct stat old {};
    if (::fstatat(dfd, name.c_str(), &old, w->trusted ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(old.st_mode)) {
      struct stat cur {};
      if (::fstat(fd.get(), &cur) != 0) return fail(PathError("stat", tmp, errno));
      if ((cur.st_uid != old.st_uid || cur.st_gid != old.st_gid) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
        return fail(PathError("chown", tmp, errno));
      }
    }
  }
  if (int e = WriteAll(sys, fd.get(), data); e != 0) return fail(PathError("write", tmp, e));
  // Without this the rename can reach the disk before the data, and a
  // crash leaves an empty or short file under the real name.
  if (int e = sys.SyncFile(fd.get()); e != 0) return fail(PathError("sync", tmp, e));
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(PathError("close", tmp, errno));
  if (int e = sys.RenameAt(dfd, tmp_name, name, tmp, Str(path)); e != 0) {
    return fail(Error::WithPayload(LinkError("rename", tmp, path, e).text(), RenameFailure{tmp, Str(path)},
                                   Error::FromErrno(e)));
  }
  if (!opts.sync_dir) return Ok();
  UniqueFd sync(OpenAt(dfd, ".", O_RDONLY | O_DIRECTORY));
  if (!sync.valid()) return Fail(PathError("open", dir, errno));
  if (int e = sys.SyncDir(sync.get()); e != 0) return Fail(PathError("sync", dir, e));
  return Ok();
}

Error WrapSaveError(const Error& err, std::string_view pkg, std::string_view arrow) {
  if (const RenameFailure* rf = As<RenameFailure>(err)) {
    return Wrapf(err, "{}: rename {} {} {}", pkg, rf->from, arrow, rf->to);
  }
  return Wrap(err, pkg);
}

Status RenameNoReplace(std::string_view from, std::string_view to) {
  // Both directories walked as OpenFile walks them, so that no link
  // swapped into either path moves the file elsewhere.
  auto f = WalkToParent(from, "rename");
  if (!f) return Fail(LinkError("rename", from, to, ErrnoOf(f.error())));
  auto t = WalkToParent(to, "rename");
  if (!t) return Fail(LinkError("rename", from, to, ErrnoOf(t.error())));
  if (::renameat2(f->dir.get(), f->name.c_str(), t->dir.get(), t->name.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return Fail(LinkError("rename", from, to, e));
  return detail::RenameByLink({f->dir.get(), f->name, t->dir.get(), t->name}, from, to, ::linkat, ::unlinkat);
}

namespace detail {

Status RenameByLink(const RenameAt& at, std::string_view from, std::string_view to,
                    int (*linkat_fn)(int, const char*, int, const char*, int),
                    int (*unlinkat_fn)(int, const char*, int)) {
  const std::string f = Str(at.from_name), t = Str(at.to_name);
  // link refuses an existing target, as the rename would.
  if (linkat_fn(at.from_dir, f.c_str(), at.to_dir, t.c_str(), 0) != 0)
    return Fail(LinkError("rename", from, to, errno));
  if (unlinkat_fn(at.from_dir, f.c_str(), 0) != 0) {
    int e = errno;
    // Both names now lead to the file: take the new one back, so that a
    // failed rename leaves things as they were.
    unlinkat_fn(at.to_dir, t.c_str(), 0);
    return Fail(LinkError("rename", from, to, e));
  }
  return Ok();
}

}  // namespace detail

Status MkdirAll(std::string_view path, mode_t mode) {
  if (path.empty()) return Fail(PathError("mkdir", path, ENOENT));
  auto fd = WalkDirs(path, true, mode, "mkdir");
  if (!fd) return Fail(fd.error());
  return Ok();
}

Status SyncDir(std::string_view dir) {
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  if (::fsync(fd->get()) != 0 && errno != EINVAL) return Fail(PathError("sync", dir, errno));
  return Ok();
}

Result<FileLock> FileLock::Acquire(std::string_view path, const FileLockOptions& opts, const Context& ctx) {
  // Only a regular file, opened without following a link at path or
  // waiting on a FIFO: the lock file may lie in another user's directory.
  auto fd = OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, opts.mode);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return Fail(Error::WithCause(fmt::format("open {}: not a regular file", path), kErrNotRegularFile));
  const int op = (opts.shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const SteadyTime deadline = std::chrono::steady_clock::now() + opts.timeout;
  for (;;) {
    if (::flock(fd->get(), op) == 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return Fail(PathError("flock", path, e));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail(PathError("flock", path, e));
    Duration pause =
        std::min<Duration>(opts.retry > Duration::zero() ? opts.retry : std::chrono::milliseconds(10), deadline - now);
    if (ctx.WaitFor(pause)) return Fail(ctx.Err());
  }
  FileLock l;
  l.fd_ = std::move(*fd);
  l.path_ = Str(path);
  return l;
}

Status FileLock::Unlock() {
  if (!fd_.valid()) return Fail(Error::FromErrno(EINVAL));
  ::flock(fd_.get(), LOCK_UN);
  if (::close(fd_.release()) != 0 && errno != EINTR) return Fail(PathError("close", path_, errno));
  return Ok();
}

}  // namespace kavri::base
