// A scratch directory that root's file rule takes as a place for root's
// own files: every directory from it up to "/" owned by root or by the
// user running the test, and writable by neither group nor others. Where
// the checkout lives does not matter (a clone under /tmp, whose 1777 the
// rule refuses, is no place for it): the directory is made under the first
// of a few candidates whose whole chain passes, and a test skips with the
// reason where none does.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kavri::base::testutil {

class OwnDir {
 public:
  OwnDir() {
    const uid_t me = ::geteuid();
    std::vector<std::string> candidates;
    if (me == 0) {
      // Root's run-time directory, then "/" itself: root's on any host.
      candidates = {"/run", "/"};
    } else {
      // The user's run-time and home directories, then beside the test
      // program; each only as its chain allows.
      for (const char* env : {"XDG_RUNTIME_DIR", "HOME"}) {
        const char* v = ::getenv(env);
        if (v != nullptr && v[0] == '/') candidates.emplace_back(v);
      }
      std::error_code ec;
      auto exe = std::filesystem::canonical("/proc/self/exe", ec);
      if (!ec) candidates.push_back(exe.parent_path().string());
    }
    for (std::string c : candidates) {
      // Made under the real path, as the rule names it in its messages.
      std::error_code ec;
      auto real = std::filesystem::canonical(c, ec);
      if (!ec) c = real.string();
      std::string why = Unsound(c, me);
      if (!why.empty()) {
        reason_ += (reason_.empty() ? "" : "; ") + why;
        continue;
      }
      std::string tmpl = (c == "/" ? "" : c) + "/kavri-owndir-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) {
        reason_ += (reason_.empty() ? "" : "; ") +
                   ("mkdtemp under " + c + ": " + std::error_code(errno, std::generic_category()).message());
        continue;
      }
      // Others pass through it (the tests run parts as another user).
      if (::chmod(tmpl.c_str(), 0755) != 0) {
        std::filesystem::remove_all(tmpl, ec);
        continue;
      }
      path_ = tmpl;
      reason_.clear();
      return;
    }
    reason_ =
        "no directory here whose directories up to / are root's or ours and writable by no one else (" + reason_ + ")";
  }
  ~OwnDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  OwnDir(const OwnDir&) = delete;
  OwnDir& operator=(const OwnDir&) = delete;

  // Empty when no such directory could be had; reason() then says why.
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  // Why dir or a directory above it fails the rule, or "" when none does.
  static std::string Unsound(const std::string& dir, uid_t me) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::canonical(dir, ec);
    if (ec) return dir + ": " + ec.message();
    for (;;) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0)
        return p.string() + ": " + std::error_code(errno, std::generic_category()).message();
      if (!S_ISDIR(st.st_mode)) return p.string() + " is no directory";
      if (st.st_uid != 0 && st.st_uid != me) return p.string() + " is owned by uid " + std::to_string(st.st_uid);
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return p.string() + " is writable by others than its owner";
      }
      if (p == p.root_path()) return "";
      p = p.parent_path();
    }
  }

  std::string path_;
  std::string reason_;
};

}  // namespace kavri::base::testutil
