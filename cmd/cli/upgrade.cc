// kavri upgrade.
#include "cmd/cli/upgrade.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "cmd/cli/client.h"
#include "cmd/cli/prompt.h"
#include "internal/base/duration.h"
#include "internal/base/flag.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/httpx/query.h"
#include "internal/service/paths.h"
#include "internal/service/rootfile.h"
#include "internal/version/version.h"

namespace kavri::cli {

namespace {

// Carries out the upgrade command from its flags to its exit code. runUpgradeCmd settles which
// agent, coordinator and target version are meant and fetches the manifest; then it either answers
// a check or builds the health probes and the manager, asks for confirmation, applies and reports.
// Many outside effects go through the hook table from upgradeOps, which the whole process shares,
// so a replaced hook changes later calls; a runner set there is used in place of the default one.
// The report derives the exit code mainly from the words of the error text.
base::CommandRunner& Runner() {
  base::CommandRunner* r = upgradeOps().runner;
  return r != nullptr ? *r : base::DefaultRunner();
}

const std::string& selfVersion() { return version::Version(); }

// A version text: an optional "v", digits and dots (beginning with a
// digit), and an optional "-" suffix of letters, digits, dots and dashes.
bool versionText(std::string_view s) {
  // For example "v1.2.3" and "1.2.3-rc.1" pass, while "v", ".1", "1.2-" and "1.2/x" fail. The
  // casts to unsigned char are needed because the character class functions are undefined for
  // negative values.
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0])) == 0) return false;
  size_t i = 0;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) != 0 || s[i] == '.')) ++i;
  if (i == s.size()) return true;
  // The scan stopped at something that is neither a digit nor a dot: only a dash with at least one
  // character after it may follow.
  if (s[i] != '-' || i + 1 == s.size()) return false;
  for (char c : s.substr(i + 1)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '-') return false;
  }
  return true;
}

// text as one word of a shell command line for the operator to copy: as
// it is when it holds only characters no shell treats specially, else in
// single quotes.
std::string shellWord(const std::string& text) {
  // An empty text is not plain; it has to be printed as a pair of quotes, or the word would vanish
  // from the command line.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The reply of the release target endpoint; releaseTarget treats an empty target as no answer.
struct targetReply {
  std::string target;
  static base::json::Fields<targetReply> JsonFields() { return {{"target", &targetReply::target}}; }
};

// The JSON answer of a check. The key names are the output format that scripts read, so renaming
// one breaks them.
struct checkAnswer {
  bool available = false;
  std::string current;
  std::string latest;
  std::string target;
  static base::json::Fields<checkAnswer> JsonFields() {
    return {{"available", &checkAnswer::available},
            {"current", &checkAnswer::current},
            {"latest", &checkAnswer::latest},
            {"target", &checkAnswer::target}};
  }
};

}  // namespace

// Fills the table with the real functions. The two re-exec hooks differ only in the mark_up=0
// query. Members not assigned here, such as the runner and goos, keep the defaults of
// upgradeHooks.
upgradeHooks DefaultUpgradeHooks() {
  upgradeHooks h;
  h.executablePathFn = base::ExecutablePath;
  h.upgradePrivilegeFn = hasUpgradePrivilege;
  h.fetchManifestFn = upgrade::FetchManifestVersion;
  h.setupDirFn = upgrade::SetupDir;
  h.agentConfigFn = trustedAgentConfig;
  h.reexecAgentFn = [](const std::string& socket) { return postReexecTo(socket, "/v0/reexec"); };
  h.reexecAgentNoMarkUpFn = [](const std::string& socket) { return postReexecTo(socket, "/v0/reexec?mark_up=0"); };
  h.releaseTargetFn = releaseTarget;
  h.applyFn = [](const upgrade::Manager& m, const base::Context& ctx) { return m.Apply(ctx, false); };
  h.agentVersionFn = socketVersion;
  h.agentUnitFailedFn = [] { return upgrade::AgentUnitFailed(base::Context::Background()); };
  h.agentPIDFn = agentSocketPID;
  return h;
}

