// The client and the server against each other, over a Unix socket and
// over TCP on loopback, with and without TLS.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/process_testutil.h"
#include "internal/base/quote.h"
#include "internal/httpx/canned_testutil.h"
#include "internal/httpx/client.h"
#include "internal/httpx/server.h"
#include "internal/httpx/server_internal.h"
#include "internal/httpx/sse.h"
#include "internal/httpx/testcert.h"
#include "internal/netx/socket.h"

namespace kavri::httpx {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A flag one thread raises and another waits for, with a bound.
class Event {
 public:
  void Set() {
    // The flag is never lowered again, so a thread that starts waiting after Set returns at once.
    // One Event therefore serves for one occurrence.
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    // The predicate covers a Set that came before the wait as well as spurious wakeups. A false
    // result means the time ran out with the flag still down.
    return cv_.wait_for(lock, d, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A fresh directory under /tmp, removed with all it holds. Declare it first in a test: locals are
// destroyed in reverse order, so the server whose socket lies in it goes before the directory
// does.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/httpx-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, which is why the template is a local
    // array and not a pointer to a literal.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Finds the kernel's table lines for a descriptor's link target, to explain a failed check. The
// target must have the form "socket:[12345]": 8 characters are skipped in front and the closing
// bracket dropped, so of its 14 characters 14 - 9 = 5 remain, "12345".
std::string DebugInode(const std::string& t) {
  std::string inode = t.substr(8, t.size() - 9);
  std::string out;
  for (const char* f : {"/proc/net/unix", "/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      // The space in front keeps the inode from matching the tail of a longer number.
      if (line.find(" " + inode) != std::string::npos) out += std::string(" ") + f + ": " + line;
    }
  }
  return out;
}

base::Context Bg() { return base::Context::Background(); }

// Routes shared by the tests; events let a test see what the server saw.
struct TestRoutes {
  Router router;
  // Counted by the /hello and /echo handlers alone. Tests that expect zero rely on it to show that
  // a request never reached one of them.
  std::atomic<int> requests{0};
  Event hang_entered;
  Event hang_ended;  // the handler's Context ended
  Event stream_started;
  Event stream_ended;
  std::mutex mu;
  std::condition_variable cv;
  int events_to_send = 0;  // guarded by mu
  std::string last_proxy_target;

  TestRoutes() {
    router.Handle("GET", "/hello", [this](ServerRequest&, ResponseWriter& w) {
      ++requests;
      w.header().Set("Content-Type", "text/plain");
      w.Write("hello\n");
    });
    router.Handle("POST", "/echo", [this](ServerRequest& req, ResponseWriter& w) {
      ++requests;
      // What arrived comes back under other names, so a test can check the request headers the
      // server saw from the response, without shared state.
      w.header().Set("X-Echo", req.headers.Get("X-Test"));
      w.header().Set("X-Content-Type", req.headers.Get("Content-Type"));
      w.WriteHeader(201);
      w.Write(req.body);
    });
    router.Handle("DELETE", "/echo", [this](ServerRequest&, ResponseWriter& w) {
      ++requests;
      w.WriteHeader(204);
    });
    router.Handle("GET", "/query", [](ServerRequest& req, ResponseWriter& w) {
      // Three views of one request joined by '|': the query as sent, the decoded q, and the path.
      // "/query?q=a+b%26c&z=1" gives "q=a+b%26c&z=1|a b&c|/query".
      w.Write(req.raw_query + "|" + req.query.Get("q") + "|" + req.path);
    });
    router.HandlePrefix("GET", "/files/", [](ServerRequest& req, ResponseWriter& w) { w.Write("file " + req.path); });
    // Lies inside the /files/ prefix and is registered after it; RouterAnswers checks that the
    // longer prefix gets the request.
    router.HandlePrefix("GET", "/files/deep/",
                        [](ServerRequest& req, ResponseWriter& w) { w.Write("deep " + req.path); });
    router.Handle("GET", "/big", [](ServerRequest&, ResponseWriter& w) { w.Write(std::string(100000, 'x')); });
    router.Handle("GET", "/redirect", [](ServerRequest&, ResponseWriter& w) {
      w.header().Set("Location", "/hello");
      w.WriteHeader(302);
    });
    router.Handle("GET", "/hang", [this](ServerRequest& req, ResponseWriter& w) {
      // Raised before the wait, so a test can hold off its cancel or shutdown until the request is
      // really inside the handler.
      hang_entered.Set();
      req.ctx.WaitFor(std::chrono::seconds(10));
      // The wait ends with the Context or after 10 seconds. The event is raised only in the first
      // case, so a test that sees it knows that the server ended the request's Context.
      if (req.ctx.Done()) hang_ended.Set();
      w.Write("late");
    });
    router.Handle("GET", "/whoami", [](ServerRequest& req, ResponseWriter& w) {
      // The name proves which client certificate reached the handler; "nobody" stands for a
      // connection without one.
      w.Write(req.peer_certificate ? req.peer_certificate->subject_common_name : "nobody");
    });
    router.Handle("GET", "/events", [this](ServerRequest&, ResponseWriter& w) {
      w.header().Set("Content-Type", "text/event-stream");
      w.header().Set("Cache-Control", "no-cache");
      w.Stream([this](StreamWriter& s) {
        // Raised before the first write. The comment line that follows goes out at once, so a
        // client has bytes to read before any event is credited.
        stream_started.Set();
        (void)s.Write(": keepalive\n\n");
        int n = 0;
        while (!s.context().Done()) {
          std::unique_lock lock(mu);
          // The end of the stream's Context does not notify cv, so the wait is cut into 20 ms
          // slices. After an empty slice the loop goes back to test the Context.
          cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return events_to_send > 0; });
          if (events_to_send == 0) continue;
          --events_to_send;
          // Released before the write: a write held up by a slow client would otherwise keep mu
          // and block SendEvents.
          lock.unlock();
          ++n;
          // Doubled braces are fmt's escape for single ones, so n = 1 is sent as data: {"n":1}. A
          // failed write ends the loop as an ended Context does.
          if (!s.Write(fmt::format("event: tick\ndata: {{\"n\":{}}}\n\n", n))) break;
        }
        // Reached from both ways out of the loop; tests take it as the sign that the server
        // noticed its client leaving.
        stream_ended.Set();
      });
    });
    router.Handle("GET", "/boom", [](ServerRequest&, ResponseWriter& w) {
      // The text is written before the throw on purpose: RouterAnswers expects a 500 whose body
      // holds nothing of "partial".
      w.Write("partial");
      throw std::runtime_error("boom");
    });
    // "/status/" is 8 characters long, so substr(8) leaves the code: "/status/409" answers 409.
    // The rest of the path must start with a number, or stoi throws.
    router.HandlePrefix("GET", "/status/",
                        [](ServerRequest& req, ResponseWriter& w) { w.WriteHeader(std::stoi(req.path.substr(8))); });
    // The empty method stands for any method; RouterAnswers reaches this route with PATCH.
    router.Handle("", "/any", [](ServerRequest& req, ResponseWriter& w) { w.Write(req.method); });
  }

  void SendEvents(int n) {
    std::lock_guard lock(mu);
    // Credits add up: the stream spends one for each event, so SendEvents(2) leads to two ticks
    // even if the handler was busy at the time.
    events_to_send += n;
    cv.notify_all();
  }
};

std::shared_ptr<Client> MustClient(ClientOptions o = {}) {
  // Overrides whatever the caller set, so that proxy variables in the environment cannot steer a
  // test's requests elsewhere. A test of proxies has to call Client::New itself.
  o.use_proxy = false;
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}

// ---------------------------------------------------------------------------

TEST(ServerTest, UnixSocketReplacesStaleFileAndIsOwnerOnly) {
  // The entry in the way is a plain file, not a socket. It is written in a scope of its own, so it
  // is closed before the server starts; the start must succeed and leave a socket in its place.
  TempDir dir;
  std::string path = dir.Path("agent.sock");
  { std::ofstream(path) << "stale"; }
  TestRoutes routes;
  auto srv = Server::ListenUnix(path, routes.router.AsHandler());
  ASSERT_TRUE(srv) << srv.error().text();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits. On Linux connecting to a Unix socket takes write permission
  // on it, so mode 0600 keeps other ordinary users out.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ((*srv)->Addr(), path);

  ClientOptions o;
  o.unix_socket = path;
  auto client = MustClient(o);
  auto resp = client->Do(Bg(), Request::Get("http://unix/hello"));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->status_line(), "200 OK");
  EXPECT_EQ(resp->content_length(), 6);
  EXPECT_EQ(resp->ReadAll().value(), "hello\n");

  (*srv)->Close();
  EXPECT_FALSE(std::filesystem::exists(path));  // closing unlinks the socket
}

// Client and server live in one process, so the peer the server names must be this process: its
// pid and its effective user and group.
TEST(ServerTest, UnixSocketNamesThePeer) {
  TempDir dir;
  std::string path = dir.Path("agent.sock");
  std::optional<PeerCredentials> seen;
  // The handler writes no body; it only copies the credentials out, and the test reads them after
  // Do has returned.
  auto srv = Server::ListenUnix(path, [&](ServerRequest& req, ResponseWriter&) { seen = req.peer_credentials; });
  ASSERT_TRUE(srv) << srv.error().text();
  ClientOptions o;
  o.unix_socket = path;
  auto resp = MustClient(o)->Do(Bg(), Request::Get("http://unix/who"));
  ASSERT_TRUE(resp) << resp.error().text();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->pid, getpid());
  EXPECT_EQ(seen->uid, geteuid());
  EXPECT_EQ(seen->gid, getegid());
}

