// The agent binary itself: the command line's exits without root or
// network, and, as root in a namespace of its own, a whole run against the
// dev coordination server.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <regex>

#include "internal/base/exec.h"
#include "internal/base/netns_testutil.h"
#include "internal/httpx/client.h"
#include "tools/devserver/relay.h"
#include "tools/devserver/server.h"

namespace kavri::agentmain {
namespace {

using namespace std::chrono_literals;

// The agent's own runs that end at start-up: bounded only against a hang,
// since a start under a sanitizer on a busy machine takes seconds.
base::CommandResult RunCmd(const std::vector<std::string>& argv, base::Duration bound = std::chrono::seconds(120)) {
  return base::testutil::RunCmd(argv, bound);
}

struct TempDir {
  TempDir() {
    std::string t = "/tmp/h35agent.XXXXXX";
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Path(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

std::vector<std::string> Agent(std::vector<std::string> args) {
  args.insert(args.begin(), KAVRI_AGENT_BINARY);
  return args;
}

// Paths under dir for everything the agent could create.
std::vector<std::string> Paths(const TempDir& d) {
  return {"--socket",   d.Path("run/agent.sock"), "--state-file",   d.Path("state/state.json"),
          "--log-file", d.Path("logs/agent.log"), "--metrics-addr="};
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool Empty(const std::string& dir) { return std::filesystem::is_empty(dir); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitFor(const std::function<bool()>& cond, base::Duration limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The exit status of pid once it ended within limit; -1 otherwise.
int WaitExit(pid_t pid, base::Duration limit) {
  int status = 0;
  bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A program started in the background, its output appended to out; it is
// stopped (by pid) when the guard ends, unless the test set pid to -1.
struct Background {
  pid_t pid = -1;
  Background(const std::string& exe, const std::vector<std::string>& args, const std::string& out) {
    base::DetachedOptions opts;
    opts.output_path = out;
    auto started = base::StartDetached(exe, args, opts);
    EXPECT_TRUE(started.has_value()) << started.error().text();
    if (started) pid = *started;
  }
  ~Background() { base::testutil::StopProcess(&pid); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
};

bool HasPeersPoll(const devserver::Server& coord) {
  for (const auto& r : coord.Requests())
    if (r.method == "GET" && r.path == "/v1/peers") return true;
  return false;
}

TEST(AgentCommandLineTest, ExitsWithoutRootOrNetwork) {
  struct Case {
    std::vector<std::string> args;
    std::string err;   // "" for exit 0
    std::string want;  // in the output
  };
  const std::vector<Case> cases = {
      {{"--mtu", "575"}, "exit status 1", "agent: --mtu 575 out of range (valid: 576-1420, or 0 for the default)\n"},
      {{"--no-such-flag"}, "exit status 2", "flag provided but not defined: -no-such-flag"},
      {{"-h"}, "", "(default 1m0s)"},
      {{"-coord", " , "}, "exit status 1", "agent: no coordination server URL in --coord\n"},
      {{"--enroll-once"}, "exit status 1", "agent: --enroll-once requires --auth-key\n"},
  };
  for (const auto& c : cases) {
    TempDir d;
    auto r = RunCmd(Agent(Concat(c.args, Paths(d))));
    EXPECT_EQ(r.err.ok() ? "" : r.err.text(), c.err) << c.args[0] << "\n" << r.output;
    EXPECT_NE(r.output.find(c.want), std::string::npos) << c.args[0] << "\n" << r.output;
    // Nothing was made: no lock, log, state or socket.
    EXPECT_TRUE(Empty(d.path)) << c.args[0];
  }
  // The usage is sorted by name.
  auto help = RunCmd(Agent({"-h"}));
  EXPECT_LT(help.output.find("  -accept-routes"), help.output.find("  -coord "));
  EXPECT_LT(help.output.find("  -coord "), help.output.find("  -wg-fresh-window"));
}

// Runs the agent as the service manager starts it: standard output and
// error a stream socket that JOURNAL_STREAM names. What the journal's end
// received by the agent's exit (the agent is killed after 60 s).
std::string RunUnderJournal(const std::vector<std::string>& argv) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "socketpair failed";
  struct stat st {};
  (void)::fstat(sv[0], &st);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("JOURNAL_STREAM=")) env.emplace_back(*e);
  }
  env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  std::vector<char*> cargv;
  std::vector<char*> cenv;
  cargv.reserve(argv.size() + 1);
  cenv.reserve(env.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(sv[0], 1) < 0 || ::dup2(sv[0], 2) < 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(sv[0]);
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{sv[1], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      if (pid > 0) ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(sv[1], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(sv[1]);
  if (pid > 0) (void)::waitpid(pid, nullptr, 0);
  return got;
}

// Under the service manager a start-up failure is an error in the journal:
// the failure's line carries "<3>" (the journal reads it as the line's
// priority); the usage after a flag error and the help carry none.
TEST(AgentCommandLineTest, StartUpFailuresReachTheJournalAsErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // in what the journal received
    size_t errors;     // lines at error priority
  };
  const std::vector<Case> cases = {
      {{"-magic-dsn"}, "<3>flag provided but not defined: -magic-dsn\nUsage of kavri-agent:\n", 1},
      {{"--mtu", "575"}, "<3>agent: --mtu 575 out of range (valid: 576-1420, or 0 for the default)\n", 1},
      {{"-coord", " , "}, "<3>agent: no coordination server URL in --coord\n", 1},
      {{"-h"}, "Usage of kavri-agent:\n", 0},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string got = RunUnderJournal(Agent(Concat(c.args, Paths(d))));
    EXPECT_NE(got.find(c.want), std::string::npos) << c.args[0] << "\n" << got;
    size_t errors = 0;
    for (size_t at = got.find("<3>"); at != std::string::npos; at = got.find("<3>", at + 1)) errors++;
    EXPECT_EQ(errors, c.errors) << c.args[0] << "\n" << got;
  }
}

// The installer's check before it stops a running agent: the self-check
// refuses what the start refuses, in the start's words and with its exit
// status, and makes nothing on the way; flags the start takes pass it.
// The install check examines the executable KAVRI_SELFCHECK_EXE names.
TEST(AgentCommandLineTest, SelfcheckRefusesWhatTheStartRefuses) {
  TempDir place;  // where the agent will live: the tool beside it
  { std::ofstream(place.Path("kavri")) << "#!/bin/sh\n"; }
  std::filesystem::permissions(place.Path("kavri"), std::filesystem::perms::owner_all);
  const std::string placed = "KAVRI_SELFCHECK_EXE=" + place.Path("kavri-agent");
  auto selfcheck = [&](const std::vector<std::string>& args, const TempDir& d) {
    return RunCmd(Concat({"env", placed, KAVRI_AGENT_BINARY, "-selfcheck"}, Concat(args, Paths(d))));
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string want;
  };
  const std::vector<Case> refused = {
      {{"--mtu=70000"}, "exit status 1", "agent: --mtu 70000 out of range (valid: 576-1420, or 0 for the default)\n"},
      {{"--mtu", "575"}, "exit status 1", "agent: --mtu 575 out of range"},
      {{"-coord", " , "}, "exit status 1", "agent: no coordination server URL in --coord\n"},
      {{"--enroll-once"}, "exit status 1", "agent: --enroll-once requires --auth-key\n"},
      {{"--quality-reroute", "Enforce"},
       "exit status 1",
       "agent: invalid --quality-reroute \"Enforce\": want off|measure|enforce\n"},
      {{"--magic-dsn"}, "exit status 2", "flag provided but not defined: -magic-dsn\n"},
      {{"--listen-port=high"}, "exit status 2", "invalid value \"high\" for flag -listen-port"},
      {{"--fallback-interval=2"}, "exit status 2", "invalid value \"2\" for flag -fallback-interval"},
      {{"--real-tun=maybe"}, "exit status 2", "invalid boolean value \"maybe\" for -real-tun"},
  };
  for (const auto& c : refused) {
    TempDir d;
    auto r = selfcheck(c.args, d);
    EXPECT_EQ(r.err.ok() ? "" : r.err.text(), c.err) << c.args[0] << "\n" << r.output;
    EXPECT_NE(r.output.find(c.want), std::string::npos) << c.args[0] << "\n" << r.output;
    EXPECT_EQ(r.output.find("升级合规自检通过"), std::string::npos) << c.args[0] << "\n" << r.output;
    EXPECT_TRUE(Empty(d.path)) << c.args[0];
    // The start refuses them alike (it gets further for the link tuning,
    // which it reads after the lock).
    TempDir started;
    auto s = RunCmd(Agent(Concat(Concat(c.args, Paths(started)), {"--no-state"})));
    EXPECT_EQ(s.err.ok() ? "" : s.err.text(), c.err) << c.args[0] << "\n" << s.output;
    EXPECT_NE(s.output.find(c.want), std::string::npos) << c.args[0] << "\n" << s.output;
  }

  // Flags the start takes: the install check of the place decides.
  const std::vector<std::string> good = {"--mtu=1420", "--coord=http://a,http://b", "--quality-reroute=measure",
                                         "--real-tun", "--auto-up"};
  TempDir d;
  auto ok = selfcheck(good, d);
  EXPECT_TRUE(ok.ok()) << ok.output;
  EXPECT_NE(ok.output.find("agent: 升级合规自检通过"), std::string::npos) << ok.output;
  EXPECT_TRUE(Empty(d.path));
  std::filesystem::remove(place.Path("kavri"));
  auto missing = selfcheck(good, d);
  EXPECT_EQ(missing.err.ok() ? "" : missing.err.text(), "exit status 3") << missing.output;
  EXPECT_NE(missing.output.find("  ✗ missing: CLI 路径 " + place.Path("kavri")), std::string::npos) << missing.output;
  EXPECT_TRUE(Empty(d.path));
}

TEST(AgentCommandLineTest, InvalidQualityRerouteEndsStartUp) {
  TempDir d;
  auto r = RunCmd(Agent(Concat({"--quality-reroute", "Enforce", "--no-state", "--log-file="},
                               {"--socket", d.Path("agent.sock"), "--metrics-addr="})));
  EXPECT_EQ(r.err.ok() ? "" : r.err.text(), "exit status 1") << r.output;
  EXPECT_NE(r.output.find("agent: invalid --quality-reroute \"Enforce\": want off|measure|enforce\n"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(d.Path("agent.sock")));
}

// A file that is not a socket at the local API path is never removed.
TEST(AgentCommandLineTest, RefusesToReplaceAFileAtTheSocketPath) {
  TempDir d;
  { std::ofstream(d.Path("agent.sock")) << "keep"; }
  auto r = RunCmd(Agent({"--no-state", "--log-file=", "--metrics-addr=", "--socket", d.Path("agent.sock")}));
  EXPECT_EQ(r.err.ok() ? "" : r.err.text(), "exit status 1") << r.output;
  EXPECT_NE(r.output.find("listen local API " + d.Path("agent.sock")), std::string::npos) << r.output;
  std::ifstream in(d.Path("agent.sock"));
  std::string body;
  in >> body;
  EXPECT_EQ(body, "keep");
}

// Shuts down, through a copy of the descriptor taken from the running
// process, its listening Unix socket bound to path; false when there is
// none or the process's descriptors cannot be copied.
bool ShutDownListenerOf(pid_t pid, const std::string& path) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  bool hit = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(e.path().filename().string()), 0));
    if (fd < 0) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_un sun{};
    socklen_t sl = sizeof sun;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sun), &sl) == 0 && sun.sun_family == AF_UNIX &&
        path == sun.sun_path && ::shutdown(fd, SHUT_RDWR) == 0)
      hit = true;
    ::close(fd);
  }
  ::close(pidfd);
  return hit;
}

// When the local API stops serving with an error, the agent stops as it
// does for a signal and exits 1 with the server's error.
TEST(AgentLocalAPITest, AServingFailureShutsDownGracefullyAndExitsOne) {
  TempDir d;
  auto store = std::make_shared<devserver::Store>();
  auto coord = devserver::Server::Start(store, devserver::Options{}).value();
  const std::string sock = d.Path("agent.sock");
  const std::string out = d.Path("out.log");
  Background agent(
      KAVRI_AGENT_BINARY,
      {"--no-state", "--log-file=", "--metrics-addr=", "--stun=", "--coord", coord->URL(), "--socket", sock}, out);
  ASSERT_GT(agent.pid, 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("agent: local API listening on " + sock) != std::string::npos; }))
      << ReadFile(out);
  if (!ShutDownListenerOf(agent.pid, sock)) GTEST_SKIP() << "cannot reach the agent's descriptors (pidfd_getfd)";
  EXPECT_EQ(WaitExit(agent.pid, 30s), 1) << ReadFile(out);
  agent.pid = -1;
  const std::string text = ReadFile(out);
  EXPECT_NE(text.find("agent: shutdown teardown complete"), std::string::npos) << text;
  EXPECT_NE(text.find("\nagent: serve unix " + sock + ": the listening socket was shut down\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("agent: shutdown signal received"), std::string::npos) << text;
  EXPECT_EQ(text.find("agent: stopped cleanly"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(sock));
}

// The managed log at log with its archived files in dir (a new image
// rolls the file over at start).
std::string LogWithArchives(const std::string& dir, const std::string& log) {
  std::string all;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string().starts_with("agent") && e.path() != log)
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) all += ReadFile(f);
  return all + ReadFile(log);
}

// One agent in a namespace of its own (real tunnel, no STUN, temporary
// paths) and the dev server inside the same namespace.
struct Road {
  base::testutil::VethPair net;
  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> coord;
  std::string ns, dir, sock, log;
  pid_t pid = -1;
  std::shared_ptr<httpx::Client> api;

