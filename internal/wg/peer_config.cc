/*
 * Turns desired peer sets into WireGuard UAPI text and reads UAPI dumps back into structs.
 * diffPeersUAPI writes sections for peers that are new, changed or gone; reconcileRoamedPeers then
 * appends to the same PeerDiff for unchanged peers whose live path is of the wrong kind, so both
 * need the same last and desired maps. changeLogLine summarises the finished diff. The two dump
 * parsers share one walker and differ in what they keep. Peer keys are base64 in the maps and hex
 * in UAPI text.
 */
#include "internal/wg/peer_config.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/strconv.h"
#include "internal/netx/addr.h"
#include "internal/wg/endpoint.h"

namespace kavri::wg {

const base::Error ErrTunnelNotRunning = base::Error::Sentinel("wg: tunnel not running");
const base::Error ErrPeerNotFound = base::Error::Sentinel("wg: peer not found");

namespace {

std::string ShortKey(const std::string& b64) { return b64.substr(0, 8); }

// One peer section; `prev` is the peer as last written, if it was.
void writePeerSection(std::string& out, const std::string& hex, const std::string& b64, const Peer& p, const Peer* prev,
                      const EndpointCheck& check, std::vector<DroppedField>& dropped) {
  // The key line has to come first, because in UAPI text the lines after it apply to that peer.
  out += "public_key=" + hex + "\n";
  if (!p.Endpoint.empty()) {
    // An empty check accepts every endpoint. A refused one is recorded in `dropped` and its line
    // left out, while the rest of the section is still written.
    if (auto st = check ? check(p.Endpoint) : base::Ok(); st) {
      out += "endpoint=" + p.Endpoint + "\n";
    } else {
      dropped.push_back({b64, "endpoint", p.Endpoint, st.error()});
    }
  }
  // Clears the peer's old prefixes before the new ones are added; without it, a prefix taken out
  // of the config would stay active.
  out += "replace_allowed_ips=true\n";
  for (const auto& ip : p.AllowedIPs) {
    if (auto pfx = netx::Prefix::Parse(ip); pfx) {
      out += "allowed_ip=" + ip + "\n";
    } else {
      dropped.push_back({b64, "allowed_ip", ip, pfx.error()});
    }
  }
  if (p.PersistentKeepalive > 0) {
    out += "persistent_keepalive_interval=" + std::to_string(p.PersistentKeepalive) + "\n";
  } else if (prev != nullptr && prev->PersistentKeepalive > 0) {
    // An absent line keeps the old interval: switching keepalives off
    // needs an explicit 0.
    out += "persistent_keepalive_interval=0\n";
  }
}

// Values gathered for one peer while its lines are read; fields the dump does not mention stay
// zero or empty.
struct Accum {
  std::string key;
  std::string endpoint;
  std::vector<std::string> allowed;
  int64_t sec = 0;
  int64_t nsec = 0;
  uint64_t rx = 0;
  uint64_t tx = 0;
};

// Walks a dump, calling `done` for each peer as it ends.
void walkDump(std::string_view dump, bool collect_paths, const std::function<void(Accum&)>& done) {
  Accum cur;
  bool have = false;  // inside a peer whose key converted
  auto finish = [&] {
    if (have) done(cur);
    have = false;
  };
  size_t pos = 0;
  // A last line without a newline is still read, since pos moves past the end only after it. For
  // "a=1\n" (size 4) the second pass sees an empty line at 4, skips it and sets pos to 5, which
  // ends the loop.
  while (pos <= dump.size()) {
    size_t nl = dump.find('\n', pos);
    std::string_view line = dump.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? dump.size() + 1 : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key == "public_key") {
      // Close the previous peer before converting the new key. If the conversion fails, `have`
      // stays false and the lines that follow are skipped instead of being credited to the
      // previous peer.
      finish();
      auto b64 = hexToBase64(value);
      if (b64) {
        cur = Accum{};
        cur.key = *b64;
        have = true;
      }
      continue;
    }
    if (!have) continue;
    if (key == "endpoint") {
      if (collect_paths) cur.endpoint = std::string(value);
    } else if (key == "allowed_ip") {
      if (collect_paths) cur.allowed.emplace_back(value);
    } else if (key == "rx_bytes") {
      // A number that does not parse leaves the field as it was.
      if (auto v = base::ParseUint(value, 10, 64)) cur.rx = *v;
    } else if (key == "tx_bytes") {
      if (auto v = base::ParseUint(value, 10, 64)) cur.tx = *v;
    } else if (key == "last_handshake_time_sec") {
      if (auto v = base::ParseInt(value, 10, 64)) cur.sec = *v;
    } else if (key == "last_handshake_time_nsec") {
      if (auto v = base::ParseInt(value, 10, 64)) cur.nsec = *v;
    }
  }
  finish();
}

base::Time HandshakeTime(const Accum& a) {
  // Both parts zero means no handshake, reported as the zero Time and not as the Unix epoch.
  return a.sec != 0 || a.nsec != 0 ? base::Time::Unix(a.sec, a.nsec) : base::Time();
}

}  // namespace

