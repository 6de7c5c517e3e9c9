/*
 * Lets whichever comes last close the descriptor under the mutex: Close when no Use is left, or
 * the Release that brings the count to zero after Close. Close also makes an eventfd readable,
 * which Wait polls beside the descriptor, so a blocked Wait returns without any signal.
 */
#include "internal/wireguard/fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kavri::wireguard {

SharedFd::SharedFd(int fd) : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) abort();
}

SharedFd::~SharedFd() {
  if (fd_ >= 0) ::close(fd_);
  ::close(wake_fd_);
}

SharedFd::Use::~Use() {
  if (owner_ != nullptr) owner_->Release();
}

SharedFd::Use SharedFd::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0) return Use();
  users_++;
  return Use(this, fd_);
}

void SharedFd::Release() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

SharedFd::WaitResult SharedFd::Wait(const Use& use, short events, int timeout_ms) {
  pollfd fds[2] = {{use.fd(), events, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // Tested before readiness, so a closed owner wins over pending data. Nothing here reads the
    // eventfd, so later waits see it too.
    if (n < 0 || fds[1].revents != 0) return WaitResult::kClosed;
    if (n == 0) return WaitResult::kTimeout;
    return WaitResult::kReady;
  }
}

void SharedFd::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  if (users_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool SharedFd::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace kavri::wireguard