  ~Road() { base::testutil::StopProcess(&pid); }

  void Start() {
    ASSERT_NO_FATAL_FAILURE(net.Make("h35r"));
    ns = net.ns_a;
    ASSERT_TRUE(store->Register("a@x.test", "password-0001").has_value());
    base::testutil::InNetns(ns, [&] {
      devserver::Options opts;
      opts.longPoll = 2s;
      auto s = devserver::Server::Start(store, opts);
      ASSERT_TRUE(s.has_value()) << s.error().text();
      coord = std::move(*s);
    });
    ASSERT_NE(coord, nullptr);
    dir = net.dir;
    sock = dir + "/run/agent.sock";
    log = dir + "/agent.log";
    const std::vector<std::string> args = {KAVRI_AGENT_BINARY, "--real-tun",
                                           "--stun=",          "--listen-port=0",
                                           "--coord",          coord->URL(),
                                           "--socket",         sock,
                                           "--state-file",     dir + "/state/state.json",
                                           "--log-file",       log,
                                           "--metrics-addr",   "127.0.0.1:9092"};
    pid = base::testutil::StartInNetns(ns, args, {}, dir + "/out.log");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return Log().find("agent: local API listening on " + sock) != std::string::npos; }))
        << Log() << ReadFile(dir + "/out.log");
    httpx::ClientOptions co;
    co.unix_socket = sock;
    co.use_proxy = false;
    co.timeout = 30s;
    api = httpx::Client::New(co).value();
  }

  std::string Log() const { return LogWithArchives(dir, log); }

  // The status of a POST to the local API; 0 when it failed.
  int Post(const std::string& path, const std::string& body) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s).first;
    auto r = api->Do(ctx, httpx::Request::Json("POST", "http://local" + path, body));
    if (!r) {
      ADD_FAILURE() << path << ": " << r.error().text();
      return 0;
    }
    int status = r->status();
    (void)r->ReadAll();
    r->Close();
    return status;
  }

  bool TunUp() const {
    auto link = RunCmd({"ip", "-n", ns, "link", "show", "utun"});
    return link.ok() && link.output.find(",UP") != std::string::npos;
  }
};

