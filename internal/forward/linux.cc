#include "internal/forward/linux.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/base/file.h"
#include "internal/base/fnv.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"
#include "internal/base/strconv.h"
#include "internal/base/text.h"
#include "internal/netx/addr.h"

namespace kavri::forward {

namespace {

const std::string kFwd(kFwdChain);
const std::string kNat(kNatChain);
const std::string kExitFwd(kExitFwdChain);
const std::string kExitNat(kExitNatChain);
const std::string kExitMangle(kExitMangleChain);

// The word after the first "dev" of an `ip route` listing; empty when none.
std::string DevWord(std::string_view output) {
  auto words = base::Fields(output);
  for (size_t i = 0; i + 1 < words.size(); i++) {
    if (words[i] == "dev") return std::string(words[i + 1]);
  }
  return {};
}

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// "iptables -A ...: exit status 1 (output)" as the wrapper of the stop rows.
// A failed command's error with what it printed, which says why (a
// read-only /proc/sys, a missing module) where the exit status does not.
base::Error CommandError(std::string_view what, const base::CommandResult& r) {
  return base::Error::WithCause(fmt::format("{}: {} ({})", what, r.err.text(), base::TrimSpace(r.output)), r.err);
}

base::Error IptError(std::string_view prog, const std::vector<std::string>& args, const base::CommandResult& r) {
  return CommandError(fmt::format("{} {}", prog, Join(args)), r);
}

// rp_filter below 2 (or unreadable) means strict or off: loosen to 2.
bool NeedsLoosening(std::string_view current) {
  auto v = base::Atoi(current);
  return !v || *v < 2;
}

base::Status CheckSpecPrefix(std::string_view what, std::string_view text, bool v6) {
  auto p = netx::Prefix::Parse(text);
  if (!p || p->addr().Is6() != v6) {
    return base::Failf("forward: {} {} is not an IPv{} prefix", what, base::Quote(text), v6 ? 6 : 4);
  }
  return base::Ok();
}

base::Status CheckIface(std::string_view name) {
  if (!ValidIfaceName(name))
    return base::Failf("forward: tunnel interface {} is not an interface name", base::Quote(name));
  return base::Ok();
}

// Deletes a chain of ours, already flushed, that a built-in chain jumps to
// from the table's `from` (table: none, or {"-t", name}). A second jump
// can be there: an Enable whose delete of the old jump was cut short (its
// iptables killed by the signal of a service stop, or at the runner's
// deadline) still inserts the new one. While any jump refers to the chain
// it cannot be deleted, so the jumps go one at a time until it can, or
// until no jump is left to delete.
void deleteChain(base::CommandRunner& runner, std::string_view prog, const std::vector<std::string>& table,
                 const std::string& from, const std::string& chain) {
  constexpr int kMaxJumps = 8;
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), table.begin(), table.end());
    return args;
  };
  for (int i = 0; i < kMaxJumps; ++i) {
    if (runner.Run(prog, with({"-X", chain})).ok()) return;
    if (!runner.Run(prog, with({"-D", from, "-j", chain})).ok()) return;
  }
  (void)runner.Run(prog, with({"-X", chain}));
}

}  // namespace

std::optional<std::string> probeHost(std::string_view cidr) {
  auto p = netx::Prefix::Parse(cidr);
  if (!p) return std::nullopt;
  if (p->bits() >= 31) return p->addr().String();
  auto b = p->Masked().addr().As16();
  for (int i = 15; i >= 0; i--) {
    if (++b[i] != 0) break;
  }
  netx::Addr a = p->addr().Is4() ? netx::Addr::From4({b[12], b[13], b[14], b[15]}) : netx::Addr::From16(b);
  return a.String();
}

std::vector<std::string> ExcludeOverlapping(std::string_view overlay, const std::vector<std::string>& routes) {
  auto ov = netx::Prefix::Parse(overlay);
  if (!ov) return routes;
  std::vector<std::string> out;
  for (const auto& r : routes) {
    auto p = netx::Prefix::Parse(r);
    if (!p || p->Overlaps(*ov)) continue;
    out.push_back(r);
  }
  return out;
}

std::string rpFilterName(std::string_view iface) {
  if (iface.find('.') != std::string_view::npos) return fmt::format("net/ipv4/conf/{}/rp_filter", iface);
  return fmt::format("net.ipv4.conf.{}.rp_filter", iface);
}

std::string rpFilterSetting(std::string_view iface, std::string_view value) {
  return fmt::format("{}={}", rpFilterName(iface), value);
}

