/*
 * Decides which files of a directory belong to the active log's family, adds up their size and
 * deletes them one at a time. NewOwnership turns a path into the absolute active path, its
 * directory and the owned basenames; Scan matches directory entries against those names and
 * records a stat snapshot of each. DeleteOwnedFile takes one such entry, compares it with the disk
 * again before unlinking, then scans once more to learn how many bytes really went. Failures along
 * the way are counted in the ScanResult or RetentionReport rather than ending the work.
 */
#include "internal/log/ownership.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "internal/base/path.h"
#include "internal/base/quote.h"

namespace kavri::log {

const base::Error kErrManagedLogPathChanged = base::Error::Sentinel("managed log path changed during validation");

namespace {

// Every field is zero-padded, so a stamp is always as long as the layout, 23 characters;
// MatchArchiveName depends on that fixed width.
constexpr std::string_view kStampLayout = "2006-01-02T15-04-05.000";
constexpr size_t kStampLen = kStampLayout.size();

// Negative operands count as 0 and the sum stops at INT64_MAX. The comparison comes before the
// addition because signed overflow is undefined.
int64_t SatAdd(int64_t a, int64_t b) {
  if (a < 0) a = 0;
  if (b < 0) b = 0;
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

}  // namespace

FileStat ToFileStat(const struct stat& st) {
  FileStat s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  return s;
}

// Describes a symbolic link itself, not its target, which lets callers refuse links.
base::Result<FileStat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  return ToFileStat(st);
}

base::Result<FileStat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return ToFileStat(st);
}

// path serves only the error text; the descriptor decides which file is examined.
base::Result<FileStat> Fstat(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return ToFileStat(st);
}

// Only ENOENT counts as missing. Other failures, such as EACCES, say nothing about whether the
// file exists.
bool IsMissing(const base::Error& err) { return base::IsErrno(err, ENOENT); }

base::Error PathChangedError(std::string_view path, const base::Error& cause) {
  std::string text = kErrManagedLogPathChanged.text() + ": " + base::Quote(path);
  if (cause) {
    text += ": " + cause.text();
    // Keep both the sentinel and the cause reachable.
    return base::Error::WithCause(text, base::Error::Join({kErrManagedLogPathChanged, cause}));
  }
  return base::Error::WithCause(text, kErrManagedLogPathChanged);
}

// Looks twice: lstat refuses a symbolic link, then stat must reach the same file, so a path
// swapped between the two calls is noticed. A failure of the first look is returned as it is,
// which lets Scan tell an absent active file from a changed one.
base::Result<FileStat> StableRegularFileInfo(const std::string& path) {
  auto first = Lstat(path);
  if (!first) return first;
  if (first->Symlink() || !first->Regular()) {
    return base::Failf("managed log path {} is not a regular file", base::Quote(path));
  }
  auto second = Stat(path);
  if (!second) return base::Fail(PathChangedError(path, second.error()));
  if (!second->Regular() || !second->SameFile(*first)) return base::Fail(PathChangedError(path));
  return second;
}

base::Result<std::vector<std::string>> ManagedBasenames(std::string_view base) {
  // The name must be a single directory entry, since it is compared with what readdir returns.
  if (base.empty() || base == "." || base == ".." || base.find('/') != std::string_view::npos) {
    return base::Failf("invalid active log basename {}", base::Quote(base));
  }
  // These two logs form one family: whichever is active, both names and their archives are owned.
  if (base == "kavri-agent.log" || base == "kavri-agent-autostart.log") {
    return std::vector<std::string>{"kavri-agent-autostart.log", "kavri-agent.log"};
  }
  return std::vector<std::string>{std::string(base)};
}

base::Result<Ownership> NewOwnership(std::string_view path) {
  if (path.empty()) return base::Failf("active log path is empty");
  std::string abs(path);
  // A relative path is resolved against the working directory at the time of this call; later
  // directory changes do not affect the result.
  if (abs.front() != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return base::Fail(
          base::Wrapf(base::SyscallError("getwd", errno), "normalize active log path {}", base::Quote(path)));
    }
    abs = base::JoinPath({buf, abs});
  }
  Ownership own;
  own.activePath = base::CleanPath(abs);
  own.dir = base::DirPath(own.activePath);
  auto names = ManagedBasenames(base::BasePath(own.activePath));
  if (!names) return base::Fail(names.error());
  own.basenames = std::move(*names);
  return own;
}

