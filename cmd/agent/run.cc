#include "cmd/agent/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>

#include "cmd/agent/flags.h"
#include "cmd/agent/relaystart.h"
#include "cmd/agent/wiring.h"
#include "internal/agent/agent.h"
#include "internal/agent/broker.h"
#include "internal/agent/linklog/logger.h"
#include "internal/agent/persister.h"
#include "internal/agent/reexec.h"
#include "internal/agent/singleton.h"
#include "internal/apiclient/client.h"
#include "internal/base/duration.h"
#include "internal/base/flag.h"
#include "internal/base/logger.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/httpx/server.h"
#include "internal/keystore/keystore.h"
#include "internal/localapi/server.h"
#include "internal/log/journal.h"
#include "internal/log/setup.h"
#include "internal/metrics/handler.h"
#include "internal/metrics/registry.h"
#include "internal/wg/mock.h"
#include "internal/wg/userspace.h"

namespace kavri::agentmain {

using namespace std::chrono_literals;

const base::Error ErrSelfcheckFailed = base::Error::Sentinel("升级合规自检未通过");

namespace {

constexpr base::Duration kTeardownLimit = 8s;
constexpr base::Duration kHTTPShutdownLimit = 10s;

std::atomic<bool> g_abandoned{false};

// Runs its function when the scope ends: the road's clean-up, latest first.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

void blankAuthKey(int argc, char** argv, const std::function<bool(std::string_view)>& isBool) {
  auto blank = [](char* p) {
    for (; *p != '\0'; p++) *p = '*';
  };
  for (int i = 1; i < argc && argv != nullptr; i++) {
    std::string_view arg = argv[i];
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') return;  // the flags end here
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    const auto eq = name.find('=');
    if (eq != std::string_view::npos) {
      if (name.substr(0, eq) == "auth-key") blank(argv[i] + (arg.size() - name.size()) + eq + 1);
      continue;
    }
    if (isBool(name)) continue;
    if (i + 1 < argc) {
      if (name == "auth-key") blank(argv[i + 1]);
      i++;
    }
  }
}

int exitCodeFor(const base::Status& st) {
  if (st) return 0;
  return base::Is(st.error(), ErrSelfcheckFailed) ? 3 : 1;
}

bool teardownAbandoned() { return g_abandoned.load(); }

bool gracefulTeardown(const std::function<base::Status(const base::Context&)>& teardown, base::Duration limit) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  auto done = std::make_shared<base::Chan<bool>>(1);
  std::jthread task([teardown, ctx, done] {
    base::Log("agent: shutdown teardown starting");
    try {
      auto st = teardown(ctx);
      if (!st) base::LogWarnf("agent: shutdown teardown: {}", st.error().text());
    } catch (const std::exception& e) {
      base::LogErrorf("agent: shutdown teardown panic: {}", e.what());
    } catch (...) {
      base::LogError("agent: shutdown teardown panic: unknown exception");
    }
    (void)done->TrySend(true);
  });
  bool finished = done->RecvFor(base::Context::Background(), limit).has_value();
  if (finished) {
    base::Log("agent: shutdown teardown complete");
    task.join();
  } else {
    base::LogWarnf("agent: shutdown teardown did not finish within {}; some datapath may persist until next start",
                   base::FormatDuration(limit));
    g_abandoned.store(true);
    task.detach();
  }
  cancel();
  return finished;
}

void gracefulShutdown(const std::function<void()>& begin, const std::function<void()>& cancel,
                      const std::function<base::Status(const base::Context&)>& teardown,
                      const std::function<void()>& httpShutdown) {
  begin();
  cancel();
  (void)gracefulTeardown(teardown, kTeardownLimit);
  httpShutdown();
}

base::Status run(const RunInputs& in) {
  // 1. Flags.
  base::FlagSet fs("kavri-agent");
  Options o;
  registerFlags(fs, o);
  // A parse error reaches the journal at error priority; the usage after it
  // and the help text stay plain.
  std::string flagText;
  fs.SetOutput([&flagText](std::string_view t) { flagText.append(t); });
  auto parsed = fs.Parse(in.args);
  fs.SetOutput(nullptr);
  if (base::FlagSet::ExitStatus(parsed) == 2) {
    const std::string first = parsed.error().text() + "\n";
    if (flagText.starts_with(first))
      flagText = log::ForStderrAt(log::kJournalErr, first) + flagText.substr(first.size());
  }
  base::StderrSink()->Write(flagText);
  if (int code = base::FlagSet::ExitStatus(parsed); code >= 0) {
    in.exitForFlags(code);
    return base::Ok();
  }

  blankAuthKey(in.argc, in.argv, [&fs](std::string_view name) {
    const auto* f = fs.Lookup(name);
    return f != nullptr && f->value->IsBool();
  });

  // 3. MTU.
  if (auto st = validateMTU(o.mtu); !st) return st;

  // 4. Environment.
  const bool autoUp = autoUpFlagFromEnv(o.autoUp, osLookupEnv);
  const bool exitDNSSet = exitDNSGiven(fs);
  if (auto v = osLookupEnv("KAVRI_LINK_LOG"); v && !v->empty()) o.linkLog = *v;

  // 5. Coordination list.
  const auto coords = resolveBootstrapCoords(o.coord, kDefaultCoord);
  if (coords.empty()) return base::Failf("no coordination server URL in --coord");
  const std::string& primary = coords.front();

  // 6. Early checks.
  if (o.enrollOnce && o.authKey.empty()) return base::Failf("--enroll-once requires --auth-key");
  if (!o.loginEnv.empty()) base::Log("agent: --login-env is deprecated and ignored (v1.21)");

  // Self-check mode, the installer's question before it stops a running
  // agent: what passes it passes the start. So it comes after the checks
  // above, and the later steps' refusals that need only the flags run here
  // too; then the install check. No lock, no log file, no state, socket or
  // network.
  if (o.selfcheck) {
    if (auto mode = parseQualityRerouteMode(o.qualityReroute); !mode) return base::Fail(mode.error());
    return runInstallSelfcheck(osLookupEnv, in.origStderr);
  }

  // 7. Singleton lock and managed log. Without a service manager's runtime
  // directory the socket's directory may be missing.
  if (!o.enrollOnce) {
    if (auto st = ensureSocketDir(o.socket); !st) return st;
  }
  const std::string stateDirOfFlag = o.stateFile.empty() ? std::string() : base::DirPath(o.stateFile);
  auto started = log::AcquireSingletonThenStartLogging(
      o.enrollOnce, o.logFile,
      [&]() -> base::Result<std::function<void()>> {
        auto rel = agent::AcquireAgentSingleton(o.socket, stateDirOfFlag);
        if (!rel) return base::Fail(rel.error());
        return std::function<void()>([release = *rel] {
          if (auto st = release(); !st) base::LogWarnf("agent: release singleton lock: {}", st.error().text());
        });
      },
      log::SetupAgentLog);
  if (!started) return base::Fail(started.error());
  // Only the run that holds the lock owns the host's data path; another
  // (enroll-once) may run beside a live agent whose routes, filters, kernel
  // settings and relay connection these are.
  const bool holdsLock = !o.enrollOnce;
  if (!holdsLock)
    base::Log("agent: no singleton lock held: the relay, routes, rules, filters and kernel settings stay untouched");
  Defer releaseLock([release = started->release] {
    if (release) release();
  });
  std::shared_ptr<log::AgentLogHandle> logHandle = std::move(started->handle);
  Defer closeLog([logHandle] {
    if (logHandle) (void)logHandle->Close();
  });

  // 8. State directory and profile.
  const bool persist = !o.noState && !o.stateFile.empty();
  std::string stateDir;
  ProfilePaths prof;
  if (persist) {
    stateDir = base::DirPath(o.stateFile);
    if (auto st = migrateLegacyOnce(stateDir, o.stateFile); !st)
      base::LogWarnf("agent: WARNING profile 迁移失败(按老布局继续):{}", st.error().text());
    auto p = resolveProfilePaths(stateDir);
    if (!p) return base::Fail(base::Error::WithCause("resolve profile paths: " + p.error().text(), p.error()));
    prof = *p;
    if (prof.active.empty() && ::access(o.stateFile.c_str(), F_OK) == 0)
      base::LogWarnf(
          "agent: WARNING 没有 active profile,但老位置 {} 仍留有 state.json(迁移可能未完成);本次按未登录启动,运行一次 "
          "`kavri login` 即可恢复",
          o.stateFile);
  }
  const std::string statePath = !prof.stateFile.empty() ? prof.stateFile : o.stateFile;

  // 9. Machine key.
  std::optional<machinekey::Key> mkey;
  if (persist) mkey = loadOrCreateMachineKey(prof.machineKeyPath);

  // 10. Coordination client.
  auto tlsState = buildCoordTLS(o, primary, prof, stateDir, persist);
  if (!tlsState) return base::Fail(tlsState.error());
  auto client = apiclient::Client::NewWithTLS(primary, tlsState->config);
  if (!client) return base::Fail(client.error());
  base::Logf("agent: coord bootstrap {} (TLS config attached; mTLS={}, pinned={})", primary,
             !tlsState->config.client_cert_pem.empty(), tlsState->tlsMode);

  // 11. Event bus.
  auto broker = std::make_shared<agent::Broker>();

  // 12. State persister.
  std::shared_ptr<agent::StatePersister> persister;
  if (o.noState || statePath.empty()) {
    base::Log("agent: state persistence disabled (--no-state or empty --state-file)");
    persister = agent::NewNoopPersister();
  } else {
    persister = agent::NewFilePersister(statePath);
    base::Logf("agent: state file: {}", statePath);
  }

  // 13. Tunnel key.
  std::string keyFile = !prof.keyFile.empty() ? prof.keyFile : o.keyFile;
  if (keyFile.empty() && persist) keyFile = base::JoinPath({stateDir, "wg.key"});
  auto key = loadOrCreateTunnelKey(keyFile);
  if (!key) return base::Fail(key.error());

  // 14. Multi-relay at start; one 10 s context for the first relay.
  const bool multiRelay = multiRelayAtStart(o.multiRelay, persister);
  auto [relayCtx, relayCancel] = base::Context::WithTimeout(in.root, kRelayAttemptLimit);
  Defer cancelRelayCtx(relayCancel);

  // 15. Relay at start; no failure stops start-up. Not for a run without
  // the lock: the relay takes the traffic of a key to its newest
  // connection, and this key is the live agent's.
  RelayAtStart relay;
  if (holdsLock) relay = obtainRelayAtStart(relayCtx, o, multiRelay, *client, persister, *key);

  // 16. Tunnel.
  std::shared_ptr<wg::Tunnel> tun;
  if (o.realTun) {
    wg::Config cfg;
    cfg.PrivateKey = key->Base64();
    cfg.ListenPort = static_cast<int>(o.listenPort);
    cfg.MTU = static_cast<int>(o.mtu);
    cfg.Derp = relay.client;
    tun = std::make_shared<wg::Userspace>(cfg);
    base::Log("agent: using real userspace WireGuard TUN on linux (requires root)");
  } else {
    tun = std::make_shared<wg::Mock>();
    base::Log("agent: using in-memory mock tunnel (no real WG traffic)");
    if (!o.derp.empty() && relay.client)
      base::Log("agent: DERP relay dialed but --real-tun not set; cli wired only into agent (not into wg.Tunnel)");
  }

  // 17. Root context: made by main, so that the signals cancel it.
  const base::Context& root = in.root;
  Defer cancelRoot(in.cancelRoot);

  // 18. Metrics.
  std::unique_ptr<httpx::Server> metricsServer = startMetrics(o.metricsAddr);

  // 19. Agent and early wiring.
  auto a = agent::Agent::New(*client, tun, broker);
  wireEarly(*a, o, root, coords, primary, stateDir, keyFile, *tlsState, mkey, persister, logHandle.get(),
            std::dynamic_pointer_cast<wg::Userspace>(tun));

  // 20. Tuning.
  if (auto st = wireTuning(*a, o, *key); !st) return st;

  // 21. Relay wiring. After Down closed every relay client, the next Up
  // gets them back through the agent's re-acquire.
  if (relay.client || relay.regions.size() >= 2)
    relay.label = wireDerpIntoAgent(*a, **client, relay.client, relay.label, relay.server, relay.regions);
  a->SetRelayReacquire([weak = std::weak_ptr<agent::Agent>(a)](const base::Context& ctx) {
    auto ag = weak.lock();
    if (!ag) return;
    if (auto st = ag->ReacquireDerp(ctx); !st) base::LogWarn(st.error().text());
  });

  // 22-27. Managers, restores, boot flushes and DNS; the host's data path
  // only for the run that holds the lock.
  const std::optional<bool> linkStability =
      wireManagersAndRestores(*a, o, root, primary, persister, exitDNSSet, holdsLock);
  wireMagicDNS(*a, o);

  // 28. Login session.
  if (auto st = restoreOrEnroll(*a, o, persister, statePath, prof, in.origStderr, root); !st) return st;

  // 29. Enroll-once ends here.
  if (o.enrollOnce) {
    base::Log("agent: --enroll-once complete; exiting");
    return base::Ok();
  }

  // 30. Certificate renewal; the start-up task subscribes now, before
  // anything can publish "tunnel_up".
  a->StartCertRenew(root);
  auto pendingRelay = std::make_shared<PendingLateRelay>();
  StartupTask startupTask(a, tun, root, o, statePath, persist, pendingRelay, linkStability);

  // 31. Local API.
  if (auto st = checkSocketPath(o.socket); !st)
    return base::Fail(
        base::Error::WithCause(fmt::format("listen local API {}: {}", o.socket, st.error().text()), st.error()));
  auto api = std::make_shared<localapi::Server>(a);
  auto apiServerR = localapi::ListenUnix(api, o.socket);
  if (!apiServerR)
    return base::Fail(base::Error::WithCause(
        fmt::format("listen local API {}: {}", o.socket, apiServerR.error().text()), apiServerR.error()));
  std::shared_ptr<httpx::Server> apiServer = std::move(*apiServerR);
  Defer closeAPI([apiServer] { apiServer->Close(); });
  base::Logf("agent: local API listening on {}", o.socket);
  // The root upgrade service's run asks this agent over the socket: only
  // now may the agent ask for it.
  a->StartInstallFilesRequest(root);

  // 32. Subnet-route clean-up.
  std::jthread resumeFlush([a, root] { a->ResumeFlushSubnetRoutes(root); });

  // 33. Relay wait: only with auto-up (flag or environment) and no relay;
  // the local API serves meanwhile.
  std::unique_ptr<RelayReacquireTask> reacquireLoop;
  if (!relay.client && autoUp && relay.acquire)
    reacquireLoop = runRelayWait(root, a, *client, relay, o.socket, resolveDerpWaitBudget(osLookupEnv), pendingRelay);

  // 34. Pending-up marker and auto-up.
  const bool pendingUp = a->PeekReexecPendingUp();
  if (pendingUp) base::Log("agent: reexec-pending-up marker found, forcing auto-up");
  if (pendingUp || autoUp) a->StartAutoUp(root);

  // 35. Wait for a stop request (the shutdown signals cancel the root
  // context) or for the local API to stop serving. The wake is a callback
  // of the root, not a context derived from it: a cancel runs the root's
  // callbacks before it walks the contexts derived from it, which under a
  // large peer list are many, so the stop is noticed at once.
  auto [wake, wakeUp] = base::Context::WithCancel(base::Context::Background());
  auto stopAsked = root.OnDone(wakeUp);
  auto serveEnded = apiServer->Serving().OnDone(wakeUp);
  wake.Wait();
  const bool signalled = root.Done();
  if (signalled) base::Log("agent: shutdown signal received");
  serveEnded.Reset();
  stopAsked.Reset();
  base::Status served = base::Ok();
  if (!signalled) served = apiServer->ServeResult();
  gracefulShutdown([&] { a->BeginShutdown(); }, in.cancelRoot,
                   [a](const base::Context& ctx) { return a->ShutdownTeardown(ctx); },
                   [apiServer] {
                     auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kHTTPShutdownLimit);
                     if (auto st = apiServer->Shutdown(ctx); !st)
                       base::LogWarnf("agent: graceful http shutdown: {}", st.error().text());
                     cancel();
                   });
  (void)metricsServer.release();  // the metrics listener ends with the process
  if (!served) return served;
  base::Log("agent: stopped cleanly");
  return base::Ok();
}

}  // namespace kavri::agentmain
