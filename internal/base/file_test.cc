#include "internal/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/swap_race_testutil.h"
#include "internal/base/sync.h"

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

// A fresh directory under the test temp dir, removed with its files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "kavri-file-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FileTest, ReadErrorsCarryOpAndPath) {
  TempDir d;
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {d / "missing", "open " + (d / "missing") + ": no such file or directory"},
      {d.path(), "read " + d.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_TRUE(IsNotExist(ReadFile(d / "missing").error()));
  EXPECT_FALSE(IsNotExist(ReadFile(d.path()).error()));
  EXPECT_TRUE(IsNotExist(Wrap(ReadFile(d / "missing").error(), "keystore: read")));
}

TEST(FileTest, AtomicWriteSetsExactModeAndLeavesNoTemporary) {
  TempDir d;
  const mode_t old_umask = ::umask(077);  // the mode must not depend on it
  struct Case {
    const char* name;
    mode_t mode;
    std::string data;
  };
  const Case cases[] = {
      {"state.json", 0600, "{\n  \"version\": 1\n}\n"},
      {"client.crt", 0644, "-----BEGIN CERTIFICATE-----\n"},
      {"kavri", 0755, std::string(200000, 'x')},
      {"empty", 0600, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(d / c.name, c.data, c.mode)) << c.name;
    EXPECT_EQ(ReadFile(d / c.name).value(), c.data) << c.name;
    EXPECT_EQ(ModeOf(d / c.name), c.mode) << c.name;
  }
  // Replacing takes the new mode and content.
  WriteFileOptions o;
  o.mode = 0640;
  o.sync_dir = true;
  ASSERT_TRUE(WriteFileAtomic(d / "state.json", "v2", o));
  EXPECT_EQ(ReadFile(d / "state.json").value(), "v2");
  EXPECT_EQ(ModeOf(d / "state.json"), 0640u);
  ::umask(old_umask);
  EXPECT_EQ(d.Names(), (std::vector<std::string>{"client.crt", "empty", "kavri", "state.json"}));
}

// A save cut short leaves its temporary behind; the next save of that file
// removes those older than ten minutes, and nothing else.
TEST(FileTest, AtomicWriteRemovesStaleTemporariesOfItsOwnFile) {
  TempDir d;
  auto age = [&](const std::string& name, int minutes) {
    ASSERT_TRUE(WriteFileAtomic(d / name, "x", 0600));
    timespec ts[2];
    // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a few minutes fit in int
    ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - minutes * 60;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / name).c_str(), ts, 0), 0);
  };
  age(".state.json.tmp-0123456789ab", 11);  // stale: removed
  age(".state.json.tmp-ba9876543210", 2);   // a save running now: kept
  age(".other.json.tmp-0123456789ab", 60);  // another file's: kept
  age(".state.json.tmp-notours", 60);       // not a name the writer makes: kept
  ASSERT_TRUE(WriteFileAtomic(d / "state.json", "new", 0600));
  EXPECT_EQ(d.Names(), (std::vector<std::string>{".other.json.tmp-0123456789ab", ".state.json.tmp-ba9876543210",
                                                 ".state.json.tmp-notours", "state.json"}));
}

// A failed rename names both paths, with the arrow the caller writes.
TEST(FileTest, SaveErrorsNameBothPathsOfAFailedRename) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((d / "dir/sub").c_str(), 0700), 0);
  auto r = WriteFileAtomic(d / "dir", "new", 0600);
  ASSERT_FALSE(r);
  const RenameFailure* rf = As<RenameFailure>(r.error());
  ASSERT_NE(rf, nullptr);
  EXPECT_EQ(rf->to, d / "dir");
  EXPECT_TRUE(rf->from.starts_with(d / ".dir.tmp-")) << rf->from;
  EXPECT_EQ(WrapSaveError(r.error(), "agentstate").text(), "agentstate: rename " + rf->from + " → " + rf->to +
                                                               ": rename " + rf->from + " " + rf->to + ": " +
                                                               ErrnoText(ErrnoOf(r.error())));
  EXPECT_TRUE(WrapSaveError(r.error(), "certstore", "->").text().starts_with("certstore: rename " + rf->from + " -> "));
  EXPECT_NE(ErrnoOf(r.error()), 0);
  // Other steps keep their own text under the package's name.
  EXPECT_EQ(WrapSaveError(PathError("write", "/p/.x.tmp-1", ENOSPC), "keystore").text(),
            "keystore: write /p/.x.tmp-1: no space left on device");
  ::rmdir((d / "dir/sub").c_str());
  ::rmdir((d / "dir").c_str());
}

