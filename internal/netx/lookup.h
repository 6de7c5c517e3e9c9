// Host name lookups with a deadline. The system resolver has neither a
// timeout nor cancellation, so each lookup runs on a thread of its own that
// is abandoned when the deadline passes; the thread owns everything it
// touches and its late answer is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netx/addr.h"

namespace kavri::netx {

enum class Family { kAny, kIPv4, kIPv6 };

// Bounds a lookup whose context has no earlier deadline.
inline constexpr base::Duration kDefaultLookupTimeout = std::chrono::seconds(30);

// The raw lookup: fills `out` and returns 0, or returns an EAI_* code (with
// errno set for EAI_SYSTEM). Runs on the abandoned thread.
using LookupFunc = std::function<int(const std::string& host, Family family, std::vector<Addr>* out)>;

// getaddrinfo, addresses in its order without duplicates.
int SystemLookup(const std::string& host, Family family, std::vector<Addr>* out);

class Resolver {
 public:
  explicit Resolver(LookupFunc lookup = SystemLookup) : lookup_(std::move(lookup)) {}

  // The addresses of host within ctx and at most timeout. A literal address
  // gives itself at once. Errors: "lookup <host>: no such host" (also when
  // only the other family exists), "lookup <host>: i/o timeout" (Is
  // kErrDeadlineExceeded), "lookup <host>: operation was canceled" (Is
  // kErrCanceled), "lookup <host>: <resolver's text>".
  base::Result<std::vector<Addr>> LookupIP(const base::Context& ctx, std::string_view host,
                                           Family family = Family::kAny,
                                           base::Duration timeout = kDefaultLookupTimeout) const;

  // "host:port" (decimal port) to one address: the first IPv4 answer, else
  // the first IPv6 one. A literal host is taken as it is.
  base::Result<AddrPort> ResolveAddrPort(const base::Context& ctx, std::string_view hostport,
                                         base::Duration timeout = kDefaultLookupTimeout) const;

 private:
  LookupFunc lookup_;
};

// The process's resolver (the system lookup).
const Resolver& DefaultResolver();

// True for the "no such host" error of a lookup.
bool IsNotFound(const base::Error& err);

}  // namespace kavri::netx
