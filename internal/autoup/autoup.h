// The auto-up decision shared by the agent and the command-line tool.
//
// The service definition carries two inputs: the environment variable
// KAVRI_AUTO_UP, a three-state override (explicitly off, explicitly on,
// absent), and the agent's --auto-up flag on its command line, which
// decides when the variable is absent. The agent applies ParseEnv to its own
// environment at start; the tool applies it to the environment of the start
// line systemd has loaded (cmd/cli/autostart.cc).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavri::autoup {

struct Decision {
  bool on = false;
  // ParseEnv: the variable set a value. The tool's reading: the service
  // manager could tell (the start line could be read).
  bool decided = false;
};

// The value of KAVRI_AUTO_UP and whether the variable is present: absent
// or blank is undecided; "0", "no", "false" or "off" (trimmed, any case)
// is decided off; anything else is decided on.
Decision ParseEnv(std::string_view value, bool present);

}  // namespace kavri::autoup
