// Child processes: the command runner every change to the host goes
// through (a program and an argument list, never a shell), a recording fake
// for tests, the process's own executable path and detached starts.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kavri::base {

inline constexpr Duration kDefaultCommandTimeout = std::chrono::seconds(5);
// How long the pipe is still read after the child ended (or was killed)
// while something else, a grandchild, keeps it open.
inline constexpr Duration kPipeGrace = std::chrono::milliseconds(500);

struct CommandOptions {
  // Ends the command early (the child's process group is killed).
  Context ctx;
  // Kills the child's process group after this long; zero or less means
  // kDefaultCommandTimeout.
  Duration timeout{0};
  // "NAME=value" entries added to the parent's environment (after
  // "LC_ALL=C"); for a name given more than once the last value wins.
  std::vector<std::string> env;
  // Keep standard error apart (in stderr_output) instead of combining it
  // with standard output.
  bool split_stderr = false;
};

struct CommandResult {
  // Standard output and standard error as one stream, in the order written;
  // kept on failure too (what the child said before it failed or was
  // killed).
  std::string output;
  // Null on exit status 0; else "exit status 2", "signal: killed",
  // `exec: "ip": executable file not found in $PATH`, ...
  Error err;
  // Standard error alone, with CommandOptions::split_stderr.
  std::string stderr_output{};
  bool ok() const { return err.ok(); }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult Run(std::string_view program, const std::vector<std::string>& args,
                            const CommandOptions& opts) = 0;
  CommandResult Run(std::string_view program, const std::vector<std::string>& args) {
    return Run(program, args, CommandOptions{});
  }
};

// Runs real programs. A name without "/" is looked up in the parent's PATH.
// The child gets: the parent's environment plus LC_ALL=C plus the options'
// additions, standard input from /dev/null, standard output and error on
// one pipe, no other descriptor, default signal dispositions and an empty
// signal mask, the soft limit of open files the process started with (see
// RaiseOpenFilesLimit), and a process group of its own, which is killed (SIGKILL) at
// the timeout or when the context ends. The output of a group member that
// outlives the child is read only briefly.
class ExecRunner final : public CommandRunner {
 public:
  // pipe_grace: how long the pipe is still read once the child ended; what
  // the child itself wrote is read however short it is.
  explicit ExecRunner(Duration pipe_grace = kPipeGrace) : pipe_grace_(pipe_grace) {}
  using CommandRunner::Run;
  CommandResult Run(std::string_view program, const std::vector<std::string>& args,
                    const CommandOptions& opts) override;

 private:
  Duration pipe_grace_;
};

// The process-wide real runner.
CommandRunner& DefaultRunner();

// Raises this process's soft limit of open files to its hard limit (a
// daemon that serves many connections) and remembers the limit it
// replaced: every child started here (ExecRunner, StartDetached) gets that
// one back before it runs, as programs expect the usual limit (select()
// fails past 1,024 descriptors). Called at start, before any child is
// started or thread is running; a later call (after a failed exec) raises
// the limit again and keeps the one remembered first.
void RaiseOpenFilesLimit();
// Puts the remembered limit back for the process itself, for a process
// about to replace itself with execve (RaiseOpenFilesLimit again if the
// exec fails). Does nothing when the limit was never raised.
void RestoreOpenFilesLimit();

// A fake runner for tests: records every call and answers from a script.
// Thread-safe.
class RecordingRunner final : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // "program arg1 arg2", for compact assertions.
    std::string Line() const;
  };
  using Responder = std::function<CommandResult(const Call&)>;

  using CommandRunner::Run;
  CommandResult Run(std::string_view program, const std::vector<std::string>& args,
                    const CommandOptions& opts) override;

  // Answers calls whose program and leading arguments are `prefix`
  // ({"ip", "route", "add"}) with output and err. The longest matching
  // prefix wins, and among equal ones the latest. Unmatched calls succeed
  // with no output.
  void On(std::vector<std::string> prefix, std::string output, Error err = {});
  // As On, computing the answer per call.
  void OnCall(std::vector<std::string> prefix, Responder fn);

  std::vector<Call> Calls() const;
  // Call lines in order.
  std::vector<std::string> Lines() const;
  void ClearCalls();

 private:
  struct Rule {
    std::vector<std::string> prefix;
    Responder fn;
  };
  mutable std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
  std::vector<Rule> rules_;  // guarded by mu_
};

// Where a program name resolves: itself when it contains "/", else the
// first executable regular file of that name in the parent's PATH
// (relative PATH entries are skipped). Error as
// `exec: "ip": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view program);

// The running executable (/proc/self/exe), read once and remembered, with a
// trailing " (deleted)" removed: after an upgrade replaced the file, the new
// file at that path is the one to run.
Result<std::string> ExecutablePath();
// The " (deleted)" trimming alone.
std::string TrimDeletedSuffix(std::string_view link_target);

struct DetachedOptions {
  // Additions to the environment, as in CommandOptions (after LC_ALL=C).
  std::vector<std::string> env;
  // Standard output and error go to this descriptor (the caller keeps it
  // and may close it once the call returned) ...
  int output_fd = -1;
  // ... or, without one, are appended to this file (created 0600); with
  // neither: /dev/null.
  std::string output_path;
};

// Starts program in a new session (setsid) with standard input from
// /dev/null, default signal dispositions and an empty mask, and does not
// wait for it: a process that must outlive or survive the restart of its
// parent (an upgrade). Returns its pid; the caller may reap it with
// ReapDetached, or leave it.
Result<pid_t> StartDetached(std::string_view program, const std::vector<std::string>& args,
                            const DetachedOptions& opts = {});
// Reaps a detached child that has ended (never blocks); true when it had.
bool ReapDetached(pid_t pid);

// The environment a child gets: base, then the additions, with the last
// value of each name kept (in the place of its first appearance).
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& additions);

// The text of a child's end from its wait status: null for exit 0, else
// "exit status N", "signal: killed", "signal: segmentation fault (core
// dumped)".
Error WaitStatusError(int status);

}  // namespace kavri::base