TEST(AgentRoadRootTest, ForegroundRunAgainstTheDevServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Road r;
  ASSERT_NO_FATAL_FAILURE(r.Start());
  struct stat st {};
  ASSERT_EQ(::stat(r.sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(HasPeersPoll(*r.coord)) << "no peer-list poll before login and up";

  ASSERT_EQ(r.Post("/v0/login", R"({"email":"a@x.test","password":"password-0001"})"), 200);
  EXPECT_FALSE(HasPeersPoll(*r.coord)) << "no peer-list poll before up";
  ASSERT_EQ(r.Post("/v0/up", "{}") / 100, 2);

  EXPECT_TRUE(WaitFor([&] { return HasPeersPoll(*r.coord); })) << "the peer list is polled once up";
  EXPECT_TRUE(r.TunUp());
  auto metrics = RunCmd({"ip", "netns", "exec", r.ns, "curl", "-sf", "http://127.0.0.1:9092/metrics"});
  EXPECT_TRUE(metrics.ok()) << metrics.output;
  EXPECT_FALSE(metrics.output.empty());

  // A second daemon on the same socket is refused.
  auto second = RunCmd({"ip", "netns", "exec", r.ns, KAVRI_AGENT_BINARY, "--socket", r.sock, "--state-file",
                        r.dir + "/state2/state.json", "--log-file=", "--metrics-addr="},
                       20s);
  EXPECT_EQ(second.err.ok() ? "" : second.err.text(), "exit status 1") << second.output;
  EXPECT_NE(second.output.find("another kavri-agent already holds " + r.sock + ".lock; refusing to start"),
            std::string::npos)
      << second.output;

  ASSERT_EQ(kill(r.pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(r.pid, 30s), 0) << r.Log();
  r.pid = -1;
  EXPECT_NE(r.Log().find("agent: stopped cleanly"), std::string::npos) << r.Log();
  EXPECT_FALSE(RunCmd({"ip", "-n", r.ns, "link", "show", "utun"}).ok()) << "the tunnel interface is gone";
  EXPECT_FALSE(std::filesystem::exists(r.sock));
}

// What the process's descriptors point at: "socket:[N]", "/dev/net/tun",
// paths.
std::vector<std::string> FdTargets(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto t = std::filesystem::read_symlink(e.path(), ec);
    if (!ec) out.push_back(t.string());
  }
  return out;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

TEST(AgentRoadRootTest, ReexecKeepsThePidAndLeavesNoOldDescriptors) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Road r;
  ASSERT_NO_FATAL_FAILURE(r.Start());
  ASSERT_EQ(r.Post("/v0/login", R"({"email":"a@x.test","password":"password-0001"})"), 200);
  ASSERT_EQ(r.Post("/v0/up", "{}") / 100, 2);
  ASSERT_TRUE(WaitFor([&] { return r.TunUp(); }));
  const auto before = FdTargets(r.pid);

  ASSERT_EQ(r.Post("/v0/reexec", "{}") / 100, 2);
  ASSERT_TRUE(WaitFor([&] { return Count(r.Log(), "agent: local API listening on") == 2; }, 30s)) << r.Log();
  ASSERT_TRUE(WaitFor([&] { return r.TunUp() && Count(r.Log(), "agent: reexec-pending-up marker found") == 1; }, 30s))
      << r.Log();
  EXPECT_EQ(kill(r.pid, 0), 0) << "the same process runs on";
  int status = 0;
  EXPECT_EQ(waitpid(r.pid, &status, WNOHANG), 0);

  // The marker is cleared once up again.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& e : std::filesystem::recursive_directory_iterator(r.dir + "/state"))
      if (e.path().filename() == "state.json" &&
          ReadFile(e.path()).find("\"reexecPendingUp\": true") != std::string::npos)
        return false;
    return true;
  }));

  // Nothing of the old image's sockets, TUN, lock or log is held.
  const auto after = FdTargets(r.pid);
  for (const auto& t : before) {
    if (t.starts_with("socket:[")) {
      EXPECT_EQ(std::count(after.begin(), after.end(), t), 0) << t;
    }
  }
  EXPECT_LE(std::count(after.begin(), after.end(), std::string("/dev/net/tun")), 1);
  EXPECT_LE(std::count(after.begin(), after.end(), r.sock + ".lock"), 1);
  EXPECT_LE(std::count(after.begin(), after.end(), r.log), 1);
}