// The static is built on the first call, so no order of initialisation between source files
// matters. Callers get a reference and can change the table in place.
upgradeHooks& upgradeOps() {
  static upgradeHooks h = DefaultUpgradeHooks();
  return h;
}

// Asks the coordinator which version is assigned to this device. A CA that cannot be used returns
// its own error; a failed request, a status other than 200, an undecodable body and an empty or
// malformed target all become the same "unavailable" error.
base::Result<std::string> releaseTarget(const std::string& coordURL, const std::string& caPath,
                                        const std::string& deviceID) {
  auto client = upgrade::HTTPClientForCA(caPath);
  if (!client) return base::Fail(client.error());
  const base::Error unavailable = base::Error::New("assignment endpoint unavailable");
  // One limit of 30 seconds covers both the request and the reading of the body, so cancel must
  // not run before ReadAll has returned.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  // Escaping keeps a character such as & or # in the device ID from changing the rest of the
  // query.
  auto resp = client->Get(ctx, coordURL + "/v1/release/target?device=" + httpx::QueryEscape(deviceID));
  if (!resp || resp->status() != 200) {
    cancel();
    return base::Fail(unavailable);
  }
  auto body = resp->ReadAll(1 << 20);
  cancel();
  targetReply r;
  if (!body || !base::json::Decode(*body, r) || r.target.empty()) return base::Fail(unavailable);
  // The target goes into the manifest URL and is installed: only a version
  // text is taken from the server.
  if (!versionText(r.target)) return base::Fail(unavailable);
  return r.target;
}

// An explicit version wins, then the assignment for the device. An empty result means "take the
// latest": it is returned without a request when there is no device ID, and also when the
// assignment cannot be had.
std::string resolveUpgradeTarget(const std::string& version, const std::string& coordURL, const std::string& caPath,
                                 const std::string& deviceID) {
  if (!version.empty()) return version;
  if (deviceID.empty()) return "";
  auto t = upgradeOps().releaseTargetFn(coordURL, caPath, deviceID);
  return t ? *t : std::string();
}

// Returns the directory and a warning. A failure is not fatal here: the caller prints the warning
// and goes on with an empty directory.
std::pair<std::string, std::string> resolveSetupDir() {
  auto dir = upgradeOps().setupDirFn();
  if (dir) return {*dir, ""};
  return {"", dir.error().text()};
}

// The signal watcher was started with this cancel function, so it is dropped before the function
// is called for the last time.
upgradeSignal::~upgradeSignal() {
  signals.reset();
  if (cancel) cancel();
}

// Destroying the returned object cancels its context, so the caller has to hold it until the work
// that uses the context has returned.
std::unique_ptr<upgradeSignal> upgradeSignalCtx(const base::Context& parent) {
  auto s = std::make_unique<upgradeSignal>();
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  s->ctx = ctx;
  s->cancel = cancel;
  // Start fails when the dispatcher's watcher exists: that one cancels
  // parent, and so this context.
  if (auto w = base::ShutdownSignals::Start(cancel); w) s->signals = std::move(*w);
  return s;
}

