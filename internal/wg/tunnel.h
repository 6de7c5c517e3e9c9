// The tunnel as the rest of the agent sees it: the Tunnel interface with
// its two implementations (Userspace, the real device, and Mock, an
// in-memory stand-in), the peer records it exchanges, and its errors.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/walltime.h"
#include "internal/wireguard/device.h"

namespace kavri::wg {

class DualBind;

// "wg: tunnel not running": a peer operation on a tunnel that is not
// running.
extern const base::Error ErrTunnelNotRunning;
// "wg: peer not found": PeerStats for a key the device does not know.
extern const base::Error ErrPeerNotFound;

// A desired peer.
struct Peer {
  // The 32-byte public key in padded standard base64; identifies the peer.
  std::string PublicKey;
  // Empty (none), "ip:port" (IPv6 in brackets) or "derp:" and the key.
  std::string Endpoint;
  // CIDR prefixes routed to the peer, in the caller's order.
  std::vector<std::string> AllowedIPs;
  // Seconds between keepalives; 0 or less means none.
  int PersistentKeepalive = 0;
  // With a "derp:" endpoint only: the device found a direct path that must
  // not be pulled back to the relay.
  bool KeepLiveDirect = false;
};

// A peer as the device reports it.
struct PeerInfo {
  std::string PublicKey;
  std::string Endpoint;  // the device's current endpoint, empty when none
  std::vector<std::string> AllowedIPs;
  base::Time LastHandshake;  // the zero time when there was none
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  // The UDP source ("ip:port") of the last packet that authenticated as the
  // peer, and when it came: where the peer has proven to be, whatever
  // endpoint is configured. Empty and the zero time when it has not proven
  // itself over UDP (or the tunnel cannot tell).
  std::string AuthenticatedEndpoint{};
  base::Time AuthenticatedAt{};
};

struct PeerStats {
  base::Time LastHandshake;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
};

// Equal when endpoints and keepalives are equal and the allowed IPs are
// the same list once sorted (order does not matter, duplicates do). The
// key and KeepLiveDirect are not compared.
bool peersEqual(const Peer& a, const Peer& b);

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // The bind of the current run, or null.
  virtual std::shared_ptr<DualBind> Bind() = 0;
  virtual int EffectiveMTU() = 0;
  virtual bool IsRunning() = 0;
  virtual std::string Name() = 0;
  // The record is named with its namespace inside classes, where the
  // operation of the same name hides it.
  virtual base::Result<wg::PeerStats> PeerStats(const std::string& publicKey) = 0;
  virtual base::Result<std::vector<PeerInfo>> Peers() = 0;
  // One peer's endpoint, handshake and counters (no allowed IPs), for
  // callers that ask about a few peers often: a device that can look a
  // peer up does so without reading its whole configuration. The same
  // errors as PeerStats.
  virtual base::Result<PeerInfo> PeerLive(const std::string& publicKey) {
    auto list = Peers();
    if (!list) return base::Fail(list.error());
    for (auto& p : *list) {
      if (p.PublicKey == publicKey) return std::move(p);
    }
    return base::Fail(ErrPeerNotFound);
  }
  // The live state of many peers by key, for a caller that reads every
  // peer often: slots[i] for keys[i], not found while the tunnel is not
  // running. Handing the same slots back each time keeps the texts of
  // peers that did not move. This one asks PeerLive peer by peer.
  virtual void ReadPeersLive(std::span<const wireguard::Key> keys, std::vector<wireguard::PeerLiveSlot>& slots);
  // True when the device's configuration changed.
  virtual base::Result<bool> SetPeers(const std::vector<Peer>& peers) = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
};

}  // namespace kavri::wg
