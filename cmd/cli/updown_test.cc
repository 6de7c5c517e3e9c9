// up, down, watch and the prompter: in this process and as the built
// program at a pseudo-terminal, behind a pipe and under SIGINT.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/cli/cli.h"
#include "cmd/cli/cli_testutil.h"
#include "internal/base/chan.h"
#include "internal/base/fd.h"

namespace kavri::cli {
namespace {

using testing::Child;
using testing::Outcome;
using testing::RunMain;
using testing::ScriptedAgent;

// Drives up, watch, the version command and the prompter against a scripted agent or a plain
// descriptor, partly through RunMain and partly as a child process that can get a terminal, a pipe
// or a signal. A test sets the agent's replies with On, feeds standard input, then compares the
// exit code, the outputs and often the requests the agent recorded. Setting a route again replaces
// its reply, which the loops rely on. The prompt is compared byte for byte with standard error, so
// this text must match the one in runUp.
const std::string kPrompt = "是否为本设备开启登录长期有效?(适合常开设备,如 NAS/服务器)[y/N] ";

// A pipe holding `text` and then its end.
base::UniqueFd InputPipe(const std::string& text) {
  // The text is written before anything reads it, so it must fit in the pipe's buffer. Closing the
  // write end is what lets the reader see the end of input after the last byte.
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  return base::UniqueFd(p[0]);
}

class UpTest : public ::testing::Test {
 protected:
  // The defaults describe an up that succeeds and whose offer applies; a test that needs another
  // path overrides a single route.
  void SetUp() override {
    agent.On("POST /v0/up", 204, "");
    agent.On("GET /v0/status", 200, R"({"longLived":false})");
    agent.On("POST /v0/longlived", 200, R"({"on":true})");
  }
  ScriptedAgent agent;
};

// At a terminal (isTerminal true), the answer decides the long-lived request.
TEST_F(UpTest, AnswersToTheLongLivedOffer) {
  // `out` is the whole of standard output, and `sent` says whether the long-lived request must
  // reach the agent.
  struct Case {
    std::string input;
    std::string status;
    int longlived_status;
    std::string out;
    bool sent;
  };
  // Case and surrounding spaces do not matter, and a last line without a newline is still an
  // answer. An empty line, "n" and an immediate end of input all mean no. When the status is
  // already true the waiting "y" goes unused, and the 502 row still expects exit code 0.
  const Case cases[] = {
      {"Yes\n", R"({"longLived":false})", 200, "VPN up\n已开启登录长期有效\n", true},
      {" y \n", R"({"longLived":false})", 200, "VPN up\n已开启登录长期有效\n", true},
      {"YES", R"({"longLived":false})", 200, "VPN up\n已开启登录长期有效\n", true},
      {"\n", R"({"longLived":false})", 200, "VPN up\n", false},
      {"n\n", R"({"longLived":false})", 200, "VPN up\n", false},
      {"", R"({"longLived":false})", 200, "VPN up\n", false},
      {"y\n", R"({"longLived":true})", 200, "VPN up\n", false},
      {"y\n", R"({"longLived":false})", 502,
       "VPN up\n提示:登录长期有效未能开启(m);隧道已连上,可稍后手动 sudo kavri longlived on 重试\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + c.status);
    agent.On("GET /v0/status", 200, c.status);
    // A failing row replies with the message "m", which must turn up inside the printed hint.
    agent.On("POST /v0/longlived", c.longlived_status,
             c.longlived_status == 200 ? R"({"on":true})" : R"({"code":"set_failed","message":"m"})");
    // The agent's record grows over the whole loop, so the count taken before the run tells which
    // leading lines to cut off afterwards.
    size_t before = agent.Lines().size();
    base::UniqueFd in = InputPipe(c.input);
    Outcome o = RunMain({"up", "--socket=" + agent.socket()}, nullptr, in.get(), true);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    // The question is expected only when the status body does not contain "true"; it goes to
    // standard error, so standard output holds results alone.
    bool asked = c.status.find("true") == std::string::npos;
    EXPECT_EQ(o.err, asked ? kPrompt : "");
    std::vector<std::string> lines = agent.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    std::vector<std::string> want{"POST /v0/up", "GET /v0/status"};
    if (c.sent) want.push_back("POST /v0/longlived {\"on\":true}");
    EXPECT_EQ(lines, want);
  }
}

// The bring-up is printed before the status is asked for, so "VPN up" appears even though the
// command then exits with 1.
TEST_F(UpTest, FailedStatusAfterBringUpFailsTheCommand) {
  agent.On("GET /v0/status", 500, R"({"code":"internal","message":"x"})");
  base::UniqueFd in = InputPipe("y\n");
  Outcome o = RunMain({"up", "--socket=" + agent.socket()}, nullptr, in.get(), true);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "VPN up\n");
  EXPECT_EQ(o.err, "kavri: 500 Internal Server Error: x (internal)\n");
}

TEST_F(UpTest, BuiltProgramAtAPseudoTerminalAsksOnStandardError) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  base::UniqueFd m(master), s(slave);
  Child child({"up", "--socket=" + agent.socket()}, s.get());
  // The child has its own copy of the slave side by now; dropping this one leaves the child as the
  // holder of the terminal.
  s.reset();
  // Typing starts only once the question is visible, so the answer cannot arrive before the
  // program is ready to ask.
  ASSERT_TRUE(child.WaitForStderr(kPrompt));
  ASSERT_EQ(::write(m.get(), "Yes\n", 4), 4);
  Outcome o = child.Wait();
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "VPN up\n已开启登录长期有效\n");
  EXPECT_EQ(o.err, kPrompt);
  EXPECT_EQ(agent.Lines(),
            (std::vector<std::string>{"POST /v0/up", "GET /v0/status", "POST /v0/longlived {\"on\":true}"}));
}