// The peer check runs on the connection that carries the request, before
// any byte of it: a refusal sends nothing, and every request is checked on
// a connection of its own.
TEST(ClientTest, UnixPeerCheckRunsOnTheConnectionThatCarriesTheRequest) {
  TempDir dir;
  std::string path = dir.Path("agent.sock");
  std::vector<std::string> served;
  std::mutex mu;
  auto srv = Server::ListenUnix(path, [&](ServerRequest& req, ResponseWriter& w) {
    std::lock_guard lock(mu);
    served.push_back(req.path);
    w.Write("ok");
  });
  ASSERT_TRUE(srv) << srv.error().text();
  // Written by the check and read by the test between requests, like `refuse`. Both are captured
  // by reference, so one client can be switched from accepting to refusing without being made
  // anew.
  std::vector<ino_t> checked;
  bool refuse = false;
  ClientOptions o;
  o.unix_socket = path;
  o.unix_peer_check = [&](int fd, bool trusted_path) -> base::Status {
    // A connected socket whose listener is this process.
    ucred cred{};
    // SO_PEERCRED tells who is at the other end. The listener is in this process, so the pid must
    // be our own; a descriptor not yet connected would not give it.
    socklen_t len = sizeof cred;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
    EXPECT_EQ(cred.pid, getpid());
    // The path runs through /tmp and a directory that mkdtemp makes with mode 0700 for this user;
    // the test expects that to count as trusted.
    EXPECT_TRUE(trusted_path);
    struct stat st {};
    fstat(fd, &st);
    // The inode identifies the socket itself. Descriptor numbers would not do, since a closed
    // number is handed out again to the next connection.
    checked.push_back(st.st_ino);
    if (refuse) return base::Fail(base::Error::New("not the agent"));
    return base::Ok();
  };
  auto client = MustClient(o);
  for (const char* p : {"/a", "/b"}) {
    auto resp = client->Do(Bg(), Request::Json("POST", std::string("http://unix") + p, "{\"secret\":1}"));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->ReadAll().value_or(""), "ok");
  }
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_NE(checked[0], checked[1]) << "each request on a connection of its own";

  refuse = true;
  auto resp = client->Do(Bg(), Request::Json("POST", "http://unix/c", "{\"secret\":1}"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "Post \"http://unix/c\": not the agent");
  // The third check ran, yet `served` below still ends at "/b": the refused request was stopped
  // before a handler saw it.
  EXPECT_EQ(checked.size(), 3u);
  std::lock_guard lock(mu);
  EXPECT_EQ(served, (std::vector<std::string>{"/a", "/b"}));
}

TEST(ServerTest, FailedChmodFailsTheStart) {
  TempDir dir;
  std::string path = dir.Path("agent.sock");
  // The server's chmod goes through a replaceable pointer. Making it fail this way works for root
  // as well, for whom file permissions would hardly stop a real chmod.
  auto saved = internal::chmod_fn;
  internal::chmod_fn = [](const char*, mode_t) {
    errno = EPERM;
    return -1;
  };
  TestRoutes routes;
  auto srv = Server::ListenUnix(path, routes.router.AsHandler());
  // Put back before the first assertion: a failing ASSERT returns from the test at once and would
  // leave the failing stub in place for the tests after it.
  internal::chmod_fn = saved;
  ASSERT_FALSE(srv);
  EXPECT_EQ(srv.error().text(), "chmod " + path + ": operation not permitted");
  // The socket was bound before the chmod, so a failed start has a file to clean up, or it would
  // stay with whatever mode it got.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Shuts down (without closing it) every listening socket of this process
// that is bound to srv's address, the way a failing listener looks to the
// server: it stays open but accepts nothing any more.
int ShutDownListener(const Server& srv) {
  int hit = 0;
  // The test has no access to the server's listening descriptor, so it looks through all
  // descriptors of the process and recognises the listener by its state and address.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int listening = 0;
    socklen_t len = sizeof listening;
    // SO_ACCEPTCONN is set only for a socket in the listening state. This skips files, for which
    // the call fails, and also accepted connections, which share the listener's local address and
    // must stay untouched.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    // Zeroed, so that a path shorter than the field reads as a terminated string in the comparison
    // below.
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) continue;
    bool same = false;
    if (ss.ss_family == AF_UNIX) {
      same = reinterpret_cast<sockaddr_un*>(&ss)->sun_path == srv.Addr();
    } else if (ss.ss_family == AF_INET) {
      // The port is enough to tell TCP listeners apart here; an IPv6 listener matches neither
      // branch and is left alone.
      same = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == srv.Port();
    }
    // On Linux shutdown takes a listening socket out of the listening state while its descriptor
    // stays open. The caller demands a count above zero, so a listener that was not found cannot
    // pass for one that failed.
    if (same && shutdown(fd, SHUT_RDWR) == 0) ++hit;
  }
  return hit;
}

// Serving ends with a report the owner can wait on when the listener fails,
// and with success at Shutdown; a failed listener still shuts down cleanly.
void ExpectServingEndsWithTheListener(Server& srv, const std::function<bool()>& serves, const std::string& want) {
  // First the server must be seen working: Serving still pending and one request answered.
  // Otherwise the end seen later could have had another cause than the broken listener.
  EXPECT_FALSE(srv.Serving().Done());
  EXPECT_TRUE(serves());
  ASSERT_GT(ShutDownListener(srv), 0);
  // A generous bound for loaded machines, not the time expected. The result is read after it, once
  // serving has ended.
  ASSERT_TRUE(srv.Serving().WaitFor(std::chrono::seconds(30)));
  auto res = srv.ServeResult();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), want);
  auto [ctx, cancel] = base::Context::WithTimeout(Bg(), std::chrono::seconds(30));
  EXPECT_TRUE(srv.Shutdown(ctx));
  EXPECT_FALSE(srv.ServeResult());  // the failure stays the reason
}

TEST(ServerServeTest, ServingEndsWhenTheListeningSocketFails) {
  TempDir dir;
  TestRoutes routes;
  // Turns a request into the yes or no that the helper asks for: a transport error and an answer
  // other than 200 both count as not serving.
  auto get = [](const std::shared_ptr<Client>& c, const std::string& url) {
    auto r = c->Do(Bg(), Request::Get(url));
    return r && r->status() == 200;
  };
  {
    std::string path = dir.Path("agent.sock");
    auto srv = Server::ListenUnix(path, routes.router.AsHandler());
    ASSERT_TRUE(srv) << srv.error().text();
    ClientOptions o;
    o.unix_socket = path;
    auto c = MustClient(o);
    ExpectServingEndsWithTheListener(
        **srv, [&] { return get(c, "http://unix/hello"); },
        "serve unix " + path + ": the listening socket was shut down");
  }
  {
    // Port 0 lets the kernel pick a free port, so the expected text has to be built from Addr and
    // cannot be a constant.
    auto srv = Server::ListenTcp("127.0.0.1:0", routes.router.AsHandler());
    ASSERT_TRUE(srv) << srv.error().text();
    auto c = MustClient();
    ExpectServingEndsWithTheListener(
        **srv, [&] { return get(c, "http://" + (*srv)->Addr() + "/hello"); },
        "serve tcp " + (*srv)->Addr() + ": the listening socket was shut down");
  }
}

TEST(ServerServeTest, ShutdownEndsServingWithSuccess) {
  TempDir dir;
  TestRoutes routes;
  auto srv = Server::ListenUnix(dir.Path("agent.sock"), routes.router.AsHandler());
  ASSERT_TRUE(srv) << srv.error().text();
  // Taken before Close, as an owner would hold it: the end must show in a context obtained while
  // the server was still running.
  base::Context serving = (*srv)->Serving();
  (*srv)->Close();
  EXPECT_TRUE(serving.Done());
  EXPECT_TRUE((*srv)->ServeResult());
}

TEST(ClientTest, DialErrorsReadAsGo) {
  TempDir dir;
  ClientOptions o;
  // Nothing is ever created at this path, so connect fails with ENOENT; the directory itself
  // exists and is private to the test.
  o.unix_socket = dir.Path("missing.sock");
  auto unix_client = MustClient(o);
  auto r = unix_client->Do(Bg(), Request::Get("http://unix/v0/status"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Get \"http://unix/v0/status\": dial unix " + o.unix_socket + ": connect: no such file or directory");
  EXPECT_TRUE(base::IsErrno(r.error(), ENOENT));

  auto tcp_client = MustClient();
  // Port 1 on loopback is taken to have no listener, so the kernel refuses the connection at once
  // and no timeout plays a part.
  auto p = tcp_client->Do(Bg(), Request::Json("POST", "http://127.0.0.1:1/x", "{}"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "Post \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_TRUE(base::IsErrno(p.error(), ECONNREFUSED));
  // The same error must serve three readers: the text, the errno inside it, and the parts. The
  // method "POST" shows up as "Post" in both text and op.
  const UrlError* ue = base::As<UrlError>(p.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->op, "Post");
  EXPECT_EQ(ue->url, "http://127.0.0.1:1/x");
}

class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    // Small enough to test the limit exactly: RequestBodyCap sends 1024 and 1025 bytes.
    o.max_body_bytes = 1024;
    auto srv = Server::ListenTcp("127.0.0.1:0", routes_.router.AsHandler(), o);
    ASSERT_TRUE(srv) << srv.error().text();
    server_ = std::move(*srv);
    base_ = "http://" + server_->Addr();
    client_ = MustClient();
  }
  // The handlers capture this object, so it has to stay declared before server_: members are
  // destroyed in reverse order, and the routes must outlast the server that calls them.
  TestRoutes routes_;
  std::unique_ptr<Server> server_;
  std::string base_;
  std::shared_ptr<Client> client_;
};

// Replies whose Content-Length cannot be trusted are errors, never a body
// of a guessed length.
TEST(ClientLengthTest, LengthsOutOfRangeOrDisagreeingWithTheBodyAreErrors) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want;  // in the error of Do, or of reading the body when it starts with "read: "
  };
  const std::string body = R"({"peers":[{"id":"dev-2"}]})";
  // 2^64 fits no 64-bit integer and 2^63 is one past INT64_MAX. The body is 26 bytes long, so in
  // the third case the second length is the right one and the reply is refused all the same. In
  // the last the length itself is fine and the body falls 74 bytes short.
  const std::vector<Case> cases = {
      {"2^64", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n" + body,
       "bad Content-Length \"18446744073709551616\""},
      {"2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n" + body,
       "bad Content-Length \"9223372036854775808\""},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 26\r\n\r\n" + body,
       "bad Content-Length"},
      {"shorter body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body, "read: unexpected EOF"},
  };
  auto client = MustClient();
  for (const Case& c : cases) {
    testing::CannedServer srv(c.reply);
    auto r = client->Do(Bg(), Request::Get(srv.URL() + "/v1/peers"));
    // The prefix tells at which stage the error is due: with it, Do must succeed and the read must
    // fail. Its 6 characters are cut off before the text is compared.
    if (c.want.starts_with("read: ")) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      auto all = r->ReadAll();
      ASSERT_FALSE(all) << c.name;
      EXPECT_THAT(all.error().text(), HasSubstr(c.want.substr(6))) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().text(), HasSubstr(c.want)) << c.name;
    }
  }
  // The largest length that fits is read as declared.
  EXPECT_EQ(ParseContentLength("9223372036854775807"), INT64_MAX);
  // Digits alone count; strtoll, for one, would have taken the sign and returned 5.
  EXPECT_EQ(ParseContentLength("+5"), std::nullopt);
}

