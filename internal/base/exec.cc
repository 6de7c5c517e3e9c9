#include "internal/base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "internal/base/fd.h"
#include "internal/base/file.h"

extern char** environ;

namespace kavri::base {

namespace {

std::string Str(std::string_view s) { return std::string(s); }

std::vector<std::string> ParentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string_view EnvName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The soft limit of open files that RaiseOpenFilesLimit replaced; a child
// gets it back. Written once at start, before any child is started.
struct childFileLimit {
  std::atomic<bool> set{false};
  rlimit limit{};
};
childFileLimit& fileLimit() {
  static childFileLimit l;
  return l;
}

// How a child starts: its own process group or its own session.
enum class Detach { kGroup, kSession };

// Everything the child does between the fork and the exec, prepared by
// the parent: the child shares the parent's memory until it execs, so it
// only makes system calls (no allocation, no lock).
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int fds[3];  // becomes 0, 1, 2
  Detach detach;
  bool restoreLimit;
  rlimit limit;
  int errFd;  // the exec's failure (its errno) is written here
};

// Marks (or, without CLOSE_RANGE_CLOEXEC, closes) every descriptor from
// `from` on, except keep, which is close-on-exec already.
void CloseFromOnExec(int from, int keep) {
  if (::close_range(static_cast<unsigned>(from), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  (void)::close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1), 0);
  (void)::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
}

[[noreturn]] void RunChild(const ChildPlan& p) noexcept {
  // Every disposition default before any signal is let in: a handler of
  // the parent must never run here, on the parent's memory. A daemon that
  // ignores SIGPIPE or blocks SIGTERM would pass that on, too.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  bool ok = p.detach == Detach::kGroup ? ::setpgid(0, 0) == 0 : ::setsid() >= 0;
  for (int i = 0; ok && i < 3; ++i) {
    ok = p.fds[i] == i ? ::fcntl(i, F_SETFD, 0) == 0 : ::dup2(p.fds[i], i) == i;
  }
  // Descriptors of libraries that forgot close-on-exec stay with us too.
  if (ok) CloseFromOnExec(3, p.errFd);
  // The process may run with a raised limit of open files; its children
  // get the one it was started with.
  if (ok && p.restoreLimit) ok = ::setrlimit(RLIMIT_NOFILE, &p.limit) == 0;
  if (ok) ::execve(p.path, p.argv, p.envp);
  const int err = errno;
  (void)!::write(p.errFd, &err, sizeof err);
  ::_exit(127);
}

// vfork: the parent waits while the child execs, and its memory is not
// copied (a large daemon forks as fast as a small one).
pid_t ForkExec(const ChildPlan& plan) {
  pid_t pid = ::vfork();
  if (pid == 0) RunChild(plan);
  return pid;
}

// Spawns path with argv and the merged environment; stdin from stdin_fd,
// stdout onto out_fd and stderr onto err_fd; every other descriptor closed.
Result<pid_t> Spawn(const std::string& path, std::string_view program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env_additions, int stdin_fd, int out_fd, int err_fd,
                    Detach detach) {
  std::vector<std::string> argv_s;
  argv_s.emplace_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> add = {"LC_ALL=C"};
  add.insert(add.end(), env_additions.begin(), env_additions.end());
  std::vector<std::string> env_s = MergeEnv(ParentEnv(), add);
  auto argv = CStrings(argv_s);
  auto envp = CStrings(env_s);

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Fail(SyscallError("pipe2", errno));
  UniqueFd errRd(errPipe[0]), errWr(errPipe[1]);
  // Never one of the standard descriptors the child puts in place.
  if (errWr.get() < 3) {
    errWr = UniqueFd(::fcntl(errWr.get(), F_DUPFD_CLOEXEC, 3));
    if (!errWr.valid()) return Fail(SyscallError("fcntl", errno));
  }
  ChildPlan plan{path.c_str(), argv.data(), envp.data(), {stdin_fd, out_fd, err_fd}, detach, false, {}, errWr.get()};
  if (fileLimit().set.load()) {
    plan.restoreLimit = true;
    plan.limit = fileLimit().limit;
  }
  // No signal reaches this thread until the child has its own dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ForkExec(plan);
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errWr.reset();
  if (pid < 0) return Fail(Errorf("fork/exec {}: {}", path, ErrnoText(forkErr)));
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errRd.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Errorf("fork/exec {}: {}", path, ErrnoText(childErr)));
  }
  return pid;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Reads what is available from fd into out; false at end of file or error.
