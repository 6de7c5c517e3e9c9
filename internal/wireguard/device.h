// A userspace WireGuard device: the protocol between a TUN interface and a
// transport bind, configured with the cross-platform configuration text.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/wireguard/bind.h"
#include "internal/wireguard/crypto.h"
#include "internal/wireguard/logger.h"
#include "internal/wireguard/tun.h"

namespace kavri::wireguard {

class DeviceImpl;

struct DeviceOptions {
  // Every time the device reads; the real clock when null. Shared: a task
  // that outlives Close (see there) still reads it.
  std::shared_ptr<const base::Clock> clock;
  // No timer task: the owner calls ProcessTimers itself (tests).
  bool manual_timers = false;
  // Threads that encrypt and decrypt batches beside the I/O threads; -1:
  // sized to the machine's cores, 0 (the default): none, each I/O thread
  // seals or opens its own batches. On the tunnel benchmark the hand-offs
  // of a batch (at most 64 packets from the TUN device or the socket) cost
  // more in wake-ups than the crypto they moved: without workers one stream
  // took about a third less CPU per GB at the same or a higher rate.
  int crypto_workers = 0;
  // Batches of fewer packets are sealed or opened by the I/O thread alone;
  // 0: the pool's measured default (tests force the pool with 1).
  size_t parallel_min_batch = 0;
  // Threads that read the TUN device, and threads per receive function of
  // the bind (at least one). They take turns reading: each takes a whole
  // batch, seals or opens it beside the others, and hands it on (to the
  // bind, to the TUN device) in the order the batches were read. So one
  // stream's crypto is spread over several cores with one hand-off per
  // batch, not per packet, and per-peer order is kept.
  int io_threads = 2;
};

// Where a peer last proved itself over UDP: the source of the last packet
// that authenticated as the peer (a handshake message or a transport
// packet that opened under its session), and how long ago.
struct AuthenticatedSource {
  Key public_key{};
  std::string endpoint;  // the source's DstToString text
  base::Duration age{};
};

// One peer's live state, as the dump would give it.
struct PeerStatus {
  std::string endpoint;           // the endpoint's DstToString; empty when none
  int64_t last_handshake_ns = 0;  // wall time in Unix nanoseconds; 0: none
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  // Where the peer last authenticated over UDP (empty when it has not),
  // and how long ago.
  std::string authenticated_endpoint;
  base::Duration authenticated_age{};
};

// One peer's live state as a caller that reads many peers often keeps it
// (ReadPeersLive): the texts are made again only when the device's
// endpoint object changed since the slot was last filled, so a caller
// that hands the same slots back each time pays for texts only when a
// peer moved.
struct PeerLiveSlot {
  Key key{};  // the peer the slot was last filled for
  bool found = false;
  int64_t last_handshake_ns = 0;  // wall time in Unix nanoseconds; 0: none
  std::string endpoint{};         // DstToString of the endpoint; empty when none
  std::string authenticated_endpoint{};
  base::Duration authenticated_age{};  // with authenticated_endpoint only
  // The endpoint objects the texts were made from (held, so that an
  // address reused by a new object is never taken for the old one).
  std::shared_ptr<const void> endpoint_of{}, authenticated_of{};
};

class Device {
 public:
  // Starts reading the TUN device at once; packets are dropped until Up.
  Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger, DeviceOptions options = {});
  // Closes the device.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a configuration text ("key=value\n" lines, no "set=1" header)
  // atomically: a rejected text changes nothing. The error carries the
  // errno the configuration protocol reports (EINVAL for bad input,
  // EADDRINUSE for a taken port).
  base::Status IpcSet(std::string_view text);
  // The configuration dump: interface lines, then each peer's lines, in the
  // order peers were added.
  base::Result<std::string> IpcGet();
  // Every peer that has authenticated over UDP, in the order peers were
  // added; configured endpoints play no part in it.
  std::vector<AuthenticatedSource> AuthenticatedDirectSources();
  // One peer's live state by its key, without writing the whole dump;
  // nothing for a key the device does not have.
  std::optional<PeerStatus> LookupPeer(const Key& public_key);
  // slots[i] for keys[i] (slots takes keys' length), under one look at the
  // peer table; a slot filled for the same key before keeps its texts
  // while the endpoints are the same objects.
  void ReadPeersLive(std::span<const Key> keys, std::vector<PeerLiveSlot>& slots);
  // Opens the bind on the listen port and starts its receive tasks.
  base::Status Up();
  // Closes the bind and ends the receive tasks; keys and sessions go.
  base::Status Down();
  // Closes the bind and the TUN device and ends every task. Idempotent and
  // never blocks: a task that does not end promptly is left to finish on
  // its own, holding what it uses.
  void Close();
  bool IsClosed() const;
  // The bound port while up, else the configured one.
  uint16_t ListenPort() const;

  // Runs every peer timer due at `now` and returns when the next one is due.
  // The timer task calls it; tests with manual timers call it themselves.
  std::optional<base::SteadyTime> ProcessTimers(base::SteadyTime now);

 private:
  std::shared_ptr<DeviceImpl> impl_;
};

}  // namespace kavri::wireguard
