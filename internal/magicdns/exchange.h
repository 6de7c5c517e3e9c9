// One query to one DNS server, over UDP or TCP, with a deadline. Only a
// reply that answers the query (its ID and its questions) is taken; any
// other datagram or message is ignored until the time is up, so a forged
// or stale reply cannot stand in for the real one.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netx/addr.h"

namespace kavri::magicdns {

// Over a fresh UDP socket connected to server (replies from elsewhere never
// reach it). query must parse. Errors: "i/o timeout", socket errors, a
// refused port ("read udp ...: connection refused").
base::Result<std::string> ExchangeUDP(const base::Context& ctx, const netx::AddrPort& server,
                                      std::span<const uint8_t> query, base::Duration timeout);

// Over a fresh TCP connection, the message framed by its two-byte length.
base::Result<std::string> ExchangeTCP(const base::Context& ctx, const netx::AddrPort& server,
                                      std::span<const uint8_t> query, base::Duration timeout);

// Reads one length-framed message from a TCP connection by the deadline:
// kErrEOF for a connection closed before the first byte.
base::Result<std::string> ReadTCPMessage(const base::Context& ctx, int fd, base::SteadyTime deadline);
// Writes msg with its two-byte length prefix by the deadline.
base::Status WriteTCPMessage(const base::Context& ctx, int fd, std::span<const uint8_t> msg, base::SteadyTime deadline);

}  // namespace kavri::magicdns
