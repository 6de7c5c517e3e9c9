// The in-process event bus: the agent announces lifecycle changes, and the
// local API's event stream and the start-up task listen.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/protocol/device.h"

namespace kavri::agent {

// Event types.
inline constexpr std::string_view kEventLoginOK = "login_ok";
inline constexpr std::string_view kEventTunnelUp = "tunnel_up";
inline constexpr std::string_view kEventTunnelDown = "tunnel_down";
inline constexpr std::string_view kEventPeerAdded = "peer_added";
inline constexpr std::string_view kEventPeerRemoved = "peer_removed";
inline constexpr std::string_view kEventExitNodeSet = "exit_node_set";
inline constexpr std::string_view kEventExitNodeCleared = "exit_node_cleared";

// A value of a map payload: a text or an integer.
using EventValue = std::variant<std::string, int64_t>;
// A map payload, keys in byte order.
using EventMap = std::map<std::string, EventValue>;
// The payload: nothing, a device record or a map.
using EventData = std::variant<std::monostate, protocol::Device, EventMap>;

struct Event {
  std::string Type;
  EventData Data;
};

// Subscribers get a queue of this many events.
inline constexpr size_t kSubscriberQueue = 16;

class Broker {
 public:
  Broker();
  // Stops the subscription tasks; every queue still registered is closed.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // A new queue of kSubscriberQueue events, already registered. When ctx
  // ends the queue is removed and closed: the end of the stream.
  base::Chan<Event> Subscribe(const base::Context& ctx);

  // Offers ev to every subscriber without waiting: a subscriber whose queue
  // is full misses it. Safe to call while holding any agent lock.
  void Publish(const Event& ev);

  // Subscribers currently registered.
  size_t Subscribers() const;

 private:
  void unsubscribe(uint64_t id);

  mutable std::mutex mu;
  std::map<uint64_t, base::Chan<Event>> subs;  // guarded by mu
  uint64_t nextID = 0;                         // guarded by mu
  // Closed by the destructor: wakes every subscription task.
  base::Chan<std::monostate> closing{1};
  base::TaskGroup tasks;
};

}  // namespace kavri::agent
