// MAC1, MAC2 and cookie replies: the responder side (CookieChecker) checks
// the MACs of handshake messages and answers with cookies under load; the
// initiator side (CookieGenerator) stamps MACs and takes cookies in.
#pragma once

#include <chrono>
#include <mutex>
#include <span>

#include "internal/wireguard/crypto.h"

namespace kavri::wireguard {

using SteadyTime = std::chrono::steady_clock::time_point;

// Keys derived from a static public key: the MAC1 key HASH("mac1----" || pk)
// and the cookie encryption key HASH("cookie--" || pk).
struct MacKeys {
  Hash mac1_key{};
  Key cookie_key{};
  static MacKeys For(const Key& public_key);
};

class CookieChecker {
 public:
  // Our own static public key.
  void Init(const Key& public_key);
  // `msg` is a whole initiation or response.
  bool CheckMac1(std::span<const uint8_t> msg) const;
  // `source` is the sender endpoint's DstToBytes.
  bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source, SteadyTime now);
  // Writes a 64-byte cookie reply to `msg` into `out`.
  void CreateReply(std::span<const uint8_t> msg, uint32_t receiver, std::span<const uint8_t> source, SteadyTime now,
                   uint8_t out[64]);

 private:
  Mac CookieFor(std::span<const uint8_t> source, SteadyTime now);

  mutable std::mutex mu_;
  MacKeys keys_;               // guarded by mu_
  Key secret_{};               // guarded by mu_
  SteadyTime secret_set_{};    // guarded by mu_
  bool secret_valid_ = false;  // guarded by mu_
};

class CookieGenerator {
 public:
  // The peer's static public key.
  void Init(const Key& peer_public_key);
  // Fills MAC1 and MAC2 (zeros without a fresh cookie) of a whole
  // initiation or response in place.
  void AddMacs(std::span<uint8_t> msg, SteadyTime now);
  // Takes a cookie from a reply to the last message we stamped; false when
  // it does not decrypt (or nothing was sent).
  bool ConsumeReply(std::span<const uint8_t> reply, SteadyTime now);

 private:
  std::mutex mu_;
  MacKeys keys_;                // guarded by mu_
  Mac last_mac1_{};             // guarded by mu_
  bool has_last_mac1_ = false;  // guarded by mu_
  Mac cookie_{};                // guarded by mu_
  SteadyTime cookie_set_{};     // guarded by mu_
  bool has_cookie_ = false;     // guarded by mu_
};

}  // namespace kavri::wireguard
