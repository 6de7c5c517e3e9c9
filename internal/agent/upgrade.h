// The upgrade-result reporter's replaceable parts and its file reader.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/report.h"

namespace kavri::agent {

using UpgradeResultPoster = std::function<base::Status(const base::Context& ctx, const std::string& deviceID,
                                                       const protocol::UpgradeResultReport& report)>;
// Replace the poster (none: the coordination client's POST) and the
// directories searched for the result file (none: "/var/log", then $TMPDIR
// or "/tmp"); each returns the previous value.
UpgradeResultPoster setUpgradeResultPoster(UpgradeResultPoster fn);
std::function<std::vector<std::string>()> setUpgradeResultDirs(std::function<std::vector<std::string>()> fn);

// The newest dated result among "kavri-upgrade-result.json" in dirs (the
// first found, replaced only by a strictly later started_at). Outside the
// first directory a file counts only when it is a regular file (not a
// link), owned by root or this process's user and not writable by group or
// others: anyone may write to a temporary directory.
std::optional<protocol::UpgradeResultReport> readLatestUpgradeResultFile(const std::vector<std::string>& dirs);
std::optional<protocol::UpgradeResultReport> readLatestUpgradeResultFile();

}  // namespace kavri::agent
