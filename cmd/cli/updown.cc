// kavri up, watch and the agent's version (down is simplePost in the
// dispatcher).
#include <string>

#include "cmd/cli/client.h"
#include "internal/base/text.h"

namespace kavri::cli {

// Sends requests to the local agent for three commands: it posts the bring-up and may offer a
// long-lived login, copies the event stream to the output, and formats the agent's version.
// Replies obtained through Do are checked twice, first for a transport error and then for a status
// of 400 or more. In the bring-up the order matters: the offer comes only after the post
// succeeded, at a terminal, and when the status says the login is not yet long-lived.
base::Status runUp(const base::Context& ctx, const client& c, Prompter& prompter) {
  if (base::Status st = c.simplePost(ctx, "/v0/up"); !st) return st;
  Printf(c.out, "VPN up\n");
  // The long-lived offer needs someone at a terminal to answer it.
  if (!c.isTerminal()) return base::Ok();
  base::Result<statusOut> st = c.getStatus(ctx);
  if (!st) return base::Fail(st.error());
  if (st->LongLived) return base::Ok();
  base::Result<std::string> answer =
      prompter.ReadLine("是否为本设备开启登录长期有效?(适合常开设备,如 NAS/服务器)[y/N] ");
  // A failed read counts as a no, and the command still succeeds because the tunnel is already up.
  if (!answer) return base::Ok();
  if (!base::EqualFold(*answer, "y") && !base::EqualFold(*answer, "yes")) return base::Ok();
  base::Result<std::string> body = json::Marshal(localapi::onOffIn{true});
  if (!body) return base::Fail(body.error());
  base::Result<httpx::Response> resp = c.Do(ctx, "POST", "/v0/longlived", *body);
  if (!resp) return base::Fail(resp.error());
  // A refused request only prints a hint and keeps exit success; a transport error, checked
  // before, fails the command.
  if (resp->status() >= 400) {
    Printf(c.out, "提示:登录长期有效未能开启({});隧道已连上,可稍后手动 sudo kavri longlived on 重试\n",
           localAPIErrMessage(*resp));
    return base::Ok();
  }
  resp->Close();
  Printf(c.out, "已开启登录长期有效\n");
  return base::Ok();
}

base::Status client::watch(const base::Context& ctx) const {
  base::Result<httpx::Response> resp = Do(ctx, "GET", "/v0/events", std::nullopt, {{"Accept", "text/event-stream"}});
  if (!resp) return base::Fail(resp.error());
  if (resp->status() >= 400) return base::Fail(decodeError(*resp));
  while (true) {
    // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant
    base::Result<std::string> line = resp->ReadLine(64 * 1024);
    if (!line) {
      if (base::Is(line.error(), base::kErrEOF)) return base::Ok();
      // The user interrupted: a quiet end.
      if (ctx.Done()) return base::Ok();
      return base::Fail(line.error());
    }
    // Blank lines only separate events, so they are dropped.
    if (line->empty()) continue;
    if (base::Status st = out(Shown(*line) + "\n"); !st) return st;
  }
}

base::Result<std::string> client::agentVersion(const base::Context& ctx) const {
  base::Result<httpx::Response> resp = Do(ctx, "GET", "/v0/version");
  if (!resp) return base::Fail(resp.error());
  if (resp->status() >= 400) return base::Failf("status {}", resp->status());
  base::Result<std::string> body = resp->ReadAll();
  if (!body) return base::Fail(body.error());
  localapi::versionOut v;
  if (base::Status st = json::Decode(*body, v); !st) return base::Fail(st.error());
  return fmt::format("{} (commit {}, built {})", v.Version, v.Commit, v.BuildDate);
}

}  // namespace kavri::cli
