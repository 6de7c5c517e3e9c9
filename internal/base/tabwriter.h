// Column alignment with Go's text/tabwriter semantics (minwidth 0,
// padding 2, space padding, no flags). A cell is text ended by "\t"; the
// text after a line's last tab is not a cell and is never padded. A
// column's width is the largest rune count of its cells plus 2, taken over
// a block of consecutive lines that have that column. Nothing is written
// before Flush.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kavri::base {

class TabWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;

  explicit TabWriter(Sink sink, size_t padding = 2);
  // Writes all output to a descriptor (retrying EINTR and short writes).
  static TabWriter ToFd(int fd);
  // Appends all output to *out.
  static TabWriter ToString(std::string* out);

  void Write(std::string_view text);
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Write(fmt::format(f, std::forward<Args>(args)...));
  }
  // Formats and writes everything buffered; the sink's error is returned.
  Status Flush();

 private:
  struct Cell {
    std::string text;
    size_t width = 0;  // runes
  };
  using Line = std::vector<Cell>;
  void Format(std::string& out, size_t line0, size_t line1, std::vector<size_t>& widths) const;
  void WriteLines(std::string& out, size_t line0, size_t line1, const std::vector<size_t>& widths) const;

  Sink sink_;
  size_t padding_;
  std::vector<Line> lines_{Line{}};
  std::string cell_;  // text of the cell being written
};

}  // namespace kavri::base
