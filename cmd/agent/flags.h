// The agent's command line: every start-up setting is a flag (there is no
// configuration file), plus a few environment variables read by the road.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/flag.h"

namespace kavri::agentmain {

inline constexpr std::string_view kDefaultCoord = "http://127.0.0.1:8080";
inline constexpr std::string_view kDefaultSocket = "/var/run/kavri-agent.sock";
inline constexpr std::string_view kDefaultSTUN = "stun.l.google.com:19302";
inline constexpr int64_t kMinMTU = 576;
// 1500 less WireGuard's worst-case 80-byte encapsulation.
inline constexpr int64_t kMaxMTU = 1420;

// The values of the agent's flags, in registration order.
struct Options {
  std::string coord;
  std::string socket;
  std::string authKey;
  bool realTun = false;
  int64_t listenPort = 0;
  int64_t mtu = 0;
  std::string stun;
  std::string advertiseEndpoint;
  std::string derp;
  bool derpTLS = false;
  bool derpSkipVerify = false;
  std::string derpCA;
  base::Duration fallbackThreshold{};
  base::Duration fallbackInterval{};
  base::Duration directProbeInterval{};
  bool advertiseExitNode = false;
  std::string advertiseRoutes;
  bool acceptRoutes = false;
  int64_t maxPeers = 0;
  std::string tags;
  std::string stateFile;
  bool noState = false;
  std::string keyFile;
  base::Duration derpCacheTTL{};
  std::string exitDNS;
  base::Duration dnsRefreshInterval{};
  bool magicDNS = false;
  std::string magicDNSSuffix;
  std::string magicDNSListen;
  std::string magicDNSUpstream;
  bool magicDNSOSOverride = false;
  std::string hostname;
  std::string metricsAddr;
  std::string coordCA;
  std::string certDir;
  bool tls = false;
  std::string logFile;
  base::Duration resyncFloor{};
  bool force = false;
  base::Duration linkStatusInterval{};
  base::Duration disconnectProbeInterval{};
  base::Duration disconnectShipInterval{};
  bool autoUp = false;
  bool exitLanAccess = false;
  base::Duration probeActive{};
  base::Duration probeProbing{};
  base::Duration probeTimeout{};
  base::Duration cooldownSoft{};
  base::Duration cooldownHard{};
  int64_t samplesBackDirect = 0;
  int64_t samplesBackDirectStrict = 0;
  double qualityRatio = 0;
  base::Duration callMeMaybeThrottle{};
  int64_t degradeConsecBad = 0;
  int64_t detectMult = 0;
  base::Duration maxDegradeDwell{};
  double degradeRTTRatio = 0;
  base::Duration wgFreshWindow{};
  std::string qualityReroute;
  bool linkStability = false;
  bool recoverSymmetry = false;
  bool linkFSMDisable = false;
  std::string linkLog;
  std::string loginEnv;
  bool enrollOnce = false;
  bool selfcheck = false;
  bool multiRelay = false;
  bool relaySelfHeal = false;
};

// Defines the 67 flags on fs in their fixed order, storing into o. The
// state-file default is the profile package's default path; the link
// state machine's defaults come from its built-in configuration.
void registerFlags(base::FlagSet& fs, Options& o);

// 0, or a value from 576 to 1420; never clamped.
base::Status validateMTU(int64_t mtu);

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
std::optional<std::string> osLookupEnv(std::string_view name);

// KAVRI_AUTO_UP decides when it is present and not blank (either way);
// otherwise the flag stands.
bool autoUpFlagFromEnv(bool flag, const EnvLookup& lookup);

// Whether --exit-dns was given on the command line (an explicit empty
// value counts).
bool exitDNSGiven(const base::FlagSet& fs);

}  // namespace kavri::agentmain
