// The local DNS server: the mesh's names under a private suffix, routed and
// default upstream forwarding. One type serves as the agent's name server,
// the split-DNS forwarder and an exit node's DNS forwarder.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netx/addr.h"
#include "internal/protocol/device.h"

namespace kavri::magicdns {

// Addresses counted as one client when the table of forwards is full or a
// client's TCP connections are bounded: a peer's, keyed by a name of its
// own (forwarder.h).
using ClientGroups = std::vector<std::pair<netx::Prefix, std::string>>;

class Server {
 public:
  virtual ~Server() = default;
  // Opens the UDP and TCP listeners and serves until Stop.
  virtual base::Status Start(const base::Context& ctx) = 0;
  // Stops both listeners; no error when not started.
  virtual base::Status Stop() = 0;
  // The listen address: the bound one after a start, the requested one
  // before.
  virtual std::string Addr() const = 0;
  // The private zone, lower case without a trailing dot; empty for none.
  virtual std::string Suffix() const = 0;
  // Replaces the name table (label to device) with a copy.
  virtual void SetTable(const std::map<std::string, protocol::Device>& table) = 0;
  // Replaces the default upstream resolvers ("host:port") with a copy.
  virtual void SetUpstream(const std::vector<std::string>& upstream) = 0;
  // Replaces the routed domains (domain to "host:port" list) with a copy.
  virtual void SetDomainRouting(const std::map<std::string, std::vector<std::string>>& routing) = 0;
  // Replaces the groups of addresses each counted as one client.
  virtual void SetClientGroups(const ClientGroups& /*groups*/) {}
  // Takes requests only from this network interface (its listeners bound
  // to it, so that the kernel keeps any other's away); empty for any. For
  // the next Start.
  virtual void SetListenDevice(const std::string& /*ifname*/) {}
};

}  // namespace kavri::magicdns