// Splits at the last dot, which stays with the extension: "kavri-agent.log" gives "kavri-agent"
// and ".log". Without a dot the extension is empty.
std::pair<std::string_view, std::string_view> StemAndExt(std::string_view base) {
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {base, {}};
  return {base.substr(0, dot), base.substr(dot)};
}

std::optional<NameMatch> MatchArchiveName(std::string_view base, std::string_view name) {
  auto [stem, ext] = StemAndExt(base);
  // The exact length is checked first, which keeps the index and the substr below in range. For
  // "kavri-agent.log" it is 11 + 1 + 23 + 4 = 39, so an archive of "kavri-agent-autostart.log"
  // does not match here.
  if (name.size() == stem.size() + 1 + kStampLen + ext.size() && name.starts_with(stem) && name[stem.size()] == '-' &&
      name.ends_with(ext)) {
    std::string_view stamp = name.substr(stem.size() + 1, kStampLen);
    if (auto t = base::Time::Parse(kStampLayout, stamp, /*local=*/true)) {
      return NameMatch{std::string(base), OwnedKind::kTimestamped, *t};
    }
  }
  if (name.size() > base.size() + 1 && name.starts_with(base) && name[base.size()] == '.') {
    std::string_view digits = name.substr(base.size() + 1);
    bool allDigits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A number of zeros only is refused: "kavri-agent.log.1" matches, "kavri-agent.log.0" does
    // not.
    bool nonZero = std::any_of(digits.begin(), digits.end(), [](char c) { return c != '0'; });
    if (allDigits && nonZero) return NameMatch{std::string(base), OwnedKind::kNumbered, {}};
  }
  return std::nullopt;
}

std::optional<NameMatch> Ownership::MatchName(std::string_view name) const {
  for (const auto& base : basenames) {
    if (name == base) return NameMatch{base, OwnedKind::kBase, {}};
    if (auto m = MatchArchiveName(base, name)) return m;
    // Compressed archives are owned too, although nothing here compresses.
    if (name.ends_with(".gz")) {
      // "kavri-agent.log.1.gz" is matched as "kavri-agent.log.1". "kavri-agent.log.gz" is not
      // owned, because the bare base left after the cut is no archive name.
      if (auto m = MatchArchiveName(base, name.substr(0, name.size() - 3))) return m;
    }
  }
  return std::nullopt;
}

// Uses local time, as MatchArchiveName parses it. Two calls within the same millisecond give the
// same path.
std::string ArchivePathAt(std::string_view activePath, const base::Time& t) {
  std::string dir = base::DirPath(activePath);
  std::string name = base::BasePath(activePath);
  auto [stem, ext] = StemAndExt(name);
  std::string archive = std::string(stem) + "-" + t.Local().Format(kStampLayout) + std::string(ext);
  return base::JoinPath({dir, archive});
}

// A timestamped archive sorts by the time in its name, so a later change of its mtime does not
// move it.
base::Time OwnedFile::SortTime() const {
  if (kind == OwnedKind::kTimestamped) return archiveTime;
  return info ? info->mtime : base::Time();
}

void ScanResult::AddError(const base::Error& err) {
  errors++;
  if (!firstError) firstError = err;
}

ScanResult Scan(const Ownership& own) {
  ScanResult r;
  std::optional<FileStat> activeID;
  if (auto st = StableRegularFileInfo(own.activePath); st) {
    OwnedFile f;
    f.path = own.activePath;
    f.name = base::BasePath(own.activePath);
    if (auto m = own.MatchName(f.name)) {
      f.base = m->base;
      f.kind = m->kind;
      f.archiveTime = m->archiveTime;
    }
    f.info = *st;
    f.active = true;
    r.totalBytes = SatAdd(r.totalBytes, st->NonNegativeSize());
    activeID = *st;
    r.files.push_back(std::move(f));
  } else if (!IsMissing(st.error())) {
    r.AddError(st.error());
  }

  DIR* d = ::opendir(own.dir.c_str());
  if (d == nullptr) {
    // Without the directory there is no family: the result is empty and carries no error.
    if (errno == ENOENT) return ScanResult{};
    r.AddError(base::PathError("open", own.dir, errno));
    return r;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) r.AddError(base::PathError("readdir", own.dir, readErr));
  // Makes the result independent of the order the directory yields.
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    auto m = own.MatchName(name);
    if (!m) continue;
    std::string path = base::JoinPath({own.dir, name});
    if (path == own.activePath) continue;
    auto st = Lstat(path);
    if (!st) {
      r.AddError(st.error());
      continue;
    }
    if (st->Symlink() || !st->Regular()) continue;
    if (activeID && st->SameFile(*activeID)) continue;  // a hard link of the active file
    bool seen = std::any_of(r.files.begin(), r.files.end(),
                            [&](const OwnedFile& f) { return f.info && f.info->SameFile(*st); });
    // Hard links are each listed but their size counts once: a 100-byte archive under two names
    // gives two entries and 100 bytes.
    if (!seen) r.totalBytes = SatAdd(r.totalBytes, st->NonNegativeSize());
    r.files.push_back(OwnedFile{path, name, m->base, *st, m->kind, m->archiveTime, false});
  }
  return r;
}

