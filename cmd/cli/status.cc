// kavri status and kavri peers.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/cli/autostart.h"
#include "cmd/cli/client.h"
#include "internal/base/duration.h"
#include "internal/base/tabwriter.h"

namespace kavri::cli {
namespace {

// Prints the agent's state as text for two commands, status and peers. Both read replies from the
// local API, shape the values with the small formatting helpers here and write to the client's
// out. The first turns a single status reply into labelled lines, with a second request only to
// name an active exit node. The second reads the status just for the relay server's name, then
// fetches the peer rows and lays them out as a table. Reply strings go through Shown before they
// are printed.
const char* YesNo(bool b) { return b ? "yes" : "no"; }
const char* OnOff(bool b) { return b ? "on" : "off"; }

// Applies Shown to each item itself, so callers pass raw reply strings. An empty list gives an
// empty string.
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.append(sep);
    out.append(Shown(items[i]));
  }
  return out;
}

// A row of GET /v0/peers.
using peerRow = localapi::peerOut;

// A handshake older than this marks the peer's path stale.
constexpr base::Duration kStaleAfter = std::chrono::seconds(180);

// A clock set on the client wins over the system clock, so every age and remaining time here
// follows it.
base::Time Now(const client& c) { return c.now ? c.now() : base::Time::Now(); }

}  // namespace

