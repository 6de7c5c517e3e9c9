// The two kinds of peer endpoint the transport bind knows and their one
// text form each: a direct UDP address ("198.18.0.2:51820",
// "[fe80::1%eth0]:51820") and the relay path ("derp:" followed by the
// peer's public key in padded standard base64). Every consumer tells the
// kinds apart by the "derp:" prefix.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/wireguard/bind.h"
#include "internal/wireguard/udp_bind.h"

namespace kavri::wg {

using Key = std::array<uint8_t, 32>;

inline constexpr std::string_view kDerpPrefix = "derp:";

// A direct endpoint: where datagrams go (dst) and, for one made by the
// receive loop, the sender's address (src) until ClearSrc.
using UdpEndpoint = wireguard::UdpEndpoint;

// A peer reached through the relays. It names no region: the send path
// picks regions per packet.
class DerpEndpoint final : public wireguard::Endpoint {
 public:
  explicit DerpEndpoint(const Key& key) : key_(key) {}

  const Key& PubKey() const { return key_; }

  void ClearSrc() override {}
  netx::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }
  netx::Addr DstIP() const override { return {}; }
  // "derp:" and the key in standard base64.
  std::string DstToString() const override;
  // The 32 key bytes.
  std::vector<uint8_t> DstToBytes() const override { return {key_.begin(), key_.end()}; }

 private:
  Key key_;
};

// True when the text is a relay endpoint text (exact, lower-case prefix).
inline bool IsDerpEndpoint(std::string_view text) { return text.starts_with(kDerpPrefix); }

// Parses an endpoint text. Errors: "wg: derp endpoint bad base64: %w",
// "wg: derp endpoint pubkey must be 32 bytes, got %d",
// "wg: bad UDP endpoint %q: %w".
base::Result<wireguard::EndpointPtr> parseEndpoint(std::string_view text);

// The relay endpoint text of a key.
std::string DerpEndpointText(const Key& key);

}  // namespace kavri::wg
