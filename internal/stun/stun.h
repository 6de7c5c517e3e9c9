// The STUN message codec (RFC 5389) as far as endpoint discovery needs it:
// Binding requests with a random transaction ID, the header check that
// tells STUN from other datagrams on a shared socket, and the mapped
// address of a Binding success response.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netx/addr.h"

namespace kavri::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderLen = 20;

inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
// The code some older servers use for XOR-MAPPED-ADDRESS.
inline constexpr uint16_t kAttrXorMappedAddressOld = 0x8020;

using TxID = std::array<uint8_t, 12>;

// A transaction ID from the system's random source.
base::Result<TxID> NewTxID();

// A Binding request without attributes: 20 bytes.
std::vector<uint8_t> Request(const TxID& tx);

// True when b is at least a header long and carries the magic cookie at
// bytes 4 to 7: how a socket shared with other protocols picks out STUN.
bool Is(std::span<const uint8_t> b);

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

struct Message {
  uint16_t type = 0;
  TxID tx{};
  std::vector<Attribute> attributes;

  // The XOR-MAPPED-ADDRESS attribute (either code). Errors: "stun:
  // attribute not found", "stun: malformed address attribute", "stun:
  // unknown address family %d".
  base::Result<netx::AddrPort> XorMappedAddress() const;
  // The plain MAPPED-ADDRESS attribute, with the same errors.
  base::Result<netx::AddrPort> MappedAddress() const;
};

// Decodes a whole message. Errors: "stun: not a STUN message" (short, no
// cookie, top bits set), "stun: bad message length", "stun: truncated
// attribute".
base::Result<Message> Parse(std::span<const uint8_t> b);

// A Binding success response: its transaction ID and the mapped address
// (XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS). "stun: not a binding success
// response" for any other message type.
struct BindingResponse {
  TxID tx{};
  netx::AddrPort mapped;
};
base::Result<BindingResponse> ParseResponse(std::span<const uint8_t> b);

// A Binding success response carrying `mapped` as XOR-MAPPED-ADDRESS (the
// answering side, for test and development servers).
std::vector<uint8_t> Response(const TxID& tx, const netx::AddrPort& mapped);

// One Binding exchange with server ("host:port") from a socket of its own
// bound to 0.0.0.0:localPort (0: any port), IPv4 only. One request and one
// deadline: the context's, else 5 s. Datagrams that are no STUN message or
// carry another transaction ID are skipped. Returns the mapped address as
// "ip:port" ("[ip]:port" for IPv6). Errors: "listen udp: ...", "resolve
// \"server\": ...", "build request: ...", "send request: ...", "read
// response: ..." (the deadline included), "XOR-MAPPED-ADDRESS: ...", "stun:
// nil mapped IP".
base::Result<std::string> DiscoverEndpoint(const base::Context& ctx, const std::string& server, int localPort);

}  // namespace kavri::stun