bool ValidIfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
        c == '\0') {
      return false;
    }
  }
  return true;
}

uint64_t forwardDigest(std::string_view overlay, std::string_view tun,
                       const std::vector<std::pair<std::string, std::string>>& active) {
  std::vector<std::string> pairs;
  pairs.reserve(active.size());
  for (const auto& [cidr, egress] : active) pairs.push_back(cidr + "|" + egress);
  std::sort(pairs.begin(), pairs.end());
  base::Fnv64a h;
  h.Text(overlay).Sep().Text(tun).Sep();
  for (const auto& p : pairs) h.Text(p).Sep();
  return h.Sum();
}

uint64_t exitDigest(std::string_view overlay4, std::string_view overlay6, std::string_view tun,
                    std::string_view egress) {
  return base::Fnv64a().Text(overlay4).Sep().Text(overlay6).Sep().Text(tun).Sep().Text(egress).Sep().Sum();
}

std::string egressCache::resolve(const std::string& cidr,
                                 const std::function<std::string(const std::string&)>& lookup) {
  const base::SteadyTime now = nowFn();
  if (auto it = ent.find(cidr); it != ent.end() && now - it->second.at < ttl) return it->second.egress;
  std::string egress = lookup(cidr);
  ent[cidr] = {egress, now};
  return egress;
}

// ---- kernel settings ----

std::string SysctlSlashName(std::string_view name) {
  std::string out(name);
  if (out.find('/') == std::string::npos) std::replace(out.begin(), out.end(), '.', '/');
  return out;
}

bool RecordableSetting(std::string_view name, std::string_view original, std::string_view wrote) {
  if ((original != "0" && original != "1" && original != "2") || original == wrote) return false;
  if (name == "net/ipv4/ip_forward" || name == "net/ipv6/conf/all/forwarding") return wrote == "1";
  constexpr std::string_view lead = "net/ipv4/conf/", tail = "/rp_filter";
  if (!name.starts_with(lead) || !name.ends_with(tail) || name.size() < lead.size() + tail.size()) return false;
  const std::string_view iface = name.substr(lead.size(), name.size() - lead.size() - tail.size());
  return wrote == "2" && ValidIfaceName(iface) && iface != "all" && iface != "default";
}

std::optional<std::string> SysctlLedger::read(const std::string& slash) {
  auto r = runner.Run("cat", {"/proc/sys/" + slash});
  // A value always has a digit: an empty answer is a read that failed
  // (its output lost), not a value.
  auto v = base::TrimSpace(r.output);
  if (!r.ok() || v.empty()) return std::nullopt;
  return std::string(v);
}

std::vector<SysctlLedger::Recorded> SysctlLedger::ParseRecord(std::string_view text) {
  std::vector<Recorded> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto words = base::Fields(text.substr(start, end - start));
    start = end + 1;
    if (words.size() != 3 || !RecordableSetting(words[0], words[1], words[2])) continue;
    out.push_back({std::string(words[0]), std::string(words[1]), std::string(words[2])});
  }
  return out;
}

void SysctlLedger::save() {
  if (recordPath.empty()) return;
  std::string text;
  for (const auto& [slash, e] : entries) {
    if (!e.original || !RecordableSetting(slash, *e.original, e.wrote)) continue;
    text += fmt::format("{} {} {}\n", slash, *e.original, e.wrote);
  }
  if (text.empty()) {
    if (::unlink(recordPath.c_str()) != 0 && errno != ENOENT) {
      base::LogWarnf("forward: remove the record of kernel settings {}: {}", recordPath, base::Error::FromErrno(errno));
    }
    return;
  }
  base::WriteFileOptions o;
  o.mode = 0600;
  o.sync_dir = true;
  if (auto st = base::WriteFileAtomic(recordPath, text, o); !st) {
    base::LogWarnf("forward: write the record of kernel settings {}: {}", recordPath, st.error());
  }
}