// Returns 0 whatever the answer is; a script has to read the output, not the exit code.
int runUpgradeCheck(const std::string& latest, const std::string& target, bool asJSON, const upgradeIO& io,
                    const std::string& agentVersion) {
  // With a target, any difference counts, even a step down: with 1.5.0 installed and 1.4.0
  // assigned, an upgrade is available. Without a target, the manifest's version must be the newer
  // one or the agent must lag behind.
  const std::string& current = selfVersion();
  // An agent that still runs the release before the programs in place
  // (an upgrade cut short) is no host up to date: the upgrade finishes it.
  bool available = (!target.empty() ? latest != current : upgrade::VersionLess(current, latest)) ||
                   upgrade::AgentBehind(agentVersion, current, latest, !target.empty());
  if (asJSON) {
    // Without an assigned target, the field repeats the latest version, so it names what an
    // upgrade would install.
    checkAnswer a{available, current, latest, target.empty() ? latest : target};
    auto text = base::json::Marshal(a);
    // If the answer cannot be encoded, an empty object keeps the output valid JSON.
    Printf(io.out, "{}\n", text ? *text : std::string("{}"));
    return 0;
  }
  if (available) {
    Printf(io.out, "可升级到 {}\n  运行 sudo kavri upgrade 执行\n", Shown(latest));
  } else {
    Printf(io.out, "✓ 已是最新 ({})\n", current);
  }
  return 0;
}

// Builds the probes that the full health checker polls. They copy the socket and the version
// because they run after this function has returned.
upgradeProbes buildUpgradeGates(const std::string& socket, const std::string& expectedVersion) {
  upgradeProbes p;
  p.processAlive = [socket, expectedVersion] {
    // An unknown expected version never passes. Otherwise the agent must report exactly that
    // version, so an old agent that still answers on the socket does not count as upgraded.
    if (expectedVersion.empty()) return false;
    auto v = socketVersion(socket);
    return v && *v == expectedVersion;
  };
  p.socketReachable = [socket] { return dialAgentTimeout(socket, std::chrono::milliseconds(500)).has_value(); };
  p.statusOutput = [socket](const base::Context& ctx) -> base::Result<std::string> {
    auto exe = upgradeOps().executablePathFn();
    // If the path of the running program cannot be found, the installed tool's path is used.
    std::string path = exe ? *exe : std::string(service::kToolExe);
    base::CommandOptions opts;
    opts.ctx = ctx;
    // The status command learns the socket from its environment, so it asks the same agent as the
    // other probes.
    opts.env = {"KAVRI_SOCKET=" + socket};
    base::CommandResult r = Runner().Run(path, {"status"}, opts);
    // The output is kept with the error, since a status command that fails may still have printed
    // the reason.
    if (!r.ok()) return base::Fail(base::Error::WithPayload(r.err.text(), r.output, r.err));
    return r.output;
  };
  return p;
}

// Adds the relay probe to the other three; runUpgradeCmd gives it a callback that only prints the
// result.
upgradeProbes buildUpgradeGates4(const std::string& socket, const std::string& expectedVersion) {
  upgradeProbes p = buildUpgradeGates(socket, expectedVersion);
  p.relayReachable = [socket] { return socketRelayHealthy(socket); };
  return p;
}

// Sets the manager fields that depend on the host; the unnamed parameters are ignored. Any system
// but Linux gets a fixed program directory and the same re-exec for upgrade and rollback, then
// returns with the Linux fields left as they were.
void wireUpgradePlatform(upgrade::Manager& m, const std::string&, const std::string&, const std::string& agentExe,
                         const std::string&, const std::string& socket) {
  const upgradeHooks& h = upgradeOps();
  // The hook and the socket are copied into the function object, because the manager outlives this
  // call. Replacing this hook later does not change a manager that is already built.
  auto reexec = [fn = h.reexecAgentFn, socket] { return fn(socket); };
  m.UpgradeLockPath = std::string(upgrade::kUpgradeLockPath);
  if (h.goos != "linux") {
    m.BinDir = "/usr/local/bin";
    m.ReexecAgent = reexec;
    m.RollbackReexecAgent = reexec;
    return;
  }
  m.AgentExePath = agentExe;
  auto cli = h.executablePathFn();
  m.CLIExePath = cli ? *cli : std::string();
  m.ReexecAgent = reexec;
  // Without a hook the PID is reported as 0.
  m.AgentPID = [fn = h.agentPIDFn, socket] { return fn ? fn(socket) : 0; };
  // Asked on a connection judged as every root request to the agent is.
  m.AgentVersion = [fn = h.agentVersionFn, socket]() -> base::Result<std::string> {
    if (!fn) return base::Fail(base::Error::New("not wired"));
    return fn(socket);
  };
  // The path is cleaned first, so another spelling of the service's agent path still matches. That
  // agent gets the Linux uninstall script and the release's install files; an agent at any other
  // absolute path gets the other script, and an empty or relative path gets neither.
  if (!agentExe.empty() && base::CleanPath(agentExe) == service::kAgentExe) {
    m.LinuxUninstallScriptName = "uninstall-linux.sh";
    m.LinuxUninstallScriptPath = std::string(service::kUninstallScriptPath);
    m.InstallFiles = upgrade::ReleaseInstallFiles();
  } else if (agentExe.starts_with('/')) {
    m.LinuxUninstallScriptName = "uninstall-synology.sh";
    std::string clean = base::CleanPath(agentExe);
    // Everything up to and including the last slash is kept: /opt/x/kavri-agent gives
    // /opt/x/uninstall-synology.sh.
    m.LinuxUninstallScriptPath = clean.substr(0, clean.rfind('/') + 1) + "uninstall-synology.sh";
  }
}

