// The transport under the device: endpoints and the bind that opens the
// sockets, receives encrypted datagrams in batches and sends them. The
// device only ever talks to these interfaces, so a bind that also carries
// relayed packets plugs in beside the plain UDP one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/netx/addr.h"

namespace kavri::wireguard {

// Where a peer's packets go (dst) and, for received packets, the local
// address they arrived on (src). Shared between the device's tasks; dst
// never changes after creation.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void ClearSrc() = 0;
  virtual netx::Addr SrcIP() const = 0;
  virtual std::string SrcToString() const = 0;
  virtual netx::Addr DstIP() const = 0;
  virtual std::string DstToString() const = 0;
  // The input of the cookie MAC: address bytes, then the port with its
  // least significant byte first.
  virtual std::vector<uint8_t> DstToBytes() const = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// Receives up to bufs.size() datagrams: datagram i goes into bufs[i], its
// length into sizes[i] and its sender into eps[i]. Returns the count (at
// least 1), or an error; after Close it returns base::kErrClosed.
using ReceiveFunc = std::function<base::Result<size_t>(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                                       std::span<EndpointPtr> eps)>;

struct BindOpened {
  std::vector<ReceiveFunc> receivers;
  uint16_t port = 0;  // the port actually bound
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the sockets on `port` (0: the system picks one).
  virtual base::Result<BindOpened> Open(uint16_t port) = 0;
  // Closes the sockets and wakes every blocked receive function. Never
  // blocks; harmless when not open.
  virtual base::Status Close() = 0;
  virtual base::Status SetMark(uint32_t mark) = 0;
  // Sends the buffers in order, one datagram each, to `ep`.
  virtual base::Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;
  virtual base::Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // How many datagrams a receive function may return per call and the
  // device should hand to Send at once.
  virtual size_t BatchSize() const = 0;
};

}  // namespace kavri::wireguard
