// Interface self-configuration: with selfConfigure on, the agent gives its
// tunnel interface the device's overlay addresses, brings the link up and
// routes the overlay networks into it, all through the route manager, and
// keeps a ledger of exactly what it put there. The ledger drives the kernel
// read-back at bring-up, the repair pass, the overlay address swap and the
// removal at tear-down.
//
// Every operation here runs with the data-path lock held (taken by the
// caller, or by ReconcileInterfaceNow and reconfigureSelfAddress
// themselves); mu is held only to read and write the ledger, never while a
// command runs.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/metrics.h"
#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"
#include "internal/netx/addr.h"

namespace kavri::agent {

namespace {

// Bounds the wait for the data-path lock, not the work after it: ReconcileInterfaceNow gives up
// with a "busy" error once this time has passed without the lock.
constexpr base::Duration kRepairLockWait = std::chrono::seconds(3);
constexpr base::Duration kSwapLockWait = std::chrono::seconds(3);
// Stands in when datapath.vipSwapBudget is zero or negative; see reconfigureSelfAddress.
constexpr base::Duration kDefaultSwapBudget = std::chrono::seconds(3);

bool isV6(const std::string& addr) { return addr.find(':') != std::string::npos; }

// The deadline has passed: set, and now is not before it.
bool outOfReconcileBudget(base::SteadyTime deadline) {
  // With kUnsetTime the budget never runs out, which is how ReconcileInterfaceNow runs a full
  // pass. The test is made before a command starts; it does not interrupt one that is already
  // running.
  return !base::IsUnset(deadline) && !base::RealClock().Before(deadline);
}

// Three states, because a failed probe must not read as "route missing": an empty optional means
// nobody could tell.
std::string truthText(std::optional<bool> truth) {
  if (!truth) return "unknown(探测失败)";
  return *truth ? "true" : "false";
}

// Each repair pass reaches this exactly once, whichever way it ends, so the sum over all results
// equals the number of passes.
void countReconcile(std::string_view result) { agentMetrics().datapathReconcile.WithLabelValues(result).Inc(); }

}  // namespace

// ---- ledger ----

void Agent::noteConfiguredAddr(const std::string& iface, const std::string& addr) {
  // Call only after AssignIP succeeded, and without holding mu. Entries keep their prefix length,
  // since RemoveIP and HasIP are later given the same string.
  std::lock_guard lk(mu);
  datapath.configuredIface = iface;
  datapath.configuredAddrs.push_back(addr);
}

void Agent::noteConfiguredRoute(const std::string& route) {
  std::lock_guard lk(mu);
  datapath.configuredRoute = route;
}

void Agent::noteConfiguredRouteV6(const std::string& route) {
  std::lock_guard lk(mu);
  datapath.configuredRouteV6 = route;
}

// ---- bring-up and tear-down ----

base::Status Agent::configureInterface() {
  std::shared_ptr<route::Manager> rm;
  std::shared_ptr<wg::Tunnel> t;
  std::string iface, vip, vip6;
  bool self, force;
  {
    std::lock_guard lk(mu);
    rm = datapath.routeMgr;
    iface = datapath.tunIface;
    vip = session.device.VirtualIP;
    self = datapath.selfConfigure;
    // Copied only to check that the tunnel exists; the commands below go by interface name.
    t = tun;
    vip6 = session.device.VirtualIPv6.value_or("");
    force = datapath.forceStart;
  }
  // Tested before selfConfigure, so calling this without a tunnel is an error even when
  // self-configuration is off.
  if (!t) return base::Failf("configureInterface: a.tun 为 nil(必须在 tun.Start() 之后调用)");
  if (!self || !rm) return base::Ok();
  // Returning Ok here would report a working data path although nothing had been installed, so a
  // missing name or address is an error.
  if (iface.empty() || vip.empty()) {
    return base::Failf("configureInterface: 该配却配不了(iface={} vip={}):拒绝静默 no-op", base::Quote(iface),
                       base::Quote(vip));
  }
  const std::string network = overlayCIDROrDefault();
  // A check that could not run does not block bring-up. A collision that was found does, unless
  // forceStart is set, in which case it is only logged.
  if (auto coll = rm->CheckOverlayCollision(network); !coll) {
    base::LogWarnf("agent: overlay collision check failed (continuing): {}", coll.error());
  } else if (!coll->empty()) {
    if (!force) {
      return base::Failf(
          "overlay CIDR {} collides with existing route {}; pick a different COORD_OVERLAY_CIDR or pass --force",
          network, base::Quote(*coll));
    }
    base::LogWarnf("agent: WARNING overlay CIDR {} collides with {}; proceeding (--force)", network,
                   base::Quote(*coll));
  }
  {
    // The ledger is emptied only after the checks above, so an early refusal leaves the old one
    // untouched. Without this step noteConfiguredAddr would append to the addresses of an earlier
    // bring-up.
    std::lock_guard lk(mu);
    datapath.configuredIface.clear();
    datapath.configuredAddrs.clear();
    datapath.configuredRoute.clear();
    datapath.configuredRouteV6.clear();
  }
  std::vector<std::string> assigned;
  const std::string addr4 = vip + "/32";
  // The IPv4 address is mandatory. Each success goes into the ledger at once, so if LinkUp or the
  // route step fails later, teardownInterface still knows which addresses to take off.
  if (auto st = rm->AssignIP(iface, addr4); !st) {
    return base::Fail(base::Wrapf(st.error(), "assign {} on {}", addr4, iface));
  }
  noteConfiguredAddr(iface, addr4);
  assigned.push_back(addr4);
  if (!vip6.empty()) {
    const std::string addr6 = vip6 + "/128";
    if (auto st = rm->AssignIP(iface, addr6); !st) {
      base::LogWarnf("agent: assign v6 {} failed (skipping v6 overlay route): {}", addr6, st.error());
      // An empty vip6 also switches off the v6 route step further down: no v6 route is installed
      // without a v6 source address.
      vip6.clear();
    } else {
      noteConfiguredAddr(iface, addr6);
      assigned.push_back(addr6);
    }
  }
  // Must come before the routes: Linux, for one, refuses a route through a device that is down.
  if (auto st = rm->LinkUp(iface); !st) return base::Fail(base::Wrapf(st.error(), "link up {}", iface));
  if (auto st = rm->AddDeviceRoute(network, iface); !st) {
    return base::Fail(base::Wrapf(st.error(), "add overlay route {} dev {}", network, iface));
  }
  noteConfiguredRoute(network);
  std::string route6;
  if (!vip6.empty()) {
    const std::string prefix6 = overlayV6PrefixOrDefault();
    // A failure here leaves route6 and the ledger field empty, so the read-back, the repair pass
    // and the tear-down do not expect a v6 route.
    if (auto st = rm->AddDeviceRoute(prefix6, iface); !st) {
      base::LogWarnf("agent: add v6 overlay route {} failed (continuing, mesh v6 may not work): {}", prefix6,
                     st.error());
    } else {
      noteConfiguredRouteV6(prefix6);
      route6 = prefix6;
    }
  }
  base::Logf("agent: self-configured {}: {} + route {} (v6 route {})", iface, base::V(assigned), network,
             base::Quote(route6));
  return base::Ok();
}

// Asks the kernel whether what the ledger claims is really there, so it belongs after
// configureInterface. A definite "no" for the IPv4 route or address fails the bring-up; a probe
// that itself failed, and anything about v6, only logs a warning.
base::Status Agent::verifyDatapathReadback() {
  std::shared_ptr<route::Manager> rm;
  std::string iface, route4, route6;
  std::vector<std::string> addrs;
  bool self;
  {
    std::lock_guard lk(mu);
    rm = datapath.routeMgr;
    iface = datapath.configuredIface;
    route4 = datapath.configuredRoute;
    route6 = datapath.configuredRouteV6;
    self = datapath.selfConfigure;
    addrs = datapath.configuredAddrs;
  }
  // An empty interface or IPv4 route means configureInterface installed nothing or did not finish,
  // so there is nothing to compare.
  if (!self || !rm || iface.empty() || route4.empty()) return base::Ok();
  if (auto has = rm->HasDeviceRoute(route4, iface); !has) {
    base::LogWarnf("agent: WARNING overlay 路由回读失败(无法判断,继续 up):route {} dev {}: {}", route4, iface,
                   has.error());
  } else if (!*has) {
    return base::Failf("overlay route {} 不在 {} 上(内核回读):路由没装上,或被别的接口占着", route4, iface);
  }
  for (const auto& addr : addrs) {
    auto has = rm->HasIP(iface, addr);
    if (!has) {
      base::LogWarnf("agent: WARNING 地址回读失败(无法判断,继续 up):{} on {}: {}", addr, iface, has.error());
      continue;
    }
    if (*has) continue;
    if (!isV6(addr)) {
      return base::Failf(
          "VIP {} 不在 {} 上(内核回读):地址没装上,或还挂在另一个(并发 Up/re-exec 留下的)接口上 —— "
          "隧道会没有源地址,mesh 全不通",
          addr, iface);
    }
    base::LogWarnf("agent: WARNING v6 地址 {} 不在 {} 上(内核回读):mesh v6 可能不通(best-effort,不阻断 up)", addr,
                   iface);
  }
  if (!route6.empty()) {
    if (auto has = rm->HasDeviceRoute(route6, iface); !has) {
      base::LogWarnf("agent: WARNING v6 overlay 路由回读失败(继续):route {} dev {}: {}", route6, iface, has.error());
    } else if (!*has) {
      base::LogWarnf("agent: WARNING v6 overlay 路由 {} 不在 {} 上(内核回读):mesh v6 可能不通(best-effort,不阻断 up)",
                     route6, iface);
    }
  }
  return base::Ok();
}

// Clears overlay routes left on other interfaces before bring-up. It is best effort: a failure is
// logged and the caller is not told.
void Agent::healStaleOverlayRoutes() {
  std::shared_ptr<route::Manager> rm;
  std::string configured, prefix6;
  std::vector<std::string> keep;
  bool self;
  {
    std::lock_guard lk(mu);
    rm = datapath.routeMgr;
    configured = datapath.configuredIface;
    self = datapath.selfConfigure;
    prefix6 = datapath.overlayV6Prefix;
    // Interfaces whose routes must survive. Empty names are dropped and duplicates merged: if both
    // fields hold "tun0", the list holds it once.
    for (const auto& name : {datapath.tunIface, datapath.configuredIface}) {
      if (!name.empty() && std::find(keep.begin(), keep.end(), name) == keep.end()) keep.push_back(name);
    }
  }
  if (!self || !rm) return;
  // A filled ledger means this process installed the overlay routes itself, so they are live and
  // not leftovers.
  if (!configured.empty()) {
    base::Logf("agent: 跳过 stale-route heal:本进程已持有配好的接口 {}(overlay 路由不是「前任残留」)", configured);
    return;
  }
  std::vector<std::string> networks{overlayCIDROrDefault()};
  // Takes the prefix as stored, with no default: while it is empty, only the IPv4 network is
  // cleaned.
  if (!prefix6.empty()) networks.push_back(prefix6);
  auto removed = rm->RemoveStaleOverlayRoutes(networks, keep);
  if (!removed) {
    base::LogWarnf("agent: stale-route heal failed (continuing): {}", removed.error());
  } else if (!removed->empty()) {
    base::Logf("agent: healed {} stale overlay route(s) before bringup: {}", removed->size(), base::V(*removed));
  }
}

void Agent::teardownInterface() {
  std::shared_ptr<route::Manager> rm;
  std::string iface, route4, route6;
  std::vector<std::string> addrs;
  {
    std::lock_guard lk(mu);
    rm = datapath.routeMgr;
    // The ledger is taken and emptied in one step under mu, so a second call finds no interface
    // and returns without removing anything twice.
    iface = std::exchange(datapath.configuredIface, {});
    addrs = std::exchange(datapath.configuredAddrs, {});
    route4 = std::exchange(datapath.configuredRoute, {});
    route6 = std::exchange(datapath.configuredRouteV6, {});
  }
  if (!rm || iface.empty()) return;
  // Results are ignored on purpose: the interface or its routes may already be gone, and one
  // failed removal must not stop the next.
  if (!route4.empty()) (void)rm->RemoveDeviceRoute(route4, iface);
  if (!route6.empty()) (void)rm->RemoveDeviceRoute(route6, iface);
  for (const auto& addr : addrs) (void)rm->RemoveIP(iface, addr);
  base::Logf("agent: tore down self-config on {}", iface);
}

// ---- repair pass ----

Agent::reconcileOutcome Agent::abandonRound(bool repaired, const std::string& step) {
  // Counts the round as failed and hands back the repaired flag, so the caller still learns that
  // something was installed before time ran out.
  countReconcile("failed");
  return {"failed", repaired,
          base::Errorf("reconcileInterface: 本轮预算耗尽(发起新命令的截止点已过),在【发起 {}】之前放弃本轮 —— "
                       "绝不持着数据面锁继续磨(Down()/Up() 还等着它);下一轮 tick 再来",
                       step)};
}

// Answers whether the IPv4 overlay route is in place at the end of a pass: true, false, or empty
// for "cannot tell".
std::optional<bool> Agent::probeOverlayRouteTruth(route::Manager& rm, const std::string& iface,
                                                  const std::string& route, bool repaired, base::SteadyTime deadline) {
  if (route.empty()) return std::nullopt;
  // No second probe is needed: the caller gets this far with a non-empty route and no repair only
  // if HasDeviceRoute has just found the route there.
  if (!repaired) return true;
  if (outOfReconcileBudget(deadline)) {
    base::Logf("agent: 对账:本轮预算耗尽,跳过修复后的回读(overlayRouteOK 报「无法判断」,下一轮再确认)");
    return std::nullopt;
  }
  auto has = rm.HasDeviceRoute(route, iface);
  if (!has) {
    base::LogWarnf("agent: 对账:修复后回读失败(无法判断):route {} dev {}: {}", route, iface, has.error());
    return std::nullopt;
  }
  return *has;
}

void Agent::noteDatapathReconcile(std::optional<bool> truth, bool repaired) {
  // Reached only by passes that got through all mandatory steps; one that fails earlier leaves
  // overlayRouteOK unset.
  std::lock_guard lk(mu);
  datapath.overlayRouteOK = truth;
  if (repaired) {
    ++datapath.datapathRepairs;
    datapath.lastRepairAt = base::Time::Now().UTC();
  }
}

// One repair pass over the ledger: addresses, link, IPv4 route, v6 route. Each address or route is
// probed first and installed only if the probe says it is missing. The caller must hold the
// data-path lock. A pass that stops early keeps what it has installed, and the next one resumes by
// probing again.
Agent::reconcileOutcome Agent::reconcileInterfaceWithin(base::SteadyTime deadline) {
  std::shared_ptr<route::Manager> rm;
  std::string tunName, iface, route4, route6;
  std::vector<std::string> addrs;
  bool self;
  {
    std::lock_guard lk(mu);
    rm = datapath.routeMgr;
    tunName = datapath.tunIface;
    iface = datapath.configuredIface;
    addrs = datapath.configuredAddrs;
    self = datapath.selfConfigure;
    route4 = datapath.configuredRoute;
    route6 = datapath.configuredRouteV6;
  }
  if (!self || !rm || iface.empty()) {
    countReconcile("skipped");
    return {"skipped", false, {}};
  }
  {
    // Forgets the last verdict before any probe, so a pass that fails halfway shows "unknown"
    // rather than an outdated "true".
    std::lock_guard lk(mu);
    datapath.overlayRouteOK.reset();
  }
  auto fail = [](bool repaired, base::Error err) -> reconcileOutcome {
    countReconcile("failed");
    return {"failed", repaired, std::move(err)};
  };
  // The ledger describes another interface than the current tunnel, so repairing from it would put
  // addresses and routes in the wrong place.
  if (!tunName.empty() && tunName != iface) {
    return fail(false, base::Errorf("reconcileInterface: 簿记不自洽(当前隧道是 {},而账本记的是 {})——"
                                    "拒绝往一个不是当前隧道的接口上装数据面",
                                    tunName, iface));
  }
  bool repaired = false;
  for (const auto& addr : addrs) {
    const bool v6 = isV6(addr);
    if (outOfReconcileBudget(deadline)) return abandonRound(repaired, "HasIP(" + addr + ")");
    auto has = rm->HasIP(iface, addr);
    // A failed probe is not a missing address. Installing on a guess is avoided: IPv4 ends the
    // pass, v6 moves on to the next entry.
    if (!has) {
      if (!v6) {
        return fail(repaired, base::Error::WithCause(
                                  fmt::format("reconcileInterface: 地址 {} 探测失败(无法判断,本次跳过,不重装):{}", addr,
                                              has.error().text()),
                                  has.error()));
      }
      base::LogWarnf("agent: 对账:v6 地址 {} 探测失败(无法判断,跳过 v6):{}", addr, has.error());
      continue;
    }
    if (*has) continue;
    // Checked again because the probe itself may have used up the time.
    if (outOfReconcileBudget(deadline)) return abandonRound(repaired, "AssignIP(" + addr + ")");
    if (auto st = rm->AssignIP(iface, addr); !st) {
      if (!v6) {
        return fail(repaired, base::Wrapf(st.error(), "reconcileInterface: 补装地址 {} on {}", addr, iface));
      }
      base::LogWarnf("agent: 对账:v6 地址 {} 补装失败(best-effort,继续):{}", addr, st.error());
      continue;
    }
    base::Logf("agent: 对账:地址 {} 不在 {} 上,已补装", addr, iface);
    repaired = true;
  }
  // Run in every pass without a probe, and therefore not counted as a repair.
  if (outOfReconcileBudget(deadline)) return abandonRound(repaired, "LinkUp(" + iface + ")");
  if (auto st = rm->LinkUp(iface); !st) {
    return fail(repaired, base::Wrapf(st.error(), "reconcileInterface: link up {}", iface));
  }
  // The route comes after the addresses and the link, the same order as in configureInterface.
  if (!route4.empty()) {
    if (outOfReconcileBudget(deadline)) return abandonRound(repaired, "HasDeviceRoute(" + route4 + ")");
    auto has = rm->HasDeviceRoute(route4, iface);
    if (!has) {
      return fail(repaired, base::Error::WithCause(
                                fmt::format("reconcileInterface: overlay 路由 {} 探测失败(无法判断,本次跳过,不重装):{}",
                                            route4, has.error().text()),
                                has.error()));
    }
    if (!*has) {
      if (outOfReconcileBudget(deadline)) return abandonRound(repaired, "AddDeviceRoute(" + route4 + ")");
      if (auto st = rm->AddDeviceRoute(route4, iface); !st) {
        return fail(repaired,
                    base::Wrapf(st.error(), "reconcileInterface: 补装 overlay 路由 {} dev {}", route4, iface));
      }
      base::Logf("agent: 对账:overlay 路由 {} 不在 {} 上,已补装", route4, iface);
      repaired = true;
    }
  }
  // Out of time here only skips v6 instead of abandoning the round, since the mandatory IPv4 part
  // is already done.
  if (!route6.empty() && !outOfReconcileBudget(deadline)) {
    auto has = rm->HasDeviceRoute(route6, iface);
    if (!has) {
      base::LogWarnf("agent: 对账:v6 overlay 路由 {} 探测失败(无法判断,跳过 v6):{}", route6, has.error());
    } else if (!*has) {
      if (outOfReconcileBudget(deadline)) {
        base::Logf("agent: 对账:本轮预算耗尽,v6 overlay 路由 {} 留给下一轮", route6);
      } else if (auto st = rm->AddDeviceRoute(route6, iface); !st) {
        base::LogWarnf("agent: 对账:v6 overlay 路由 {} 补装失败(best-effort,继续,mesh v6 可能不通):{}", route6,
                       st.error());
      } else {
        base::Logf("agent: 对账:v6 overlay 路由 {} 不在 {} 上,已补装", route6, iface);
        repaired = true;
      }
    }
  }
  // Read back after a repair, because a successful AddDeviceRoute does not prove that the route
  // ended up on this interface.
  std::optional<bool> truth = probeOverlayRouteTruth(*rm, iface, route4, repaired, deadline);
  noteDatapathReconcile(truth, repaired);
  if (!repaired) {
    countReconcile("healthy");
    return {"healthy", false, {}};
  }
  base::LogWarnf(
      "agent: ⚠️ 数据面对账【修复了】{}:VIP/路由本来是缺的(被别的东西删掉了?系统网络重置 / 另一个 VPN 刷表 / "
      "睡眠唤醒 / 手滑 route delete)。路由={} v6路由={} 地址={};修复后回读 overlayRouteOK={}",
      iface, route4, route6, base::V(addrs), truthText(truth));
  // A repair that did not land still counts once, as a repair.
  countReconcile("repaired");
  // Matches a definite "no" only. An empty truth, from a failed or skipped read-back, falls
  // through and is reported as "repaired"; testing !truth would match the wrong case.
  if (truth == std::optional<bool>(false)) {
    return {
        "failed", true,
        base::Errorf("reconcileInterface: 补装了 overlay 路由 {},但回读显示它【仍然】不在 {} 上"
                     "(多半是被另一个接口占着:残留的 ifscoped clone / 另一个 VPN 客户端)——修复没有落地,需要人工介入",
                     route4, iface)};
  }
  return {"repaired", true, {}};
}

base::Status Agent::ReconcileInterfaceNow(const base::Context& ctx) {
  {
    // A cheap first look that avoids waiting for the lock when the agent is not up. It is repeated
    // once the lock is held, as the state can change during the wait.
    std::lock_guard lk(mu);
    if (lifecycle.state != agent::State::kUp) {
      return base::Failf("repair_datapath: agent not up(数据面对账只在 up 态有意义;先把它连上)");
    }
  }
  if (!acquireDatapath(ctx, kRepairLockWait)) {
    return base::Failf(
        "repair_datapath: datapath busy({} 内没拿到数据面锁 —— 要么正有一个 up/down 在跑(它自己就会重建数据面),"
        "要么这条隧道已经 wedged(#210,需重启进程)。过几秒再试一次)",
        base::V(kRepairLockWait));
  }
  // Created only once the lock is won, so the returns below give it up again while the busy return
  // above has nothing to release.
  datapathRelease release{this};
  {
    std::lock_guard lk(mu);
    if (lifecycle.state != agent::State::kUp) return base::Failf("repair_datapath: agent not up(等锁期间它被断开了)");
  }
  // No deadline: a repair asked for by hand runs to its end instead of being put off to a later
  // round.
  auto r = reconcileInterfaceWithin(base::kUnsetTime);
  if (!r.err.ok()) return base::Fail(r.err);
  // Turned into an error, since Ok would tell the user the data path was checked when no probe was
  // made.
  if (r.outcome == "skipped") {
    base::Logf("agent: 数据面对账:【跳过 —— 没有对账】(未启用自配 / 无 route manager / 无接口簿记)");
    return base::Failf(
        "repair_datapath: 跳过,没有对账 —— 这台机器没有可对的账本(--self-configure 关着 = 数据面由外部脚本配的,"
        "或本进程还没配过接口)。这【不是】「一切正常」:一次探测都没做过。这个按钮对它无效");
  }
  if (r.outcome == "repaired") return base::Ok();
  base::Logf("agent: 数据面对账:一切正常(VIP + overlay 路由都在,已【真的探测过】),无需修复");
  return base::Ok();
}

// ---- overlay address swap ----

base::Status Agent::reconfigureSelfAddress(const std::string& oldV4, const std::string& oldV6) {
  // Moves the interface from the old overlay addresses to those now in session.device. The caller
  // passes the old ones because the session already holds the new. The caller must not hold the
  // data-path lock or mu, as both are taken here.
  std::shared_ptr<route::Manager> rm;
  std::string iface;
  base::Duration budget;
  bool self;
  {
    std::lock_guard lk(mu);
    rm = datapath.routeMgr;
    iface = datapath.configuredIface;
    budget = datapath.vipSwapBudget;
    self = datapath.selfConfigure;
  }
  if (!self || !rm || iface.empty()) return base::Ok();
  if (!acquireDatapath(base::Context::Background(), kSwapLockWait)) {
    return base::Failf(
        "self VIP 热换:{} 内没拿到数据面锁(有 up/down/对账在跑,或隧道已 wedged #210)——一个字节都没动,"
        "下一次 peer sync 会重试",
        base::V(kSwapLockWait));
  }
  datapathRelease release{this};
  std::string newV4, newV6;
  std::vector<std::string> ledger;
  {
    // The first snapshot may be stale after the wait, so shutdown, state and interface are checked
    // again. The new addresses are read only now, which gives the latest ones if they changed
    // again meanwhile.
    std::lock_guard lk(mu);
    if (lifecycle.shuttingDown.load()) {
      return base::Failf("self VIP 热换:进程正在停服,放弃(绝不在拆除中的数据面上装地址)");
    }
    if (lifecycle.state != agent::State::kUp) {
      return base::Failf("self VIP 热换:等锁期间 agent 离开了 up 态(state={})——一个字节都没动",
                         String(lifecycle.state));
    }
    if (datapath.configuredIface != iface) {
      return base::Failf("self VIP 热换:等锁期间接口簿记变了({} → {})——拒绝往一个不是当前隧道的接口上装地址",
                         base::Quote(iface), base::Quote(datapath.configuredIface));
    }
    newV4 = session.device.VirtualIP;
    newV6 = session.device.VirtualIPv6.value_or("");
    // The ledger must always hold this device's IPv4 address: a new one
    // that is missing or not IPv4 is refused before anything changes.
    auto parsed = netx::Addr::Parse(newV4);
    if (newV4.empty() || !parsed || !parsed->Is4()) {
      return base::Failf("self VIP 热换:新 VIP {} 不是 IPv4 地址 —— 一个字节都没动", base::Quote(newV4));
    }
    ledger.push_back(newV4 + "/32");
    if (!newV6.empty()) ledger.push_back(newV6 + "/128");
    // The ledger switches before any command runs. If a later step fails or is skipped, the repair
    // pass finds the new address missing and installs it; with the old ledger it would bring the
    // old address back.
    datapath.configuredAddrs = ledger;
  }
  if (budget <= base::Duration::zero()) budget = kDefaultSwapBudget;
  // The clock starts after the lock is won, so time spent waiting does not shorten the budget.
  const base::SteadyTime deadline = base::RealClock().Now() + budget;
  bool exhausted = false;
  // Checks the budget before a step; once it ran out, that step and every
  // later one are skipped.
  auto inBudget = [&]() {
    // Once exhausted, the answer stays false and the warning below is logged a single time.
    if (exhausted) return false;
    if (!outOfReconcileBudget(deadline)) return true;
    exhausted = true;
    base::LogWarnf(
        "agent: ⚠️ self VIP 热换:整轮预算 {} 耗尽,放弃剩余地址操作 —— 绝不持着数据面锁继续磨(并发的 Down / re-exec "
        "gracefulDown 还等着它,拖过 dpAcquireDown={} 会把它饿死);账本已先行换成新地址,下一轮对账 "
        "tick(≤{})会把没装上的补回来",
        base::V(budget), base::V(kDownLockWait), base::V(kDefaultReconcileTick));
    return false;
  };
  // Only an address that really changed is removed. If just the v6 address is new, oldV4 equals
  // newV4 and the IPv4 address stays on the interface. The budget test stands last, so it is not
  // consulted for a step that is not needed.
  if (!oldV4.empty() && oldV4 != newV4 && inBudget()) (void)rm->RemoveIP(iface, oldV4 + "/32");
  if (!oldV6.empty() && oldV6 != newV6 && inBudget()) (void)rm->RemoveIP(iface, oldV6 + "/128");
  if (inBudget()) {
    // Failure is logged and not returned: the ledger already lists the address as wanted, which
    // leaves it to the repair pass.
    if (auto st = rm->AssignIP(iface, newV4 + "/32"); !st) {
      base::LogWarnf("agent: ⚠️ self VIP 热换:装新 VIP {} 失败(账本已记为待装,对账循环会在下一轮补上):{}", newV4,
                     st.error());
    }
  }
  if (!newV6.empty() && inBudget()) {
    if (auto st = rm->AssignIP(iface, newV6 + "/128"); !st) {
      base::LogWarnf("agent: ⚠️ self VIP 热换:装新 v6 VIP {} 失败(best-effort,对账循环下一轮补):{}", newV6, st.error());
    }
  }
  base::Logf("agent: self VIP changed {} -> {}, reconfigured {}(账本已换成 {})", oldV4, newV4, iface, base::V(ledger));
  // Ok means the ledger now holds the new addresses, not that every command succeeded.
  return base::Ok();
}

}  // namespace kavri::agent