SysctlLedger::Outcome SysctlLedger::Set(std::string_view holder, const std::string& name, const std::string& value,
                                        const std::function<bool(std::string_view)>& needsWrite) {
  std::lock_guard lk(mu);
  const std::string slash = SysctlSlashName(name);
  entry& e = entries[slash];
  e.command = name;
  e.holders.emplace(holder);
  // The value is read when it decides the write, and before our first
  // write, which must know what it replaces.
  std::optional<std::string> current;
  if (needsWrite || !e.original) current = read(slash);
  if (needsWrite && !needsWrite(current.value_or(""))) return {};
  // A first change must know what it replaces, or nothing could put the
  // setting back (after a kill, nothing would even know it was changed):
  // without a value the record can hold, the setting is left as it is.
  if (!e.original && (!current || (*current != value && !RecordableSetting(slash, *current, value)))) {
    Outcome out{true, {}};
    out.write.err =
        base::Errorf("read {}: {}, so it is left unchanged", slash,
                     current ? "the value " + base::Quote(*current) + " cannot be recorded" : std::string("no value"));
    return out;
  }
  // A first change is recorded before it is made: a process killed right
  // after the write still leaves the original behind.
  const bool first = !e.original && *current != value;
  if (first) {
    e.original = *current;
    e.wrote = value;
    save();
  }
  Outcome out{true, runner.Run("sysctl", {"-w", name + "=" + value})};
  // A failed write (one killed at its deadline may still have landed)
  // forgets the original only when the setting still reads it.
  if (first && !out.write.ok() && read(slash) == e.original) {
    e.original.reset();
    e.wrote.clear();
    save();
  }
  return out;
}

void SysctlLedger::Release(std::string_view holder) {
  std::lock_guard lk(mu);
  bool changed = false;
  for (auto it = entries.begin(); it != entries.end();) {
    entry& e = it->second;
    if (auto h = e.holders.find(holder); h != e.holders.end()) e.holders.erase(h);
    if (!e.holders.empty()) {
      ++it;
      continue;
    }
    // Put back only what still holds our value: a value someone set
    // since is theirs. A put-back that fails, or a setting that cannot be
    // read, stays for the next try (and in the record).
    if (e.original) {
      const auto now = read(it->first);
      if (!now || (*now == e.wrote && !runner.Run("sysctl", {"-w", e.command + "=" + *e.original}).ok())) {
        ++it;
        continue;
      }
    }
    changed = changed || e.original.has_value();
    it = entries.erase(it);
  }
  if (changed) save();
}

void SysctlLedger::UseRecord(std::string path) {
  std::lock_guard lk(mu);
  recordPath = std::move(path);
  auto text = base::ReadRegularFile(recordPath, kSysctlRecordMax, true);
  if (!text) {
    if (!base::IsNotExist(text.error()))
      base::LogWarnf("forward: read the record of kernel settings {}: {}", recordPath, text.error());
    return;
  }
  for (const Recorded& r : ParseRecord(*text)) {
    if (auto now = read(r.name); now != r.wrote) {
      base::Logf("forward: {} reads {}, not the {} an earlier run wrote; left as it is", r.name,
                 now ? base::Quote(*now) : std::string("nothing"), r.wrote);
      continue;
    }
    if (auto w = runner.Run("sysctl", {"-w", r.name + "=" + r.original}); !w.ok()) {
      base::LogWarnf("forward: put back {}={} left by an earlier run: {}", r.name, r.original, w.err);
      entry& e = entries[r.name];
      e.command = r.name;
      e.original = r.original;
      e.wrote = r.wrote;
      continue;
    }
    base::Logf("forward: put back {}={} left by an earlier run", r.name, r.original);
  }
  save();
}

// ---- subnet-router NAT ----

base::Status linuxManager::ipt(const std::vector<std::string>& args) {
  auto r = runner.Run("iptables", args);
  if (!r.ok()) return base::Fail(IptError("iptables", args, r));
  return base::Ok();
}

std::string linuxManager::resolveEgress(const std::string& cidr) {
  auto probe = probeHost(cidr);
  if (!probe) return {};
  auto r = runner.Run("ip", {"route", "get", *probe});
  if (!r.ok()) return {};
  return DevWord(r.output);
}

void linuxManager::setRPFilterLoose(const std::string& iface) {
  if (iface.empty() || setRPFilter.contains(iface)) return;
  auto o = sysctls->Set("subnet", rpFilterName(iface), "2", NeedsLoosening);
  if (o.wrote && o.write.ok()) setRPFilter.insert(iface);
}

