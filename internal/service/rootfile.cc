// Files only root can write, by what they are rather than by their names.
#include "internal/service/rootfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/file.h"

namespace kavri::service {

namespace {

// Directories above a file are few; a loop past this is no tree.
constexpr int kMaxDepth = 4096;

// The name the kernel gives the directory at fd, for messages; what when it
// has none.
std::string FdPath(int fd, const std::string& what) {
  std::string buf(4096, '\0');
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return what;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The directory at fd and every one above it: owned by root or owner and
// writable by neither group nor others. The chain is followed through "..",
// so it is the directory's real place whatever path led to it.
base::Status CheckDirectories(int fd, const std::string& path, uid_t owner) {
  struct stat top {};
  if (::stat("/", &top) != 0) return base::Fail(base::PathError("stat", "/", errno));
  base::UniqueFd cur;
  int at = fd;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    struct stat st {};
    if (::fstat(at, &st) != 0) return base::Fail(base::PathError("stat", path, errno));
    const std::string where = FdPath(at, path);
    if (st.st_uid != 0 && st.st_uid != owner) {
      return base::Failf("{}: the directory {} is owned by uid {}", path, where, st.st_uid);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return base::Failf("{}: the directory {} is writable by others than its owner (mode {:04o})", path, where,
                         st.st_mode & 07777);
    }
    if (st.st_dev == top.st_dev && st.st_ino == top.st_ino) return base::Ok();
    int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return base::Fail(base::PathError("open", where + "/..", errno));
    struct stat upst {};
    if (::fstat(up, &upst) == 0 && upst.st_dev == st.st_dev && upst.st_ino == st.st_ino) {
      // The top of this process's tree, which is not "/": a chroot.
      ::close(up);
      return base::Ok();
    }
    cur = base::UniqueFd(up);
    at = cur.get();
  }
  return base::Failf("{}: more than {} directories above it", path, kMaxDepth);
}

// The names of an absolute path, "" and "." left out.
std::vector<std::string> Names(std::string_view p) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    std::string c(p.substr(at, end - at));
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    at = end + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& names, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "/" + names[i];
  return out.empty() ? "/" : out;
}

// A file whose directory is not there: the deepest directory of its path
// that is, walked as any other, and every one above it must pass the rule;
// the first missing name must be missing itself, not a link that leads
// nowhere yet. Whoever could make the rest of the path could put the file
// there later.
base::Status JudgeMissingDirectory(const std::string& path, const std::string& dir, uid_t owner) {
  const std::vector<std::string> names = Names(dir);
  for (size_t n = names.size(); n-- > 0;) {
    const std::string above = Join(names, n);
    auto fd = base::OpenDir(above);
    if (!fd) {
      if (base::IsNotExist(fd.error())) continue;
      return base::Fail(fd.error());
    }
    const std::string missing = Join(names, n + 1);
    struct stat st {};
    if (::fstatat(fd->get(), names[n].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return base::Failf("{}: {} leads to no directory", path, missing);
    }
    if (errno != ENOENT) return base::Fail(base::PathError("stat", missing, errno));
    return CheckDirectories(fd->get(), path, owner);
  }
  return base::Failf("{}: no directory of it is there", path);
}

// Whether name in the checked directory dir is a link to the null device:
// an absolute target whose directories pass the rule and whose node is
// the character device 1:3.
bool NullDeviceLink(int dir, const std::string& name, uid_t owner) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return false;
  target.resize(static_cast<size_t>(n));
  const size_t slash = target.find_last_of('/');
  if (!target.starts_with('/') || slash == target.size() - 1) return false;
  auto at = base::OpenDir(slash == 0 ? "/" : target.substr(0, slash));
  if (!at || !CheckDirectories(at->get(), target, owner)) return false;
  struct stat dev {};
  return ::fstatat(at->get(), target.c_str() + slash + 1, &dev, AT_SYMLINK_NOFOLLOW) == 0 && S_ISCHR(dev.st_mode) &&
         dev.st_rdev == makedev(1, 3);
}

}  // namespace

base::Result<std::string> ReadRootFile(std::string_view path, size_t max, uid_t owner, bool null_device) {
  const std::string p(path);
  if (!p.starts_with('/')) return base::Failf("{}: not an absolute path", p);
  const size_t slash = p.find_last_of('/');
  const std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return base::Failf("{}: not the path of a file", p);
  auto dirFd = base::OpenDir(dir);
  if (!dirFd) {
    if (base::IsNotExist(dirFd.error())) {
      if (base::Status st = JudgeMissingDirectory(p, dir, owner); !st) return base::Fail(st.error());
    }
    return base::Fail(dirFd.error());
  }
  if (base::Status st = CheckDirectories(dirFd->get(), p, owner); !st) return base::Fail(st.error());
  if (null_device && NullDeviceLink(dirFd->get(), name, owner)) return std::string();
  // The file in the directory just checked, not one a second walk finds.
  const std::string inDir = fmt::format("/proc/self/fd/{}/{}", dirFd->get(), name);
  auto fd = base::OpenRegularFile(inDir, max, /*no_follow=*/true, owner);
  if (!fd) {
    std::string text = fd.error().text();
    if (size_t at = text.find(inDir); at != std::string::npos) text.replace(at, inDir.size(), p);
    return base::Fail(base::Error::WithCause(std::move(text), fd.error()));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", p, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) return base::Failf("read {}: file too large (more than {} bytes)", p, max);
  }
  return out;
}

}  // namespace kavri::service
