// Root's trust rules: whom root may ask on the agent's socket, and what it
// takes from its own configuration of the service (the start line systemd
// has loaded, and the coordination server's CA, a file only root can
// write).
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "cmd/agent/flags.h"
#include "cmd/cli/service.h"
#include "internal/base/path.h"
#include "internal/base/strconv.h"
#include "internal/base/text.h"
#include "internal/netx/unixpeer.h"
#include "internal/service/paths.h"
#include "internal/service/rootfile.h"
#include "internal/service/startline.h"

namespace kavri::cli {

namespace {

// Decides whether root may believe the agent answering on a Unix socket, and supplies root's own
// values where that agent's word is not enough. Each connection is classed as root's agent, the
// service's main process, or refused, and the check can be handed out as a callback run on the
// connected descriptor. A configuration query from root then keeps a root agent's answer whole,
// but overwrites the service agent's addresses and paths with those from the service's start line.
constexpr size_t kMaxCABytes = 4 << 20;

}  // namespace

// Uses the agent's own flag definitions, so defaults, repeats and odd values resolve as they do
// there: in "--hostname --auto-up" the second word is the host name and autoUp stays false.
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
  cfg->unitFile = line->fragmentPath;
  return cfg;
}

// An empty path means no CA was given and passes. A non-empty file is read in place of path, while
// the error still names path, the value on the start line.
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

base::Result<agentPeer> judgeAgentConnection(int fd, bool trusted_path, const std::string& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // For a connected stream socket the kernel reports who called listen, not who holds the listener
  // now.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    std::string text =
        fmt::format("{} 上应答的 agent 读不出身份({});root 不采用它的回答", socket, base::ErrnoText(errno));
    return base::Fail(base::Error::WithPayload(text, agentRefused{text}));
  }
  // Uid 0 on a path others can change is not refused here; it must pass the service check below.
  if (cred.uid == 0 && trusted_path) return agentPeer{cred.pid, 0, agentTrust::rootAgent};
  auto refuse = [&](const std::string& why) {
    std::string text =
        fmt::format("{} 上应答的 agent(pid {},uid {}){};root 不采用它的回答", socket, cred.pid, cred.uid, why);
    return base::Error::WithPayload(text, agentRefused{text});
  };
  // The process the kernel names as the listener's, held by a descriptor
  // before the unit is asked: a number that went to another process since
  // is caught by the unit's answer, one that goes after it by the pidfd.
  auto pidfd =
      cred.pid > 0 ? netx::OpenPidfd(cred.pid) : base::Result<base::UniqueFd>(base::Fail(base::Error::New("")));
  auto main_text =
      serviceHooks().systemctlOutputFn({"show", "-p", "MainPID", "--value", std::string(service::kUnitName)});
  // A failed systemctl call becomes empty text, which does not parse and is refused as MainPID=?.
  const std::string text(base::TrimSpace(main_text ? *main_text : std::string()));
  auto main = base::ParseInt(text, 10, 32);
  if (!main || *main <= 0) {
    return base::Fail(refuse(fmt::format("不是 kavri-agent 服务的:服务没有在运行的主进程(MainPID={})",
                                         text.empty() ? std::string("?") : text)));
  }
  const std::string not_main = fmt::format("不是 kavri-agent 服务的主进程(MainPID={})", *main);
  // A pidfd that could not be opened is refused too, since the number could no longer be tied to
  // one process.
  if (*main != cred.pid || !pidfd) return base::Fail(refuse(not_main));
  auto held = netx::UnixPeerHeldBy(fd, cred.pid);
  if (!held)
    return base::Fail(refuse(fmt::format("{}:读不出这条连接的另一端在谁手里({})", not_main, held.error().text())));
  // Liveness is checked last: a process still alive here kept its number through both the
  // systemctl and the holder lookups.
  if (!*held || !netx::PidfdAlive(pidfd->get())) {
    return base::Fail(refuse(fmt::format("{}:这条连接的另一端不在该进程手里", not_main)));
  }
  return agentPeer{cred.pid, cred.uid, agentTrust::serviceAgent};
}

// Returns null for a caller that is not root, so no check applies; seen is written only when the
// peer is accepted.
peerCheck rootPeerCheck(const std::string& socket, std::shared_ptr<agentPeer> seen) {
  if (!serviceHooks().rootFn()) return nullptr;
  return [socket, seen = std::move(seen)](int fd, bool trusted_path) -> base::Status {
    auto peer = judgeAgentConnection(fd, trusted_path, socket);
    if (!peer) return base::Fail(peer.error());
    if (seen) *seen = *peer;
    return base::Ok();
  };
}

base::Result<agentTrust> checkAgentForRoot(const std::string& socket) {
  auto peer = agentSocketPeer(socket);
  if (!peer) return base::Fail(notRunningOrRefused(peer.error()));
  return peer->trust;
}

base::Result<agentConfig> trustedAgentConfig(const std::string& socket) {
  const ServiceHooks& h = serviceHooks();
  if (!h.rootFn()) return h.rawAgentConfigFn(socket);
  // Judged on the connection that carries the query.
  auto seen = std::make_shared<agentPeer>();
  auto cfg = agentConfigOn(socket, seen);
  // The trust in seen is read only after the query succeeded.
  if (!cfg || seen->trust == agentTrust::rootAgent) return cfg;
  auto own = h.rootServiceConfigFn();
  // Fails the whole query rather than fall back to the agent's values.
  if (!own) {
    return base::Fail(base::Error::WithCause(
        fmt::format("读不出 kavri-agent 服务的启动参数(root 只从服务单元取 coord 与 CA):{}", own.error().text()),
        own.error()));
  }
  cfg->CoordURL = own->coordURL;
  cfg->CoordCAPath = own->coordCA;
  cfg->ExePath = std::string(service::kAgentExe);
  // /var/lib/kavri-agent/state.json gives /var/lib/kavri-agent; with no state file the directory
  // stays empty.
  cfg->StateDir = own->stateFile.empty() ? std::string() : base::DirPath(own->stateFile);
  return cfg;
}

}  // namespace kavri::cli
