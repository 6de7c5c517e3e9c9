// The DNS server behind Server: UDP and TCP on one address, answering in a
// fixed order: the liveness name, the zone of the mesh's devices, routed
// domains (longest match), default upstreams, else REFUSED.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/magicdns/lanes.h"
#include "internal/magicdns/server.h"
#include "internal/magicdns/tcp_conns.h"
#include "internal/netx/addr.h"
#include "internal/protocol/device.h"

namespace kavri::magicdns {

// Asked by an exit node's clients to check that its forwarder answers.
inline constexpr std::string_view kLivenessName = "liveness.exitdns.invalid";

// Each upstream attempt (and the TCP retry of a truncated answer) waits
// this long.
inline constexpr base::Duration kUpstreamTimeout = std::chrono::seconds(3);
// A TCP client is dropped when no complete message arrives in this time.
inline constexpr base::Duration kTCPIdleTimeout = std::chrono::seconds(3);
// Bounds on concurrent work: TCP connections served at once, UDP requests
// being forwarded at once (kForwarders while the upstream answers at once,
// up to kMaxForwarders as its latency needs to keep kForwardRate names a
// second in flight), and UDP requests waiting for a forwarder (more are
// dropped unanswered; the client asks again).
inline constexpr int kMaxTCPConns = 64;
inline constexpr int kForwarders = 48;
inline constexpr int kMaxForwarders = 256;
inline constexpr int kForwardRate = 320;
inline constexpr size_t kForwardQueue = 1024;
// Requests wait and are forwarded by the rule of lanes.h: kIdleReserve of
// the forwarders are kept for newcomers; of the queue, a client that has
// requests waiting queues at most kQueueShare, and only while more than
// kQueueReserve places stay free.
inline constexpr int kIdleReserve = kForwarders / 6;
inline constexpr size_t kQueueShare = kForwardQueue / 4;
inline constexpr size_t kQueueReserve = kForwardQueue / 4;
// A request that waited this long for a forwarder is dropped: a stub
// resolver has given up on it and asked again by then.
inline constexpr base::Duration kQueuedQueryMaxAge = std::chrono::seconds(5);
// Zones answered lately, per client (lanes.h): each client has room for
// kRecentZones marks (a zone answered twice) and kSeenZones zones answered
// once, for kRecentClients clients; a zone stays marked until
// kRecentZoneKeep has passed since its last answer.
inline constexpr size_t kRecentZones = 256;
inline constexpr size_t kSeenZones = 512;
inline constexpr size_t kRecentClients = 256;
inline constexpr base::Duration kRecentZoneKeep = std::chrono::minutes(10);
// A forward of the half that may be jostled gives its forwarder to a
// waiting query of a key that holds fewer (lanes.h) once it has gone
// unanswered for twice the slowest answer lately, and at least this long.
inline constexpr base::Duration kJostleAge = std::chrono::milliseconds(250);
// One loop accepts the TCP connections, reads their queries, answers the
// server's own names and writes every reply, without blocking on any one
// connection (a query must come whole, and its reply go, within
// kTCPIdleTimeout). A forwarded query is run by a worker, of at most
// kTCPWorkers started as needed, under the forwarders' bound (a query
// that may not be forwarded yet waits its turn, as a UDP request does; one
// that may not queue closes the connection unanswered). A connection
// serves one query at a time.
// A client that holds connections opens another only while more than
// kTCPClientReserve connections stay free; past that, one of its
// connections is closed to make room for the new one, the one that costs
// least first: one that holds no query (idle, or silent past kJostleAge
// since it opened), then one whose query of a zone never answered waits
// for a forwarder, or has gone unanswered as long as the forwarders'
// jostle age (twice the slowest answer lately, at least kJostleAge; of
// the domain with the most such queries first), then one opened lately
// that has sent nothing yet, then one whose query of a zone answered
// lately has gone unanswered that long, and last one whose query of a
// zone never answered was read or forwarded less than kJostleAge ago (of
// the domain with the most such queries first).
// The new one is closed at once when there is none such (or, for a client
// that holds none, when all are taken).
inline constexpr int kTCPClientReserve = kMaxTCPConns / 4;
// One for each connection, and one for each forward of a connection cut
// meanwhile, until its exchange sees the cut.
inline constexpr int kTCPWorkers = kMaxTCPConns + kMaxForwarders;

inline constexpr Bound kForwarderBound{kForwarders, kForwarders, kIdleReserve};
inline constexpr Growth kForwarderGrowth{kMaxForwarders, kForwardRate};
inline constexpr Bound kQueueBound{static_cast<int>(kForwardQueue), static_cast<int>(kQueueShare),
                                   static_cast<int>(kQueueReserve)};
inline constexpr Bound kTCPClientBound{kMaxTCPConns, kMaxTCPConns, kTCPClientReserve};

// The UDP socket's receive buffer: room for a burst of many thousand
// requests while the readers sort them out, so that a flood of one name
// does not overflow the socket and drop the other names' requests.
inline constexpr int kUDPReceiveBuffer = 4 << 20;

// Sets fd's receive buffer to size bytes: forced past the system's maximum
// where the process may (CAP_NET_ADMIN), else the plain request, which the
// kernel caps at that maximum. A smaller buffer only costs requests in a
// burst, so failures are ignored.
void SetReceiveBuffer(int fd, int size);

class LocalServer final : public Server {
 public:
  // Runs before each upstream exchange with the upstream's "host:port".
  using UpstreamProbe = std::function<void(const std::string& upstream)>;
  // Runs on the bound UDP address before the TCP listener opens; an error
  // fails that attempt as a TCP listen error would.
  using BindProbe = std::function<base::Status(const std::string& addr)>;
  // Runs in a TCP worker with each query it takes, before the query asks
  // for a forwarder.
  using WorkerProbe = std::function<void()>;

