// The agent binary itself: the command line's exits without root or
// network, and, as root in a namespace of its own, a whole run against the
// dev coordination server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/netns_testutil.h"
#include "internal/httpx/client.h"
#include "tools/devserver/server.h"

namespace kavri::agentmain {
namespace {

using namespace std::chrono_literals;
using base::testutil::RunCmd;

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
  return {"--socket", d.Path("run/agent.sock"), "--state-file", d.Path("state/state.json"),
          "--log-file", d.Path("logs/agent.log"), "--metrics-addr="};
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool Empty(const std::string& dir) { return std::filesystem::is_empty(dir); }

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
  {
    std::ofstream(d.Path("agent.sock")) << "keep";
  }
  auto r = RunCmd(Agent({"--no-state", "--log-file=", "--metrics-addr=", "--socket", d.Path("agent.sock")}));
  EXPECT_EQ(r.err.ok() ? "" : r.err.text(), "exit status 1") << r.output;
  EXPECT_NE(r.output.find("listen local API " + d.Path("agent.sock")), std::string::npos) << r.output;
  std::ifstream in(d.Path("agent.sock"));
  std::string body;
  in >> body;
  EXPECT_EQ(body, "keep");
}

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

bool HasPeersPoll(const devserver::Server& coord) {
  for (const auto& r : coord.Requests())
    if (r.method == "GET" && r.path == "/v1/peers") return true;
  return false;
}

TEST(AgentRoadRootTest, ForegroundRunAgainstTheDevServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  base::testutil::VethPair net;
  ASSERT_NO_FATAL_FAILURE(net.Make("h35r"));
  const std::string ns = net.ns_a;

  auto store = std::make_shared<devserver::Store>();
  ASSERT_TRUE(store->Register("a@x.test", "password-0001").has_value());
  std::unique_ptr<devserver::Server> coord;
  base::testutil::InNetns(ns, [&] {
    devserver::Options opts;
    opts.longPoll = 2s;
    auto s = devserver::Server::Start(store, opts);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    coord = std::move(*s);
  });
  ASSERT_NE(coord, nullptr);

  const std::string dir = net.dir;
  const std::string sock = dir + "/run/agent.sock";
  const std::string log = dir + "/agent.log";
  const std::vector<std::string> args = {KAVRI_AGENT_BINARY, "--real-tun", "--stun=", "--listen-port=0",
                                         "--coord", coord->URL(), "--socket", sock, "--state-file",
                                         dir + "/state/state.json", "--log-file", log,
                                         "--metrics-addr", "127.0.0.1:9092"};
  pid_t pid = base::testutil::StartInNetns(ns, args, {}, dir + "/out.log");
  ASSERT_GT(pid, 0);
  struct Stop {
    pid_t* p;
    ~Stop() { base::testutil::StopProcess(p); }
  } stop{&pid};

  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("agent: local API listening on " + sock) != std::string::npos; }))
      << ReadFile(log) << ReadFile(dir + "/out.log");
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(HasPeersPoll(*coord)) << "no peer-list poll before login and up";

  httpx::ClientOptions co;
  co.unix_socket = sock;
  co.use_proxy = false;
  co.timeout = 30s;
  auto api = httpx::Client::New(co).value();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s).first;
  auto login = api->Do(ctx, httpx::Request::Json("POST", "http://local/v0/login",
                                                   R"({"email":"a@x.test","password":"password-0001"})"));
  ASSERT_TRUE(login.has_value()) << login.error().text();
  ASSERT_EQ(login->status(), 200) << login->ReadAll().value_or("");
  login->Close();
  EXPECT_FALSE(HasPeersPoll(*coord)) << "no peer-list poll before up";
  auto up = api->Do(ctx, httpx::Request::Json("POST", "http://local/v0/up", "{}"));
  ASSERT_TRUE(up.has_value()) << up.error().text();
  ASSERT_EQ(up->status() / 100, 2) << up->ReadAll().value_or("");
  up->Close();

  EXPECT_TRUE(WaitFor([&] { return HasPeersPoll(*coord); })) << "the peer list is polled once up";
  auto link = RunCmd({"ip", "-n", ns, "link", "show", "utun"});
  ASSERT_TRUE(link.ok()) << link.output;
  EXPECT_NE(link.output.find(",UP"), std::string::npos) << link.output;
  auto metrics = RunCmd({"ip", "netns", "exec", ns, "curl", "-sf", "http://127.0.0.1:9092/metrics"});
  EXPECT_TRUE(metrics.ok()) << metrics.output;
  EXPECT_FALSE(metrics.output.empty());

  // A second daemon on the same socket is refused.
  auto second = RunCmd({"ip", "netns", "exec", ns, KAVRI_AGENT_BINARY, "--socket", sock, "--state-file",
                        dir + "/state2/state.json", "--log-file=", "--metrics-addr="},
                       20s);
  EXPECT_EQ(second.err.ok() ? "" : second.err.text(), "exit status 1") << second.output;
  EXPECT_NE(second.output.find("another kavri-agent already holds " + sock + ".lock; refusing to start"),
            std::string::npos)
      << second.output;

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid, 30s), 0) << ReadFile(log);
  pid = -1;
  EXPECT_NE(ReadFile(log).find("agent: stopped cleanly"), std::string::npos) << ReadFile(log);
  EXPECT_FALSE(RunCmd({"ip", "-n", ns, "link", "show", "utun"}).ok()) << "the tunnel interface is gone";
  EXPECT_FALSE(std::filesystem::exists(sock));
}

}  // namespace
}  // namespace kavri::agentmain