// An installation the self-check accepts: the agent's executable copied
// into a directory with an executable "kavri" beside it.
std::string Install(const TempDir& d) {
  std::filesystem::create_directories(d.Path("bin"));
  std::string exe = d.Path("bin/kavri-agent");
  std::filesystem::copy_file(KAVRI_AGENT_BINARY, exe);
  { std::ofstream(d.Path("bin/kavri")) << "#!/bin/sh\n"; }
  std::filesystem::permissions(d.Path("bin/kavri"), std::filesystem::perms::owner_all);
  return exe;
}

std::string AuthKey(devserver::Store& store) {
  auto acct = store.Register("k@x.test", "password-0001");
  EXPECT_TRUE(acct.has_value());
  if (!acct) return "";
  auto key =
      store.CreateAuthKey(devserver::Session{acct->AccountID, ""}, protocol::AuthKeyCreateRequest{true, 3600, {}});
  EXPECT_TRUE(key.has_value());
  return key ? key->Key : "";
}

TEST(AgentEnrolmentTest, EnrollOnceExitsWithoutTakingTheLock) {
  TempDir d;
  auto store = std::make_shared<devserver::Store>();
  auto coord = devserver::Server::Start(store, devserver::Options{}).value();
  const std::string exe = Install(d);
  auto r =
      RunCmd({exe, "--enroll-once", "--auth-key", AuthKey(*store), "--coord", coord->URL(), "--socket",
              d.Path("run/agent.sock"), "--state-file", d.Path("state/state.json"), "--log-file=", "--metrics-addr="},
             30s);
  EXPECT_TRUE(r.ok()) << r.err.text() << "\n" << r.output;
  EXPECT_NE(r.output.find("agent: registered via --auth-key"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("agent: --enroll-once complete; exiting"), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(d.Path("run"))) << "no lock, no socket";
  EXPECT_TRUE(std::filesystem::exists(d.Path("state/active")));
}

// A daemon start with an auth key enrols, re-executes itself once (same
// process), and the new image restores the session instead of enrolling
// again.
TEST(AgentEnrolmentTest, AuthKeyEnrolmentReexecutesOnce) {
  TempDir d;
  auto store = std::make_shared<devserver::Store>();
  auto coord = devserver::Server::Start(store, devserver::Options{}).value();
  const std::string exe = Install(d);
  const std::string log = d.Path("agent.log");
  const std::string key = AuthKey(*store);
  ASSERT_FALSE(key.empty());
  Background agent(exe,
                   {"--auth-key", key, "--coord", coord->URL(), "--socket", d.Path("run/agent.sock"), "--state-file",
                    d.Path("state/state.json"), "--log-file", log, "--metrics-addr="},
                   d.Path("out.log"));
  ASSERT_GT(agent.pid, 0);
  pid_t& p = agent.pid;
  auto all = [&] { return ReadFile(d.Path("out.log")) + LogWithArchives(d.path, log); };
  ASSERT_TRUE(WaitFor([&] { return all().find("agent: restored session from") != std::string::npos; }, 30s)) << all();
  ASSERT_TRUE(WaitFor([&] { return Count(all(), "agent: local API listening on") >= 1; }, 10s)) << all();
  EXPECT_EQ(Count(all(), "agent: registered via --auth-key"), 1u) << all();
  EXPECT_EQ(Count(all(), "正在 re-exec 自己"), 1u) << all();
  EXPECT_EQ(kill(p, 0), 0) << "the same process runs on";
  // The auth key is no longer readable in the process's arguments.
  const std::string cmdline = ReadFile("/proc/" + std::to_string(p) + "/cmdline");
  EXPECT_EQ(cmdline.find(key), std::string::npos);
  EXPECT_NE(cmdline.find("--auth-key"), std::string::npos);
  ASSERT_EQ(kill(p, SIGTERM), 0);
  EXPECT_EQ(WaitExit(p, 30s), 0) << all();
  p = -1;
}

// ---- the relay at start ----

// One agent process: its paths, its log and its local API.
struct AgentProc {
  std::string dir, sock, log;
  pid_t pid = -1;
  std::shared_ptr<httpx::Client> api;

  ~AgentProc() { base::testutil::StopProcess(&pid); }

  // Starts the agent (in ns when given) with its paths under dir and
  // waits for the local API.
  void Start(const std::string& ns, const std::string& base, const std::vector<std::string>& extra,
             const std::vector<std::string>& env = {}) {
    dir = base;
    std::filesystem::create_directories(dir);
    sock = dir + "/run/agent.sock";
    log = dir + "/agent.log";
    std::vector<std::string> args = {
        KAVRI_AGENT_BINARY, "--stun=", "--listen-port=0", "--socket", sock, "--state-file", dir + "/state/state.json",
        "--log-file",       log,       "--metrics-addr="};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!ns.empty()) {
      pid = base::testutil::StartInNetns(ns, args, env, dir + "/out.log");
    } else {
      base::DetachedOptions opts;
      opts.env = env;
      opts.output_path = dir + "/out.log";
      auto p = base::StartDetached(args[0], std::vector<std::string>(args.begin() + 1, args.end()), opts);
      pid = p ? *p : -1;
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return Log().find("agent: local API listening on " + sock) != std::string::npos; }, 30s))
        << Log();
    httpx::ClientOptions co;
    co.unix_socket = sock;
    co.use_proxy = false;
    co.timeout = 30s;
    api = httpx::Client::New(co).value();
  }

  std::string Log() const { return ReadFile(dir + "/out.log") + LogWithArchives(dir, log); }
  bool Logged(const std::string& line) const { return Log().find(line) != std::string::npos; }

  // The status and body of a request to the local API; 0 when it failed.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path, const std::string& body) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s).first;
    auto r = method == "GET" ? api->Do(ctx, httpx::Request::Get("http://local" + path))
                             : api->Do(ctx, httpx::Request::Json(method, "http://local" + path, body));
    if (!r) return {0, r.error().text()};
    int status = r->status();
    auto text = r->ReadAll();
    r->Close();
    return {status, text ? *text : ""};
  }

  std::string VirtualIP() {
    std::smatch m;
    const auto body = Call("GET", "/v0/status", "").second;
    return std::regex_search(body, m, std::regex(R"re("virtualIP"\s*:\s*"([0-9.]+)")re")) ? m[1].str() : "";
  }

  // SIGTERM; the exit status (-1: still running after 30 s).
  int Stop() {
    if (kill(pid, SIGTERM) != 0) return -1;
    int code = WaitExit(pid, 30s);
    if (code >= 0) pid = -1;
    return code;
  }
};