// A file written to since the snapshot no longer matches, even with the same inode. Entries
// without info never match.
bool SameOwnedFileSnapshot(const OwnedFile& a, const OwnedFile& b) {
  return a.info && b.info && a.info->SameFile(*b.info) && a.info->size == b.info->size &&
         a.info->mtime.Equal(b.info->mtime);
}

void RetentionReport::AddErrors(int n) {
  if (errors < 0) errors = 0;
  if (n <= 0) return;
  errors = errors > INT_MAX - n ? INT_MAX : errors + n;
}

void RetentionReport::AddDeleted(int64_t bytes) { deletedBytes = SatAdd(deletedBytes, bytes); }

DeleteDeps DefaultDeleteDeps() {
  DeleteDeps d;
  d.scan = Scan;
  d.remove = [](const std::string& path) -> base::Status {
    if (::unlink(path.c_str()) != 0) return base::Fail(base::PathError("remove", path, errno));
    return base::Ok();
  };
  d.sameFile = SameOwnedFileSnapshot;
  return d;
}

namespace {

// A failed check that makes the sweep's view untrustworthy.
int64_t Refuse(RetentionReport& report) {
  // The 0 lets callers return this directly as the bytes freed.
  report.AddErrors(1);
  report.scanOK = false;
  return 0;
}

// The bytes that f's disappearance freed: none while another hard link of
// it is still in the family.
int64_t BytesAbsentAfterRemoval(const Ownership& own, RetentionReport& report, const OwnedFile& f,
                                const DeleteDeps& deps) {
  if (!f.info) return Refuse(report);
  ScanResult after = deps.scan(own);
  if (after.errors > 0) {
    report.AddErrors(after.errors);
    report.scanOK = false;
    return 0;
  }
  // With two linked archive names, removing the first yields 0 because the second still matches;
  // removing the second yields the full size.
  for (const auto& g : after.files) {
    if (deps.sameFile(g, f)) return 0;
  }
  return f.info->NonNegativeSize();
}

}  // namespace

// Returns the bytes freed. A file that was already gone adds nothing to the report's deleted
// totals, though its size may still be returned.
int64_t DeleteOwnedFile(const Ownership& own, RetentionReport& report, const OwnedFile& f, const DeleteDeps& deps) {
  auto st = Lstat(f.path);
  if (!st) {
    if (IsMissing(st.error())) return BytesAbsentAfterRemoval(own, report, f, deps);
    return Refuse(report);
  }
  if (st->Symlink() || !st->Regular()) return Refuse(report);

  // Never the active file, under any of its names.
  if (auto active = Lstat(own.activePath); active) {
    if (active->Symlink() || !active->Regular()) return Refuse(report);
    if (active->SameFile(*st)) return 0;
  } else if (!IsMissing(active.error())) {
    return Refuse(report);
  }

  // The entry may come from an older scan, so anything replaced or modified since then is kept and
  // counted as an error.
  if (!f.info || !st->SameFile(*f.info) || st->size != f.info->size || !st->mtime.Equal(f.info->mtime)) {
    return Refuse(report);
  }

  if (auto rm = deps.remove(f.path); !rm) {
    if (IsMissing(rm.error())) return BytesAbsentAfterRemoval(own, report, f, deps);
    // A failed unlink is only an error: unlike Refuse, it leaves scanOK alone, since the scanned
    // view still holds.
    report.AddErrors(1);
    return 0;
  }
  // Counted before the rescan, so a failing rescan still leaves the file counted as deleted, with
  // 0 bytes.
  report.deletedFiles = report.deletedFiles == INT_MAX ? INT_MAX : report.deletedFiles + 1;
  int64_t freed = BytesAbsentAfterRemoval(own, report, f, deps);
  report.AddDeleted(freed);
  return freed;
}

}  // namespace kavri::log
