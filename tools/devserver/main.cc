// devserver: a local coordination server for tests and the demo. State is
// kept in memory and lost when the program ends.
#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/flag.h"
#include "internal/base/quote.h"
#include "internal/netx/addr.h"
#include "tools/devserver/relay_flags.h"
#include "tools/devserver/server.h"
#include "tools/devserver/stun.h"

namespace {

using namespace kavri;

// Printed as it stands by the usage callback in run, which then appends the flag defaults; that is
// why the text ends with "Flags:". Its wording repeats behaviour coded elsewhere: the "listening
// on" line printed by run, the second-signal rule in serveUntilSignal and the 10s of kStopLimit. A
// change to any of those has to be made here too.
constexpr const char* kHelp = R"(Usage: devserver [flags]

A local coordination server that keeps its state in memory. It prints
"devserver: listening on URL" once it accepts requests and stops on
SIGINT or SIGTERM (a second signal, or a stop that takes longer than
10s, ends it at once).

Trying it with curl (server on 127.0.0.1:8080):
  # create an account; the reply carries the bearer token
  curl -s -X POST http://127.0.0.1:8080/v1/auth/register \
       -H 'Content-Type: application/json' -d '{"email":"a@example.com","password":"pw"}'
  # log in
  curl -s -X POST http://127.0.0.1:8080/v1/auth/login \
       -H 'Content-Type: application/json' -d '{"email":"a@example.com","password":"pw"}'
  # register a device (publicKey: 32 bytes in standard base64)
  curl -s -X POST http://127.0.0.1:8080/v1/devices -H "Authorization: Bearer $TOKEN" \
       -H 'Content-Type: application/json' \
       -d '{"publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","hostname":"h1","os":"linux"}'
  # full peer list, then a long poll that waits for the next change
  curl -s 'http://127.0.0.1:8080/v1/peers?since=0' -H "Authorization: Bearer $TOKEN"
  curl -s 'http://127.0.0.1:8080/v1/peers?since=VERSION' -H "Authorization: Bearer $TOKEN"

Admin routes (with -admin-token ADMIN; the token is their bearer token):
  # every device of every account
  curl -s http://127.0.0.1:8080/v1/admin/devices -H "Authorization: Bearer $ADMIN"
  # queue a control or diagnostic request for a device's next peer list
  curl -s -X POST http://127.0.0.1:8080/v1/admin/devices/dev-2/diag -H "Authorization: Bearer $ADMIN" \
       -H 'Content-Type: application/json' -d '{"action":"set_relay_only","params":{"on":true}}'
  # its answer, waiting up to 30s for it (the request id from the reply above)
  curl -s 'http://127.0.0.1:8080/v1/admin/devices/dev-2/diag-results?requestId=diag-3&wait=30s' \
       -H "Authorization: Bearer $ADMIN"

Flags:
)";

// A flag that may be given several times.
class ListFlag : public base::FlagValue {
 public:
  // Joins the values with commas, so "a" and "b" give "a,b".
  std::string String() const override {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
    return out;
  }
  // Appends instead of replacing, which is what makes the flag repeatable; values keep their
  // command-line order. Nothing is checked here: relay regions are parsed by run after all flags
  // have been read, so a bad one is reported there.
  base::Status Set(std::string_view text) override {
    values.emplace_back(text);
    return base::Ok();
  }
  std::string TypeName() const override { return "value"; }
  std::vector<std::string> values;
};

// Reads the whole file in binary mode, so the bytes arrive unchanged. Only a failure to open gives
// an error; an empty file gives an empty string, and the code that uses the content has to cope
// with that.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("read {}: cannot open", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "ID=HOST:PORT" (a trailing "+tls" marks a TLS relay).
base::Result<protocol::DerpRegion> parseRegion(const std::string& text) {
  protocol::DerpRegion r;
  std::string rest = text;
  if (rest.ends_with("+tls")) {
    r.TLS = true;
    rest.resize(rest.size() - 4);
  }
  // The first '=' ends the ID. A missing '=' and an empty ID (index 0) are both refused.
  const size_t eq = rest.find('=');
  if (eq == std::string::npos || eq == 0)
    return base::Failf("bad relay region {}: want ID=HOST:PORT", base::Quote(text));
  auto hp = netx::SplitHostPort(rest.substr(eq + 1));
  if (!hp) return base::Failf("bad relay region {}: {}", base::Quote(text), hp.error().text());
  r.RegionID = rest.substr(0, eq);
  r.RegionName = r.RegionID;
  r.Hostname = hp->host;
  // std::stoll throws on text that doesn't start with a number and on values out of range; both
  // become an ordinary error result, so no exception leaves this function.
  try {
    r.Port = std::stoll(hp->port);
  } catch (...) {
    return base::Failf("bad relay region {}: bad port", base::Quote(text));
  }
  return r;
}

// How long stopping may take before the program ends without finishing.
constexpr auto kStopLimit = std::chrono::seconds(10);

