/*
 * Converts endpoint text to endpoint objects and relay keys to text. The prefix alone picks the
 * branch: a text starting with "derp:" is never retried as a UDP address, and any other text has
 * to parse as an address with a port.
 */
#include "internal/wg/endpoint.h"

#include "internal/base/encoding.h"
#include "internal/base/quote.h"

namespace kavri::wg {

std::string DerpEndpointText(const Key& key) { return std::string(kDerpPrefix) + base::Base64Encode(key); }

std::string DerpEndpoint::DstToString() const { return DerpEndpointText(key_); }

base::Result<wireguard::EndpointPtr> parseEndpoint(std::string_view text) {
  if (IsDerpEndpoint(text)) {
    auto raw = base::Base64Decode(text.substr(kDerpPrefix.size()));
    if (!raw) return base::Fail(base::Wrap(raw.error(), "wg: derp endpoint bad base64"));
    // This has to precede the copy: Key holds exactly 32 bytes and std::copy does not check its
    // destination.
    if (raw->size() != 32) return base::Failf("wg: derp endpoint pubkey must be 32 bytes, got {}", raw->size());
    Key k;
    std::copy(raw->begin(), raw->end(), k.begin());
    return wireguard::EndpointPtr(std::make_shared<DerpEndpoint>(k));
  }
  auto bad = [&](const base::Error& cause) {
    return base::Fail(base::Wrapf(cause, "wg: bad UDP endpoint {}", base::Quote(text)));
  };
  auto ap = netx::AddrPort::Parse(text);
  if (!ap) return bad(ap.error());
  auto ep = UdpEndpoint::FromAddrPort(*ap);
  if (!ep) return bad(ep.error());
  return wireguard::EndpointPtr(*ep);
}

}  // namespace kavri::wg