// A server that accepts and never answers the handshake: the request fails
// after the handshake's own limit with a TLS error.
TEST(ClientTlsStallTest, StalledHandshakeIsATlsTimeout) {
  testing::CannedServer silent("");
  ClientOptions o;
  // Neither the client nor the Context has an overall limit here, so only the handshake's own can
  // end the call. The expected text therefore names the handshake and not Client.Timeout.
  o.tls_handshake_timeout = std::chrono::milliseconds(300);
  auto client = MustClient(o);
  auto r = client->Do(Bg(), Request::Get("https://" + silent.Addr() + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"https://" + silent.Addr() + "/\": net/http: TLS handshake timeout");
  EXPECT_TRUE(base::Is(r.error(), base::kErrDeadlineExceeded));
}

// The fixture listens on port 0 and builds its URLs from Addr, so Addr and Port must both give the
// port the kernel chose.
TEST_F(TcpTest, PortZeroReportsTheBoundPort) {
  EXPECT_GT(server_->Port(), 0);
  EXPECT_EQ(server_->Addr(), fmt::format("127.0.0.1:{}", server_->Port()));
}

TEST_F(TcpTest, RouterAnswers) {
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  };
  // An empty `allow` means no Allow header, since Get returns "" for an absent field. A GET route
  // allows HEAD as well, hence "GET, HEAD", while /echo has no GET and lists just its two methods
  // in alphabetical order. "/files" lacks the slash of the prefix "/files/" and so matches
  // nothing.
  const Case cases[] = {
      {"GET", "/hello", 200, "hello\n", ""},
      {"GET", "/nope", 404, "404 page not found\n", ""},
      {"PUT", "/hello", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/echo", 405, "Method Not Allowed\n", "DELETE, POST"},
      {"GET", "/files/a/b", 200, "file /files/a/b", ""},
      {"GET", "/files/deep/x", 200, "deep /files/deep/x", ""},  // the longer prefix wins
      {"GET", "/files", 404, "404 page not found\n", ""},
      {"PATCH", "/any", 200, "PATCH", ""},
      {"GET", "/boom", 500, "Internal Server Error\n", ""},
      {"GET", "/query?q=a+b%26c&z=1", 200, "q=a+b%26c&z=1|a b&c|/query", ""},
      {"GET", "/files/with%20space", 200, "file /files/with space", ""},
  };
  for (const auto& c : cases) {
    Request req{c.method, base_ + c.path, {}, std::nullopt};
    auto r = client_->Do(Bg(), req);
    ASSERT_TRUE(r) << c.path << ": " << r.error().text();
    EXPECT_EQ(r->status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->ReadAll().value(), c.body) << c.method << " " << c.path;
    EXPECT_EQ(r->headers().Get("Allow"), c.allow) << c.method << " " << c.path;
    // Error answers are plain text and carry nosniff, so a browser does not guess another type
    // from their content.
    if (c.status >= 400) {
      EXPECT_EQ(r->headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->headers().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r->status_line(), fmt::format("{} {}", c.status, StatusText(c.status)));
    }
  }
}

// The command-line tool prints the status line it gets, so the server must
// send the standard reason phrases for the codes the system answers with.
TEST_F(TcpTest, StatusLinesCarryTheStandardPhrases) {
  // The codes include 204, which has no body, and 302, which must come back as it is and not be
  // followed.
  for (int code : {200, 201, 204, 302, 400, 401, 403, 404, 405, 409, 500, 502, 503}) {
    auto r = client_->Do(Bg(), Request::Get(fmt::format("{}/status/{}", base_, code)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status_line(), fmt::format("{} {}", code, StatusText(code)));
  }
  // The loop shows only that the server agrees with StatusText; these two lines pin the table
  // itself to fixed phrases.
  EXPECT_EQ(StatusText(409), "Conflict");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
}

TEST_F(TcpTest, HostNamesAreLookedUp) {
  auto r = client_->Do(Bg(), Request::Get(fmt::format("http://localhost:{}/hello", server_->Port())));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ReadAll().value(), "hello\n");
}

TEST_F(TcpTest, HeadAnswersLikeGetWithoutBody) {
  auto r = client_->Do(Bg(), Request{"HEAD", base_ + "/hello", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), 200);
  // A GET of the same path reports 6, the length of "hello\n"; for HEAD the client reports the
  // length of what can be read.
  EXPECT_EQ(r->content_length(), 0);
  EXPECT_EQ(r->ReadAll().value(), "");
}

TEST_F(TcpTest, BodiesAndHeadersRoundTrip) {
  Request req = Request::Json("POST", base_ + "/echo", "{\"a\":1}");
  // A tab and a non-ASCII letter are both valid in a value and must come back byte for byte. The
  // name is set in lower case and read by the handler as "X-Test".
  req.headers.Set("x-test", "tab\tok é");
  auto r = client_->Do(Bg(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), 201);
  EXPECT_EQ(r->status_line(), "201 Created");
  EXPECT_EQ(r->headers().Get("x-echo"), "tab\tok é");
  EXPECT_EQ(r->headers().Get("X-Content-Type"), "application/json");
  EXPECT_EQ(r->ReadAll().value(), "{\"a\":1}");

  // No body: POST still says "Content-Length: 0"; 204 counts as empty.
  auto empty = client_->Do(Bg(), Request{"POST", base_ + "/echo", {}, std::nullopt});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->ReadAll().value(), "");
  // Without a body no Content-Type is sent either, so the handler echoes an empty one.
  EXPECT_EQ(empty->headers().Get("X-Content-Type"), "");
  auto del = client_->Do(Bg(), Request{"DELETE", base_ + "/echo", {}, std::nullopt});
  ASSERT_TRUE(del) << del.error().text();
  EXPECT_EQ(del->status(), 204);
  EXPECT_EQ(del->content_length(), 0);
}

TEST_F(TcpTest, ResponseHeadOutlivesClose) {
  auto r = client_->Do(Bg(), Request::Json("POST", base_ + "/echo", "{\"a\":1}"));
  ASSERT_TRUE(r) << r.error().text();
  r->Close();  // before the body is read
  EXPECT_EQ(r->status(), 201);
  EXPECT_EQ(r->status_line(), "201 Created");
  EXPECT_EQ(r->content_length(), 7);
  EXPECT_EQ(r->headers().Get("X-Content-Type"), "application/json");
  auto read = r->ReadAll();
  ASSERT_FALSE(read);
  // A read after Close must fail with an error of its own. Were it kErrEOF, a caller would take
  // the dropped body for an empty one.
  EXPECT_TRUE(base::Is(read.error(), base::kErrClosed)) << read.error().text();
  r->Close();  // a second close is harmless

  // A moved-from response answers with empty values instead of crashing.
  auto m = client_->Do(Bg(), Request::Get(base_ + "/hello"));
  ASSERT_TRUE(m) << m.error().text();
  Response taken = std::move(*m);
  EXPECT_EQ(taken.status(), 200);
  // These are the starting values of Response::Head, so a moved-from response looks like one that
  // never got an answer.
  EXPECT_EQ(m->status(), 0);
  EXPECT_TRUE(m->headers().empty());
  EXPECT_EQ(m->content_length(), -1);
}

TEST_F(TcpTest, RequestBodyCap) {
  // The cap is inclusive: 1024 bytes pass and 1025 do not. The refusal is an ordinary response
  // with status 413, so Do itself succeeds.
  auto ok = client_->Do(Bg(), Request::Json("POST", base_ + "/echo", std::string(1024, 'a')));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status(), 201);
  EXPECT_EQ(ok->ReadAll().value().size(), 1024u);

  auto big = client_->Do(Bg(), Request::Json("POST", base_ + "/echo", std::string(1025, 'a')));
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->status(), 413);
  EXPECT_EQ(big->ReadAll().value(), "http: request body too large\n");
}

