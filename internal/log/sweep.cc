/*
 * Deletes owned log files in three passes: by age, by number of backups, then by total size.
 * SweepOwnedWithDeps scans again after each pass, so the next one decides on what is really left
 * and not on an estimate. Each pass picks and orders its candidates, hands them to DeleteOwnedFile
 * and shares one report. Active files are skipped by all three passes.
 */
#include "internal/log/sweep.h"

#include <algorithm>
#include <map>

namespace kavri::log {

namespace {

// Oldest first by the given time, then by name, then by path.
template <typename TimeOf>
void SortOldestFirst(std::vector<const OwnedFile*>& v, TimeOf timeOf) {
  // The name and path tie-breaks make the deletion order repeatable when times are equal. The
  // pointers refer into the caller's vector, which must stay unchanged meanwhile.
  std::sort(v.begin(), v.end(), [&](const OwnedFile* a, const OwnedFile* b) {
    base::Time ta = timeOf(*a), tb = timeOf(*b);
    if (!ta.Equal(tb)) return ta.Before(tb);
    if (a->name != b->name) return a->name < b->name;
    return a->path < b->path;
  });
}

base::Time ModTime(const OwnedFile& f) { return f.info ? f.info->mtime : base::Time(); }

}  // namespace

// Not the exact reverse of SortOldestFirst: on equal times the smaller name comes first in both
// orders.
bool NewerOwnedFile(const OwnedFile& a, const OwnedFile& b) {
  base::Time ta = a.SortTime(), tb = b.SortTime();
  if (!ta.Equal(tb)) return ta.After(tb);
  if (a.name != b.name) return a.name < b.name;
  return a.path < b.path;
}

void DeleteAgeEligible(const Ownership& own, RetentionReport& report, const std::vector<OwnedFile>& files,
                       const base::Time& cutoff, const DeleteDeps& deps) {
  std::vector<const OwnedFile*> eligible;
  for (const auto& f : files) {
    // A file stamped exactly at the cutoff is deleted as well.
    if (!f.active && !f.SortTime().After(cutoff)) eligible.push_back(&f);
  }
  SortOldestFirst(eligible, [](const OwnedFile& f) { return f.SortTime(); });
  for (const OwnedFile* f : eligible) DeleteOwnedFile(own, report, *f, deps);
}

// Several names for the same file, such as hard links, form one group and use up one backup. The
// newest name decides the group's rank, and a surplus group loses all its names.
void DeleteArchivesBeyondBackupLimit(const Ownership& own, RetentionReport& report, const std::vector<OwnedFile>& files,
                                     int maxBackups, const DeleteDeps& deps) {
  struct Group {
    std::vector<const OwnedFile*> files;
    const OwnedFile* sortFile;
  };
  std::map<std::string, std::vector<Group>> byBase;  // base names in byte order
  for (const auto& f : files) {
    if (f.active || f.kind == OwnedKind::kBase || !f.info) continue;
    auto& groups = byBase[f.base];
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& g) { return g.sortFile->info && g.sortFile->info->SameFile(*f.info); });
    if (g == groups.end()) {
      groups.push_back(Group{{&f}, &f});
      continue;
    }
    g->files.push_back(&f);
    if (NewerOwnedFile(f, *g->sortFile)) g->sortFile = &f;
  }
  for (auto& [base, groups] : byBase) {
    std::sort(groups.begin(), groups.end(),
              [](const Group& a, const Group& b) { return NewerOwnedFile(*a.sortFile, *b.sortFile); });
    // Groups are sorted newest first, so with maxBackups 2 and three groups only index 2 goes. The
    // clamp stops a negative limit from turning into a huge index that would spare everything.
    for (size_t i = static_cast<size_t>(std::max(maxBackups, 0)); i < groups.size(); i++) {
      auto members = groups[i].files;
      std::sort(members.begin(), members.end(), [](const OwnedFile* a, const OwnedFile* b) {
        return a->name != b->name ? a->name < b->name : a->path < b->path;
      });
      for (const OwnedFile* f : members) DeleteOwnedFile(own, report, *f, deps);
    }
  }
}

void DeleteOldestUntilTarget(const Ownership& own, RetentionReport& report, const std::vector<OwnedFile>& files,
                             int64_t total, int64_t target, const DeleteDeps& deps) {
  if (total <= target) return;
  std::vector<const OwnedFile*> candidates;
  for (const auto& f : files) {
    if (!f.active && f.info && f.info->Regular()) candidates.push_back(&f);
  }
  // The modification time for every kind: an archive copied in with an old
  // stamp but written recently is not the oldest here.
  SortOldestFirst(candidates, ModTime);
  for (const OwnedFile* f : candidates) {
    // From a total of 120 and a target of 80, freeing 30 leaves 90 and the loop goes on; freeing
    // 25 more leaves 65 and it stops.
    if (total <= target) break;
    int64_t freed = DeleteOwnedFile(own, report, *f, deps);
    total = freed >= total ? 0 : total - freed;
  }
}

RetentionReport SweepOwnedWithDeps(const Ownership& own, const ManagedPolicy& policy, const base::Time& now,
                                   bool capacity, const DeleteDeps& deps) {
  RetentionReport report;
  ScanResult s = deps.scan(own);
  report.beforeBytes = s.totalBytes;
  report.AddErrors(s.errors);
  report.scanOK = s.errors <= 0;
  // Once set, needRoom stays set even if a later pass brings the total under the limit.
  bool needRoom = capacity || s.totalBytes > policy.limitBytes;
  report.capacityRequired = needRoom;

  auto rescan = [&] {
    ScanResult r = deps.scan(own);
    report.AddErrors(r.errors);
    if (r.errors > 0) report.scanOK = false;
    return r;
  };

  DeleteAgeEligible(own, report, s.files, now.Add(-policy.ageCutoff), deps);

  s = rescan();
  if (s.totalBytes > policy.limitBytes) {
    report.capacityRequired = true;
    needRoom = true;
  }
  // Zero or less switches this pass off; the helper itself would treat zero as keeping no backups.
  if (policy.maxBackups > 0) DeleteArchivesBeyondBackupLimit(own, report, s.files, policy.maxBackups, deps);

  s = rescan();
  if (s.totalBytes > policy.limitBytes) {
    report.capacityRequired = true;
    DeleteOldestUntilTarget(own, report, s.files, s.totalBytes, policy.targetBytes, deps);
  } else if (needRoom) {
    DeleteOldestUntilTarget(own, report, s.files, s.totalBytes, policy.targetBytes, deps);
  }

  // Measures the end state, so deletions that failed show up in afterBytes.
  s = rescan();
  report.afterBytes = s.totalBytes;
  return report;
}

RetentionReport SweepOwned(const Ownership& own, const ManagedPolicy& policy, const base::Time& now, bool capacity) {
  return SweepOwnedWithDeps(own, policy, now, capacity, DefaultDeleteDeps());
}

}  // namespace kavri::log
