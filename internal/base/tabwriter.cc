#include "internal/base/tabwriter.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/base/utf8.h"

namespace kavri::base {

TabWriter::TabWriter(Sink sink, size_t padding) : sink_(std::move(sink)), padding_(padding) {}

TabWriter TabWriter::ToFd(int fd) {
  return TabWriter([fd](std::string_view data) -> Status {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SyscallError("write", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  });
}

TabWriter TabWriter::ToString(std::string* out) {
  return TabWriter([out](std::string_view data) -> Status {
    out->append(data);
    return Ok();
  });
}

void TabWriter::Write(std::string_view text) {
  for (const char c : text) {
    if (c == '\t' || c == '\n') {
      Cell cell;
      cell.width = RuneCount(cell_);
      cell.text = std::move(cell_);
      cell_.clear();
      lines_.back().push_back(std::move(cell));
      if (c == '\n') lines_.emplace_back();
    } else {
      cell_ += c;
    }
  }
}

Status TabWriter::Flush() {
  // The unterminated text at the end becomes the last line's last cell.
  if (!cell_.empty()) {
    Cell cell;
    cell.width = RuneCount(cell_);
    cell.text = std::move(cell_);
    cell_.clear();
    lines_.back().push_back(std::move(cell));
  }
  std::string out;
  std::vector<size_t> widths;
  Format(out, 0, lines_.size(), widths);
  lines_.assign(1, Line{});
  return sink_(out);
}

// Go's tabwriter.format: a column's width is fixed per block of consecutive
// lines that have a cell in it; the last cell of a line is not in a column.
void TabWriter::Format(std::string& out, size_t line0, size_t line1, std::vector<size_t>& widths) const {
  const size_t column = widths.size();
  for (size_t cur = line0; cur < line1; ++cur) {
    if (column + 1 >= lines_[cur].size()) continue;
    // This line starts a block that has this column.
    WriteLines(out, line0, cur, widths);
    line0 = cur;
    size_t width = 0;
    for (; cur < line1; ++cur) {
      const Line& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + padding_);
    }
    widths.push_back(width);
    Format(out, line0, cur, widths);
    widths.pop_back();
    line0 = cur;
    if (cur == line1) break;
    // `cur` has no cell in this column; the loop looks past it.
  }
  WriteLines(out, line0, line1, widths);
}

void TabWriter::WriteLines(std::string& out, size_t line0, size_t line1, const std::vector<size_t>& widths) const {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out += line[j].text;
      if (j < widths.size() && j + 1 < line.size()) out.append(widths[j] - line[j].width, ' ');
    }
    // Every line but the one still being written ends with a newline.
    if (i + 1 < lines_.size()) out += '\n';
  }
}

}  // namespace kavri::base
