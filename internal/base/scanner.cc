/*
 * Splits a byte source into lines through one growing buffer. The factories wrap a descriptor or a
 * string as a read function, and Scan alternates between looking for a newline in the unread bytes
 * and reading more. Once done_ is set, by the end, a read error or an overlong line, each later
 * Scan returns false.
 */
#include "internal/base/scanner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kavri::base {

const Error kErrTooLong = Error::Sentinel("bufio.Scanner: token too long");

LineScanner::LineScanner(ReadFn read, size_t max_line) : read_(std::move(read)), max_(max_line) {}

LineScanner LineScanner::FromFd(int fd, const Context& ctx, size_t max_line) {
  return LineScanner(
      [fd, ctx](char* buf, size_t n) -> Result<size_t> {
        while (true) {
          struct pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Fail(SyscallError("poll", errno));
          }
          // Data or a hang-up on fd goes first: the context's error is returned only when fd has
          // nothing to report.
          if (fds[0].revents == 0 && ctx.Done()) return Fail(ctx.Err());
          const ssize_t r = ::read(fd, buf, n);
          if (r >= 0) return static_cast<size_t>(r);
          if (errno == EINTR) continue;
          return Fail(SyscallError("read", errno));
        }
      },
      max_line);
}

LineScanner LineScanner::FromString(std::string_view text, size_t max_line) {
  // The text is copied, so the caller's view may end before the scanner does. std::function needs
  // a copyable callable, and the shared pointers make its copies advance one position.
  auto rest = std::make_shared<std::string>(text);
  auto pos = std::make_shared<size_t>(0);
  return LineScanner(
      [rest, pos](char* buf, size_t n) -> Result<size_t> {
        const size_t k = std::min(n, rest->size() - *pos);
        std::memcpy(buf, rest->data() + *pos, k);  // NOLINT(bugprone-not-null-terminated-result): bytes, not a C string
        *pos += k;
        return k;
      },
      max_line);
}

bool LineScanner::Scan() {
  if (done_) return false;
  while (true) {
    // A whole line in the buffer?
    const std::string_view data(buf_.data() + start_, end_ - start_);
    const size_t nl = data.find('\n');
    if (nl != std::string_view::npos) {
      std::string_view line = data.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The view points into buf_; the move or resize in a later Scan invalidates it.
      line_ = line;
      start_ += nl + 1;
      return true;
    }
    if (eof_) {
      done_ = true;
      if (data.empty()) return false;
      std::string_view line = data;
      if (line.back() == '\r') line.remove_suffix(1);
      line_ = line;
      start_ = end_;
      return true;
    }
    // Make room: move the partial line to the front, then grow up to the
    // limit. A line that fills the largest buffer is too long.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // The newline needs room as well: with a limit of 16, 15 bytes and "\n" fit, but 16 bytes
      // without one fail, even if the input ends right there.
      if (buf_.size() >= max_) {
        done_ = true;
        err_ = kErrTooLong;
        line_ = {};
        return false;
      }
      const size_t grown = buf_.empty() ? std::min(kInitialBuffer, max_) : std::min(buf_.size() * 2, max_);
      buf_.resize(grown);
    }
    Result<size_t> n = read_(buf_.data() + end_, buf_.size() - end_);
    if (!n) {
      done_ = true;
      // Bytes of an unfinished line are not handed out after a read error, unlike at a clean end.
      err_ = n.error();
      line_ = {};
      return false;
    }
    if (*n == 0) {
      // Not finished yet: the next pass returns what is left as the last line.
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace kavri::base