protocol::DerpRegion RegionAt(const std::string& id, const std::string& host, int port) {
  protocol::DerpRegion r;
  r.RegionID = id;
  r.Hostname = host;
  r.Port = port;
  return r;
}

// The relay the coordination server lists is down at start: with
// --auto-up the road waits, retrying every 5 s while the local API
// serves, and takes the relay once it is back; SIGTERM during a wait ends
// the process cleanly.
TEST(AgentRelayWaitTest, FindsARelayThatComesBackWithinTheBudget) {
  TempDir d;
  auto store = std::make_shared<devserver::Store>();
  devserver::RelayOptions ro;
  ro.regionID = "r1";
  auto relay = devserver::Relay::Start(ro).value();
  relay->Stop();
  store->SetRegions({RegionAt("r1", "127.0.0.1", relay->Port())});
  auto coord = devserver::Server::Start(store, devserver::Options{}).value();

  AgentProc a;
  ASSERT_NO_FATAL_FAILURE(a.Start("", d.Path("a"), {"--auto-up", "--coord", coord->URL()}));
  EXPECT_TRUE(a.Logged("agent: DERP auto-select failed (all 1 DERP regions failed probe); running without relay"));
  EXPECT_TRUE(a.Logged("agent: 首次拨号没拿到 relay;--auto-up ⇒ 有界等待 relay(预算 20s,每 5s 重试;本地 API 已在 " +
                       a.sock + " 监听,等待期间照样可诊断)"))
      << a.Log();
  ASSERT_TRUE(WaitFor([&] { return a.Logged("agent: 仍未拿到 relay(all 1 DERP regions failed probe);5s 后重试"); }))
      << a.Log();
  EXPECT_EQ(a.Call("GET", "/v0/status", "").first, 200) << "the local API answers during the wait";
  ASSERT_TRUE(relay->Restart());
  const std::string server = "127.0.0.1:" + std::to_string(relay->Port());
  ASSERT_TRUE(WaitFor([&] {
    return a.Logged("agent: 等待期内拿到 relay:region=r1(" + server + ")——将在 tunnel_up 后装入数据面");
  })) << a.Log();
  EXPECT_TRUE(relay->WaitUntil([](const devserver::Relay& r) { return r.Clients() == 1; }, 10s));
  EXPECT_EQ(a.Stop(), 0) << a.Log();

  // SIGTERM in the middle of a wait.
  relay->Stop();
  AgentProc b;
  ASSERT_NO_FATAL_FAILURE(
      b.Start("", d.Path("b"), {"--auto-up", "--coord", coord->URL()}, {"KAVRI_DERP_WAIT_BUDGET=x"}));
  EXPECT_TRUE(b.Logged("agent: KAVRI_DERP_WAIT_BUDGET=\"x\" 解析失败(")) << b.Log();
  ASSERT_TRUE(WaitFor([&] { return b.Logged("agent: 仍未拿到 relay("); })) << b.Log();
  EXPECT_EQ(b.Stop(), 0) << b.Log();
  EXPECT_TRUE(b.Logged("agent: stopped cleanly")) << b.Log();
  EXPECT_FALSE(b.Logged("DERP 等待预算")) << "no exhausted-budget line after a stop";
}