base::Result<Result> linuxManager::Enable(const Spec& spec) {
  if (auto st = CheckSpecPrefix("overlay network", spec.OverlayCIDR, false); !st) return base::Fail(st.error());
  if (auto st = CheckIface(spec.TunIface); !st) return base::Fail(st.error());

  // 1. Forwarding: switched on only when it reads "0", and put back by
  // Disable once the exit NAT does not need it either.
  auto fwd = sysctls->Set("subnet", "net.ipv4.ip_forward", "1", [](std::string_view v) { return v == "0"; });
  if (fwd.wrote && !fwd.write.ok()) return base::Fail(CommandError("enable ip_forward", fwd.write));

  // 2. Chains and jumps; deleting and inserting again keeps each jump first.
  (void)runner.Run("iptables", {"-N", kFwd});
  (void)runner.Run("iptables", {"-t", "nat", "-N", kNat});
  (void)runner.Run("iptables", {"-D", "FORWARD", "-j", kFwd});
  if (auto st = ipt({"-I", "FORWARD", "1", "-j", kFwd}); !st) return base::Fail(st.error());
  (void)runner.Run("iptables", {"-t", "nat", "-D", "POSTROUTING", "-j", kNat});
  if (auto st = ipt({"-t", "nat", "-I", "POSTROUTING", "1", "-j", kNat}); !st) return base::Fail(st.error());

  // 3. Destinations. The rules are IPv4 only: an IPv6 destination gets no
  // command at all (its rule would fail and stop every later destination).
  Result res;
  std::vector<std::pair<std::string, std::string>> active;
  for (const DestRoute& d : spec.Dests) {
    auto p = netx::Prefix::Parse(d.CIDR);
    std::string egress;
    if (!p || p->addr().Is4()) {
      egress =
          !d.Egress.empty() ? d.Egress : eg->resolve(d.CIDR, [this](const std::string& c) { return resolveEgress(c); });
    }
    if (egress.empty() || egress == spec.TunIface) {
      res.Skipped.push_back(d.CIDR);
      continue;
    }
    res.Active.push_back(d.CIDR);
    active.emplace_back(d.CIDR, egress);
  }

  // 4. Unchanged input: the chains already hold these rules.
  const uint64_t digest = forwardDigest(spec.OverlayCIDR, spec.TunIface, active);
  if (lastDigest != 0 && lastDigest == digest) return lastResult;

  // 5. Rebuild.
  if (auto st = ipt({"-F", kFwd}); !st) return base::Fail(st.error());
  if (auto st = ipt({"-t", "nat", "-F", kNat}); !st) return base::Fail(st.error());
  setRPFilterLoose(spec.TunIface);
  if (auto st =
          ipt({"-A", kFwd, "-o", spec.TunIface, "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"});
      !st) {
    return base::Fail(st.error());
  }
  for (const auto& [dest, egress] : active) {
    setRPFilterLoose(egress);
    auto st = ipt({"-A", kFwd, "-i", spec.TunIface, "-s", spec.OverlayCIDR, "-d", dest, "-j", "ACCEPT"});
    if (st) st = ipt({"-t", "nat", "-A", kNat, "-s", spec.OverlayCIDR, "-d", dest, "-j", "MASQUERADE"});
    if (!st) return base::Fail(base::Error::WithPayload(st.error().text(), res, st.error()));
  }

  // 6.
  lastDigest = digest;
  lastResult = res;
  return res;
}

base::Status linuxManager::Disable() {
  (void)runner.Run("iptables", {"-D", "FORWARD", "-j", kFwd});
  (void)runner.Run("iptables", {"-t", "nat", "-D", "POSTROUTING", "-j", kNat});
  (void)runner.Run("iptables", {"-F", kFwd});
  deleteChain(runner, "iptables", {}, "FORWARD", kFwd);
  (void)runner.Run("iptables", {"-t", "nat", "-F", kNat});
  deleteChain(runner, "iptables", {"-t", "nat"}, "POSTROUTING", kNat);
  sysctls->Release("subnet");
  setRPFilter.clear();
  lastDigest = 0;
  lastResult = {};
  return base::Ok();
}

// ---- exit-node NAT ----

base::Status exitLinuxManager::ipt(std::string_view prog, const std::vector<std::string>& args) {
  auto r = runner.Run(prog, args);
  if (!r.ok()) return base::Fail(IptError(prog, args, r));
  return base::Ok();
}

base::Result<std::string> exitLinuxManager::resolveDefaultEgress() {
  auto r = runner.Run("ip", {"route", "show", "default"});
  std::string dev = r.ok() ? DevWord(r.output) : std::string();
  if (dev.empty()) return base::Failf("exit NAT: cannot resolve default-route egress interface");
  return dev;
}

void exitLinuxManager::setExitRPFilterLoose(const std::string& iface) {
  if (!iface.empty()) (void)sysctls->Set("exit", rpFilterName(iface), "2", NeedsLoosening);
}

