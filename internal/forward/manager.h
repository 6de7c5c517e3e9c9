// Forwarding and NAT on the host: the subnet-router NAT for the routes this
// device advertises, and the exit-node NAT when it serves as an exit node.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace kavri::forward {

// One advertised destination; Egress empty means "look it up".
struct DestRoute {
  std::string CIDR;
  std::string Egress;
};

struct Spec {
  std::string OverlayCIDR;
  std::string TunIface;
  std::vector<DestRoute> Dests;
};

// Destinations that got rules, and those skipped for want of an egress.
struct Result {
  std::vector<std::string> Active;
  std::vector<std::string> Skipped;
};

// Subnet-router NAT.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<forward::Result> Enable(const Spec& spec) = 0;
  // Removes the chains and their jumps and puts back the kernel settings
  // this manager changed; never fails.
  virtual base::Status Disable() = 0;
};

struct ExitSpec {
  std::string OverlayCIDR4;
  std::string OverlayCIDR6;  // empty for IPv4 only
  std::string TunIface;
};

struct ExitResult {
  std::string Egress;
  bool IPv6 = false;
};

// Exit-node NAT.
class ExitManager {
 public:
  virtual ~ExitManager() = default;
  virtual base::Result<ExitResult> Enable(const ExitSpec& spec) = 0;
  // Never fails.
  virtual base::Status Disable() = 0;
  // Whether IPv4 forwarding is on, and whether that could be read at all.
  struct Forwarding {
    bool enabled = false;
    bool known = false;
  };
  virtual Forwarding ForwardingEnabled() = 0;
};

}  // namespace kavri::forward
