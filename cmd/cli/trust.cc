// Root's trust rules: whom root may ask on the agent's socket, and what it
// takes from its own configuration of the service (the start line systemd
// has loaded, and the coordination server's CA, a file only root can
// write).
#include <fmt/format.h>

#include "cmd/agent/flags.h"
#include "cmd/cli/service.h"
#include "internal/base/path.h"
#include "internal/base/strconv.h"
#include "internal/base/text.h"
#include "internal/service/paths.h"
#include "internal/service/rootfile.h"
#include "internal/service/startline.h"

namespace kavri::cli {

namespace {

constexpr size_t kMaxCABytes = 4 << 20;

}  // namespace

base::Result<rootServiceConfig> serviceConfigFromFlags(const std::vector<std::string>& args) {
  base::FlagSet fs("kavri-agent");
  agentmain::Options o;
  agentmain::registerFlags(fs, o);
  std::string text;
  fs.SetOutput([&text](std::string_view t) { text.append(t); });
  if (base::Status st = fs.Parse(args); !st) {
    return base::Failf("the agent would not start with these flags: {}", st.error().text());
  }
  return rootServiceConfig{o.coord, o.coordCA, o.stateFile, o.autoUp};
}

base::Result<rootServiceConfig> readRootServiceConfig() {
  auto line = service::ServiceStartLine(serviceRunner());
  if (!line) return base::Fail(line.error());
  std::vector<std::string> words;
  for (service::StartArg& a : line->args) words.push_back(std::move(a.value));
  auto cfg = serviceConfigFromFlags(words);
  if (!cfg) return cfg;
  if (base::Status st = judgeCoordCA(cfg->coordCA); !st) return base::Fail(st.error());
  return cfg;
}

base::Status judgeCoordCA(const std::string& path, const std::string& file) {
  if (path.empty()) return base::Ok();
  auto ca = service::ReadRootFile(file.empty() ? path : file, kMaxCABytes);
  if (!ca) {
    return base::Fail(base::Error::WithCause(
        fmt::format("the start line of {} gives the agent --coord-ca={}, a file root does not trust ({}): root takes "
                    "a CA only from a file of its own in directories only root can change",
                    service::kUnitFileName, path, ca.error().text()),
        ca.error()));
  }
  return base::Ok();
}

base::Result<agentTrust> judgeAgentPeer(const agentPeer& peer, std::string_view mainPID, const std::string& socket) {
  if (peer.uid == 0) return agentTrust::rootAgent;
  const std::string_view text = base::TrimSpace(mainPID);
  auto main = base::ParseInt(text, 10, 32);
  if (!main || *main <= 0) {
    return base::Failf(
        "{} 上应答的 agent(pid {},uid {})不是 kavri-agent 服务的:服务没有在运行的主进程(MainPID={});root "
        "不采用它的回答",
        socket, peer.pid, peer.uid, text.empty() ? std::string_view("?") : text);
  }
  if (*main != peer.pid) {
    return base::Failf("{} 上应答的 agent(pid {},uid {})不是 kavri-agent 服务的主进程(MainPID={});root 不采用它的回答",
                       socket, peer.pid, peer.uid, *main);
  }
  return agentTrust::serviceAgent;
}

base::Result<agentTrust> checkAgentForRoot(const std::string& socket) {
  const ServiceHooks& h = serviceHooks();
  auto peer = h.agentPeerFn(socket);
  if (!peer) return base::Fail(errAgentNotRunning);
  if (peer->uid == 0) return agentTrust::rootAgent;
  auto main = h.systemctlOutputFn({"show", "-p", "MainPID", "--value", std::string(service::kUnitName)});
  return judgeAgentPeer(*peer, main ? *main : std::string(), socket);
}

base::Result<agentConfig> trustedAgentConfig(const std::string& socket) {
  const ServiceHooks& h = serviceHooks();
  if (!h.rootFn()) return h.rawAgentConfigFn(socket);
  auto trust = checkAgentForRoot(socket);
  if (!trust) return base::Fail(trust.error());
  auto cfg = h.rawAgentConfigFn(socket);
  if (!cfg || *trust == agentTrust::rootAgent) return cfg;
  auto own = h.rootServiceConfigFn();
  if (!own) {
    return base::Fail(base::Error::WithCause(
        fmt::format("读不出 kavri-agent 服务的启动参数(root 只从服务单元取 coord 与 CA):{}", own.error().text()),
        own.error()));
  }
  cfg->CoordURL = own->coordURL;
  cfg->CoordCAPath = own->coordCA;
  cfg->ExePath = std::string(service::kAgentExe);
  cfg->StateDir = own->stateFile.empty() ? std::string() : base::DirPath(own->stateFile);
  return cfg;
}

}  // namespace kavri::cli