void Tunnel::ReadPeersLive(std::span<const wireguard::Key> keys, std::vector<wireguard::PeerLiveSlot>& slots) {
  slots.resize(keys.size());
  const base::Time now = base::Time::Now();
  for (size_t i = 0; i < keys.size(); ++i) {
    wireguard::PeerLiveSlot& slot = slots[i];
    // Callers may pass a used vector, so each slot is reset first; a peer that is not found then
    // keeps only its key.
    slot = wireguard::PeerLiveSlot{.key = keys[i]};
    auto p = PeerLive(base::Base64Encode(std::span<const uint8_t>(keys[i])));
    if (!p) continue;
    slot.found = true;
    slot.endpoint = std::move(p->Endpoint);
    if (!p->LastHandshake.IsZero()) {
      slot.last_handshake_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(p->LastHandshake.ToSystem().time_since_epoch()).count();
    }
    if (!p->AuthenticatedEndpoint.empty() && !p->AuthenticatedAt.IsZero()) {
      slot.authenticated_endpoint = std::move(p->AuthenticatedEndpoint);
      // Clamped at zero because `now` was read before the loop and the wall clock can step, so the
      // stored time may be later.
      slot.authenticated_age =
          std::max(base::Duration::zero(),
                   std::chrono::duration_cast<base::Duration>(now.ToSystem() - p->AuthenticatedAt.ToSystem()));
    }
  }
}

bool peersEqual(const Peer& a, const Peer& b) {
  if (a.Endpoint != b.Endpoint || a.PersistentKeepalive != b.PersistentKeepalive) return false;
  if (a.AllowedIPs.size() != b.AllowedIPs.size()) return false;
  // Sorts copies so that prefix order does not count. KeepLiveDirect is not compared, so flipping
  // it alone does not rewrite the peer.
  std::vector<std::string> x = a.AllowedIPs, y = b.AllowedIPs;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

base::Result<std::string> base64ToHex(std::string_view b64) {
  auto raw = base::Base64Decode(b64);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "base64 decode"));
  if (raw->size() != 32) return base::Failf("key must be 32 bytes, got {}", raw->size());
  return base::HexEncode(*raw);
}

base::Result<std::string> hexToBase64(std::string_view hex) {
  auto raw = base::HexDecode(hex);
  if (!raw) return base::Fail(raw.error());
  if (raw->size() != 32) return base::Failf("key must be 32 bytes, got {}", raw->size());
  return base::Base64Encode(*raw);
}

