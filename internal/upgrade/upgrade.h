// What the agent shares with the upgrade manager: where the upgrade log and
// the result file live.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::upgrade {

inline constexpr std::string_view kResultFileName = "kavri-upgrade-result.json";

// Reads one environment variable; empty when unset.
using EnvReader = std::function<std::string(std::string_view name)>;

// On "linux": "/var/log", then $TMPDIR (or "/tmp" when unset). The first
// entry holds the upgrade log; the result file is looked for in all, in
// order.
std::vector<std::string> ExecLogDirCandidates(std::string_view goos, const EnvReader& getenv);

}  // namespace kavri::upgrade