// The pipe already holds a yes, yet the single recorded request shows that runUp returned before
// asking for the status or reading the input.
TEST_F(UpTest, BuiltProgramBehindAPipeDoesNotAsk) {
  base::UniqueFd in = InputPipe("yes\n");
  Child child({"up", "--socket=" + agent.socket()}, in.get());
  Outcome o = child.Wait();
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "VPN up\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(agent.Lines(), std::vector<std::string>{"POST /v0/up"});
}

// An event stream: an event, a keep-alive, then nothing until the client
// goes away.
void StreamEvents(httpx::ServerRequest&, httpx::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/event-stream");
  w.Stream([](httpx::StreamWriter& s) {
    (void)s.Write("event: tunnel_up\r\ndata: {\"vip\":\"10.168.0.7\"}\n\n");
    (void)s.Write(": keepalive\n\n");
    // The response is held open so that the signal ends the client and not the end of the stream;
    // the 30 seconds bound the handler if that fails.
    s.context().WaitFor(std::chrono::seconds(30));
  });
}

TEST(WatchTest, BuiltProgramPrintsTheStreamAndEndsQuietlyOnSigint) {
  ScriptedAgent agent;
  agent.On("GET /v0/events", StreamEvents);
  Child child({"watch", "--socket=" + agent.socket()}, -1);
  // Waiting for the last line sent proves that the client is inside its read loop when the signal
  // comes.
  ASSERT_TRUE(child.WaitForOutput(": keepalive\n"));
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  Outcome o = child.Wait();
  EXPECT_EQ(o.code, 0);
  // The carriage return and the blank separator lines of the stream are gone from the output.
  EXPECT_EQ(o.out, "event: tunnel_up\ndata: {\"vip\":\"10.168.0.7\"}\n: keepalive\n");
  EXPECT_EQ(o.err, "");
}

// An interrupt abandons the request in flight: a command error.
TEST(InterruptTest, SigintCancelsTheRequestInFlight) {
  ScriptedAgent agent;
  // Room for one value lets the handler report its arrival without waiting for the test to receive
  // it.
  base::Chan<int> arrived(1);
  agent.On("POST /v0/up", [&](httpx::ServerRequest& req, httpx::ResponseWriter& w) {
    (void)arrived.TrySend(1);
    req.ctx.WaitFor(std::chrono::seconds(30));
    w.WriteHeader(204);
  });
  Child child({"up", "--socket=" + agent.socket()}, -1);
  // The signal must hit a request that is under way, so the test first waits, for at most 20
  // seconds, until the handler has been entered.
  ASSERT_TRUE(arrived.RecvFor(base::Context::Background(), std::chrono::seconds(20)).has_value());
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);  // later signals are caught
  Outcome o = child.Wait();
  // Unlike an interrupted watch, which ends with 0, an interrupted up did not finish its work and
  // exits with 1.
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "kavri: Post \"http://kavri-agent/v0/up\": context canceled\n");
}

