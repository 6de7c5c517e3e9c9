// What the diagnostics collectors work from, set once by the start-up task
// after the first tunnel_up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/wg/tunnel.h"

namespace kavri::agent::diag {

struct Deps {
  std::shared_ptr<wg::Tunnel> Tun;
  std::string LogFile;        // the agent's managed log; empty when none
  std::string DisconnectDir;  // disconnect episode files; may be empty
  std::vector<std::string> StunServers;
};

}  // namespace kavri::agent::diag
