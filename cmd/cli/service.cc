// Agent queries, re-exec requests and `kavri restart`.
#include "cmd/cli/service.h"

#include <unistd.h>

#include <set>

#include "cmd/cli/client.h"
#include "internal/base/duration.h"
#include "internal/base/text.h"
#include "internal/httpx/client.h"
#include "internal/service/paths.h"
#include "internal/service/startline.h"

namespace kavri::cli {

// Shown in place of the transport error when a request fails for a reason other than a refusal,
// or, for the configuration query, a timeout.
const base::Error errAgentNotRunning = base::Error::Sentinel("agent not running, start with: sudo kavri-up");

// The hint serves both as the error's text and inside the payload, by which runRestartCmdIO tells
// this failure from a failed restart. It is copied first because it is then moved into the
// payload.
base::Error newNotInstalledError(std::string hint) {
  std::string text = hint;
  return base::Error::WithPayload(std::move(text), notInstalledError{std::move(hint)});
}

namespace {

// Restart takes the same lock as an upgrade, so the two cannot run at the same time.
constexpr std::string_view kRestartLockPath = upgrade::kUpgradeLockPath;
constexpr base::Duration kServingLimit = std::chrono::seconds(170);

// One reply of the agent, read whole.
struct socketReply {
  // Any HTTP status is stored here, error statuses too; each caller decides what counts as
  // success.
  int status = 0;
  std::string body;
};

// One request to the local API on the socket with a limit on the whole
// exchange: a transport failure (including the limit) is an error, any
// reply is a socketReply. For root the connection is judged first
// (rootPeerCheck), its verdict stored in seen when given.
base::Result<socketReply> socketRequest(const std::string& socket, std::string_view method, std::string_view path,
                                        base::Duration limit, bool json_body = false,
                                        std::shared_ptr<agentPeer> seen = nullptr) {
  httpx::ClientOptions opts;
  opts.unix_socket = socket;
  opts.use_proxy = false;
  opts.timeout = limit;
  // Connecting gets the same limit as the whole exchange.
  opts.dial_timeout = limit;
  opts.unix_peer_check = rootPeerCheck(socket, std::move(seen));
  auto hc = httpx::Client::New(std::move(opts));
  if (!hc) return base::Fail(hc.error());
  httpx::Request req;
  req.method = std::string(method);
  // The host only completes the URL, as the connection goes to the socket set above.
  req.url = "http://kavri-agent" + std::string(path);
  if (json_body) req.headers.Set("Content-Type", "application/json");
  // json_body sets only the header above; the body of a POST is empty.
  if (method == "POST") req.body = std::string();
  auto resp = (*hc)->Do(base::Context::Background(), req);
  if (!resp) {
    // The error is rebuilt so that its text is the refusal's own, and the refusal stays attached
    // as payload, where notRunningOrRefused looks for it.
    if (const agentRefused* r = base::As<agentRefused>(resp.error()))
      return base::Fail(base::Error::WithPayload(r->text, *r));
    return base::Fail(resp.error());
  }
  socketReply reply;
  reply.status = resp->status();
  // The limit passed for the body is 1 << 20, or 1,048,576 bytes.
  auto body = resp->ReadAll(1 << 20);
  if (!body) return base::Fail(body.error());
  reply.body = std::move(*body);
  return reply;
}

// The hook is read on every call, so a clock set by a test takes effect at once. The pointer is
// not owned and must outlive its use.
const base::Clock& Clock() {
  const base::Clock* c = serviceHooks().clock;
  return c != nullptr ? *c : base::RealClock();
}

}  // namespace

// Wires the hooks to the real agent, systemd and upgrade code. Code in this file calls through the
// hooks, so replacing one field changes that step for its callers. The clock and runner are not
// set here; Clock() and serviceRunner() fall back to the real ones when they are null.
ServiceHooks DefaultServiceHooks() {
  ServiceHooks h;
  h.agentConfigFn = trustedAgentConfig;
  h.rawAgentConfigFn = queryAgentConfig;
  h.rootFn = [] { return ::geteuid() == 0; };
  h.rootServiceConfigFn = readRootServiceConfig;
  h.reexecAgentFn = [](const std::string& socket) { return postReexecTo(socket, "/v0/reexec"); };
  h.reexecAgentNoMarkUpFn = [](const std::string& socket) { return postReexecTo(socket, "/v0/reexec?mark_up=0"); };
  h.agentStateDirFn = queryAgentStateDir;
  h.restartPrivilegeFn = hasUpgradePrivilege;
  h.restartLockFn = upgrade::AcquireUpgradeLock;
  h.platformRestartFn = platformRestart;
  h.waitSocketFn = platformWaitSocket;
  h.waitServingFn = waitAgentServing;
  h.socketServingFn = agentSocketServing;
  h.socketVersionFn = socketVersion;
  h.restartPostCheckFn = platformRestartPostCheck;
  // On failure the trimmed output travels as a std::string payload, which SystemctlText depends
  // on. `systemctl is-active` prints "inactive" and exits non-zero, and without the payload that
  // word would be lost.
  h.systemctlOutputFn = [](const std::vector<std::string>& args) -> base::Result<std::string> {
    // The runner is looked up when the lambda runs, not while the hooks are being built; calling
    // serviceHooks() during the initialisation of its own static would be undefined behaviour.
    base::CommandResult r = serviceRunner().Run("systemctl", args, base::CommandOptions{});
    std::string out(base::TrimSpace(r.output));
    if (!r.ok()) return base::Fail(base::Error::WithPayload(r.err.text(), out, r.err));
    return out;
  };
  h.restartForcingUpFn = [] { return upgrade::RestartAgentServiceForcingUp(base::Context::Background()); };
  return h;
}

ServiceHooks& serviceHooks() {
  // One mutable instance, built on first use; a change made through the returned reference is seen
  // by every later caller.
  static ServiceHooks hooks = DefaultServiceHooks();
  return hooks;
}

base::CommandRunner& serviceRunner() {
  base::CommandRunner* r = serviceHooks().runner;
  return r != nullptr ? *r : base::DefaultRunner();
}

// Keeps a refusal with its own text and turns any other failure into "not running".
base::Error notRunningOrRefused(const base::Error& err) {
  return base::As<agentRefused>(err) != nullptr ? err : errAgentNotRunning;
}

base::Error notAnsweringNotRunningOrRefused(const std::string& socket, const base::Error& err, base::Duration limit) {
  // Something listens there and took the request (a stopped or hung
  // agent): it is not "not running", and starting another would not help.
  if (const httpx::UrlError* u = base::As<httpx::UrlError>(err); u != nullptr && u->timeout) {
    // The original error is kept as the cause, so it can still be examined behind the new text.
    return base::Error::WithCause(
        fmt::format("agent does not answer (agent socket {}: no reply within {})", socket, base::FormatDuration(limit)),
        err);
  }
  return notRunningOrRefused(err);
}

base::Result<agentConfig> agentConfigOn(const std::string& socket, std::shared_ptr<agentPeer> seen) {
  // Used for both the request and the message, so the time reported is the time actually waited
  // for.
  constexpr base::Duration kLimit = std::chrono::seconds(5);
  auto reply = socketRequest(socket, "GET", "/v1/config", kLimit, false, std::move(seen));
  if (!reply) return base::Fail(notAnsweringNotRunningOrRefused(socket, reply.error(), kLimit));
  // The agent answered, so this is reported by its status and not as an agent that is not running.
  if (reply->status != 200) return base::Failf("/v1/config: HTTP {}", reply->status);
  agentConfig cfg;
  if (base::Status st = base::json::Decode(reply->body, cfg); !st) {
    return base::Fail(base::Wrap(st.error(), "decode /v1/config"));
  }
  return cfg;
}

base::Result<agentConfig> queryAgentConfig(const std::string& socket) { return agentConfigOn(socket, nullptr); }

base::Status postReexecTo(const std::string& socket, const std::string& path) {
  // The last argument asks for the JSON content type; what to do is said by the path and its query
  // alone.
  auto reply = socketRequest(socket, "POST", path, std::chrono::seconds(5), true);
  if (!reply) return base::Fail(notRunningOrRefused(reply.error()));
  if (reply->status == 200) return base::Ok();
  return base::Fail(reexecHTTPError(reply->status, reply->body));
}

// Uses the agent's own code and message when the body decodes and has a message, and only the
// status otherwise. Status 409 with code "busy" and message "try later" gives "/v0/reexec: HTTP
// 409 (busy): try later".
base::Error reexecHTTPError(int status, std::string_view body) {
  localapi::errBody e;
  // Only the first 8192 bytes are decoded, so JSON cut off at that point falls back to the bare
  // status.
  if (!base::json::Decode(body.substr(0, 8192), e) || e.Message.empty()) {
    return base::Errorf("/v0/reexec: HTTP {}", status);
  }
  return base::Errorf("/v0/reexec: HTTP {} ({}): {}", status, e.Code, e.Message);
}

base::Result<std::string> socketVersion(const std::string& socket) {
  auto reply = socketRequest(socket, "GET", "/v0/version", std::chrono::seconds(2));
  // The error is passed on unmapped; agentSocketServing and the restart command only look at
  // whether there was one.
  if (!reply) return base::Fail(reply.error());
  if (reply->status != 200) return base::Failf("/v0/version: HTTP {}", reply->status);
  localapi::versionOut v;
  if (base::Status st = base::json::Decode(reply->body, v); !st) return base::Fail(st.error());
  return v.Version;
}

// No reply, a status other than 200 and an undecodable body all count as unhealthy.
bool socketRelayHealthy(const std::string& socket) {
  auto reply = socketRequest(socket, "GET", "/v0/relay-health", std::chrono::seconds(2));
  if (!reply || reply->status != 200) return false;
  localapi::relayHealthOut r;
  return base::json::Decode(reply->body, r).has_value() && r.RelayHealthy;
}

// Returns "" on any failure, which resolveStateDir takes as no answer. Root goes through
// trustedAgentConfig, since it will act on the directory; other users read the reply directly.
std::string queryAgentStateDir(const std::string& socket) {
  if (serviceHooks().rootFn()) {
    auto cfg = trustedAgentConfig(socket);
    return cfg ? cfg->StateDir : std::string();
  }
  auto reply = socketRequest(socket, "GET", "/v1/config", std::chrono::seconds(3));
  if (!reply || reply->status != 200) return "";
  localapi::configResponse r;
  if (!base::json::Decode(reply->body, r)) return "";
  return r.StateDir;
}

// Tests the effective user, so running under sudo qualifies.
bool hasUpgradePrivilege() { return ::geteuid() == 0; }

// Gives "" when there is no state directory, when the active account cannot be read and when none
// is active, so callers need just one test.
std::string activeProfileStateFile(const std::string& stateDir) {
  if (stateDir.empty()) return "";
  profile::Layout layout{stateDir};
  // Active refuses a pointer that is not a valid account id, so the path
  // cannot lead out of the profiles directory.
  auto account = layout.Active();
  if (!account || account->empty()) return "";
  return layout.StateFile(*account);
}

void pinUpgradeStatePaths(const std::string& socket) {
  // The empty flag leaves KAVRI_STATE_DIR as the first choice, then the agent's answer. The agent
  // can only give one while it runs, so this has to come before a restart.
  std::string path = activeProfileStateFile(resolveStateDir("", socket));
  // Without an active profile nothing is pinned.
  if (!path.empty()) upgrade::PinStatePaths(path);
}

// --- kavri restart ---

std::string platformWaitSocket(const std::string&) {
  // The service listens on its own socket, whatever socket the tool found
  // before the restart (none while the service was stopped); a socket
  // given on the command line or in KAVRI_SOCKET is the operator's choice.
  if (std::string given = givenSocketPath(); !given.empty()) return given;
  return std::string(service::kSocketPath);
}

bool agentSocketServing(const std::string& path) { return socketVersion(path).has_value(); }

// Polls about once a second until two probes in a row succeed, so a single answer from an agent
// that then goes away is not enough: success, failure, success, success returns at the fourth
// probe.
base::Status waitAgentServing(const std::string& path, base::Duration limit) {
  const base::Clock& clock = Clock();
  base::SteadyTime deadline = clock.Now() + limit;
  int consecutive = 0;
  for (;;) {
    if (serviceHooks().socketServingFn(path)) {
      if (++consecutive == 2) return base::Ok();
    } else {
      // Any failed probe starts the count again.
      consecutive = 0;
    }
    // The deadline is tested after the probe, so there is at least one probe even with a zero
    // limit, and the wait can run past the limit by the length of a probe.
    if (!clock.Before(deadline)) return base::Failf("agent not serving after {}", base::FormatDuration(limit));
    clock.Sleep(base::Context::Background(), std::chrono::seconds(1));
  }
}

namespace {

// A failed query gives its output as the text (empty when none).
std::string SystemctlText(const std::vector<std::string>& args) {
  // `is-active` on a stopped unit fails but carries "inactive" as payload, and that word is what
  // the caller gets.
  auto r = serviceHooks().systemctlOutputFn(args);
  if (r) return *r;
  if (const std::string* out = base::As<std::string>(r.error())) return *out;
  return "";
}

}  // namespace

// Restarts the unit and confirms it by comparing the main process id before and after, as a
// successful return from the restart is not taken as proof.
base::Status platformRestart(const std::string& socket) {
  const ServiceHooks& h = serviceHooks();
  std::string load = SystemctlText({"show", "-p", "LoadState", "--value", std::string(service::kUnitName)});
  // A missing unit reads "not-found" in systemd; a query that failed without output gives "" and
  // ends here as well.
  if (load != "loaded") {
    return base::Fail(newNotInstalledError(
        "kavri-agent systemd 服务未安装;先用 deploy/agent/install-linux.sh 安装(LoadState=" + load + ")"));
  }
  // A failed query gives "", which is distinct from the "0" systemd reports for a unit with no
  // main process.
  auto main_pid = [&] {
    auto r = h.systemctlOutputFn({"show", "-p", "MainPID", "--value", std::string(service::kUnitName)});
    return r ? *r : std::string();
  };
  std::string before = main_pid();
  // Must precede the restart, because the state directory may have to be asked of the agent that
  // is still running.
  pinUpgradeStatePaths(socket);
  if (base::Status st = h.restartForcingUpFn(); !st) return st;
  std::string after = main_pid();
  // "1200" before and after means the old process is still there, and "0" twice means nothing was
  // started. An empty first reading leaves nothing to compare with, so the test is skipped.
  if (after == before && !before.empty()) {
    return base::Failf("systemctl restart 返回但 MainPID 未变/仍为 0({})——重启未发生,查看 journalctl -u kavri-agent",
                       before);
  }
  return base::Ok();
}

// Collects warnings about the exit-node units; they are advice and do not change the outcome of
// the restart.
std::vector<std::string> platformRestartPostCheck() {
  std::vector<std::string> warnings;
  // Without the exit-node service on this host there is nothing to check, the timer included.
  if (SystemctlText({"show", "-p", "LoadState", "--value", "kavri-exit-node.service"}) != "loaded") return warnings;
  if (std::string s = SystemctlText({"is-active", "kavri-exit-node.service"}); s != "active") {
    warnings.push_back("exit-node oneshot 状态=" + s +
                       ";NAT 可能未配置,执行: sudo systemctl start kavri-exit-node.service");
  }
  // Tested apart from the service above, so both warnings can appear together.
  if (std::string s = SystemctlText({"is-active", "kavri-exit-node-refresh.timer"}); s != "active") {
    warnings.push_back("exit-node refresh timer 状态=" + s +
                       ";60s 自愈停摆,执行: sudo systemctl start kavri-exit-node-refresh.timer");
  }
  return warnings;
}

// Exit codes tell the failures apart: 2 for usage, 3 for missing privilege, 4 for a service that
// is not installed, 5 for a lock not obtained, 6 for a failed restart and 7 for an agent that did
// not answer in time. Arguments and privilege are checked before the lock is taken.
int runRestartCmdIO(const std::vector<std::string>& args, const Writer& out, const Writer& err) {
  const ServiceHooks& h = serviceHooks();
  if (!args.empty()) {
    Printf(err, "用法: kavri restart(无参数)\n");
    return 2;
  }
  if (!h.restartPrivilegeFn()) {
    Printf(err, "✗ 请用 sudo kavri restart\n");
    return 3;
  }
  auto release = h.restartLockFn(std::string(kRestartLockPath));
  if (!release) {
    Printf(err, "✗ 另一个升级/重启正在进行({});稍后再试\n", release.error().text());
    return 5;
  }
  // The lock is released on every return from here on.
  struct Releaser {
    // Refers to the function held in `release`, which is declared earlier and so destroyed later;
    // the reference is still valid when the destructor runs.
    upgrade::Release& fn;
    ~Releaser() {
      if (fn) fn();
    }
  } releaser{*release};

  std::string socket = defaultSocketPath();
  if (base::Status st = h.platformRestartFn(socket); !st) {
    // The payload type, not the text, selects exit code 4 over 6.
    if (const notInstalledError* ni = base::As<notInstalledError>(st.error())) {
      Printf(err, "✗ {}\n", ni->hint);
      return 4;
    }
    Printf(err, "✗ 重启失败: {}\n", st.error().text());
    return 6;
  }
  // Asked again after the restart, since the service may listen on a socket other than the one
  // found before.
  std::string path = h.waitSocketFn(socket);
  if (base::Status st = h.waitServingFn(path, kServingLimit); !st) {
    // The restart itself has been issued by now, so the messages point to the logs and do not call
    // it failed.
    Printf(err, "✗ 重启已发出,但 agent 在 {} 内未恢复应答: {}\n", base::FormatDuration(kServingLimit),
           st.error().text());
    Printf(err, "  查看日志:\n");
    Printf(err,
           "  Linux early-start logs (systemd lifecycle):\n"
           "    journalctl -u kavri-agent -n 50\n"
           "  Linux Agent runtime log:\n"
           "    sudo tail -n 50 {}\n",
           service::kAgentLogFile);
    Printf(err, "  提示: 已写入 pending-up 标记,下次 agent 启动会自动 up(标记残留无害)\n");
    return 7;
  }
  // Printed to the error output while the command still ends with 0.
  for (const std::string& w : h.restartPostCheckFn()) Printf(err, "⚠ {}\n", w);
  // A failed query here only makes the line say the agent version is unknown; the wait above has
  // already shown that it serves.
  auto version = h.socketVersionFn(path);
  Printf(out, "已重启: agent {} serving(隧道将自动恢复,查看 kavri status)\n", version ? Shown(*version) : "未知");
  Printf(out, "(语义=重启并恢复到 up;想保持 down,重启后执行 kavri down)\n");
  return 0;
}

// --- kavri service-flags ---

namespace {

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether a drop-in is one of systemd's for every service ("service.d"),
// which applies to a unit of any name without a copy.
bool forEveryService(const std::string& path) {
  // Looks at the parent directory's name: "/etc/systemd/system/service.d/10-x.conf" matches, while
  // the same file under "kavri-agent.service.d" does not.
  const size_t slash = path.rfind('/');
  return slash != std::string::npos && baseName(path.substr(0, slash)) == "service.d";
}

}  // namespace

// Compares drop-ins by file name, because the copies lie in another directory than their
// originals. The candidate must have exactly the names that were copied and, when a live service
// is given, every name that service has loaded.
base::Status candidateCarriesDropIns(const service::LoadedService* live, const service::LoadedService& candidate,
                                     const std::vector<std::string>& originals, const std::string& candidateName) {
  const std::string flags = baseName(std::string(service::kInstallFlagsDropIn));
  auto names = [&](const std::vector<std::string>& paths) {
    std::set<std::string> out;
    for (const std::string& p : paths) {
      // The install-flags drop-in is left out on all sides, since the candidate has the
      // installer's new one in its place.
      if (!forEveryService(p) && baseName(p) != flags) out.insert(baseName(p));
    }
    return out;
  };
  const std::set<std::string> copied = names(originals), have = names(candidate.dropInPaths);
  // With originals a.conf and b.conf and a candidate holding only a.conf, this reports b.conf.
  for (const std::string& n : copied) {
    if (!have.contains(n)) return base::Failf("{} lacks the drop-in {} that was copied for it", candidateName, n);
  }
  for (const std::string& n : have) {
    if (!copied.contains(n)) return base::Failf("{} has a drop-in {} that was not copied for it", candidateName, n);
  }
  // A null live service means it was not loaded or not up to date, so the names copied are the
  // only measure.
  if (live == nullptr) return base::Ok();
  for (const std::string& n : names(live->dropInPaths)) {
    if (!have.contains(n)) {
      return base::Failf("{} lacks the drop-in {} of {}, which systemd loads with the service", candidateName, n,
                         service::kUnitFileName);
    }
  }
  return base::Ok();
}

namespace {

// The start line of the installer's candidate: the new unit loaded under
// the scratch name `name`, with copies of the drop-ins the next reload
// loads for the service (and the installer's new one in place of its
// own); `originals` are the files copied, as they lie. Each drop-in is
// judged where the service takes it from. The loaded service is a witness
// only while systemd has it up to date with its files (NeedDaemonReload
// no): a drop-in written since its last reload is not among its own, but
// the next reload (the installer's) takes it.
base::Result<service::StartLine> candidateStartLine(const std::string& name,
                                                    const std::vector<std::string>& originals) {
  base::CommandRunner& runner = serviceRunner();
  auto live = service::QueryLoadedService(runner);
  if (!live) return base::Fail(live.error());
  // Stays false for a service that is not loaded, as on a first install; that is no error, and
  // only the candidate and the originals are then used.
  bool current = false;
  if (live->loadState == "loaded") {
    auto stale = service::UnitNeedsDaemonReload(runner);
    if (!stale) return base::Fail(stale.error());
    current = !*stale;
  }
  auto candidate = service::QueryLoadedService(runner, name);
  if (!candidate) return base::Fail(candidate.error());
  if (base::Status st = candidateCarriesDropIns(current ? &*live : nullptr, *candidate, originals, name); !st) {
    return base::Fail(st.error());
  }
  // Specifiers that expand by the unit's name or its file's place read
  // otherwise under the scratch name than for the service.
  std::vector<std::string> files = {candidate->fragmentPath};
  // The unit file and all of its drop-ins are searched, since a specifier in any of them can reach
  // the start line.
  files.insert(files.end(), candidate->dropInPaths.begin(), candidate->dropInPaths.end());
  for (const std::string& f : files) {
    auto text = service::ReadRootUnitFile(f);
    if (!text) continue;  // judged with the start line below
    if (const std::string spec = service::NameSpecifierIn(*text); !spec.empty()) {
      // The message should name a file the operator knows, so the candidate's unit is shown under
      // the service's file name, and a copied drop-in is replaced by its original's path in the
      // loop below.
      std::string shown = f == candidate->fragmentPath ? "the new unit " + std::string(service::kUnitFileName) : f;
      for (const std::string& o : originals) {
        if (baseName(o) == baseName(f) && f != o) shown = o;
      }
      return base::Failf(
          "{}: {} expands by the unit's name or its file's place, which the check under a scratch name does not read "
          "as for {}; not read here",
          shown, spec, service::kUnitFileName);
    }
  }
  // The drop-ins of an up-to-date service and the originals are added to the candidate's copies,
  // so that each is also judged at the path the service loads it from.
  service::LoadedService judged = *candidate;
  if (current) judged.dropInPaths.insert(judged.dropInPaths.end(), live->dropInPaths.begin(), live->dropInPaths.end());
  judged.dropInPaths.insert(judged.dropInPaths.end(), originals.begin(), originals.end());
  return service::StartLineOf(judged, service::ReadRootUnitFile);
}

}  // namespace

// Prints the service's start arguments, each with where it comes from, separated by a tab. Exit
// code 1 means the start line or the CA was refused, with the reason on the error output.
int runServiceFlagsCmd(const std::vector<std::string>& args, const Writer& out, const Writer& err) {
  base::FlagSet fs("service-flags");
  fs.SetOutput([err](std::string_view text) { (void)err(text); });
  std::string* caFile =
      fs.String("ca-file", "", "判断这个文件,代替 " + std::string(service::kCoordCAPath) + "(安装器尚未放到位的新 CA)");
  std::string* unit =
      fs.String("unit", "",
                "读这个单元(安装器以临时名载入的新单元,带服务各 drop-in 的副本,副本的原件列在其后),代替 " +
                    std::string(service::kUnitFileName));
  // A negative status means parsing succeeded and the command goes on.
  if (int code = base::FlagSet::ExitStatus(fs.Parse(args)); code >= 0) return code;
  // Positional arguments are the originals of copied drop-ins, so they have a meaning only
  // together with --unit.
  if (!fs.Args().empty() && unit->empty()) {
    Printf(err, "用法: kavri service-flags [--ca-file FILE] [--unit NAME [DROP-IN...]]\n");
    return 2;
  }
  auto line = unit->empty() ? service::ServiceStartLine(serviceRunner()) : candidateStartLine(*unit, fs.Args());
  if (!line) {
    Printf(err, "{}\n", line.error().text());
    return 1;
  }
  std::vector<std::string> words;
  for (const service::StartArg& a : line->args) words.push_back(a.value);
  // Root's upgrade refuses a CA that is not root's own; so does the check.
  if (auto cfg = serviceConfigFromFlags(words); cfg) {
    // The staged file replaces the configured CA only when the service uses the standard path,
    // where the installer will put it. A service configured with another path has that path
    // judged, and --ca-file is not used.
    const bool staged = !caFile->empty() && cfg->coordCA == service::kCoordCAPath;
    if (base::Status st = judgeCoordCA(cfg->coordCA, staged ? *caFile : std::string()); !st) {
      Printf(err, "{}\n", st.error().text());
      return 1;
    }
  }
  // Output starts only after the checks, so a refusal leaves standard output empty for whoever
  // reads it.
  for (const service::StartArg& a : line->args) Printf(out, "{}\t{}\n", a.from, a.value);
  return 0;
}

}  // namespace kavri::cli
