// Runs this test binary again as a helper process: one named helper test
// (skipped in normal runs) does the work a real daemon process would, and
// the test reads what it prints.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/exec.h"

namespace kavri::agent {

// True when this process runs as the helper `name`.
inline bool RunningAsHelper(const char* name) {
  const char* h = std::getenv("KAVRI_TEST_HELPER");
  return h && std::string(h) == name;
}

// A helper child started detached with its output on a pipe.
struct HelperProcess {
  pid_t pid = -1;
  int out = -1;  // read end
  std::string seen;

  // Starts the test binary with only the helper test `filter` and env.
  static HelperProcess Start(const std::string& filter, std::vector<std::string> env) {
    HelperProcess h;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return h;
    auto exe = base::ExecutablePath();
    if (!exe) return h;
    base::DetachedOptions opts;
    opts.env = std::move(env);
    opts.output_fd = fds[1];
    auto pid = base::StartDetached(*exe, {"--gtest_filter=" + filter}, opts);
    ::close(fds[1]);
    h.out = fds[0];
    if (pid) h.pid = *pid;
    return h;
  }
  // Reads until text appears, the pipe closes or timeout passes.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (seen.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return seen.find(text) != std::string::npos;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads everything until the pipe closes (or timeout).
  void Drain(std::chrono::milliseconds timeout = std::chrono::seconds(20)) { (void)WaitFor("\x01\x02never", timeout); }
  // Waits for the child's end; its wait status, or -1 after timeout (the
  // child is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() > end) break;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[4096];
        ssize_t n = ::read(out, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
      }
    }
    Kill();
    return -1;
  }
  void Kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
  }
  ~HelperProcess() {
    Kill();
    if (out >= 0) ::close(out);
  }
  HelperProcess() = default;
  HelperProcess(HelperProcess&& o) noexcept : pid(o.pid), out(o.out), seen(std::move(o.seen)) {
    o.pid = -1;
    o.out = -1;
  }
  HelperProcess& operator=(HelperProcess&&) = delete;
};

}  // namespace kavri::agent