bool Drain(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

int WaitPid(pid_t pid, int options) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, options);
    if (r == pid) return status;
    if (r == 0) return -1;  // still running (WNOHANG)
    if (errno != EINTR) return -2;
  }
}

std::string SignalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (!d) return fmt::format("signal {}", sig);
  std::string s = d;
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

}  // namespace

std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& additions) {
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> at;
  auto put = [&](const std::string& entry) {
    auto name = EnvName(entry);
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = entry;
    } else {
      at.emplace(std::string(name), out.size());
      out.push_back(entry);
    }
  };
  for (const auto& e : base) put(e);
  for (const auto& e : additions) put(e);
  return out;
}

Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? Error() : Errorf("exit status {}", code);
  }
  if (WIFSIGNALED(status)) {
    std::string t = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) t += " (core dumped)";
    return Error::New(t);
  }
  return Errorf("exit status {}", status);
}

Result<std::string> LookPath(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return Str(program);
  if (!program.empty()) {
    const char* path = ::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (true) {
      auto colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      // An empty or relative entry would run whatever the current
      // directory holds: skipped.
      if (!dir.empty() && dir[0] == '/') {
        std::string candidate = Str(dir) + "/" + Str(program);
        if (IsExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Fail(Errorf("exec: \"{}\": executable file not found in $PATH", program));
}

CommandResult ExecRunner::Run(std::string_view program, const std::vector<std::string>& args,
                              const CommandOptions& opts) {
  CommandResult res;
  auto path = LookPath(program);
  if (!path) {
    res.err = path.error();
    return res;
  }
  // One pipe for both streams, or one each when asked to keep them apart.
  struct Stream {
    UniqueFd rd, wr;
    std::string* into;
    bool open = true;
  };
  std::vector<Stream> streams;
  for (std::string* into : opts.split_stderr ? std::vector<std::string*>{&res.output, &res.stderr_output}
                                             : std::vector<std::string*>{&res.output}) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      res.err = SyscallError("pipe2", errno);
      return res;
    }
    streams.push_back(Stream{UniqueFd(p[0]), UniqueFd(p[1]), into});
  }
  auto devnull = OpenFile("/dev/null", O_RDONLY);
  if (!devnull) {
    res.err = devnull.error();
    return res;
  }
  const int err_fd = streams.back().wr.get();
  auto pid = Spawn(*path, program, args, opts.env, devnull->get(), streams.front().wr.get(), err_fd, Detach::kGroup);
  devnull->reset();
  for (auto& st : streams) {
    st.wr.reset();
    ::fcntl(st.rd.get(), F_SETFL, O_NONBLOCK);
  }
  if (!pid) {
    res.err = pid.error();
    return res;
  }
  UniqueFd pidfd(PidfdOpen(*pid));

  const Duration timeout = opts.timeout > Duration::zero() ? opts.timeout : kDefaultCommandTimeout;
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  const int ctx_fd = opts.ctx.Fd();
  bool exited = false;
  bool killed = false;
  int status = 0;
  std::optional<SteadyTime> grace_end;  // set once the child is gone
  auto any_open = [&] { return std::any_of(streams.begin(), streams.end(), [](const Stream& st) { return st.open; }); };

  for (;;) {
    if (!exited) {
      int st = WaitPid(*pid, WNOHANG);
      if (st >= 0) {
        exited = true;
        status = st;
      } else if (st == -2) {
        // Someone else reaped it (SIGCHLD ignored): the status is lost.
        res.err = SyscallError("wait", errno);
        exited = true;
      }
    }
    if (exited && !grace_end) grace_end = std::chrono::steady_clock::now() + pipe_grace_;
    if (exited && !any_open()) break;
    auto now = std::chrono::steady_clock::now();
    if (grace_end && now >= *grace_end) break;
    if (!exited && !killed && (now >= deadline || opts.ctx.Done())) {
      ::kill(-*pid, SIGKILL);  // the whole group: grandchildren too
      killed = true;
      continue;
    }
    pollfd fds[4];
    Stream* polled[4] = {};
    nfds_t n = 0;
    for (auto& st : streams) {
      if (!st.open) continue;
      polled[n] = &st;
      fds[n++] = {st.rd.get(), POLLIN, 0};
    }
    if (!exited && pidfd.valid()) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (!killed && !exited) fds[n++] = {ctx_fd, POLLIN, 0};
    SteadyTime until = grace_end ? *grace_end : (killed ? now + std::chrono::milliseconds(20) : deadline);
    // Without a pidfd the child's end is noticed by polling waitpid.
    if (!pidfd.valid() && !exited) until = std::min(until, now + std::chrono::milliseconds(20));
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int r = ::poll(fds, n, static_cast<int>(std::max<int64_t>(0, ms)));
    if (r < 0 && errno != EINTR) break;
    for (nfds_t i = 0; r > 0 && i < n; ++i) {
      if (polled[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        polled[i]->open = Drain(polled[i]->rd.get(), *polled[i]->into);
      }
    }
  }
  // What the child wrote before it ended is in the pipe already: a thread
  // that was not scheduled until the grace ran out still reads it (the
  // pipes do not block).
  for (auto& st : streams) {
    if (st.open) st.open = Drain(st.rd.get(), *st.into);
  }
  if (!exited) {
    // The pipe stayed open past the grace or poll failed: make sure the
    // child is gone before reaping it.
    ::kill(-*pid, SIGKILL);
    status = WaitPid(*pid, 0);
  }
  if (!res.err) res.err = status < 0 ? SyscallError("wait", ECHILD) : WaitStatusError(status);
  return res;
}

void RaiseOpenFilesLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  const rlimit original = rl;
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (!fileLimit().set.load()) {
    fileLimit().limit = original;
    fileLimit().set = true;
  }
}

void RestoreOpenFilesLimit() {
  if (fileLimit().set.load()) (void)::setrlimit(RLIMIT_NOFILE, &fileLimit().limit);
}

CommandRunner& DefaultRunner() {
  static ExecRunner* r = new ExecRunner();  // lives for the process
  return *r;
}

// RecordingRunner

std::string RecordingRunner::Call::Line() const {
  std::string s = program;
  for (const auto& a : args) {
    s.push_back(' ');
    s += a;
  }
  return s;
}

CommandResult RecordingRunner::Run(std::string_view program, const std::vector<std::string>& args,
                                   const CommandOptions& opts) {
  Call call{Str(program), args, opts.env};
  Responder fn;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(call);
    size_t best_len = 0;
    for (const auto& rule : rules_) {
      const auto& p = rule.prefix;
      if (p.empty() || p.size() > args.size() + 1 || p[0] != program) continue;
      if (!std::equal(p.begin() + 1, p.end(), args.begin())) continue;
      if (p.size() >= best_len) {
        best_len = p.size();
        fn = rule.fn;
      }
    }
  }
  if (!fn) return {};
  return fn(call);
}

void RecordingRunner::On(std::vector<std::string> prefix, std::string output, Error err) {
  OnCall(std::move(prefix), [output = std::move(output), err = std::move(err)](const Call&) {
    return CommandResult{output, err};
  });
}

void RecordingRunner::OnCall(std::vector<std::string> prefix, Responder fn) {
  std::lock_guard lk(mu_);
  rules_.push_back(Rule{std::move(prefix), std::move(fn)});
}

std::vector<RecordingRunner::Call> RecordingRunner::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> RecordingRunner::Lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(calls_.size());
  for (const auto& c : calls_) out.push_back(c.Line());
  return out;
}

