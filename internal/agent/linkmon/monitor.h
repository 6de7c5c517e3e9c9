// The network-change monitor: a routing netlink socket that reports when
// the host's links, addresses or routes change.
#pragma once

#include <string>

#include "internal/base/chan.h"
#include "internal/base/error.h"

namespace kavri::agent::linkmon {

struct Event {
  std::string Cause;
  std::string Detail;
};

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Capacity one; closed when the monitor is closed.
  virtual base::Chan<Event> Events() = 0;
  virtual base::Status Close() = 0;
};

}  // namespace kavri::agent::linkmon
