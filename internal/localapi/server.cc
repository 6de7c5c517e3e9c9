/*
 * Serves the agent's local HTTP API on a Unix socket, turning requests into calls on one shared
 * agent::Agent and results into JSON replies. ListenUnix checks the caller's uid once the headers
 * are in, then passes the request to the router built by Routes, whose closures check that an
 * agent exists before running a handler. A typical handler decodes the body, checks required
 * fields, calls the agent and maps a failure to an HTTP status and a short code. An error reply
 * ends the handler, because the status line can be sent only once. The handlers keep no state
 * between requests beyond the agent and the optional re-exec hook.
 */
#include "internal/localapi/server.h"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/agent/reexec.h"
#include "internal/apiclient/client.h"
#include "internal/base/logger.h"
#include "internal/localapi/records.h"
#include "internal/version/version.h"

namespace kavri::localapi {

namespace {

using httpx::ResponseWriter;
using httpx::ServerRequest;

// The Agent as the re-exec hook.
class agentReexec final : public reexecRequester {
 public:
  explicit agentReexec(std::shared_ptr<agent::Agent> a) : a_(std::move(a)) {}
  std::string ExePath() const override { return a_->ExePath(); }
  base::Status RequestReexec() override { return a_->RequestReexec(); }
  base::Status RequestReexecNoMarkUp() override { return a_->RequestReexecNoMarkUp(); }