TEST_F(TcpTest, ResponseBodyCap) {
  auto r = client_->Do(Bg(), Request::Get(base_ + "/big"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->content_length(), 100000);
  // The limit leaves the rest unread instead of dropping it, so the second call goes on at byte 10
  // and gets the other 99990.
  EXPECT_EQ(r->ReadAll(10).value(), std::string(10, 'x'));
  EXPECT_EQ(r->ReadAll(1 << 20).value().size(), 100000u - 10);
}

TEST_F(TcpTest, HeadersWithControlCharactersAreRefusedBeforeSending) {
  struct Case {
    std::string name, value, err;
  };
  const Case cases[] = {
      {"X-Bad", "a\r\nInjected: 1", "net/http: invalid header field value for \"X-Bad\""},
      {"X-Bad", "a\nb", "net/http: invalid header field value for \"X-Bad\""},
      {"X-Bad", std::string("a\0b", 3), "net/http: invalid header field value for \"X-Bad\""},
      {"X-Bad", "a\x7f", "net/http: invalid header field value for \"X-Bad\""},
      {"X-Bad", "a\x01", "net/http: invalid header field value for \"X-Bad\""},
      {"X Bad", "v", "net/http: invalid header field name \"X Bad\""},
      {"X-Bad:", "v", "net/http: invalid header field name \"X-Bad:\""},
  };
  for (const auto& c : cases) {
    Request req = Request::Get(base_ + "/hello");
    // Add stores the field without checking it, and a name such as "X Bad" keeps its spelling
    // because it is not a valid token. The refusal comes from Do, which quotes the name as given.
    req.headers.Add(c.name, c.value);
    auto r = client_->Do(Bg(), req);
    ASSERT_FALSE(r) << base::Quote(c.value);
    EXPECT_EQ(r.error().text(), "Get \"" + base_ + "/hello\": " + c.err);
  }
  // The /hello handler counts its calls, so zero shows that none of the refused requests got
  // through, not even in part.
  EXPECT_EQ(routes_.requests.load(), 0);
}

TEST_F(TcpTest, RedirectsAreNotFollowed) {
  auto r = client_->Do(Bg(), Request::Get(base_ + "/redirect"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), 302);
  EXPECT_EQ(r->headers().Get("Location"), "/hello");
  // The Location leads to /hello, whose handler would have raised the counter if the client had
  // gone there.
  EXPECT_EQ(routes_.requests.load(), 0);
}

TEST_F(TcpTest, UnsupportedSchemeAndBadUrl) {
  auto r = client_->Do(Bg(), Request::Get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  // Without a scheme the URL fails to parse, before there is a request to speak of, so the text
  // starts with "parse" and not with "Get".
  auto p = client_->Do(Bg(), Request::Get("127.0.0.1/x"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "parse \"127.0.0.1/x\": missing protocol scheme");
}

TEST_F(TcpTest, CancelFromAnotherThreadAbortsAPendingRequestQuickly) {
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  std::chrono::steady_clock::time_point cancelled_at;
  // The init capture gives the lambda its own copy of cancel, which is a structured binding and
  // not an ordinary variable.
  std::jthread canceller([&, cancel = cancel] {
    // The cancel must hit a request that the server is already working on; sent earlier, it might
    // find one that has not left yet.
    ASSERT_TRUE(routes_.hang_entered.WaitFor());
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto r = client_->Do(ctx, Request::Get(base_ + "/hang"));
  auto returned_at = std::chrono::steady_clock::now();
  // Joined before cancelled_at is read: the other thread writes it without a lock, and the join
  // orders that write before the comparison.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"" + base_ + "/hang\": context canceled");
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled));
  // The time is taken just before the cancel, so the difference holds the whole delay. Left alone,
  // the handler would answer after 10 seconds.
  EXPECT_LT(returned_at - cancelled_at, std::chrono::milliseconds(100));
  // The server notices that its client went away.
  EXPECT_TRUE(routes_.hang_ended.WaitFor());
}

TEST_F(TcpTest, ClientTimeoutText) {
  ClientOptions o;
  // Far below the 10 seconds /hang waits and above what a loopback connection takes, so the
  // timeout strikes while the client waits for the headers.
  o.timeout = std::chrono::milliseconds(200);
  auto c = MustClient(o);
  auto r = c->Do(Bg(), Request::Get(base_ + "/hang"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Get \"" + base_ + "/hang\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_TRUE(base::Is(r.error(), base::kErrDeadlineExceeded));
  ASSERT_NE(base::As<UrlError>(r.error()), nullptr);
  EXPECT_TRUE(base::As<UrlError>(r.error())->timeout);

  // Here the deadline belongs to the Context and client_ has no timeout. The two cases must read
  // differently: this text lacks the "(Client.Timeout ...)" ending.
  auto [ctx, cancel] = base::Context::WithTimeout(Bg(), std::chrono::milliseconds(100));
  auto d = client_->Do(ctx, Request::Get(base_ + "/hang"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "Get \"" + base_ + "/hang\": context deadline exceeded");
}

TEST_F(TcpTest, ServerSentEventsStreamAndNoticeTheClientLeaving) {
  auto r = client_->Do(Bg(), Request::Get(base_ + "/events"));
  ASSERT_TRUE(r) << r.error().text();  // headers arrive before any event
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r->content_length(), -1);
  SseReader events(*r);
  // One event is credited and then read before the next is asked for. A server that gathered its
  // output until the handler returned would leave Next waiting. The keepalive comment that came
  // first must not show up as an event.
  for (int i = 1; i <= 3; ++i) {
    routes_.SendEvents(1);
    auto ev = events.Next();
    ASSERT_TRUE(ev) << ev.error().text();
    EXPECT_EQ(ev->event, "tick");
    EXPECT_EQ(ev->data, fmt::format("{{\"n\":{}}}", i));
  }
  // The stream is still running at this point, so its end just below can be put down to Close.
  EXPECT_FALSE(routes_.stream_ended.IsSet());
  r->Close();
  EXPECT_TRUE(routes_.stream_ended.WaitFor());
}

TEST_F(TcpTest, StreamEndsWithTheHandler) {
  // A server of its own, with a stream that ends by itself; the /events route runs until its
  // client leaves.
  Router router;
  router.Handle("GET", "/short", [](ServerRequest&, ResponseWriter& w) {
    w.Stream([](StreamWriter& s) {
      (void)s.Write("data: one\n\n");
      (void)s.Write("data: two\n");
      (void)s.Write("data: three\n\n");
    });
  });
  auto srv = Server::ListenTcp("127.0.0.1:0", router.AsHandler());
  ASSERT_TRUE(srv) << srv.error().text();
  auto r = client_->Do(Bg(), Request::Get("http://" + (*srv)->Addr() + "/short"));
  ASSERT_TRUE(r) << r.error().text();
  SseReader events(*r);
  EXPECT_EQ(events.Next().value().data, "one");
  // Two data lines within one event are joined by a newline, as the event stream format has it;
  // the blank line after "three" ends the event.
  EXPECT_EQ(events.Next().value().data, "two\nthree");
  auto end = events.Next();
  ASSERT_FALSE(end);
  // The handler's return ends the body properly, and the reader reports that as kErrEOF, not as a
  // body cut short.
  EXPECT_TRUE(base::Is(end.error(), base::kErrEOF));
}

TEST_F(TcpTest, SharedClientAcrossThreads) {
  std::vector<std::jthread> threads;
  threads.reserve(8);
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = client_->Do(Bg(), Request::Get(base_ + "/hello"));
        // The body is read to its end, which lets the connection go back for another request by
        // whichever thread comes next.
        if (r && r->status() == 200 && r->ReadAll().value_or("") == "hello\n") ++ok;
      }
    });
  }
  // Destroying the jthreads joins them, so the counter is final when it is read: 8 threads of 20
  // requests make 160.
  threads.clear();
  EXPECT_EQ(ok.load(), 160);
}

TEST_F(TcpTest, RequestsGoThroughAProxyFromTheSettings) {
  // The "proxy" is a second local server that records the request target;
  // nothing leaves the machine.
  std::string seen;
  std::mutex mu;
  auto proxy = Server::ListenTcp("127.0.0.1:0", [&](ServerRequest& req, ResponseWriter& w) {
    std::lock_guard lock(mu);
    seen = req.method + " " + req.path + " host=" + req.headers.Get("Host");
    w.Write("via proxy");
  });
  ASSERT_TRUE(proxy) << proxy.error().text();
  ClientOptions o;
  // Handed over in the options, so the environment's proxy settings have no part in this test.
  o.proxy = ProxyConfig{"http://" + (*proxy)->Addr(), "", "", false};
  // Made directly, because MustClient would switch the proxy off.
  auto c = Client::New(o);
  ASSERT_TRUE(c);
  // The .test domain is reserved and has no public hosts, so an answer can come only through the
  // proxy. It also shows that the client leaves the name for the proxy to resolve.
  auto r = (*c)->Do(Bg(), Request::Get("http://upstream.test/path?x=1"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ReadAll().value(), "via proxy");
  {
    std::lock_guard lock(mu);
    // The proxy got the absolute form; its path is what a handler sees.
    EXPECT_EQ(seen, "GET /path host=upstream.test");
  }
  // Loopback is never proxied: this one reaches the test server itself.
  auto direct = (*c)->Do(Bg(), Request::Get(base_ + "/hello"));
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->ReadAll().value(), "hello\n");
}

TEST_F(TcpTest, ShutdownWaitsForRunningRequestsThenCutsThemOff) {
  // The outcome is of no interest: this request is there to be in progress when Shutdown starts.
  std::jthread caller([&] { (void)client_->Do(Bg(), Request::Get(base_ + "/hang")); });
  ASSERT_TRUE(routes_.hang_entered.WaitFor());
  // Much shorter than the handler's 10-second wait, so the grace period is sure to run out with
  // the request still there.
  auto [ctx, cancel] = base::Context::WithTimeout(Bg(), std::chrono::milliseconds(200));
  auto st = server_->Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrDeadlineExceeded));
  // IsSet and not WaitFor: once Shutdown has returned, the handler must already have seen its
  // Context end, with no further waiting.
  EXPECT_TRUE(routes_.hang_ended.IsSet());
  auto after = client_->Do(Bg(), Request::Get(base_ + "/hello"));
  EXPECT_FALSE(after);
}

TEST(ServerShutdownTest, GracefulShutdownLetsARequestFinish) {
  Event entered, release;
  auto srv = Server::ListenTcp("127.0.0.1:0", [&](ServerRequest&, ResponseWriter& w) {
    entered.Set();
    release.WaitFor();
    w.Write("done");
  });
  ASSERT_TRUE(srv) << srv.error().text();
  auto client = MustClient();
  // Filled by the caller's thread and read only after its join.
  std::string body;
  std::jthread caller([&] {
    auto r = client->Do(Bg(), Request::Get("http://" + (*srv)->Addr() + "/"));
    if (r) body = r->ReadAll().value_or("");
  });
  ASSERT_TRUE(entered.WaitFor());
  std::jthread releaser([&] {
    // The pause gives Shutdown time to begin waiting before the handler is let go; released at
    // once, the request might be over before Shutdown is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.Set();
  });
  auto [ctx, cancel] = base::Context::WithTimeout(Bg(), std::chrono::seconds(5));
  // Success means that the request ended within the 5 seconds, and the full body "done" shows that
  // it was not cut off.
  EXPECT_TRUE((*srv)->Shutdown(ctx));
  caller.join();
  EXPECT_EQ(body, "done");
}

