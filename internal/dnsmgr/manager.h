// The system DNS manager: points the host's resolver at the exit node's DNS
// servers through systemd-resolved, and reverts that.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kavri::dnsmgr {

class DNSManager {
 public:
  virtual ~DNSManager() = default;
  // Reverts the tunnel link's DNS settings; a link that is gone counts as
  // reverted.
  virtual base::Status Restore() = 0;
  // Sets these servers, in order, for every name; an empty list restores.
  virtual base::Status Set(const std::vector<std::string>& servers) = 0;
};

}  // namespace kavri::dnsmgr
