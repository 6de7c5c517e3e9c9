#include "internal/dnsmgr/linux.h"

#include "internal/base/quote.h"
#include "internal/base/text.h"
#include "internal/netx/addr.h"

namespace kavri::dnsmgr {

namespace {

// "WHAT: CAUSE (OUTPUT)" of a failed resolvectl, its output without the
// final line feed: a log record of it is one line.
base::Error resolvectlError(const std::string& what, const base::CommandResult& r) {
  return base::Error::WithCause(
      fmt::format("dnsmgr: resolvectl {}: {} ({})", what, r.err.text(), base::TrimSpace(r.output)), r.err);
}

}  // namespace

base::Result<std::string> detectWGInterfaceLinux(base::CommandRunner& runner) {
  auto r = runner.Run("ip", {"-o", "link", "show"});
  if (!r.ok()) return base::Fail(base::Wrap(r.err, "dnsmgr: ip link"));
  std::string_view out = r.output;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    auto fields = base::Fields(line);
    if (fields.size() < 2) continue;
    std::string_view name = fields[1];
    if (name.ends_with(':')) name.remove_suffix(1);
    if (name == kWGInterface) return std::string(kWGInterface);
  }
  return base::Failf("dnsmgr: WG interface {} not found", base::Quote(kWGInterface));
}

base::Status linuxManager::Set(const std::vector<std::string>& servers) {
  std::lock_guard lk(mu);
  if (servers.empty()) return restoreLocked();
  // A server text goes to resolvectl as an argument of its own: one that is
  // not an address could be read as an option.
  for (const std::string& s : servers) {
    if (!netx::Addr::Parse(s)) return base::Failf("dnsmgr: bad DNS server {}", base::Quote(s));
  }
  auto link = detectWGInterfaceLinux(runner);
  if (!link) return base::Fail(link.error());
  std::vector<std::string> args = {"dns", *link};
  args.insert(args.end(), servers.begin(), servers.end());
  if (auto r = runner.Run("resolvectl", args); !r.ok()) {
    return base::Fail(resolvectlError("dns " + *link, r));
  }
  if (auto r = runner.Run("resolvectl", {"domain", *link, "~."}); !r.ok()) {
    return base::Fail(resolvectlError("domain " + *link + " ~.", r));
  }
  iface = *link;
  return base::Ok();
}

base::Status linuxManager::Restore() {
  std::lock_guard lk(mu);
  return restoreLocked();
}

base::Status linuxManager::restoreLocked() {
  if (iface.empty()) return base::Ok();
  auto r = runner.Run("resolvectl", {"revert", iface});
  if (!r.ok() && r.output.find("not found") == std::string::npos) {
    return base::Fail(resolvectlError("revert " + iface, r));
  }
  iface.clear();
  return base::Ok();
}

std::shared_ptr<DNSManager> NewLinuxManager(base::CommandRunner& runner) {
  return std::make_shared<linuxManager>(runner);
}

}  // namespace kavri::dnsmgr