// Two agents in two namespaces, the dev server and its relay beside the
// first: each gets its relay client at start, and the tunnel carries
// packets between them through the relay (the underlay is refused as a
// direct path).
TEST(AgentRoadRootTest, TwoAgentsTalkThroughTheRelayObtainedAtStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  base::testutil::VethPair net;
  ASSERT_NO_FATAL_FAILURE(net.Make("r35p"));
  auto store = std::make_shared<devserver::Store>();
  ASSERT_TRUE(store->Register("a@x.test", "password-0001").has_value());
  std::unique_ptr<devserver::Server> coord;
  std::unique_ptr<devserver::Relay> relay;
  base::testutil::InNetns(net.ns_a, [&] {
    devserver::RelayOptions ro;
    ro.regionID = "r1";
    ro.listen = net.addr_a + ":0";
    relay = devserver::Relay::Start(ro).value();
    devserver::Options opts;
    opts.listen = net.addr_a + ":0";
    opts.longPoll = 2s;
    coord = devserver::Server::Start(store, opts).value();
  });
  ASSERT_TRUE(coord && relay);
  store->SetRegions({RegionAt("r1", net.addr_a, relay->Port())});
  const std::string server = net.addr_a + ":" + std::to_string(relay->Port());

  AgentProc a, b;
  ASSERT_NO_FATAL_FAILURE(a.Start(net.ns_a, net.dir + "/a", {"--real-tun", "--coord", coord->URL()}));
  ASSERT_NO_FATAL_FAILURE(b.Start(net.ns_b, net.dir + "/b", {"--real-tun", "--coord", coord->URL()}));
  for (auto* p : {&a, &b}) {
    EXPECT_TRUE(p->Logged("agent: DERP relay auto-selected: region=r1 (" + server + ", tls=false)")) << p->Log();
    EXPECT_TRUE(p->Logged("agent: exit-node bypass IPs: [" + net.addr_a + "]")) << p->Log();
  }
  EXPECT_TRUE(relay->WaitUntil([](const devserver::Relay& r) { return r.Clients() == 2; }, 10s))
      << "both registered before any login";
  for (auto* p : {&a, &b}) {
    ASSERT_EQ(p->Call("POST", "/v0/login", R"({"email":"a@x.test","password":"password-0001"})").first, 200);
    ASSERT_EQ(p->Call("POST", "/v0/up", "{}").first / 100, 2) << p->Log();
  }
  for (auto* p : {&a, &b}) {
    EXPECT_TRUE(WaitFor([&] {
      return p->Logged("agent: relay self-heal loop started") &&
             p->Logged("agent: multi-relay mode: OFF, single-relay (default)");
    })) << p->Log();
  }
  const std::string vipB = b.VirtualIP();
  ASSERT_FALSE(vipB.empty());
  const uint64_t before = relay->Stats().forwarded;
  EXPECT_TRUE(WaitFor(
      [&] {
        return RunCmd({"ip", "netns", "exec", net.ns_a, "ping", "-c", "1", "-W", "1", vipB}).ok();
      },
      45s))
      << a.Log() << b.Log();
  EXPECT_GT(relay->Stats().forwarded, before) << "the packets went through the relay";
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
}

