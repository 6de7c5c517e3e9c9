// The development coordination server: the coordination API over HTTP or
// HTTPS on the httpx server, backed by a Store. Tests start it in-process
// (several instances may share one Store, as a primary and its standbys)
// and script it: refuse writes as a read-only standby, answer a route with
// a canned reply, hold requests until released, and watch what arrived.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/server.h"
#include "tools/devserver/certs.h"
#include "tools/devserver/store.h"

namespace kavri::devserver {

struct Options {
  // host:port; port 0 picks a free one.
  std::string listen = "127.0.0.1:0";
  // HTTPS with this certificate (and client certificates checked against
  // its client CA when it names one).
  std::optional<httpx::ServerTlsConfig> tls;
  // A read-only standby: writes (every method but GET) are answered 503
  // {"code":"standby_read_only"} and the peer list says writable false.
  bool standby = false;
  // Coordination server base URLs published in the peer list.
  std::vector<std::string> coordServers;
  // How long a peer-list poll waits for a change.
  base::Duration longPoll = 35s;
  // Over HTTPS, registrations and renewals hand out client certificates
  // issued by this CA, and a certificate it issued buys a fresh token pair
  // at POST /v1/devices/me/rebootstrap. Client certificates are then asked
  // for and checked against it unless `tls` names a client CA itself.
  std::shared_ptr<const CertAuthority> issuer;
  base::Duration clientCertValidity = 24h * 30;
  // The request log keeps this much of each body (a test that checks a
  // large report raises it); the log as a whole stays under kMaxLogBytes.
  size_t logBodyBytes = 64u << 10;
  // Releases, served without credentials under /v1/release/: one directory
  // per version ("v1.2.0/") holding its files, the latest version's name in
  // the file "latest", and optional manifest keys ("released_at",
  // "min_compatible_version", "notes") in "<version>/release.json". Each
  // manifest lists every other regular file with its SHA-256 and size.
  std::string releaseDir = {};
  // Non-empty: the admin routes under /v1/admin/ answer requests that carry
  // it as their bearer token (an operator's console, from outside this
  // process): list every device, queue a diagnostic or control request for
  // one and read what it answered. Empty: those routes answer 404.
  std::string adminToken = {};
  // A request body must bring at least minBodyRate bytes a second, counted
  // over each minBodyRateWindow, or its connection is cut.
  size_t minBodyRate = 16u << 10;
  base::Duration minBodyRateWindow = 10s;
};

// The longest wait a caller may ask of GET .../diag-results.
inline constexpr base::Duration kMaxDiagWait = 120s;

// A canned answer for Script.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Send the body without a declared length (chunked).
  bool unknownLength = false;
  // Extra response headers ("Retry-After").
  std::map<std::string, std::string> headers = {};
  // Non-empty: only requests from this device (X-Device-Id) take it.
  std::string deviceID = {};
  // After this reply is served, the same device's later requests to the
  // same method and path wait until Release (so a scripted state stays in
  // place while a test looks at it).
  bool holdAfter = false;
};

// How many answered requests the server remembers (the oldest are dropped).
inline constexpr size_t kMaxLog = 4096;
// Past this many bytes of kept bodies the oldest entries are dropped too
// (the newest always stays).
inline constexpr size_t kMaxLogBytes = 64u << 20;

// One request the server answered.
struct SeenRequest {
  std::string method;
  std::string path;      // decoded path
  std::string rawQuery;  // text after "?", undecoded
  std::string authorization;
  std::string deviceID;  // X-Device-Id
  std::string contentType;
  std::string body;
  int status = 0;
  // Common name of the verified client certificate; empty without one.
  std::string clientCert = {};
};

// What a WaitUntil predicate sees.
struct Observed {
  const std::deque<SeenRequest>& log;  // the latest kMaxLog requests
  // Requests that arrived and have not been answered, by "METHOD path".
  const std::map<std::string, int>& inFlight;