TEST_F(TcpTest, ReadingABodyIsBoundByContextAndTimeout) {
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  auto r = client_->Do(ctx, Request::Get(base_ + "/events"));
  ASSERT_TRUE(r) << r.error().text();
  // These two lines use up the keepalive comment and the blank line after it. No event has been
  // credited, so the next ReadLine has nothing to read and is blocked when the cancel comes.
  ASSERT_EQ(r->ReadLine().value(), ": keepalive");
  ASSERT_EQ(r->ReadLine().value(), "");
  std::chrono::steady_clock::time_point cancelled_at;
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto line = r->ReadLine();
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(line);
  // An error while reading the body carries no method or URL, unlike those that Do returns.
  EXPECT_EQ(line.error().text(), "context canceled");
  EXPECT_LT(returned_at - cancelled_at, std::chrono::milliseconds(100));
  EXPECT_TRUE(routes_.stream_ended.WaitFor());

  ClientOptions o;
  o.timeout = std::chrono::milliseconds(300);
  // The headers arrive at once, so Do succeeds and the 300 ms run out during ReadAll, which has
  // its own wording. The client is a temporary and its pointer is gone by then: the response must
  // keep alive what it still needs.
  auto timed = MustClient(o)->Do(Bg(), Request::Get(base_ + "/events"));
  ASSERT_TRUE(timed) << timed.error().text();
  auto body = timed->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(),
            "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  EXPECT_TRUE(base::Is(body.error(), base::kErrDeadlineExceeded));
}

TEST_F(TcpTest, ConnectionsAreKeptForTheNextRequest) {
  std::vector<std::string> peers;
  std::mutex mu;
  auto srv = Server::ListenTcp("127.0.0.1:0", [&](ServerRequest& req, ResponseWriter& w) {
    std::lock_guard lock(mu);
    // The address includes the client's port, which is new for each connection. Equal strings
    // therefore mean that the same connection was used again.
    peers.push_back(req.remote_addr);
    w.Write("ok");
  });
  ASSERT_TRUE(srv) << srv.error().text();
  for (int i = 0; i < 3; ++i) {
    auto r = client_->Do(Bg(), Request::Get("http://" + (*srv)->Addr() + "/"));
    ASSERT_TRUE(r) << r.error().text();
    // Part of the test and not just a check: a connection is kept only when the body was read to
    // its end.
    EXPECT_EQ(r->ReadAll().value(), "ok");
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_THAT(peers[0], StartsWith("127.0.0.1:"));
  EXPECT_EQ(peers[1], peers[0]);
  EXPECT_EQ(peers[2], peers[0]);
}

// Every socket the client and the server hold is close-on-exec, so a child
// process inherits none of them.
TEST_F(TcpTest, NoSocketIsInheritable) {
  TempDir dir;
  auto unix_srv = Server::ListenUnix(dir.Path("s.sock"), routes_.router.AsHandler());
  ASSERT_TRUE(unix_srv) << unix_srv.error().text();
  // Keeps a TCP connection open during the scan, so that both the client's end and the accepted
  // one are among the descriptors looked at.
  std::jthread caller([&] { (void)client_->Do(Bg(), Request::Get(base_ + "/hang")); });
  ASSERT_TRUE(routes_.hang_entered.WaitFor());
  ClientOptions o;
  o.unix_socket = dir.Path("s.sock");
  // The response is held in a variable so that its exchange over the Unix socket is not ended
  // before the scan.
  auto kept = MustClient(o)->Do(Bg(), Request::Get("http://unix/hello"));
  ASSERT_TRUE(kept) << kept.error().text();
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // Descriptors may come and go while the directory is read, and the iterator's own is among
    // them; one that vanished is skipped, not counted as a failure.
    if (ec || !target.string().starts_with("socket:")) continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // closed meanwhile
    ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd << " " << target << DebugInode(target.string());
  }
  // The two listeners and the two ends of the hanging request make four. Without this bound a scan
  // that found no sockets would pass.
  EXPECT_GE(sockets, 4);
  server_->Close();  // ends the hanging request
}

// The read deadlines bind only the reading of a request: a handler and an
// event stream that run past them answer in full, for the header deadline
// alone and for the whole-request deadline the local API sets beside it,
// while a client that says nothing is dropped.
TEST(ServerTimeoutTest, DeadlinesEndOnceTheRequestIsIn) {
  struct deadlines {
    const char* name;
    base::Duration header;
    base::Duration request;
  };
  // An empty duration is zero, so the first round sets the header deadline alone and the second
  // sets both. The handlers run for 2.2 seconds, more than twice the 1-second deadlines.
  for (const deadlines& d : {deadlines{"headers", 1s, {}}, deadlines{"whole request", 1s, 1s}}) {
    SCOPED_TRACE(d.name);
    ServerOptions o;
    o.read_header_timeout = d.header;
    o.read_timeout = d.request;
    Router router;
    auto slow = [](ServerRequest& req, ResponseWriter& w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2200));
      // The body comes back behind the word, so the POST's " {}" gives "slow {}" and shows that it
      // arrived whole.
      w.Write("slow" + req.body);
    };
    router.Handle("GET", "/slow", slow);
    router.Handle("POST", "/slow", slow);
    router.Handle("GET", "/quiet", [](ServerRequest&, ResponseWriter& w) {
      w.Stream([](StreamWriter& s) {
        (void)s.Write("data: a\n\n");
        // A stream with nothing to send for longer than the deadline: if the deadline still
        // applied, event "b" would be lost.
        s.context().WaitFor(std::chrono::milliseconds(2200));
        (void)s.Write("data: b\n\n");
      });
    });
    auto srv = Server::ListenTcp("127.0.0.1:0", router.AsHandler(), o);
    ASSERT_TRUE(srv) << srv.error().text();
    std::string base = "http://" + (*srv)->Addr();
    auto client = MustClient();

    // Declared ahead of the threads that fill them, so the strings outlive the threads even if an
    // assertion leaves the loop early and the jthreads are joined on the way out.
    std::string slow_body, slow_post_body;
    std::jthread slow_get([&] {
      auto r = client->Do(Bg(), Request::Get(base + "/slow"));
      slow_body = r ? r->ReadAll().value_or("cut") : r.error().text();
    });
    std::jthread slow_post([&] {
      auto r = client->Do(Bg(), Request::Json("POST", base + "/slow", " {}"));
      slow_post_body = r ? r->ReadAll().value_or("cut") : r.error().text();
    });
    std::vector<std::string> events;
    std::jthread quiet([&] {
      auto r = client->Do(Bg(), Request::Get(base + "/quiet"));
      if (!r) return;
      SseReader reader(*r);
      while (auto ev = reader.Next()) events.push_back(ev->data);
    });
    // A client that connects and says nothing is dropped.
    auto fd = netx::DialTCP(Bg(), (*srv)->Addr());
    ASSERT_TRUE(fd) << fd.error().text();
    pollfd p{fd->get(), POLLIN, 0};
    // The wait of 5 seconds leaves ample room above the 1-second deadline. The connection turning
    // readable is not enough: recv must return 0, a proper close with no data.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(recv(fd->get(), &c, 1, 0), 0);
    // The strings and events are written without a lock, so they may be compared only after these
    // joins.
    slow_get.join();
    slow_post.join();
    quiet.join();
    EXPECT_EQ(slow_body, "slow");
    EXPECT_EQ(slow_post_body, "slow {}");
    EXPECT_EQ(events, (std::vector<std::string>{"a", "b"}));
  }
}

