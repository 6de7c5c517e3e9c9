// Terminal detection and password input without echo.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kavri::base {

// True if fd is a terminal.
bool IsTerminal(int fd);

// Reads one line from the terminal fd with echo off, and puts the terminal
// settings back on every path (also on error or cancellation). The line
// ends at "\n"; "\r" is ignored and "\b" removes the last byte. An end of
// input after some text returns that text; an end with nothing read is
// kErrEOF. Waits until ctx is done (its error is returned). fd must be a
// terminal ("inappropriate ioctl for device" otherwise).
Result<std::string> ReadPassword(int fd, const Context& ctx = Context::Background());

}  // namespace kavri::base
