// A line reader with Go's bufio.Scanner line rules: lines end at "\n", a
// "\r" before it is dropped, a last line without "\n" counts, and a line
// longer than the limit (1 MiB by default) ends the scan with
// "bufio.Scanner: token too long".
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kavri::base {

extern const Error kErrTooLong;  // "bufio.Scanner: token too long"

class LineScanner {
 public:
  // Reads into buf up to n bytes; returns the count, 0 at the end, or an
  // error. A source that can block should bound its own wait.
  using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

  // NOLINTBEGIN(bugprone-implicit-widening-of-multiplication-result): constants that fit in int
  static constexpr size_t kInitialBuffer = 64 * 1024;
  static constexpr size_t kMaxLine = 1024 * 1024;
  // NOLINTEND(bugprone-implicit-widening-of-multiplication-result)

  explicit LineScanner(ReadFn read, size_t max_line = kMaxLine);
  // Reads a descriptor with read(2) (retrying EINTR); does not own it. Each
  // wait for data also ends when ctx is done, with ctx's error.
  static LineScanner FromFd(int fd, const Context& ctx = Context::Background(), size_t max_line = kMaxLine);
  static LineScanner FromString(std::string_view text, size_t max_line = kMaxLine);

  // Advances to the next line; false at the end or on an error.
  bool Scan();
  // The current line, without "\n" or "\r\n"; valid until the next Scan.
  std::string_view Text() const { return line_; }
  // Null at a clean end; kErrTooLong or the read error otherwise.
  const Error& Err() const { return err_; }

 private:
  ReadFn read_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // unread data is buf_[start_, end_)
  size_t end_ = 0;
  bool eof_ = false;
  bool done_ = false;
  std::string_view line_;
  Error err_;
};

}  // namespace kavri::base
