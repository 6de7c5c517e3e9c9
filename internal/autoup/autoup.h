// The auto-up decision shared by the agent and the command-line tool.
#pragma once

#include <string_view>

namespace kavri::autoup {

struct Decision {
  bool on = false;
  bool decided = false;
};

// The value of KAVRI_AUTO_UP and whether the variable is present: absent
// or blank is undecided; "0", "no", "false" or "off" (trimmed, any case)
// is decided off; anything else is decided on.
Decision ParseEnv(std::string_view value, bool present);

}  // namespace kavri::autoup