void exitLinuxManager::tearDown(std::string_view prog) {
  (void)runner.Run(prog, {"-D", "FORWARD", "-j", kExitFwd});
  (void)runner.Run(prog, {"-t", "nat", "-D", "POSTROUTING", "-j", kExitNat});
  (void)runner.Run(prog, {"-t", "mangle", "-D", "FORWARD", "-j", kExitMangle});
  (void)runner.Run(prog, {"-F", kExitFwd});
  deleteChain(runner, prog, {}, "FORWARD", kExitFwd);
  (void)runner.Run(prog, {"-t", "nat", "-F", kExitNat});
  deleteChain(runner, prog, {"-t", "nat"}, "POSTROUTING", kExitNat);
  (void)runner.Run(prog, {"-t", "mangle", "-F", kExitMangle});
  deleteChain(runner, prog, {"-t", "mangle"}, "FORWARD", kExitMangle);
}

base::Status exitLinuxManager::writeForwardingDropIn(bool v6) {
  std::string text =
      "# Managed by kavri-agent: persist IP forwarding while this host is an exit node.\n"
      "# Written on exit-NAT enable, removed on disable. Do not edit.\n"
      "net.ipv4.ip_forward=1\n";
  if (v6) text += "net.ipv6.conf.all.forwarding=1\n";
  // Written whole to a temporary file and renamed: never half-written.
  if (auto st = base::WriteFileAtomic(forwardDropInPath, text, 0644); !st) {
    return base::Fail(base::Wrapf(st.error(), "write forwarding drop-in {}", forwardDropInPath));
  }
  return base::Ok();
}

base::Status exitLinuxManager::removeForwardingDropIn() {
  if (::unlink(forwardDropInPath.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "remove forwarding drop-in {}", forwardDropInPath));
  }
  return base::Ok();
}