base::Result<PeerDiff> diffPeersUAPI(const PeerMap& last, const PeerMap& desired, const EndpointCheck& check) {
  PeerDiff d;
  auto keyError = [](const base::Error& e) {
    return base::Fail(base::Wrap(base::Wrap(e, "peer public key"), "build UAPI"));
  };
  for (const auto& [key, p] : desired) {
    auto it = last.find(key);
    const Peer* prev = it == last.end() ? nullptr : &it->second;
    if (prev != nullptr && peersEqual(*prev, p)) continue;
    auto hex = base64ToHex(key);
    // A bad key fails the whole diff, unlike a bad endpoint or prefix, which only loses its own
    // line.
    if (!hex) return keyError(hex.error());
    writePeerSection(d.text, *hex, key, p, prev, check, d.dropped);
    d.changes.push_back(ShortKey(key) + "\u2192" + (p.Endpoint.empty() ? "-" : p.Endpoint));
  }
  for (const auto& [key, p] : last) {
    if (desired.contains(key)) continue;
    auto hex = base64ToHex(key);
    if (!hex) return keyError(hex.error());
    d.text += "public_key=" + *hex + "\nremove=true\n";
    d.changes.push_back(ShortKey(key) + "\u2192(removed)");
  }
  // Additions and removals come from separate loops; sorting merges them into one stable order for
  // the log line.
  std::sort(d.changes.begin(), d.changes.end());
  return d;
}

void reconcileRoamedPeers(const PeerMap& last, const PeerMap& desired, const std::map<std::string, std::string>& live,
                          const EndpointCheck& check, PeerDiff& diff) {
  for (const auto& [key, p] : desired) {
    if (p.Endpoint.empty()) continue;
    auto it = last.find(key);
    if (it == last.end() || !peersEqual(it->second, p)) continue;  // already in the text
    auto hex = base64ToHex(key);
    if (!hex) continue;
    // The live map is keyed by hex, the form UAPI uses.
    auto lv = live.find(*hex);
    if (lv == live.end() || lv->second.empty()) continue;
    bool want_relay = IsDerpEndpoint(p.Endpoint);
    if (want_relay == IsDerpEndpoint(lv->second)) continue;
    // With KeepLiveDirect set, a working direct path is not replaced by the relay.
    if (want_relay && p.KeepLiveDirect) continue;
    // A re-push must carry its endpoint; one the bind cannot parse would
    // only be left out again.
    if (check && !check(p.Endpoint)) continue;
    writePeerSection(diff.text, *hex, key, p, &it->second, check, diff.dropped);
    diff.repushes.push_back(ShortKey(key) + "\u2192" + p.Endpoint);
  }
}

std::vector<PeerInfo> parseUAPIPeers(std::string_view dump) {
  std::vector<PeerInfo> out;
  walkDump(dump, true, [&](Accum& a) {
    // Moving the strings out is fine, as the walker resets the accumulator at the next key.
    out.push_back({std::move(a.key), std::move(a.endpoint), std::move(a.allowed), HandshakeTime(a), a.rx, a.tx});
  });
  return out;
}

std::map<std::string, PeerStats> parseUAPIPeerStats(std::string_view dump) {
  std::map<std::string, PeerStats> out;
  walkDump(dump, false, [&](Accum& a) { out[a.key] = PeerStats{HandshakeTime(a), a.rx, a.tx}; });
  return out;
}

std::string changeLogLine(size_t given, const PeerDiff& diff) {
  const size_t entries = diff.changes.size() + diff.repushes.size();
  // Past the limit only counts are logged, which bounds the line's length. Removals are told apart
  // by the suffix diffPeersUAPI gave them.
  if (entries > kChangeLineKeysMax) {
    const auto removed = static_cast<size_t>(std::count_if(
        diff.changes.begin(), diff.changes.end(), [](const std::string& e) { return e.ends_with("\u2192(removed)"); }));
    return fmt::format(
        "wg: SetPeers(N={}) changed=true wrote=({} new or changed, {} removed, {} re-pushed) n={} uapi_bytes={}", given,
        diff.changes.size() - removed, removed, diff.repushes.size(), entries, diff.text.size());
  }
  std::string wrote;
  size_t n = 0;
  for (const auto* list : {&diff.changes, &diff.repushes}) {
    for (const auto& e : *list) {
      if (n++ > 0) wrote += ",";
      wrote += e;
    }
  }
  return fmt::format("wg: SetPeers(N={}) changed=true wrote=[{}] n={} uapi_bytes={}", given, wrote, n,
                     diff.text.size());
}

}  // namespace kavri::wg
