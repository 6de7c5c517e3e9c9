/*
 * Reads a secret line from a terminal by switching echo off, waiting in poll on the terminal and
 * the context together, and collecting one byte per read until a newline, an end of input or an
 * error. The TermiosRestore guard is built once the quiet settings are in force, so every later
 * return puts the saved ones back.
 */
#include "internal/base/terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace kavri::base {

bool IsTerminal(int fd) {
  struct termios t;
  return tcgetattr(fd, &t) == 0;
}

namespace {

// Puts the saved terminal settings back when it goes out of scope.
class TermiosRestore {
 public:
  TermiosRestore(int fd, const struct termios& saved) : fd_(fd), saved_(saved) {}
  ~TermiosRestore() {
    while (tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
    }
  }
  TermiosRestore(const TermiosRestore&) = delete;
  TermiosRestore& operator=(const TermiosRestore&) = delete;

 private:
  int fd_;
  struct termios saved_;
};

}  // namespace

Result<std::string> ReadPassword(int fd, const Context& ctx) {
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) return Fail(Error::FromErrno(errno));
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Canonical mode lets the kernel deliver whole lines and turn ^D into an end of input; ICRNL
  // turns Enter's CR into the newline awaited below.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) return Fail(Error::FromErrno(errno));
  TermiosRestore restore(fd, saved);

  std::string line;
  while (true) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    // Tested before input, so cancellation wins when both are ready.
    if (fds[1].revents != 0 && ctx.Done()) return Fail(ctx.Err());
    if (fds[0].revents == 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EIO && !line.empty()) return line;  // the other side hung up
      return Fail(Error::FromErrno(errno));
    }
    if (n == 0) {
      if (!line.empty()) return line;
      return Fail(kErrEOF);
    }
    switch (c) {
      case '\b':
        if (!line.empty()) line.pop_back();
        break;
      case '\n':
        return line;
      case '\r':
        break;
      default:
        line += c;
        break;
    }
  }
}

}  // namespace kavri::base
