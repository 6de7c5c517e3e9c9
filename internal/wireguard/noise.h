// The Noise_IKpsk2 handshake state of one peer and the session keys it
// yields. The message functions themselves are members of DeviceImpl
// (noise.cc), since they need the device's static identity and index table.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/wireguard/crypto.h"
#include "internal/wireguard/replay.h"

namespace kavri::wireguard {

using Tai64n = std::array<uint8_t, 12>;

// The handshake's timestamp: TAI64 seconds and nanoseconds rounded down to
// 2^24 ns, so that it leaks little about the local clock.
Tai64n Tai64nFrom(base::WallTime t);
// Byte order is time order (big-endian fields).
bool Tai64nAfter(const Tai64n& a, const Tai64n& b);

enum class HandshakeState { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };

// Guarded by the peer's handshake mutex.
struct Handshake {
  HandshakeState state = HandshakeState::kZeroed;
  Hash hash{};
  Hash chain_key{};
  Key local_ephemeral{};
  Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  Key remote_static{};
  // The static-static DH of the device key and remote_static, computed on
  // first need (see DeviceImpl::StaticStatic) for the device key of
  // generation static_static_gen (0: not yet).
  Key precomputed_static_static{};
  bool static_static_valid = false;
  uint64_t static_static_gen = 0;
  Key preshared_key{};
  Tai64n last_timestamp{};
  base::SteadyTime last_initiation_consumption{};
  base::SteadyTime last_sent_handshake{};

  void Clear();  // back to kZeroed, secrets wiped; keeps identity fields
};

// One session's keys. Immutable after creation except the send counter and
// the replay filter.
struct Keypair {
  Key send_key{};
  Key recv_key{};
  std::atomic<uint64_t> send_nonce{0};
  std::mutex replay_mu;
  ReplayFilter replay;  // guarded by replay_mu
  base::SteadyTime created{};
  bool is_initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  ~Keypair();
};

}  // namespace kavri::wireguard
