/*
 * Opens a netlink socket for socket diagnostics and sends requests on it. SendSockDiag puts a
 * netlink header before the caller's request; reading the reply is left to the caller.
 */
#include "internal/netx/sockdiag.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kavri::netx {

base::Result<base::UniqueFd> OpenSockDiag(std::chrono::microseconds limit) {
  base::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return base::Fail(base::SyscallError("socket", errno));
  // Whole seconds and the rest: 2500000 us becomes 2 s and 500000 us.
  const timeval tv{static_cast<time_t>(limit.count() / 1000000), static_cast<suseconds_t>(limit.count() % 1000000)};
  if (::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(nl.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return base::Fail(base::SyscallError("setsockopt", errno));
  }
  return nl;
}

base::Status SendSockDiag(int fd, std::span<const std::byte> req, uint16_t flags, uint32_t seq) {
  std::vector<std::byte> msg(NLMSG_SPACE(req.size()));
  nlmsghdr h{};
  // The length leaves out the tail padding that NLMSG_SPACE adds: a 5-byte request gives 21 here
  // and a 24-byte buffer.
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(req.size()));
  h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Written as given, so NLM_F_REQUEST has to come from the caller.
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  std::memcpy(msg.data(), &h, sizeof h);
  std::memcpy(msg.data() + NLMSG_HDRLEN, req.data(), req.size());
  // A zero nl_pid addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, msg.data(), h.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(base::SyscallError("sock_diag send", errno));
  }
  return base::Ok();
}

}  // namespace kavri::netx
