// The network-change monitor: a routing netlink socket and a sleep ticker
// feed a 2 s debounce gate, which compares a fingerprint of the host's
// network before and after each settled burst and emits at most one Event
// for it.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/walltime.h"

namespace kavri::agent::linkmon {

// One settled network change. Causes: "default-route", "iface-down",
// "iface-up", "addr-del", "addr-add", "wake", "netlink" (and pass-through
// sets such as "wake+netlink").
struct Event {
  std::string Cause;
  std::string Detail;
  bool operator==(const Event&) const = default;
};

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Capacity one; closed when the monitor is closed (an event already
  // queued stays readable).
  virtual base::Chan<Event> Events() = 0;
  virtual base::Status Close() = 0;
};

struct IfaceFP {
  std::string Name;
  bool Up = false;
  bool Running = false;
  std::vector<std::string> Addrs;  // "address/prefix-length", sorted
  bool AddrsUnknown = false;       // the addresses could not be read
  bool operator==(const IfaceFP&) const = default;
};

struct RouteFP {
  std::string Gateway;
  std::string Iface;
  bool operator==(const RouteFP&) const = default;
};

struct Fingerprint {
  std::vector<IfaceFP> Ifaces;  // sorted by name
  RouteFP Default4;
  RouteFP Default6;
  bool operator==(const Fingerprint&) const = default;

  // Called on the previous fingerprint with the next one: (cause, detail),
  // two empty texts when nothing that matters changed. Either absent: no
  // change.
  static std::pair<std::string, std::string> Diff(const std::shared_ptr<const Fingerprint>& prev,
                                                  const std::shared_ptr<const Fingerprint>& next);
  // Called on the next fingerprint with the previous one: interfaces whose
  // addresses could not be read take the previous addresses. next is never
  // modified; it is returned itself when nothing was carried.
  static std::shared_ptr<const Fingerprint> carryForward(const std::shared_ptr<const Fingerprint>& next,
                                                         const std::shared_ptr<const Fingerprint>& prev);
};

using Fingerprinter = std::function<base::Result<std::shared_ptr<const Fingerprint>>()>;
// (wall time, monotonic time since the process started).
using Clock = std::function<std::pair<base::Time, base::Duration>()>;
Clock SystemClock();

// Tells a wake from sleep (or a long stall) from the gap between the wall
// and the monotonic clock. Not locked: one task owns it.
class SleepDetector {
 public:
  // An empty clock means SystemClock.
  SleepDetector(base::Duration threshold, Clock clock);
  struct Observation {
    bool slept = false;
    base::Duration wallDelta{};
    base::Duration monoDelta{};
  };
  Observation Observe();

 private:
  base::Duration threshold_;
  base::Duration monoMax_ = std::chrono::seconds(60);
  Clock clock_;
  base::Time lastWall_;
  base::Duration lastMono_{};
  bool primed_ = false;
};
std::unique_ptr<SleepDetector> NewSleepDetector(base::Duration threshold, Clock clock = {});

// Source overrides (tests); the debounce is 2 s unless a test shortens it.
struct Options {
  Fingerprinter fp;
  linkmon::Clock clock;
  base::Duration debounce{};
};

// Opens and binds the routing notification socket (links, IPv4 and IPv6
// addresses and routes) and starts the reader, the sleep ticker and the
// gate.
base::Result<std::shared_ptr<Monitor>> New(Options opts = {});

// ---- fingerprint pieces ----
struct SysIface {
  std::string Name;
  unsigned Flags = 0;  // IFF_*
};
// One interface's addresses as "address/prefix-length" (unfiltered).
using AddrReader = std::function<base::Result<std::vector<std::string>>(const SysIface&)>;
// The interface part of a fingerprint (never fails).
std::vector<IfaceFP> buildIfaceFPs(const std::vector<SysIface>& ifaces, const AddrReader& addrs);
// (gateway, interface) of the lowest-metric default route; empty when none.
std::pair<std::string, std::string> parseProcNetRoute(std::istream& in);
std::pair<std::string, std::string> parseProcNetIPv6Route(std::istream& in);
base::Result<std::shared_ptr<const Fingerprint>> defaultFingerprint();

}  // namespace kavri::agent::linkmon
