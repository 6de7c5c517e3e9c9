/*
 * Reads the operator's answers one line at a time and sorts command arguments into flags and
 * positionals. ReadLine, and ReadPassword when input is not a terminal, draw on NextLine, which
 * keeps surplus bytes in buffered_ between calls; a terminal password goes around that buffer.
 */
#include "cmd/cli/prompt.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "internal/base/terminal.h"
#include "internal/base/text.h"

namespace kavri::cli {

base::Result<std::string> stdinPrompter::NextLine() {
  while (true) {
    // The buffer is searched before reading: if one read returns "a\nb\n", the second call answers
    // "b\n" without touching the descriptor.
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    ssize_t n = ::read(in_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SyscallError("read", errno));
    }
    if (n == 0) {
      eof_ = true;
      // A last line without "\n" is still returned, and the buffer is left empty so that AtEnd
      // becomes true.
      return std::exchange(buffered_, std::string());
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

base::Result<std::string> stdinPrompter::ReadLine(const std::string& prompt) {
  if (!prompt.empty()) (void)out_(prompt);
  base::Result<std::string> line = NextLine();
  if (!line) return base::Fail(line.error());
  return std::string(base::TrimSpace(*line));
}

base::Result<std::string> stdinPrompter::ReadPassword(const std::string& prompt) {
  if (in_ != STDIN_FILENO || !base::IsTerminal(in_)) return ReadLine(prompt);
  if (!prompt.empty()) (void)out_(prompt);
  base::Result<std::string> line = base::ReadPassword(in_);
  (void)out_("\n");
  if (!line) return base::Fail(line.error());
  return std::string(base::TrimSpace(*line));
}

std::pair<std::vector<std::string>, std::vector<std::string>> splitPositional(const std::vector<std::string>& args) {
  std::vector<std::string> flags, positional;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    flags.push_back(a);
    // `--socket=/x` carries its own value, and a last argument has none to take.
    if (a.find('=') != std::string::npos || i + 1 >= args.size()) continue;
    std::string_view name = a;
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    // A flag not named here leaves the next word positional.
    if (name == "coord" || name == "token" || name == "state-dir" || name == "socket" || name == "email" ||
        name == "password") {
      flags.push_back(args[++i]);
    }
  }
  return {std::move(flags), std::move(positional)};
}

}  // namespace kavri::cli
