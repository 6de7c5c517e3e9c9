// The incoming release's install files: its own tool prints them (a hidden
// flag), the upgrade runs that tool from the checked download and reads
// the answer strictly. A release carries its files inside its tool, whose
// digest the manifest names: the release format stays as it is, and what
// is written is what the release's own installer would write.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <set>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxFileText = 1 << 20;
constexpr size_t kMaxOutput = 8 << 20;
// The flag an older tool does not know: it ends with the flag parser's
// status then.
constexpr int kUsageStatus = 2;

struct fileOut {
  std::string path;
  int64_t mode = 0;
  bool unit = false;
  bool backup = false;
  std::string text;
  static base::json::Fields<fileOut> JsonFields() {
    return {{"path", &fileOut::path},
            {"mode", &fileOut::mode},
            {"unit", &fileOut::unit},
            {"backup", &fileOut::backup},
            {"text", &fileOut::text}};
  }
};

struct filesOut {
  std::string version;
  std::string unit_template;
  std::vector<fileOut> files;
  static base::json::Fields<filesOut> JsonFields() {
    return {{"version", &filesOut::version}, {"unit_template", &filesOut::unit_template}, {"files", &filesOut::files}};
  }
};

// The object's keys are exactly names, each once, with values of the
// kinds given.
base::Status exactKeys(const base::json::Value& v, std::string_view what,
                       const std::vector<std::pair<std::string_view, base::json::Value::Kind>>& keys) {
  if (!v.is_object()) return base::Failf("{}: not an object", what);
  if (v.members().size() != keys.size())
    return base::Failf("{}: {} keys, not {}", what, v.members().size(), keys.size());
  for (const auto& [key, kind] : keys) {
    const base::json::Value* m = v.Find(key);
    if (m == nullptr) return base::Failf("{}: no \"{}\"", what, key);
    if (m->kind() != kind) return base::Failf("{}: \"{}\" is a {}", what, key, m->KindName());
  }
  std::set<std::string_view> seen;
  for (const base::json::Member& m : v.members()) {
    if (!seen.insert(m.key).second) return base::Failf("{}: \"{}\" twice", what, m.key);
  }
  return base::Ok();
}