// Assembles the manager for one upgrade. Both checkers are copied into it, so they must be
// complete before this call; a limit or probe changed in the caller's object afterwards has no
// effect.
upgrade::Manager newUpgradeManager(const std::string& coordURL, const std::string& caPath, const std::string& agentExe,
                                   const std::string& deviceID, const upgrade::HealthChecker& full,
                                   const std::string& setupDir, const std::string& socket,
                                   const upgrade::HealthChecker& shortChecker, const upgradeIO& io) {
  pinUpgradeStatePaths(socket);
  upgrade::Manager m;
  m.CoordURL = coordURL;
  m.CACertPath = caPath;
  m.SelfVersion = selfVersion();
  m.ArchClient = "amd64";
  m.SetupDir = setupDir;
  // The checks run on a background context and not on the one a signal cancels, so an interrupt
  // does not reach them through their context.
  m.HealthCheck = [full] { return full.Check(base::Context::Background()); };
  m.HealthCheckShort = [shortChecker] { return shortChecker.CheckShort(base::Context::Background()); };
  m.Progress = [out = io.out](std::string_view line) { Printf(out, "{}\n", line); };
  m.Gate3Timeout = full.Gate3Timeout;
  // This is read when the manager asks and not now, so it reflects the service configuration at
  // that moment. Without a unit file, the unit text stays empty.
  m.ServiceStartCoord = []() -> base::Result<upgrade::ServiceCoord> {
    auto own = serviceHooks().rootServiceConfigFn();
    if (!own) return base::Fail(own.error());
    upgrade::ServiceCoord coord{own->coordURL, own->coordCA, own->unitFile};
    if (!coord.unitFile.empty()) {
      // The file as root takes it: the reader judged it so a moment ago.
      auto text = service::ReadRootFile(coord.unitFile, 4 << 20);
      if (!text) return base::Fail(text.error());
      coord.unitText = std::move(*text);
    }
    return coord;
  };
  wireUpgradePlatform(m, coordURL, caPath, agentExe, deviceID, socket);
  return m;
}

// The caller must have checked that the record holds an upgrade error and no rollback error; the
// text of the upgrade error is used without another check.
void upgradePrintRolledBackMessage(const upgrade::FailSafeError& f, const std::string& version, const upgradeIO& io) {
  const Writer& e = io.err;
  Printf(e, "\n✗ 升级失败,已自动回滚到 {},agent 已恢复运行(回滚后已验证)\n\n", Shown(version));
  Printf(e, "详细:\n  - 升级失败: {}\n", f.UpgradeErr.text());
}

