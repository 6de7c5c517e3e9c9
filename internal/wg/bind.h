// DualBind: the transport under the WireGuard device. It merges the
// tunnel's one UDP socket (direct peer traffic, disco probes, STUN) and the
// relay clients (one per region) behind the engine's bind interface.
//
// Receiving, the UDP loop hands STUN answers to a running discovery, disco
// packets to the disco handler and everything else to the device; the relay
// loop takes packets from every installed relay client at once. Sending, a
// "derp:" endpoint goes through the regions the relay selector names for
// the peer (all of them for a relay-capable peer), an address and port
// goes out on the socket.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/netx/socket.h"
#include "internal/wg/endpoint.h"
#include "internal/wg/logwindow.h"
#include "internal/wireguard/bind.h"
#include "internal/wireguard/fd.h"
#include "internal/wireguard/udp_batch.h"

namespace kavri::wg {

// One packet a relay delivered: the sending peer's key and the bytes.
struct DerpMessage {
  Key SrcKey{};
  std::vector<uint8_t> Payload;
};

// A relay connection to one region, as the bind and the agent's relay code
// use it.
class DerpClient {
 public:
  virtual ~DerpClient() = default;
  virtual base::Status Close() = 0;
  virtual bool Connected() const = 0;
  // Packets for the tunnel (disco packets are split off before); the
  // channel is closed when the client ends for good.
  virtual base::Chan<DerpMessage> Recv() = 0;
  virtual base::Status Send(const Key& peer, std::span<const uint8_t> packet) = 0;
  // Several packets for one peer, in order. A client may write them at
  // once; by default each goes through Send, stopping at the first error.
  virtual base::Status SendBatch(const Key& peer, std::span<const std::span<const uint8_t>> packets) {
    for (const auto& p : packets) {
      if (auto st = Send(peer, p); !st) return st;
    }
    return base::Ok();
  }
};
using DerpClientPtr = std::shared_ptr<DerpClient>;
// Relay clients by region id.
using DerpClientMap = std::map<std::string, DerpClientPtr>;

// Chooses the region for a relayed send; an empty id, or one without an
// installed client, leaves the choice to the bind.
class RelaySelector {
 public:
  virtual ~RelaySelector() = default;
  virtual std::string RelayForSend(const Key& peer) = 0;
};

// A selector that can also name several regions for one peer (fan-out).
// The bind asks for the list only when its selector offers it.
class multiRegionSelector {
 public:
  virtual ~multiRegionSelector() = default;
  virtual std::vector<std::string> RelayRegionsForSend(const Key& peer) = 0;
};

// Called on the UDP receive task for each disco packet: the sender key
// from the packet, a copy of the packet and its source address and port.
using DiscoHandler = std::function<void(const Key& sender, std::vector<uint8_t> packet, const netx::AddrPort& src)>;

// Runs on the new socket before it is bound; its error fails Open.
using controlFunc = netx::SocketControl;

class DualBind final : public wireguard::Bind, public std::enable_shared_from_this<DualBind> {
 public:
  static constexpr int kSocketBufferBytes = 7 << 20;
  static constexpr size_t kStunQueue = 8;

  // derp: the single relay client of the tunnel start (may be null);
  // control: an optional socket hook; offloads: the UDP offloads the socket
  // may use where the kernel has them (both by default, as the engine's own
  // UDP bind).
  static std::shared_ptr<DualBind> Create(DerpClientPtr derp = nullptr, controlFunc control = nullptr,
                                          wireguard::UdpOffloads::Options offloads = {});
  ~DualBind() override;

  // Opens the UDP socket on `port` (0: any) and returns the UDP receive
  // function and the relay receive function, in that order.
  base::Result<wireguard::BindOpened> Open(uint16_t port) override;
  // Closes the socket and ends both receive functions; idempotent.
  base::Status Close() override;
  base::Status SetMark(uint32_t) override { return base::Ok(); }
  base::Status Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep) override;
  base::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override { return parseEndpoint(text); }
  size_t BatchSize() const override { return wireguard::UdpBind::kBatchSize; }

