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

Result<std::string> ReadUpTo(std::string_view path, size_t max, bool limited, bool regular_only = false,
                             bool no_follow = false) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; for a regular
  // file it changes nothing.
  auto fd = OpenFile(path, (regular_only ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_RDONLY) | (no_follow ? O_NOFOLLOW : 0));
  if (!fd) return Fail(fd.error());
  std::string out;
  struct stat st {};
  if (regular_only) {
    if (::fstat(fd->get(), &st) != 0) return Fail(PathError("stat", path, errno));
    if (!S_ISREG(st.st_mode))
      return Fail(Error::WithCause(fmt::format("read {}: not a regular file", path), kErrNotRegularFile));
    if (static_cast<uint64_t>(st.st_size) > max) {
      return Fail(Error::WithCause(fmt::format("read {}: file too large ({} bytes, at most {})", path, st.st_size, max),
                                   Error::FromErrno(EFBIG)));
    }
  }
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

Result<UniqueFd> OpenFile(std::string_view path, int flags, mode_t mode) {
  std::string p = Str(path);
  for (;;) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR) continue;
    return Fail(PathError("open", path, errno));
  }
}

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
void RemoveStaleTemporaries(const std::string& dir, const std::string& name) {
  const std::string lead = "." + name + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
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
  RemoveStaleTemporaries(dir, name);

  UniqueFd fd;
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = prefix + RandomHex(6);
    auto r = OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, opts.mode);
    if (r) {
      fd = std::move(*r);
      break;
    }
    if (!IsErrno(r.error(), EEXIST) || attempt >= 100) return Fail(r.error());
  }
  // From here on, every failure removes the temporary file.
  auto fail = [&](Error err) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  if (::fchmod(fd.get(), opts.mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (opts.owner) {
    if (::fchown(fd.get(), opts.owner->first, opts.owner->second) != 0) return fail(PathError("chown", tmp, errno));
  } else if (opts.keep_owner) {
    struct stat old {};
    if (::stat(Str(path).c_str(), &old) == 0) {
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
  if (int e = sys.Rename(tmp, Str(path)); e != 0) {
    return fail(Error::WithPayload(LinkError("rename", tmp, path, e).text(), RenameFailure{tmp, Str(path)},
                                   Error::FromErrno(e)));
  }
  if (!opts.sync_dir) return Ok();
  auto dfd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!dfd) return Fail(dfd.error());
  if (int e = sys.SyncDir(dfd->get()); e != 0) return Fail(PathError("sync", dir, e));
  return Ok();
}

Error WrapSaveError(const Error& err, std::string_view pkg, std::string_view arrow) {
  if (const RenameFailure* rf = As<RenameFailure>(err)) {
    return Wrapf(err, "{}: rename {} {} {}", pkg, rf->from, arrow, rf->to);
  }
  return Wrap(err, pkg);
}

Status RenameNoReplace(std::string_view from, std::string_view to) {
  std::string f = Str(from), t = Str(to);
  if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return Fail(LinkError("rename", from, to, e));
  return detail::RenameByLink(from, to, ::link, ::unlink);
}

namespace detail {

Status RenameByLink(std::string_view from, std::string_view to, int (*link_fn)(const char*, const char*),
                    int (*unlink_fn)(const char*)) {
  std::string f = Str(from), t = Str(to);
  // link refuses an existing target, as the rename would.
  if (link_fn(f.c_str(), t.c_str()) != 0) return Fail(LinkError("rename", from, to, errno));
  if (unlink_fn(f.c_str()) != 0) {
    int e = errno;
    // Both names now lead to the file: take the new one back, so that a
    // failed rename leaves things as they were.
    unlink_fn(t.c_str());
    return Fail(LinkError("rename", from, to, e));
  }
  return Ok();
}

}  // namespace detail

Status MkdirAll(std::string_view path, mode_t mode) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", p, ENOTDIR));
  }
  // The parent is what precedes the last element (trailing slashes aside);
  // "/" and "" need no making.
  std::size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && p[start - 1] != '/') --start;
  if (start > 1) {
    if (auto made = MkdirAll(path.substr(0, start - 1), mode); !made) return made;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    // Made meanwhile by another process, or a form like "a/.": fine when
    // a directory is there now.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", p, e));
  }
  return Ok();
}

Status SyncDir(std::string_view dir) {
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  if (::fsync(fd->get()) != 0 && errno != EINVAL) return Fail(PathError("sync", dir, errno));
  return Ok();
}

Result<FileLock> FileLock::Acquire(std::string_view path, const FileLockOptions& opts, const Context& ctx) {
  auto fd = OpenFile(path, O_RDWR | O_CREAT, opts.mode);
  if (!fd) return Fail(fd.error());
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
