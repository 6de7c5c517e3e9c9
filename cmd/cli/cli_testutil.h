// Test fixtures of the tool: a scripted local API on a Unix socket and the
// built kavri run as a child process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/cli/cli.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/process_testutil.h"
#include "internal/httpx/server.h"

namespace kavri::cli::testing {

// A temporary directory removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavri-cli-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A directory anyone may write (no sticky bit): no name in it is root's,
// whoever runs the test, so root judges an agent listening there as the
// service's or none.
class OpenDir {
 public:
  OpenDir() { EXPECT_EQ(::chmod(dir_.path().c_str(), 0777), 0); }
  std::string Path(std::string_view name) const { return dir_.Path(name); }

 private:
  TempDir dir_;
};

struct Recorded {
  std::string method, path, body, content_type;
  std::string query = {};
  std::string Line() const { return method + " " + path + (body.empty() ? "" : " " + body); }
};

// The agent's local API as a script: replies per "METHOD /path", every
// request recorded. Unscripted routes answer 404 with an error body.
class ScriptedAgent {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Fn = std::function<void(httpx::ServerRequest&, httpx::ResponseWriter&)>;

  ScriptedAgent() : ScriptedAgent("") {}
  // Listening on socket (in a directory of its own when empty).
  explicit ScriptedAgent(const std::string& socket) : socket_(socket.empty() ? dir_.Path("agent.sock") : socket) {
    auto srv = httpx::Server::ListenUnix(
        socket_, [this](httpx::ServerRequest& req, httpx::ResponseWriter& w) { Serve(req, w); });
    EXPECT_TRUE(srv.has_value()) << srv.error().text();
    if (srv) server_ = std::move(*srv);
  }
  ~ScriptedAgent() {
    if (server_) server_->Close();
  }

  const std::string& socket() const { return socket_; }

  void On(const std::string& route, int status, std::string body) {
    On(route, [status, body = std::move(body)](httpx::ServerRequest&, httpx::ResponseWriter& w) {
      if (!body.empty()) w.header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      w.Write(body);
    });
  }
  void On(const std::string& route, Fn fn) {
    std::lock_guard lock(mu_);
    routes_[route] = std::move(fn);
  }

  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const Recorded& r : Requests()) out.push_back(r.Line());
    return out;
  }

 private:
  void Serve(httpx::ServerRequest& req, httpx::ResponseWriter& w) {
    Fn fn;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({req.method, req.path, req.body, req.headers.Get("Content-Type"), req.raw_query});
      auto it = routes_.find(req.method + " " + req.path);
      if (it != routes_.end()) fn = it->second;
    }
    if (!fn) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(404);
      w.Write(R"({"code":"not_found","message":"no such route"})");
      return;
    }
    fn(req, w);
  }

  TempDir dir_;
  std::string socket_;
  std::unique_ptr<httpx::Server> server_;
  mutable std::mutex mu_;
  std::map<std::string, Fn> routes_;
  std::vector<Recorded> requests_;
};

// A pipe holding text, closed for writing: standard input that ends.
class Input {
 public:
  explicit Input(const std::string& text) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(p[1]);
    fd_ = p[0];
  }
  ~Input() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A prompter with scripted answers that records its prompts.
