// Run: selects the collector by action, bounds it with a deadline and caps
// what it returns.
#include "internal/agent/diag/diag.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace kavri::agent::diag {

std::string trimToTail(std::string_view text, int64_t max) {
  constexpr std::string_view kMark = "...[truncated head]\n";
  int64_t keep = max - static_cast<int64_t>(kMark.size());
  std::string_view tail;
  if (keep > 0) {
    size_t k = std::min(static_cast<size_t>(keep), text.size());
    tail = text.substr(text.size() - k);
  }
  size_t nl = tail.find('\n');
  if (nl != std::string_view::npos && nl + 1 < tail.size()) tail.remove_prefix(nl + 1);
  std::string out(kMark);
  out += tail;
  return out;
}

base::Result<std::string> Run(const base::Context& ctx, std::string_view action, std::string_view params,
                              const Deps& deps) {
  auto timeout = action == "traceroute" ? std::chrono::seconds(70) : std::chrono::seconds(10);
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, timeout);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};

  base::Result<std::string> out;
  if (action == "wg_peers") {
    out = collectWGPeers(deps);
  } else if (action == "agent_log_tail") {
    out = collectLogTail(cctx, params, deps);
  } else if (action == "nat_type") {
    out = collectNATType(cctx, deps);
  } else if (action == "disconnect_episodes") {
    out = collectDisconnectEpisodes(deps);
  } else if (action == "host_net") {
    out = collectHostNet();
  } else if (action == "traceroute") {
    out = collectTraceroute(cctx, params, deps);
  } else {
    return base::Fail(base::Errorf("diag: unknown action {}", base::Quote(action)));
  }
  if (!out) return out;
  if (action == "agent_log_tail") {
    if (out->size() > kLogTailCap) return trimToTail(*out, static_cast<int64_t>(kLogTailCap));
    return out;
  }
  if (out->size() > kOutputCap) {
    out->resize(kOutputCap);
    out->append("\n...[truncated]");
  }
  return out;
}

}  // namespace kavri::agent::diag