// Waits for SIGINT or SIGTERM (blocked in every thread), then runs stop on
// a thread of its own. A second signal, or a stop still running after
// kStopLimit, ends the program at once with status 1: a stop must never
// leave the program running.
int serveUntilSignal(const sigset_t& sigs, const std::function<void()>& stop) {
  int sig = 0;
  // sigwait needs the signals in sigs to be blocked already, which run does before it calls
  // anything else. Which of the two signals arrived makes no difference to what follows.
  sigwait(&sigs, &sig);
  std::promise<void> stopped;
  auto done = stopped.get_future();
  // The lambda uses locals of this function by reference, so the function may return only after
  // join. The other ways out end the process with _Exit and never reach the destructor of a
  // joinable std::thread, which would call std::terminate. The promise is set before the signal is
  // sent, so a wait woken by that signal finds the future ready.
  std::thread stopper([&] {
    stop();
    stopped.set_value();
    ::kill(::getpid(), SIGTERM);  // wakes the wait below
  });
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  for (;;) {
    // Recomputed from a fixed deadline on each round, so an interrupted wait doesn't extend the
    // limit.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    // Splits the remaining time into whole seconds and the rest in nanoseconds: 9.25s left becomes
    // 9 and 250000000.
    timespec ts{static_cast<time_t>(secs.count()),
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
    siginfo_t info{};
    const int got = sigtimedwait(&sigs, &info, &ts);
    // Checked before the result of the wait, because the stopper's own SIGTERM looks just like a
    // second signal from outside. It also lets a stop that finished right at the deadline count as
    // finished.
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      stopper.join();
      std::printf("devserver: stopped\n");
      std::fflush(stdout);
      return 0;
    }
    if (got > 0) {
      std::fprintf(stderr, "devserver: second signal while stopping; exiting now\n");
      std::fflush(nullptr);
      std::_Exit(1);
    }
    // A timeout returns -1 with errno EAGAIN and leaves the loop; EINTR only means the wait was
    // interrupted, so it goes round again.
    if (got < 0 && errno != EINTR) break;
  }
  std::fprintf(stderr, "devserver: stop took longer than %llds; exiting now\n",
               static_cast<long long>(kStopLimit.count()));
  // _Exit doesn't flush stdio buffers, so this has to come first. A normal exit isn't an option
  // here, since the stopper thread may still be running.
  std::fflush(nullptr);
  std::_Exit(1);
}