class ScriptedPrompter : public Prompter {
 public:
  explicit ScriptedPrompter(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  base::Result<std::string> ReadLine(const std::string& prompt) override { return Next(prompt); }
  base::Result<std::string> ReadPassword(const std::string& prompt) override { return Next("(secret)" + prompt); }
  std::vector<std::string> prompts;

 private:
  base::Result<std::string> Next(const std::string& prompt) {
    prompts.push_back(prompt);
    if (answers_.empty()) return base::Failf("no answer");
    std::string a = answers_.front();
    answers_.erase(answers_.begin());
    return a;
  }
  std::vector<std::string> answers_;
};

// The outcome of one command.
struct Outcome {
  std::string out, err;
  int code = -1;
};

// Runs Main in this process with its output captured, without signal
// handling and with standard input not a terminal.
inline Outcome RunMain(const std::vector<std::string>& args, std::function<base::Time()> now = nullptr, int in = -1,
                       bool terminal = false) {
  Outcome o;
  Env env;
  env.out = StringWriter(&o.out);
  env.err = StringWriter(&o.err);
  env.in = in;
  env.isTerminal = [terminal] { return terminal; };
  env.signals = false;
  env.now = std::move(now);
  o.code = Main(args, std::move(env));
  return o;
}

// The built kavri as a child process, with pipes for its standard output
// and standard error and the given standard input.
class Child {
 public:
  Child(const std::vector<std::string>& args, int stdin_fd, const std::vector<std::string>& env_add = {},
        int stderr_fd = -1) {
    // Everything the child needs is prepared before fork: the test process
    // has other threads.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; e++) env_strings.emplace_back(*e);
    for (const std::string& e : env_add) env_strings.push_back(e);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(KAVRI_CLI_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2], err[2] = {-1, -1};
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    if (stderr_fd < 0) {
      EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(stdin_fd, 0);
      ::dup2(out[1], 1);
      ::dup2(stderr_fd >= 0 ? stderr_fd : err[1], 2);
      if (stdin_fd >= 0 && ::isatty(0)) {
        ::setsid();
        ::ioctl(0, TIOCSCTTY, 0);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the forked child has one thread
      ::execve(KAVRI_CLI_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
    if (err[1] >= 0) ::close(err[1]);
    err_fd_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  pid_t pid() const { return pid_; }

  // Reads standard output (or standard error) until it holds `want` (or
  // ends, or 20 s pass).
  bool WaitForOutput(const std::string& want) { return WaitFor(out_fd_, o_.out, want); }
  bool WaitForStderr(const std::string& want) { return WaitFor(err_fd_, o_.err, want); }

  // Reads both pipes to their end and reaps the child.
  Outcome Wait() {
    while (ReadSome(out_fd_, o_.out)) {
    }
    while (err_fd_ >= 0 && ReadSome(err_fd_, o_.err)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    o_.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o_;
  }

 private:
  static bool WaitFor(int fd, std::string& into, const std::string& want) {
    while (into.find(want) == std::string::npos) {
      if (!ReadSome(fd, into)) return false;
    }
    return true;
  }
  static bool ReadSome(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = false;
  Outcome o_;
};

// A systemctl for the front of a test's PATH, written into dir/bin (which is
// returned): it appends its arguments to dir/calls, says the agent's unit is
// loaded, and gives the agent's MainPID as 100 until "restart kavri-agent"
// and as 200 after it. `more_cases` adds arms to its `case "$*"`.
inline std::string WriteRestartingSystemctl(const TempDir& dir, const std::string& more_cases = "") {
  std::string bin = dir.Path("bin");
  EXPECT_TRUE(base::MkdirAll(bin, 0755));
  const std::string marker = dir.Path("restarted");
  EXPECT_TRUE(base::WriteFileAtomic(bin + "/systemctl",
                                    "#!/bin/sh\n"
                                    "echo \"$*\" >> " +
                                        dir.Path("calls") +
                                        "\n"
                                        "case \"$*\" in\n"
                                        "  'show -p LoadState --value kavri-agent') echo loaded ;;\n"
                                        "  'show -p MainPID --value kavri-agent')\n"
                                        "    if [ -e " +
                                        marker +
                                        " ]; then echo 200; else echo 100; fi ;;\n"
                                        "  'restart kavri-agent') touch " +
                                        marker + " ;;\n" + more_cases + "esac\n",
                                    0755));
  return bin;
}

// The first lines of a script for RunInMountNamespace that puts a tmpfs over
// /var/lib, /var/run (and so /run) and /run/systemd: the host's agent state,
// upgrade lock and systemd runtime files stay out of reach.
inline constexpr const char* kAgentDirsOnTmpfs =
    "mount -t tmpfs tmpfs /var/lib\n"
    "mount -t tmpfs tmpfs /var/run\n"
    "mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd\n";

// Runs `script` with sh -e as root in a mount namespace of its own, its
// mounts private, so that what it mounts goes away with it. Empty where
// this host refuses the namespace (the caller skips).
inline std::optional<base::CommandResult> RunInMountNamespace(const std::string& script, base::Duration timeout) {
  base::CommandOptions opts;
  opts.timeout = timeout;
  base::CommandResult r =
      base::DefaultRunner().Run("unshare", {"-m", "sh", "-c", "set -e\nmount --make-rprivate /\n" + script}, opts);
  if (!r.ok() && r.output.find("unshare failed") != std::string::npos) return std::nullopt;
  return r;
}

using base::testutil::InChild;

}  // namespace kavri::cli::testing
