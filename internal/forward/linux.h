// Forwarding and NAT on Linux, through iptables, ip6tables, sysctl, cat and
// ip run by the command runner. Each manager keeps its rules in chains of
// its own, reached by a jump kept in first position of the built-in chain,
// and a digest of the last applied input so that an unchanged Enable does
// not flush and rebuild the chains.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/exec.h"
#include "internal/forward/manager.h"

namespace kavri::forward {

// Chains of the subnet router (filter and nat tables) and of the exit node
// (filter, nat and mangle tables, the same names in iptables and ip6tables).
inline constexpr std::string_view kFwdChain = "KAVRI_FWD";
inline constexpr std::string_view kNatChain = "KAVRI_NAT";
inline constexpr std::string_view kExitFwdChain = "KAVRI_EXIT_FWD";
inline constexpr std::string_view kExitNatChain = "KAVRI_EXIT_NAT";
inline constexpr std::string_view kExitMangleChain = "KAVRI_EXIT_MANGLE";

// The drop-in that keeps forwarding on across a reboot while this host is
// an exit node; kept only by a process that was root at creation.
inline constexpr std::string_view kForwardDropInPath = "/etc/sysctl.d/99-kavri-exit-forward.conf";

inline constexpr base::Duration kEgressTTL = std::chrono::seconds(30);

// The address whose route tells a destination's egress: the prefix's own
// address for lengths of 31 bits or more, else the network address plus
// one; none when cidr is not a prefix.
std::optional<std::string> probeHost(std::string_view cidr);

// routes without those that overlap overlay (and without those that do not
// parse), in order; routes unchanged when overlay is not a prefix.
std::vector<std::string> ExcludeOverlapping(std::string_view overlay, const std::vector<std::string>& routes);

// The interface name of an rp_filter sysctl: "net.ipv4.conf.<iface>.rp_filter"
// with its value, or the slash form for a name with a "." (sysctl reads
// the dots of a dotted name as separators).
std::string rpFilterSetting(std::string_view iface, std::string_view value);

// Linux's rule for an interface name: 1 to 15 bytes, not "." or "..", no
// "/", ":" or white space.
bool ValidIfaceName(std::string_view name);

// FNV-1a 64 of overlay, tun and the sorted "cidr|egress" pair texts, each
// followed by a zero byte.
uint64_t forwardDigest(std::string_view overlay, std::string_view tun,
                       const std::vector<std::pair<std::string, std::string>>& active);
// FNV-1a 64 of the four texts, each followed by a zero byte.
uint64_t exitDigest(std::string_view overlay4, std::string_view overlay6, std::string_view tun,
                    std::string_view egress);

// Egress interfaces by destination, each answer (an empty one included)
// kept for ttl.
struct egressCache {
  base::Duration ttl = kEgressTTL;
  std::function<base::SteadyTime()> nowFn = [] { return base::RealClock().Now(); };
  struct egressEntry {
    std::string egress;
    base::SteadyTime at;
  };
  std::map<std::string, egressEntry> ent;

  std::string resolve(const std::string& cidr, const std::function<std::string(const std::string&)>& lookup);
};

// The subnet-router NAT.
class linuxManager final : public Manager {
 public:
  // The runner must outlive the manager.
  explicit linuxManager(base::CommandRunner& runner) : runner(runner), eg(std::make_shared<egressCache>()) {}

  // A failure of a destination's rule carries the classified lists as a
  // forward::Result payload of the error.
  base::Result<forward::Result> Enable(const Spec& spec) override;
  base::Status Disable() override;

  // The cache, for tests that move its clock.
  egressCache& cache() { return *eg; }

 private:
  base::Status ipt(const std::vector<std::string>& args);
  std::string resolveEgress(const std::string& cidr);
  void setRPFilterLoose(const std::string& iface);

  base::CommandRunner& runner;
  bool setIPForward = false;
  std::map<std::string, std::string> setRPFilter;
  std::shared_ptr<egressCache> eg;
  uint64_t lastDigest = 0;
  forward::Result lastResult;
};

// The exit-node NAT.
class exitLinuxManager final : public ExitManager {
 public:
  // The runner must outlive the manager; an empty dropInPath keeps no
  // drop-in.
  exitLinuxManager(base::CommandRunner& runner, std::string dropInPath)
      : runner(runner), forwardDropInPath(std::move(dropInPath)) {}

  base::Result<ExitResult> Enable(const ExitSpec& spec) override;
  base::Status Disable() override;
  Forwarding ForwardingEnabled() override;

 private:
  base::Status ipt(std::string_view prog, const std::vector<std::string>& args);
  base::Result<std::string> resolveDefaultEgress();
  void setExitRPFilterLoose(const std::string& iface);
  void tearDown(std::string_view prog);
  void tearDownV6() { tearDown("ip6tables"); }
  base::Status writeForwardingDropIn(bool v6);
  base::Status removeForwardingDropIn();

  base::CommandRunner& runner;
  std::string forwardDropInPath;
  uint64_t lastDigest = 0;
  ExitResult lastResult;
};

// The start-up's subnet-router manager over the system runner.
std::shared_ptr<Manager> NewManager();
// The start-up's exit-node manager over the system runner, keeping the
// drop-in when the process is root now.
std::shared_ptr<ExitManager> NewExitManager();

}  // namespace kavri::forward
