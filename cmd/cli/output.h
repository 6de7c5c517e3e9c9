// Where the tool writes: standard output and standard error in the
// program, strings in tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace kavri::cli {

using Writer = std::function<base::Status(std::string_view)>;

// Writes everything to the descriptor (retrying short writes and EINTR).
Writer FdWriter(int fd);
// Appends to *s.
Writer StringWriter(std::string* s);

// Formatted output whose write errors are dropped, as a printed line is in
// every command but the tabular ones.
template <typename... Args>
void Printf(const Writer& w, fmt::format_string<Args...> f, Args&&... args) {
  (void)w(fmt::format(f, std::forward<Args>(args)...));
}

// Text that comes from the coordination server or from peers (host names,
// device ids, endpoints, versions, routes), made safe to print: C0 control
// characters (tab included), DEL and C1 control characters each become
// "?", so such text can neither send escape sequences to the operator's
// terminal nor split a table cell. Everything else, invalid UTF-8 too, is
// kept.
std::string Shown(std::string_view s);

}  // namespace kavri::cli
