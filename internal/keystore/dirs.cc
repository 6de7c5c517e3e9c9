#include "internal/keystore/dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/path.h"

namespace kavri::keystore {
namespace {

// 0 when path is a directory; ENOENT when it does not exist (or a parent
// is not a directory, which the walk up will find); ENOTDIR when it is
// something else; another errno when it cannot be examined.
int DirState(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOTDIR ? ENOENT : errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

base::Status MkdirAll(std::string_view dir, mode_t mode) {
  // Walk up to the nearest existing ancestor, then create downwards.
  std::vector<std::string> missing;
  std::string cur = base::CleanPath(dir);
  for (;;) {
    int e = DirState(cur);
    if (e == 0) break;
    if (e != ENOENT) return base::Fail(base::PathError("mkdir", cur, e));
    missing.push_back(cur);
    std::string parent = base::DirPath(cur);
    if (parent == cur) break;
    cur = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) continue;
    int e = errno;
    // Another process made it meanwhile: fine when it is a directory.
    if (e == EEXIST && DirState(*it) == 0) continue;
    return base::Fail(base::PathError("mkdir", *it, e));
  }
  return base::Ok();
}

}  // namespace kavri::keystore