base::Result<ExitResult> exitLinuxManager::Enable(const ExitSpec& spec) {
  if (auto st = CheckSpecPrefix("overlay IPv4 network", spec.OverlayCIDR4, false); !st) return base::Fail(st.error());
  if (!spec.OverlayCIDR6.empty()) {
    if (auto st = CheckSpecPrefix("overlay IPv6 network", spec.OverlayCIDR6, true); !st) return base::Fail(st.error());
  }
  if (auto st = CheckIface(spec.TunIface); !st) return base::Fail(st.error());

  // 1.-4.: repeated on every call, so an unchanged call still repairs them.
  auto egress = resolveDefaultEgress();
  if (!egress) return base::Fail(egress.error());
  if (auto o = sysctls->Set("exit", "net.ipv4.ip_forward", "1"); !o.write.ok()) {
    return base::Fail(CommandError("enable ip_forward", o.write));
  }
  setExitRPFilterLoose(spec.TunIface);
  setExitRPFilterLoose(*egress);
  bool v6 = false;
  if (!spec.OverlayCIDR6.empty()) {
    if (auto o = sysctls->Set("exit", "net.ipv6.conf.all.forwarding", "1"); o.write.ok()) {
      v6 = true;
    } else {
      base::LogWarnf("forward(exit): IPv6 forwarding unavailable ({}); installing IPv4 exit NAT only", o.write.err);
    }
  }
  std::vector<std::string_view> progs = {"iptables"};
  if (v6) progs.push_back("ip6tables");

  // 5.-6. Chains and jumps, each jump put back in first position.
  for (auto prog : progs) {
    (void)runner.Run(prog, {"-N", kExitFwd});
    (void)runner.Run(prog, {"-t", "nat", "-N", kExitNat});
    (void)runner.Run(prog, {"-t", "mangle", "-N", kExitMangle});
  }
  for (auto prog : progs) {
    (void)runner.Run(prog, {"-D", "FORWARD", "-j", kExitFwd});
    if (auto st = ipt(prog, {"-I", "FORWARD", "1", "-j", kExitFwd}); !st) return base::Fail(st.error());
    (void)runner.Run(prog, {"-t", "nat", "-D", "POSTROUTING", "-j", kExitNat});
    if (auto st = ipt(prog, {"-t", "nat", "-I", "POSTROUTING", "1", "-j", kExitNat}); !st)
      return base::Fail(st.error());
    (void)runner.Run(prog, {"-t", "mangle", "-D", "FORWARD", "-j", kExitMangle});
    if (auto st = ipt(prog, {"-t", "mangle", "-I", "FORWARD", "1", "-j", kExitMangle}); !st) {
      return base::Fail(st.error());
    }
  }

  // 7. Digest.
  const uint64_t digest = exitDigest(spec.OverlayCIDR4, spec.OverlayCIDR6, spec.TunIface, *egress);
  if (lastDigest != 0 && lastDigest == digest) return lastResult;

  // 8. Flush (or remove the IPv6 setup when IPv6 is off).
  for (auto prog : progs) {
    if (auto st = ipt(prog, {"-F", kExitFwd}); !st) return base::Fail(st.error());
    if (auto st = ipt(prog, {"-t", "nat", "-F", kExitNat}); !st) return base::Fail(st.error());
    if (auto st = ipt(prog, {"-t", "mangle", "-F", kExitMangle}); !st) return base::Fail(st.error());
  }
  if (!v6) tearDownV6();

  // 9.-10. Rules. The forward chain accepts any overlay source to any
  // destination; link-local destinations (a cloud metadata address, say)
  // stay out of reach of mesh peers.
  struct family {
    std::string_view prog;
    std::string overlay;
    std::string linkLocal;
    std::string_view tag;
  };
  std::vector<family> fams = {{"iptables", spec.OverlayCIDR4, "169.254.0.0/16", "v4"}};
  if (v6) fams.push_back({"ip6tables", spec.OverlayCIDR6, "fe80::/10", "v6"});
  for (const auto& f : fams) {
    const std::vector<std::vector<std::string>> rows = {
        {"-A", kExitFwd, "-i", spec.TunIface, "-d", f.linkLocal, "-j", "DROP"},
        {"-A", kExitFwd, "-i", spec.TunIface, "-s", f.overlay, "-j", "ACCEPT"},
        {"-A", kExitFwd, "-o", spec.TunIface, "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
        {"-t", "nat", "-A", kExitNat, "-s", f.overlay, "-o", *egress, "-j", "MASQUERADE"},
    };
    for (const auto& args : rows) {
      if (auto st = ipt(f.prog, args); !st) return base::Fail(st.error());
    }
    if (auto st = ipt(f.prog, {"-t", "mangle", "-A", kExitMangle, "-p", "tcp", "--tcp-flags", "SYN,RST", "SYN", "-j",
                               "TCPMSS", "--clamp-mss-to-pmtu"});
        !st) {
      base::LogWarnf("forward(exit): {} TCPMSS clamp unavailable, continuing without MSS clamp: {}", f.tag, st.error());
    }
  }

  // 11. Drop-in.
  if (!forwardDropInPath.empty()) {
    if (auto st = writeForwardingDropIn(v6); !st) {
      base::LogWarnf("forward(exit): persist forwarding drop-in failed (forwarding still enabled at runtime): {}",
                     st.error());
    }
  }

  // 12.
  lastDigest = digest;
  lastResult = ExitResult{*egress, v6};
  return lastResult;
}

base::Status exitLinuxManager::Disable() {
  tearDown("iptables");
  tearDownV6();
  // Forwarding and reverse-path filtering go back to what they were before
  // this host served as an exit (forwarding stays while the subnet router
  // needs it).
  sysctls->Release("exit");
  if (!forwardDropInPath.empty()) {
    if (auto st = removeForwardingDropIn(); !st)
      base::LogWarnf("forward(exit): remove forwarding drop-in failed: {}", st.error());
  }
  lastDigest = 0;
  lastResult = {};
  return base::Ok();
}

ExitManager::Forwarding exitLinuxManager::ForwardingEnabled() {
  auto r = runner.Run("cat", {"/proc/sys/net/ipv4/ip_forward"});
  if (!r.ok()) return {false, false};
  return {base::TrimSpace(r.output) == "1", true};
}

namespace {

std::shared_ptr<SysctlLedger> processSysctls() {
  static const auto ledger = std::make_shared<SysctlLedger>(base::DefaultRunner());
  return ledger;
}

}  // namespace

void UseSysctlRecord(std::string path) { processSysctls()->UseRecord(std::move(path)); }

std::shared_ptr<Manager> NewManager() {
  return std::make_shared<linuxManager>(base::DefaultRunner(), processSysctls());
}

std::shared_ptr<ExitManager> NewExitManager() {
  return std::make_shared<exitLinuxManager>(
      base::DefaultRunner(), ::geteuid() == 0 ? std::string(kForwardDropInPath) : std::string(), processSysctls());
}

}  // namespace kavri::forward
