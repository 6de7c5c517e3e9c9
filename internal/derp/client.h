// The relay client as the agent holds it: one registered connection to one
// relay region that redials by itself. The transport bind sees it through
// its own view (wg::DerpClient: Send, Recv, Connected, Close); the agent
// also reads its disco queue and its end.
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/base/walltime.h"
#include "internal/wg/bind.h"

namespace kavri::derp {

// A disco packet received through the relay.
struct DiscoIn {
  wg::Key Src{};  // the sender's public key
  std::vector<uint8_t> Payload;
  base::Time RecvAt;
};

// Every method is safe from any task at any time, also after Close.
class Client : public wg::DerpClient {
 public:
  // Closed by Close: the client has ended for good.
  virtual base::Chan<std::monostate> Done() = 0;
  // Makes the disco queue (64 slots) when there is none; from then on disco
  // packets received through this relay go there. Idempotent.
  virtual void EnableDisco() = 0;
  // The disco queue; none before EnableDisco.
  virtual std::optional<base::Chan<DiscoIn>> DiscoRecv() = 0;
  // Drops the current connection; the client dials again at once.
  virtual void Reconnect() = 0;
  // One keepalive frame now; an error when not connected.
  virtual base::Status Ping() = 0;
  virtual wg::Key PubKey() const = 0;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace kavri::derp