 private:
  // Shared ownership keeps the agent alive for as long as the adapter that handleReexec makes for
  // a request.
  std::shared_ptr<agent::Agent> a_;
};

// Reads the body as one JSON value into out; an empty or undecodable body
// is answered 400 "bad_json" and false returned.
template <typename T>
bool decodeBody(const ServerRequest& req, ResponseWriter& w, T& out) {
  // On false the 400 has already been written, so the caller must return without touching the
  // writer again.
  if (base::Status st = json::Decode(req.body, out); !st) {
    writeErr(w, 400, "bad_json", "invalid JSON body");
    return false;
  }
  return true;
}

// A 204 carries no body in HTTP, so this sets the status alone and does not go through writeJSON.
void writeNoContent(ResponseWriter& w) { w.WriteHeader(204); }

void writeOK(ResponseWriter& w) { writeJSON(w, 200, statusReply{"ok"}); }

// A coordination server's status as ours, when it is an error status.
int coordStatus(int status) { return status >= 400 && status <= 599 ? status : 502; }

// The reply to a failed account operation (change password, device list).
void writeAccountErr(ResponseWriter& w, const base::Error& err) {
  // This condition is recognised by its wording, so rewording the agent's error would move it to a
  // later branch. It is tested before the APIError, so an error that matches both is answered 409.
  if (err.text().find("not logged in") != std::string::npos) {
    writeErr(w, 409, "not_logged_in", "log in first");
    return;
  }
  if (const auto* api = base::As<apiclient::APIError>(err)) {
    // The coordination server's code and message pass through unchanged. Its status does so only
    // within 400 to 599: 403 stays 403, while 200 or 302 becomes 502, so a failure is not reported
    // with a success or redirect status.
    writeErr(w, coordStatus(api->Status), api->Code, api->Message);
    return;
  }
  writeErr(w, 500, "internal", err.text());
}

// Tells the user that this machine's WireGuard public key is already registered under another
// account and that enrolment, lacking a machine key, reuses that key. It names the ways out:
// restart the agent if the key lives only in memory, or, if it is on disk, delete the key file and
// reinstall, or have an administrator deal with the device record. It ends with a label for the
// original error, so the error text must follow directly.
constexpr std::string_view kPubkeyOtherAccountPrefix =
    "本机这把 WireGuard 公钥已经登记在另一个账号名下。本机没有机器身份(machine key),入册会沿用现有的那把密钥、"
    "无法自动换一把:若本机的密钥只在内存里(--no-state 且未配 --key-file),重启 agent 即可换一把新的;"
    "若密钥落在盘上(--key-file),需要人工清掉那个密钥文件后重装,或让管理员在控制台处理占着这把公钥的那条设备记录。"
    "原始错误:";

// The reply to a failed enrolment, tested in this order.
void writeEnrollErr(ResponseWriter& w, const base::Error& err) {
  // The agent's own two conditions come before the general APIError test, so an error that also
  // wraps an APIError still gets its specific code.
  if (base::Is(err, agent::ErrProfileActive)) {
    writeErr(w, 409, "profile_active", err.text());
    return;
  }
  if (base::Is(err, agent::ErrEnrollNotClaimed)) {
    writeErr(w, 409, "enroll_not_claimed", err.text());
    return;
  }
  if (const auto* api = base::As<apiclient::APIError>(err)) {
    // This code is answered 409 whatever status the coordination server sent, with the guidance
    // placed before the full error text.
    if (api->Code == "pubkey_other_account") {
      writeErr(w, 409, "pubkey_other_account", std::string(kPubkeyOtherAccountPrefix) + err.text());
    } else {
      // Sends the whole error text, with any context wrapped around it, where writeAccountErr
      // sends only the server's message.
      writeErr(w, coordStatus(api->Status), api->Code, err.text());
    }
    return;
  }
  writeErr(w, 502, "enroll_failed", err.text());
}

// The first allowed address of the tunnel peer that is IPv4, without "/32".
std::string peerVirtualIP(const std::vector<std::string>& allowed) {
  for (const std::string& a : allowed) {
    if (a.find('.') == std::string::npos) continue;
    std::string_view v = a;
    if (v.ends_with("/32")) v.remove_suffix(3);
    return std::string(v);
  }
  // An empty result makes peerOut leave out its virtualIP key.
  return "";
}

}  // namespace

// Either pointer may be null: the routes answer 503 without an agent, and handleReexec falls back
// to the agent when no hook was given.
Server::Server(std::shared_ptr<agent::Agent> agent, std::shared_ptr<reexecRequester> reexec)
    : agent_(std::move(agent)), reexecAgent_(std::move(reexec)) {}

// The closures capture this as a raw pointer, so the Server must outlive the returned router and
// its copies. ListenUnix ensures that by holding the shared_ptr in its handler.
httpx::Router Server::Routes() {
  httpx::Router r;
  // Every route but the two that check for themselves needs the agent; a
  // server without one answers them as those two do.
  auto bind = [this](void (Server::*h)(ServerRequest&, ResponseWriter&)) {
    // The check runs per request, ahead of the handler, which is why handlers bound this way
    // dereference agent_ without testing it. A new handler that uses agent_ must be bound here or
    // make its own check.
    return [this, h](ServerRequest& req, ResponseWriter& w) {
      if (!agent_) {
        writeErr(w, 503, "agent_not_ready", "agent not initialised");
        return;
      }
      (this->*h)(req, w);
    };
  };
  auto bindSelfChecked = [this](void (Server::*h)(ServerRequest&, ResponseWriter&)) {
    // For handlers that decide themselves what a missing agent means: handleReexec can work from
    // an injected hook alone.
    return [this, h](ServerRequest& req, ResponseWriter& w) { (this->*h)(req, w); };
  };
  // An on/off switch of the agent: 204, or 500 "set_failed".
  auto toggle = [this](base::Status (agent::Agent::*set)(const base::Context&, bool)) {
    // The setter is a pointer to a member function of Agent, so one closure body serves the four
    // switches, which differ only in the method passed. Any failure after decoding is a 500.
    return [this, set](ServerRequest& req, ResponseWriter& w) {
      if (!agent_) {
        writeErr(w, 503, "agent_not_ready", "agent not initialised");
        return;
      }
      onOffIn in;
      if (!decodeBody(req, w, in)) return;
      if (base::Status st = (agent_.get()->*set)(req.ctx, in.On); !st) {
        writeErr(w, 500, "set_failed", st.error().text());
        return;
      }
      writeNoContent(w);
    };
  };

  // Method and path together choose the handler: POST and DELETE on /v0/exit-node set and clear
  // the same choice.
  r.Handle("GET", "/v0/status", bind(&Server::handleStatus));
  r.Handle("GET", "/v0/peers", bind(&Server::handlePeers));
  r.Handle("GET", "/v0/version", bind(&Server::handleVersion));
  r.Handle("GET", "/v0/relay-health", bind(&Server::handleRelayHealth));
  r.Handle("POST", "/v0/login", bind(&Server::handleLogin));
  r.Handle("POST", "/v0/login-with-key", bind(&Server::handleLoginWithKey));
  r.Handle("POST", "/v0/logout", bind(&Server::handleLogout));
  r.Handle("POST", "/v0/up", bind(&Server::handleUp));
  r.Handle("POST", "/v0/down", bind(&Server::handleDown));
  r.Handle("GET", "/v0/events", bind(&Server::handleEvents));
  r.Handle("GET", "/v0/exit-nodes", bind(&Server::handleExitNodesList));
  r.Handle("POST", "/v0/exit-node", bind(&Server::handleExitNodeSet));
  r.Handle("DELETE", "/v0/exit-node", bind(&Server::handleExitNodeClear));
  r.Handle("GET", "/v0/route-sources", bind(&Server::handleRouteSourcesList));
  r.Handle("POST", "/v0/route-sources", bind(&Server::handleRouteSourcesSet));
  r.Handle("DELETE", "/v0/route-sources", bind(&Server::handleRouteSourcesClear));
  r.Handle("POST", "/v0/change-password", bind(&Server::handleChangePassword));
  r.Handle("GET", "/v0/account/devices", bind(&Server::handleAccountDevices));
  r.Handle("POST", "/v0/relay-only", toggle(&agent::Agent::SetForceRelay));
  r.Handle("POST", "/v0/multi-relay", toggle(&agent::Agent::SetMultiRelay));
  r.Handle("POST", "/v0/link-stability", toggle(&agent::Agent::SetLinkStability));
  r.Handle("POST", "/v0/recover-symmetry", toggle(&agent::Agent::SetRecoverSymmetry));
  r.Handle("POST", "/v0/longlived", bind(&Server::handleLonglived));
  r.Handle("POST", "/v0/quality-reroute", bind(&Server::handleQualityReroute));
  r.Handle("POST", "/v0/reexec", bindSelfChecked(&Server::handleReexec));
  r.Handle("GET", "/v1/config", bindSelfChecked(&Server::handleGetConfig));
  return r;
}

// Fields taken from s come from one Status() call, while the others are read from the agent one at
// a time. A change in between can therefore leave the two groups describing slightly different
// moments.
void Server::handleStatus(ServerRequest&, ResponseWriter& w) {
  agent::Agent& a = *agent_;
  agent::Status s = a.Status();
  statusOut out;
  out.LoggedIn = s.LoggedIn;
  out.VPNUp = s.VPNUp;
  out.VirtualIP = s.VirtualIP;
  out.PeerCount = s.PeerCount;
  out.ActiveExitNode = s.ActiveExitNode;
  out.DerpAvailable = s.DerpAvailable;
  out.ACLApplied = s.ACLApplied;
  out.MagicDNSEnabled = s.MagicDNSEnabled;
  out.MagicDNSSuffix = s.MagicDNSSuffix;
  out.MagicDNSAddr = s.MagicDNSAddr;
  out.SubnetRoutesAccepted = s.SubnetRoutesAccepted;
  out.Version = version::String();
  out.ForceRelay = a.ForceRelay();
  out.MultiRelay = a.MultiRelay();
  out.LinkStability = a.LinkStability();
  out.RecoverSymmetry = a.RecoverSymmetry();
  out.DerpServer = a.DerpServer();
  out.RefreshExpiresAt = a.RefreshExpiresAt();
  out.LongLived = a.LongLived();
  // ReauthNeeded returns the flag and its reason together, so the two are taken from the same
  // call.
  std::tie(out.SessionExpired, out.ReauthReason) = a.ReauthNeeded();
  out.QualityRerouteMode = a.QualityRerouteMode();
  out.ControlPlaneStandby = a.ControlPlaneStandby();
  out.TunnelWedged = s.TunnelWedged;
  out.TunnelWedgedOp = s.TunnelWedgedOp;
  out.ReexecFailed = s.ReexecFailed;
  out.ReexecFailedReason = s.ReexecFailedReason;
  writeJSON(w, 200, out);
}

// Joins the tunnel's peer list with the agent's intent endpoints by public key. The tunnel list
// decides which rows exist: an intent entry without a matching peer is not shown.
void Server::handlePeers(ServerRequest&, ResponseWriter& w) {
  base::Result<std::vector<wg::PeerInfo>> peers = agent_->WGPeers();
  if (!peers) {
    writeErr(w, 500, "internal", peers.error().text());
    return;
  }
  std::map<std::string, std::string> intent = agent_->IntentEndpoints();
  std::vector<peerOut> out;
  out.reserve(peers->size());
  for (const wg::PeerInfo& p : *peers) {
    peerOut o;
    o.VirtualIP = peerVirtualIP(p.AllowedIPs);
    o.PublicKey = p.PublicKey;
    o.Relay = p.Endpoint.starts_with("derp:");
    o.Endpoint = p.Endpoint;
    // The zero time is turned into 0 explicitly, because 0 is the value that drops the key from
    // the row.
    o.LastHandshakeUnix = p.LastHandshake.IsZero() ? 0 : p.LastHandshake.Unix();
    o.RxBytes = p.RxBytes;
    o.TxBytes = p.TxBytes;
    // find is used rather than operator[], which would add an empty entry to the map for an
    // unknown key.
    if (auto it = intent.find(p.PublicKey); it != intent.end()) o.IntentEndpoint = it->second;
    out.push_back(std::move(o));
  }
  writeJSON(w, 200, out);
}

// Reads only the build stamp, yet it is bound through bind and so still answers 503 without an
// agent.
void Server::handleVersion(ServerRequest&, ResponseWriter& w) {
  writeJSON(w, 200, versionOut{version::Version(), version::Commit(), version::BuildDate()});
}

void Server::handleRelayHealth(ServerRequest&, ResponseWriter& w) {
  writeJSON(w, 200, relayHealthOut{agent_->RelayHealthy(), agent_->RelayWedged(), agent_->SelfHealExhausted()});
}

// Any login failure is a 401, with the agent's text as the message. MustChangePassword is asked
// only after Login has succeeded, so that it describes the account just logged in.
void Server::handleLogin(ServerRequest& req, ResponseWriter& w) {
  loginIn in;
  if (!decodeBody(req, w, in)) return;
  if (base::Status st = agent_->Login(req.ctx, in.Email, in.Password); !st) {
    writeErr(w, 401, "login_failed", st.error().text());
    return;
  }
  writeJSON(w, 200, loginOut{agent_->MustChangePassword()});
}

void Server::handleLoginWithKey(ServerRequest& req, ResponseWriter& w) {
  loginWithKeyIn in;
  if (!decodeBody(req, w, in)) return;
  // Stops an empty key before the agent tries to enrol with it, giving 400 instead of an enrolment
  // error.
  if (in.AuthKey.empty()) {
    writeErr(w, 400, "missing_auth_key", "authKey is required");
    return;
  }
  base::Result<bool> minted = agent_->LoginWithAuthKeySelf(req.ctx, in.AuthKey);
  if (!minted) {
    writeEnrollErr(w, minted.error());
    return;
  }
  // The bool from the agent is passed on as reexecRequired. This handler does not start the
  // re-exec; that is a separate POST to /v0/reexec.
  writeJSON(w, 200, reexecRequiredOut{*minted});
}

// A refused logout is a 409, as are failed up and down calls below; the code tells them apart.
void Server::handleLogout(ServerRequest& req, ResponseWriter& w) {
  if (base::Status st = agent_->Logout(req.ctx); !st) {
    writeErr(w, 409, "logout_failed", st.error().text());
    return;
  }
  writeNoContent(w);
}

void Server::handleUp(ServerRequest& req, ResponseWriter& w) {
  if (base::Status st = agent_->Up(req.ctx); !st) {
    writeErr(w, 409, "up_failed", st.error().text());
    return;
  }
  writeNoContent(w);
}

void Server::handleDown(ServerRequest& req, ResponseWriter& w) {
  if (base::Status st = agent_->Down(req.ctx); !st) {
    writeErr(w, 409, "down_failed", st.error().text());
    return;
  }
  writeNoContent(w);
}

// Lists the exit-node candidates plus the active node, even if that node is no longer a candidate.
// With "b" active but not a candidate, its row has isActive true and candidate false, so the
// current choice stays visible.
void Server::handleExitNodesList(ServerRequest&, ResponseWriter& w) {
  std::string active = agent_->ActiveExitNode();
  std::vector<exitNodeOut> out;
  for (const protocol::Device& p : agent_->Peers()) {
    // Without the emptiness test, a peer with an empty ID would count as active when no exit node
    // is set.
    bool isActive = !active.empty() && p.ID == active;
    if (!p.IsExitNodeCandidate && !isActive) continue;
    out.push_back(exitNodeOut{p.ID, p.Hostname, p.VirtualIP, isActive, p.IsExitNodeCandidate});
  }
  writeJSON(w, 200, out);
}

void Server::handleExitNodeSet(ServerRequest& req, ResponseWriter& w) {
  exitNodeSetReq in;
  if (!decodeBody(req, w, in)) return;
  if (in.DeviceID.empty()) {
    writeErr(w, 400, "missing_field", "deviceId required");
    return;
  }
  if (base::Status st = agent_->SetExitNode(req.ctx, in.DeviceID, false); !st) {
    // A bad choice by the caller is told from an internal failure by the agent's wording: the two
    // phrases below give 400, anything else 500. Rewording them in the agent changes the status
    // sent here.
    const std::string& text = st.error().text();
    bool refused = text.find("not in peer set") != std::string::npos ||
                   text.find("not an exit-node candidate") != std::string::npos;
    writeErr(w, refused ? 400 : 500, "exit_node_set", text);
    return;
  }
  writeOK(w);
}

void Server::handleExitNodeClear(ServerRequest& req, ResponseWriter& w) {
  if (base::Status st = agent_->ClearExitNode(req.ctx); !st) {
    writeErr(w, 500, "exit_node_clear", st.error().text());
    return;
  }
  writeOK(w);
}

// Builds the rows in two passes: peers first, then accept-list IDs that no peer row covered. With
// accept list {"a", "z"} and peers a and b both advertising, the result is a accepted, b not
// accepted, and z accepted with only its ID filled in.
void Server::handleRouteSourcesList(ServerRequest&, ResponseWriter& w) {
  routeSourcesOut out;
  out.AcceptPeers = agent_->RouteAcceptPeers();
  // An empty accept list is reported as accepting all advertisers, so this must follow the
  // assignment of AcceptPeers.
  out.AcceptAll = out.AcceptPeers.empty();
  out.AcceptRoutes = agent_->AcceptRoutes();
  out.ExcludedRoutes = agent_->ExcludedSubnetRoutes();
  const std::string self = agent_->DeviceID();
  const std::set<std::string> accepted(out.AcceptPeers.begin(), out.AcceptPeers.end());
  std::set<std::string> listed;
  for (const protocol::Device& p : agent_->Peers()) {
    // This device is not a source for itself. An empty self ID disables the test, so it cannot
    // match a peer with an empty ID.
    if (!self.empty() && p.ID == self) continue;
    bool inList = accepted.contains(p.ID);
    // A peer without routes is kept only if the accept list names it, so that a selected device
    // does not vanish when it stops advertising.
    if (p.AdvertisedRoutes.empty() && !inList) continue;
    out.Sources.push_back(routeSourceOut{p.ID, p.Hostname, p.VirtualIP, p.AdvertisedRoutes, out.AcceptAll || inList});
    listed.insert(p.ID);
  }
  // Covers selected devices that are absent from the peer list. Inserting each ID into listed also
  // collapses duplicates in the accept list to one row.
  for (const std::string& id : out.AcceptPeers) {
    if (listed.contains(id) || (!self.empty() && id == self)) continue;
    out.Sources.push_back(routeSourceOut{id, "", "", {}, true});
    listed.insert(id);
  }
  writeJSON(w, 200, out);
}

void Server::handleRouteSourcesSet(ServerRequest& req, ResponseWriter& w) {
  routeSourcesSetReq in;
  if (!decodeBody(req, w, in)) return;
  // Only a missing or null list is refused. An explicit [] passes and hands the agent the same
  // empty list as DELETE does.
  if (!in.DeviceIDs) {
    writeErr(w, 400, "missing_field", "deviceIds required (use DELETE to accept every advertiser again)");
    return;
  }
  if (base::Status st = agent_->SetRouteAcceptPeers(req.ctx, *in.DeviceIDs); !st) {
    writeErr(w, 500, "route_sources_set", st.error().text());
    return;
  }
  writeOK(w);
}

void Server::handleRouteSourcesClear(ServerRequest& req, ResponseWriter& w) {
  if (base::Status st = agent_->SetRouteAcceptPeers(req.ctx, {}); !st) {
    writeErr(w, 500, "route_sources_clear", st.error().text());
    return;
  }
  writeOK(w);
}

void Server::handleChangePassword(ServerRequest& req, ResponseWriter& w) {
  changePasswordIn in;
  if (!decodeBody(req, w, in)) return;
  if (base::Status st = agent_->ChangePassword(req.ctx, in.Current, in.New); !st) {
    writeAccountErr(w, st.error());
    return;
  }
  // Success is a 200 with no JSON body, so clients should not try to parse one.
  w.WriteHeader(200);
}

// The devices are encoded as protocol::Device itself, so its own JSON fields set the shape of this
// reply, not a record of this package.
void Server::handleAccountDevices(ServerRequest& req, ResponseWriter& w) {
  base::Result<std::vector<protocol::Device>> devices = agent_->ListAccountDevices(req.ctx);
  if (!devices) {
    writeAccountErr(w, devices.error());
    return;
  }
  writeJSON(w, 200, *devices);
}

// Differs from the plain toggles in two ways: a failure is a 502, and success returns the switch.
// The value sent back is the one requested, not one read again from the agent.
void Server::handleLonglived(ServerRequest& req, ResponseWriter& w) {
  onOffIn in;
  if (!decodeBody(req, w, in)) return;
  if (base::Status st = agent_->SetLongLived(req.ctx, in.On); !st) {
    writeErr(w, 502, "set_failed", st.error().text());
    return;
  }
  writeJSON(w, 200, onOffIn{in.On});
}

// The mode string goes to the agent unchecked, and any error it returns is a 400.
void Server::handleQualityReroute(ServerRequest& req, ResponseWriter& w) {
  qualityRerouteIn in;
  if (!decodeBody(req, w, in)) return;
  if (base::Status st = agent_->SetQualityRerouteMode(req.ctx, in.Mode); !st) {
    writeErr(w, 400, "set_failed", st.error().text());
    return;
  }
  writeNoContent(w);
}

// An injected hook takes precedence; otherwise the agent is wrapped in an agentReexec for this
// request. Only when both are missing is the answer 503, which is why this route checks for
// itself.
void Server::handleReexec(ServerRequest& req, ResponseWriter& w) {
  std::shared_ptr<reexecRequester> hook = reexecAgent_;
  if (!hook && agent_) hook = std::make_shared<agentReexec>(agent_);
  if (!hook) {
    writeErr(w, 503, "agent_not_ready", "agent not initialised");
    return;
  }
  // Tested before the request is made, so an unknown executable path is a 409 and neither re-exec
  // method is called.
  if (hook->ExePath().empty()) {
    writeErr(w, 409, "no_exe_path", "agent exe path unknown; cannot re-exec");
    return;
  }
  // Only the exact value "0" selects the variant without the mark. Other values, such as "false",
  // go to RequestReexec.
  base::Status st = req.query.Get("mark_up") == "0" ? hook->RequestReexecNoMarkUp() : hook->RequestReexec();
  if (!st) {
    if (base::Is(st.error(), agent::ErrReexecConflict)) {
      writeErr(w, 409, "reexec_conflict", st.error().text());
    } else {
      writeErr(w, 500, "reexec_failed", st.error().text());
    }
    return;
  }
  writeJSON(w, 200, statusReply{"reexecing"});
}

void Server::handleGetConfig(ServerRequest&, ResponseWriter& w) {
  if (!agent_) {
    writeErr(w, 503, "agent_not_ready", "agent not initialised");
    return;
  }
  configResponse out;
  out.CoordURL = agent_->CoordURL();
  // The reported path is resolved from the certificate directory, the configured CA path and the
  // state directory, so it can differ from CoordCAPath() alone.
  out.CoordCAPath = resolveCoordCAPath(agent_->CertDir(), agent_->CoordCAPath(), agent_->StateDir());
  out.ExePath = agent_->ExePath();
  out.DeviceID = agent_->DeviceID();
  out.TunMTU = agent_->TunMTU();
  out.StateDir = agent_->StateDir();
  writeJSON(w, 200, out);
}

// Missing credentials are refused, so a connection whose peer could not be identified gets the
// 403. With the agent running as uid 501, callers 0 and 501 pass and 502 does not.
bool peerAllowed(const std::optional<httpx::PeerCredentials>& cred) {
  return cred && (cred->uid == 0 || cred->uid == agent::currentEuid());
}

base::Result<std::unique_ptr<httpx::Server>> ListenUnix(const std::shared_ptr<Server>& s, const std::string& path) {
  // The routes are built once and shared by all requests, so the table is not rebuilt on each one.
  auto router = std::make_shared<httpx::Router>(s->Routes());
  httpx::ServerOptions opts;
  opts.read_header_timeout = 10s;
  // A whole request, headers and body, within the same 10 s: a client that
  // trickles its body cannot hold a connection for longer. Handlers (a long
  // bring-up) and event streams are not cut.
  opts.read_timeout = kRequestReadTimeout;
  // Callers are checked as soon as their headers are in: one that may not
  // ask is answered before it can hold the connection with a body.
  opts.admit = [](const ServerRequest& head, ResponseWriter& w) {
    if (peerAllowed(head.peer_credentials)) return true;
    writeErr(w, 403, "forbidden", "the local API answers only root and the agent's own user");
    return false;
  };
  // Capturing s keeps the Server alive as long as the handler, which the raw this pointers inside
  // the router rely on.
  auto handler = [s, router](ServerRequest& req, ResponseWriter& w) { router->Serve(req, w); };
  return httpx::Server::ListenUnix(path, std::move(handler), std::move(opts));
}

}  // namespace kavri::localapi
