// Fixtures for the race of a root process against a service user who swaps
// names in a directory of its own: a process of that user exchanging two
// names (renameat2 RENAME_EXCHANGE) or putting a FIFO in place of each new
// file, for as long as the fixture lives, and counters of the opens of a
// file or a FIFO. The tests need root (to run the racer as another user).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace kavri::base::testutil {

// Runs body in a child process as uid:gid (no supplementary groups) from
// the constructor to the destructor, which stops it by its PID. body runs
// after a fork of this threaded process, so it makes async-signal-safe
// calls only; it calls ready() once it is under way, which the constructor
// waits for, and does not return (a return ends the child with status 0).
class UserProcess {
 public:
  UserProcess(uid_t uid, gid_t gid, const std::function<void(const std::function<void()>& ready)>& body) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
      const int fd = ready[1];
      body([fd] {
        char one = 1;
        if (::write(fd, &one, 1) != 1) _exit(4);
      });
      _exit(0);
    }
    ::close(ready[1]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << errno;
      ::close(ready[0]);
      return;
    }
    // It is under way (or failed) well before this.
    pollfd p{ready[0], POLLIN, 0};
    char got = 0;
    started_ = ::poll(&p, 1, 60'000) == 1 && ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    EXPECT_TRUE(started_) << "the process of uid " << uid << " did not start";
  }
  ~UserProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFSIGNALED(status)) << "the process of the fixture ended by itself: status " << status;
  }
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  bool started() const { return started_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

// Exchanges the names a and b (both in a directory uid can write) over and
// over, as uid:gid, from the constructor to the destructor.
class SwapRacer {
 public:
  SwapRacer(std::string a, std::string b, uid_t uid, gid_t gid)
      : a_(std::move(a)), b_(std::move(b)), process_(uid, gid, [this](const std::function<void()>& ready) {
          // Bounded: the fixture stops it long before.
          for (long i = 0; i < (1L << 30); ++i) {
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) != 0) _exit(3);
            if (i == 0) ready();
          }
        }) {}

  bool started() const { return process_.started(); }

 private:
  std::string a_, b_;
  UserProcess process_;
};

// Puts a FIFO in place of every regular file whose name begins with prefix
// as soon as it is created in dir (which uid can write), as uid:gid, from
// the constructor to the destructor.
class FifoPlanter {
 public:
  FifoPlanter(const std::string& dir, std::string prefix, uid_t uid, gid_t gid)
      : prefix_(std::move(prefix)),
        dir_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        events_(::inotify_init1(IN_CLOEXEC)),
        watching_(dir_ >= 0 && events_ >= 0 && ::inotify_add_watch(events_, dir.c_str(), IN_CREATE) >= 0),
        process_(uid, gid, [this](const std::function<void()>& ready) {
          if (!watching_) _exit(2);
          ready();
          alignas(inotify_event) char buf[4096];
          for (;;) {
            const ssize_t got = ::read(events_, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) _exit(3);
            for (ssize_t at = 0; at < got;) {
              const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
              at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
              struct stat st {};
              // Its own FIFO's creation passes.
              if (e->len == 0 || ::strncmp(e->name, prefix_.c_str(), prefix_.size()) != 0 ||
                  ::fstatat(dir_, e->name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
                continue;
              }
              if (::unlinkat(dir_, e->name, 0) == 0) (void)::mkfifoat(dir_, e->name, 0600);
            }
          }
        }) {}
  ~FifoPlanter() {
    if (dir_ >= 0) ::close(dir_);
    if (events_ >= 0) ::close(events_);
  }
  FifoPlanter(const FifoPlanter&) = delete;
  FifoPlanter& operator=(const FifoPlanter&) = delete;

  bool started() const { return process_.started(); }

 private:
  std::string prefix_;
  int dir_;
  int events_;
  bool watching_;
  UserProcess process_;
};

// Counts the opens of the file at path from now on (the kernel queues each
// event at the open itself, so every open that has returned is counted).
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_, 0);
    EXPECT_GE(::inotify_add_watch(inotify_, path.c_str(), IN_OPEN), 0) << path;
  }
  ~OpenCounter() {
    if (inotify_ >= 0) ::close(inotify_);
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // The opens since the last call.
  int Opens() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t got = ::read(inotify_, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_OPEN) != 0) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return n;
  }

 private:
  int inotify_ = -1;
};

// Counts the opens of the FIFO at path, made here (mode 0600) and held
// open for reading and writing by the counter itself, so that no open of
// it by the code under test waits; the counter's own opens are not
// counted.
class FifoOpenCounter {
 public:
  explicit FifoOpenCounter(const std::string& path) : held_(makeHeld(path)), opens_(path) {}
  ~FifoOpenCounter() {
    if (held_ >= 0) ::close(held_);
  }
  FifoOpenCounter(const FifoOpenCounter&) = delete;
  FifoOpenCounter& operator=(const FifoOpenCounter&) = delete;

  // The opens since the last call.
  int Opens() { return opens_.Opens(); }

 private:
  static int makeHeld(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo " << path << ": " << errno;
      return -1;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }

  int held_;
  OpenCounter opens_;
};

}  // namespace kavri::base::testutil
