// How the link state machine reaches peers: disco probes leave from the
// tunnel's own UDP socket through the transport bind, relay probes and
// call-me-maybe through a relay client, and a peer's direct probe targets
// come from the applied peer list and this host's LAN subnets. Also the
// two LAN helpers the peer-list apply uses when it picks an endpoint.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/agent/linkfsm/linkfsm.h"
#include "internal/agent/linklog/emitter.h"
#include "internal/base/walltime.h"
#include "internal/netx/addr.h"
#include "internal/protocol/device.h"

namespace kavri::agent {

class Agent;

// The machine's DiscoSender over an agent. It keeps no state of its own:
// every call copies the agent's current tunnel, peers, relay clients and
// key under the agent's lock and sends after releasing it.
class discoSenderAdapter final : public linkfsm::DiscoSender {
 public:
  discoSenderAdapter(std::weak_ptr<Agent> a, std::shared_ptr<linklog::Emitter> emitter)
      : a_(std::move(a)), emitter_(std::move(emitter)) {}

  std::vector<netx::AddrPort> ResolveDirectTargets(const linkfsm::Key& peer) override;
  // Never fails: UDP write errors are ignored.
  base::Status SendDirectProbe(const linkfsm::Key& peer, const std::vector<netx::AddrPort>& targets,
                               std::span<const uint8_t> packet) override;
  // No relay client: nothing is sent or reported, and no error.
  base::Status SendRelayProbe(const linkfsm::Key& peer, std::span<const uint8_t> packet) override;
  base::Status SendRelayProbeVia(const std::string& region, const linkfsm::Key& peer,
                                 std::span<const uint8_t> packet) override;
  // "no relay client for peer" when there is no relay client to send
  // through, so that the caller does not count an unsent packet as sent.
  base::Status SendCallMeMaybe(const linkfsm::Key& peer, const std::vector<netx::AddrPort>& endpoints) override;
  void SetEmitter(std::shared_ptr<linklog::Emitter> emitter);

  std::vector<netx::AddrPort> computeDirectProbeTargets(const linkfsm::Key& peer);

 private:
  std::shared_ptr<linklog::Emitter> emitter();
  void reportSend(const linkfsm::Key& peer, const std::string& target, std::span<const uint8_t> packet,
                  const std::string& path, const std::string& region);

  std::weak_ptr<Agent> a_;
  std::mutex mu_;
  std::shared_ptr<linklog::Emitter> emitter_;  // guarded by mu_
};

// At most this many public IPv6 local endpoints of one peer are probed.
inline constexpr int kMaxPublicV6Targets = 6;

// The direct probe targets of peer: its published endpoint (not a relay
// one, not a rejected address), its local endpoints inside one of lan, and
// up to six of its global IPv6 local endpoints; each address:port once, in
// the order taken. Empty when the peer is not in devices.
std::vector<netx::AddrPort> computeDirectProbeTargetsFromInputs(const std::vector<protocol::Device>& devices,
                                                                const std::vector<netx::Prefix>& lan,
                                                                const linkfsm::Key& peer);
// The 8-byte big-endian nonce at offset 5 of a packet of at least 45
// bytes; 0 otherwise.
uint64_t discoProbeNonce(std::span<const uint8_t> packet);
// The nonce's upper 32 bits as 8 lower-case hex digits.
std::string shortDiscoNonce(uint64_t nonce);
// The first 8 characters of the key's standard base64 text.
std::string shortDiscoKey(const linkfsm::Key& peer);
// The first local endpoint that parses and lies inside one of lan; empty
// when none.
std::string matchLANEndpoint(const std::vector<std::string>& localEndpoints, const std::vector<netx::Prefix>& lan);
// An "ip:port" endpoint inside one of lan and none of excluded; false for
// an empty, relay ("derp:") or unparsable text.
bool selectedEndpointIsLAN(const std::string& endpoint, const std::vector<netx::Prefix>& lan,
                           const std::vector<netx::Prefix>& excluded);

// The wall clock call-me-maybe nonces are read from; tests replace it.
// Returns the one it replaced (none: the system time).
std::function<base::Time()> SetDiscoNonceClock(std::function<base::Time()> fn);

}  // namespace kavri::agent
