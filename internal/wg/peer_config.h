// The peer configuration exchanged with the device: the difference
// between the peers last written and the peers wanted, as a configuration
// text of the cross-platform userspace protocol; the repair of peers whose
// live endpoint roamed to the wrong kind of path; and the parsing of the
// device's dump. Pure functions, used by Userspace.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/wg/tunnel.h"

namespace kavri::wg {

// Standard base64 (32 bytes) to 64 lower-case hex digits: "base64 decode:
// %w", "key must be 32 bytes, got %d".
base::Result<std::string> base64ToHex(std::string_view b64);
// Hex (either case) to padded standard base64; the hex decoder's error
// unwrapped, "key must be 32 bytes, got %d".
base::Result<std::string> hexToBase64(std::string_view hex);

// Desired peers by public key (base64), in ascending byte order of the key.
using PeerMap = std::map<std::string, Peer>;

// Checks an endpoint text as the bind will parse it.
using EndpointCheck = std::function<base::Status(std::string_view)>;

// A field of a desired peer that the device would refuse; it is left out
// of the text so that the rest of the update still goes through.
struct DroppedField {
  std::string key;    // the peer's base64 key
  std::string field;  // "endpoint" or "allowed_ip"
  std::string value;
  base::Error err;
};

struct PeerDiff {
  std::string text;                   // configuration text, empty when nothing changed
  std::vector<std::string> changes;   // "abcdefgh→1.2.3.4:5", "abcdefgh→(removed)", sorted
  std::vector<std::string> repushes;  // roam re-pushes, logged after the changes
  std::vector<DroppedField> dropped;
};

// The per-change text: a section for each desired peer that is new or
// differs from its last entry (keys ascending), then a removal for each
// last key no longer desired. "build UAPI: %w" around "peer public key:
// %w" for a key that does not convert.
base::Result<PeerDiff> diffPeersUAPI(const PeerMap& last, const PeerMap& desired, const EndpointCheck& check);

// Appends a section for each unchanged peer whose live endpoint (by hex
// key) is of the other kind than the desired one, unless the desired one
// is a relay endpoint with KeepLiveDirect set.
void reconcileRoamedPeers(const PeerMap& last, const PeerMap& desired, const std::map<std::string, std::string>& live,
                          const EndpointCheck& check, PeerDiff& diff);

// The peers of a device dump, in dump order.
std::vector<PeerInfo> parseUAPIPeers(std::string_view dump);
// The counters and handshake times of a device dump by base64 key.
std::map<std::string, PeerStats> parseUAPIPeerStats(std::string_view dump);

// Up to this many entries the change line lists every key; a longer one
// (a large mesh joining or leaving) gives counts, so one apply does not
// log megabytes.
inline constexpr size_t kChangeLineKeysMax = 64;

// "wg: SetPeers(N=%d) changed=true wrote=[%s] n=%d uapi_bytes=%d"; past
// kChangeLineKeysMax entries "wrote=(%d new or changed, %d removed, %d
// re-pushed)" in place of the list.
std::string changeLogLine(size_t given, const PeerDiff& diff);

}  // namespace kavri::wg
