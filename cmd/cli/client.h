// The tool's client of the agent's local API: HTTP/1.1 with JSON bodies over
// the agent's Unix socket, and the commands that drive the agent through it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cli/output.h"
#include "cmd/cli/prompt.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/json.h"
#include "internal/base/walltime.h"
#include "internal/httpx/client.h"
#include "internal/localapi/records.h"

namespace kavri::cli {

namespace json = base::json;

// The local API's records, decoded as the agent writes them.
using statusOut = localapi::statusOut;
// One row of GET /v0/exit-nodes.
using exitNodeListItem = localapi::exitNodeOut;
// One advertiser (or accept-list entry) of GET /v0/route-sources.
using routeSourceItem = localapi::routeSourceOut;
// GET /v0/route-sources.
using routeSourcesResp = localapi::routeSourcesOut;

// The socket of the global flag before the command word when one was
// given; else KAVRI_SOCKET when not empty; else /run/kavri-agent/agent.sock
// when it exists (also when only root may see it); else
// /var/run/kavri-agent.sock when that exists; else the service's socket
// when the service is installed or starting; else /var/run/kavri-agent.sock.
std::string defaultSocketPath();
// The socket named by the global flag before the command word: the default
// of every socket the command uses (a socket flag after the word still
// wins). Set by Main for one command; empty clears it.
void setGlobalSocket(std::string path);
// A failure to reach the agent at socket, in the operator's words: "agent
// is starting or not running (...)" when nothing listens there, "permission
// denied: run as root (...)" when the caller may not connect; any other
// error unchanged. The original stays the cause.
base::Error agentUnreachable(const std::string& socket, const base::Error& err);
// A status query of path succeeds.
bool pathExists(const std::string& path);

// A stream connection to the Unix socket at path, bounded only by ctx; for
// root, refused unless rootPeerCheck holds on it.
base::Result<base::UniqueFd> dialAgent(const base::Context& ctx, const std::string& path);
// The same with a dial time limit instead of a context.
base::Result<base::UniqueFd> dialAgentTimeout(const std::string& path, base::Duration limit);
// Whom root takes the answers of on the agent's socket: an agent that runs
// as root (a hand-run one) at a path no other user can change, as any
// caller may; the service's agent, whose main process holds the other end
// of the connection, only for what cannot steer a download or a write.
enum class agentTrust { rootAgent, serviceAgent };
// The agent on one connection: for root, as judged on that connection;
// for anyone else, the listener's process as the kernel recorded it when
// it listened (SO_PEERCRED). The trust is the least unless the check
// (judgeAgentConnection) ran and gave more: a path that skipped it takes
// none of the agent's own values.
struct agentPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  agentTrust trust = agentTrust::serviceAgent;
};
// The error of a connection on which root refused the agent; nothing was
// sent on it. Read with base::As<agentRefused>.
struct agentRefused {
  std::string text;
};
// For root (rootFn of the service hooks): the check of each connection to
// socket (httpx unix_peer_check, also run by dialAgent), judged by
// judgeAgentConnection; each verdict is stored in seen when given. Empty,
// no check, for any other caller.
using peerCheck = std::function<base::Status(int fd, bool trusted_path)>;
peerCheck rootPeerCheck(const std::string& socket, std::shared_ptr<agentPeer> seen = nullptr);
// The agent of the socket: the peer of one dial (checked as dialAgent
// checks it); errAgentNotRunning-like failures when none answers in three
// dials of 2 s each, root's refusal at once.
base::Result<agentPeer> agentSocketPeer(const std::string& path);
// The process id of the agent on the socket as agentSocketPeer gives it, 0
// when none answers or root refuses it.
pid_t agentSocketPID(const std::string& path);
// A failed request to the agent in the operator's words: root's refusal
// as it stands, else agentUnreachable.
base::Error agentRequestError(const std::string& socket, const base::Error& err);
// The socket the command line (--socket) or KAVRI_SOCKET names; empty when
// neither does.
std::string givenSocketPath();

// "409 Conflict: message (code)" from an error reply's JSON body (a body that
// does not decode leaves both parts empty). Reads the body.
base::Error decodeError(httpx::Response& resp);
// The error body's message, or "HTTP <status>" when there is none.
std::string localAPIErrMessage(httpx::Response& resp);
// The error body's message; empty when there is none. Reads the body.
std::string localAPIReplyMessage(httpx::Response& resp);

