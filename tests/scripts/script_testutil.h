// What the tests of the repository's scripts share: a script's functions
// taken from it as it stands, and bash to run them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/exec.h"
#include "internal/base/file.h"

namespace kavri::scripttest {

// The definition of each named function of the script, from its "name() {"
// line (a comment may follow) to the first line that is "}".
inline std::string Functions(const std::string& script, const std::vector<std::string>& names) {
  auto text = base::ReadFile(script);
  EXPECT_TRUE(text) << script << ": " << text.error().text();
  if (!text) return "";
  std::string out;
  for (const std::string& name : names) {
    size_t start = text->find("\n" + name + "() {\n");
    if (start == std::string::npos) start = text->find("\n" + name + "() { #");
    const size_t end = text->find("\n}\n", start);
    EXPECT_TRUE(start != std::string::npos && end != std::string::npos) << script << ": " << name;
    if (start != std::string::npos && end != std::string::npos) out += text->substr(start + 1, end + 2 - start);
  }
  return out;
}

// bash -c text with args; `guard` only catches a run that never ends.
inline base::CommandResult Bash(const std::string& text, const std::vector<std::string>& args = {},
                                base::Duration guard = std::chrono::seconds(60)) {
  std::vector<std::string> argv = {"-c", text, "bash"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::CommandOptions o;
  o.timeout = guard;
  return base::DefaultRunner().Run("bash", argv, o);
}

}  // namespace kavri::scripttest
