// The usage text. Entries: two spaces, the command or flag, then spaces up
// to the description column; a description of several lines continues on
// lines indented by 31 spaces.
#include <string>
#include <vector>

#include "cmd/cli/cli.h"
#include "internal/base/utf8.h"

namespace kavri::cli {
namespace {

// Description column (counted from 0) of sections 2 to 5 and of section 6.
constexpr size_t kDescColumn = 31;
// Passed explicitly by the entries of the last section. It moves only the first description line:
// continuation lines still take their indent from kContinuation, so they start at column 31 there
// too.
constexpr size_t kDescColumnProfile = 32;
// Typed out rather than derived from kDescColumn, so a change to one needs the same change to the
// other.
constexpr std::string_view kContinuation = "                               ";  // 31 spaces

// Appends one entry to t, copying the views, so they need to live only for the call. Each
// description line brings its own newline; an empty desc would leave the entry unterminated and
// the next one would run on behind it.
void Entry(std::string& t, std::string_view item, std::vector<std::string_view> desc, size_t column = kDescColumn) {
  t += "  ";
  t += item;
  // The 2 is the indent appended above. Characters are counted, not bytes: "kavri login <邮箱>" has
  // 16 characters but 20 bytes in UTF-8, so used is 18 and 13 spaces follow; a byte count would
  // give only 9.
  size_t used = 2 + base::RuneCount(item);
  if (used < column) {
    // The test above keeps this unsigned subtraction from wrapping. "sudo kavri-up" gives used =
    // 15, so 16 spaces bring the description to column 31.
    t.append(column - used, ' ');
  } else if (used == column) {
    // The item ends right at the column and still needs a separator: "kavri recover-symmetry
    // status" gives used = 31, and its description starts at 32.
    t += " ";
  } else {
    // A longer item pushes its description out of the column: "kavri subnet-routes accept-all"
    // gives used = 32, so the text starts at 35.
    t += "   ";
  }
  for (size_t i = 0; i < desc.size(); i++) {
    // The first description line shares the item's line, so only later ones are indented.
    if (i > 0) t += kContinuation;
    t += desc[i];
    t += "\n";
  }
}

std::string BuildUsage() {
  std::string t;
  t += "usage: kavri <command> [flags]\n\n";

  t += "高层 wrapper 脚本(install 装的独立可执行,日常使用走这两个):\n";
  Entry(
      t, "sudo kavri-up",
      {"一步到位:起 agent、把隧道 up 起来并显示状态;", "首次运行交互式 kavri login,之后用已保存的 refresh token 直连"});
  Entry(t, "sudo kavri-down", {"一步停掉隧道和 agent"});
  // Separates the first two command sections; the later headings carry this blank line as their
  // own leading newline.
  t += "\n";

  t += "kavri 子命令(注意中间是空格,不是横线;需 agent 已起且已登录):\n";
  Entry(t, "kavri login", {"交互式邮箱 + 密码登录(成员首次登录会强制改密码)"});
  Entry(t, "kavri login <邮箱>",
        {"快速切换:本机登录过该邮箱则免网络、免密码切回;", "否则走网络登录(同 -email=<邮箱>,会提示输入密码)"});
  Entry(t, "kavri login --auth-key",
        {"用 auth key 把本机入册(无需账号密码);不带值时读 KAVRI_AUTHKEY,",
         "否则无回显询问;key 是机密,别留在 shell 历史和进程列表里;",
         "也可写 --auth-key=<KEY> 或 --auth-key <KEY>;需先 kavri logout;", "不能与邮箱、-password 同用"});
  Entry(t, "kavri logout", {"切走当前账号,保留本机 profile(之后可免密码切回)"});
  Entry(t, "kavri logout --purge",
        {"交出这台机器:删本机 profile + 服务端删设备;", "删掉最后一个 profile 时重置机器身份"});
  Entry(t, "kavri logout --purge --force", {"服务端删除失败时仍继续本地清理(留下一条需人工清理的设备记录)"});
  Entry(t, "kavri profile ls", {"列出在本机登录过的账号"});
  Entry(t, "kavri profile rm <账号ID>", {"删除一个本机 profile(不影响服务端)"});
  Entry(t, "kavri passwd", {"修改当前账号的密码"});
  Entry(t, "kavri up", {"加入 mesh(agent 已在运行;wrapper 用 kavri-up)"});
  Entry(t, "kavri down", {"离开 mesh(agent 保持运行;wrapper 用 kavri-down)"});
  Entry(t, "kavri status", {"连接状态、虚拟 IP、relay-only 标记"});
  Entry(t, "kavri peers", {"peer 列表:链路模式与真实地址(直连,或所经 relay)"});
  Entry(t, "kavri watch", {"实时跟随事件流"});
  Entry(t, "kavri devices", {"账号下的全部设备(含离线设备与最后在线时间)"});
  Entry(t, "kavri devices rm <VIP|ID>", {"永久删除一台设备(不带 --yes 会先确认)"});
  Entry(t, "kavri relay-only on", {"强制走 relay(不走直连,不发 disco 探测和 call-me-maybe)"});
  Entry(t, "kavri relay-only off", {"回到由链路状态机自行决定路径"});
  Entry(t, "kavri relay-only status", {"查询"});
  Entry(t, "kavri multi-relay on", {"多服务器模式(双注册与故障切换,下次 up 生效)"});
  Entry(t, "kavri multi-relay off", {"默认的单服务器"});
  Entry(t, "kavri multi-relay status", {"查询"});
  Entry(t, "kavri link-stability on", {"NAT 感知的链路稳定性(链路状态机退避与 STUN 修复,立即生效)"});
  Entry(t, "kavri link-stability off", {"默认关闭"});
  Entry(t, "kavri link-stability status", {"查询"});
  Entry(t, "kavri recover-symmetry on", {"恢复方向对称门(绝对的健康直连门 + 放宽的恢复比例,立即生效)"});
  Entry(t, "kavri recover-symmetry off", {"完全恢复原先的恢复判据"});
  Entry(t, "kavri recover-symmetry status", {"查询"});
  Entry(t, "kavri longlived on", {"登录长期有效(本机 refresh token 永不过期)"});
  Entry(t, "kavri longlived off", {"恢复正常过期"});
  Entry(t, "kavri longlived status", {"查询"});
  // The item alone reaches column 50, so the first description line starts at 53 while the second
  // returns to column 31.
  Entry(t, "kavri quality-reroute off|measure|enforce|status",
        {"质量改道:off 关闭;measure 只做影子记录、不改路由;",
         "enforce 启用质量改道(仅本端生效,off 即回滚);status 显示当前模式"});
  Entry(t, "kavri autostart on", {"开机自动连接(systemd,需 sudo)"});
  Entry(t, "kavri autostart off", {"关闭开机自动连接"});
  Entry(t, "kavri autostart status", {"查询"});
  Entry(t, "kavri upgrade", {"升级到最新版本(检查、下载、安装,失败自动回滚;需 sudo)"});
  Entry(t, "kavri restart", {"重启本机 agent 服务(需 sudo;隧道会自动恢复)"});
  Entry(t, "kavri service-flags", {"列出 systemd 启动 agent 服务时给它的参数(读不准即拒绝;安装器用它检查)"});
  Entry(t, "kavri exit-node ls", {"列出可作出口节点的设备"});
  Entry(t, "kavri exit-node use NAME", {"把 NAME 设为出口节点"});
  Entry(t, "kavri exit-node clear", {"清除出口节点"});
  Entry(t, "kavri subnet-routes ls", {"列出广播子网路由的设备、本机接收范围和被拒绝的路由"});
  Entry(t, "kavri subnet-routes accept NAME...", {"只接收这些设备的路由(整体替换名单,不是追加)"});
  Entry(t, "kavri subnet-routes accept-all", {"恢复接收全部广播方"});
  Entry(t, "kavri auth-key create", {"管理员:签发预共享的设备注册 key"});
  Entry(t, "kavri auth-key list", {"列出账号的 auth key"});
  Entry(t, "kavri auth-key revoke ID", {"吊销一个 auth key(不带 --yes 会先确认)"});
  Entry(t, "kavri version", {"显示 CLI 与 agent 的版本"});
  Entry(t, "kavri help", {"显示全部命令(即本帮助)"});

  t += "\nglobal flags:\n";
  // The defaults quoted here and in the flags below are plain text, not read from the code that
  // applies them, so a changed default must be edited here as well.
  Entry(t, "--socket PATH",
        {"agent 的 Unix socket(默认 /run/kavri-agent/agent.sock,不存在时",
         "/var/run/kavri-agent.sock;可用 --socket 或 KAVRI_SOCKET 覆盖)"});

  t += "\nauth-key flags (talk directly to coord, not the agent):\n";
  Entry(t, "--coord URL", {"coord 的 base URL(默认 http://127.0.0.1:8080;可用 KAVRI_COORD 覆盖)"});
  Entry(t, "--token JWT", {"账号 token(可用 KAVRI_TOKEN 覆盖)"});

  t += "\nprofile / logout flags (读写本机 state 目录;目录本身向运行中的 agent 打听):\n";
  Entry(t, "--state-dir PATH", {"覆盖本机 profile 状态目录(默认 /var/lib/kavri-agent;也可用 KAVRI_STATE_DIR)"},
        kDescColumnProfile);
  Entry(t, "--socket PATH",
        {"profile ls / profile rm 同 logout 一样接受:state 目录默认向 agent 的 /v1/config 打听,",
         "问错 agent 会悄悄读到另一个目录"},
        kDescColumnProfile);
  return t;
}

}  // namespace

const std::string& usageText() {
  // Built on the first call and kept until static destruction, so the returned reference stays
  // valid across calls. The language runs this initialisation once even when several threads make
  // the first call together.
  static const std::string text = BuildUsage();
  return text;
}

}  // namespace kavri::cli
