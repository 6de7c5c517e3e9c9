// The retention sweep: which of the family's files go, in three passes
// (past the age cutoff, beyond the backups kept per base name, oldest first
// down to the target size). It never touches the active file and holds no
// lock; the checks before each removal guard against concurrent changes.
#pragma once

#include <cstdint>

#include "internal/base/clock.h"
#include "internal/log/ownership.h"

namespace kavri::log {

struct ManagedPolicy {
  int64_t limitBytes = 1073741824;  // 1 GiB: the family never grows past it
  int64_t targetBytes = 838860800;  // 800 MiB: cut back to this when over
  base::Duration auditInterval = std::chrono::hours(12);
  base::Duration rotateInterval = std::chrono::hours(12);
  base::Duration ageCutoff = std::chrono::hours(29 * 24);
  int maxBackups = 0;
};

// One sweep with the default scan, removal and same-file test.
RetentionReport SweepOwned(const Ownership& own, const ManagedPolicy& policy, const base::Time& now, bool capacity);
RetentionReport SweepOwnedWithDeps(const Ownership& own, const ManagedPolicy& policy, const base::Time& now,
                                   bool capacity, const DeleteDeps& deps);

// The three passes over the list of the latest scan.
void DeleteAgeEligible(const Ownership& own, RetentionReport& report, const std::vector<OwnedFile>& files,
                       const base::Time& cutoff, const DeleteDeps& deps);
void DeleteArchivesBeyondBackupLimit(const Ownership& own, RetentionReport& report, const std::vector<OwnedFile>& files,
                                     int maxBackups, const DeleteDeps& deps);
void DeleteOldestUntilTarget(const Ownership& own, RetentionReport& report, const std::vector<OwnedFile>& files,
                             int64_t total, int64_t target, const DeleteDeps& deps);

// a dates later than b: a later sort time; on equal times the smaller
// name, then the smaller path.
bool NewerOwnedFile(const OwnedFile& a, const OwnedFile& b);

}  // namespace kavri::log
