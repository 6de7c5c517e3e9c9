#include "cmd/cli/autostart.h"

#include <unistd.h>

#include "cmd/cli/service.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/base/quote.h"

namespace kavri::cli {
namespace {

std::string ArgList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += " ";
    out += args[i];
  }
  return out + "]";
}

base::CommandRunner& Runner() {
  base::CommandRunner* r = autostartHooks().runner;
  return r != nullptr ? *r : base::DefaultRunner();
}

}  // namespace

AutostartHooks DefaultAutostartHooks() {
  AutostartHooks h;
  h.geteuidFn = [] { return ::geteuid(); };
  h.out = FdWriter(STDOUT_FILENO);
  h.err = FdWriter(STDERR_FILENO);
  h.systemctlRunFn = [](const std::vector<std::string>& args) -> base::Status {
    base::CommandOptions opts;
    opts.split_stderr = true;
    base::CommandResult r = Runner().Run("systemctl", args, opts);
    (void)autostartHooks().out(r.output);
    (void)autostartHooks().err(r.stderr_output);
    if (!r.ok()) return base::Fail(base::Errorf("systemctl {}: {}", ArgList(args), r.err.text()));
    return base::Ok();
  };
  h.startLineFn = [] { return service::ServiceStartLine(Runner()); };
  return h;
}

AutostartHooks& autostartHooks() {
  static AutostartHooks hooks = DefaultAutostartHooks();
  return hooks;
}

std::string autostartDropIn(bool on) {
  std::string t;
  t += "# Managed by \"kavri autostart\" — do not edit by hand.\n";
  t += "#\n";
  t += fmt::format("# 开机自动连接:{}。\n", on ? "开启" : "关闭");
  t += on ? "# 开机 daemon 恢复会话后自动把隧道 up 起来(重试到网络可达),重启即自动回到 mesh。\n"
          : "# 开机只起 daemon,隧道不自动 up(需要时手动 `sudo kavri up`)。\n";
  t += "#\n";
  t += "# 这个 drop-in 是开机 auto-up 的【唯一有效值】:agent 把 KAVRI_AUTO_UP 当作\n";
  t += "# --auto-up 的【三态覆盖】(显式 0 ⇒ 强制关,显式 1 ⇒ 强制开,不出现 ⇒ 看 argv)。\n";
  t += "# 所以即使 base unit 的 ExecStart 带着 --auto-up(它必须带 —— 否则人工 restart /\n";
  t += "# 崩溃拉起 / 主机重启之后 agent 会【活着但从不 Up】),这里的 =0 也压得住它。\n";
  t += "#\n";
  t += "# 注意:把本文件【删掉】不等于关闭开机自动连接 —— 那只是回到 unit 的默认态,\n";
  t += "# 而默认态就是自动连接。要关请用 `sudo kavri autostart off`(它写 =0)。\n";
  t += "[Service]\n";
  t += fmt::format("Environment=KAVRI_AUTO_UP={}\n", on ? "1" : "0");
  return t;
}

base::Status systemdAutostartSet(bool on) {
  const AutostartHooks& h = autostartHooks();
  const char* w = on ? "on" : "off";
  if (h.geteuidFn() != 0) return base::Failf("autostart {} 需要 root:请用 sudo kavri autostart {}", w, w);
  const std::string dir = h.root + std::string(kAutostartDropInDir);
  if (base::Status st = base::MkdirAll(dir, 0755); !st) {
    return base::Fail(base::Wrapf(st.error(), "autostart {}: 创建 drop-in 目录", w));
  }
  if (base::Status st = base::WriteFileAtomic(h.root + std::string(kAutostartDropInFile), autostartDropIn(on), 0644);
      !st) {
    return base::Fail(base::Wrapf(st.error(), "autostart {}: 写 drop-in", w));
  }
  if (base::Status st = h.systemctlRunFn({"daemon-reload"}); !st) return st;
  if (on) {
    if (base::Status st = h.systemctlRunFn({"enable", std::string(service::kUnitName)}); !st) return st;
    Printf(h.out, "已启用开机自动连接(下次开机/重启后自动连上 mesh)。\n");
    Printf(h.out, "要现在就连上:sudo kavri up(或 sudo systemctl restart kavri-agent)。\n");
  } else {
    // The unit stays enabled: the agent still starts at boot, only without
    // bringing the tunnel up.
    Printf(h.out, "已关闭开机自动连接(下次开机只起 agent,不再自动 up)。当前会话不受影响。\n");
    Printf(h.out, "要现在就断开:sudo kavri down。要改回自动连接:sudo kavri autostart on。\n");
  }
  return base::Ok();
}

autoup::Decision systemdBootAutoUp() {
  auto line = autostartHooks().startLineFn();
  if (!line) return {};
  std::vector<std::string> words;
  for (const service::StartArg& a : line->args) words.push_back(a.value);
  auto flags = serviceConfigFromFlags(words);
  if (!flags) return {};
  auto env = line->env.find("KAVRI_AUTO_UP");
  autoup::Decision d = env == line->env.end() ? autoup::Decision{} : autoup::ParseEnv(env->second, true);
  if (!d.decided) d.on = flags->autoUp;
  return {.on = d.on, .decided = true};
}

base::Status systemdAutostartStatus() {
  const Writer& out = autostartHooks().out;
  autoup::Decision d = systemdBootAutoUp();
  if (!d.decided) {
    Printf(out, "开机自动连接:无法确定(systemd 不可用或 kavri-agent 单元未加载)\n");
    Printf(out, "  可自行核对:systemctl show -p ExecStart -p Environment {}\n", service::kUnitName);
  } else if (d.on) {
    Printf(out, "开机自动连接:已启用(重启后自动连上 mesh)\n");
  } else {
    Printf(out, "开机自动连接:未启用(agent 开机自启,但隧道需手动 sudo kavri up)\n");
  }
  return base::Ok();
}

std::string autostartStatusLine() {
  autoup::Decision d = systemdBootAutoUp();
  if (!d.decided) return "unknown(systemd 不可用/单元未加载,无法判定)";
  return d.on ? "on(开机自动连接)" : "off(agent 开机自启,隧道需手动 up)";
}

base::Status systemdCmdAutostart(const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "status" : args[0];
  if (sub == "on") return systemdAutostartSet(true);
  if (sub == "off") return systemdAutostartSet(false);
  if (sub == "status") return systemdAutostartStatus();
  return base::Failf("autostart: 未知子命令 {} (合法:on|off|status)", base::Quote(sub));
}

}  // namespace kavri::cli