// Units are powers of 1024 with one decimal, and plain bytes stay whole: 1023 gives "1023B", 1536
// gives "1.5K". The unit is picked before rounding, so 1048575 prints as "1024.0K".
std::string humanBytes(uint64_t n) {
  if (n >= (uint64_t{1} << 30)) return fmt::format("{:.1f}G", static_cast<double>(n) / (1 << 30));
  if (n >= (uint64_t{1} << 20)) return fmt::format("{:.1f}M", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return fmt::format("{}B", n);
  return fmt::format("{:.1f}K", static_cast<double>(n) / 1024);
}

// Returns "" for a failed request, a timeout and an unknown ID alike; status then prints the bare
// ID. The three-second limit keeps this optional name from holding up the rest of the output.
std::string client::resolveExitHostname(const base::Context& ctx, const std::string& id) const {
  auto [lookup_ctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(3));
  std::vector<exitNodeListItem> rows;
  base::Status st = getJSON(lookup_ctx, "/v0/exit-nodes", rows);
  cancel();
  if (!st) return "";
  for (const exitNodeListItem& row : rows) {
    if (row.DeviceID == id) return row.Hostname;
  }
  return "";
}

// Only a failed status read makes the command fail. The exit node lookup can fail without changing
// the result.
base::Status client::status(const base::Context& ctx) const {
  base::Result<statusOut> got = getStatus(ctx);
  if (!got) return base::Fail(got.error());
  const statusOut& s = *got;
  if (!s.Version.empty()) Printf(out, "version:    {}\n", Shown(s.Version));
  Printf(out, "logged in:  {}\n", YesNo(s.LoggedIn));
  Printf(out, "VPN up:     {}\n", YesNo(s.VPNUp));
  if (s.TunnelWedged) {
    Printf(out,
           "隧道:       ⚠️ 已判定卡死(wedged;首次卡死于 {} op)——数据面不再更新(peer 表已冻结),需要重启 agent 进程恢复\n",
           s.TunnelWedgedOp.empty() ? "未知" : Shown(s.TunnelWedgedOp));
  }
  if (s.ReexecFailed) {
    Printf(out,
           "re-exec:    ⚠️ 最近一次 re-exec 失败({})——数据面已被 graceful Down 拆掉,agent 正在重启 auto-up "
           "自愈;若长时间不恢复请重启进程\n",
           s.ReexecFailedReason.empty() ? "未知" : Shown(s.ReexecFailedReason));
  }
  if (!s.VirtualIP.empty()) Printf(out, "virtual IP: {}\n", Shown(s.VirtualIP));
  Printf(out, "peers:      {}\n", s.PeerCount);
  Printf(out, "DERP relay: {}\n", s.DerpAvailable ? "available" : "unavailable");
  Printf(out, "ACL:        {}\n", s.ACLApplied ? "applied" : "none");
  if (s.MagicDNSEnabled) {
    Printf(out, "MagicDNS:   enabled (suffix={}; addr={})\n", Shown(s.MagicDNSSuffix), Shown(s.MagicDNSAddr));
  } else {
    Printf(out, "MagicDNS:   off\n");
  }
  if (!s.SubnetRoutesAccepted.empty()) {
    Printf(out, "SubnetRoutes: {}\n", Join(s.SubnetRoutesAccepted, ", "));
  } else {
    Printf(out, "SubnetRoutes: off\n");
  }
  if (!s.ActiveExitNode.empty()) {
    std::string host = resolveExitHostname(ctx, s.ActiveExitNode);
    if (!host.empty()) {
      Printf(out, "exit node:  {} ({})\n", Shown(host), Shown(s.ActiveExitNode));
    } else {
      Printf(out, "exit node:  {}\n", Shown(s.ActiveExitNode));
    }
  }
  Printf(out, "relay-only: {}\n", OnOff(s.ForceRelay));
  Printf(out, "multi-relay: {}\n", OnOff(s.MultiRelay));
  Printf(out, "link-stability: {}\n", OnOff(s.LinkStability));
  Printf(out, "recover-symmetry: {}\n", OnOff(s.RecoverSymmetry));
  Printf(out, "quality-reroute: {}\n", s.QualityRerouteMode.empty() ? "off" : Shown(s.QualityRerouteMode));
  // Order matters: an expired session hides the other two cases, and long-lived hides the date.
  // With none of them set and a zero expiry, no line is printed.
  if (s.SessionExpired) {
    Printf(out, "session:    已过期 — 请运行 `kavri login` 重新登录\n");
  } else if (s.LongLived) {
    Printf(out, "refresh:    长期有效(已禁用过期)\n");
  } else if (!s.RefreshExpiresAt.IsZero()) {
    int64_t left_ns = s.RefreshExpiresAt.UnixNano() - Now(*this).UnixNano();
    // Integer division drops the part day: 36 hours left shows as ~1 days, 23 hours as ~0 days.
    int64_t days = left_ns / std::chrono::nanoseconds(std::chrono::hours(24)).count();
    Printf(out, "refresh:    valid until {} (~{} days)\n", s.RefreshExpiresAt.Format(base::kDateOnly), days);
  }
  if (s.ControlPlaneStandby) Printf(out, "control-plane: standby (read-only)\n");
  Printf(out, "autostart:  {}\n", autostartStatusLine());
  return base::Ok();
}

base::Status client::peers(const base::Context& ctx) const {
  std::string derp_server;
  // A failed status read costs only the relay name, so the table is still printed after a warning.
  // A failure of the peers request below ends the command.
  if (base::Result<statusOut> st = getStatus(ctx); st) {
    derp_server = st->DerpServer;
  } else {
    Printf(out, "warning: 无法获取状态,relay 端点显示降级:{}\n", st.error().text());
  }
  std::vector<peerRow> rows;
  if (base::Status st = getJSON(ctx, "/v0/peers", rows); !st) return st;
  if (rows.empty()) {
    Printf(out, "no peers\n");
    return base::Ok();
  }
  // Read once, so the ages in all rows are measured from the same instant.
  const base::Time now = Now(*this);
  base::TabWriter tw([this](std::string_view text) { return out(text); });
  tw.Write("VIP\tMODE\tINTENT\tENDPOINT\tHANDSHAKE\tRX\tTX\n");
  for (const peerRow& p : rows) {
    std::string mode, endpoint;
    // The relay flag is tested first: a row that also carries an endpoint still shows the relay
    // server, or "(DERP-)" when its name is unknown.
    if (p.Relay) {
      mode = "relay";
      endpoint = derp_server.empty() ? "(DERP-)" : Shown(derp_server);
    } else if (!p.Endpoint.empty()) {
      mode = "direct";
      endpoint = Shown(p.Endpoint);
    } else {
      mode = "-";
      endpoint = "-";
    }
    std::string intent = p.IntentEndpoint.empty() ? "-" : p.IntentEndpoint.starts_with("derp:") ? "relay" : "direct";
    // The star marks a path that differs from the intended one, such as "relay*" when the intent
    // is a direct address. Both endpoints must be present, so a "-" mode never gets a star and the
    // "-" test below stays reliable.
    if (!p.IntentEndpoint.empty() && !p.Endpoint.empty() && p.Relay != (intent == "relay")) mode += "*";
    std::string handshake = "never";
    if (p.LastHandshakeUnix > 0) {
      base::Duration age(now.UnixNano() - base::Time::Unix(p.LastHandshakeUnix).UnixNano());
      handshake = base::FormatDuration(base::Round(age, std::chrono::seconds(1))) + " ago";
      // Compares the unrounded age, and exactly 180 seconds is not yet stale. The suffix follows
      // any star, as in "direct*-stale".
      if (mode != "-" && age > kStaleAfter) mode += "-stale";
    }
    tw.Printf("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", Shown(p.VirtualIP), mode, intent, endpoint, handshake,
              humanBytes(p.RxBytes), humanBytes(p.TxBytes));
  }
  return tw.Flush();
}

}  // namespace kavri::cli