// Used when the rollback failed, and also when the error carries no FailSafeError record; in that
// case the plain error text takes the place of the details.
void upgradePrintFailSafeMessage(const base::Error& err, const upgradeIO& io, const upgradeHostFacts& host) {
  const Writer& e = io.err;
  const upgrade::FailSafeError* f = base::As<upgrade::FailSafeError>(err);
  Printf(e, "\n✗ 严重:升级失败,自动回滚也失败!\n\n");
  if (f != nullptr) {
    Printf(e, "详细:\n");
    if (f->UpgradeErr) Printf(e, "  - 升级失败: {}\n", f->UpgradeErr.text());
    if (f->RollbackErr) Printf(e, "  - 回滚失败: {}\n", f->RollbackErr.text());
    // These two reasons mean that the old programs are back in place and only the agent did not
    // recover. Any other reason leaves the state of the programs unknown, and the text says so.
    if (f->Reason == "restart_failed" || f->Reason == "verify_failed") {
      Printf(e, "  - 当前状态: 旧版本二进制已放回,但 agent 未能恢复运行\n");
    } else {
      Printf(e, "  - 当前状态: agent 可能未运行,/usr/local/bin/ 二进制状态未知\n");
    }
  } else {
    Printf(e, "详细: {}\n", err.text());
  }
  // Steps that exist on a Linux host: the .bak copies beside the programs
  // (copied over a running file by replacing it), the service, and the
  // installer of the source tree or release bundle.
  Printf(e, "\n手动恢复(按顺序尝试):\n\n  方案 A(先试):\n");
  Printf(e, "    sudo ls -la /usr/local/bin/kavri-agent.bak /usr/local/bin/kavri.bak\n");
  Printf(e, "    sudo cp --remove-destination /usr/local/bin/kavri-agent.bak /usr/local/bin/kavri-agent\n");
  Printf(e, "    sudo cp --remove-destination /usr/local/bin/kavri.bak /usr/local/bin/kavri\n");
  // This clears the unit's failed state and its count of recent starts; otherwise systemd may
  // refuse the restart that follows.
  Printf(e, "    sudo systemctl reset-failed kavri-agent\n");
  Printf(e, "    sudo systemctl restart kavri-agent\n");
  Printf(e, "\n  方案 B(若 .bak 不在):在源码树或发布包目录里,用可用版本的两个程序重装\n");
  // The operator will paste this line into a shell, so the address and the CA path are quoted
  // where needed. If the address is unknown, the word URL is left to be filled in.
  std::string install = "    sudo deploy/agent/install-linux.sh --coord " +
                        (host.coordURL.empty() ? std::string("URL") : shellWord(host.coordURL));
  if (!host.coordCA.empty()) install += " --coord-ca " + shellWord(host.coordCA);
  Printf(e, "{} --from DIR\n", install);
  Printf(e, "    (DIR 里放 kavri-agent 和 kavri,或发布包的 agent-linux-amd64 和 kavri-linux-amd64)\n");
  Printf(e, "\n  方案 C:以上方案都不行,把这整个错误输出截图,联系 admin\n");
}

