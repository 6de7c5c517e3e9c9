// The relay at start: which relay the road dials before the tunnel exists
// (the --derp override or the best region of the coordination server's
// table, remembered in the state file), with which TLS settings, how it is
// handed to the agent, and how a relay obtained later is installed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/flags.h"
#include "cmd/agent/relaywait.h"
#include "internal/agent/agent.h"
#include "internal/agent/persister.h"
#include "internal/apiclient/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/crypto/key.h"
#include "internal/derp/client.h"
#include "internal/protocol/derp.h"

namespace kavri::agentmain {

inline constexpr base::Duration kRelayAttemptLimit = std::chrono::seconds(10);
inline constexpr base::Duration kDerpProbeTimeout = std::chrono::seconds(1);
inline constexpr base::Duration kOverrideRegionListLimit = std::chrono::seconds(5);
inline constexpr base::Duration kEagerWiringBound = std::chrono::seconds(10);

// TLS settings for the --derp override: TLS 1.2 at least; the name checked
// is the address's host part, or the whole address when it does not split;
// with caPath the file's certificates are trusted besides the system's
// roots ("read CA: …", "no certs found in <path>"); skipVerify turns every
// certificate check off.
base::Result<derp::TlsConfig> buildDerpTLSConfig(const std::string& addr, bool skipVerify, const std::string& caPath);

// Dials the override relay with the tunnel key pair, no expected region.
base::Result<derp::ClientPtr> dialDerpOverride(const base::Context& ctx, const std::string& addr, bool useTLS,
                                               bool skipVerify, const std::string& caPath,
                                               const crypto::PrivateKey& key);

// One region's relay: TLS as the region says, its id expected.
base::Result<derp::ClientPtr> dialRegion(const base::Context& ctx, const protocol::DerpRegion& region,
                                         const crypto::PrivateKey& key);

// The region record of an override address: id "override", the whole
// address as hostname unless it splits into a host and a decimal port.
protocol::DerpRegion overrideDerpRegion(const std::string& addr, bool useTLS);

// The coordination server's region table, the remembered region when it is
// younger than ttl, else the region with the lowest connect latency (ties
// to the smaller id). An empty table: nothing and no error. The region and
// client are set only on success; the table is returned also with errors.
RelayAcquired autoSelectDerp(const base::Context& ctx, apiclient::Client& client,
                             const std::shared_ptr<agent::StatePersister>& persister, base::Duration ttl,
                             const crypto::PrivateKey& key);

// Hands a relay (or only its region facts) to the agent; an "override"
// label becomes the id of the region the server text names when there is
// one. Returns the label.
std::string wireDerpIntoAgent(agent::Agent& a, apiclient::Client& client, const derp::ClientPtr& relay,
                              std::string label, const std::string& server,
                              const std::vector<protocol::DerpRegion>& regions);

// "host:port", or the host alone when the region has no port.
std::string relayServerText(const protocol::DerpRegion& r);

// Installs one region's relay into the running data path through the
// agent's own dial (refused unless "up"); an error also when the region is
// not in the tunnel's relay set afterwards.
base::Status installLateRelay(const base::Context& ctx, agent::Agent& a, const protocol::DerpRegion& region);

// What the eager multi-relay wiring needs of the agent.
class eagerWirer {
 public:
  virtual ~eagerWirer() = default;
  virtual base::Status WireEagerDerp(const base::Context& ctx) = 0;
};
base::Status wireEagerDerpBounded(const base::Context& ctx, base::Duration bound, eagerWirer& w);

// The start-up task's relays after the first "tunnel_up": the late relay
// the wait found (may be none), then the eager multi-relay wiring when the
// agent's toggle or the flag asks for it.
void installStartupRelays(const base::Context& root, agent::Agent& a,
                          const std::shared_ptr<const protocol::DerpRegion>& late, bool multiRelayFlag);

// What the road obtained at start and keeps for the relay wait.
struct RelayAtStart {
  derp::ClientPtr client;
  std::string label;
  std::string server;
  std::vector<protocol::DerpRegion> regions;
  RelayAcquireFunc acquire;
};

// The first relay: the override when --derp is set and multi-relay is
// off, else the region pick with the override as fallback. Failures are
// logged; the result may hold no client.
RelayAtStart obtainRelayAtStart(const base::Context& ctx, const Options& o, bool multiRelay,
                                const std::shared_ptr<apiclient::Client>& client,
                                const std::shared_ptr<agent::StatePersister>& persister, const crypto::PrivateKey& key);

// Multi-relay at start: the flag, or multiRelay in the state file (a
// missing persister or a failed load counts as off).
bool multiRelayAtStart(bool flag, const std::shared_ptr<agent::StatePersister>& persister);

// The background re-acquire loop; ends with the root context or when
// destroyed.
struct RelayReacquireTask {
  base::CancelFunc cancel;
  std::jthread task;
  ~RelayReacquireTask() {
    if (cancel) cancel();
  }
};

// The relay wait of the road (auto-up on, no relay at start): waits within
// the budget; a relay found is wired, stored in pending and installed at
// once when the agent is already up (none returned); else the background
// re-acquire loop starts.
std::unique_ptr<RelayReacquireTask> runRelayWait(const base::Context& root, const std::shared_ptr<agent::Agent>& a,
                                                 const std::shared_ptr<apiclient::Client>& client,
                                                 const RelayAtStart& relay, const std::string& socketPath,
                                                 base::Duration budget,
                                                 const std::shared_ptr<PendingLateRelay>& pending);

}  // namespace kavri::agentmain
