#include "internal/magicdns/sock_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/netx/sockdiag.h"

namespace kavri::magicdns {

namespace {

// Puts ap into a sock_diag socket id's address and port fields.
void Put(const netx::AddrPort& ap, __be32 (&addr)[4], __be16& port) {
  const netx::Addr a = ap.addr().Unmap();
  if (a.Is4()) {
    const auto b = a.As4();
    std::memcpy(&addr[0], b.data(), b.size());
  } else {
    const auto b = a.As16();
    std::memcpy(&addr[0], b.data(), b.size());
  }
  port = htons(ap.port());
}

std::string Key(const netx::AddrPort& ap) {
  const auto a = ap.addr().Unmap().As16();
  std::string k(a.begin(), a.end());
  k.push_back(static_cast<char>(ap.port() >> 8));
  k.push_back(static_cast<char>(ap.port()));
  return k;
}

}  // namespace

bool FromThisHost(const netx::Addr& addr, const netx::Addr& bound) {
  const netx::Addr a = addr.Unmap();
  return a.IsLoopback() || (bound.IsValid() && a == bound.Unmap());
}

std::string LocalClient(std::optional<uint32_t> uid) { return uid ? fmt::format("uid {}", *uid) : "local"; }

std::optional<uint32_t> SocketOwners::Owner(const netx::AddrPort& sender, const netx::AddrPort& server) {
  if (proto_ != IPPROTO_UDP) return Ask(sender, server);
  const auto now = std::chrono::steady_clock::now();
  std::string key = Key(sender);
  if (auto it = cache_.find(key); it != cache_.end() && it->second.until > now) return it->second.uid;
  if (cache_.size() >= kOwnerCacheSize) {
    std::erase_if(cache_, [&](const auto& e) { return e.second.until <= now; });
    // All still fresh: a flood from ever new ports. Forgetting them costs
    // only lookups again.
    if (cache_.size() >= kOwnerCacheSize) cache_.clear();
  }
  const std::optional<uint32_t> uid = Ask(sender, server);
  cache_[std::move(key)] = Entry{uid, now + kOwnerCacheTTL};
  return uid;
}

std::optional<uint32_t> SocketOwners::Ask(const netx::AddrPort& sender, const netx::AddrPort& server) {
  if (!nl_) {
    auto opened = netx::OpenSockDiag(kOwnerLookupTimeout);
    if (!opened) return std::nullopt;
    nl_ = std::move(*opened);
  }
  asked_++;
  inet_diag_req_v2 req{};
  req.sdiag_family = sender.addr().Unmap().Is4() ? AF_INET : AF_INET6;
  req.sdiag_protocol = static_cast<uint8_t>(proto_);
  req.idiag_states = ~0u;
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (proto_ == IPPROTO_UDP) {
    // A UDP lookup finds the socket that would take a datagram from src to
    // dst: the sender's, for one from the server to it.
    Put(server, req.id.idiag_src, req.id.idiag_sport);
    Put(sender, req.id.idiag_dst, req.id.idiag_dport);
  } else {
    // A TCP lookup finds the socket whose own end is src: the client's end
    // of the connection.
    Put(sender, req.id.idiag_src, req.id.idiag_sport);
    Put(server, req.id.idiag_dst, req.id.idiag_dport);
  }
  if (!netx::SendSockDiag(nl_.get(), std::as_bytes(std::span(&req, 1)), NLM_F_REQUEST, ++seq_)) return std::nullopt;
  alignas(nlmsghdr) char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + kOwnerLookupTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(nl_.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No answer in time: a late one is skipped by its sequence number.
      return std::nullopt;
    }
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq_) continue;  // a reply to a lookup given up on
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        return d->idiag_uid;
      }
      return std::nullopt;  // NLMSG_ERROR: no such socket
    }
  }
  return std::nullopt;
}

}  // namespace kavri::magicdns