// Reads the flags, starts the relays, the STUN server and the coordination server in that order,
// then blocks until a signal. The result is the exit status: 0 after a full stop or "help", 2 for
// a stray argument or a malformed relay region, 1 when a file can't be read or something fails to
// start.
int run(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by sigwait only: blocked first, before any
  // thread starts, so that every thread inherits the mask and a signal that
  // comes during start-up waits for the stop below instead of killing the
  // program half-started. Dispositions a launcher set to "ignore" are reset.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);

  base::FlagSet fs("devserver");
  std::string* listen = fs.String("listen", "127.0.0.1:8080", "address to listen on, host:port");
  std::string* certFile = fs.String("tls-cert", "", "serve HTTPS with this certificate (PEM file)");
  std::string* keyFile = fs.String("tls-key", "", "private key of -tls-cert (PEM file)");
  std::string* clientCA = fs.String("client-ca", "", "require client certificates issued by this CA (PEM file)");
  std::string* clientCAKey = fs.String(
      "client-ca-key", "",
      "private key of -client-ca: hand out client certificates at registration and renewal (a client without one may "
      "then connect to register)");
  bool* standby = fs.Bool("standby", false, "act as a read-only standby: refuse every write with 503");
  std::string* releaseDir =
      fs.String("release-dir", "",
                "serve releases from this directory: one directory per version, the latest's name in \"latest\"");
  base::Duration* longPoll = fs.DurationFlag("long-poll", std::chrono::seconds(35), "how long a peer-list poll waits");
  ListFlag coordServers, regions;
  fs.Var(&coordServers, "coord-server", "coordination server URL to publish in the peer list (repeatable)");
  fs.Var(&regions, "derp-region", "relay region ID=HOST:PORT[+tls] (repeatable)");
  std::string* stunAddr = fs.String("stun", "", "answer STUN Binding requests on this UDP host:port");
  std::string* adminToken =
      fs.String("admin-token", "", "serve the admin routes under /v1/admin/ to callers bearing this token");
  int64_t* extraPeers = fs.Int("extra-peers", 0, "add this many made-up peers to every peer list (load runs)");
  devserver::RelayFlags relays;
  relays.Register(fs);
  fs.SetUsage([&fs] {
    fs.Output(kHelp);
    fs.PrintDefaults();
  });
  fs.ParseOrExit(argc, argv);
  if (fs.NArg() == 1 && fs.Arg(0) == "help") {
    // Help that was asked for goes to stdout, so the output has to be redirected before Usage
    // writes to it.
    fs.SetOutput([](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); });
    fs.Usage();
    return 0;
  }
  if (fs.NArg() > 0) {
    std::fprintf(stderr, "devserver: unexpected argument %s (try \"devserver help\")\n", fs.Arg(0).c_str());
    return 2;
  }

  devserver::Options opts;
  opts.listen = *listen;
  opts.standby = *standby;
  opts.longPoll = *longPoll;
  opts.coordServers = coordServers.values;
  opts.releaseDir = *releaseDir;
  opts.adminToken = *adminToken;
  // Either flag alone enters this branch, and both files must then be readable, so a half-given
  // pair stops the program instead of falling back to plain HTTP.
  if (!certFile->empty() || !keyFile->empty()) {
    httpx::ServerTlsConfig tls;
    auto cert = readFile(*certFile);
    auto key = readFile(*keyFile);
    if (!cert || !key) {
      std::fprintf(stderr, "devserver: %s\n", (!cert ? cert.error() : key.error()).text().c_str());
      return 1;
    }
    tls.cert_pem = *cert;
    tls.key_pem = *key;
    if (!clientCA->empty()) {
      auto ca = readFile(*clientCA);
      if (!ca) {
        std::fprintf(stderr, "devserver: %s\n", ca.error().text().c_str());
        return 1;
      }
      tls.client_ca_pem = *ca;
      // With only -client-ca, a client must present a certificate that verifies. This is relaxed
      // below when the server can also issue certificates.
      tls.client_auth = httpx::ServerTlsConfig::ClientAuth::kRequireAndVerify;
      if (!clientCAKey->empty()) {
        // This key belongs to the client CA and hides the outer one, which has already been copied
        // into tls.
        auto key = readFile(*clientCAKey);
        auto issuer = key ? devserver::CertAuthority::FromPEM(*ca, *key)
                          : base::Result<devserver::CertAuthority>(base::Fail(key.error()));
        if (!issuer) {
          std::fprintf(stderr, "devserver: %s\n", issuer.error().text().c_str());
          return 1;
        }
        opts.issuer = std::make_shared<const devserver::CertAuthority>(std::move(*issuer));
        // A new client has no certificate before it registers, so requiring one would shut it out;
        // one that is presented is still verified.
        tls.client_auth = httpx::ServerTlsConfig::ClientAuth::kVerifyIfGiven;
      }
    }
    opts.tls = std::move(tls);
  }
  // All regions are parsed before anything is started, so a malformed one can return with nothing
  // to close.
  std::vector<protocol::DerpRegion> parsed;
  for (const auto& text : regions.values) {
    auto r = parseRegion(text);
    if (!r) {
      std::fprintf(stderr, "devserver: %s\n", r.error().text().c_str());
      return 2;
    }
    parsed.push_back(*r);
  }

  // Must come before SetRegions below, which moves parsed away.
  if (auto st = relays.Start(parsed); !st) {
    std::fprintf(stderr, "devserver: %s\n", st.error().text().c_str());
    return 1;
  }

  std::unique_ptr<devserver::StunServer> stunServer;
  if (!stunAddr->empty()) {
    auto st = devserver::StunServer::Start(*stunAddr);
    if (!st) {
      std::fprintf(stderr, "devserver: %s\n", st.error().text().c_str());
      // The relays are already running at this point, so they are closed before the early return.
      relays.Close();
      return 1;
    }
    stunServer = std::move(*st);
  }

  auto store = std::make_shared<devserver::Store>();
  // The made-up peers are built once and moved into the callback, which appends copies of them to
  // the list it is given. Zero, the default, or a negative count installs no callback.
  if (*extraPeers > 0) {
    std::vector<protocol::Device> extra;
    for (int64_t i = 0; i < *extraPeers; ++i) extra.push_back(devserver::SyntheticPeer(static_cast<uint32_t>(i)));
    store->SetPeerListRewrite([extra = std::move(extra)](protocol::PeerList& l) {
      l.Peers.insert(l.Peers.end(), extra.begin(), extra.end());
    });
  }
  store->SetRegions(std::move(parsed));
  auto server = devserver::Server::Start(store, opts);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  std::printf("devserver: listening on %s\n", (*server)->URL().c_str());
  for (const auto& line : relays.Describe()) std::printf("%s\n", line.c_str());
  if (stunServer) std::printf("devserver: STUN on %s\n", stunServer->Address().c_str());
  // stdout is fully buffered when it isn't a terminal; without the flush, a launcher reading it
  // through a pipe might not see the "listening on" line while the server runs.
  std::fflush(stdout);

  // The callback runs on the stopper thread and uses these locals by reference. They stay alive
  // because serveUntilSignal returns only after joining that thread. The coordination server is
  // closed first, then the relays, then STUN if it was started.
  return serveUntilSignal(sigs, [&] {
    (*server)->Close();
    relays.Close();
    if (stunServer) stunServer->Close();
  });
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