  // Installs the per-region clients (held as given; the caller no longer
  // changes the map) and the selector, and wakes the relay receive loop.
  void SetDerpClients(DerpClientMap clients, std::shared_ptr<RelaySelector> router);
  // A copy of the installed map; nothing when none was installed.
  std::optional<DerpClientMap> DerpClients() const;
  // Installs (or, with null, removes) the disco handler.
  void SetDiscoHandler(DiscoHandler handler);
  // One datagram from the tunnel's socket. "wg.DualBind: socket not open".
  base::Status SendDiscoUDP(const netx::AddrPort& to, std::span<const uint8_t> packet);
  // The public endpoint of the tunnel's socket as a STUN server sees it:
  // "203.0.113.7:51820" or "[2001:db8::1]:51820". One discovery at a time;
  // gives up at the context's deadline, or after 5 s without one.
  base::Result<std::string> DiscoverSTUNEndpoint(const base::Context& ctx, std::string_view server);

  // The port bound by the last Open.
  uint16_t Port() const;

  // Keeps the socket's own datagrams out of the tunnel: a datagram for an
  // address inside one of these prefixes (the subnet routes the host sends
  // into the tunnel) would come back to this socket through the tunnel and
  // loop for ever. Such a send is dropped instead, the address is kept (see
  // CaughtAddrs) and onCaught runs once for each new one, on the sending
  // thread: it must not block. Replaces the previous prefixes.
  void SetRouteGuard(std::vector<netx::Prefix> prefixes, std::function<void()> onCaught);
  // The addresses whose datagrams the guard dropped, oldest first (at most
  // kMaxCaught).
  std::vector<netx::Addr> CaughtAddrs() const;
  static constexpr size_t kMaxCaught = 1024;

 private:
  struct Socket {
    std::shared_ptr<wireguard::SharedFd> fd;
    int family = 0;
    // GSO for the device's sends and GRO for its receives, where the
    // kernel has them.
    wireguard::UdpOffloads offloads;
  };
  struct Snapshot;

  DualBind(DerpClientPtr derp, controlFunc control, wireguard::UdpOffloads::Options offloads);

  struct RelayRecvState {
    std::shared_ptr<DerpEndpoint> lastEp;
    std::vector<base::Chan<DerpMessage>> candidates;
    std::vector<std::shared_ptr<base::detail::Source>> ended;
    std::vector<DerpMessage> got;  // one drain of a queue
    size_t next = 0;
  };

  // Takes STUN answers and disco packets out of the UDP receive stream
  // (true) and hands them to the discovery and the disco handler.
  bool divertUDP(std::span<const uint8_t> pkt, const wireguard::EndpointPtr& from);
  base::Result<size_t> receiveDERP(RelayRecvState& st, std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                   std::span<wireguard::EndpointPtr> eps);
  base::Status sendUDP(std::span<const std::span<const uint8_t>> bufs, const UdpEndpoint& ep);
  // An error when the guard keeps datagrams for dst off the socket.
  base::Status guardRoute(const netx::Addr& dst);
  base::Status sendDerp(std::span<const std::span<const uint8_t>> bufs, const Key& peer);
  base::Status fanoutFailure(int attempted, int64_t dropped, const std::vector<std::string>& failed,
                             const std::vector<base::Error>& errors, const Key& peer);
  std::shared_ptr<Socket> socket() const;
  base::Status writeTo(const Socket& sock, const sockaddr_storage& sa, socklen_t len, std::span<const uint8_t> b);

  mutable std::mutex mu_;
  std::shared_ptr<Socket> udpConn_;  // guarded by mu_
  DerpClientPtr derpCli_;            // guarded by mu_
  uint16_t port_ = 0;                // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  base::Context done_;               // guarded by mu_; done after Close
  base::CancelFunc fireDone_;        // guarded by mu_
  base::Signal clientsCh_;           // guarded by mu_
  base::Chan<std::vector<uint8_t>> stunRespCh_{kStunQueue};
  std::mutex stunMu_;                                 // held for a whole discovery
  DiscoHandler discoHandler_;                         // guarded by mu_
  std::shared_ptr<const DerpClientMap> derpClients_;  // guarded by mu_
  std::shared_ptr<RelaySelector> router_;             // guarded by mu_
  controlFunc control_;                               // guarded by mu_
  const wireguard::UdpOffloads::Options offloads_;
  LogWindows fanoutWindows_{std::chrono::seconds(30)};
  struct RouteGuard {
    std::vector<netx::Prefix> prefixes;
    std::function<void()> onCaught;
  };
  std::shared_ptr<const RouteGuard> guard_;  // guarded by mu_
  mutable std::mutex caughtMu_;
  std::vector<netx::Addr> caught_;  // guarded by caughtMu_
};

// Declares the bind's metric families on the process registry, each with
// its one label value at zero. Called at process start; later calls do
// nothing.
void RegisterBindMetrics();

}  // namespace kavri::wg