// Turns the outcome of the apply step into messages and an exit code. Errors are sorted by words
// in their text and the first match wins, so both the order of the branches and the wording of the
// manager's errors are part of the exit code contract.
int upgradeReportAndExitCode(const upgrade::ApplyResult& res, const base::Error& err, const upgradeIO& io,
                             const upgradeHostFacts& host) {
  if (!err) {
    // Status 0 is a finished upgrade and 1 means nothing to do; other values report an upgrade
    // that is available but was not made. All of them exit with 0.
    switch (res.Status) {
      case 0:
        Printf(io.out, "\n✓ 升级完成 {} → {}\n", res.Current, Shown(res.Latest));
        Printf(io.out, "  agent 已自换镜像(re-exec)重新加入 mesh\n");
        Printf(io.out, "  如出问题,旧版本备份为各二进制同目录下的 *.bak\n");
        return 0;
      case 1:
        Printf(io.out, "✓ 已是最新 ({})\n", res.Current);
        return 0;
      default:
        Printf(io.out, "可升级到 {}\n  运行 sudo kavri upgrade 执行\n", Shown(res.Latest));
        return 0;
    }
  }
  const std::string& text = err.text();
  auto has = [&](std::string_view w) { return text.find(w) != std::string::npos; };
  // This stays 1 for a text that matches none of the branches.
  int code = 1;
  if (has("too old")) {
    code = 5;
  } else if (has("fetch manifest")) {
    code = 3;
  } else if (has("parse")) {
    // Tested before "download" on purpose of order: a text such as "download: sha256 mismatch"
    // gives 7 and not 6.
    code = 4;
  } else if (has("sha256") || has("mismatch")) {
    code = 7;
  } else if (has("download")) {
    code = 6;
  } else if (has("backup binaries")) {
    code = 8;
  } else if (has("fail-safe")) {
    // A rollback that went through and was verified is no emergency: the
    // old agent runs again. Only the manager's own record tells it, never
    // the words of a text.
    const upgrade::FailSafeError* f = base::As<upgrade::FailSafeError>(err);
    // A text that says "fail-safe" but carries no such record, or one with a rollback error, falls
    // through to the severe message.
    if (f != nullptr && f->UpgradeErr && !f->RollbackErr) {
      upgradePrintRolledBackMessage(*f, host.agentVersion.empty() ? res.Current : host.agentVersion, io);
      return kUpgradeExitRolledBack;
    }
    upgradePrintFailSafeMessage(err, io, host);
    return kUpgradeExitFailSafe;
  } else if (has("install script") && has("rolled back")) {
    // The last three codes also require the words "rolled back"; a failure of the same step
    // without them keeps code 1.
    code = 10;
  } else if (has("start agent") && has("rolled back")) {
    code = 11;
  } else if (has("health check") && has("rolled back")) {
    code = 12;
  }
  Printf(io.err, "✗ {}\n", text);
  return code;
}

namespace {

// The confirmation dialogue; true to go on.
bool confirmUpgrade(const upgrade::Manifest& manifest, base::Duration gate3, const upgradeIO& io) {
  const Writer& o = io.out;
  Printf(o, "当前版本: {}\n", selfVersion());
  // The version and the notes come from the coordinator, so they pass through Shown before they
  // reach the terminal.
  Printf(o, "最新版本: {}\n", Shown(manifest.Version));
  if (!manifest.Notes.empty()) Printf(o, "\n变更说明:\n  {}\n", Shown(manifest.Notes));
  Printf(o, "\n升级流程:\n");
  Printf(o, "  1. 下载 linux 二进制(校验 sha256)\n");
  Printf(o, "  2. 原地替换 agent + kavri 二进制(旧版本备份为 .bak)\n");
  Printf(o, "  3. agent 自换镜像(re-exec,同 PID)重新加入 mesh\n");
  Printf(o, "  4. 健康检查(VPN 就绪最长 {},通常几秒;另观测中继健康 30s,仅记录、不影响升级/不回滚)\n",
         base::FormatDuration(gate3));
  Printf(o, "  5. 失败自动回滚到旧版本\n\n");
  // The question goes to standard output along with the rest of the dialogue, unlike the offer of
  // the up command.
  stdinPrompter prompter(io.in, o);
  auto answer = prompter.ReadLine("继续? [Y/n]: ");
  std::string a = answer ? *answer : std::string();
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Plain Enter means yes, as the capital Y in the question says; a word other than y or yes
  // cancels.
  return a.empty() || a == "y" || a == "yes";
}

}  // namespace

