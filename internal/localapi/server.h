// The agent's local HTTP API on its Unix socket: the only way the tool, and
// through it the upgrade manager, drives the running agent. Every route
// calls one or a few operations of the Agent and answers with JSON.
//
// Only root and the user the agent runs as may call it: the socket file is
// owner-only, and each request's peer credentials are checked as well, so
// a socket reached some other way (a descriptor handed on, a loosened file
// mode) still answers nobody else.
#pragma once

#include <memory>
#include <string>

#include "internal/agent/agent.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/httpx/server.h"

namespace kavri::localapi {

using namespace std::chrono_literals;

// The re-exec hook of POST /v0/reexec. The Agent serves as one when the
// Server is given no other.
class reexecRequester {
 public:
  virtual ~reexecRequester() = default;
  // The running executable; empty when unknown.
  virtual std::string ExePath() const = 0;
  // Queues a re-exec that marks the next start for bring-up.
  virtual base::Status RequestReexec() = 0;
  // Queues a re-exec without that mark.
  virtual base::Status RequestReexecNoMarkUp() = 0;
};

// The time between two keepalive comments of an event stream.
inline constexpr base::Duration kEventKeepalive = 30s;
// How long a connection may take to send a whole request, headers and
// body, counted from its start or the end of its previous request.
inline constexpr base::Duration kRequestReadTimeout = 10s;

class Server {
 public:
  // agent may be absent (only GET /v1/config and POST /v0/reexec check);
  // reexec absent: the agent is the re-exec hook.
  explicit Server(std::shared_ptr<agent::Agent> agent, std::shared_ptr<reexecRequester> reexec = nullptr);

  // A router with every route of the API; its handlers refer to this
  // Server, which must outlive it.
  httpx::Router Routes();

  // Tests shorten it.
  void SetKeepaliveInterval(base::Duration d) { keepalive_ = d; }

 private:
  void handleStatus(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handlePeers(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleVersion(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleRelayHealth(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleLogin(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleLoginWithKey(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleLogout(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleUp(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleDown(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleEvents(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleExitNodesList(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleExitNodeSet(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleExitNodeClear(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleRouteSourcesList(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleRouteSourcesSet(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleRouteSourcesClear(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleChangePassword(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleAccountDevices(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleLonglived(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleQualityReroute(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleReexec(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void handleGetConfig(httpx::ServerRequest& req, httpx::ResponseWriter& w);

  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<reexecRequester> reexecAgent_;
  base::Duration keepalive_ = kEventKeepalive;
};

// Whether a caller with these credentials may use the API: root, or the
// user the agent runs as. A caller the kernel could not name may not.
bool peerAllowed(const std::optional<httpx::PeerCredentials>& cred);

// The start-up road's listener: serves s's routes on the Unix socket at
// path (a file left there is removed first; the socket is owner-only
// before it accepts), with a 10 s limit on reading a request, headers and
// body, and no other time limit, refusing with 403 "forbidden", as soon as
// its headers are in, every caller peerAllowed refuses.
base::Result<std::unique_ptr<httpx::Server>> ListenUnix(const std::shared_ptr<Server>& s, const std::string& path);

// The coordination CA file the tool should trust: the first of the
// candidate files that exists and is not a directory; empty when none.
std::string resolveCoordCAPath(const std::string& certDir, const std::string& coordCAPath, const std::string& stateDir);

}  // namespace kavri::localapi
