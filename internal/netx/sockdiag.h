// The kernel's socket diagnostics (sock_diag over netlink): who holds a
// socket, asked of the kernel rather than of the socket's peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace kavri::netx {

// A sock_diag netlink socket whose sends and receives give up after limit.
base::Result<base::UniqueFd> OpenSockDiag(std::chrono::microseconds limit);

// Sends one SOCK_DIAG_BY_FAMILY request (req: the family's request
// structure) to the kernel with the header flags and sequence number.
base::Status SendSockDiag(int fd, std::span<const std::byte> req, uint16_t flags, uint32_t seq);

}  // namespace kavri::netx
