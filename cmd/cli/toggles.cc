// The runtime toggle commands: relay-only, multi-relay, link-stability,
// recover-symmetry, longlived (on|off|status) and quality-reroute.
#include <string>
#include <vector>

#include "cmd/cli/client.h"
#include "internal/base/quote.h"

namespace kavri::cli {

// What differs between the on/off toggles.
struct client::toggleSpec {
  std::string_view word;   // command word, also the label of its lines
  std::string_view route;  // POST route
  bool statusOut::*field;  // current value in the status reply
  // longlived: no argument means status, its own status texts, and a
  // refused change reports the agent's message.
  bool longlived = false;
  // Extra line after a successful change that the agent could not apply
  // at once ("" for none). The agent applies such a change to the running
  // tunnel when the tunnel is up and keeps it for the next bring-up
  // otherwise, so the status read after the change tells which it was.
  std::string_view until_next_up;
};

base::Status client::onOffToggle(const base::Context& ctx, const toggleSpec& spec,
                                 const std::vector<std::string>& args) const {
  std::string arg;
  if (!args.empty()) {
    arg = args[0];
  } else if (spec.longlived) {
    arg = "status";
  } else {
    return base::Failf("用法: kavri {} on|off|status", spec.word);
  }
  if (arg == "status") {
    base::Result<statusOut> st = getStatus(ctx);
    if (!st) return base::Fail(st.error());
    const bool on = (*st).*spec.field;
    if (spec.longlived) {
      Printf(out, "longlived: {}\n", on ? "on (登录长期有效)" : "off");
      return base::Ok();
    }
    Printf(out, "{}: {}\n", spec.word, on ? "on" : "off");
    if (spec.field == &statusOut::RecoverSymmetry && on && st->QualityRerouteMode != "enforce") {
      Printf(out, "  (当前 quality-reroute={},该门仅在 enforce 下生效)\n", Shown(st->QualityRerouteMode));
    }
    return base::Ok();
  }
  if (arg != "on" && arg != "off") {
    return base::Failf("{}: 未知子命令 {} (合法:on|off|status)", spec.word, base::Quote(arg));
  }
  base::Result<std::string> body = json::Marshal(localapi::onOffIn{arg == "on"});
  if (!body) return base::Fail(body.error());
  base::Result<httpx::Response> resp = Do(ctx, "POST", spec.route, *body);
  if (!resp) return base::Fail(resp.error());
  if (resp->status() >= 400) {
    if (spec.longlived) return base::Failf("longlived {} 失败:{}", arg, localAPIErrMessage(*resp));
    // The agent's reason (a failed save, say) follows the status when the
    // reply carries one.
    const std::string message = localAPIReplyMessage(*resp);
    if (message.empty()) return base::Failf("{} {}: HTTP {}", spec.word, arg, resp->status());
    return base::Failf("{} {}: HTTP {}: {}", spec.word, arg, resp->status(), message);
  }
  resp->Close();
  Printf(out, "{}: {}\n", spec.word, arg);
  if (!spec.until_next_up.empty()) {
    // Without an answer the tool cannot tell: the hint stays.
    base::Result<statusOut> st = getStatus(ctx);
    if (!st || !st->VPNUp) Printf(out, "{}\n", spec.until_next_up);
  }
  return base::Ok();
}

base::Status client::relayOnly(const base::Context& ctx, const std::vector<std::string>& args) const {
  return onOffToggle(ctx, {"relay-only", "/v0/relay-only", &statusOut::ForceRelay, false, ""}, args);
}

base::Status client::multiRelay(const base::Context& ctx, const std::vector<std::string>& args) const {
  return onOffToggle(ctx,
                     {"multi-relay", "/v0/multi-relay", &statusOut::MultiRelay, false,
                      "（重启 / sudo kavri-down && sudo kavri-up 后生效）"},
                     args);
}

base::Status client::linkStability(const base::Context& ctx, const std::vector<std::string>& args) const {
  return onOffToggle(ctx, {"link-stability", "/v0/link-stability", &statusOut::LinkStability, false, ""}, args);
}

base::Status client::recoverSymmetry(const base::Context& ctx, const std::vector<std::string>& args) const {
  return onOffToggle(ctx, {"recover-symmetry", "/v0/recover-symmetry", &statusOut::RecoverSymmetry, false, ""}, args);
}

base::Status client::longlived(const base::Context& ctx, const std::vector<std::string>& args) const {
  return onOffToggle(ctx, {"longlived", "/v0/longlived", &statusOut::LongLived, true, ""}, args);
}

base::Result<qualityRerouteArg> parseQualityRerouteArg(const std::vector<std::string>& args) {
  if (args.empty()) return base::Failf("用法: kavri quality-reroute off|measure|enforce|status");
  const std::string& a = args[0];
  if (a == "status") return qualityRerouteArg{"status", ""};
  if (a == "off" || a == "measure" || a == "enforce") return qualityRerouteArg{"send", a};
  return base::Failf("quality-reroute: 未知子命令 {} (合法:off|measure|enforce|status)", base::Quote(a));
}

base::Status client::qualityReroute(const base::Context& ctx, const std::vector<std::string>& args) const {
  base::Result<qualityRerouteArg> parsed = parseQualityRerouteArg(args);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->action == "status") {
    base::Result<statusOut> st = getStatus(ctx);
    if (!st) return base::Fail(st.error());
    Printf(out, "quality-reroute: {}\n", st->QualityRerouteMode.empty() ? "off" : Shown(st->QualityRerouteMode));
    return base::Ok();
  }
  base::Result<std::string> body = json::Marshal(localapi::qualityRerouteIn{parsed->mode});
  if (!body) return base::Fail(body.error());
  base::Result<httpx::Response> resp = Do(ctx, "POST", "/v0/quality-reroute", *body);
  if (!resp) return base::Fail(resp.error());
  if (resp->status() >= 400) return base::Failf("quality-reroute {}: {}", parsed->mode, localAPIErrMessage(*resp));
  resp->Close();
  Printf(out, "quality-reroute: {}\n", parsed->mode);
  return base::Ok();
}

}  // namespace kavri::cli
