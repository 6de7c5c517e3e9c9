// The start-up road's helpers, one concern per file: paths and profiles
// (paths.cc), coordination TLS (coordtls.cc), keys and metrics (keys.cc),
// the agent's wiring and restores (wiring.cc), the login step (login.cc)
// and the start-up task after the first "tunnel_up" (startup_task.cc).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/agent/flags.h"
#include "cmd/agent/relaywait.h"
#include "internal/agent/agent.h"
#include "internal/agent/persister.h"
#include "internal/apiclient/client.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/walltime.h"
#include "internal/crypto/key.h"
#include "internal/httpx/server.h"
#include "internal/log/setup.h"
#include "internal/machinekey/machinekey.h"
#include "internal/netx/lookup.h"
#include "internal/selfcheck/selfcheck.h"
#include "internal/wg/userspace.h"

namespace kavri::agentmain {

// ---- paths.cc ----

// The flag value trimmed; the fallback when nothing is left; split at
// commas, parts trimmed, empty parts dropped. Only commas and blanks give
// an empty list.
std::vector<std::string> resolveBootstrapCoords(std::string_view flag, std::string_view fallback);

struct ProfilePaths {
  std::string active;
  std::string stateFile;
  std::string keyFile;
  std::string certDir;
  std::string machineKeyPath;  // always set
};
// The active profile's files under stateDir; a missing profile directory
// counts as no profile (logged); an unreadable pointer is an error.
base::Result<ProfilePaths> resolveProfilePaths(const std::string& stateDir);
// The legacy single-account layout moved into a profile once per state
// directory (marker ".migrated").
base::Status migrateLegacyOnce(const std::string& stateDir, const std::string& legacyStatePath);
// "1\n" at path, mode 0600, written atomically.
base::Status atomicWriteMarker(const std::string& path);
// Creates the socket's directory (0755) when it is missing.
base::Status ensureSocketDir(const std::string& socketPath);
// Only a socket (or nothing) may be at the local API path: another file is
// refused rather than removed.
base::Status checkSocketPath(const std::string& socketPath);

// ---- coordtls.cc ----

struct CoordTLS {
  apiclient::TLSConfig config;
  bool tlsMode = false;
  std::optional<agent::RootPool> pool;  // none: the system's roots
  std::string certDir;
  base::Time certNotAfter;  // zero when unknown
};
struct CertUse {
  bool usable = true;
  base::Time notAfter;  // zero when unknown
};
// An empty or unparsable certificate is usable with no expiry; otherwise
// usable while now + 30 s is before NotAfter.
CertUse clientCertUsable(std::string_view leafDER, base::Time now);
std::optional<agent::RootPool> mergePersistedCAPEM(std::optional<agent::RootPool> pool, std::string_view pem);
std::string salvageCAPEM(const std::string& certDir);
// The trust anchors, the TLS mode and the persisted client certificate;
// errors only for an unreadable or certificate-free --coord-ca.
base::Result<CoordTLS> buildCoordTLS(const Options& o, const std::string& primary, const ProfilePaths& prof,
                                     const std::string& stateDir, bool persist);

// ---- keys.cc ----

// machine.key loaded, or made and saved; none after any failure (logged).
std::optional<machinekey::Key> loadOrCreateMachineKey(const std::string& path);
// The tunnel key from keyFile (empty: none), else a new one (saved there).
base::Result<crypto::PrivateKey> loadOrCreateTunnelKey(const std::string& keyFile);
// The /metrics listener; none when addr is empty or listening failed
// (logged).
std::unique_ptr<httpx::Server> startMetrics(const std::string& addr);

// ---- wiring.cc ----

// The quality-reroute mode: (measure, enforce).
base::Result<std::pair<bool, bool>> parseQualityRerouteMode(std::string_view v);
base::Result<agent::linkfsm::Config> buildLinkFSMConfig(const Options& o);
// Tags split at commas, trimmed, empties dropped.
std::vector<std::string> splitTags(std::string_view tags);

void wireEarly(agent::Agent& a, const Options& o, const base::Context& root, const std::vector<std::string>& coords,
               const std::string& primary, const std::string& stateDir, const std::string& keyFile, const CoordTLS& tls,
               const std::optional<machinekey::Key>& mkey, const std::shared_ptr<agent::StatePersister>& persister,
               log::AgentLogHandle* logHandle, const std::shared_ptr<wg::Userspace>& realTun);
base::Status wireTuning(agent::Agent& a, const Options& o, const crypto::PrivateKey& key);
// The persisted link stability restored, then the setting for the start-up
// task: the persisted value, else the flag's.
std::optional<bool> restoreLinkStability(agent::Agent& a, bool flag);
// Returns the link-stability setting for the start-up task (as
// restoreLinkStability). ownsHost: the run holds the singleton lock; a run
// without it (enroll-once) gets no managers, and neither puts the kernel
// settings record back nor flushes any route, rule, filter or DNS setting.
std::optional<bool> wireManagersAndRestores(agent::Agent& a, const Options& o, const base::Context& root,
                                            const std::string& primary,
                                            const std::shared_ptr<agent::StatePersister>& persister, bool exitDNSGiven,
                                            bool ownsHost);

// ---- bypass.cc ----

// A literal's canonical text; else the host's IPv4 then IPv6 addresses
// (both lookups within one 5 s deadline); empty when nothing resolves.
std::vector<std::string> resolveAll(const std::string& host, const netx::Resolver& resolver = netx::DefaultResolver());
// The addresses of the primary coordination URL's host and of the --derp
// host (the whole value when it has no host part), in order, each once.
std::vector<std::string> resolveBypassIPs(const std::string& primaryURL, const std::string& derp,
                                          const netx::Resolver& resolver = netx::DefaultResolver());

// ---- dns.cc ----

// An upstream entry with ":53" when it names no port; an IPv6 literal is
// bracketed ("[2001:db8::1]:53").
std::string withDefaultDNSPort(std::string_view entry);
// "-": none; a list: its entries; empty: the nameservers of resolvConf
// other than the loopback ones, in file order. Where resolvConf names
// systemd-resolved's stub (127.0.0.53 or 127.0.0.54), the nameservers of
// resolvedConf, resolved's own upstream list, and never a stub.
inline constexpr std::string_view kResolvedUpstreamConf = "/run/systemd/resolve/resolv.conf";
std::vector<std::string> captureUpstreamDNS(std::string_view value, const std::string& resolvConf,
                                            const std::string& resolvedConf = std::string(kResolvedUpstreamConf));
// With --magic-dns: the local DNS server, handed to the agent (bring-up
// starts it).
void wireMagicDNS(agent::Agent& a, const Options& o);

// Restores the accept-routes toggle and its peer list, then seeds the
// toggle from the flag only when the state file never set it.
base::Status initAcceptRoutes(const base::Context& ctx, agent::Agent& a, bool flag,
                              const std::shared_ptr<agent::StatePersister>& persister);

// ---- login.cc ----

// Restores the persisted session, enrols with --auth-key, or stays logged
// out; errors end start-up.
base::Status restoreOrEnroll(agent::Agent& a, const Options& o, const std::shared_ptr<agent::StatePersister>& persister,
                             const std::string& statePath, const ProfilePaths& prof,
                             const std::function<void(std::string_view)>& origStderr, const base::Context& root);
// "  ✗ code: detail" for each self-check that is not "ok".
void printFailingChecks(const selfcheck::Report& r, const std::function<void(std::string_view)>& out);

// ---- selfcheck.cc ----

// Names the agent executable that the self-check mode examines in place of
// its own: the installer tries the new agent before it is in its place.
inline constexpr std::string_view kSelfcheckExeEnv = "KAVRI_SELFCHECK_EXE";
// The install check of the self-check mode, for the executable that
// kSelfcheckExeEnv names, else for the running one; a verdict "no" prints
// the failing checks to out and fails with ErrSelfcheckFailed.
base::Status runInstallSelfcheck(const EnvLookup& env, const std::function<void(std::string_view)>& out);

// ---- endpoints.cc ----

// What the start-up task needs for endpoint and link-status reporting,
// taken at start.
struct EndpointSettings {
  std::string stun;               // "", "auto" or one "host:port"
  std::string advertiseEndpoint;  // static endpoint, may be empty
  bool linkStabilityAtStart = false;
  base::Duration linkStatusInterval{};
};
EndpointSettings endpointSettings(const Options& o, bool linkStabilityAtStart);
// The STUN targets of the setting: none for "", the relay-region targets
// for "auto", else that one server.
std::vector<std::string> stunTargets(const std::string& setting, const std::vector<protocol::DerpRegion>& regions);
// The endpoint reporter's settings from the daemon's: the flag endpoint, the targets, the
// resolver with "auto" or link stability at start, 60 s and 300 s.
agent::EndpointReporterSpec endpointReporterSpec(const EndpointSettings& s,
                                                 const std::vector<protocol::DerpRegion>& regions);
// Endpoint reporting and the link-status reporter, after the first
// "tunnel_up"; failures are logged.
void startEndpointReporting(agent::Agent& a, const base::Context& root, const EndpointSettings& s);

// ---- startup_task.cc ----

// Subscribes to the bus at construction (so that no "tunnel_up" is missed)
// and, on the first "tunnel_up", starts sync and the per-process services.
// The task ends with the root context; the destructor joins it.
// With --magic-dns-os-override: the exit-node DNS servers become the local
// DNS server's host ("127.0.0.1" when its address has none); the log line
// says whether an exit node is in use, without which the OS resolver is
// left as it is.
void pointOSDNSAtMagicDNS(agent::Agent& a);

class StartupTask {
 public:
  // pending: the relay the road's relay wait may find meanwhile;
  // linkStability: the setting the restores chose (it picks the STUN mode).
  StartupTask(std::shared_ptr<agent::Agent> a, std::shared_ptr<wg::Tunnel> tun, const base::Context& root,
              const Options& o, const std::string& statePath, bool persist, std::shared_ptr<PendingLateRelay> pending,
              std::optional<bool> linkStability);
  ~StartupTask();
  StartupTask(const StartupTask&) = delete;
  StartupTask& operator=(const StartupTask&) = delete;

 private:
  base::CancelFunc cancel_;  // ends the wait for the first "tunnel_up"
  std::jthread task_;
};

}  // namespace kavri::agentmain
