// The development relay server: one relay region on its own address,
// speaking the relay frame protocol of internal/derp. It challenges every
// REGISTER and checks the proof, turns each SEND into a RECV for the
// destination's newest connection (stamped with the sender's registered
// key), answers KEEPALIVE with a type-6 frame and ECHO with ECHO_REPLY.
// Regions do not mesh: a relay forwards only between its own clients.
//
// Tests start it in-process and flip fault switches at run time; the
// devserver program runs relays from its flags. Its counters are its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/derp/conn.h"
#include "internal/derp/frame.h"

namespace kavri::devserver {

// What a relay does wrong on purpose. Every switch acts on the next frame
// it concerns; registration switches act on the next registration.
struct RelayFaults {
  bool noChallenge = false;         // REGISTER answered with REGISTER_ACK at once, no proof asked
  std::string reportRegion;         // non-empty: REGISTER_ACK carries this in place of the region id
  bool registerUnanswered = false;  // REGISTER read and never answered
  int challengeLen = 64;            // REGISTER_CHALLENGE payload length (63 or 65 break it)
  bool refuseProof = false;         // every proof judged wrong: the connection is closed
  bool closeAfterRegister = false;  // CLOSE right after REGISTER_ACK
  bool silent = false;              // nothing at all is sent after registration
  bool wedge = false;               // KEEPALIVE answered; ECHO and SEND dropped
  bool busy = false;                // ECHO answered with ECHO_BUSY
  bool stopReading = false;         // after registration, frames are no longer read
};

struct RelayOptions {
  std::string listen = "127.0.0.1:0";
  // A second front door (host:port) onto the same relay, as dial overrides
  // use; empty: none.
  std::string secondListen;
  std::string regionID;
  // TLS with this certificate and key (PEM); none: plain TCP.
  std::optional<std::pair<std::string, std::string>> tlsCertKeyPEM;
  RelayFaults faults;
  // Frames queued for one client before new ones are dropped.
  size_t outQueue = 512;
  // How long a new connection may take to register.
  base::Duration registerTimeout = std::chrono::seconds(10);
};

// One frame the relay read from a client.
struct SeenFrame {
  uint8_t type = 0;
  size_t length = 0;
  derp::Key from{};  // the registered key; zero before registration
};

// The relay's own counters.
struct RelayStats {
  uint64_t registrations = 0;     // REGISTER_ACKs sent
  uint64_t proofsRejected = 0;    // bad or missing proofs
  uint64_t forwarded = 0;         // SENDs turned into RECVs
  uint64_t droppedUnknown = 0;    // SENDs to a key with no connection
  uint64_t droppedQueueFull = 0;  // frames dropped on a full output queue
  uint64_t droppedFault = 0;      // SENDs dropped by the wedge switch
};

class Relay {
 public:
  static base::Result<std::unique_ptr<Relay>> Start(RelayOptions opts);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // "127.0.0.1:PORT" of the main listener (and of the second one).
  std::string Addr() const;
  std::string SecondAddr() const;
  int Port() const;
  const std::string& RegionID() const { return opts_.regionID; }
  // The relay's X25519 value in its challenges.
  derp::Key PublicKey() const { return pub_; }

  RelayFaults Faults() const;
  void SetFaults(RelayFaults f);
  void UpdateFaults(const std::function<void(RelayFaults&)>& change);

  // Stops listening and drops every connection; Restart listens again on
  // the same addresses.
  void Stop();
  base::Status Restart();
  // Stops and joins every thread.
  void Close();

  // Clients currently registered (one per key).
  size_t Clients() const;
  RelayStats Stats() const;
  // The latest frames received (at most kMaxSeen), oldest first.
  std::vector<SeenFrame> Frames() const;
  // The steady time of every registration, oldest first.
  std::vector<base::SteadyTime> Registrations() const;
  // Waits until pred holds (checked after every change); false on timeout.
  bool WaitUntil(const std::function<bool(const Relay&)>& pred, base::Duration timeout) const;

  static constexpr size_t kMaxSeen = 4096;

 private:
  struct Peer;
  explicit Relay(RelayOptions opts);
  base::Status listen();
  void acceptLoop(int listenFd, const base::Context& ctx);
  void serve(base::UniqueFd fd, const base::Context& ctx);
  base::Result<derp::Key> registerPeer(derp::Conn& c, std::shared_ptr<Peer>& peer);
  void forward(const std::shared_ptr<Peer>& from);
  bool enqueue(Peer& to, uint8_t type, std::vector<uint8_t> body);
  void writer(const std::shared_ptr<Peer>& p);
  void seen(uint8_t type, size_t len, const derp::Key& from);
  void changed() const;
  void spawn(std::function<void()> fn);

  const RelayOptions opts_;
  derp::Key priv_{}, pub_{};
  void* sslCtx_ = nullptr;  // SSL_CTX for TLS relays

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // anything observable changed
  // Read on every frame, so swapped whole rather than read under mu_.
  base::SharedSlot<const RelayFaults> faults_;
  std::string addr_, secondAddr_;                     // guarded by mu_
  std::vector<base::UniqueFd> listeners_;             // guarded by mu_
  base::Context gen_;                                 // guarded by mu_: ends with Stop
  base::CancelFunc cancelGen_;                        // guarded by mu_
  std::map<derp::Key, std::shared_ptr<Peer>> byKey_;  // guarded by mu_: newest connection per key
  std::list<std::shared_ptr<Peer>> conns_;            // guarded by mu_: every live connection
  struct counters {
    std::atomic<uint64_t> registrations{0}, proofsRejected{0}, forwarded{0}, droppedUnknown{0}, droppedQueueFull{0},
        droppedFault{0};
  } stats_;
  std::deque<SeenFrame> seen_;                   // guarded by mu_
  std::vector<base::SteadyTime> registrations_;  // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
  mutable uint64_t changes_ = 0;                 // guarded by mu_
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> threads_;  // guarded by mu_
};

}  // namespace kavri::devserver
