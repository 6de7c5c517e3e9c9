// Files only root can write, by what they are rather than by their names.
#include "internal/service/rootfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

base::Result<std::string> ReadRootFile(std::string_view path, size_t max, uid_t owner) {
  const std::string p(path);
  if (!p.starts_with('/')) return base::Failf("{}: not an absolute path", p);
  const size_t slash = p.find_last_of('/');
  const std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return base::Failf("{}: not the path of a file", p);
  auto dirFd = base::OpenDir(dir);
  if (!dirFd) return base::Fail(dirFd.error());
  if (base::Status st = CheckDirectories(dirFd->get(), p, owner); !st) return base::Fail(st.error());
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
