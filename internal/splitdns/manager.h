// Split DNS: queries under the suffixes this device's rules name go to the
// rules' servers, through systemd-resolved and a local forwarder.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kavri::splitdns {

struct Rule {
  std::string DomainSuffix;  // without a leading "~"
  std::string DNSServerIP;   // address without a port
};

struct Spec {
  std::vector<Rule> Rules;
  std::string TunIface;
};

// Every rule's suffix in rule order, and those whose server did not answer
// the reachability probe (they stay routed).
struct Result {
  std::vector<std::string> Active;
  std::vector<std::string> Unreachable;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<splitdns::Result> Enable(const Spec& spec) = 0;
  // Never fails.
  virtual base::Status Disable() = 0;
};

}  // namespace kavri::splitdns
