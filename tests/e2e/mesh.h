// A mesh on one machine, as a user would run it: the dev coordination
// server, one relay region and a STUN responder in an "internet"
// namespace, and hosts, each a namespace on the internet's bridge
// (underlay 100.64.0.0/24) running a real kavri-agent in the foreground
// with its own state directory and local API socket. Hosts are driven only
// through the kavri tool and the agents' local API; the servers run in
// this process so a scenario can stop, restart and script them.
//
// Names carry the process id and a counter, so runs on one machine never
// collide. Every process started is stopped by its pid and every
// namespace and directory removed when the Mesh goes, also after a failed
// step.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/exec.h"
#include "internal/stun/test_responder.h"
#include "tools/devserver/relay.h"
#include "tools/devserver/server.h"

namespace kavri::e2e {

using namespace std::chrono_literals;

inline constexpr const char* kServicesAddr = "100.64.0.1";
inline constexpr const char* kServicesAddr6 = "fd64::1";
inline constexpr const char* kEmail = "e2e@example.com";
inline constexpr const char* kPassword = "e2e-password-01";
// The coordination server's admin token (its routes under /v1/admin/).
inline constexpr const char* kAdminToken = "e2e-admin-token";

// How the coordination server is served.
struct MeshOptions {
  // HTTPS with a certificate of a test CA (CAFile() names its PEM file).
  bool tls = false;
  // The release directory it publishes (see devserver::Options).
  std::string releaseDir;
  // An IPv6 underlay beside the IPv4 one: kServicesAddr6 on the bridge,
  // each host's underlay6 with its default route through it, and the
  // relay reachable over IPv6 too (a second listener there, which the
  // region names as its dial host).
  bool ipv6 = false;
  // How long the server holds a peer-list poll that has nothing new. Short
  // for tests; the server's own default for a figure of an idle agent.
  base::Duration longPoll = std::chrono::seconds(5);
};

// How a host joins the account.
enum class JoinBy {
  kAgentAuthKey,   // kavri-agent --auth-key KEY
  kLoginAuthKey,   // kavri login --auth-key KEY
  kLocalAPILogin,  // POST /v0/login with e-mail and password
};

struct Host {
  char letter = 'a';
  std::string hostname;  // "host-a"
  std::string ns;
  std::string underlay;   // on its eth0
  std::string underlay6;  // on its eth0 with MeshOptions::ipv6, else empty
  std::string dir;        // state, logs and socket
  std::string sock, stateFile, log, out;
  std::vector<std::string> flags;  // extra agent flags for every start
  pid_t pid = -1;
  std::string overlay;  // the overlay address, once up
  size_t served = 0;    // "local API listening" lines before the latest start
};

// A progress line on stderr with the time since the first one.
void Mark(const std::string& what);

// A process's resident memory (kB), threads and CPU time (clock ticks)
// from /proc; zeros when it is gone.
struct ProcessUse {
  long rssKB = 0;
  long threads = 0;
  long ticks = 0;
};
ProcessUse UseOf(pid_t pid);

// Bounded polling for what the product does on its own time.
bool Eventually(const std::function<bool()>& cond, base::Duration limit = 30s);

class Mesh {
 public:
  Mesh();
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  // The internet namespace with its bridge and the servers. Reports
  // through gtest; check with ASSERT_NO_FATAL_FAILURE.
  void Start(const MeshOptions& options = {});
  // A host namespace on the bridge (no agent yet).
  Host& AddHost(char letter, std::vector<std::string> flags = {});
  // Starts the host's agent (Launch) and waits for its local API
  // (WaitServing).
  void StartAgent(Host& h, const std::vector<std::string>& extra = {});
  void Launch(Host& h, const std::vector<std::string>& extra = {});
  void WaitServing(const Host& h);
  // Joins the host the given way (starting its agent unless launched),
  // brings it up and waits for its overlay address.
  void Join(Host& h, JoinBy how, bool launched = false);
  // kavri up, then WaitUp: the status says up and names the overlay
  // address, which is kept in h.overlay.
  void Up(Host& h);
  void WaitUp(Host& h);
  // Three hosts a, b, c up, each seeing the other two. everyWay: a joins
  // by the agent's --auth-key, b by `kavri login --auth-key`, c by the
  // e-mail login; otherwise all three by the e-mail login (the quickest).
  void StartThree(std::vector<std::string> flagsA = {}, std::vector<std::string> flagsB = {},
                  std::vector<std::string> flagsC = {}, bool everyWay = false);
  // Sends sig and reaps the agent.
  void StopAgent(Host& h, int sig = SIGTERM);
  // A second kavri-agent with the host's arguments (as Launch gives them)
  // and extra, run to its end inside the host's namespace, beside the
  // host's own agent.
  base::CommandResult RunAgent(const Host& h, const std::vector<std::string>& extra, base::Duration timeout = 90s);

