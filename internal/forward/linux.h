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
#include <mutex>
#include <optional>
#include <set>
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

// The rp_filter sysctl of an interface as sysctl names it (see
// rpFilterSetting).
std::string rpFilterName(std::string_view iface);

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

// The name, in the agent's state directory, of the record of the kernel
// settings the NAT managers changed: one line "setting original written"
// per setting, so that what a killed process changed can still be put
// back (by the next process, or by deploy/agent/uninstall-linux.sh).
//
// The service user writes that file and root reads it too, so one narrow
// rule says which lines are put back; the uninstaller's recordable_setting
// applies the same rule (internal/forward/testdata/sysctl_record_lines.txt
// holds the cases both are tested with). A line names, in the slash form
// (a file under /proc/sys, taken as it is: an interface name may hold
// dots), exactly a setting these managers change, and exactly the change
// they make to it:
//   net/ipv4/ip_forward               1 written over 0 or 2
//   net/ipv6/conf/all/forwarding      1 written over 0 or 2
//   net/ipv4/conf/<iface>/rp_filter   2 written over 0 or 1, <iface> a name
//                                     ValidIfaceName takes other than "all"
//                                     and "default" (Linux names no
//                                     interface so)
// so that a put-back only undoes such a change: it never switches
// forwarding on nor makes reverse-path filtering strict or off over another
// value than the managers' 2. Every other line is left out. A record over kSysctlRecordMax bytes, or one that is not a
// regular file, is not read at all.
inline constexpr std::string_view kSysctlRecordName = "sysctl-originals";
inline constexpr size_t kSysctlRecordMax = 64 << 10;

// Whether a record line "name original wrote" passes the rule above.
bool RecordableSetting(std::string_view name, std::string_view original, std::string_view wrote);

// The slash form of a setting's name: a dotted name with its dots as
// separators (the managers give dotted names only where no part holds a
// dot), a slash form as it is.
std::string SysctlSlashName(std::string_view name);

// The kernel settings (sysctls) the NAT managers change, with the values
// they had before. Each manager holds the settings it needs; the first
// change of a setting records the value it replaced, and a setting that no
// manager holds any longer goes back to that value, unless something else
// has changed it since. The two managers of a process share one, since
// both need IPv4 forwarding: one turned off must not switch it off under
// the other. With a record file, every original is written there before
// the change and stays there until it is put back. Thread-safe.
class SysctlLedger {
 public:
  // The runner must outlive the ledger.
  explicit SysctlLedger(base::CommandRunner& runner) : runner(runner) {}

  // The outcome of Set: whether it wrote, and the write's result.
  struct Outcome {
    bool wrote = false;
    base::CommandResult write;
  };
  // name ("net.ipv4.ip_forward", or the slash form) for holder: reads the
  // current value (`cat` of its file; empty when unreadable) and writes
  // value (`sysctl -w`) when needsWrite says so; without needsWrite it
  // always writes. holder holds the setting from now on either way. A
  // first change whose current value cannot be read (or is not one the
  // record takes) is not made: the outcome says wrote with the error.
  Outcome Set(std::string_view holder, const std::string& name, const std::string& value,
              const std::function<bool(std::string_view current)>& needsWrite = nullptr);
  // Drops holder's hold on every setting and puts back those no one holds
  // any longer. Never fails; a setting whose put-back fails, or that
  // cannot be read, stays recorded and is tried again at the next Release
  // (and by the next process).
  void Release(std::string_view holder);

  // Keeps the record at path from now on, after putting back what an
  // earlier process recorded there: each setting that still holds the
  // value written goes back to its original; one that holds another value
  // was changed by someone else since and stays. A setting whose put-back
  // fails stays recorded. Meant for start-up, before any Set.
  void UseRecord(std::string path);

  // One line of the record: a setting (slash form), its original value
  // and the value written.
  struct Recorded {
    std::string name, original, wrote;
  };
  // The lines of a record that pass RecordableSetting, in order; the
  // others are left out.
  static std::vector<Recorded> ParseRecord(std::string_view text);

 private:
  // Kept by the setting's slash form.
  struct entry {
    std::string command;  // the name `sysctl -w` is given, as the holder gave it
    std::set<std::string, std::less<>> holders;
    std::optional<std::string> original;  // the value our first write replaced
    std::string wrote;                    // the value we wrote
  };
  // The current value of the setting (slash form); none when unreadable.
  std::optional<std::string> read(const std::string& slash);
  // Writes the record from entries (removes it when none has an
  // original); failures are logged. Holds mu.
  void save();

  base::CommandRunner& runner;
  std::mutex mu;
  std::map<std::string, entry> entries;  // guarded by mu
  std::string recordPath;                // guarded by mu; empty: no record
};

// The subnet-router NAT.
class linuxManager final : public Manager {
 public:
  // The runner must outlive the manager; without a ledger it keeps its
  // own.
  explicit linuxManager(base::CommandRunner& runner, std::shared_ptr<SysctlLedger> sysctls = nullptr)
      : runner(runner),
        sysctls(sysctls ? std::move(sysctls) : std::make_shared<SysctlLedger>(runner)),
        eg(std::make_shared<egressCache>()) {}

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
  std::shared_ptr<SysctlLedger> sysctls;
  // Interfaces whose rp_filter this manager loosened.
  std::set<std::string> setRPFilter;
  std::shared_ptr<egressCache> eg;
  uint64_t lastDigest = 0;
  forward::Result lastResult;
};

// The exit-node NAT.
class exitLinuxManager final : public ExitManager {
 public:
  // The runner must outlive the manager; an empty dropInPath keeps no
  // drop-in; without a ledger it keeps its own.
  exitLinuxManager(base::CommandRunner& runner, std::string dropInPath, std::shared_ptr<SysctlLedger> sysctls = nullptr)
      : runner(runner),
        sysctls(sysctls ? std::move(sysctls) : std::make_shared<SysctlLedger>(runner)),
        forwardDropInPath(std::move(dropInPath)) {}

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
  std::shared_ptr<SysctlLedger> sysctls;
  std::string forwardDropInPath;
  uint64_t lastDigest = 0;
  ExitResult lastResult;
};

// The start-up's subnet-router manager over the system runner.
std::shared_ptr<Manager> NewManager();
// The process's ledger of kernel settings keeps its record at path, after
// putting back what a previous process left there (SysctlLedger::UseRecord).
// Called at start-up before the managers run.
void UseSysctlRecord(std::string path);
// The start-up's exit-node manager over the system runner, keeping the
// drop-in when the process is root now. The two share the process's
// ledger of kernel settings.
std::shared_ptr<ExitManager> NewExitManager();

}  // namespace kavri::forward