TEST(FileTest, AtomicWriteFailureKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir d;
  ASSERT_TRUE(WriteFileAtomic(d / "a", "old", 0600));
  // A directory where the file should go: the rename fails after the
  // temporary was written.
  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((d / "dir/sub").c_str(), 0700), 0);
  auto r = WriteFileAtomic(d / "dir", "new", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("rename ", 0), 0u) << r.error().text();
  ::rmdir((d / "dir/sub").c_str());
  ::rmdir((d / "dir").c_str());
  EXPECT_EQ(d.Names(), std::vector<std::string>{"a"});
  EXPECT_EQ(ReadFile(d / "a").value(), "old");

  auto missing_dir = WriteFileAtomic(d / "nope/x", "data", 0600);
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(IsNotExist(missing_dir.error()));
  EXPECT_EQ(missing_dir.error().text().rfind("open " + (d / "nope/.x.tmp-"), 0), 0u) << missing_dir.error().text();
}

// The real calls, recorded in order ("write", "sync-file", "rename",
// "sync-dir"), with one of them made to fail with an errno.
class RecordingSyscalls final : public FileSyscalls {
 public:
  std::vector<std::string> calls;
  std::string fail;  // the call that fails
  int fail_errno = EIO;
  std::string written;  // what reached the temporary file

  ssize_t Write(int fd, std::string_view data) override {
    // Short writes, to show they are carried on.
    data = data.substr(0, 3);
    if (Record("write")) return -fail_errno;
    ssize_t n = RealFileSyscalls().Write(fd, data);
    if (n > 0) written.append(data.substr(0, static_cast<size_t>(n)));
    return n;
  }
  int SyncFile(int fd) override { return Record("sync-file") ? fail_errno : RealFileSyscalls().SyncFile(fd); }
  int Rename(const std::string& from, const std::string& to) override {
    return Record("rename") ? fail_errno : RealFileSyscalls().Rename(from, to);
  }
  int SyncDir(int fd) override { return Record("sync-dir") ? fail_errno : RealFileSyscalls().SyncDir(fd); }

 private:
  // True when this call is to fail.
  bool Record(const std::string& name) {
    if (calls.empty() || calls.back() != name) calls.push_back(name);
    return name == fail;
  }
};

TEST(FileTest, AtomicWriteIsDurable) {
  TempDir d;
  RecordingSyscalls rec;
  WriteFileOptions o;
  o.sync_dir = true;
  o.syscalls = &rec;
  ASSERT_TRUE(WriteFileAtomic(d / "state.json", "version one", o));
  // The data reaches the disk before the name does, and the name before
  // the call returns.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"write", "sync-file", "rename", "sync-dir"}));
  EXPECT_EQ(rec.written, "version one");
  EXPECT_EQ(ReadFile(d / "state.json").value(), "version one");

  struct Case {
    std::string fail;
    std::string error_prefix;  // then the temporary's or the directory's path
  } cases[] = {
      {"write", "write " + (d / ".state.json.tmp-")},
      {"sync-file", "sync " + (d / ".state.json.tmp-")},
      {"rename", "rename " + (d / ".state.json.tmp-")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    RecordingSyscalls failing;
    failing.fail = c.fail;
    o.syscalls = &failing;
    auto r = WriteFileAtomic(d / "state.json", "version two", o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind(c.error_prefix, 0), 0u) << r.error().text();
    EXPECT_TRUE(IsErrno(r.error(), EIO)) << r.error().text();
    EXPECT_EQ(failing.calls.back(), c.fail) << "nothing after the failed call";
    // The old file stays, and no temporary is left beside it.
    EXPECT_EQ(ReadFile(d / "state.json").value(), "version one");
    EXPECT_EQ(d.Names(), std::vector<std::string>{"state.json"});
  }
  // The directory sync comes after the rename: the new content is in
  // place, but the caller learns it may not survive a crash.
  RecordingSyscalls failing;
  failing.fail = "sync-dir";
  o.syscalls = &failing;
  auto r = WriteFileAtomic(d / "state.json", "version three", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sync " + d.path() + ": input/output error");
}

TEST(FileTest, AtomicWriteTemporariesAreUniqueUnderConcurrency) {
  TempDir d;
  std::vector<std::thread> writers;
  writers.reserve(8);
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        EXPECT_TRUE(WriteFileAtomic(d / "f", std::string(1000, static_cast<char>('a' + i)), 0600));
      }
    });
  }
  for (auto& t : writers) t.join();
  std::string got = ReadFile(d / "f").value();
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);  // never a mix
  EXPECT_EQ(d.Names(), std::vector<std::string>{"f"});
}

