// Which files of the log directory belong to one active log, and how to
// look at and delete them without ever following a symbolic link or acting
// on a path that was swapped between two looks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/walltime.h"

namespace kavri::log {

// "managed log path changed during validation"; the errors that wrap it
// read "<that>: \"<path>\"" or "<that>: \"<path>\": <cause>".
extern const base::Error kErrManagedLogPathChanged;

// What a file's status tells the log: identity, size, modification time,
// type and mode bits, owner.
struct FileStat {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  base::Time mtime{};
  mode_t mode = 0;  // type and permission bits, as st_mode
  uid_t uid = 0;
  gid_t gid = 0;

  bool Regular() const { return S_ISREG(mode); }
  bool Symlink() const { return S_ISLNK(mode); }
  bool SameFile(const FileStat& o) const { return dev == o.dev && ino == o.ino; }
  // The size, 0 when the platform reports a negative one.
  int64_t NonNegativeSize() const { return size < 0 ? 0 : size; }
};

FileStat ToFileStat(const struct stat& st);
// lstat / stat / fstat with errors as "lstat <path>: <errno text>".
base::Result<FileStat> Lstat(const std::string& path);
base::Result<FileStat> Stat(const std::string& path);
base::Result<FileStat> Fstat(int fd, const std::string& path);

// The path's errno says "no such file or directory".
bool IsMissing(const base::Error& err);

// The path-changed error, with or without a cause.
base::Error PathChangedError(std::string_view path, const base::Error& cause = {});

// The stable regular file check done before every open, create, rotation
// and scan: the path (not followed) must be a regular file, and following
// it must give the same file. A missing path returns lstat's error as it
// is; a link or other type gives "managed log path %q is not a regular
// file"; a change between the looks gives the path-changed error.
base::Result<FileStat> StableRegularFileInfo(const std::string& path);

enum class OwnedKind {
  kBase = 0,         // a family base name itself
  kTimestamped = 1,  // stem-2026-03-07T09-05-03.042.ext
  kNumbered = 2,     // base.N
};

struct NameMatch {
  std::string base;
  OwnedKind kind = OwnedKind::kBase;
  base::Time archiveTime{};  // timestamped archives only
};

struct Ownership {
  std::string activePath;  // absolute, cleaned
  std::string dir;
  std::vector<std::string> basenames;

  // Which family name and kind an entry name belongs to, if any.
  std::optional<NameMatch> MatchName(std::string_view name) const;
};

// "active log path is empty", "normalize active log path %q: %w" or
// "invalid active log basename %q" on a bad path.
base::Result<Ownership> NewOwnership(std::string_view path);

// The family of base names one active log owns. "kavri-agent.log" and
// "kavri-agent-autostart.log" own each other.
base::Result<std::vector<std::string>> ManagedBasenames(std::string_view base);

// Whether name is an archive of base: a timestamped archive (stamp parsed
// in local time) or a numbered backup (base.N with some digit not 0).
std::optional<NameMatch> MatchArchiveName(std::string_view base, std::string_view name);

// The extension of a base name (from its last "."; empty when none) and
// the stem (the rest).
std::pair<std::string_view, std::string_view> StemAndExt(std::string_view base);

// The archive name of activePath for a rotation at t: the stem, "-", the
// local time as 2006-01-02T15-04-05.000, the extension.
std::string ArchivePathAt(std::string_view activePath, const base::Time& t);

struct OwnedFile {
  std::string path;
  std::string name;
  std::string base;
  std::optional<FileStat> info;
  OwnedKind kind = OwnedKind::kBase;
  base::Time archiveTime{};
  bool active = false;

  // The archive stamp for a timestamped archive, else the modification
  // time (none without a status).
  base::Time SortTime() const;
};

struct ScanResult {
  std::vector<OwnedFile> files;  // the active file first, then by name
  int64_t totalBytes = 0;        // hard links counted once
  int errors = 0;
  base::Error firstError;  // what the first error was (null without one)
  void AddError(const base::Error& err);
};

// Lists and sizes the family. Errors are counted, never returned; a scan
// with errors is not to be trusted.
ScanResult Scan(const Ownership& own);

// Same file (device and inode), same size and modification time.
bool SameOwnedFileSnapshot(const OwnedFile& a, const OwnedFile& b);

// What a retention sweep did and found.
struct RetentionReport {
  int64_t beforeBytes = 0;
  int64_t afterBytes = 0;
  int64_t deletedBytes = 0;
  int deletedFiles = 0;
  int errors = 0;
  bool scanOK = true;
  bool capacityRequired = false;

  // Saturating additions; negative amounts count as 0.
  void AddErrors(int n);
  void AddDeleted(int64_t bytes);
};

struct DeleteDeps {
  std::function<ScanResult(const Ownership&)> scan;                  // default Scan
  std::function<base::Status(const std::string&)> remove;            // default unlink
  std::function<bool(const OwnedFile&, const OwnedFile&)> sameFile;  // default SameOwnedFileSnapshot
};
DeleteDeps DefaultDeleteDeps();

// Removes f only if, at that moment, it is still a regular file that is not
// the active file under any name and unchanged since it was listed. Returns
// the bytes its removal freed (0 when another hard link still holds it);
// books deleted files, bytes and errors into report.
int64_t DeleteOwnedFile(const Ownership& own, RetentionReport& report, const OwnedFile& f, const DeleteDeps& deps);

}  // namespace kavri::log