  // The suffix lower-cased with one trailing dot removed; nothing opened.
  // clock: the one that ages the requests waiting for a forwarder.
  LocalServer(std::string_view suffix, std::string_view listenAddr, const base::Clock& clock = base::RealClock());
  ~LocalServer() override;
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  base::Status Start(const base::Context& ctx) override;
  base::Status Stop() override;
  std::string Addr() const override;
  std::string Suffix() const override;
  void SetTable(const std::map<std::string, protocol::Device>& table) override;
  void SetUpstream(const std::vector<std::string>& upstream) override;
  // Domains are used as given: lower case without a trailing dot to match.
  void SetDomainRouting(const std::map<std::string, std::vector<std::string>>& routing) override;
  void SetClientGroups(const ClientGroups& groups) override;

  void SetSuffix(std::string_view suffix);
  void SetUpstreamProbe(UpstreamProbe probe);
  void SetBindProbe(BindProbe probe);
  void SetTCPWorkerProbe(WorkerProbe probe);

  // Answers one request as the listeners do, forwarding on this thread: the
  // reply, or nothing for a request that is dropped (it does not parse or
  // is itself a response).
  std::optional<std::string> Handle(const base::Context& ctx, std::span<const uint8_t> request) const;

  // Queries the listeners have offered to the forwarders since the server
  // started (UDP requests queued or dropped; TCP queries held at once,
  // queued or dropped), so that a caller can tell when all it sent has
  // been sorted.
  uint64_t OfferedForwards() const;

 private:
  struct Run;
  struct Decision;
  struct TCPWork;
  Decision Decide(std::span<const uint8_t> request) const;
  // answered (when given) tells whether an upstream answered.
  std::string Forward(const base::Context& ctx, std::span<const uint8_t> request,
                      const std::vector<std::string>& upstreams, bool* answered = nullptr) const;
  std::shared_ptr<const ClientGroups> Groups() const;
  std::shared_ptr<const std::vector<std::string>> UpstreamForName(const std::string& name) const;
  bool IsSelf(const netx::AddrPort& upstream) const;

  void ServeUDP(Run* run, const base::Context& ctx) const;
  // Forwards the UDP requests the queue hands it, until the server stops.
  void ForwardUDP(Run* run, const base::Context& ctx) const;
  // Starts a UDP forwarder for each request waiting beyond the idle ones,
  // up to the queue's capacity.
  void StartForwarders(Run* run) const;
  void ServeTCP(Run* run, const base::Context& ctx) const;
  // Serves the whole queries it has read, until one is forwarded, its
  // reply cannot be written at once, or it wants more bytes; false once it
  // was ended.
  bool ServeRead(Run* run, const base::Context& ctx, TCPConns::Iter it) const;
  void ForwardTCP(Run* run, const base::Context& ctx) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::map<std::string, protocol::Device>> table_;                  // guarded by mu_
  std::shared_ptr<const std::vector<std::string>> upstream_;                              // guarded by mu_
  std::string suffix_;                                                                    // guarded by mu_
  std::shared_ptr<const std::map<std::string, std::vector<std::string>>> domainRouting_;  // guarded by mu_
  std::shared_ptr<const ClientGroups> groups_;                                            // guarded by mu_
  const std::string requestedAddr_;
  const base::Clock& clock_;
  std::string listenAddr_;      // guarded by mu_
  netx::AddrPort bound_;        // guarded by mu_; invalid before the first start
  std::unique_ptr<Run> run_;    // guarded by mu_; the listeners and their tasks
  UpstreamProbe upstreamHook_;  // guarded by mu_
  BindProbe bindHook_;          // guarded by mu_
  WorkerProbe workerHook_;      // guarded by mu_
  bool started_ = false;        // guarded by mu_
};

// A new stopped server for this suffix and listen address.
std::shared_ptr<LocalServer> New(std::string_view suffix, std::string_view listenAddr);

// A domain as the server matches names: lower case, one trailing dot
// removed (the suffix is kept so; routed domains must be given so).
std::string NormalizeDomain(std::string_view domain);

// A device's host name as its label under the suffix: ".local", ".lan" and
// ".home" (each once, lower case only, after one trailing dot) removed,
// lower-cased, blanks and underscores as "-", only a-z, 0-9, "-" and "."
// kept, then "-" and "." trimmed from both ends. May be empty.
std::string sanitizeHostname(std::string_view host);

}  // namespace kavri::magicdns
