// Asking the operator, and separating flags from positional arguments.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmd/cli/output.h"
#include "internal/base/error.h"

namespace kavri::cli {

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Writes the prompt (when not empty) and reads one line, trimmed of
  // surrounding white space.
  virtual base::Result<std::string> ReadLine(const std::string& prompt) = 0;
  // As ReadLine, without echo when reading a terminal.
  virtual base::Result<std::string> ReadPassword(const std::string& prompt) = 0;
  // Whether the input has ended and everything read was handed out: every
  // further answer is empty. Loops that ask again after a refused answer
  // stop on it.
  virtual bool AtEnd() const { return false; }
};

// Reads answers from a descriptor (standard input) and writes prompts to
// out (standard error). Successive prompts read successive lines: what was
// read past one line is kept for the next.
class stdinPrompter final : public Prompter {
 public:
  stdinPrompter(int in, Writer out) : in_(in), out_(std::move(out)) {}

  base::Result<std::string> ReadLine(const std::string& prompt) override;
  base::Result<std::string> ReadPassword(const std::string& prompt) override;
  bool AtEnd() const override { return eof_ && buffered_.empty(); }

 private:
  // The next line up to and including "\n", or what is left at the end of
  // input.
  base::Result<std::string> NextLine();

  int in_;
  Writer out_;
  std::string buffered_;  // read but not yet returned
  bool eof_ = false;      // a read gave the end of input
};

// Splits arguments into flag arguments (and the values of the value flags
// coord, token, state-dir, socket, email and password written as separate
// arguments) and positional arguments, both in order.
std::pair<std::vector<std::string>, std::vector<std::string>> splitPositional(const std::vector<std::string>& args);

}  // namespace kavri::cli
