// The DNS server behind Server: UDP and TCP on one address, answering in a
// fixed order: the liveness name, the zone of the mesh's devices, routed
// domains (longest match), default upstreams, else REFUSED.
#pragma once

#include <algorithm>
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
#include "internal/magicdns/forwarder.h"
#include "internal/magicdns/server.h"
#include "internal/magicdns/sock_owner.h"
#include "internal/magicdns/tcp_conns.h"
#include "internal/netx/addr.h"
#include "internal/protocol/device.h"

namespace kavri::magicdns {

// Asked by an exit node's clients to check that its forwarder answers.
inline constexpr std::string_view kLivenessName = "liveness.exitdns.invalid";

// Each upstream attempt (and the TCP retry of a truncated answer) waits
// this long.
inline constexpr base::Duration kUpstreamTimeout = kAttemptTimeout;
// A TCP client is dropped when no complete message arrives in this time
// (or its reply cannot be written in it); a query being forwarded keeps
// its connection until the forward ends.
inline constexpr base::Duration kTCPIdleTimeout = std::chrono::seconds(3);

// The UDP socket's receive buffer: room for as many requests as the table
// of forwards holds (a small datagram takes about 1 KB of buffer in the
// kernel, twice that counted against the size asked for), so that a burst
// the table can take is never cut at the socket while the readers catch
// up, and a flood does not crowd out the other clients' requests before
// they are read.
// At most 32 MiB, whatever the table's size.
inline constexpr int kUDPReceiveBuffer = static_cast<int>(std::min(kMaxForwards * 2048, size_t{32} << 20));

// Sets fd's receive buffer to size bytes: forced past the system's maximum
// where the process may (CAP_NET_ADMIN), else the plain request, which the
// kernel caps at that maximum. A smaller buffer only costs requests in a
// burst, so failures are ignored.
void SetReceiveBuffer(int fd, int size);

class LocalServer final : public Server {
 public:
  // Runs before each upstream exchange with the upstream's "host:port"
  // (on the forwarding loop, with its table locked: it must not block).
  using UpstreamProbe = std::function<void(const std::string& upstream)>;
  // Runs on the bound UDP address before the TCP listener opens; an error
  // fails that attempt as a TCP listen error would.
  using BindProbe = std::function<base::Status(const std::string& addr)>;

  // The suffix lower-cased with one trailing dot removed; nothing opened.
  LocalServer(std::string_view suffix, std::string_view listenAddr);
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
  void SetListenDevice(const std::string& ifname) override;

  void SetSuffix(std::string_view suffix);
  void SetUpstreamProbe(UpstreamProbe probe);
  void SetBindProbe(BindProbe probe);
  // The forwarder's bounds from the next Start on (its table, bytes,
  // waiters and sockets); the defaults otherwise.
  void SetForwarderLimits(const ForwarderLimits& limits);

  // Answers one request as the listeners do, for client: what the server
  // knows at once, the rest through the running server's forwarder, whose
  // answer it waits for (until ctx ends or the server stops). The reply,
  // or nothing for a request that is dropped (it does not parse or is
  // itself a response) or whose forward gave way to others'. A stopped
  // server forwards nothing: SERVFAIL.
  std::optional<std::string> Handle(const base::Context& ctx, std::span<const uint8_t> request,
                                    const std::string& client = "local") const;

  // The forwards of the running server (all zero when stopped).
  Forwarder::Stats ForwardStats() const;

 private:
  struct Run;
  struct Decision;
  Decision Decide(std::span<const uint8_t> request) const;
  std::shared_ptr<const ClientGroups> Groups() const;
  std::shared_ptr<const std::vector<std::string>> UpstreamForName(const std::string& name) const;
  bool IsSelf(const netx::AddrPort& upstream) const;
  // The address an upstream attempt goes to, after the probe; nothing to
  // skip it.
  std::optional<netx::AddrPort> Resolve(const std::string& upstream) const;

  void ServeUDP(Run* run, const base::Context& ctx) const;
  void ServeTCP(Run* run, const base::Context& ctx) const;
  // Serves the whole queries it has read, until one is forwarded, its
  // reply cannot be written at once, or it wants more bytes; false once it
  // was ended.
  bool ServeRead(Run* run, TCPConns::Iter it) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::map<std::string, protocol::Device>> table_;                  // guarded by mu_
  std::shared_ptr<const std::vector<std::string>> upstream_;                              // guarded by mu_
  std::string suffix_;                                                                    // guarded by mu_
  std::shared_ptr<const std::map<std::string, std::vector<std::string>>> domainRouting_;  // guarded by mu_
  std::shared_ptr<const ClientGroups> groups_;                                            // guarded by mu_
  const std::string requestedAddr_;
  std::string listenAddr_;      // guarded by mu_
  netx::AddrPort bound_;        // guarded by mu_; invalid before the first start
  std::string device_;          // guarded by mu_; the interface the listeners take requests from
  std::shared_ptr<Run> run_;    // guarded by mu_; the listeners and their tasks
  UpstreamProbe upstreamHook_;  // guarded by mu_
  BindProbe bindHook_;          // guarded by mu_
  ForwarderLimits limits_;      // guarded by mu_
  bool started_ = false;        // guarded by mu_
};

// A new stopped server for this suffix and listen address.
std::shared_ptr<LocalServer> New(std::string_view suffix, std::string_view listenAddr);

// A domain as the server matches names: lower case, one trailing dot
// removed (the suffix is kept so; routed domains must be given so).
std::string NormalizeDomain(std::string_view domain);

// The client a request comes from, as forwards and TCP connections are
// counted: the group of the longest prefix that holds the sender's
// address; else, for a sender on this host (a loopback address or the
// server's own), the user that owns its socket ("uid 1000", by owners;
// "local" when the kernel no longer knows it); else the address.
std::string ClientOf(const netx::AddrPort& sender, const netx::AddrPort& server, const ClientGroups& groups,
                     SocketOwners& owners);

// A device's host name as its label under the suffix: ".local", ".lan" and
// ".home" (each once, lower case only, after one trailing dot) removed,
// lower-cased, blanks and underscores as "-", only a-z, 0-9, "-" and "."
// kept, then "-" and "." trimmed from both ends. May be empty.
std::string sanitizeHostname(std::string_view host);

}  // namespace kavri::magicdns
