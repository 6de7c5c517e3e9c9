// The auto-up decision shared by the agent and the command-line tool.
//
// The service definition carries two inputs: the environment variable
// KAVRI_AUTO_UP, a three-state override (explicitly off, explicitly on,
// absent), and the agent's --auto-up flag on its command line, which
// decides when the variable is absent. The agent applies ParseEnv to its own
// environment at start; the tool evaluates the whole rule on the output of
// `systemctl show -p LoadState -p Environment -p ExecStart kavri-agent`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavri::autoup {

struct Decision {
  bool on = false;
  // ParseEnv: the variable set a value. FromSystemdShow: the service
  // manager could tell (the unit is loaded).
  bool decided = false;
};

// The value of KAVRI_AUTO_UP and whether the variable is present: absent
// or blank is undecided; "0", "no", "false" or "off" (trimmed, any case)
// is decided off; anything else is decided on.
Decision ParseEnv(std::string_view value, bool present);

// Whether a command line asks for --auto-up: white-space separated fields
// that begin with one or more dashes, named "auto-up", bare (on) or with
// "=value" (on only for a true boolean: 1 t T true TRUE True). The last
// such field wins; none is off.
bool ArgvHasAutoUp(std::string_view command_line);

// ParseEnv's value when it decides, else ArgvHasAutoUp.
bool Effective(std::string_view env_value, bool present, std::string_view command_line);

// The value of key in a systemd Environment text ("A=1 B=2", one or more
// lines, optionally with "Environment=" before them). Comment lines (# or
// ;) are skipped, quote characters around fields and values are trimmed,
// the last assignment wins. Quoted values containing spaces are not
// supported.
std::optional<std::string> LookupEnvAssignment(std::string_view text, std::string_view key);

// The value of a "Name=value" line of `systemctl show` output (carriage
// returns removed, lines trimmed, the first line with the name wins).
std::optional<std::string> ShowProperty(std::string_view output, std::string_view name);

// The boot auto-up decision from `systemctl show` output: undecided unless
// LoadState is "loaded"; else Effective of the KAVRI_AUTO_UP assignment in
// Environment and the ExecStart text.
Decision FromSystemdShow(std::string_view output);

}  // namespace kavri::autoup