TEST(FileTest, RenameNoReplace) {
  TempDir d;
  ASSERT_TRUE(WriteFileAtomic(d / "a", "A", 0600));
  ASSERT_TRUE(WriteFileAtomic(d / "b", "B", 0600));
  auto r = RenameNoReplace(d / "a", d / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "rename " + (d / "a") + " " + (d / "b") + ": file exists");
  EXPECT_EQ(ReadFile(d / "b").value(), "B");
  ASSERT_TRUE(RenameNoReplace(d / "a", d / "c"));
  EXPECT_EQ(ReadFile(d / "c").value(), "A");
  EXPECT_TRUE(IsNotExist(ReadFile(d / "a").error()));
  auto gone = RenameNoReplace(d / "a", d / "z");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error()));
}

// An unlink that refuses the first name it is given (a file system that
// fails half-way through the fallback).
std::string g_refuse;
int RefusingUnlinkAt(int dir, const char* name, int flags) {
  if (name == g_refuse) {
    errno = EACCES;
    return -1;
  }
  return ::unlinkat(dir, name, flags);
}

// The fallback of a file system without RENAME_NOREPLACE, on the
// directories as RenameNoReplace walked them.
Status RenameByLinkIn(const std::string& from_dir, const std::string& from_name, const std::string& to_dir,
                      const std::string& to_name, int (*unlinkat_fn)(int, const char*, int) = ::unlinkat) {
  UniqueFd f(::open(from_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd t(::open(to_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!f.valid() || !t.valid()) return Fail(PathError("open", from_dir, errno));
  return detail::RenameByLink({f.get(), from_name, t.get(), to_name}, from_dir + "/" + from_name,
                              to_dir + "/" + to_name, ::linkat, unlinkat_fn);
}

TEST(FileTest, RenameByLinkFallback) {
  TempDir d;
  ASSERT_TRUE(WriteFileAtomic(d / "a", "A", 0600));
  ASSERT_TRUE(WriteFileAtomic(d / "b", "B", 0600));
  auto exists = RenameByLinkIn(d.path(), "a", d.path(), "b");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().text(), "rename " + (d / "a") + " " + (d / "b") + ": file exists");
  EXPECT_EQ(ReadFile(d / "b").value(), "B");

  // The old name cannot go: the new link is taken back.
  g_refuse = "a";
  auto half = RenameByLinkIn(d.path(), "a", d.path(), "c", RefusingUnlinkAt);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().text(), "rename " + (d / "a") + " " + (d / "c") + ": permission denied");
  EXPECT_EQ(d.Names(), (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(RenameByLinkIn(d.path(), "a", d.path(), "c"));
  EXPECT_EQ(d.Names(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ReadFile(d / "c").value(), "A");
}

// The names of a directory, sorted.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A rename from one directory into another lands in the target's
// directory, and is refused only by a name there: a name taken in the
// source's directory is no obstacle. Both the rename and the fallback of
// a file system without RENAME_NOREPLACE.
TEST(FileTest, RenameNoReplaceBetweenTwoDirectories) {
  using Rename = std::function<Status(const std::string& src, const std::string& dst)>;
  const std::vector<std::pair<std::string, Rename>> ways = {
      {"rename", [](const std::string& s, const std::string& t) { return RenameNoReplace(s + "/a", t + "/b"); }},
      {"link fallback", [](const std::string& s, const std::string& t) { return RenameByLinkIn(s, "a", t, "b"); }},
  };
  for (const auto& [what, rename] : ways) {
    SCOPED_TRACE(what);
    TempDir d;
    const std::string src = d / "src", dst = d / "dst";
    ASSERT_TRUE(MkdirAll(src, 0700) && MkdirAll(dst, 0700));
    ASSERT_TRUE(WriteFileAtomic(src + "/a", "A", 0600));
    // The target's name is taken in the source's directory only.
    ASSERT_TRUE(WriteFileAtomic(src + "/b", "source's b", 0600));
    ASSERT_TRUE(rename(src, dst)) << what;
    EXPECT_EQ(ReadFile(dst + "/b").value_or(""), "A");
    EXPECT_EQ(NamesIn(src), std::vector<std::string>{"b"});
    EXPECT_EQ(ReadFile(src + "/b").value_or(""), "source's b");
    EXPECT_EQ(NamesIn(dst), std::vector<std::string>{"b"});

    // Taken in the target's directory: refused, both files as they were.
    ASSERT_EQ(::unlink((src + "/b").c_str()), 0);
    ASSERT_TRUE(WriteFileAtomic(src + "/a", "A2", 0600));
    auto r = rename(src, dst);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsErrno(r.error(), EEXIST)) << r.error().text();
    EXPECT_EQ(ReadFile(src + "/a").value_or(""), "A2");
    EXPECT_EQ(ReadFile(dst + "/b").value_or(""), "A");
    EXPECT_EQ(NamesIn(src), std::vector<std::string>{"a"});
  }
}

// A listening Unix socket at path, or an invalid descriptor.
UniqueFd ListenAt(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return UniqueFd();
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 8) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Whether a stream connect to name succeeds.
bool Connects(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, name.data(), std::min(name.size(), sizeof sa.sun_path - 1));
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// A socket is dialled by its path only where no one else can change any
// name on the way to it; a directory of ours inside one that others may
// write is not enough. Elsewhere it is dialled through its descriptor.
TEST(FileTest, ASocketIsDialledByItsPathOnlyWhereEveryDirectoryIsOurs) {
  TempDir d;
  ASSERT_FALSE(d.path().empty());
  for (const auto& [dir, mode] : std::vector<std::pair<std::string, mode_t>>{
           {"own", 0700}, {"open", 0777}, {"open/own", 0700}, {"sticky", 01777}, {"sticky/own", 0700}}) {
    ASSERT_EQ(::mkdir((d / dir).c_str(), mode), 0) << dir;
    ASSERT_EQ(::chmod((d / dir).c_str(), mode), 0) << dir;
  }
  std::vector<UniqueFd> listeners;
  for (const char* s : {"own/s.sock", "open/s.sock", "open/own/s.sock", "sticky/s.sock", "sticky/own/s.sock"}) {
    listeners.push_back(ListenAt(d / s));
    ASSERT_TRUE(listeners.back().valid()) << s;
  }
  ASSERT_EQ(::symlink((d / "own").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::symlink((d / "own/s.sock").c_str(), (d / "own/l.sock").c_str()), 0);

  struct Case {
    std::string path;
    bool trusted;
  };
  const Case cases[] = {
      {"own/s.sock", true},        {"open/s.sock", false}, {"open/own/s.sock", false}, {"sticky/s.sock", true},
      {"sticky/own/s.sock", true}, {"link/s.sock", true},  {"own/l.sock", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto name = OpenSocketName(d / c.path);
    ASSERT_TRUE(name.has_value()) << name.error().text();
    EXPECT_EQ(name->trusted, c.trusted);
    if (c.trusted) {
      EXPECT_EQ(name->name, d / c.path);
      EXPECT_FALSE(name->fd.valid());
    } else {
      EXPECT_EQ(name->name, "/proc/self/fd/" + std::to_string(name->fd.get()));
    }
    EXPECT_TRUE(Connects(name->name));
  }
}

TEST(FileTest, ReadFileLimit) {
  TempDir d;
  ASSERT_TRUE(WriteFileAtomic(d / "f", std::string(100, 'x'), 0600));
  EXPECT_EQ(ReadFileLimit(d / "f", 100).value().size(), 100u);
  auto r = ReadFileLimit(d / "f", 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + (d / "f") + ": file too large");
}

TEST(FileTest, MkdirAllMakesMissingParentsAndKeepsWhatExists) {
  TempDir d;
  ::mode_t old_mask = ::umask(022);
  ASSERT_TRUE(MkdirAll(d / "a/b/c", 0750));
  EXPECT_EQ(ModeOf(d / "a"), 0750u);
  EXPECT_EQ(ModeOf(d / "a/b"), 0750u);
  EXPECT_EQ(ModeOf(d / "a/b/c"), 0750u);
  // The umask applies, as it does to mkdir(2).
  ASSERT_TRUE(MkdirAll(d / "masked", 0777));
  EXPECT_EQ(ModeOf(d / "masked"), 0755u);
  ::umask(old_mask);

  // An existing directory is success and keeps its mode; so are a
  // trailing slash, doubled slashes and a final "." or "..".
  ASSERT_EQ(::chmod((d / "a").c_str(), 0711), 0);
  for (const std::string& p : {d / "a", d / "a/", d / "a/b/c/", d / "a//b", d / "a/.", d / "a/b/.."}) {
    auto st = MkdirAll(p, 0700);
    EXPECT_TRUE(st) << p << ": " << st.error().text();
  }
  EXPECT_EQ(ModeOf(d / "a"), 0711u);
  ASSERT_TRUE(MkdirAll(d / "x//y///z/", 0700));
  EXPECT_EQ(ModeOf(d / "x/y/z"), 0700u);
}

TEST(FileTest, MkdirAllFailsOnAFileInTheWay) {
  TempDir d;
  ASSERT_TRUE(WriteFileAtomic(d / "file", "x"));
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {d / "file", "mkdir " + (d / "file") + ": not a directory"},
      {d / "file/sub", "mkdir " + (d / "file") + ": not a directory"},
      {d / "file/sub/deeper", "mkdir " + (d / "file") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto st = MkdirAll(c.path, 0700);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_TRUE(IsErrno(st.error(), ENOTDIR));
  }
  EXPECT_EQ(d.Names(), std::vector<std::string>{"file"});  // nothing made beside it
}

TEST(FileTest, DescriptorsAreCloseOnExec) {
  TempDir d;
  auto fd = OpenFile(d / "f", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  auto lock = FileLock::Acquire(d / "lock");
  ASSERT_TRUE(lock);
  EXPECT_EQ(ModeOf(d / "lock") & 0077, 0u);
}

TEST(FileLockTest, ExclusiveAcrossHoldersWithTimeoutAndRetry) {
  TempDir d;
  const std::string path = d / "state.json.lock";
  auto first = FileLock::Acquire(path);
  ASSERT_TRUE(first);

  FileLockOptions quick;
  quick.timeout = 30ms;
  quick.retry = 10ms;
  auto second = FileLock::Acquire(path, quick);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "flock " + path + ": resource temporarily unavailable");

  // Another process sees the lock too.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto l = FileLock::Acquire(path);
    ::_exit(l ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A waiter retrying gets it once the holder lets go.
  FileLockOptions patient;
  patient.timeout = 1h;
  patient.retry = 5ms;
  Signal got;
  std::thread waiter([&] {
    auto l = FileLock::Acquire(path, patient);
    EXPECT_TRUE(l);
    got.Notify();
  });
  EXPECT_TRUE(first->Unlock());
  EXPECT_TRUE(got.WaitFor(Context(), 10s));
  waiter.join();

  // A context ends the retries.
  auto holder = FileLock::Acquire(path);
  ASSERT_TRUE(holder);
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread c([cancel = cancel] { cancel(); });
  auto cancelled = FileLock::Acquire(path, patient, ctx);
  c.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled));

  // Shared holders coexist.
  EXPECT_TRUE(holder->Unlock());
  auto again = holder->Unlock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "invalid argument");
  FileLockOptions shared;
  shared.shared = true;
  auto r1 = FileLock::Acquire(path, shared);
  auto r2 = FileLock::Acquire(path, shared);
  EXPECT_TRUE(r1 && r2);
}

// A user other than root, as the agent's service user is.
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

// Two directories of root's in a fresh one: "user", for the test to give
// to another user, and "mine".
struct UserAndMine {
  UserAndMine() {
    EXPECT_FALSE(d.path().empty());
    EXPECT_EQ(::mkdir(user.c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(mine.c_str(), 0700), 0);
  }
  TempDir d;
  const std::string user = d / "user", mine = d / "mine";
};

// Links in a directory that another user owns are not followed, by the
// walk of the path as by its last name; links where only root or this
// process can put one still are.
TEST(FileRootTest, LinksAreFollowedOnlyWhereNoOtherUserCanPutOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  UserAndMine dirs;
  const TempDir& d = dirs.d;
  const std::string &user = dirs.user, &mine = dirs.mine;
  ASSERT_TRUE(WriteFileAtomic(mine + "/f", "mine", 0600));
  ASSERT_EQ(::symlink(mine.c_str(), (user + "/dir").c_str()), 0);
  ASSERT_EQ(::symlink((mine + "/f").c_str(), (user + "/file").c_str()), 0);
  ASSERT_EQ(::symlink(mine.c_str(), (d / "mydir").c_str()), 0);
  ASSERT_EQ(::chown(user.c_str(), kOtherUid, kOtherGid), 0);

  EXPECT_EQ(ReadRegularFile(d / "mydir/f", 100, false).value_or(""), "mine");
  for (const std::string& p : {user + "/dir/f", user + "/file"}) {
    auto r = ReadRegularFile(p, 100, false);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(IsErrno(r.error(), ELOOP)) << r.error().text();
  }
  auto w = WriteFileAtomic(user + "/dir/g", "x", 0600);
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsErrno(w.error(), ELOOP)) << w.error().text();
  EXPECT_FALSE(MkdirAll(user + "/dir/new", 0700));
  EXPECT_FALSE(std::filesystem::exists(mine + "/g"));
  EXPECT_FALSE(std::filesystem::exists(mine + "/new"));
  EXPECT_FALSE(FileLock::Acquire(user + "/file"));
  // A directory writable by its group is another user's too.
  ASSERT_EQ(::chown(user.c_str(), 0, kOtherGid), 0);
  ASSERT_EQ(::chmod(user.c_str(), 0770), 0);
  EXPECT_FALSE(ReadRegularFile(user + "/dir/f", 100, false));
  // Owned by root alone, the same directory is root's own.
  ASSERT_EQ(::chmod(user.c_str(), 0700), 0);
  EXPECT_EQ(ReadRegularFile(user + "/dir/f", 100, false).value_or(""), "mine");
}

// Root reads in another user's directory only a file of that user's or
// its own, and one with no other name.
TEST(FileRootTest, RootReadsInAnotherUsersDirectoryOnlyItsOwnSingleNamedFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  UserAndMine dirs;
  const std::string &user = dirs.user, &mine = dirs.mine;
  ASSERT_TRUE(WriteFileAtomic(mine + "/secret", "root's", 0600));
  ASSERT_EQ(::link((mine + "/secret").c_str(), (user + "/linked").c_str()), 0);
  struct Case {
    std::string name;
    uid_t owner;
    int err;  // 0: read
  };
  const Case cases[] = {
      {"users", kOtherUid, 0},
      {"roots", 0, 0},
      {"third", kOtherUid - 1, EPERM},
      {"linked", 0, EMLINK},
  };
  for (const Case& c : cases) {
    if (c.name != "linked") {
      ASSERT_TRUE(WriteFileAtomic(user + "/" + c.name, "x", 0644));
    }
    ASSERT_EQ(::chown((user + "/" + c.name).c_str(), c.owner, kOtherGid), 0);
  }
  ASSERT_EQ(::chown(user.c_str(), kOtherUid, kOtherGid), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadRegularFile(user + "/" + c.name, 100, true);
    if (c.err == 0) {
      EXPECT_EQ(r.value_or(""), "x");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsErrno(r.error(), c.err)) << r.error().text();
    }
  }
  // In root's own directory the second name is root's doing.
  EXPECT_EQ(ReadRegularFile(mine + "/secret", 100, true).value_or(""), "root's");
}

// A rename from root's directory into one of the service user's lands in
// the directory walked there, and never through a link the user put in
// its directory into a directory of root's.
TEST(FileRootTest, RenameIntoAnotherUsersDirectoryLandsWhereItWalked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir d;
  ASSERT_FALSE(d.path().empty());
  const std::string mine = d / "mine", user = d / "user", other = d / "other";
  for (const std::string& dir : {mine, user, user + "/sub", other}) ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(other.c_str(), (user + "/dir").c_str()), 0);
  for (const std::string& p : {user, user + "/sub", user + "/dir"})
    ASSERT_EQ(::lchown(p.c_str(), kOtherUid, kOtherGid), 0);
  ASSERT_TRUE(WriteFileAtomic(mine + "/a", "A", 0600));
  ASSERT_TRUE(WriteFileAtomic(mine + "/b", "root's b", 0600));

  auto through = RenameNoReplace(mine + "/a", user + "/dir/b");
  ASSERT_FALSE(through);
  EXPECT_TRUE(IsErrno(through.error(), ELOOP)) << through.error().text();
  EXPECT_TRUE(NamesIn(other).empty());

  ASSERT_TRUE(RenameNoReplace(mine + "/a", user + "/sub/b"));
  EXPECT_EQ(ReadFile(user + "/sub/b").value_or(""), "A");
  EXPECT_EQ(NamesIn(mine), std::vector<std::string>{"b"});
  EXPECT_EQ(ReadFile(mine + "/b").value_or(""), "root's b");
  // And back.
  ASSERT_TRUE(RenameNoReplace(user + "/sub/b", mine + "/c"));
  EXPECT_EQ(NamesIn(mine), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(NamesIn(user + "/sub").empty());
}

// The service user swaps a name of its directory between a regular file
// and a link to a FIFO only root may open (renameat2 RENAME_EXCHANGE, as
// fast as it can), and a directory of its own with a link to a directory
// of root's that holds a FIFO under the file's name: no read, lock or
// write of root's ever opens either FIFO, and no write lands in root's
// directory.
TEST(FileRootTest, ASwapByTheOwnerOfTheDirectoryNeverOpensWhatItLinksTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir d;
  ASSERT_FALSE(d.path().empty());
  ASSERT_EQ(::chmod(d.path().c_str(), 0711), 0);
  const std::string rootonly = d / "rootonly", rootonly2 = d / "rootonly2", user = d / "user";
  for (const std::string& dir : {rootonly, rootonly2, user}) ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  testutil::FifoOpenCounter fifo(rootonly + "/fifo"), fifo2(rootonly2 + "/state.json");
  // The counters see an open through the link (no race here).
  ASSERT_EQ(::symlink((rootonly + "/fifo").c_str(), (d / "probe").c_str()), 0);
  { UniqueFd probe(::open((d / "probe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); }
  ASSERT_GT(fifo.Opens(), 0);

  const std::string record = user + "/record", profiles = user + "/profiles";
  ASSERT_TRUE(WriteFileAtomic(record, "net/ipv4/ip_forward 0 1\n", 0600));
  ASSERT_TRUE(MkdirAll(profiles, 0700));
  ASSERT_TRUE(WriteFileAtomic(profiles + "/state.json", "{}", 0600));
  ASSERT_EQ(::symlink((rootonly + "/fifo").c_str(), (user + "/swap").c_str()), 0);
  ASSERT_EQ(::symlink(rootonly2.c_str(), (user + "/plink").c_str()), 0);
  for (const std::string& p : {user, record, profiles, profiles + "/state.json", user + "/swap", user + "/plink"}) {
    ASSERT_EQ(::lchown(p.c_str(), kOtherUid, kOtherGid), 0) << p;
  }

  int read = 0, refused = 0;
  {
    testutil::SwapRacer swap(record, user + "/swap", kOtherUid, kOtherGid);
    testutil::SwapRacer swap2(profiles, user + "/plink", kOtherUid, kOtherGid);
    ASSERT_TRUE(swap.started() && swap2.started());
    for (int i = 0; i < 200; ++i) {
      auto text = ReadRegularFile(record, 4096, true);
      text ? ++read : ++refused;
      if (text) {
        EXPECT_EQ(*text, "net/ipv4/ip_forward 0 1\n");
      }
      (void)FileLock::Acquire(record);
      auto state = OpenRegularFile(profiles + "/state.json", 4096);
      if (!state) {
        // The link, or a name that the next swap made a link again.
        EXPECT_TRUE(IsErrno(state.error(), ELOOP) || IsErrno(state.error(), ENOTDIR) || IsNotExist(state.error()))
            << state.error().text();
      }
      (void)FileLock::Acquire(profiles + "/state.json.lock");
      (void)WriteFileAtomic(profiles + "/other.json", "{}", 0600);
      (void)MkdirAll(profiles + "/sub", 0700);
    }
  }
  EXPECT_EQ(read + refused, 200);
  EXPECT_EQ(fifo.Opens(), 0);
  EXPECT_EQ(fifo2.Opens(), 0);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(rootonly2)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace kavri::base