// One per command: the socket, the HTTP client that dials it whatever host
// a URL names, where results go, and whether standard input is a terminal.
struct client {
  std::string socketPath;
  std::shared_ptr<httpx::Client> hc;
  Writer out;
  std::function<bool()> isTerminal;
  // The wall clock for handshake ages and expiry days; Time::Now when unset.
  std::function<base::Time()> now;

  // A request to the local API path; body, when given, is sent as JSON.
  base::Result<httpx::Response> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                                   std::optional<std::string> json_body = std::nullopt,
                                   const httpx::Headers& headers = {}) const;

  // POST without a body; an error reply becomes decodeError's error.
  base::Status simplePost(const base::Context& ctx, std::string_view path) const;
  base::Result<statusOut> getStatus(const base::Context& ctx) const;
  // POST /v0/change-password {"current","new"}; an error reply becomes
  // decodeError's error.
  base::Status changePasswordRaw(const base::Context& ctx, const std::string& current, const std::string& next) const;

  // Status and peers.
  base::Status status(const base::Context& ctx) const;
  base::Status peers(const base::Context& ctx) const;
  std::string resolveExitHostname(const base::Context& ctx, const std::string& id) const;

  // Runtime toggles; only the first argument counts.
  base::Status relayOnly(const base::Context& ctx, const std::vector<std::string>& args) const;
  base::Status multiRelay(const base::Context& ctx, const std::vector<std::string>& args) const;
  base::Status linkStability(const base::Context& ctx, const std::vector<std::string>& args) const;
  base::Status recoverSymmetry(const base::Context& ctx, const std::vector<std::string>& args) const;
  base::Status longlived(const base::Context& ctx, const std::vector<std::string>& args) const;
  base::Status qualityReroute(const base::Context& ctx, const std::vector<std::string>& args) const;

  // Event stream and the agent's version.
  base::Status watch(const base::Context& ctx) const;
  base::Result<std::string> agentVersion(const base::Context& ctx) const;

  // Exit node.
  base::Status exitNodeLs(const base::Context& ctx) const;
  base::Status exitNodeUse(const base::Context& ctx, const std::string& name) const;
  base::Status exitNodeClear(const base::Context& ctx) const;

  // Subnet-route sources.
  base::Result<routeSourcesResp> fetchRouteSources(const base::Context& ctx) const;
  base::Status subnetRoutesLs(const base::Context& ctx) const;
  base::Status subnetRoutesAccept(const base::Context& ctx, const std::vector<std::string>& names) const;
  base::Status subnetRoutesAcceptAll(const base::Context& ctx) const;

 private:
  // A GET whose success body decodes into out; an error reply is decodeError.
  template <typename T>
  base::Status getJSON(const base::Context& ctx, std::string_view path, T& out) const {
    base::Result<httpx::Response> resp = Do(ctx, "GET", path);
    if (!resp) return base::Fail(resp.error());
    if (resp->status() >= 400) return base::Fail(decodeError(*resp));
    base::Result<std::string> body = resp->ReadAll();
    if (!body) return base::Fail(body.error());
    return json::Decode(*body, out);
  }
  // POST/DELETE whose error reply is decodeError and whose success body is
  // not needed.
  base::Status send(const base::Context& ctx, std::string_view method, std::string_view path,
                    std::optional<std::string> json_body) const;
  struct toggleSpec;
  base::Status onOffToggle(const base::Context& ctx, const toggleSpec& spec,
                           const std::vector<std::string>& args) const;
};

// A client for the socket writing results to out; standard input is a
// terminal per isTerminal.
base::Result<client> newClient(const std::string& socket_path, Writer out = FdWriter(1),
                               std::function<bool()> isTerminal = nullptr);

// The bring-up: POST /v0/up, "VPN up", and at a terminal the offer to make
// this device's login long-lived.
base::Status runUp(const base::Context& ctx, const client& c, Prompter& prompter);

// "1023B", "1.0K", "1.0M", "1.0G".
std::string humanBytes(uint64_t n);

// The resolution of NAME arguments against the route sources: exact
// hostname or device id, then a device-id prefix longer than 3 bytes.
base::Result<routeSourceItem> resolveRouteSource(const std::vector<routeSourceItem>& sources, const std::string& name);

// The quality-reroute argument: action "status", or "send" with the mode.
struct qualityRerouteArg {
  std::string action;
  std::string mode;
};
base::Result<qualityRerouteArg> parseQualityRerouteArg(const std::vector<std::string>& args);

}  // namespace kavri::cli