TEST(WatchTest, StreamEndLongLinesAndErrorReplies) {
  ScriptedAgent agent;
  agent.On("GET /v0/events", [](httpx::ServerRequest& req, httpx::ResponseWriter& w) {
    EXPECT_EQ(req.headers.Get("Accept"), "text/event-stream");
    // The run of blank lines disappears, and "last", which has no newline of its own, is printed
    // with one.
    w.Write("event: a\n\n\ndata: 1\nlast");
  });
  Outcome o = RunMain({"watch", "--socket=" + agent.socket()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "event: a\ndata: 1\nlast\n");

  // The line has 6 + 70000 = 70006 characters, more than the 64 * 1024 = 65536 that watch allows,
  // so the command fails instead of printing a part of it.
  agent.On("GET /v0/events", 200, "data: " + std::string(70000, 'x') + "\n");
  o = RunMain({"watch", "--socket=" + agent.socket()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "kavri: bufio.Scanner: token too long\n");

  agent.On("GET /v0/events", 503, R"({"code":"agent_not_ready","message":"agent not initialised"})");
  o = RunMain({"watch", "--socket=" + agent.socket()});
  EXPECT_EQ(o.err, "kavri: 503 Service Unavailable: agent not initialised (agent_not_ready)\n");
}

TEST(VersionTest, AgentVersionAndItsFailures) {
  ScriptedAgent agent;
  agent.On("GET /v0/version", 200, R"({"version":"1.2.3","commit":"abc","buildDate":"2026-12-01T00:00:00Z"})");
  std::string out;
  // The socket flag is given twice and the later one wins; the reply can come only from the
  // scripted agent.
  versionCommand({"--socket=/elsewhere.sock", "--socket=" + agent.socket()}, StringWriter(&out));
  EXPECT_TRUE(out.starts_with("kavri (cli): ")) << out;
  EXPECT_TRUE(out.ends_with("\nagent:       1.2.3 (commit abc, built 2026-12-01T00:00:00Z)\n")) << out;
  // An error status and a body that is not JSON both end in the same "not running" line, because
  // the command does not tell the failures apart.
  for (auto [status, body] : {std::pair{500, std::string("{}")}, std::pair{200, std::string("not json")}}) {
    agent.On("GET /v0/version", status, body);
    out.clear();
    versionCommand({"--socket=" + agent.socket()}, StringWriter(&out));
    EXPECT_TRUE(out.ends_with("\nagent:       (not running at " + agent.socket() + ")\n")) << out;
  }
}

TEST(PrompterTest, SuccessiveLinesOfAPipe) {
  // The three lines end in a newline, in CRLF and at the end of input. One prompter must serve all
  // the calls, and a read past the end gives an empty value, not an error.
  base::UniqueFd in = InputPipe("  ops@example.com \nsecret\r\nlast");
  std::string prompts;
  stdinPrompter p(in.get(), StringWriter(&prompts));
  EXPECT_EQ(p.ReadLine("E-mail: ").value(), "ops@example.com");
  EXPECT_EQ(p.ReadPassword("Password: ").value(), "secret");  // not a terminal: a plain line
  EXPECT_EQ(p.ReadLine("").value(), "last");
  EXPECT_EQ(p.ReadLine("More: ").value(), "");
  EXPECT_EQ(prompts, "E-mail: Password: More: ");
}

// ReadPassword on a terminal standard input: the typed text is not echoed.
TEST(PrompterTest, ReadPasswordAtATerminalHasNoEcho) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  base::UniqueFd m(master);
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  pid_t pid = ::fork();
  // The child takes the slave side as its standard input and reports through the pipe. It leaves
  // with _exit so that the exit handlers copied from the test process do not run a second time.
  if (pid == 0) {
    ::dup2(slave, 0);
    ::close(result[0]);
    std::string prompts;
    stdinPrompter p(0, StringWriter(&prompts));
    base::Result<std::string> got = p.ReadPassword("Key: ");
    std::string report = (got ? *got : "error") + "|" + prompts;
    (void)!::write(result[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(slave);
  ::close(result[1]);
  // Type only once the child turned echo off (the terminal settings are
  // shared by both sides of the pair).
  for (int i = 0; i < 2000; i++) {
    // The loop checks up to 2000 times with 5 ms between checks, about 10 seconds in all.
    termios t{};
    ASSERT_EQ(::tcgetattr(m.get(), &t), 0);
    if ((t.c_lflag & ECHO) == 0) break;
    ::usleep(5000);
  }
  ASSERT_EQ(::write(m.get(), "tskey-123\n", 10), 10);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = ::read(result[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The bar separates the value read from the prompts written. The newline after "Key: " comes
  // from the prompter, since the Enter typed is not echoed either.
  EXPECT_EQ(report, "tskey-123|Key: \n");
  // What the terminal showed: nothing of the key.
  ASSERT_EQ(::fcntl(m.get(), F_SETFL, O_NONBLOCK), 0);
  // With the master side non-blocking, the read loop stops when nothing is left instead of
  // hanging.
  std::string echoed;
  while ((n = ::read(m.get(), buf, sizeof buf)) > 0) echoed.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(echoed.find("tskey"), std::string::npos) << echoed;
}

TEST(SplitPositionalTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V args, flags, positional;
  };
  // Flags that take a value, such as --socket, carry the next word with them, while -yes and -json
  // do not, so "value" stays positional. A value flag at the very end stands alone. A lone dash
  // goes with the flags, and an empty word is positional. Both lists keep the order of the
  // arguments.
  const Case cases[] = {
      {{"a", "--socket", "/x", "-yes", "b"}, {"--socket", "/x", "-yes"}, {"a", "b"}},
      {{"--socket=/x", "c"}, {"--socket=/x"}, {"c"}},
      {{"b", "-state-dir"}, {"-state-dir"}, {"b"}},
      {{"-email", "-weird", "x", "", "-"}, {"-email", "-weird", "-"}, {"x", ""}},
      {{"--coord", "u", "--token", "t", "--password", "p", "-yes", "id"},
       {"--coord", "u", "--token", "t", "--password", "p", "-yes"},
       {"id"}},
      {{"-json", "value"}, {"-json"}, {"value"}},
  };
  for (const Case& c : cases) {
    auto [flags, positional] = splitPositional(c.args);
    EXPECT_EQ(flags, c.flags) << ::testing::PrintToString(c.args);
    EXPECT_EQ(positional, c.positional) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace kavri::cli
