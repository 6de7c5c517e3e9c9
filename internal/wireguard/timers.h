// The per-peer protocol timers as a state machine over explicit times: the
// device reports events (data sent, handshake done, ...) and asks Expire
// what is due; nothing here reads a clock or sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/base/clock.h"

namespace kavri::wireguard {

using base::SteadyTime;

class PeerTimers {
 public:
  // What the device must do for timers that came due.
  struct Due {
    bool retry_handshake = false;  // resend the initiation (a retry)
    bool give_up = false;          // stop retrying: drop staged packets
    int attempts = 0;              // handshake attempts so far, for the log
    bool send_keepalive = false;   // passive or persistent keepalive
    bool new_handshake = false;    // we stopped hearing back: rekey
    bool zero_keys = false;        // wipe every session and the handshake
    bool any() const { return retry_handshake || give_up || send_keepalive || new_handshake || zero_keys; }
  };

  // Events, as the whitepaper names them.
  void DataSent(SteadyTime now);
  void DataReceived(SteadyTime now);
  void AnyAuthenticatedPacketSent();
  void AnyAuthenticatedPacketReceived();
  void AnyAuthenticatedPacketTraversal(SteadyTime now, uint16_t persistent_keepalive);
  void HandshakeInitiated(SteadyTime now);
  void HandshakeComplete();
  void SessionDerived(SteadyTime now);
  // A handshake started from scratch (not a retry) counts attempts anew.
  void ResetAttempts() { attempts_ = 0; }
  // All timers off (peer stopped or removed).
  void Stop();

  // Clears the timers due at `now` and says what to do for them.
  Due Expire(SteadyTime now, uint16_t persistent_keepalive);
  // The earliest armed timer.
  std::optional<SteadyTime> Next() const;

  bool sent_last_minute_handshake = false;

 private:
  static SteadyTime::duration Jitter();

  std::optional<SteadyTime> retransmit_handshake_;
  std::optional<SteadyTime> send_keepalive_;
  std::optional<SteadyTime> new_handshake_;
  std::optional<SteadyTime> zero_key_material_;
  std::optional<SteadyTime> persistent_keepalive_;
  int attempts_ = 0;
  bool need_another_keepalive_ = false;
};

}  // namespace kavri::wireguard
