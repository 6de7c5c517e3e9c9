#include "cmd/cli/output.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/utf8.h"

namespace kavri::cli {

Writer FdWriter(int fd) {
  return [fd](std::string_view data) -> base::Status {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::SyscallError("write", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  };
}

Writer StringWriter(std::string* s) {
  return [s](std::string_view data) -> base::Status {
    s->append(data);
    return base::Ok();
  };
}

std::string Shown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    unsigned char first = static_cast<unsigned char>(s[0]);
    // C0, DEL and C1 (U+0080..U+009F); a lone byte 0x80..0x9F is the 8-bit
    // form of a C1 control to a terminal that is not in UTF-8 mode.
    bool control = d.rune < 0x20 || (d.rune >= 0x7f && d.rune <= 0x9f) ||
                   (d.rune == base::kRuneError && d.width == 1 && first >= 0x80 && first <= 0x9f);
    if (control) {
      out.push_back('?');
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace kavri::cli