  // kavri args... (KAVRI_SOCKET naming the host's agent) run inside the host's namespace.
  base::CommandResult Kavri(const Host& h, std::vector<std::string> args, base::Duration timeout = 60s);
  // A program inside a namespace.
  base::CommandResult Exec(const std::string& ns, std::vector<std::string> argv, base::Duration timeout = 30s);
  base::CommandResult Exec(const Host& h, std::vector<std::string> argv, base::Duration timeout = 30s) {
    return Exec(h.ns, std::move(argv), timeout);
  }
  // One ping from `from` to addr, waiting up to 2 s for the answer.
  bool Ping(const Host& from, const std::string& addr);
  // Pings until one answer comes or limit passes.
  bool Reaches(const Host& from, const std::string& addr, base::Duration limit = 30s);
  // Sends `bytes` pseudo-random bytes over TCP from `from` to the overlay
  // address of `to`; the SHA-256 of what was sent and of what arrived
  // (hex; empty when a side failed, with the reason in *why).
  std::pair<std::string, std::string> Transfer(const Host& from, const Host& to, size_t bytes, std::string* why);
  // The agent's managed log, with the files it rolled over.
  std::string Log(const Host& h) const;
  // The host's line in `kavri peers` for the overlay address; "" if none.
  std::string PeerLine(const Host& h, const std::string& overlay);

  // A new namespace routed behind host h on prefix "10.77.0.0/24" style
  // /24: h gets .1, the new namespace .2 with its default route via h.
  std::string AddNetworkBehind(Host& h, const std::string& prefix24, const std::string& tag);
  // A host (no agent yet) in a network behind gw, as AddNetworkBehind makes
  // it; gw forwards for it, and translates its source to gw's underlay
  // address with a new, random port for every flow (a NAT that changes
  // ports), so the host's public endpoint differs per destination.
  Host& AddHostBehindNAT(Host& gw, char letter, const std::string& prefix24);

  // Stops the coordination server; RestartCoord serves the same store on
  // the same address again.
  void StopCoord();
  void RestartCoord();
  // Stops the relay server (every connection dropped); RestartRelay
  // listens again on the same address.
  void StopRelay() { relay->Stop(); }
  void RestartRelay();
  // The account's bearer token and auth keys through the server's routes.
  std::string Token();
  std::string CreateAuthKey();
  // A request to the coordination server's route with the account's
  // token, as the web console makes it; the reply body.
  base::CommandResult CoordCall(const std::string& method, const std::string& path, const std::string& body);
  // A request to the coordination server's admin routes with the admin
  // token, from outside this process (curl in the internet namespace).
  base::CommandResult AdminCall(const std::string& method, const std::string& path, const std::string& body = "");
  // The coordination device record of the host (by hostname).
  std::optional<protocol::Device> Device(const Host& h);

  std::string CoordURL() const { return coordURL_; }
  // The coordination server's CA (PEM file) when it serves HTTPS, else "".
  std::string CAFile() const { return caFile_; }
  std::string RelayAddr() const { return relayAddr_; }
  std::string InternetNs() const { return inet_; }

  std::shared_ptr<devserver::Store> store = std::make_shared<devserver::Store>();
  std::unique_ptr<devserver::Server> coord;
  std::unique_ptr<devserver::Relay> relay;
  std::unique_ptr<stun::TestResponder> stun;
  std::vector<std::unique_ptr<Host>> hosts;

 private:
  std::string name(const std::string& suffix) const { return "ke" + id_ + suffix; }
  void madeNs(const std::string& ns);
  size_t servedCount(const Host& h) const;
  // The agent's command line for the host: its standard arguments, its
  // flags, then extra.
  std::vector<std::string> agentArgs(const Host& h, const std::vector<std::string>& extra) const;
  // curl with a deadline, trusting the coordination server's CA.
  std::vector<std::string> curl(std::vector<std::string> args, base::Duration limit = 10s) const;

  std::string id_;
  std::string dir_;     // scratch root
  std::string binDir_;  // the installed programs
  std::string inet_;    // the internet namespace
  std::string coordURL_, coordListen_, relayAddr_;
  std::string caFile_;
  std::string sessionToken_;
  bool ipv6_ = false;
  base::Duration longPoll_ = std::chrono::seconds(5);
  std::vector<std::string> namespaces_;
};

}  // namespace kavri::e2e
