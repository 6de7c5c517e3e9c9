/*
 * Tests the development server at two levels: as a child program reached through curl, the
 * project's own clients and raw sockets, and as a Server object started inside the test process.
 * The program tests learn each address from the lines the child prints, since its listeners are
 * asked for port 0 and the system picks the port. The in-process tests start extra servers with
 * other options on a shared Store, so an account or device made through one server is known to the
 * next. Slow, partial and malformed requests are written by hand on sockets, because ordinary
 * clients do not send them. Several tests first wait until a request is in flight before they
 * change or close something, and that order is what gives the check its meaning.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/apiclient/client.h"
#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/crypto/key.h"
#include "internal/derp/client.h"
#include "internal/machinekey/machinekey.h"
#include "internal/netx/socket.h"
#include "internal/stun/stun.h"
#include "internal/wireguard/crypto.h"
#include "tools/devserver/certs.h"
#include "tools/devserver/relay_flags.h"
#include "tools/devserver/server.h"

// POSIX leaves the declaration of this variable to the program. The spawn below passes it on, so
// the child runs with the test's own environment.
extern char** environ;

namespace kavri::devserver {
namespace {

using namespace std::chrono_literals;

// The devserver program running as a child of the test, stopped by its PID.
class DevserverProcess {
 public:
  // Starts the program with its standard output on a pipe that ReadLine reads. Nothing is thrown
  // on failure: pid_ stays or becomes -1 and a test notices through an empty first line. When only
  // the spawn failed, the pipe has no writer left, so that empty line comes at once.
  explicit DevserverProcess(std::vector<std::string> args) {
    int fds[2];
    // Both ends close by themselves when a child executes its program; the copy made on descriptor
    // 1 below does not inherit the flag and survives. Without the flag, a curl started later could
    // hold the write end open and delay the end of file that ReadLine looks for.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // The program's path goes in as argv[0]. It has to be inserted before the loop below, because
    // argv points into these strings and a later insertion would move them.
    args.insert(args.begin(), DEVSERVER_PATH);
    std::vector<char*> argv;
    // One more slot than there are arguments, for the null pointer that marks the end of the
    // vector for posix_spawn.
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number rather than -1, and leaves the process ID unspecified on
    // failure, so pid_ is put back to the value that means no child.
    if (posix_spawn(&pid_, DEVSERVER_PATH, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its copy of the write end. While it stayed open, the pipe would
    // not report end of file after the child exits, and ReadLine would wait out its whole timeout.
    close(fds[1]);
    out_ = fds[0];
  }
  // Covers the tests that leave early through a failed ASSERT: the child is killed outright and
  // then reaped, so that it neither runs on nor stays as a zombie. After Stop, pid_ is -1 and only
  // the pipe is left to close.
  ~DevserverProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The next line the program prints, waiting at most `timeout`.
  std::string ReadLine(std::chrono::milliseconds timeout = 10s) {
    // Set once for the whole call, so output that trickles in without a newline does not extend
    // the wait. The loop looks in buf_ before it reads, since one read may bring several lines:
    // after "a\nb\n" arrives, this call returns "a" and the next returns "b" without touching the
    // pipe.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // The remaining time is checked first because poll takes a negative timeout as "wait for
      // ever". A timeout, an error and end of file all come back as an empty string, so a caller
      // cannot tell them from an empty line; a partial line stays in buf_.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) return "";
      buf_.append(chunk, n);
    }
  }

  // Sends sig and returns the exit status: -1 when it ended by a signal,
  // and -2 (after a SIGKILL) when it was still running after 30 s.
  int Stop(int sig = SIGTERM) {
    // The guard does more than choose a return value: kill with a process ID of -1 would signal
    // every process this user may signal. A second Stop, or one after a failed start, therefore
    // returns -1 and does nothing.
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // waitpid has no timeout of its own, so it is asked without blocking, where 0 means still
    // running, and repeated every 20 ms until the deadline. The call that returns something else
    // has also reaped the child and filled in status.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -2;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Once the child is reaped the system may give its number to another process, so it is
    // forgotten here and the destructor will not signal a stranger. The pipe stays open, which is
    // why tests can still read the "stopped" line after this returns.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // The child to signal and reap, or -1 when there is none: before a successful start and after
  // Stop.
  pid_t pid_ = -1;
  int out_ = -1;
  // Bytes read from the pipe but not yet returned: further whole lines, or the beginning of one.
  std::string buf_;
};

// A fresh directory that is removed with its contents at the end of the scope. Tests declare it
// before the DevserverProcess that uses its files, and since locals are destroyed in reverse
// order, the program is gone before its certificates are.
struct TempDir {
  TempDir() {
    // mkdtemp writes the unique name over the six X characters in place, so this must be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/devserver-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // on disk before its path is handed to a program.
    std::ofstream(p) << text;
    return p;
  }
  std::string path;
};

// Runs curl without its progress meter but with its error messages. Its own limit of 20 s is
// shorter than the runner's 30 s, so a stuck request normally ends with curl's explanation. An
// HTTP error status is not a failure to curl without --fail: ok() says that a response came, and
// tests check the status or body separately.
base::CommandResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-sS", "--max-time", "20"});
  base::CommandOptions opts;
  opts.timeout = 30s;
  return base::ExecRunner().Run("/usr/bin/curl", args, opts);
}

// Gives an empty string alike for text that is not JSON, a missing key and a value that is not a
// string, so callers assert that the result is not empty, or compare it with an exact value.
std::string JsonField(const std::string& json, const std::string& key) {
  auto v = base::json::Parse(json);
  if (!v) return "";
  const base::json::Value* f = v->Find(key);
  return f && f->is_string() ? f->str() : "";
}

// Each step feeds the next: the login gives the token, the token lets a device be added, the
// device's ID goes into a header of the peer list, and the version of that list becomes the
// `since` of a waiting poll.
TEST(DevserverTest, ProgramAnswersCurl) {
  DevserverProcess proc({"--listen", "127.0.0.1:0"});
  const std::string line = proc.ReadLine();
  ASSERT_TRUE(line.starts_with("devserver: listening on http://127.0.0.1:")) << line;
  // What follows the fixed prefix is the complete base URL with the port the system chose, so
  // paths can be appended to it directly.
  const std::string url = line.substr(std::string_view("devserver: listening on ").size());
  const std::vector<std::string> json = {"-H", "Content-Type: application/json"};
  // Appends the JSON content type to a command, because curl labels the body of -d as a form by
  // default. The login with a wrong password further down leaves the header out and is still
  // judged on its credentials.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  auto reg =
      Curl(with({"-X", "POST", url + "/v1/auth/register", "-d", R"({"email":"a@example.com","password":"pw"})"}, json));
  ASSERT_TRUE(reg.ok()) << reg.err.text() << reg.output;
  auto login =
      Curl(with({"-X", "POST", url + "/v1/auth/login", "-d", R"({"email":"a@example.com","password":"pw"})"}, json));
  ASSERT_TRUE(login.ok()) << login.output;
  const std::string token = JsonField(login.output, "token");
  ASSERT_FALSE(token.empty()) << login.output;
  EXPECT_EQ(JsonField(login.output, "accountId"), "acct-1");
  const std::string bearer = "Authorization: Bearer " + token;

  // The body is thrown away and -w prints the status, so standard output is exactly the three
  // digits and can be compared as a string.
  auto bad = Curl({"-w", "%{http_code}", "-o", "/dev/null", "-X", "POST", url + "/v1/auth/login", "-d",
                   R"({"email":"a@example.com","password":"wrong"})"});
  EXPECT_EQ(bad.output, "401");

  const std::string pub = crypto::GenerateKey().value().Public().Base64();
  // The raw literal is closed around pub and opened again after it. No escaping is needed, as the
  // base64 alphabet has neither quotes nor backslashes.
  auto dev = Curl(with({"-X", "POST", url + "/v1/devices", "-H", bearer, "-d",
                        R"({"publicKey":")" + pub + R"(","hostname":"h1","os":"linux"})"},
                       json));
  ASSERT_TRUE(dev.ok()) << dev.output;
  const std::string deviceID = JsonField(dev.output, "id");
  ASSERT_FALSE(deviceID.empty()) << dev.output;

  auto peers = Curl({url + "/v1/peers?since=0", "-H", bearer, "-H", "X-Device-Id: " + deviceID});
  ASSERT_TRUE(peers.ok()) << peers.output;
  protocol::PeerList list;
  ASSERT_TRUE(base::json::Unmarshal(peers.output, list).has_value()) << peers.output;
  // The list includes the asking device itself, so one registered device makes one peer.
  ASSERT_EQ(list.Peers.size(), 1u);
  EXPECT_EQ(list.Peers[0].Hostname, "h1");
  EXPECT_EQ(list.Peers[0].PublicKey, pub);
  EXPECT_EQ(list.Writable, std::optional<bool>(true));

  // A poll with the current version is answered when the list changes.
  base::CommandResult poll;
  std::thread t([&] { poll = Curl({url + "/v1/peers?since=" + list.Version, "-H", bearer}); });
  // The change may come before or after the poll arrives; either way the
  // answer carries it.
  auto change = Curl(with({"-X", "PATCH", url + "/v1/devices/" + deviceID + "/exit-node", "-H", bearer, "-d",
                           R"({"isExitNodeCandidate":true})"},
                          json));
  ASSERT_TRUE(change.ok()) << change.output;
  // The thread writes poll, so it may be read only after the join. The wait is bounded by the 20 s
  // limit that Curl sets.
  t.join();
  ASSERT_TRUE(poll.ok()) << poll.err.text() << poll.output;
  protocol::PeerList next;
  ASSERT_TRUE(base::json::Unmarshal(poll.output, next).has_value()) << poll.output;
  EXPECT_NE(next.Version, list.Version);
  EXPECT_TRUE(next.Peers[0].IsExitNodeCandidate);

  EXPECT_EQ(proc.Stop(), 0);
  EXPECT_EQ(proc.ReadLine(), "devserver: stopped");
}

// One CA plays both parts here: curl trusts it for the server's certificate, and the program gets
// it as the CA that client certificates must come from. Both certificates and their keys go
// through files, since curl and the program take paths.
TEST(DevserverTest, ProgramServesTLSWithClientCertificates) {
  auto ca = CertAuthority::New("devserver test CA").value();
  // curl connects by IP address, and a certificate matches that only through an IP
  // subject-alternative name, so the address has to be in this list and not just the host name.
  auto server = ca.IssueServer({"127.0.0.1", "localhost"}).value();
  auto client = ca.IssueClient("client").value();
  TempDir dir;
  const std::string caFile = dir.Write("ca.pem", ca.CertPEM());
  DevserverProcess proc({"--listen", "127.0.0.1:0", "--tls-cert", dir.Write("server.pem", server.certPEM), "--tls-key",
                         dir.Write("server.key", server.keyPEM), "--client-ca", caFile, "--derp-region",
                         "1=derp1.example:443+tls", "--standby"});
  const std::string line = proc.ReadLine();
  ASSERT_TRUE(line.starts_with("devserver: listening on https://127.0.0.1:")) << line;
  const std::string url = line.substr(std::string_view("devserver: listening on ").size());

  auto regions = Curl({"--cacert", caFile, "--cert", dir.Write("client.pem", client.certPEM), "--key",
                       dir.Write("client.key", client.keyPEM), url + "/v1/derp/regions"});
  ASSERT_TRUE(regions.ok()) << regions.err.text() << regions.output;
  // Traces the flag 1=derp1.example:443+tls: the text before the equals sign becomes both regionId
  // and regionName, then come the host name and the port as a number, and +tls turns into
  // "tls":true. The server is a standby, so this also shows that reads are still answered.
  EXPECT_EQ(regions.output, R"([{"regionId":"1","regionName":"1","hostname":"derp1.example","port":443,"tls":true}])"
                            "\n");

  // A standby refuses writes.
  auto write = Curl({"--cacert", caFile, "--cert", dir.path + "/client.pem", "--key", dir.path + "/client.key", "-X",
                     "POST", url + "/v1/auth/register", "-d", R"({"email":"a@example.com","password":"pw"})"});
  EXPECT_EQ(write.output, R"({"code":"standby_read_only","message":"this server is a read-only standby"})"
                          "\n");

  // Without a client certificate the handshake fails.
  auto anonymous = Curl({"--cacert", caFile, url + "/v1/derp/regions"});
  // curl exits with an error when the handshake fails, whereas any HTTP answer, even a refusal,
  // would make the result ok. The check therefore tells a refused connection from a refused
  // request.
  EXPECT_FALSE(anonymous.ok()) << anonymous.output;
  EXPECT_EQ(proc.Stop(), 0);
}

TEST(DevserverTest, HelpShowsCurlExamples) {
  for (const char* arg : {"--help", "help"}) {
    auto r = base::ExecRunner().Run(DEVSERVER_PATH, {arg});
    EXPECT_TRUE(r.ok()) << arg << ": " << r.err.text();
    EXPECT_NE(r.output.find("curl -s -X POST http://127.0.0.1:8080/v1/auth/login"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("/v1/peers?since=0"), std::string::npos);
    // A search for the single-dash spelling also finds the double-dash one, so the help text may
    // show either.
    EXPECT_NE(r.output.find("-listen"), std::string::npos);
  }
  // Any other word is refused rather than ignored.
  EXPECT_FALSE(base::ExecRunner().Run(DEVSERVER_PATH, {"serve"}).ok());
}

TEST(DevserverTest, StopsCleanlyOnSigtermAndSigintWithClientsConnected) {
  // Whatever the clients are doing (a long poll waiting, a relay client
  // registered, a request whose body never comes, an idle connection), a
  // SIGTERM or SIGINT ends the program with its "stopped" line and status 0.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    // The long poll is set to 10 minutes so that it cannot run out by itself within the 30 s that
    // Stop allows. Flags are given with a single dash here and with two in other tests, and the
    // program takes both.
    DevserverProcess proc(
        {"-listen", "127.0.0.1:0", "-long-poll", "10m", "-relay", "r1=127.0.0.1:0", "-stun", "127.0.0.1:0"});
    const std::string line = proc.ReadLine();
    ASSERT_TRUE(line.starts_with("devserver: listening on http://")) << line;
    const std::string url = line.substr(std::string_view("devserver: listening on ").size());
    std::smatch relayAddr;
    // The order of the reads follows the order of the program's lines: HTTP address first, then
    // the relay region, then STUN. Reading them all here also leaves "stopped" as the next line
    // once the program ends.
    const std::string relayLine = proc.ReadLine();
    ASSERT_TRUE(std::regex_match(relayLine, relayAddr, std::regex("devserver: relay region r1 on (\\S+)")))
        << relayLine;
    ASSERT_TRUE(proc.ReadLine().starts_with("devserver: STUN on "));

    auto c = apiclient::Client::New(url).value();
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s).first;
    c->SetToken(c->Register(ctx, "a@example.com", "pw").value().Token);
    const std::string version = c->ListPeers(ctx, "0", "", "", false, {}).value().Version;
    // The poll has its own 60 s deadline, longer than the 30 s in Stop. Under the 10 s deadline of
    // ctx the client might give up first, and the server would no longer be stopping with a poll
    // waiting.
    auto [pollCtx, cancelPoll] = base::Context::WithTimeout(base::Context::Background(), 60s);
    std::thread poll([&, pollCtx] { (void)c->ListPeers(pollCtx, version, "", "", false, {}); });

    auto key = wireguard::NewPrivateKey();
    auto relay =
        derp::DialWithPoP(ctx, relayAddr[1].str(), std::nullopt, false, "r1", wireguard::PublicFromPrivate(key), key);
    ASSERT_TRUE(relay) << relay.error().text();
    auto hp = netx::SplitHostPort(url.substr(std::string_view("http://").size())).value();
    const std::string target = hp.host + ":" + hp.port;
    auto slowBody = netx::DialTCP(ctx, target);
    ASSERT_TRUE(slowBody) << slowBody.error().text();
    // Declares 100 bytes and sends one, so the server has a request whose remaining 99 bytes do
    // not come.
    const std::string partial = "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
    // MSG_NOSIGNAL turns a write to a closed connection into an error result; the default SIGPIPE
    // would end the whole test program instead of failing one check.
    ASSERT_EQ(::send(slowBody->get(), partial.data(), partial.size(), MSG_NOSIGNAL), ssize_t(partial.size()));
    auto idle = netx::DialTCP(ctx, target);
    ASSERT_TRUE(idle) << idle.error().text();

    // relay, slowBody and idle are still in scope, so the test has not let go of any of them when
    // the signal arrives.
    EXPECT_EQ(proc.Stop(sig), 0);
    EXPECT_EQ(proc.ReadLine(), "devserver: stopped");
    // Releases the polling thread in case the server's end did not, so that the join cannot wait
    // for the rest of the 60 s.
    cancelPoll();
    poll.join();
  }
}

// ---------------------------------------------------------------------------
// Behaviour of the server itself, in-process

class DevserverInProcessTest : public ::testing::Test {
 protected:
  // Runs before each test, on a fixture object made for that test alone, so accounts do not carry
  // over. The long poll is cut to 50 ms so that a request for an unchanged list comes back
  // quickly.
  void SetUp() override {
    Options opts;
    opts.longPoll = 50ms;
    server = Server::Start(store, opts).value();
    client = apiclient::Client::New(server->URL()).value();
  }
  // A new 10 s deadline for each call, so earlier steps do not use up the time of later ones. The
  // cancel function that comes with the context is dropped and the deadline alone ends it.
  base::Context Ctx() { return base::Context::WithTimeout(base::Context::Background(), 10s).first; }

  // Shared so that a test can start further servers on the same accounts and devices, and can look
  // at the state directly. It is declared first and so destroyed last, after the server that uses
  // it.
  std::shared_ptr<Store> store = std::make_shared<Store>();
  std::unique_ptr<Server> server;
  std::shared_ptr<apiclient::Client> client;
};

TEST_F(DevserverInProcessTest, RequestsWithoutAValidSessionAreRefused) {
  auto r = client->ListPeers(Ctx(), "0", "", "", false, {});
  ASSERT_FALSE(r.has_value());
  // As yields null for an error of another type, such as a failed connection, so this line makes
  // sure that the server itself refused before its status and code are read.
  const auto* e = base::As<apiclient::APIError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 401);
  EXPECT_EQ(e->Code, "token_invalid");

  auto tok = client->Register(Ctx(), "a@example.com", "pw").value();
  EXPECT_FALSE(client->Register(Ctx(), "a@example.com", "pw").has_value());  // taken
  client->SetToken(tok.Token);
  // Another account's device is not found.
  auto other = apiclient::Client::New(server->URL()).value();
  other->SetToken(other->Register(Ctx(), "b@example.com", "pw").value().Token);
  // The fields are filled by position: public key, host name and operating system first; the last
  // three are the machine key, its proof and the time of signing, left empty here. A new member in
  // the middle of the struct would shift these values.
  protocol::RegisterDeviceRequest req{
      crypto::GenerateKey().value().Public().Base64(), "h", "linux", {}, "", "", "", {}};
  auto dev = other->RegisterDeviceWithCert(Ctx(), req).value();
  // The device exists, but under the other account. Answering 404 rather than 403 keeps the reply
  // from confirming that.
  auto st = client->SetDeviceKeyExpiry(Ctx(), dev.ID, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(base::As<apiclient::APIError>(st.error())->Status, 404);

  // A public key that is not 32 bytes of base64 is refused.
  req.PublicKey = "not-a-key";
  auto badKey = client->RegisterDeviceWithCert(Ctx(), req);
  ASSERT_FALSE(badKey.has_value());
  EXPECT_EQ(base::As<apiclient::APIError>(badKey.error())->Code, "bad_public_key");

  // A body that is not JSON.
  auto raw =
      base::ExecRunner().Run("/usr/bin/curl", {"-sS", "-X", "POST", server->URL() + "/v1/auth/login", "-d", "{"});
  EXPECT_EQ(raw.output, R"({"code":"bad_json","message":"invalid JSON body"})"
                        "\n");
}

// Uploads from callers without credentials are answered as soon as their
// headers are in, never waited for: each declares the largest body the
// server takes and sends none of it. Four such would otherwise hold the
// whole body budget, and a login beside them would be refused.
TEST_F(DevserverInProcessTest, UploadsWithoutCredentialsAreRefusedAtTheirHeaders) {
  Options opts;
  opts.adminToken = "admin-secret";
  // Runs on the fixture's store, so the session registered through `client` is genuine here too.
  // The second row below therefore tests a valid session that lacks admin rights, not an unknown
  // token.
  auto admin = Server::Start(store, opts).value();
  auto tok = client->Register(Ctx(), "a@example.com", "pw").value();
  struct upload {
    std::string path, authorization, status;
  };
  const std::vector<upload> uploads = {
      {"/v1/admin/devices/d/diag", "Bearer wrong", "401"},
      {"/v1/admin/devices/d/diag", "Bearer " + tok.Token, "401"},  // a session is not the admin
      {"/v1/devices/me/diag-report", "", "401"},
      {"/v1/devices/me/diag-report", "Bearer stale", "401"},
  };
  // Holds all four connections open until the test ends. They are all opened before the first
  // answer is read, so the uploads overlap instead of following one another.
  std::vector<base::UniqueFd> conns;
  for (const auto& u : uploads) {
    auto fd = netx::DialTCP(base::Context::Background(), admin->URL().substr(std::string("http://").size()));
    ASSERT_TRUE(fd) << fd.error().text();
    std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", u.path);
    if (!u.authorization.empty()) head += "Authorization: " + u.authorization + "\r\n";
    // 64u << 20 is 67108864 bytes. Only the number is sent and no byte of a body follows the blank
    // line, so an answer can rest on the headers alone.
    head += fmt::format("Content-Length: {}\r\n\r\n", 64u << 20);
    ASSERT_EQ(send(fd->get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    conns.push_back(std::move(*fd));
  }
  for (size_t i = 0; i < uploads.size(); ++i) {
    SCOPED_TRACE(uploads[i].path + " " + uploads[i].authorization);
    std::string got;
    pollfd p{conns[i].get(), POLLIN, 0};
    char buf[512];
    // Generous for a loaded machine; the server's idle timeout (10 s) would
    // end a connection whose body it still waited for with no answer.
    while (got.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 30000) == 1) {
      ssize_t k = recv(conns[i].get(), buf, sizeof buf, 0);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + uploads[i].status)) << got;
  }
  // conns is still in scope, so the login runs beside the four open uploads. It goes through a new
  // client with no token, as a first login would.
  auto login = apiclient::Client::New(admin->URL()).value()->Login(Ctx(), "a@example.com", "pw");
  EXPECT_TRUE(login.has_value()) << login.error().text();
}

// An upload written by hand on its own connection: headers that ask for
// "100 Continue", so that the server's word on the body (go on, or a
// refusal) is an event the test can wait for.
class HandUpload {
 public:
  // declared: the Content-Length; none sends the body chunked.
  HandUpload(const std::string& url, const std::string& path, const std::string& bearer,
             std::optional<size_t> declared) {
    // The dialer takes host and port, so the scheme is cut off first. A failed dial or send leaves
    // fd_ empty, and FirstStatus then returns 0, which the tests do not accept as a status.
    auto fd = netx::DialTCP(base::Context::Background(), url.substr(std::string("http://").size()));
    if (!fd) return;
    fd_ = std::move(*fd);
    std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", path);
    if (!bearer.empty()) head += "Authorization: Bearer " + bearer + "\r\n";
    // Exactly one framing header is sent. With a length the server knows the size before the body
    // starts; a chunked body reveals it only as it grows. chunked_ keeps the choice, because Send
    // must frame its bytes to match.
    head += declared ? fmt::format("Content-Length: {}\r\n", *declared) : "Transfer-Encoding: chunked\r\n";
    chunked_ = !declared;
    head += "Expect: 100-continue\r\n\r\n";
    if (send(fd_.get(), head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) fd_.reset();
  }

  // The status of the server's first answer (100 lets the body come), or 0
  // when the connection ended (or 60 s passed) without one.
  int FirstStatus() {
    // Reads until the blank line that ends a set of headers. The 60 s limit applies to each wait
    // for bytes, not to the loop as a whole.
    while (got_.find("\r\n\r\n") == std::string::npos) {
      if (!Read(60s)) return 0;
    }
    int status = 0;
    if (std::sscanf(got_.c_str(), "HTTP/1.1 %d", &status) != 1) return 0;
    // Removes just the answer that was parsed. "HTTP/1.1 100 Continue" with its blank line has the
    // blank line at offset 21, so 25 bytes go and got_ is empty again; TrickleUntilCut relies on
    // that to see any later byte as an answer.
    got_.erase(0, got_.find("\r\n\r\n") + 4);
    return status;
  }
  // Sends n more bytes of the body; false once the server closed.
  bool Send(size_t n) {
    // The body is made of spaces, which JSON allows before a value, so the content gives no early
    // reason for a refusal.
    std::string data(n, ' ');
    // A chunk is its length in hexadecimal, the data and a line end: 26 bytes are announced as
    // "1a". A chunk of length 0 would end the body, so n has to be at least 1 for an upload that
    // is to stay open.
    if (chunked_) data = fmt::format("{:x}\r\n{}\r\n", n, data);
    return send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Trickles one byte every 100 ms until the server ends the connection
  // (true) or gives an answer or 30 s pass (false). Everything it sent is
  // in Received().
  bool TrickleUntilCut() {
    // The read below doubles as the pause between bytes and as the check for an answer or a close.
    // One byte per 100 ms is about 10 bytes a second, against a floor of 16384 in the test that
    // uses this.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (!Send(1)) break;
      (void)Read(100ms);
      if (closed_ || !got_.empty()) break;
    }
    // A failed send shows that the connection is gone but not whether an answer came before it, so
    // the remaining input is read until the stream ends or a second passes without bytes. Only an
    // ended stream with nothing received counts as a silent cut.
    while (!closed_ && Read(1s)) {
    }
    return closed_ && got_.empty();
  }
  const std::string& Received() const { return got_; }

 private:
  // Waits up to `timeout` for bytes; false when none came.
  bool Read(std::chrono::milliseconds timeout) {
    // A false result covers both a timeout and an ended connection, and closed_ tells them apart:
    // a timeout leaves it as it was, while end of stream or a receive error such as a reset sets
    // it.
    pollfd p{fd_.get(), POLLIN, 0};
    if (!fd_ || poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char buf[4096];
    ssize_t k = recv(fd_.get(), buf, sizeof buf, 0);
    if (k <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(k));
    return true;
  }

  base::UniqueFd fd_;
  bool chunked_ = false;
  // Set by Read when the server's side has ended, and not cleared afterwards.
  bool closed_ = false;
  // What the server sent, less the first answer once FirstStatus has taken it out.
  std::string got_;
};

// Uploads without credentials, however many and however slow, take from
// a small budget of their own: a login (a body too small to need one) and
// a large report from a device with a session still go through while they
// hold all they can.
TEST_F(DevserverInProcessTest, UploadsWithoutCredentialsLeaveLoginsAndReportsAlone) {
  Options opts;
  opts.minBodyRateWindow = 1h;  // nothing is cut while the test runs
  auto srv = Server::Start(store, opts).value();
  auto c = apiclient::Client::New(srv->URL()).value();
  const auto ctx = [] { return base::Context::WithTimeout(base::Context::Background(), 60s).first; };
  auto tok = c->Register(ctx(), "a@example.com", "pw").value();
  c->SetToken(tok.Token);
  protocol::RegisterDeviceRequest req{
      crypto::GenerateKey().value().Public().Base64(), "h", "linux", {}, "", "", "", {}};
  const std::string id = c->RegisterDeviceWithCert(ctx(), req).value().ID;

  // Together they declare as much as every body the server would read at
  // once: 256 of 1 MiB, and 4 chunked ones that would grow as they come.
  std::vector<std::unique_ptr<HandUpload>> uploads;
  for (int i = 0; i < 256; ++i) {
    // Half of the uploads go to a route that is meant to be called without credentials, and half
    // to one that needs a session and is given none. Both kinds draw on the same small budget.
    const char* path = i % 2 ? "/v1/auth/login" : "/v1/devices/me/diag-report";
    uploads.push_back(std::make_unique<HandUpload>(srv->URL(), path, "", size_t{1} << 20));
  }
  for (int i = 0; i < 4; ++i) {
    uploads.push_back(std::make_unique<HandUpload>(srv->URL(), "/v1/auth/register", "", std::nullopt));
  }
  size_t held = 0, refused = 0;
  for (auto& u : uploads) {
    // 100 means that the server found room and will take the body; 503 means that the budget was
    // full. Refused ones stay in the vector too, but send nothing more.
    const int status = u->FirstStatus();
    ASSERT_TRUE(status == 100 || status == 503) << status << " " << u->Received();
    if (status != 100) {
      ++refused;
      continue;
    }
    // The line below sends 1048575 bytes. That is one short of the declared 1048576, and a chunked
    // body lacks its closing chunk, so in both cases the request is unfinished and the server goes
    // on waiting with the data it has.
    ++held;
    // Most of what the body may be, then a trickle.
    ASSERT_TRUE(u->Send((size_t{1} << 20) - 1));
  }
  // Both counts are needed. With none held, the login and the report below would have no
  // competition; with none refused, the budget would not have been shown to be full.
  EXPECT_GT(held, 0u);
  EXPECT_GT(refused, 0u) << "every upload without credentials was let in";

  auto login = apiclient::Client::New(srv->URL()).value()->Login(ctx(), "a@example.com", "pw");
  EXPECT_TRUE(login.has_value()) << login.error().text();
  // An output of 4194304 characters makes this body a large one, which needs memory from a budget,
  // unlike the login before it. The session is what lets it use another budget than the one the
  // uploads are holding.
  protocol::DiagResult big{"d1", "agent_log_tail", std::string(size_t{4} << 20, 'x'), "", base::Time::Now()};
  auto report = c->ReportDiagResults(ctx(), id, {big});
  EXPECT_TRUE(report.has_value()) << report.error().text();
  // Looks in the store, so the report is known to have been kept and not merely answered.
  EXPECT_EQ(store->Reports(id).diagResults.size(), 1u);
}

// One account holds at most a share of the memory for large bodies, so a
// session anyone can get from the open registration route cannot take it
// all; another account's report still goes through.
TEST_F(DevserverInProcessTest, OneAccountHoldsOnlyAShareOfTheBodyMemory) {
  Options opts;
  opts.minBodyRateWindow = 1h;
  auto srv = Server::Start(store, opts).value();
  auto c = apiclient::Client::New(srv->URL()).value();
  const auto ctx = [] { return base::Context::WithTimeout(base::Context::Background(), 60s).first; };
  const std::string greedy = c->Register(ctx(), "greedy@example.com", "pw").value().Token;
  // A second session of the same account. Trying both tokens below shows that the share is counted
  // for the account and not for each token, so logging in again brings no new share.
  const std::string again = c->Login(ctx(), "greedy@example.com", "pw").value().Token;
  // Declares 64 MiB, sends one byte and stays in scope until the end of the test. The account's
  // share is therefore taken during the refusals below and also while the other account sends its
  // report.
  HandUpload first(srv->URL(), "/v1/devices/me/diag-report", greedy, size_t{64} << 20);
  ASSERT_EQ(first.FirstStatus(), 100);
  ASSERT_TRUE(first.Send(1));
  for (const std::string& bearer : {greedy, again}) {
    HandUpload more(srv->URL(), "/v1/devices/me/diag-report", bearer, size_t{2} << 20);
    EXPECT_EQ(more.FirstStatus(), 503) << more.Received();
  }

  // The report needs a device, and the device an account of its own, so all of this set-up is done
  // while the first upload still holds its memory.
  c->SetToken(c->Register(ctx(), "b@example.com", "pw").value().Token);
  protocol::RegisterDeviceRequest req{
      crypto::GenerateKey().value().Public().Base64(), "h", "linux", {}, "", "", "", {}};
  const std::string id = c->RegisterDeviceWithCert(ctx(), req).value().ID;
  protocol::DiagResult big{"d1", "agent_log_tail", std::string(size_t{4} << 20, 'x'), "", base::Time::Now()};
  auto report = c->ReportDiagResults(ctx(), id, {big});
  EXPECT_TRUE(report.has_value()) << report.error().text();
}

// A body that comes slower than the floor rate is cut, whoever sends it:
// the connection closes with no answer.
TEST_F(DevserverInProcessTest, BodiesSlowerThanTheFloorRateAreCut) {
  Options opts;
  opts.minBodyRateWindow = 1s;  // 16 KiB a second over each second
  auto srv = Server::Start(store, opts).value();
  auto c = apiclient::Client::New(srv->URL()).value();
  const auto ctx = [] { return base::Context::WithTimeout(base::Context::Background(), 60s).first; };
  const std::string tok = c->Register(ctx(), "a@example.com", "pw").value().Token;
  struct Case {
    std::string name, path, bearer;
    std::optional<size_t> declared;
  };
  // No case can finish its body by trickling: at one byte per 100 ms, 30 s bring about 300 bytes,
  // while the smallest case declares 8000 and the chunked ones send no closing chunk. An ending
  // must therefore come from the server.
  const std::vector<Case> cases = {
      {"small, without credentials", "/v1/auth/login", "", 8000},
      {"large, without credentials", "/v1/auth/login", "", size_t{1} << 20},
      {"chunked, without credentials", "/v1/auth/register", "", std::nullopt},
      {"large, with a session", "/v1/devices/me/diag-report", tok, size_t{64} << 20},
      {"chunked, with a session", "/v1/devices/me/diag-report", tok, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HandUpload u(srv->URL(), tc.path, tc.bearer, tc.declared);
    // The 100 proves that the body was let in. The close that follows is then due to the slow rate
    // and not to a refusal at the headers.
    ASSERT_EQ(u.FirstStatus(), 100) << u.Received();
    ASSERT_TRUE(u.TrickleUntilCut()) << u.Received();
  }
}

// A path that decodes to something the router would misread is refused
// with 400 before routing: nothing is deleted or served.
TEST_F(DevserverInProcessTest, HostilePathsAreRefusedBeforeRouting) {
  auto tok = client->Register(Ctx(), "a@example.com", "pw").value();
  client->SetToken(tok.Token);
  protocol::RegisterDeviceRequest req{
      crypto::GenerateKey().value().Public().Base64(), "h", "linux", {}, "", "", "", {}};
  const std::string id = client->RegisterDeviceWithCert(Ctx(), req).value().ID;
  struct Case {
    std::string method;
    std::string path;
  };
  // The rows cover escaped control characters, encoded slashes, dot segments both plain and
  // escaped, bytes that are not valid UTF-8 (%c0%af is an overlong form of a slash) and an escape
  // that is not hexadecimal. Each DELETE contains the ID of the real device, so a decoder that
  // cut, joined or normalised the path could end up deleting it.
  const std::vector<Case> cases = {
      {"DELETE", "/v1/devices/" + id + "%00ANYTHING"},
      {"DELETE", "/v1/devices/" + id + "%0a"},
      {"DELETE", "/v1/devices/" + id + "%0D%0AX-Evil:%201"},
      {"DELETE", "/v1/devices/" + id + "%7f"},
      {"DELETE", "/v1/devices/x%2f..%2f" + id},
      {"DELETE", "/v1/devices/x%2F" + id},
      {"DELETE", "/v1/devices/%2e%2e/devices/" + id},
      {"DELETE", "/v1/devices/x/../" + id},
      {"DELETE", "/v1/devices/./" + id},
      {"DELETE", "/v1/devices/" + id + "%ff"},
      {"DELETE", "/v1/devices/" + id + "%c0%af"},
      {"DELETE", "/v1/devices/" + id + "%zz"},
      {"GET", "/v1/derp/regions%00junk"},
      {"GET", "/v1/derp/regions%09"},
      {"GET", "/v1/derp/%2e/regions"},
  };
  for (const Case& c : cases) {
    // --path-as-is matters: curl would otherwise resolve the plain dot segments itself and send a
    // harmless path. The helper Curl is not used here, so the options are written out in full.
    auto r = base::ExecRunner().Run(
        "/usr/bin/curl", {"-sS", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", "-X", c.method, "-H",
                          "Authorization: Bearer " + tok.Token, server->URL() + c.path});
    EXPECT_EQ(r.output, "400") << c.method << " " << c.path;
  }
  EXPECT_TRUE(store->Device(id).has_value());
  // The GET rows resemble this route, and the zero shows that none of them was counted as a
  // request to it.
  EXPECT_EQ(server->Count("GET", "/v1/derp/regions"), 0u);

  // A known path with another method: 405 naming the allowed ones.
  auto r = base::ExecRunner().Run("/usr/bin/curl", {"-sS", "-i", "-X", "PUT", server->URL() + "/v1/derp/regions"});
  // -i puts the response headers into the output, where both the status line and the Allow header
  // can be searched for.
  EXPECT_NE(r.output.find("HTTP/1.1 405"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Allow: GET\r\n"), std::string::npos) << r.output;
  // The scheme name of Authorization is case-insensitive.
  auto lower =
      base::ExecRunner().Run("/usr/bin/curl", {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                               "Authorization: bEARER " + tok.Token, server->URL() + "/v1/devices"});
  EXPECT_EQ(lower.output, "200");
}

TEST_F(DevserverInProcessTest, DiagRequestsKeyLifetimesAndTheLogAreBounded) {
  // A device's pending diagnostic requests reach its own account only, even
  // when another account names the device.
  auto a = client->Register(Ctx(), "a@example.com", "pw").value();
  client->SetToken(a.Token);
  protocol::RegisterDeviceRequest req{
      crypto::GenerateKey().value().Public().Base64(), "h", "linux", {}, "", "", "", {}};
  const std::string id = client->RegisterDeviceWithCert(Ctx(), req).value().ID;
  store->QueueDiag(id, protocol::DiagRequest{"d1", "agent_log_tail", {}});
  // From here on the client names this device with its requests, and that is how the peer list
  // knows whose pending diagnostics to add.
  client->SetDeviceID(id);
  EXPECT_EQ(client->ListPeers(Ctx(), "0", "", "", false, {}).value().PendingDiag.size(), 1u);
  auto other = apiclient::Client::New(server->URL()).value();
  other->SetToken(other->Register(Ctx(), "b@example.com", "pw").value().Token);
  other->SetDeviceID(id);
  auto seen = other->ListPeers(Ctx(), "0", "", "", false, {});
  // Naming a device of another account is not an error: the list is answered, only without the
  // pending requests.
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  EXPECT_TRUE(seen->PendingDiag.empty());

  // An auth key's lifetime is range-checked, not overflowed.
  for (int64_t secs : {int64_t{0}, int64_t{-1}, INT64_MAX, int64_t{1} << 40}) {
    auto k = client->CreateAuthKey(Ctx(), a.Token, false, secs, {});
    ASSERT_FALSE(k.has_value()) << secs;
    EXPECT_EQ(base::As<apiclient::APIError>(k.error())->Status, 400) << secs;
  }
  EXPECT_TRUE(client->CreateAuthKey(Ctx(), a.Token, false, 3600, {}).has_value());

  // The log keeps only a prefix of a large body.
  server->ClearLog();
  // The log was cleared just before, so this refused login is its only entry. The password alone
  // has 1048576 characters, and the entry keeps the first 65536 bytes of the body.
  EXPECT_FALSE(client->Login(Ctx(), "a@example.com", std::string(1u << 20, 'x')).has_value());
  auto log = server->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body.size(), size_t{64} << 10);
}

// An admin route called with curl: the status and the body.
std::pair<std::string, std::string> AdminCall(const std::string& url, const std::string& token,
                                              const std::string& method, const std::string& path,
                                              const std::string& body = "") {
  // The Authorization header is sent even when the token is empty. -d is left out for an empty
  // body, so a request without one really has none.
  std::vector<std::string> args = {
      "-w", "\n%{http_code}", "-X", method, url + path, "-H", "Authorization: Bearer " + token};
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
  auto r = Curl(args);
  // -w adds a newline and the status after the body, so the last newline is the one that separates
  // them. A body that ends in a newline keeps it: {"results":null}, its newline, then a newline
  // and 200 split into "200" and the body with its own newline.
  const size_t nl = r.output.rfind('\n');
  if (nl == std::string::npos) return {"", r.output};
  return {r.output.substr(nl + 1), r.output.substr(0, nl)};
}

TEST_F(DevserverInProcessTest, AdminRoutesQueueRequestsAndReturnTheAnswers) {
  Options opts;
  opts.adminToken = "admin-secret";
  // Admin calls go to this server, while `client` talks to the fixture's. The shared store joins
  // them: a request queued here appears in the peer list there, and a report sent there ends a
  // wait here.
  auto admin = Server::Start(store, opts).value();
  const std::string url = admin->URL();
  auto tok = client->Register(Ctx(), "a@example.com", "pw").value();
  client->SetToken(tok.Token);
  protocol::RegisterDeviceRequest req{
      crypto::GenerateKey().value().Public().Base64(), "h", "linux", {}, "", "", "", {}};
  const std::string id = client->RegisterDeviceWithCert(Ctx(), req).value().ID;
  client->SetDeviceID(id);
  auto other = apiclient::Client::New(url).value();
  other->SetToken(other->Register(Ctx(), "b@example.com", "pw").value().Token);
  // A second device under the second account needs its own key. It gives the admin's list
  // something from each of two accounts.
  req.PublicKey = crypto::GenerateKey().value().Public().Base64();
  (void)other->RegisterDeviceWithCert(Ctx(), req).value();

  // Only the admin token opens the routes; a server without one has none.
  EXPECT_EQ(AdminCall(url, "wrong", "GET", "/v1/admin/devices").first, "401");
  EXPECT_EQ(AdminCall(url, tok.Token, "GET", "/v1/admin/devices").first, "401");
  EXPECT_EQ(AdminCall(url, "", "GET", "/v1/admin/devices").first, "401");
  // The server without an admin token answers 404 where the other answers 401, even for the right
  // word: the routes are absent, not locked.
  EXPECT_EQ(AdminCall(server->URL(), "admin-secret", "GET", "/v1/admin/devices").first, "404");
  EXPECT_EQ(AdminCall(server->URL(), "", "GET", "/v1/admin/devices").first, "404");

  // Every device of every account.
  auto [listStatus, listBody] = AdminCall(url, "admin-secret", "GET", "/v1/admin/devices");
  EXPECT_EQ(listStatus, "200");
  std::vector<protocol::Device> all;
  ASSERT_TRUE(base::json::Unmarshal(listBody, all).has_value()) << listBody;
  EXPECT_EQ(all.size(), 2u);

  // Bad requests are refused without queueing anything.
  struct Bad {
    std::string method, path, body, status;
  };
  // The rows separate an unknown device (404), a request without an action or with a broken body
  // (400) and a wrong method (405). A wait of 1h is a well-formed duration and is still refused,
  // so waits have an upper limit; the 60s used further down is within it.
  for (const Bad& b : std::vector<Bad>{
           {"POST", "/v1/admin/devices/dev-nope/diag", R"({"action":"get_state"})", "404"},
           {"POST", "/v1/admin/devices/" + id + "/diag", R"({"params":{"on":true}})", "400"},
           {"POST", "/v1/admin/devices/" + id + "/diag", "not json", "400"},
           {"GET", "/v1/admin/devices/" + id + "/diag", "", "405"},
           {"POST", "/v1/admin/devices/" + id + "/diag-results", "{}", "405"},
           {"GET", "/v1/admin/devices/" + id + "/diag-results?wait=forever", "", "400"},
           {"GET", "/v1/admin/devices/" + id + "/diag-results?wait=1h", "", "400"},
           {"GET", "/v1/admin/devices/dev-nope/diag-results", "", "404"},
           {"GET", "/v1/admin/devices/" + id + "/other", "", "404"},
       }) {
    EXPECT_EQ(AdminCall(url, "admin-secret", b.method, b.path, b.body).first, b.status) << b.method << " " << b.path;
  }
  EXPECT_TRUE(client->ListPeers(Ctx(), "0", "", "", false, {}).value().PendingDiag.empty());

  // A queued request reaches the device's peer list with a fresh ID (or
  // the one given), params unparsed.
  auto [qStatus, qBody] = AdminCall(url, "admin-secret", "POST", "/v1/admin/devices/" + id + "/diag",
                                    R"({"action":"set_relay_only","params":{"on":true}})");
  ASSERT_EQ(qStatus, "200") << qBody;
  protocol::DiagRequest queued;
  ASSERT_TRUE(base::json::Unmarshal(qBody, queued).has_value()) << qBody;
  // No ID was given, so the server made one; the reply has to be read, because the later wait and
  // the device's answer both need that ID. The next request brings its own ID, which is kept.
  EXPECT_TRUE(queued.ID.starts_with("diag-")) << qBody;
  ASSERT_EQ(AdminCall(url, "admin-secret", "POST", "/v1/admin/devices/" + id + "/diag",
                      R"({"id":"mine","action":"get_state"})")
                .first,
            "200");
  auto list = client->ListPeers(Ctx(), "0", "", "", false, {}).value();
  ASSERT_EQ(list.PendingDiag.size(), 2u);
  EXPECT_EQ(list.PendingDiag[0].ID, queued.ID);
  EXPECT_EQ(list.PendingDiag[0].Action, "set_relay_only");
  EXPECT_EQ(list.PendingDiag[0].Params.text, R"({"on":true})");
  EXPECT_EQ(list.PendingDiag[1].ID, "mine");

  // No answer yet: an empty list at once, or after a short wait.
  const std::string results = "/v1/admin/devices/" + id + "/diag-results";
  // An empty result is null and not an empty array, at once as well as after a wait that runs out.
  EXPECT_EQ(AdminCall(url, "admin-secret", "GET", results).second, "{\"results\":null}\n");
  EXPECT_EQ(AdminCall(url, "admin-secret", "GET", results + "?requestId=mine&wait=50ms").second,
            "{\"results\":null}\n");

  // A caller waiting for one request's answer gets it when the device
  // reports; an answer to another request does not end its wait.
  std::pair<std::string, std::string> waited;
  std::thread waiter(
      [&] { waited = AdminCall(url, "admin-secret", "GET", results + "?requestId=" + queued.ID + "&wait=60s"); });
  // Makes sure that the waiter is inside the server before the device reports. Otherwise the
  // answer might already be stored when it asks, and the test would say nothing about waiting. The
  // key is the method and the path, without the query string.
  ASSERT_TRUE(admin->WaitUntil([&](const Observed& o) { return o.inFlight.contains("GET " + results); }, 10s));
  const base::Time now = base::Time::Now().UTC();
  // Answers the other request first. If that ended the wait, the waiter would come back without
  // the result it asked for, and the checks on its single result would fail.
  ASSERT_TRUE(client->ReportDiagResults(Ctx(), id, {protocol::DiagResult{"mine", "get_state", "{}", "", now}}));
  ASSERT_TRUE(client->ReportDiagResults(
      Ctx(), id, {protocol::DiagResult{queued.ID, "set_relay_only", R"({"relayOnly":true})", "", now}}));
  waiter.join();
  ASSERT_EQ(waited.first, "200") << waited.second;
  protocol::DiagResultReport got;
  ASSERT_TRUE(base::json::Unmarshal(waited.second, got).has_value()) << waited.second;
  ASSERT_EQ(got.Results.size(), 1u) << waited.second;
  EXPECT_EQ(got.Results[0].RequestID, queued.ID);
  EXPECT_EQ(got.Results[0].Output, R"({"relayOnly":true})");
  // Answered requests leave the peer list; all answers stay readable.
  EXPECT_TRUE(client->ListPeers(Ctx(), "0", "", "", false, {}).value().PendingDiag.empty());
  ASSERT_TRUE(base::json::Unmarshal(AdminCall(url, "admin-secret", "GET", results).second, got).has_value());
  EXPECT_EQ(got.Results.size(), 2u);
}

TEST_F(DevserverInProcessTest, MachineKeyProofsAreChecked) {
  auto tok = client->Register(Ctx(), "a@example.com", "pw").value();
  client->SetToken(tok.Token);
  auto mk = machinekey::Generate().value();
  const std::string tunnel = crypto::GenerateKey().value().Public().Base64();
  const base::Time now = base::Time::Now();
  protocol::RegisterDeviceRequest req{tunnel, "h", "linux", {}, "", mk.PublicText(), "", now};
  // The proof ties together the machine key, the account, the tunnel key and the time, so the
  // request must carry the same tunnel key and the same `now` that were signed.
  req.MachineKeyProof = machinekey::Sign(mk, mk.PublicText(), tok.AccountID, tunnel, now).value();
  auto ok = client->RegisterDeviceWithCert(Ctx(), req);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();

  // Signed for another account: refused.
  req.MachineKeyProof = machinekey::Sign(mk, mk.PublicText(), "acct-other", tunnel, now).value();
  auto bad = client->RegisterDeviceWithCert(Ctx(), req);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(base::As<apiclient::APIError>(bad.error())->Code, "bad_machine_proof");

  // Hand-over removes the machine's device.
  const std::string binding = std::string(machinekey::kRenewPurpose) + tok.AccountID;
  auto proof = machinekey::Sign(mk, mk.PublicText(), binding, "", now).value();
  ASSERT_TRUE(client->PurgeMyDevice(Ctx(), tok.Token, mk.PublicText(), proof, now).has_value());
  EXPECT_FALSE(store->Device(ok->ID).has_value());
  // The same proof again. The answer is 404 and not a complaint about the proof, because the
  // device it would remove is already gone.
  auto again = client->PurgeMyDevice(Ctx(), tok.Token, mk.PublicText(), proof, now);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(base::As<apiclient::APIError>(again.error())->Status, 404);
}

TEST_F(DevserverInProcessTest, LongPollEndsAtItsDeadlineWithTheSameVersion) {
  auto tok = client->Register(Ctx(), "a@example.com", "pw").value();
  client->SetToken(tok.Token);
  auto first = client->ListPeers(Ctx(), "0", "", "", false, {}).value();
  // Asks with the version just received, so the server holds the request for the fixture's 50 ms.
  // Running out is a normal answer with the same version, not an error, and a client can simply
  // ask again.
  auto same = client->ListPeers(Ctx(), first.Version, "", "", false, {});
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_EQ(same->Version, first.Version);
}

TEST_F(DevserverInProcessTest, PeerListCarriesEndpointReportsAndPathSettings) {
  auto tok = client->Register(Ctx(), "a@example.com", "pw").value();
  client->SetToken(tok.Token);
  protocol::RegisterDeviceRequest req{
      crypto::GenerateKey().value().Public().Base64(), "h", "linux", {}, "", "", "", {}};
  auto dev = client->RegisterDeviceWithCert(Ctx(), req).value();
  client->SetDeviceID(dev.ID);
  // Taken after the registration, so the difference checked below can only come from the endpoint
  // report.
  auto v0 = client->ListPeers(Ctx(), "0", "", "", false, {}).value().Version;

  ASSERT_TRUE(client->ReportEndpoint(Ctx(), dev.ID, "198.18.0.1:51820", "", {"192.168.1.20:51820"}, {}).has_value());
  auto l1 = client->ListPeers(Ctx(), "0", "", "", false, {}).value();
  EXPECT_NE(l1.Version, v0);
  ASSERT_EQ(l1.Peers.size(), 1u);
  EXPECT_EQ(l1.Peers[0].Endpoint, std::optional<std::string>("198.18.0.1:51820"));
  EXPECT_EQ(l1.Peers[0].LocalEndpoints, std::vector<std::string>{"192.168.1.20:51820"});

  EXPECT_FALSE(store->SetDevicePath("nope", {}));
  // Filled by position: public endpoint, whether it is static, link policy and region. The four
  // checks below read the values back in the same order from the device's entry.
  DevicePath path{"203.0.113.9:41641", true, "relay-only", "r2"};
  ASSERT_TRUE(store->SetDevicePath(dev.ID, path));
  auto l2 = client->ListPeers(Ctx(), "0", "", "", false, {}).value();
  EXPECT_NE(l2.Version, l1.Version);
  EXPECT_EQ(l2.Peers[0].PublicEndpoint, "203.0.113.9:41641");
  EXPECT_TRUE(l2.Peers[0].StaticEndpoint);
  EXPECT_EQ(l2.Peers[0].LinkPolicy, "relay-only");
  EXPECT_EQ(l2.Peers[0].LinkPolicyRegion, "r2");
  // The same settings again leave the version alone.
  ASSERT_TRUE(store->SetDevicePath(dev.ID, path));
  // Setting equal values must not change the version, because a new version ends waiting polls and
  // would wake clients for a list with nothing new in it.
  EXPECT_EQ(client->ListPeers(Ctx(), "0", "", "", false, {}).value().Version, l2.Version);

  // Split-DNS rules ride on the device's own record.
  EXPECT_FALSE(store->SetSplitDNSRules("nope", {}));
  const std::vector<protocol::SplitDNSRule> rules = {{"corp.example", "198.18.5.53"}};
  ASSERT_TRUE(store->SetSplitDNSRules(dev.ID, rules));
  auto l3 = client->ListPeers(Ctx(), "0", "", "", false, {}).value();
  EXPECT_NE(l3.Version, l2.Version);
  EXPECT_EQ(l3.Peers[0].SplitDNSRules, rules);
  ASSERT_TRUE(store->SetSplitDNSRules(dev.ID, rules));
  EXPECT_EQ(client->ListPeers(Ctx(), "0", "", "", false, {}).value().Version, l3.Version);
}

TEST_F(DevserverInProcessTest, RefreshTokensRotateAndDieWithTheirDevice) {
  auto tok = client->Register(Ctx(), "a@example.com", "pw").value();
  client->SetToken(tok.Token);
  protocol::RegisterDeviceRequest req{
      crypto::GenerateKey().value().Public().Base64(), "h", "linux", {}, "", "", "", {}};
  auto dev = client->RegisterDeviceWithCert(Ctx(), req).value();

  // Each refresh token works once. This call trades the first for a second one, so the repeat
  // below fails as invalid while a->RefreshToken is still good.
  auto a = store->Refresh(dev.RefreshToken);
  ASSERT_TRUE(a.has_value());
  EXPECT_NE(a->RefreshToken, dev.RefreshToken);
  EXPECT_EQ(store->Refresh(dev.RefreshToken).error().code, "refresh_invalid");  // used up

  // Deleting the device ends both tokens of the current pair. The code changes from
  // refresh_invalid to device_revoked, so a client can tell a used-up token from a device that no
  // longer exists.
  ASSERT_TRUE(client->DeleteDevice(Ctx(), tok.Token, dev.ID).has_value());
  EXPECT_EQ(store->Refresh(a->RefreshToken).error().code, "device_revoked");
  EXPECT_EQ(store->Authenticate(a->Token).error().code, "device_revoked");
}

TEST_F(DevserverInProcessTest, CloseEndsHeldRequestsAndLongPolls) {
  Options opts;  // the full 35 s long poll
  auto slow = Server::Start(store, opts).value();
  auto c = apiclient::Client::New(slow->URL()).value();
  auto tok = c->Register(Ctx(), "a@example.com", "pw").value();
  c->SetToken(tok.Token);
  auto first = c->ListPeers(Ctx(), "0", "", "", false, {}).value();
  slow->Hold("GET", "/v1/derp/regions");
  std::thread poll([&] { (void)c->ListPeers(Ctx(), first.Version, "", "", false, {}); });
  std::thread held([&] { (void)c->ListDerpRegions(Ctx()); });
  // Both requests have to be inside the server before it closes, one waiting for a change and the
  // other parked by Hold. Otherwise Close might run before they arrive, with nothing to end.
  ASSERT_TRUE(slow->WaitUntil(
      [](const Observed& o) {
        return o.inFlight.contains("GET /v1/peers") && o.inFlight.contains("GET /v1/derp/regions");
      },
      5s));
  const auto start = std::chrono::steady_clock::now();
  slow->Close();
  poll.join();
  held.join();
  // The limit of 5 s is below the clients' 10 s deadline and the 35 s long poll, so if both
  // threads are back in time, Close is what ended their requests.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A scripted reply that holds after it is served stays its device's last
// answer until Release; other devices go on being answered.
TEST_F(DevserverInProcessTest, HoldAfterKeepsAScriptedReplyForItsDeviceOnly) {
  auto c = apiclient::Client::New(server->URL()).value();
  auto other = apiclient::Client::New(server->URL()).value();
  auto tok = c->Register(Ctx(), "a@example.com", "pw").value();
  c->SetToken(tok.Token);
  other->SetToken(tok.Token);
  // These IDs belong to no registered device. A scripted reply is matched by the ID that the
  // client sends along, and the two clients share one session, so the ID is all that tells them
  // apart.
  c->SetDeviceID("dev-held");
  other->SetDeviceID("dev-other");

  Reply scripted{200, "[]"};
  scripted.deviceID = "dev-held";
  scripted.holdAfter = true;
  server->Script("GET", "/v1/derp/regions", scripted);
  // The scripted reply is served at once. The hold begins after it, with the next request of the
  // same device.
  auto first = c->ListDerpRegions(Ctx());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(first->empty());

  // Its own deadline outlasts a slow machine: only Release may end it.
  auto heldCtx = base::Context::WithTimeout(base::Context::Background(), 120s).first;
  std::thread held([&] { EXPECT_TRUE(c->ListDerpRegions(heldCtx).has_value()); });
  ASSERT_TRUE(server->WaitUntil([](const Observed& o) { return o.inFlight.contains("GET /v1/derp/regions"); }, 30s));
  auto answered = other->ListDerpRegions(Ctx());
  EXPECT_TRUE(answered.has_value()) << answered.error().text();
  // The count covers answered requests: the scripted one and the other device's make 2, and the
  // held one brings it to 3 after the release.
  EXPECT_EQ(server->Count("GET", "/v1/derp/regions"), 2u);  // the held one is not answered yet
  server->Release("GET", "/v1/derp/regions");
  held.join();
  EXPECT_EQ(server->Count("GET", "/v1/derp/regions"), 3u);
}

TEST(DevserverCertTest, HandsOutAndRenewsClientCertificatesOverHTTPS) {
  auto ca = std::make_shared<const CertAuthority>(CertAuthority::New("issuing CA").value());
  auto serverCert = ca->IssueServer({"127.0.0.1"}).value();
  auto store = std::make_shared<Store>();
  Options opts;
  // With kVerifyIfGiven a client may connect without a certificate, which the first registration
  // needs because it has none yet, while one that is presented must come from this CA.
  opts.tls = httpx::ServerTlsConfig{serverCert.certPEM, serverCert.keyPEM, ca->CertPEM(),
                                    httpx::ServerTlsConfig::ClientAuth::kVerifyIfGiven};
  opts.issuer = ca;
  auto tlsServer = Server::Start(store, opts).value();
  auto plainServer = Server::Start(store, Options{}).value();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s).first;

  apiclient::TLSConfig tls;
  // Trusts only the CA given on the next line and not the system's roots, so the connection
  // succeeds because of the test CA and nothing else.
  tls.roots = apiclient::TLSConfig::Roots::kOnly;
  tls.roots_pem = ca->CertPEM();
  auto c = apiclient::Client::NewWithTLS(tlsServer->URL(), tls).value();
  auto tok = c->Register(ctx, "a@example.com", "pw").value();
  c->SetToken(tok.Token);
  auto mk = machinekey::Generate().value();
  const base::Time now = base::Time::Now();
  const std::string tunnel = crypto::GenerateKey().value().Public().Base64();
  protocol::RegisterDeviceRequest req{tunnel,
                                      "h",
                                      "linux",
                                      {},
                                      "",
                                      mk.PublicText(),
                                      machinekey::Sign(mk, mk.PublicText(), tok.AccountID, tunnel, now).value(),
                                      now};
  auto reg = c->RegisterDeviceWithCert(ctx, req);
  ASSERT_TRUE(reg.has_value()) << reg.error().text();
  ASSERT_TRUE(reg->ClientCert.has_value());
  EXPECT_EQ(reg->ClientCert->CAPEM, ca->CertPEM());
  // A lower bound of 29 days, or 696 hours, from a time taken before the registration. It does not
  // pin the exact lifetime.
  EXPECT_TRUE(reg->ClientCert->NotAfter.After(now.Add(24h * 29)));
  c->SetDeviceID(reg->ID);

  // The issued certificate is accepted by the server, and renews itself.
  tls.client_cert_pem = reg->ClientCert->CertPEM;
  tls.client_key_pem = reg->ClientCert->KeyPEM;
  auto withCert = apiclient::Client::NewWithTLS(tlsServer->URL(), tls).value();
  withCert->SetToken(tok.Token);
  withCert->SetDeviceID(reg->ID);
  const std::string binding = std::string(machinekey::kRenewPurpose) + tok.AccountID;
  auto proof = machinekey::Sign(mk, mk.PublicText(), binding, "", now).value();
  auto renewed = withCert->RenewCert(ctx, mk.PublicText(), proof, now);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().text();
  // A renewal issues a new certificate and does not hand back the one already held.
  EXPECT_NE(renewed->ClientCert.CertPEM, reg->ClientCert->CertPEM);

  // Another machine key may not renew this device's certificate.
  auto other = machinekey::Generate().value();
  // The second machine key signs correctly for itself and for the right account. It is refused
  // because it is not the key the device was registered with.
  auto stolen = withCert->RenewCert(ctx, other.PublicText(),
                                    machinekey::Sign(other, other.PublicText(), binding, "", now).value(), now);
  ASSERT_FALSE(stolen.has_value());
  EXPECT_EQ(base::As<apiclient::APIError>(stolen.error())->Code, "bad_machine_proof");

  // Never over plain HTTP.
  auto plain = apiclient::Client::New(plainServer->URL()).value();
  plain->SetToken(tok.Token);
  plain->SetDeviceID(reg->ID);
  // The token, device and proof are the ones that renewed successfully above, so the refusal comes
  // from this server, which was started without TLS, and the code says so.
  auto refused = plain->RenewCert(ctx, mk.PublicText(), proof, now);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(base::As<apiclient::APIError>(refused.error())->Code, "tls_required");
  auto plainReg = plain->RegisterDeviceWithCert(ctx, req);
  // Registration itself still works without TLS. The reply just leaves out the certificate, and
  // with it the private key that would have crossed the network in the clear.
  ASSERT_TRUE(plainReg.has_value());
  EXPECT_FALSE(plainReg->ClientCert.has_value());
}

// ---------------------------------------------------------------------------
// Relay regions of the program

TEST(DevserverTest, RunsRelayRegionsWithTheirFrontDoors) {
  TempDir dir;
  auto ca = CertAuthority::New("relay CA").value();
  const std::string caCert = dir.Write("ca.crt", ca.CertPEM());
  const std::string caKey = dir.Write("ca.key", ca.KeyPEM());
  // Region r1 has a plain listener and a second one, its front door. Region r2 uses TLS, which is
  // why the program needs the CA's key as well as its certificate: it has to issue the relay's
  // own.
  DevserverProcess proc({"-listen", "127.0.0.1:0", "-relay", "r1=127.0.0.1:0+front=127.0.0.1:0", "-relay",
                         "r2=127.0.0.1:0+tls", "-relay-ca-cert", caCert, "-relay-ca-key", caKey});
  ASSERT_EQ(proc.ReadLine().rfind("devserver: listening on http://127.0.0.1:", 0), 0u);
  const std::string r1 = proc.ReadLine();
  const std::string r2 = proc.ReadLine();
  std::smatch m1, m2;
  // The first group is the relay's own address and the second its front door; the r2 line has only
  // the first. \S+ stops at white space, but the comma is matched by the pattern and so stays out
  // of the address.
  ASSERT_TRUE(std::regex_match(r1, m1, std::regex("devserver: relay region r1 on (\\S+), front door (\\S+)"))) << r1;
  ASSERT_TRUE(std::regex_match(r2, m2, std::regex("devserver: relay region r2 on (\\S+) \\(tls\\)"))) << r2;

  // Two clients, one through each door of r1, reach each other.
  auto ka = wireguard::NewPrivateKey(), kb = wireguard::NewPrivateKey();
  auto pa = wireguard::PublicFromPrivate(ka), pb = wireguard::PublicFromPrivate(kb);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s).first;
  auto a = derp::DialWithPoP(ctx, m1[1].str(), std::nullopt, false, "r1", pa, ka);
  auto b = derp::DialWithPoP(ctx, m1[2].str(), std::nullopt, false, "r1", pb, kb);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  const std::vector<uint8_t> pkt(1200, 0x5a);
  std::optional<wg::DerpMessage> got;
  // A packet may be lost if it is sent before the relay has b ready, so it is sent again until one
  // arrives. At most 100 rounds of 50 ms make about 5 s, inside the 10 s deadline the connections
  // were made with.
  for (int i = 0; i < 100 && !got; i++) {
    ASSERT_TRUE((*a)->Send(pb, pkt));
    if (auto r = (*b)->Recv().RecvFor(base::Context::Background(), 50ms)) got = *r;
  }
  ASSERT_TRUE(got);
  // The relay tells the receiver who sent the packet, and it has to be the key that a proved on
  // connecting.
  EXPECT_EQ(got->SrcKey, pa);

  // r2 speaks TLS with a certificate from the given CA.
  derp::TlsConfig tls;
  tls.RootCAsPEM = ca.CertPEM();
  auto c = derp::DialWithPoP(ctx, m2[1].str(), tls, true, "r2", pa, ka);
  EXPECT_TRUE(c) << c.error().text();
  EXPECT_EQ(proc.Stop(), 0);
}

TEST(DevserverTest, RelayFaultLists) {
  RelayFaults f;
  ASSERT_TRUE(
      ParseRelayFaults("wedge,busy,region=r9,challenge-len=63,silent,close,no-challenge,refuse-proof,"
                       "register-unanswered,stop-reading",
                       f));
  EXPECT_TRUE(f.wedge && f.busy && f.silent && f.closeAfterRegister && f.noChallenge && f.refuseProof &&
              f.registerUnanswered && f.stopReading);
  EXPECT_EQ(f.reportRegion, "r9");
  EXPECT_EQ(f.challengeLen, 63);
  // "wedged" shows that fault names are matched whole and not by their beginning. A length of
  // 70000 is refused instead of being cut to fit; in 16 bits it would turn into 4464.
  for (const char* bad : {"wedged", "challenge-len=x", "challenge-len=70000"}) {
    RelayFaults g;
    EXPECT_FALSE(ParseRelayFaults(bad, g)) << bad;
  }
  // A region with +tls but no CA is rejected at start, so the program exits by itself and this
  // blocking call returns.
  auto r = base::ExecRunner().Run(DEVSERVER_PATH, {"-listen", "127.0.0.1:0", "-relay", "r1=127.0.0.1:0+tls"});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.output.find("+tls needs -relay-ca-cert and -relay-ca-key"), std::string::npos) << r.output;
}

TEST(DevserverCertTest, RebootstrapTradesAnIssuedCertificateForTokens) {
  auto ca = std::make_shared<const CertAuthority>(CertAuthority::New("issuing CA").value());
  auto stranger = CertAuthority::New("stranger CA").value();
  auto serverCert = ca->IssueServer({"127.0.0.1"}).value();
  auto store = std::make_shared<Store>();
  Options opts;
  // The options ask for no client certificates at all. The issuer set below is what makes the
  // server request them, and the rest of the test depends on it.
  opts.tls =
      httpx::ServerTlsConfig{serverCert.certPEM, serverCert.keyPEM, "", httpx::ServerTlsConfig::ClientAuth::kNone};
  opts.issuer = ca;  // asks for client certificates from the issuing CA by itself
  auto srv = Server::Start(store, opts).value();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s).first;

  apiclient::TLSConfig tls;
  tls.roots = apiclient::TLSConfig::Roots::kOnly;
  tls.roots_pem = ca->CertPEM();
  auto c = apiclient::Client::NewWithTLS(srv->URL(), tls).value();
  auto tok = c->Register(ctx, "a@example.com", "pw").value();
  c->SetToken(tok.Token);
  protocol::RegisterDeviceRequest req;
  req.PublicKey = crypto::GenerateKey().value().Public().Base64();
  auto reg = c->RegisterDeviceWithCert(ctx, req).value();
  ASSERT_TRUE(reg.ClientCert.has_value());

  // Makes a new client, and so a new connection and handshake, for each call; a connection kept
  // from an earlier call would still carry that call's certificate. No token is sent, so the
  // certificate is the only credential the route can judge.
  auto post = [&](const std::string& certPEM, const std::string& keyPEM) {
    httpx::ClientOptions o;
    o.tls = tls;
    o.tls.client_cert_pem = certPEM;
    o.tls.client_key_pem = keyPEM;
    httpx::Request r;
    r.method = "POST";
    r.url = srv->URL() + "/v1/devices/me/rebootstrap";
    return httpx::Client::New(o).value()->Do(ctx, r);
  };
  auto bodyOf = [](base::Result<httpx::Response>& r) { return r->ReadAll().value_or(""); };

  auto ok = post(reg.ClientCert->CertPEM, reg.ClientCert->KeyPEM);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  ASSERT_EQ(ok->status(), 200);
  protocol::AuthToken fresh;
  ASSERT_TRUE(base::json::Decode(bodyOf(ok), fresh).has_value());
  EXPECT_FALSE(fresh.RefreshToken.empty());
  EXPECT_EQ(fresh.AccountID, tok.AccountID);
  // The certificate decides which device the new tokens are for: the session has to lead back to
  // the device that was registered.
  auto session = store->Authenticate(fresh.Token);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->deviceID, reg.ID);

  // Without a certificate the handshake succeeds and the route answers with a status and a code
  // that a client can act on. A certificate from the wrong CA, below, does not get that far.
  auto none = post("", "");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status(), 401);
  EXPECT_EQ(JsonField(bodyOf(none), "code"), "client_cert_required");

  // A certificate of another CA fails the handshake with an alert.
  auto foreign = stranger.IssueClient(reg.ID).value();
  auto refused = post(foreign.certPEM, foreign.keyPEM);
  ASSERT_FALSE(refused.has_value());
  // Asks for a TLS alert in particular, so that a connection that merely broke does not pass for
  // the server's refusal.
  ASSERT_NE(base::As<httpx::TlsAlert>(refused.error()), nullptr) << refused.error().text();

  // Scripted answers carry their headers.
  srv->Script("POST", "/v1/devices/me/rebootstrap",
              Reply{429, "{}", "application/json", false, {{"Retry-After", "120"}}});
  // The certificate was accepted a moment ago, so the 429 comes from the script. It is used for
  // this one request, and the next post gets the route's own answer again.
  auto limited = post(reg.ClientCert->CertPEM, reg.ClientCert->KeyPEM);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->status(), 429);
  EXPECT_EQ(limited->headers().Get("Retry-After"), "120");

  ASSERT_TRUE(c->DeleteDevice(ctx, tok.Token, reg.ID).has_value());
  // Deleting the device does not alter the certificate, which still passes the handshake. The
  // refusal comes from the route, which finds that the device is gone and answers 401.
  auto gone = post(reg.ClientCert->CertPEM, reg.ClientCert->KeyPEM);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->status(), 401);
  EXPECT_EQ(JsonField(bodyOf(gone), "code"), "device_revoked");
}

}  // namespace
}  // namespace kavri::devserver

namespace kavri::devserver {
namespace {

// Releases from a directory: manifests with every file's digest and size,
// the files, and targets per device; names that are not one plain entry of
// the directory are never served.
TEST(DevserverReleaseTest, ManifestsFilesAndTargets) {
  namespace fs = std::filesystem;
  // The process ID in the name keeps test programs that run at the same time out of each other's
  // directories.
  const std::string root = fs::temp_directory_path() / ("devserver-release-" + std::to_string(::getpid()));
  fs::create_directories(root + "/v1.0.0");
  // Removes the tree however the test ends, including through an exception. It is declared before
  // the server, so the server is destroyed first.
  struct Cleanup {
    std::string root;
    ~Cleanup() { fs::remove_all(root); }
  } cleanup{root};
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  // This file names the directory of the current version. Its trailing newline is not part of the
  // name, as the version in the manifest below shows.
  write(root + "/latest", "v1.0.0\n");
  // "abc" is a standard example input for SHA-256, so the digest expected in the manifest is a
  // known value and does not have to be computed by the code under test. The size is 3.
  write(root + "/v1.0.0/agent-linux-amd64", "abc");
  write(root + "/v1.0.0/release.json", R"({"notes":"n","min_compatible_version":"v0.9.0"})");
  write(root + "/secret", "outside");
  // A link inside the version directory that leads to a file outside it. It has to be missing from
  // the manifest and refused as a download.
  fs::create_symlink(root + "/secret", root + "/v1.0.0/linked");
  Options opts;
  opts.releaseDir = root;
  auto server = Server::Start(std::make_shared<Store>(), opts).value();
  // Returns the body, a space and the status as one string. A manifest ends in a newline, so its
  // status follows on a line of its own, while the file gives "abc 200".
  auto get = [&](const std::string& path) {
    return base::ExecRunner().Run("/usr/bin/curl", {"-sS", "-w", " %{http_code}", server->URL() + path}).output;
  };
  const std::string manifest =
      R"({"version":"v1.0.0","released_at":"","min_compatible_version":"v0.9.0","notes":"n","files":{)"
      R"("agent-linux-amd64":{"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","size":3}}})"
      "\n 200";
  EXPECT_EQ(get("/v1/release/latest"), manifest);
  EXPECT_EQ(get("/v1/release/versions/v1.0.0"), manifest);
  EXPECT_EQ(get("/v1/release/file/agent-linux-amd64"), "abc 200");
  EXPECT_EQ(get("/v1/release/versions/v1.0.0/file/agent-linux-amd64"), "abc 200");
  // Besides unknown names, these are the link, the metadata file release.json, which is read for
  // the manifest but not served, and a target for a device that has none set.
  for (const std::string path :
       {"/v1/release/versions/v2", "/v1/release/file/linked", "/v1/release/file/release.json",
        "/v1/release/versions/v1.0.0/file/missing", "/v1/release/versions/..", "/v1/release/target?device=d1"}) {
    EXPECT_TRUE(get(path).ends_with(" 404")) << path;
  }
  server->SetReleaseTarget("d1", "v1.0.0");
  EXPECT_EQ(get("/v1/release/target?device=d1"), "{\"target\":\"v1.0.0\"}\n 200");
  // Scripted like every route.
  server->Script("GET", "/v1/release/latest", Reply{503, "{}"});
  // The reply of the script replaces the manifest that the same path returned at the start.
  EXPECT_EQ(get("/v1/release/latest"), "{} 503");
}

}  // namespace
}  // namespace kavri::devserver

namespace kavri::devserver {
namespace {

TEST(DevserverTest, AnswersSTUNWithTheSendersAddress) {
  DevserverProcess proc({"-listen", "127.0.0.1:0", "-stun", "127.0.0.1:0"});
  ASSERT_EQ(proc.ReadLine().rfind("devserver: listening on http://127.0.0.1:", 0), 0u);
  const std::string line = proc.ReadLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("devserver: STUN on (\\S+)"))) << line;
  // Binds to port 0 only to learn a port number that is free. The socket is closed before
  // DiscoverEndpoint runs, because that call is given the same local port to send from.
  auto sock = netx::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(sock);
  auto local = netx::LocalAddr(sock->get());
  sock->reset();
  auto got = stun::DiscoverEndpoint(base::Context::Background(), m[1].str(), local->port());
  ASSERT_TRUE(got) << got.error().text();
  // Nothing translates addresses on the loopback interface, so the sender that the server sees is
  // the very port the request was sent from.
  EXPECT_EQ(*got, "127.0.0.1:" + std::to_string(local->port()));
  EXPECT_EQ(proc.Stop(), 0);
}

}  // namespace
}  // namespace kavri::devserver
