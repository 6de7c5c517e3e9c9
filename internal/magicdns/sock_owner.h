// Who owns a local socket, as the kernel knows it. A request that comes
// from the host itself (a loopback address, or the server's own) says
// nothing of its sender by its address: every local program has them all.
// The uid that owns the sending socket is what a program cannot invent, so
// the server counts each user's programs as one client, and a system
// daemon (systemd-resolved, under a uid of its own) as its own.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/base/fd.h"
#include "internal/netx/addr.h"

namespace kavri::magicdns {

// A lookup waits at most this long for the kernel's reply.
inline constexpr auto kOwnerLookupTimeout = std::chrono::milliseconds(100);
// A UDP sender's owner is kept this long for its address and port: a stub
// asks from one socket for a few seconds, and a port taken over by another
// program's socket is seen as that program's soon after.
inline constexpr auto kOwnerCacheTTL = std::chrono::seconds(1);
// Senders remembered at most by one cache (about 100 bytes each).
inline constexpr size_t kOwnerCacheSize = 16384;

// Exact lookups of one protocol's sockets through sock_diag, with a cache
// by sender for UDP. Not safe for concurrent use: each reader has its own.
class SocketOwners {
 public:
  // proto: IPPROTO_UDP (cached by sender) or IPPROTO_TCP (never cached: a
  // connection is looked up once, when it is taken).
  explicit SocketOwners(int proto) : proto_(proto) {}

  // The uid owning the socket at `sender` that sent to `server` (for TCP:
  // the connection between them); nothing when the kernel knows no such
  // socket (it was closed already) or does not answer in time.
  std::optional<uint32_t> Owner(const netx::AddrPort& sender, const netx::AddrPort& server);

  // Lookups that went to the kernel, for tests.
  uint64_t Asked() const { return asked_; }

 private:
  std::optional<uint32_t> Ask(const netx::AddrPort& sender, const netx::AddrPort& server);

  struct Entry {
    std::optional<uint32_t> uid;
    std::chrono::steady_clock::time_point until;
  };
  const int proto_;
  base::UniqueFd nl_;
  uint32_t seq_ = 0;
  uint64_t asked_ = 0;
  std::unordered_map<std::string, Entry> cache_;  // by sender address and port
};

// The host itself may have sent from addr (as seen by a server bound to
// `bound`): a loopback address or the server's own.
bool FromThisHost(const netx::Addr& addr, const netx::Addr& bound);

// The client name of a local program's requests: its socket's owner, or
// "local" when the owner is not known.
std::string LocalClient(std::optional<uint32_t> uid);

}  // namespace kavri::magicdns