// Many clients trickle their headers a byte at a time: normal requests are
// still served meanwhile, and each trickler is cut at the header deadline
// however steadily its bytes come. A trickler is a connected socket and a
// way to send one byte on it (plain, or one TLS record after a handshake).
struct Trickler {
  // Declared before ssl and so destroyed after it. SSL_set_fd does not take the descriptor over:
  // this member alone closes it, once the SSL object is gone.
  base::UniqueFd fd;
  std::shared_ptr<SSL> ssl;  // set over TLS
  void SendByte(char c) const {
    if (ssl) {
      (void)SSL_write(ssl.get(), &c, 1);
      // A write to a connection that the server has cut leaves an entry in OpenSSL's error queue
      // for this thread, where it could be taken for the outcome of a later call.
      ERR_clear_error();
    } else {
      (void)!send(fd.get(), &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
};

// Both ends of every connection are in this process, so they take about 2200 descriptors in all,
// more than a common soft limit of 1024.
constexpr int kTricklers = 1100;

void RaiseFileLimit() {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // NOLINTBEGIN(bugprone-implicit-widening-of-multiplication-result): small constants
  if (rl.rlim_cur < 4 * kTricklers) {
    // The target is 4400, twice what the connections need, but never above the hard limit, which
    // an ordinary process may not pass. If that is too low, the connects fail and the test says at
    // which one.
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4 * kTricklers);
    // NOLINTEND(bugprone-implicit-widening-of-multiplication-result)
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Returns an empty UniqueFd when the socket or the connect fails; callers test for a negative
// descriptor.
base::UniqueFd ConnectLoopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  return fd;
}

// 238 bytes in all, 200 of them padding. At 4 bytes a second the head would take almost a minute,
// against a deadline of 2 seconds.
const std::string kTrickledHead = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";

void ExpectTricklersCutWhileOthersServed(std::vector<Trickler>& conns, Client& client, const std::string& url,
                                         const std::string& trickled = kTrickledHead) {
  // One byte from every trickler every 250 ms: far too slow to finish a
  // request before the deadline, but never idle for long.
  std::atomic<bool> stop{false};
  std::jthread trickle([&] {
    // The flag is looked at once per round, so after it is raised the thread ends within about one
    // pause of 250 ms.
    for (std::size_t pos = 0; pos < trickled.size() && !stop; ++pos) {
      for (auto& t : conns) t.SendByte(trickled[pos]);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  // Run while the trickle is under way: with slow clients holding all of the server's attention,
  // these would fail or hang.
  for (int i = 0; i < 20; ++i) {
    auto r = client.Do(Bg(), Request::Get(url));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    EXPECT_EQ(r->ReadAll().value_or(""), "ok");
  }
  // Every trickler is closed by the server once its deadline passes (over
  // TLS an alert or close_notify may come first: read past it to the end).
  // The trickle goes on meanwhile: a connection left idle would be cut by
  // the idle timeout and prove nothing.
  int closed = 0;
  // One limit shared by all the connections, not 20 seconds for each. A connection that stays open
  // uses up the time of those after it, and the count then comes out short.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto& t : conns) {
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{t.fd.get(), POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        char buf[512];
        ssize_t k = recv(t.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        // 0 is a proper close; an error other than EAGAIN, such as a reset, counts as cut too.
        // Bytes that did arrive are thrown away and the loop looks again.
        if (k == 0 || (k < 0 && errno != EAGAIN)) {
          ++closed;
          break;
        }
      }
    }
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(closed, kTricklers);
}

TEST(ServerSlowClientTest, TricklersAreCutAtTheHeaderDeadlineWhileOthersAreServed) {
  RaiseFileLimit();
  ServerOptions o;
  // Stands alone: the headers are what trickles here, and no limit for the whole request is set.
  o.read_header_timeout = std::chrono::seconds(2);
  Router router;
  router.Handle("GET", "/ok", [](ServerRequest&, ResponseWriter& w) { w.Write("ok"); });
  auto srv = Server::ListenTcp("127.0.0.1:0", router.AsHandler(), o);
  ASSERT_TRUE(srv) << srv.error().text();
  std::vector<Trickler> conns;
  for (int i = 0; i < kTricklers; ++i) {
    // A null ssl makes SendByte use plain send.
    Trickler t{ConnectLoopback((*srv)->Port()), nullptr};
    ASSERT_GE(t.fd.get(), 0) << i;
    conns.push_back(std::move(t));
  }
  // The client is a temporary that lives until the end of this statement, and so for the whole
  // call.
  ExpectTricklersCutWhileOthersServed(conns, *MustClient(), "http://" + (*srv)->Addr() + "/ok");
}

// The same with complete headers and a trickled body: the whole-request
// deadline cuts them, though the header deadline alone would never.
TEST(ServerSlowClientTest, TrickledBodiesAreCutAtTheRequestDeadlineWhileOthersAreServed) {
  RaiseFileLimit();
  ServerOptions o;
  // The deadline under test covers the body too. The 200 bytes would need 50 seconds at the
  // trickle's pace.
  o.read_timeout = std::chrono::seconds(2);
  Router router;
  router.Handle("GET", "/ok", [](ServerRequest&, ResponseWriter& w) { w.Write("ok"); });
  router.Handle("POST", "/ok", [](ServerRequest&, ResponseWriter& w) { w.Write("ok"); });
  auto srv = Server::ListenTcp("127.0.0.1:0", router.AsHandler(), o);
  ASSERT_TRUE(srv) << srv.error().text();
  const std::string body(200, 'x');
  const std::string head = fmt::format("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size());
  std::vector<Trickler> conns;
  for (int i = 0; i < kTricklers; ++i) {
    Trickler t{ConnectLoopback((*srv)->Port()), nullptr};
    ASSERT_GE(t.fd.get(), 0) << i;
    // The complete head goes out in one send, so the part of the request that the header deadline
    // watches is over at once and only the body is left to trickle.
    ASSERT_EQ(send(t.fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size())) << i;
    conns.push_back(std::move(t));
  }
  ExpectTricklersCutWhileOthersServed(conns, *MustClient(), "http://" + (*srv)->Addr() + "/ok", body);
}

// Clients past the connection cap wait in the listen queue, neither refused
// nor reset: with every slot held by a client trickling its body (and more
// of them waiting), requests queued behind them are all served once the
// request deadline frees the slots, and every trickler is cut in turn.
TEST(ServerSlowClientTest, ClientsPastTheCapWaitInTheListenQueue) {
  TempDir dir;
  const std::string path = dir.Path("api.sock");
  ServerOptions o;
  o.read_timeout = std::chrono::seconds(2);
  // With 24 slow clients, 16 fill the slots and 8 wait in the listen queue. The 12 good requests
  // come in behind those, so they need slots to be freed more than once.
  o.max_connections = 16;
  Router router;
  router.Handle("POST", "/ok", [](ServerRequest& req, ResponseWriter& w) { w.Write("ok " + req.body); });
  auto srv = Server::ListenUnix(path, router.AsHandler(), o);
  ASSERT_TRUE(srv) << srv.error().text();
  constexpr int kSlow = 24;
  // Declares 100 bytes, and the trickle below stops at 99, so no slow request can ever complete
  // and free its slot by success.
  const std::string head = "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
  std::vector<base::UniqueFd> slow;
  for (int i = 0; i < kSlow; ++i) {
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.data(), path.size());
    // connect succeeds as soon as the kernel has queued the connection, whether or not the server
    // has accepted it; that also holds for the clients past the cap, whose heads wait in the
    // socket buffer.
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0) << i;
    ASSERT_EQ(send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size())) << i;
    slow.push_back(std::move(fd));
  }
  std::atomic<bool> stop{false};
  std::jthread trickle([&] {
    for (int i = 0; i < 99 && !stop; ++i) {
      for (auto& fd : slow) (void)!send(fd.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  // Each on a connection of its own, all queued behind the tricklers.
  constexpr int kQueued = 12;
  // Sized in advance so that each thread writes an element of its own, and no lock is needed.
  std::vector<std::string> answers(kQueued);
  {
    std::vector<std::jthread> callers;
    callers.reserve(kQueued);
    for (int i = 0; i < kQueued; ++i) {
      callers.emplace_back([&, i] {
        ClientOptions co;
        co.unix_socket = path;
        // A new client for each call, so that no two share a connection. Here fmt turns "{{{}}}"
        // into braces around the number: "{3}" for i = 3.
        auto r = MustClient(co)->Do(Bg(), Request::Json("POST", "http://unix/ok", fmt::format("{{{}}}", i)));
        answers[static_cast<std::size_t>(i)] = r ? r->ReadAll().value_or("no body") : r.error().text();
      });
    }
  }
  // Read after the scope above has joined the callers. Each answer must repeat its caller's own
  // number, so mixed-up replies would show as well.
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(answers[static_cast<std::size_t>(i)], fmt::format("ok {{{}}}", i));
  int closed = 0;
  // Long enough for more than one round of the 2-second deadline, as the slow clients past the cap
  // get their slots only after the first ones are cut.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (auto& fd : slow) {
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd.get(), POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[512];
      ssize_t k = recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (k == 0 || (k < 0 && errno != EAGAIN)) {
        ++closed;
        break;
      }
    }
  }
  stop = true;
  EXPECT_EQ(closed, kSlow);
}

// A request the admit hook refuses is answered as soon as its headers are
// in: its body is never waited for. One it lets in is served as usual.
TEST(ServerTest, AdmitRefusesBeforeTheBody) {
  ServerOptions o;
  std::mutex mu;
  std::vector<std::string> seen;
  o.admit = [&](const ServerRequest& head, ResponseWriter& w) {
    {
      // The block ends before the decision, so the lock is not held while the refusal is written.
      std::lock_guard lock(mu);
      // The body is recorded along with the head to show that it is still empty when the hook
      // runs.
      seen.push_back(head.method + " " + head.path + "?" + head.raw_query + " " + head.headers.Get("X-Who") + " " +
                     head.remote_addr + " body=" + head.body);
    }
    if (head.headers.Get("X-Who") == "friend") return true;
    WriteError(w, "not you", 403);
    return false;
  };
  Router router;
  router.Handle("POST", "/in", [](ServerRequest& req, ResponseWriter& w) { w.Write(req.body); });
  auto srv = Server::ListenTcp("127.0.0.1:0", router.AsHandler(), o);
  ASSERT_TRUE(srv) << srv.error().text();

  auto fd = netx::DialTCP(Bg(), (*srv)->Addr());
  ASSERT_TRUE(fd) << fd.error().text();
  // Announces 1000 bytes of which none are ever sent: a server that waited for the body would not
  // answer.
  const std::string head = "POST /in?a=1 HTTP/1.1\r\nHost: x\r\nX-Who: stranger\r\nContent-Length: 1000\r\n\r\n";
  ASSERT_EQ(send(fd->get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The answer comes, and the connection ends, with the body still owed.
  std::string got;
  // Reads until the server closes, because the refusal must also end the connection. The poll is
  // bounded, so a server that waits fails the test instead of hanging it.
  for (;;) {
    pollfd p{fd->get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "no answer without the body: " << got;
    char buf[512];
    ssize_t k = recv(fd->get(), buf, sizeof buf, 0);
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  EXPECT_THAT(got, StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(got, HasSubstr("not you"));

  Request friendly = Request::Json("POST", "http://" + (*srv)->Addr() + "/in", "{}");
  friendly.headers.Set("X-Who", "friend");
  auto r = MustClient()->Do(Bg(), friendly);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->ReadAll().value_or(""), "{}");
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0], StartsWith("POST /in?a=1 stranger 127.0.0.1:"));
  // The recorded text ends right after "body=", so nothing of a body was there.
  EXPECT_THAT(seen[0], ::testing::EndsWith(" body="));
  EXPECT_THAT(seen[1], StartsWith("POST /in? friend 127.0.0.1:"));
}

// Request bodies held at once count against one server-wide budget: an
// upload past it is answered 503 instead of buffered, and the budget comes
// back when a request ends.
TEST(ServerBodyBudgetTest, ConcurrentUploadsShareOneBudget) {
  ServerOptions o;
  o.max_body_bytes = 1 << 20;
  // Twice the limit for one body, so two uploads of 1 MiB use up the whole budget and a third has
  // none left.
  o.max_body_memory = 2 << 20;
  Event release;
  std::atomic<int> inside{0};
  Router router;
  router.Handle("POST", "/up", [&](ServerRequest& req, ResponseWriter& w) {
    ++inside;
    // Keeps the body alive inside the handler, and with it its share of the budget, until the test
    // lets go.
    release.WaitFor(std::chrono::seconds(20));
    w.Write(std::to_string(req.body.size()));
  });
  auto srv = Server::ListenTcp("127.0.0.1:0", router.AsHandler(), o);
  ASSERT_TRUE(srv) << srv.error().text();
  const std::string url = "http://" + (*srv)->Addr() + "/up";
  const std::string body(1 << 20, 'b');
  auto client = MustClient();
  // What the held uploads got outlives their threads, and the handler is
  // let go before they are joined, also when an assertion ends the test.
  std::vector<std::string> got(2);
  std::vector<std::jthread> held;
  held.reserve(2);
  // Declared after `held` and so destroyed before it. In the other order the threads would be
  // joined while the handlers still sat out their 20 seconds.
  struct LetGo {
    Event& e;
    ~LetGo() { e.Set(); }
  } letGo{release};
  for (int i = 0; i < 2; ++i) {
    held.emplace_back([&, i] {
      auto r = client->Do(Bg(), Request::Json("POST", url, body));
      if (r) got[i] = r->ReadAll().value_or("");
    });
  }
  // Waits up to 10 seconds for both uploads to be inside the handler; only then is the budget
  // known to be fully taken.
  for (int i = 0; i < 200 && inside < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(inside.load(), 2);
  // The budget is all held, so any declared body is refused before it is
  // read. A small one goes out with the request's head: a megabyte still
  // being written when the refusal closes the connection ends in a broken
  // pipe on a loaded host instead of the answer.
  auto busy = client->Do(Bg(), Request::Json("POST", url, std::string(1024, 'b')));
  ASSERT_TRUE(busy) << busy.error().text();
  EXPECT_EQ(busy->status(), 503);
  EXPECT_EQ(busy->headers().Get("Retry-After"), "1");
  release.Set();
  // Joins both threads, so their answers are in and the requests are over before the budget is
  // tried again.
  held.clear();
  EXPECT_EQ(got, (std::vector<std::string>{"1048576", "1048576"}));
  auto again = client->Do(Bg(), Request::Json("POST", url, body));
  ASSERT_TRUE(again) << again.error().text();
  // A full-size upload fits again, which it could not if either of the first two had kept part of
  // its share.
  EXPECT_EQ(again->status(), 200);
}

// A body one of its pools refuses gives back what the earlier pools gave
// it: an account whose share its bodies pass, refused again and again,
// leaves the server-wide pool whole for everyone else's uploads. Bodies of
// declared length and chunked ones (which take their bytes as they come).
TEST(ServerBodyBudgetTest, ABodyRefusedByOnePoolKeepsNothingOfTheOthers) {
  constexpr std::size_t kWide = 256 << 10;
  auto wide = std::make_shared<BodyPool>(kWide);
  // Smaller than the 64 KiB bodies sent for this account, so each of those is refused by this
  // pool.
  auto share = std::make_shared<BodyPool>(16 << 10);  // one account's, used up at once
  auto others = std::make_shared<BodyPool>(kWide);
  ServerOptions o;
  // The pools are captured by reference, so a new `wide` set between rounds is used from the next
  // request on. It is listed first: a refusal by the account's pool then comes after `wide` has
  // been asked.
  o.body_budget = [&](const ServerRequest& head) {
    return BodyBudget{1 << 20, {wide, head.headers.Get("X-Account") == "busy" ? share : others}};
  };
  Router router;
  router.Handle("POST", "/up", [](ServerRequest& req, ResponseWriter& w) { w.Write(std::to_string(req.body.size())); });
  auto srv = Server::ListenTcp("127.0.0.1:0", router.AsHandler(), o);
  ASSERT_TRUE(srv) << srv.error().text();

  // The answer's status line to one upload, sent as it is.
  auto post = [addr = (*srv)->Addr()](const std::string& account, std::size_t size, bool chunked) -> std::string {
    auto fd = netx::DialTCP(Bg(), addr);
    if (!fd) return "dial: " + fd.error().text();
    // "Connection: close" makes the server end the connection after its answer, which is what ends
    // the read loop below.
    std::string req = "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Account: " + account + "\r\n";
    const std::string body(size, 'u');
    if (chunked) {
      req += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < size; at += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, size - at);
        // Chunk sizes are in hexadecimal: a full piece of 4096 bytes goes out as "1000", and a
        // body of 64 KiB makes 16 of them. The empty chunk after the loop ends the body.
        req += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
      }
      req += "0\r\n\r\n";
    } else {
      req += fmt::format("Content-Length: {}\r\n\r\n", size) + body;
    }
    // A refused body may be left unread: the answer comes all the same.
    (void)::send(fd->get(), req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    for (;;) {
      pollfd p{fd->get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return "no answer: " + got;
      char buf[4096];
      ssize_t k = ::recv(fd->get(), buf, sizeof buf, 0);
      // An error ends the loop as a close does, since a refused body left unread may lead to a
      // reset after the answer.
      if (k <= 0) break;
      got.append(buf, static_cast<std::size_t>(k));
    }
    return got.substr(0, got.find("\r\n"));
  };

  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    wide = std::make_shared<BodyPool>(kWide);  // no request is in flight
    for (int i = 0; i < 40; ++i) {
      // Forty refused bodies of 64 KiB are 2.5 MiB, ten times the wide pool. If each kept its
      // share there, the pool would be used up after four.
      ASSERT_EQ(post("busy", 64 << 10, chunked), "HTTP/1.1 503 Service Unavailable") << "upload " << i;
    }
    // 240 of the pool's 256 KiB are asked for at once, under another account. More than 16 KiB
    // left behind by the refused bodies would make this upload fail.
    EXPECT_EQ(post("another", kWide - (16 << 10), chunked), "HTTP/1.1 200 OK")
        << "the server-wide pool holds " << wide->Held() << " bytes of refused bodies";
  }
}

// ---------------------------------------------------------------------------
// TLS

class TlsTest : public ::testing::Test {
 protected:
  // The certificates are made once, shared by all tests of the suite and only read by them. They
  // are not deleted and last until the process ends.
  static void SetUpTestSuite() {
    ca_ = new testcert::Pem(testcert::MakeCA("kavri test CA").value());
    other_ca_ = new testcert::Pem(testcert::MakeCA("other CA").value());
    testcert::Spec server_spec;
    server_spec.common_name = "server.test";
    server_spec.dns_names = {"server.test"};
    server_spec.ip_addresses = {"127.0.0.1"};
    server_ = new testcert::Pem(testcert::Issue(*ca_, server_spec).value());
    testcert::Spec client_spec;
    client_spec.common_name = "device-42";
    client_spec.server = false;
    client_ = new testcert::Pem(testcert::Issue(*ca_, client_spec).value());
    client_spec.common_name = "stranger";
    // Sound in itself but issued by a CA that the server is not given, so a refusal can only come
    // from the issuer.
    stranger_ = new testcert::Pem(testcert::Issue(*other_ca_, client_spec).value());
  }

  std::unique_ptr<Server> Start(ServerTlsConfig::ClientAuth auth) {
    ServerOptions o;
    // The CA here is the one the server checks client certificates against; it also issued the
    // server's own.
    o.tls = ServerTlsConfig{server_->cert, server_->key, ca_->cert, auth};
    auto srv = Server::ListenTcp("127.0.0.1:0", routes_.router.AsHandler(), o);
    EXPECT_TRUE(srv) << srv.error().text();
    return std::move(*srv);
  }

  std::shared_ptr<Client> TlsClient(const testcert::Pem* cert,
                                    TlsClientConfig::Roots roots = TlsClientConfig::Roots::kOnly) {
    ClientOptions o;
    o.tls.roots = roots;
    // With kSystem no extra roots are given, so the test CA is unknown to that client. A null cert
    // means that it offers no certificate.
    if (roots != TlsClientConfig::Roots::kSystem) o.tls.roots_pem = ca_->cert;
    if (cert) {
      o.tls.client_cert_pem = cert->cert;
      o.tls.client_key_pem = cert->key;
    }
    return MustClient(o);
  }

  static testcert::Pem* ca_;
  static testcert::Pem* other_ca_;
  static testcert::Pem* server_;
  static testcert::Pem* client_;
  static testcert::Pem* stranger_;
  // Not static, so events and counters start afresh for each test. A test's server is a local
  // variable and is gone before the routes are.
  TestRoutes routes_;
};
testcert::Pem* TlsTest::ca_;
testcert::Pem* TlsTest::other_ca_;
testcert::Pem* TlsTest::server_;
testcert::Pem* TlsTest::client_;
testcert::Pem* TlsTest::stranger_;

TEST_F(TlsTest, ClientCertificateIsVerifiedAndSeenByTheHandler) {
  auto srv = Start(ServerTlsConfig::ClientAuth::kRequireAndVerify);
  std::string url = fmt::format("https://127.0.0.1:{}/whoami", srv->Port());
  // Both ways of adding the test CA must accept the server: as the only root, and beside the
  // system's.
  for (auto roots : {TlsClientConfig::Roots::kOnly, TlsClientConfig::Roots::kSystemPlus}) {
    auto r = TlsClient(client_, roots)->Do(Bg(), Request::Get(url));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->ReadAll().value(), "device-42");
  }

  auto none = TlsClient(nullptr)->Do(Bg(), Request::Get(url));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Get \"" + url + "\": remote error: tls: certificate required");
  ASSERT_NE(base::As<TlsAlert>(none.error()), nullptr);
  // This alert exists only since TLS 1.3, where the client may think the handshake done before the
  // server refuses it. The refusal must still come out as the server's alert and not as a broken
  // connection.
  EXPECT_EQ(base::As<TlsAlert>(none.error())->code, 116);

  auto stranger = TlsClient(stranger_)->Do(Bg(), Request::Get(url));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().text(), "Get \"" + url + "\": remote error: tls: unknown certificate authority");
  ASSERT_NE(base::As<TlsAlert>(stranger.error()), nullptr);
  // This client did send a certificate, so the server's complaint is about its issuer and the
  // alert differs from the one above.
  EXPECT_EQ(base::As<TlsAlert>(stranger.error())->code, 48);
}

TEST_F(TlsTest, ServingEndsWhenTheListeningSocketFails) {
  // The same check as for plain TCP, with the requests made over TLS; the reason is worded alike,
  // since it is the listener that fails.
  auto srv = Start(ServerTlsConfig::ClientAuth::kNone);
  auto c = TlsClient(nullptr);
  ExpectServingEndsWithTheListener(
      *srv,
      [&] {
        auto r = c->Do(Bg(), Request::Get("https://" + srv->Addr() + "/hello"));
        return r && r->status() == 200;
      },
      "serve tcp " + srv->Addr() + ": the listening socket was shut down");
}

TEST_F(TlsTest, OptionalClientCertificate) {
  auto srv = Start(ServerTlsConfig::ClientAuth::kVerifyIfGiven);
  std::string url = fmt::format("https://127.0.0.1:{}/whoami", srv->Port());
  auto anon = TlsClient(nullptr)->Do(Bg(), Request::Get(url));
  // A client without a certificate is let in, and the handler has to cope with an absent one; a
  // given certificate is still checked and seen.
  ASSERT_TRUE(anon) << anon.error().text();
  EXPECT_EQ(anon->ReadAll().value(), "nobody");
  auto known = TlsClient(client_)->Do(Bg(), Request::Get(url));
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(known->ReadAll().value(), "device-42");
}

TEST_F(TlsTest, ServerVerificationFailures) {
  auto srv = Start(ServerTlsConfig::ClientAuth::kNone);
  std::string by_ip = fmt::format("https://127.0.0.1:{}/hello", srv->Port());
  std::string by_name = fmt::format("https://localhost:{}/hello", srv->Port());

  auto system_only = TlsClient(nullptr, TlsClientConfig::Roots::kSystem)->Do(Bg(), Request::Get(by_ip));
  ASSERT_FALSE(system_only);
  EXPECT_EQ(system_only.error().text(), "Get \"" + by_ip +
                                            "\": tls: failed to verify certificate: x509: certificate signed by "
                                            "unknown authority");
  EXPECT_THAT(system_only.error().text(), ::testing::Not(HasSubstr("remote error")));
  // The client itself refused the certificate, so there is no alert from the server to report, and
  // a caller can tell the two sides apart.
  EXPECT_EQ(base::As<TlsAlert>(system_only.error()), nullptr);

  // The issuer is trusted here and "localhost" reaches the same server, so only the name is wrong.
  auto wrong_name = TlsClient(nullptr)->Do(Bg(), Request::Get(by_name));
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().text(),
            "Get \"" + by_name +
                "\": tls: failed to verify certificate: x509: certificate is valid for server.test, "
                "not localhost");

  // The control: the same server and roots with an address that the certificate covers, so the
  // failures above are due to the roots and the name alone.
  auto good = TlsClient(nullptr)->Do(Bg(), Request::Get(by_ip));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->ReadAll().value(), "hello\n");
}

TEST_F(TlsTest, EventsStreamOverTls) {
  auto srv = Start(ServerTlsConfig::ClientAuth::kRequireAndVerify);
  auto r = TlsClient(client_)->Do(Bg(), Request::Get(fmt::format("https://127.0.0.1:{}/events", srv->Port())));
  ASSERT_TRUE(r) << r.error().text();
  SseReader events(*r);
  // Both events are credited before anything is read; they must still arrive separately and in
  // order.
  routes_.SendEvents(2);
  EXPECT_EQ(events.Next().value().data, "{\"n\":1}");
  EXPECT_EQ(events.Next().value().data, "{\"n\":2}");
  r->Close();
  EXPECT_TRUE(routes_.stream_ended.WaitFor());
}

TEST(TlsConfigTest, BadMaterialIsRefused) {
  ClientOptions o;
  o.tls.roots = TlsClientConfig::Roots::kOnly;
  o.tls.roots_pem = "not a certificate";
  auto c = Client::New(o);
  ASSERT_FALSE(c);
  auto ca = testcert::MakeCA("ca").value();
  auto other = testcert::MakeCA("other").value();
  ClientOptions mismatched;
  // Each half is well formed by itself. Only the pair is wrong, and that must come out when the
  // client is made, not at its first handshake.
  mismatched.tls.client_cert_pem = ca.cert;
  mismatched.tls.client_key_pem = other.key;
  auto m = Client::New(mismatched);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "tls: private key does not match public key");
}

// The client trusts its own store alone: on a host without any CA file
// (no ca-certificates package) a request to a server whose CA it was
// given succeeds. The files are hidden in a mount namespace of a child
// process: /etc/ssl/certs, and wherever libcurl's own bundle would be.
TEST(TlsTrustRootTest, NoCertificateFileOfTheHostIsNeeded) {
  // A new mount namespace and the mounts in it take privileges that an ordinary user lacks.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Everything with threads runs in the child: the test process has none
  // at the fork.
  std::string out = base::testutil::InChild([]() -> std::string {
    std::vector<std::string> hidden;
    // Asks libcurl for the paths built into it, before anything is hidden, so the test does not
    // depend on where a distribution keeps its bundle.
    CURL* h = curl_easy_init();
    for (CURLINFO what : {CURLINFO_CAINFO, CURLINFO_CAPATH}) {
      char* path = nullptr;
      if (h && curl_easy_getinfo(h, what, &path) == CURLE_OK && path) hidden.emplace_back(path);
    }
    if (h) curl_easy_cleanup(h);
    // From here on the child has its own view of the mounts, so what it hides stays visible to the
    // rest of the system.
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare";
    // Mounts are often shared with the parent namespace; without making them private first, the
    // tmpfs mounts below would show up on the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private";
    std::vector<std::string> dirs = {"/etc/ssl/certs"};
    for (const auto& p : hidden) {
      std::error_code ec;
      // tmpfs goes over a directory, so for a bundle that is a file its parent directory is
      // covered instead.
      dirs.push_back(std::filesystem::is_directory(p, ec) ? p : std::filesystem::path(p).parent_path().string());
    }
    for (const auto& d : dirs) {
      std::error_code ec;
      if (std::filesystem::is_directory(d, ec) && ::mount("tmpfs", d.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        return "skip: tmpfs over " + d;
      }
    }
    for (const auto& p : hidden) {
      std::error_code ec;
      // Makes sure that the bundle is really gone; if it could still be read, a success later on
      // would prove nothing.
      if (std::filesystem::is_regular_file(p, ec)) return "still there: " + p;
    }

    auto ca = testcert::MakeCA("kavri test CA");
    if (!ca) return "CA: " + ca.error().text();
    testcert::Spec spec;
    spec.common_name = "server.test";
    spec.ip_addresses = {"127.0.0.1"};
    auto leaf = testcert::Issue(*ca, spec);
    if (!leaf) return "leaf: " + leaf.error().text();
    ServerOptions so;
    so.tls = ServerTlsConfig{leaf->cert, leaf->key, "", ServerTlsConfig::ClientAuth::kNone};
    auto srv = Server::ListenTcp(
        "127.0.0.1:0", [](ServerRequest&, ResponseWriter& w) { w.Write("hello"); }, so);
    if (!srv) return "server: " + srv.error().text();
    std::string got;
    for (auto roots : {TlsClientConfig::Roots::kOnly, TlsClientConfig::Roots::kSystemPlus}) {
      ClientOptions co;
      co.tls.roots = roots;
      co.tls.roots_pem = ca->cert;
      auto c = Client::New(co);
      if (!c) return "client: " + c.error().text();
      auto r = (*c)->Do(Bg(), Request::Get("https://" + (*srv)->Addr() + "/"));
      // One entry per choice of roots, text or error, ended by ';'. "hello;hello;" thus means that
      // both worked, also the one that adds to a system store whose files are hidden.
      got += (r ? r->ReadAll().value_or("cut") : r.error().text()) + ";";
    }
    return got;
  });
  // The child cannot skip the test itself, so it reports a refused unshare or mount under this
  // prefix; any other text is compared as a result.
  if (out.starts_with("skip: ")) GTEST_SKIP() << out;
  EXPECT_EQ(out, "hello;hello;");
}

// The same trickle over TLS: each trickler finishes its handshake, then
// sends its header one TLS record per byte.
TEST_F(TlsTest, TricklersAreCutAtTheHeaderDeadlineWhileOthersAreServed) {
  RaiseFileLimit();
  // OpenSSL writes with write(2): a byte to a trickler the server already
  // cut must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(2);
  o.tls = ServerTlsConfig{server_->cert, server_->key, ca_->cert, ServerTlsConfig::ClientAuth::kNone};
  Router router;
  router.Handle("GET", "/ok", [](ServerRequest&, ResponseWriter& w) { w.Write("ok"); });
  auto srv = Server::ListenTcp("127.0.0.1:0", router.AsHandler(), o);
  ASSERT_TRUE(srv) << srv.error().text();

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  // The tricklers need an encrypted connection, not a verified one; how certificates are checked
  // is covered by the other tests.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Handshakes run from several threads: one at a time they would take
  // longer than the test needs.
  std::vector<Trickler> conns(kTricklers);
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> workers;
    workers.reserve(16);
    for (int w = 0; w < 16; ++w) {
      workers.emplace_back([&, w] {
        // Worker w takes w, w + 16, w + 32 and so on. No two workers touch the same element, and
        // the vector has its full size already, so no lock is needed.
        for (int i = w; i < kTricklers; i += 16) {
          Trickler& t = conns[static_cast<std::size_t>(i)];
          t.fd = ConnectLoopback((*srv)->Port());
          if (t.fd.get() < 0) {
            ++failed;
            continue;
          }
          timeval tv{10, 0};  // the handshake is blocking: bound it
          setsockopt(t.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          setsockopt(t.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          t.ssl.reset(SSL_new(ctx.get()), SSL_free);
          SSL_set_fd(t.ssl.get(), t.fd.get());
          if (SSL_connect(t.ssl.get()) != 1) ++failed;
          // Switched only after the handshake, which is simpler to run blocking. From then on
          // SSL_write must not wait, or one full connection would hold up the bytes of all the
          // others.
          fcntl(t.fd.get(), F_SETFL, fcntl(t.fd.get(), F_GETFL) | O_NONBLOCK);
        }
      });
    }
  }
  // Checked after the scope above has joined the workers. A failed handshake would leave a
  // connection that is cut for a reason other than the header deadline.
  ASSERT_EQ(failed.load(), 0);
  ExpectTricklersCutWhileOthersServed(conns, *TlsClient(nullptr),
                                      fmt::format("https://127.0.0.1:{}/ok", (*srv)->Port()));
}

}  // namespace
}  // namespace kavri::httpx