// With the budget spent and no relay, the road starts without one; once the
// tunnel is up, the background loop takes the relay when it is back and
// installs it into the running data path.
TEST(AgentRoadRootTest, RelayAfterTheBudgetIsInstalledWhileUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Road r;
  ASSERT_NO_FATAL_FAILURE(r.net.Make("r35w"));
  ASSERT_TRUE(r.store->Register("a@x.test", "password-0001").has_value());
  std::unique_ptr<devserver::Relay> relay;
  base::testutil::InNetns(r.net.ns_a, [&] {
    devserver::RelayOptions ro;
    ro.regionID = "r1";
    relay = devserver::Relay::Start(ro).value();
    relay->Stop();
    devserver::Options opts;
    opts.longPoll = 2s;
    r.coord = devserver::Server::Start(r.store, opts).value();
  });
  r.store->SetRegions({RegionAt("r1", "127.0.0.1", relay->Port())});
  AgentProc a;
  ASSERT_NO_FATAL_FAILURE(a.Start(r.net.ns_a, r.net.dir + "/a", {"--real-tun", "--auto-up", "--coord", r.coord->URL()},
                                  {"KAVRI_DERP_WAIT_BUDGET=1s"}));
  ASSERT_TRUE(WaitFor([&] { return a.Logged("agent: ⚠️⚠️ DERP 等待预算 1s 耗尽,仍然没有 relay"); })) << a.Log();
  ASSERT_EQ(a.Call("POST", "/v0/login", R"({"email":"a@x.test","password":"password-0001"})").first, 200);
  ASSERT_EQ(a.Call("POST", "/v0/up", "{}").first / 100, 2) << a.Log();
  base::testutil::InNetns(r.net.ns_a, [&] { ASSERT_TRUE(relay->Restart()); });
  const std::string want =
      "agent: ✅ relay 已在后台补拿并热装进数据面:region=r1(127.0.0.1:" + std::to_string(relay->Port()) +
      ")——这台机器重新有中继了";
  EXPECT_TRUE(WaitFor([&] { return a.Logged(want); }, 45s)) << a.Log();
  EXPECT_TRUE(relay->WaitUntil([](const devserver::Relay& x) { return x.Clients() >= 1; }, 10s));
  EXPECT_EQ(a.Stop(), 0) << a.Log();
}

