// kavri subnet-routes ls|accept|accept-all.
#include <string>
#include <vector>

#include "cmd/cli/client.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"

namespace kavri::cli {

// Shows and changes which devices' advertised subnet routes this machine accepts, all through one
// local API route: a read lists the sources, POST replaces the list of accepted devices and DELETE
// goes back to accepting everyone. Listing and accepting both begin with the same fetch. Accepting
// resolves every name against that reply before it sends anything, so one bad name leaves the
// current list as it was.
base::Result<routeSourcesResp> client::fetchRouteSources(const base::Context& ctx) const {
  routeSourcesResp resp;
  if (base::Status st = getJSON(ctx, "/v0/route-sources", resp); !st) return base::Fail(st.error());
  return resp;
}

base::Status client::subnetRoutesLs(const base::Context& ctx) const {
  base::Result<routeSourcesResp> got = fetchRouteSources(ctx);
  if (!got) return base::Fail(got.error());
  const routeSourcesResp& r = *got;
  if (!r.AcceptRoutes) Printf(out, "⚠️  子网路由接收未开启(accept-routes off)—— 下面的名单当前不产生任何效果\n");
  if (r.AcceptAll) {
    Printf(out, "接收范围:全部广播方(未设置名单)\n");
  } else {
    Printf(out, "接收范围:名单内 {} 台\n", r.AcceptPeers.size());
  }
  if (r.Sources.empty()) {
    Printf(out, "(没有设备在广播子网路由)\n");
    return base::Ok();
  }
  Printf(out, "\n");
  for (const routeSourceItem& s : r.Sources) {
    std::string routes;
    for (const std::string& route : s.AdvertisedRoutes) {
      if (!routes.empty()) routes += ",";
      routes += Shown(route);
    }
    // A source with no advertised routes still gets its row, with this placeholder in the last
    // column.
    if (routes.empty()) routes = "(当前无广播)";
    Printf(out, "{} {}  {}  {}  {}\n", s.Accepted ? "✓" : "✗", base::PadRight(Shown(s.Hostname), 30),
           base::PadRight(Shown(s.VirtualIP), 15), base::PadRight(Shown(s.DeviceID), 12), routes);
  }
  if (!r.ExcludedRoutes.empty()) {
    Printf(out, "\n因本机名单被拒绝的路由:\n");
    for (const std::string& route : r.ExcludedRoutes) Printf(out, "  - {}\n", Shown(route));
  }
  return base::Ok();
}

// An exact hostname or device ID wins; ID prefixes are tried only when nothing matched exactly and
// the name is longer than three bytes, so "abcd" can match by prefix but "abc" cannot. Exactly one
// match is required, so two devices sharing a hostname must be told apart by ID. Trimming serves
// only the blank check: surrounding spaces still count in the comparison.
base::Result<routeSourceItem> resolveRouteSource(const std::vector<routeSourceItem>& sources, const std::string& name) {
  if (base::TrimSpace(name).empty()) return base::Failf("设备名不能为空");
  std::vector<const routeSourceItem*> matches;
  for (const routeSourceItem& s : sources) {
    if (s.Hostname == name || s.DeviceID == name) matches.push_back(&s);
  }
  if (matches.empty() && name.size() > 3) {
    for (const routeSourceItem& s : sources) {
      if (s.DeviceID.starts_with(name)) matches.push_back(&s);
    }
  }
  if (matches.size() == 1) return *matches[0];
  if (matches.size() > 1) return base::Failf("{} 匹配到多台设备,请用完整 hostname 或 device ID", base::Quote(name));
  return base::Failf("没有匹配 {} 的广播方(试试 'kavri subnet-routes ls';只有当前在广播、或已在名单里的设备可以指名)",
                     base::Quote(name));
}

base::Status client::subnetRoutesAccept(const base::Context& ctx, const std::vector<std::string>& names) const {
  if (names.empty()) return base::Failf("至少要指定一台设备(要恢复全收用 'kavri subnet-routes accept-all')");
  base::Result<routeSourcesResp> got = fetchRouteSources(ctx);
  if (!got) return base::Fail(got.error());
  std::vector<routeSourceItem> chosen;
  // DeviceIDs starts out holding an empty vector because the loop appends through it; left unset,
  // there would be nothing to append to.
  localapi::routeSourcesSetReq req{std::vector<std::string>{}};
  for (const std::string& name : names) {
    base::Result<routeSourceItem> s = resolveRouteSource(got->Sources, name);
    if (!s) return base::Fail(s.error());
    // The ID has to be copied into the request before the next statement moves the item away.
    req.DeviceIDs->push_back(s->DeviceID);
    chosen.push_back(std::move(*s));
  }
  base::Result<std::string> body = json::Marshal(req);
  if (!body) return base::Fail(body.error());
  if (base::Status st = send(ctx, "POST", "/v0/route-sources", *body); !st) return st;
  Printf(out, "接收范围已设为这 {} 台(整体替换,不是追加):\n", names.size());
  for (const routeSourceItem& s : chosen) {
    Printf(out, "  ✓ {}  {}\n", base::PadRight(Shown(s.Hostname), 30), Shown(s.DeviceID));
  }
  // Relies on the reply fetched before the POST, so it reports the master switch as it stood then.
  if (!got->AcceptRoutes) Printf(out, "⚠️  子网路由接收总开关仍未开启,名单暂不生效\n");
  return base::Ok();
}

base::Status client::subnetRoutesAcceptAll(const base::Context& ctx) const {
  if (base::Status st = send(ctx, "DELETE", "/v0/route-sources", std::nullopt); !st) return st;
  Printf(out, "接收范围已恢复为:全部广播方\n");
  return base::Ok();
}

}  // namespace kavri::cli