// Reads the child's output until it ends, the deadline passes or the
// bound is crossed; false for the last two.
bool readBounded(int fd, base::SteadyTime deadline, std::string& out, bool& tooLong) {
  char buf[64 << 10];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > kMaxOutput) {
      tooLong = true;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::vector<InstallFile> ReleaseFiles::View() const {
  std::vector<InstallFile> out;
  out.reserve(files.size());
  for (const File& f : files) out.push_back({f.path, f.text, f.mode, f.unit, f.backup});
  return out;
}

std::string InstallFilesJSON(std::string_view version) {
  filesOut o{std::string(version), std::string(kUnitTemplate), {}};
  for (const InstallFile& f : ReleaseInstallFiles()) {
    o.files.push_back({f.path, static_cast<int64_t>(f.mode), f.unit, f.backup, std::string(f.text)});
  }
  auto text = base::json::Marshal(o);
  return text ? *text : std::string();
}

base::Result<ReleaseFiles> ParseReleaseFiles(std::string_view text) {
  using K = base::json::Value::Kind;
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  if (base::Status st = exactKeys(*v, "install files",
                                  {{"version", K::kString}, {"unit_template", K::kString}, {"files", K::kArray}});
      !st) {
    return base::Fail(st.error());
  }
  for (const base::json::Value& f : v->Find("files")->items()) {
    if (base::Status st = exactKeys(f, "install file",
                                    {{"path", K::kString},
                                     {"mode", K::kNumber},
                                     {"unit", K::kBool},
                                     {"backup", K::kBool},
                                     {"text", K::kString}});
        !st) {
      return base::Fail(st.error());
    }
  }
  filesOut o;
  if (base::Status st = base::json::Decode(text, o); !st) return base::Fail(st.error());
  ReleaseFiles out;
  out.version = std::move(o.version);
  out.unitTemplate = std::move(o.unit_template);
  if (out.unitTemplate.size() > kMaxFileText || out.unitTemplate.find("COORD_URL_PLACEHOLDER") == std::string::npos ||
      out.unitTemplate.find("COORD_CA_PLACEHOLDER") == std::string::npos) {
    return base::Failf("install files: not a unit template");
  }
  std::set<std::string> paths;
  for (fileOut& f : o.files) {
    if (!f.path.starts_with('/') || base::CleanPath(f.path) != f.path || f.path == "/") {
      return base::Failf("install files: not an absolute clean path: {}", f.path);
    }
    if (!paths.insert(f.path).second) return base::Failf("install files: {} named twice", f.path);
    if (f.mode < 0 || (f.mode & ~int64_t{0777}) != 0) {
      return base::Failf("install files: {}: mode {:o} is no permission bits alone", f.path, f.mode);
    }
    if (f.text.empty() || f.text.size() > kMaxFileText) {
      return base::Failf("install files: {}: {} bytes", f.path, f.text.size());
    }
    out.files.push_back({std::move(f.path), std::move(f.text), static_cast<mode_t>(f.mode), f.unit, f.backup});
  }
  return out;
}

base::Result<ReleaseFiles> ReadReleaseFiles(const std::string& tool, base::Duration deadline) {
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "the release's kavri {} --print-install-files", tool));
  };
  // A copy in memory, sealed: what runs is what was checked, also where the
  // temporary directory is mounted noexec.
  auto in = base::OpenFile(tool, O_RDONLY | O_NOFOLLOW);
  if (!in) return fail(in.error());
  const int raw = ::memfd_create("kavri-release", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (raw < 0) return fail(base::SyscallError("memfd_create", errno));
  base::UniqueFd mem(raw);
  {
    char buf[64 << 10];
    for (;;) {
      ssize_t n = ::read(in->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(base::PathError("read", tool, errno));
      if (n == 0) break;
      for (const char* p = buf; n > 0;) {
        ssize_t w = ::write(mem.get(), p, static_cast<size_t>(n));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(base::SyscallError("write", errno));
        p += w;
        n -= w;
      }
    }
  }
  (void)::fchmod(mem.get(), 0500);
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return fail(base::SyscallError("seal", errno));
  }

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(base::SyscallError("pipe", errno));
  base::UniqueFd readEnd(pipefd[0]), writeEnd(pipefd[1]);
  auto devnull = base::OpenFile("/dev/null", O_RDWR);
  if (!devnull) return fail(devnull.error());

  // Everything the child needs, made before the fork: after it only calls
  // that are safe in a child of a threaded process.
  const std::string argv0 = "kavri";
  std::vector<std::string> args = {argv0, "upgrade", "--print-install-files"};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int nullFd = devnull->get(), outFd = writeEnd.get(), memFd = mem.get();

  const pid_t pid = ::fork();
  if (pid < 0) return fail(base::SyscallError("fork", errno));
  if (pid == 0) {
    (void)::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the child has one thread
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++) (void)::sigaction(s, &dfl, nullptr);
    // The program at 3, without close-on-exec (a script reads itself
    // through it); nothing else open past the standard three.
    if (::dup2(nullFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(nullFd, 2) < 0 || ::dup2(memFd, 3) < 0 ||
        ::fcntl(3, F_SETFD, 0) < 0) {
      ::_exit(127);
    }
    (void)::close_range(4, ~0U, 0);
    ::fexecve(3, argv.data(), envp.data());
    ::_exit(127);
  }
  (void)::setpgid(pid, pid);
  writeEnd.reset();
  std::string out;
  bool tooLong = false;
  const bool whole = readBounded(readEnd.get(), std::chrono::steady_clock::now() + deadline, out, tooLong);
  if (!whole) (void)::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // What a killed child's group may still run is killed with it.
  (void)::kill(-pid, SIGKILL);
  if (tooLong) return fail(base::Errorf("more than {} bytes of output", kMaxOutput));
  if (!whole) return fail(base::Errorf("no answer within {}", base::FormatDuration(deadline)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUsageStatus) {
    return base::Fail(base::Error::WithPayload(
        fmt::format("the release's kavri {} does not tell its install files (exit status {})", tool, kUsageStatus),
        releaseUntold{}));
  }
  if (base::Error e = base::WaitStatusError(status); e) return fail(e);
  auto files = ParseReleaseFiles(out);
  if (!files) return fail(files.error());
  return files;
}

bool AgentBehind(std::string_view agent, std::string_view self, std::string_view release, bool targeted) {
  if (agent.empty() || self != release) return false;
  return targeted ? agent != self : VersionLess(agent, self);
}

}  // namespace kavri::upgrade