  size_t Count(const std::string& method, const std::string& path, int status = 0) const;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(std::shared_ptr<Store> store, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT" or "https://...".
  std::string URL() const;
  int Port() const;
  Store& store() { return *store_; }
  // Stops accepting, ends held requests and long polls, joins the threads.
  void Close();

  // ---- scripting ----
  void SetStandby(bool standby);
  void SetCoordServers(std::vector<std::string> urls);
  // The next `times` requests to method and path get this reply.
  void Script(const std::string& method, const std::string& path, Reply reply, int times = 1);
  // Requests to method and path wait until Release (or until the client
  // leaves or the server closes).
  void Hold(const std::string& method, const std::string& path);
  void Release(const std::string& method, const std::string& path);
  // The release version assigned to a device (GET /v1/release/target).
  void SetReleaseTarget(const std::string& deviceID, const std::string& version);

  // ---- observation ----
  std::vector<SeenRequest> Requests() const;
  size_t Count(const std::string& method, const std::string& path, int status = 0) const;
  void ClearLog();
  // Waits until pred holds (checked after every request's arrival and
  // answer); false when the timeout passed first.
  bool WaitUntil(const std::function<bool(const Observed&)>& pred, base::Duration timeout);

 private:
  Server(std::shared_ptr<Store> store, Options opts);
  void handle(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void route(httpx::ServerRequest& req, httpx::ResponseWriter& w);
  void devices(httpx::ServerRequest& req, httpx::ResponseWriter& w, const Session& s);
  // GET /v1/release/...: manifests, files and targets.
  void release(const httpx::ServerRequest& req, httpx::ResponseWriter& w);
  // Looks at a request once its headers are in: the admin routes need the
  // admin token, and a large body a valid session token, before the body
  // is read.
  bool admit(const httpx::ServerRequest& head, httpx::ResponseWriter& w) const;
  // How large a request's body may be and what memory it is read into.
  httpx::BodyBudget bodyBudget(const httpx::ServerRequest& head);
  // Routes under /v1/admin/ (admitted with the admin token).
  void admin(const httpx::ServerRequest& req, httpx::ResponseWriter& w);
  bool waitHeld(const httpx::ServerRequest& req, const std::string& key);
  // A client certificate for the device when this server hands them out.
  Answer<std::optional<protocol::ClientCertBundle>> clientCert(const std::string& deviceID) const;

  std::shared_ptr<Store> store_;
  const Options opts_;
  std::string scheme_;
  std::unique_ptr<httpx::Server> http_;

  mutable std::mutex mu_;
  std::condition_variable cv_;             // log, inFlight, holds or closing changed
  bool standby_ = false;                   // guarded by mu_
  bool closing_ = false;                   // guarded by mu_
  std::vector<std::string> coordServers_;  // guarded by mu_
  struct Scripted {
    std::string key;
    Reply reply;
    int remaining = 0;
  };
  std::vector<Scripted> scripts_;                      // guarded by mu_
  std::map<std::string, bool> holds_;                  // guarded by mu_
  std::set<std::string> deviceHolds_;                  // key + "\n" + device ID; guarded by mu_
  std::map<std::string, std::string> releaseTargets_;  // device ID -> version; guarded by mu_
  std::deque<SeenRequest> log_;                        // guarded by mu_
  size_t logBytes_ = 0;                                // body bytes in log_; guarded by mu_
  std::map<std::string, int> inFlight_;                // guarded by mu_

  // Body memory: callers with a session or the admin token share one pool,
  // each account (and the admin) at most a share of it; callers without
  // credentials have a small pool of their own.
  const std::shared_ptr<httpx::BodyPool> credentialedBodies_;
  const std::shared_ptr<httpx::BodyPool> openBodies_;
  std::mutex sharesMu_;
  std::map<std::string, std::weak_ptr<httpx::BodyPool>> shares_;  // by holder; guarded by sharesMu_
};

}  // namespace kavri::devserver
