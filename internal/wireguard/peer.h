// One configured peer: its keys, handshake, sessions (previous, current,
// next), endpoint, timers, staged packets and counters.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/wireguard/bind.h"
#include "internal/wireguard/cookie.h"
#include "internal/wireguard/noise.h"
#include "internal/wireguard/timers.h"

namespace kavri::wireguard {

// A plaintext packet held while no session is usable, in a buffer laid out
// like the data path's: header room, the packet at +16, room for the
// padding and the tag.
struct StagedPacket {
  std::vector<uint8_t> buf;
  size_t len = 0;
};

class Peer {
 public:
  static constexpr size_t kMaxStaged = 128;

  explicit Peer(const Key& public_key) : public_key(public_key) { cookies.Init(public_key); }

  // "peer(ABCD…WXYZ)" from the base64 key, as log lines name peers.
  std::string Name() const;

  const Key public_key;
  CookieGenerator cookies;

  std::mutex handshake_mu;
  Handshake handshake;  // guarded by handshake_mu

  std::mutex mu;
  EndpointPtr endpoint;               // guarded by mu
  std::shared_ptr<Keypair> previous;  // guarded by mu
  std::shared_ptr<Keypair> current;   // guarded by mu
  std::shared_ptr<Keypair> next;      // guarded by mu
  PeerTimers timers;                  // guarded by mu
  // The earliest deadline (steady nanoseconds) this peer has in the
  // device's timer queue, INT64_MAX for none. Changed under the device's
  // timer_mu_; read without it by the data path, which arms timers with
  // every packet and needs the lock only for a deadline earlier than this.
  std::atomic<int64_t> timer_queued_ns{INT64_MAX};
  // A list, not a deque: an empty deque already holds a block of memory,
  // and most of a large mesh's peers never stage anything.
  std::list<StagedPacket> staged;     // guarded by mu
  uint16_t persistent_keepalive = 0;  // guarded by mu
  bool running = false;               // guarded by mu: device up and peer present
  // The direct (UDP) source of the last packet that authenticated as this
  // peer, and when it came. Unlike `endpoint`, which a configured endpoint
  // replaces, only the peer itself moves it: it tells where the peer has
  // proven to be.
  EndpointPtr authenticated_direct;    // guarded by mu
  SteadyTime authenticated_direct_at;  // guarded by mu

  // Records that a packet from ep authenticated as this peer at now; a
  // relayed source leaves the record alone. Called with mu held.
  void NoteAuthenticatedLocked(const EndpointPtr& ep, SteadyTime now) {
    if (ep != authenticated_direct) {
      if (!ep || !ep->DstIP().IsValid()) return;
      authenticated_direct = ep;
    }
    authenticated_direct_at = now;
  }

  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  // Wall time of the last completed handshake in Unix nanoseconds; 0: none.
  std::atomic<int64_t> last_handshake_ns{0};
};

}  // namespace kavri::wireguard