// Returns 2 for a missing privilege or an agent that is refused, 3 when the manifest cannot be
// fetched and 0 after a cancel; once the apply step has run, upgradeReportAndExitCode decides. A
// check returns before the manager is built or an attempt is recorded.
int runUpgradeCmd(const std::vector<std::string>& args, const upgradeIO& io) {
  const upgradeHooks& h = upgradeOps();
  // Hidden, for the upgrade from an earlier release: what this release
  // installs besides the programs, read from the downloaded tool.
  if (args.size() == 1 && args[0] == "--print-install-files") {
    Printf(io.out, "{}\n", upgrade::InstallFilesJSON(selfVersion()));
    return 0;
  }
  base::FlagSet fs("upgrade");
  fs.SetOutput([err = io.err](std::string_view text) { (void)err(text); });
  bool* check = fs.Bool("check", false, "仅查询有无新版本,不下载不升级");
  bool* asJSON = fs.Bool("json", false, "配合 --check:输出结构化 JSON {available,current,latest}(始终 exit 0)");
  bool* yes = fs.Bool("yes", false, "跳过 '继续? [Y/n]' 确认");
  std::string* coord = fs.String("coord", "", "直接指定 coord URL(测试用;生产不需要)");
  std::string* socket = fs.String("socket", defaultSocketPath(), "agent socket 路径(Windows 为命名管道)");
  std::string* version = fs.String("version", "", "指定目标版本(vX.Y.Z;默认=控制台指派或 latest)");
  // A status of 0 or more ends the command here; a negative one means that it goes on.
  if (int code = base::FlagSet::ExitStatus(fs.Parse(args)); code >= 0) return code;

  // A check changes nothing on the host, so it is allowed without the privilege.
  if (!*check && !h.upgradePrivilegeFn()) {
    Printf(io.err, "✗ 请用 sudo kavri upgrade\n");
    return 2;
  }
  agentConfig cfg;
  // With --coord, only the address is known: no device ID is filled in, so no assignment is
  // requested and the target is --version or the latest.
  if (!coord->empty()) {
    cfg.CoordURL = *coord;
    // Root upgrades only the service's agent or one that runs as root, and
    // writes only the programs the unit runs.
    if (!*check && serviceHooks().rootFn()) {
      auto trust = checkAgentForRoot(*socket);
      if (!trust) {
        Printf(io.err, "✗ {}\n", trust.error().text());
        return 2;
      }
      // For another accepted agent the path stays unset, so wireUpgradePlatform selects neither an
      // uninstall script nor install files.
      if (*trust == agentTrust::serviceAgent) cfg.ExePath = std::string(service::kAgentExe);
    }
  } else {
    auto c = h.agentConfigFn(*socket);
    if (!c) {
      Printf(io.err, "✗ {}\n", c.error().text());
      return 2;
    }
    cfg = *c;
  }
  const std::string target = resolveUpgradeTarget(*version, cfg.CoordURL, cfg.CoordCAPath, cfg.DeviceID);
  auto sig = upgradeSignalCtx(io.parent);
  auto manifest = h.fetchManifestFn(sig->ctx, cfg.CoordURL, cfg.CoordCAPath, target);
  if (!manifest) {
    Printf(io.err, "✗ 查询 coord 失败: {}\n", manifest.error().text());
    return 3;
  }
  if (*check) {
    // An agent that cannot be asked gives an empty version, and the check still answers.
    auto agent = h.agentVersionFn ? h.agentVersionFn(*socket) : base::Result<std::string>(std::string());
    return runUpgradeCheck(manifest->Version, target, *asJSON, io, agent ? *agent : std::string());
  }

  auto [setupDir, warning] = resolveSetupDir();
  if (!warning.empty()) Printf(io.err, "⚠ 解析 setup 目录失败(不影响升级,跳过备份包刷新): {}\n", warning);

  upgradeProbes probes = buildUpgradeGates4(*socket, manifest->Version);
  upgrade::HealthChecker full = upgrade::NewDefault(probes.processAlive, probes.socketReachable, probes.statusOutput);
  full.Gate1Timeout = std::chrono::seconds(170);
  full.Gate2Timeout = std::chrono::seconds(10);
  // Other systems keep the limit that NewDefault set. The same value is shown to the operator in
  // the confirmation dialogue and passed on to the manager.
  if (h.goos == "linux" || h.goos == "darwin") full.Gate3Timeout = std::chrono::seconds(210);
  full.PollInterval = std::chrono::seconds(1);
  full.RelayReachable = probes.relayReachable;
  full.Gate4Timeout = std::chrono::seconds(30);
  full.OnGate4Observe = [out = io.out](bool healthy) {
    Printf(out, "升级:升级后中继健康={}(仅供观测,不影响升级成功;中继 wedge 是路径/服务端状态,回滚不能修)\n", healthy);
  };
  upgrade::HealthChecker shortChecker;
  // Unlike the full check, this one accepts any version that the agent reports, so it can also
  // pass for an agent that runs the old release.
  shortChecker.ProcessAlive = [s = *socket] { return socketVersion(s).has_value(); };
  shortChecker.SocketReachable = probes.socketReachable;
  shortChecker.Gate1Timeout = std::chrono::seconds(170);
  shortChecker.Gate2Timeout = std::chrono::seconds(10);
  // The short checker gets no status probe, and its third limit is zero.
  shortChecker.Gate3Timeout = base::Duration::zero();
  shortChecker.PollInterval = std::chrono::seconds(1);
  // Gate 1 need not wait out its limit for an agent whose unit systemd no
  // longer restarts.
  full.ServiceFailed = shortChecker.ServiceFailed = h.agentUnitFailedFn;

  upgrade::Manager m = newUpgradeManager(cfg.CoordURL, cfg.CoordCAPath, cfg.ExePath, cfg.DeviceID, full, setupDir,
                                         *socket, shortChecker, io);
  m.TargetVersion = target;

  // The question comes after the manifest, so that it can show the version and notes, and before
  // the attempt is recorded, so that a cancel leaves no record.
  if (!*yes && !confirmUpgrade(*manifest, full.Gate3Timeout, io)) {
    Printf(io.out, "已取消\n");
    return 0;
  }

  std::optional<upgrade::Attempt> attempt;
  // The attempt is named after the target, or after the manifest's version when there is no
  // target; if both are empty nothing is recorded.
  if (std::string t = target.empty() ? manifest->Version : target; !t.empty()) {
    attempt = upgrade::NewUpgradeAttempt(t);
    // Written before the apply step, so the record shows a running upgrade while the programs are
    // being replaced. Failing to write it is only a warning.
    if (base::Status st = attempt->WriteRunning(); !st) {
      Printf(io.err, "⚠ 记录升级结果文件失败(不影响升级): {}\n", st.error().text());
    }
  }
  auto [res, err] = h.applyFn(m, sig->ctx);
  if (attempt) {
    // A refusal because another upgrade is in progress is not written as a terminal result.
    if (err && !base::Is(err, upgrade::ErrUpgradeInProgress)) {
      (void)attempt->WriteTerminal(&err);
    } else if (!err && res.Status == 0) {
      // The version that the manager reports as installed replaces the one expected at the start.
      attempt->Target = res.Latest;
      (void)attempt->WriteTerminal(nullptr);
    }
  }
  upgradeHostFacts host{"", cfg.CoordURL, cfg.CoordCAPath};
  // Without a rollback error the old agent should be answering again, so it is asked for its
  // version. If that fails, the field stays empty and the report uses the current version from the
  // result.
  if (const upgrade::FailSafeError* f = base::As<upgrade::FailSafeError>(err); f != nullptr && !f->RollbackErr) {
    // The version that runs after the rollback, as the agent itself says.
    if (auto v = h.agentVersionFn(*socket); v) host.agentVersion = *v;
  }
  return upgradeReportAndExitCode(res, err, io, host);
}

}  // namespace kavri::cli
