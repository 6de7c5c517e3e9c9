/*
 * Binds the agent's command-line flags to the fields of one Options and interprets a few of them
 * afterwards. registerFlags comes first and only declares names, defaults and help; the fields
 * hold the user's choices once the flag set has been parsed. After that validateMTU judges the
 * MTU, autoUpFlagFromEnv lets the environment overrule a flag, and exitDNSGiven asks the flag set
 * what the field's value alone cannot tell.
 */
#include "cmd/agent/flags.h"

#include <cstdlib>
#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/linkfsm/linkfsm.h"
#include "internal/autoup/autoup.h"
#include "internal/base/format.h"
#include "internal/profile/profile.h"
#include "internal/service/paths.h"

namespace kavri::agentmain {

using namespace std::chrono_literals;

// Each call hands over the address of a field, so o has to stay alive and in place until parsing
// is done. Nothing is checked across flags here; pairs such as --magic-dns and
// --magic-dns-os-override are for the code that reads Options.
void registerFlags(base::FlagSet& fs, Options& o) {
  // The link FSM's own defaults feed the tuning flags further down, so a default changed there
  // changes the flag with it.
  const auto fsm = agent::linkfsm::DefaultConfig();
  fs.StringVar(&o.coord, "coord", kDefaultCoord,
               "coord server URL(s), comma-separated; used to bootstrap and as the permanent fallback floor — the "
               "coord-published list takes preference once learned");
  fs.StringVar(&o.socket, "socket", kDefaultSocket, "local API socket/pipe path");
  fs.StringVar(&o.authKey, "auth-key", "",
               "Phase 11: auth key for keyless registration (alternative to interactive vpn-cli login). On first run "
               "with a clean state file, the agent exchanges the key for a JWT + device id via POST "
               "/v1/auth/register-device-with-key and persists them. Ignored on subsequent runs that already have a "
               "stored JWT.");
  fs.BoolVar(&o.realTun, "real-tun", false,
             "use the real userspace WireGuard TUN device instead of the in-memory mock (requires root)");
  fs.IntVar(&o.listenPort, "listen-port", 51820, "local WireGuard UDP port (0 = random)");
  // Parsing takes any integer; the range is enforced by validateMTU. The ceiling in the text is
  // 1500 - 80 = 1420.
  fs.IntVar(&o.mtu, "mtu", 0,
            "tunnel interface MTU; 0 = built-in default (1280, the IPv6 minimum link MTU). Valid range 576-1420 (the "
            "ceiling is 1500 minus WireGuard's worst-case 80-byte encapsulation). Lower this only when a path still "
            "blackholes large packets at the default; out-of-range values are rejected at startup, never clamped.");
  // Besides host:port and the empty string, stunTargets also understands "auto", which takes the
  // targets from the DERP regions.
  fs.StringVar(&o.stun, "stun", kDefaultSTUN,
               "STUN server for public-endpoint discovery (host:port); empty disables STUN reporting (useful for "
               "local/offline testing or where the device has no NAT to discover past)");
  fs.StringVar(&o.advertiseEndpoint, "advertise-endpoint", "",
               "static public endpoint host:port to advertise to coord, bypassing STUN; use on public-IP hosts (cloud "
               "servers) where the wg listen port is directly reachable and STUN can't bind it");
  fs.StringVar(&o.derp, "derp", "",
               "DERP relay server host:port (optional); when set with --real-tun, peers with 'derp:<pubkey>' "
               "endpoints route through the relay");
  fs.BoolVar(&o.derpTLS, "derp-tls", false, "use TLS to connect to the DERP server (paired with --derp)");
  fs.BoolVar(&o.derpSkipVerify, "derp-skip-verify", false,
             "skip TLS cert verification for --derp (DEV ONLY; warns at startup)");
  fs.StringVar(&o.derpCA, "derp-ca", "",
               "path to PEM file with extra CA certs to trust for --derp (additive to system roots)");
  fs.DurationVar(&o.fallbackThreshold, "fallback-threshold", 10s,
                 "max age of last WG handshake before switching peer to DERP relay (Phase 3d)");
  fs.DurationVar(&o.fallbackInterval, "fallback-interval", 2s,
                 "how often the fallback monitor checks per-peer handshake age (Phase 3d)");
  fs.DurationVar(&o.directProbeInterval, "direct-probe-interval", 1min,
                 "Phase 5a: how often the agent retries direct UDP for DERP-relayed peers (0 to disable)");
  fs.BoolVar(&o.advertiseExitNode, "advertise-exit-node", false,
             "legacy one-shot migration; prefer the webui exit-candidate toggle");
  fs.StringVar(&o.advertiseRoutes, "advertise-routes", "",
               "comma-separated CIDR list to advertise as subnet routes (Phase 10; e.g. '192.168.1.0/24,10.0.0.0/8'); "
               "each device with --accept-routes will route those subnets via this agent");
  fs.BoolVar(&o.acceptRoutes, "accept-routes", false,
             "accept subnet routes advertised by peers (Phase 10); when on, merges each peer's AdvertisedRoutes into "
             "its WG AllowedIPs + installs system routes via the route manager. Default off for safety.");
  // The cast matches the int64_t that integer flags are held in.
  fs.IntVar(&o.maxPeers, "max-peers", static_cast<int64_t>(agent::kDefaultMaxPeers),
            "refuse a peer list with more entries than this as a whole, keeping the previous list (0: no limit)");
  fs.StringVar(&o.tags, "tags", "",
               "comma-separated list of tags to claim at register time (Phase 8 v2); each tag must be declared in "
               "coord's ACL tagOwners; empty = no tags claimed (v1-compat)");
  // The default path is worked out by a call during registration, before any argument has been
  // read.
  fs.StringVar(&o.stateFile, "state-file", profile::DefaultStateFilePath(),
               "path to the agent's persistent state file (Phase 5d). Use --no-state to disable persistence "
               "entirely.");
  fs.BoolVar(&o.noState, "no-state", false,
             "disable on-disk state persistence; equivalent to in-memory only (Phase 5d)");
  // Stays empty here because its default derives from the state file's directory, which is not
  // settled until --state-file has been parsed. The same holds for --cert-dir below.
  fs.StringVar(&o.keyFile, "key-file", "",
               "path to the agent's persisted WG private key (Phase 5d.2; default: <state-dir>/wg.key when "
               "--state-file is set; empty + --no-state disables persistence)");
  fs.DurationVar(&o.derpCacheTTL, "derp-cache-ttl", 1h,
                 "how long the last successful DERP region is reused at startup before re-probing (0 to always "
                 "re-probe)");
  // An explicit empty value and an absent flag both leave "" in the field; exitDNSGiven tells them
  // apart.
  fs.StringVar(&o.exitDNS, "exit-dns", "",
               "DNS servers to use when an exit node is active (Phase 5h). empty = built-in default 1.1.1.1,8.8.8.8 "
               "(override per-exit); comma list = use it; none = no override");
  fs.DurationVar(&o.dnsRefreshInterval, "dns-refresh-interval", 30s,
                 "how often to re-apply the DNS override during an active exit-node (Phase 5h.2; 0 to disable; helps "
                 "with macOS network-change DNS resets)");
  fs.BoolVar(&o.magicDNS, "magic-dns", false,
             "enable Phase 9 Magic DNS: agent serves <hostname>.<suffix> from peer list");
  fs.StringVar(&o.magicDNSSuffix, "magic-dns-suffix", "kavri.local",
               "DNS suffix for Magic DNS lookups (default: kavri.local)");
  fs.StringVar(&o.magicDNSListen, "magic-dns-listen", "127.0.0.1:53",
               "bind address for the Magic DNS proxy (default 127.0.0.1:53; needs CAP_NET_BIND_SERVICE or root for "
               "port 53)");
  fs.StringVar(&o.magicDNSUpstream, "magic-dns-upstream", "",
               "comma-separated upstream DNS servers for non-magic queries (host:port). Empty = read from "
               "/etc/resolv.conf at startup; explicit empty (= '-') = no forwarding (REFUSED)");
  // Has no local server to point at without --magic-dns, since wireMagicDNS then returns before
  // creating one.
  fs.BoolVar(&o.magicDNSOSOverride, "magic-dns-os-override", false,
             "with --magic-dns: after the first tunnel up, the local DNS server becomes the exit-node DNS server; "
             "the OS resolver points at it only while an exit node is in use (it must listen on port 53, the "
             "default). Off by default.");
  fs.StringVar(&o.hostname, "hostname", "",
               "override the hostname reported to coord at register time (default: the OS hostname); Phase 9 T4: "
               "also lets several agents run on one host under distinct names");
  fs.StringVar(&o.metricsAddr, "metrics-addr", "127.0.0.1:9092",
               "Prometheus /metrics listener address; empty string disables (Phase 12 T3). Defaults to loopback "
               "because the agent runs on user workstations.");
  // In TLS mode this CA replaces the system's roots, while with a plain http coordinator it is
  // added to them. A file that is missing or has no certificate in it makes buildCoordTLS fail.
  fs.StringVar(&o.coordCA, "coord-ca", "",
               "Phase 13 (mTLS): PEM file with coord's CA cert, used to verify coord's server cert AND enable the "
               "client-cert (mTLS) path. When empty with --tls, the agent trusts only system roots (coord's server "
               "cert must be publicly-trusted) and logs a warning.");
  fs.StringVar(&o.certDir, "cert-dir", "",
               "Phase 13 (mTLS): directory for the persisted client cert bundle (client.crt/client.key/coord-ca.crt). "
               "Default: <state-dir>/certs when --state-file is set; empty + --no-state keeps the cert in memory "
               "only.");
  fs.BoolVar(&o.tls, "tls", false,
             "Phase 13 (mTLS): talk to coord over HTTPS (required for mTLS). Auto-enabled when --coord starts with "
             "https://.");
  fs.StringVar(&o.logFile, "log-file", std::string(service::kAgentLogFile),
               "path to the agent log file; used by the agent_log_tail diagnostic collector");
  fs.DurationVar(&o.resyncFloor, "resync-floor", 30s,
                 "periodic full peer re-sync interval (self-heals missed notifications)");
  fs.BoolVar(&o.force, "force", false, "W5e: start even if the overlay CIDR collides with an existing host route");
  // startEndpointReporting starts the reporter only for an interval above zero, so a negative
  // value disables it just as 0 does.
  fs.DurationVar(&o.linkStatusInterval, "link-status-interval", 1min,
                 "Phase B: how often to report per-peer link status (direct/relay, handshake, rx/tx) to coord; 0 "
                 "disables");
  fs.DurationVar(&o.disconnectProbeInterval, "disconnect-probe-interval", 3s,
                 "how often to actively probe each peer for the disconnect recorder; 0 disables");
  fs.DurationVar(&o.disconnectShipInterval, "disconnect-ship-interval", 1min,
                 "how often to batch + ship closed disconnect episodes to coord, decoupled from the probe tick; 0 "
                 "disables shipping");
  // Not the last word: autoUpFlagFromEnv lets KAVRI_AUTO_UP overrule this value in either
  // direction.
  fs.BoolVar(&o.autoUp, "auto-up", false,
             "after restoring a logged-in session at startup, automatically bring the tunnel up, retrying with "
             "backoff until the network is reachable (used by macOS boot autostart). No-op if not logged in.");
  fs.BoolVar(&o.exitLanAccess, "exit-lan-access", false,
             "while an exit node is active, keep the private ranges 10/8, 172.16/12 and 192.168/16 on the local "
             "gateway instead of sending them through the exit (default off)");
  // From here to --callmemaybe-throttle the defaults are the FSM's real values, so the usage text
  // shows what will apply and a 0 given by the user is a literal 0, not a request for the default.
  fs.DurationVar(&o.probeActive, "probe-active", fsm.ProbeActiveInterval, "DISCO 探测间隔(DirectPreferred 态)");
  fs.DurationVar(&o.probeProbing, "probe-probing", fsm.ProbeProbingInterval, "DISCO 探测间隔(DirectDegrade/Lost 态)");
  fs.DurationVar(&o.probeTimeout, "probe-timeout", fsm.ProbeTimeout, "DISCO 单包超时");
  fs.DurationVar(&o.cooldownSoft, "cooldown-soft", fsm.CooldownSoft, "标准切换冷却");
  fs.DurationVar(&o.cooldownHard, "cooldown-hard", fsm.CooldownHard, "不稳定节点冷却");
  fs.IntVar(&o.samplesBackDirect, "samples-back-direct", fsm.SamplesBackToDirect, "切回直连样本数");
  fs.IntVar(&o.samplesBackDirectStrict, "samples-back-direct-strict", fsm.SamplesBackToDirectStrict,
            "不稳定节点样本数");
  fs.FloatVar(&o.qualityRatio, "quality-ratio", fsm.QualityRatio, "direct/relay RTT 切换阈值");
  fs.DurationVar(&o.callMeMaybeThrottle, "callmemaybe-throttle", fsm.CallMeMaybeThrottle, "CallMeMaybe 节流");
  // For this flag and the next three, 0 stands for "use the built-in value". The numbers quoted in
  // the help are copies, so they have to be changed together with the code that applies them.
  fs.IntVar(&o.degradeConsecBad, "degrade-consec-bad", 0,
            "v1.19 BFD: directConsecBad >= this enters DirectDegrade (0=default 2)");
  fs.IntVar(&o.detectMult, "detect-mult", 0,
            "v1.19 BFD: detect-multiplier; in DirectDegrade consecBad >= this → DirectLost (0=default 3)");
  fs.DurationVar(&o.maxDegradeDwell, "max-degrade-dwell", 0s,
                 "v1.19 BFD: max time in DirectDegrade before forcing DirectLost (0=default 20s)");
  // As an example by the help's formula, with a ratio of 1.5 and a relay RTT of 40 ms, a direct
  // RTT above 60 ms counts towards degrading.
  fs.FloatVar(&o.degradeRTTRatio, "degrade-rtt-ratio", 0,
              "v1.19 BFD: RTT hysteresis ratio on degrade side; rttDirect>rttRelay*ratio fires degrade (0=default "
              "1.5)");
  // Here 0 switches the feature off, unlike the zeros just above, which select a default.
  fs.DurationVar(&o.wgFreshWindow, "wg-fresh-window", 0s,
                 "v1.19 BFD: WG handshake age < this → skip DISCO 5-round on init/relay-only upgrade (0=disabled, "
                 "v1.19 default)");
  // Registered as plain text, so parsing accepts any word; the three modes are told apart only
  // where the field is read.
  fs.StringVar(&o.qualityReroute, "quality-reroute", "off",
               "Phase C quality reroute mode: off|measure|enforce (measure = shadow-log only; enforce = real quality "
               "rerouting, one-sided, revert with off).");
  fs.BoolVar(&o.linkStability, "link-stability", false,
             "v1: enable NAT-aware link-FSM stability (StabilityEnabled master flag; default OFF, flag-off "
             "byte-identical)");
  // Takes its default from the FSM configuration, whereas --link-stability above is fixed to off.
  fs.BoolVar(&o.recoverSymmetry, "recover-symmetry", fsm.RecoverSymmetryEnabled,
             "恢复方向的对称门(绝对健康直连门 + 放宽的恢复比值);关掉即逐字节回到改动前");
  fs.BoolVar(&o.linkFSMDisable, "link-fsm-disable", false, "紧急回退:关闭 LinkFSM 走 v1.15 FallbackMonitor 行为");
  fs.StringVar(&o.linkLog, "link-log", "info",
               "v1.17.4 observability: link FSM/DISCO/wg-endpoint log verbosity (off|info|debug). Env KAVRI_LINK_LOG "
               "overrides.");
  // Still registered so that command lines which carry it keep parsing; without this entry it
  // would be an unknown flag.
  fs.StringVar(&o.loginEnv, "login-env", "",
               "deprecated (v1.21): ignored; account.env removed, auth uses the persisted refresh token");
  fs.BoolVar(&o.enrollOnce, "enroll-once", false,
             "register via --auth-key, persist state.json, then exit (no daemon). Used by the Windows installer to "
             "enroll + validate the token at install time.");
  // The exit codes are an interface to the installer, which decides by them before it stops the
  // service, so 0 and 3 must keep their meaning.
  fs.BoolVar(&o.selfcheck, "selfcheck", false,
             "只跑升级合规自检并退出:合规 exit 0,不合规 exit 3(诊断打 stderr)。安装器用它在停服务【之前】判(#895)。");
  fs.BoolVar(&o.multiRelay, "multi-relay", false, "启动时即以多服务器模式运行(等价于 multi-relay on;默认关闭单服务器)");
  fs.BoolVar(&o.relaySelfHeal, "relay-self-heal", false,
             "启用中继自愈循环(默认关闭)。v1.54 的中继自愈在健康网络上会把'远端对端经中继探测失败'误判为'本机中继卡死',"
             "周期性地自拆隧道(进程内 Down+Up / re-exec),反而造成 ~16min 一次的断连;只有跑 v1.54+ "
             "的机器才有此问题。默认关=回到全队其它机器的稳定行为。治本重设计(数据面新鲜度信号+多对端 "
             "quorum)前不要开。");
}

// Takes the full 64-bit value, so a huge number is refused before anything can narrow it. Both
// bounds are inclusive: by the range in the help, 576 and 1420 pass while 575 and 1421 fail. Zero
// is let through first as "use the default", and negative values end in the error.
base::Status validateMTU(int64_t mtu) {
  if (mtu == 0 || (mtu >= kMinMTU && mtu <= kMaxMTU)) return base::Ok();
  return base::Failf("--mtu {} out of range (valid: {}-{}, or 0 for the default)", mtu, kMinMTU, kMaxMTU);
}

// Keeps an unset variable (nullopt) apart from one set to the empty string, a difference
// autoUpFlagFromEnv passes on. The name is copied into a std::string because getenv needs a
// terminating NUL, which a string_view does not promise.
std::optional<std::string> osLookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  // Copied out at once, since the buffer behind getenv's pointer may change when the environment
  // is modified.
  return std::string(v);
}

// The lookup is a parameter, so a caller can supply an environment other than the process's own.
bool autoUpFlagFromEnv(bool flag, const EnvLookup& lookup) {
  const auto v = lookup("KAVRI_AUTO_UP");
  // value_or("") makes unset and empty look alike, so presence goes along as a second argument.
  const auto d = autoup::ParseEnv(v.value_or(""), v.has_value());
  // A decided environment wins both ways: with the flag true and the variable deciding off, the
  // result is false. Undecided, the flag passes through unchanged.
  return d.decided ? d.on : flag;
}

// Meaningful only after parsing. It relies on Visit going over the flags that were set, not all
// registered ones; otherwise the answer would be true on every start.
bool exitDNSGiven(const base::FlagSet& fs) {
  bool given = false;
  fs.Visit([&](const base::Flag& f) {
    // The name is spelled without dashes and must match the one in registerFlags; renaming only
    // one of them would make this return false for good.
    if (f.name == "exit-dns") given = true;
  });
  return given;
}

}  // namespace kavri::agentmain