// Multi-relay at start: the pick gives the home client, the region table
// becomes the eager set, and after the first "tunnel_up" the start-up task
// registers with the other region as well.
TEST(AgentRoadRootTest, MultiRelayWiresEveryRegionAfterTheFirstTunnelUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Road r;
  ASSERT_NO_FATAL_FAILURE(r.net.Make("r35m"));
  ASSERT_TRUE(r.store->Register("a@x.test", "password-0001").has_value());
  std::vector<std::unique_ptr<devserver::Relay>> relays;
  base::testutil::InNetns(r.net.ns_a, [&] {
    for (const char* id : {"r1", "r2"}) {
      devserver::RelayOptions ro;
      ro.regionID = id;
      relays.push_back(devserver::Relay::Start(ro).value());
    }
    devserver::Options opts;
    opts.longPoll = 2s;
    r.coord = devserver::Server::Start(r.store, opts).value();
  });
  r.store->SetRegions({RegionAt("r1", "127.0.0.1", relays[0]->Port()), RegionAt("r2", "127.0.0.1", relays[1]->Port())});
  AgentProc a;
  ASSERT_NO_FATAL_FAILURE(
      a.Start(r.net.ns_a, r.net.dir + "/a", {"--real-tun", "--multi-relay", "--coord", r.coord->URL()}));
  EXPECT_TRUE(a.Logged("agent: DERP relay auto-selected: region=r")) << a.Log();
  ASSERT_EQ(a.Call("POST", "/v0/login", R"({"email":"a@x.test","password":"password-0001"})").first, 200);
  ASSERT_EQ(a.Call("POST", "/v0/up", "{}").first / 100, 2) << a.Log();
  EXPECT_TRUE(WaitFor([&] { return a.Logged("agent: multi-relay mode: ON, wiring eager dual-register"); })) << a.Log();
  for (const auto& relay : relays) {
    EXPECT_TRUE(relay->WaitUntil([](const devserver::Relay& x) { return x.Clients() == 1; }, 15s))
        << relay->RegionID() << "\n"
        << a.Log();
  }
  EXPECT_FALSE(a.Logged("eager multi-relay wiring failed")) << a.Log();
  EXPECT_EQ(a.Stop(), 0) << a.Log();
}

}  // namespace
}  // namespace kavri::agentmain
