// The plain UDP bind: one dual-stack socket (IPv4 alone where the host has
// no IPv6), batched with recvmmsg and sendmmsg and, where the kernel offers
// them, UDP GSO and GRO.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "internal/netx/socket.h"
#include "internal/wireguard/bind.h"
#include "internal/wireguard/fd.h"
#include "internal/wireguard/udp_batch.h"

namespace kavri::wireguard {

class UdpEndpoint final : public Endpoint {
 public:
  // From an address and port; an IPv6 zone becomes the scope id.
  static base::Result<std::shared_ptr<UdpEndpoint>> FromAddrPort(const netx::AddrPort& ip);
  // As the socket reported a sender; null for an address family it cannot be.
  static std::shared_ptr<UdpEndpoint> FromSockaddr(const sockaddr_storage& sa, socklen_t len);

  void ClearSrc() override;
  netx::Addr SrcIP() const override;
  std::string SrcToString() const override;
  netx::Addr DstIP() const override { return dst_.addr(); }
  std::string DstToString() const override { return dst_.String(); }
  std::vector<uint8_t> DstToBytes() const override;

  const netx::AddrPort& dst() const { return dst_; }
  // The destination for a socket of `family` (AF_INET6 takes IPv4
  // destinations in their mapped form); len 0 when such a socket cannot
  // reach it.
  const netx::SockAddr& DstSockaddr(int family) const { return family == AF_INET6 ? dst6_ : dst4_; }

 private:
  void SetDst(const netx::AddrPort& dst);

  netx::AddrPort dst_;
  netx::SockAddr dst6_, dst4_;  // dst_ as sockaddrs, made once
  mutable std::mutex mu_;
  netx::Addr src_;  // guarded by mu_
};

class UdpBind final : public Bind {
 public:
  // Datagrams per receive: about two full GRO datagrams, so that a TUN
  // write merges whole super-packets and per-batch costs are shared.
  static constexpr size_t kBatchSize = 128;
  static constexpr int kSocketBufferBytes = 7 << 20;

  // The offloads the socket may use; by default both, where the kernel has
  // them.
  UdpBind() = default;
  explicit UdpBind(UdpOffloads::Options offloads) : want_(offloads) {}
  ~UdpBind() override;

  base::Result<BindOpened> Open(uint16_t port) override;
  base::Status Close() override;
  base::Status SetMark(uint32_t mark) override;
  base::Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return kBatchSize; }

 private:
  struct Socket {
    std::shared_ptr<SharedFd> fd;
    int family = 0;
    UdpOffloads offloads;
  };
  std::shared_ptr<Socket> CurrentSocket() const;

  UdpOffloads::Options want_;

  mutable std::mutex mu_;
  std::shared_ptr<Socket> socket_;  // guarded by mu_
  uint32_t mark_ = 0;               // guarded by mu_
};

}  // namespace kavri::wireguard
