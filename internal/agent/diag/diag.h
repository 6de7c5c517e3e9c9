// Diagnostic requests of the coordination server, each turned into one
// text for a human reader: the action selects a collector, which runs
// under a deadline with its output capped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/diag/deps.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netx/addr.h"

namespace kavri::agent::diag {

// Output caps: the log tail keeps its tail, everything else its head.
inline constexpr size_t kLogTailCap = 40u << 20;
inline constexpr size_t kOutputCap = 256u << 10;

// Runs the collector named by action under a deadline of 10 s (70 s for
// "traceroute") and caps its output.
base::Result<std::string> Run(const base::Context& ctx, std::string_view action, std::string_view params,
                              const Deps& deps);

// The last bytes of text, starting at a line where one starts inside them,
// behind "...[truncated head]\n"; never longer than max.
std::string trimToTail(std::string_view text, int64_t max);

// Collectors.
base::Result<std::string> collectWGPeers(const Deps& deps);
base::Result<std::string> collectHostNet();
base::Result<std::string> collectLogTail(const base::Context& ctx, std::string_view params, const Deps& deps);
base::Result<std::string> collectNATType(const base::Context& ctx, const Deps& deps);
base::Result<std::string> collectDisconnectEpisodes(const Deps& deps);
// The line with every whole 44-byte word ending in "=" (a key in standard
// base64) replaced by "[redacted-key]", words joined by single blanks.
std::string redactKeys(std::string_view line);
// The last n lines of the live log, redacted.
base::Result<std::string> tailNLines(const base::Context& ctx, const std::string& path, int n);
base::Result<std::string> collectTraceroute(const base::Context& ctx, std::string_view params, const Deps& deps);

// One traceroute hop.
struct hopResult {
  int ttl = 0;
  std::string ip;  // empty when nothing answered
  std::vector<base::Duration> rtts;
  bool reached = false;
};

class hopProber {
 public:
  virtual ~hopProber() = default;
  virtual hopResult probe(int ttl) = 0;
  virtual base::Status Close() = 0;
};

// The prober factory; tests replace it with one that needs no socket.
using HopProberFactory =
    std::function<base::Result<std::unique_ptr<hopProber>>(const netx::Addr& target, base::Duration perHop)>;
extern HopProberFactory newHopProber;

// Opens a raw ICMP socket towards target (needs the raw-socket privilege).
base::Result<std::unique_ptr<hopProber>> dialICMPProber(const netx::Addr& target, base::Duration perHop);

// A parsed ICMP message: type, code and the bytes after the checksum.
struct icmpMessage {
  uint8_t type = 0;
  uint8_t code = 0;
  std::string_view body;
};

// Parses an ICMP message (no IP header); false when too short.
bool parseICMP(std::string_view data, icmpMessage& out);

struct echoMatch {
  uint16_t id = 0;
  uint16_t seq = 0;
  bool reached = false;
  bool matched = false;
};

// An echo reply, or a time-exceeded message quoting one of our echoes.
echoMatch matchReply(const icmpMessage& msg, int proto);
// The echo request quoted inside a time-exceeded message; never reached.
echoMatch innerEcho(std::string_view quoted, int proto, bool v4);
// The ICMPv4 checksum (ones' complement of the ones' complement sum).
uint16_t icmpChecksum(std::string_view data);

}  // namespace kavri::agent::diag