void RecordingRunner::ClearCalls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

// Executable path and detached starts

std::string TrimDeletedSuffix(std::string_view link_target) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link_target.ends_with(kDeleted)) link_target.remove_suffix(kDeleted.size());
  return Str(link_target);
}

Result<std::string> ExecutablePath() {
  static const Result<std::string> path = []() -> Result<std::string> {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
    buf.resize(static_cast<size_t>(n));
    return TrimDeletedSuffix(buf);
  }();
  return path;
}

Result<pid_t> StartDetached(std::string_view program, const std::vector<std::string>& args,
                            const DetachedOptions& opts) {
  auto path = LookPath(program);
  if (!path) return Fail(path.error());
  auto devnull = OpenFile("/dev/null", O_RDWR);
  if (!devnull) return Fail(devnull.error());
  UniqueFd opened;
  int out = devnull->get();
  if (opts.output_fd >= 0) {
    out = opts.output_fd;
  } else if (!opts.output_path.empty()) {
    auto f = OpenFile(opts.output_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!f) return Fail(f.error());
    opened = std::move(*f);
    out = opened.get();
  }
  return Spawn(*path, program, args, opts.env, devnull->get(), out, out, Detach::kSession);
}

bool ReapDetached(pid_t pid) { return WaitPid(pid, WNOHANG) >= 0; }

}  // namespace kavri::base
