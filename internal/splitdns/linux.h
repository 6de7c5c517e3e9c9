// Split DNS on Linux: systemd-resolved (247 or later) routes the rules'
// suffixes to the link "kavri-sdns", whose one DNS server is a local
// forwarder ("127.0.0.55:5354") that sends each query on to the server of
// the longest matching suffix. The link is a dummy one the manager makes,
// or any link of that name that already exists.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/condition_log.h"
#include "internal/base/exec.h"
#include "internal/magicdns/server.h"
#include "internal/splitdns/manager.h"

namespace kavri::splitdns {

inline constexpr std::string_view kLinkName = "kavri-sdns";
inline constexpr std::string_view kForwarderAddr = "127.0.0.55:5354";
// The link's own address: a /32 of global scope in the link-local range,
// which makes the link count as routable to systemd-resolved and routes
// nothing but itself.
inline constexpr std::string_view kLinkAddr = "169.254.53.53";
inline constexpr int kMinSystemd = 247;

// "splitdns: unsupported on this platform/host": no resolvectl, systemd
// older than kMinSystemd, or systemd-resolved not active.
extern const base::Error kErrUnsupported;

// The manager's view of its forwarder; Server of magicdns is one.
using forwarderIface = magicdns::Server;

// Whether a DNS server answers at all.
using ProbeFunc = std::function<bool(const std::string& server)>;

// One standard query for "." SOA to port 53 of server over UDP, waiting
// 2 s: true when a reply arrived, whatever its response code.
bool probeServer(const std::string& server);

// The first blank-separated word of `resolvectl --version` that is a
// decimal integer; 0 when none is.
int64_t parseSystemdVersion(std::string_view output);

// SHA-256 over the rules sorted by suffix then server, one
// "suffix=server\n" line each: the same rules in any order give one digest.
std::array<uint8_t, 32> routingDigest(const std::vector<Rule>& rules);

class linuxManager final : public Manager {
 public:
  // The runner must outlive the manager.
  linuxManager(base::CommandRunner& runner, std::shared_ptr<forwarderIface> fwd, ProbeFunc probe = probeServer)
      : runner(runner), fwd(std::move(fwd)), probe(std::move(probe)) {}

  // Rules whose suffix is empty, "." or not a DNS name, or whose server is
  // not an IP address, are left out with a log line; the others apply.
  base::Result<splitdns::Result> Enable(const Spec& spec) override;
  // Undoes what an Enable of this manager set, once: with nothing set
  // since the last Disable it runs no command. The first Disable of a
  // manager that never enabled looks for the link an earlier run left and
  // clears that.
  base::Status Disable() override;

 private:
  base::Status probeSystemd();

  std::mutex mu;  // one Enable or Disable at a time
  base::CommandRunner& runner;
  std::shared_ptr<forwarderIface> fwd;
  int minSystemd = kMinSystemd;
  ProbeFunc probe;
  bool fwdStarted = false;               // guarded by mu
  std::array<uint8_t, 32> lastDigest{};  // guarded by mu; all zero when none
  // What this manager may have left on the host, guarded by mu: unknown
  // until the first Enable or Disable (an earlier run's link), set from
  // the moment an Enable has the link, clear after a Disable.
  enum class hostState { kUnknown, kSet, kClear };
  hostState host = hostState::kUnknown;
  base::ConditionLog skippedRules;  // one warning per rule left out, not per Enable
};

// The start-up's manager: the system runner and a forwarder of its own on
// kForwarderAddr, not started. Touches nothing on the host.
std::shared_ptr<Manager> NewSystemManager();

}  // namespace kavri::splitdns
