// DNS messages for the local server and its upstream exchanges, on top of
// ldns: parsing a request, the replies the server builds itself, the
// check that an upstream's reply answers a given query, and a query of our
// own (the split-DNS reachability probe).
#pragma once

// ldns defines bool, true and false as macros unless stdbool.h came first.
#include <stdbool.h>  // NOLINT: must precede ldns
// clang-format off
#include <ldns/ldns.h>
// clang-format on

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/netx/addr.h"

namespace kavri::magicdns::wire {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

// The message, or null when it does not parse.
Pkt Parse(std::span<const uint8_t> msg);

// The message in wire form; empty when ldns cannot write it.
std::string ToWire(const ldns_pkt* p);

// The first question's name as text (escaped as in zone files), lower case,
// one trailing dot removed: "host.kavri.local", "" for the root.
std::string QuestionName(const ldns_rr* question);

// A reply to req built by this server: req's ID, the response flag, req's
// opcode, for a standard query req's RD and CD flags, req's first question
// (when it has one), rcode and AA, and at most one answer record (owned by
// the reply once passed).
struct Answer {
  ldns_rr_type type = LDNS_RR_TYPE_A;
  uint32_t ttl = 0;
  netx::Addr addr;  // A for IPv4, AAAA for IPv6
};
std::string Reply(const ldns_pkt* req, ldns_pkt_rcode rcode, bool authoritative,
                  const std::optional<Answer>& answer = std::nullopt);

// True when reply is a response with query's ID and the same questions
// (names compared without regard to case).
bool Answers(const ldns_pkt* query, std::span<const uint8_t> reply);

// The TC bit of a message's header.
bool Truncated(std::span<const uint8_t> msg);

// A standard query with a random ID, recursion desired, class IN, for name
// ("." for the root) and type; empty on a bad name.
std::string Query(std::string_view name, ldns_rr_type type);

}  // namespace kavri::magicdns::wire
