// The devserver program's relay regions: the flags that describe them, and
// the relays they start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/flag.h"
#include "internal/protocol/derp.h"
#include "tools/devserver/relay.h"

namespace kavri::devserver {

// Parses one fault list "wedge,busy,region=r9,challenge-len=63".
base::Status ParseRelayFaults(const std::string& text, RelayFaults& out);

class RelayFlags {
 public:
  // Declares -relay, -relay-fault, -relay-ca-cert and -relay-ca-key on fs.
  void Register(base::FlagSet& fs);
  // Starts every relay given by the flags; their regions are appended to
  // regions (the region table the coordination server serves).
  base::Status Start(std::vector<protocol::DerpRegion>& regions);
  // One line per relay: "devserver: relay region ID on ADDR[ (tls)][, front door ADDR]".
  std::vector<std::string> Describe() const;
  void Close();

 private:
  class listFlag : public base::FlagValue {
   public:
    std::string String() const override;
    base::Status Set(std::string_view text) override;
    std::string TypeName() const override { return "value"; }
    std::vector<std::string> values;
  };
  listFlag relays_, faults_;
  std::string* caCert_ = nullptr;
  std::string* caKey_ = nullptr;
  std::vector<std::unique_ptr<Relay>> running_;
  std::vector<bool> tls_;
};

}  // namespace kavri::devserver
