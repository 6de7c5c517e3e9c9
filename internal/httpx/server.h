// HTTP/1.1 server on libmicrohttpd with a method-and-path router.
//
// - Listens on a Unix socket (a file left at the path is removed first; the
//   socket is made 0600 before it accepts, and a failed chmod fails the
//   start) or on TCP host:port (port 0 picks one; Port() reports it),
//   optionally with TLS 1.2+ and client certificates checked against a CA.
// - One thread per connection; handlers may block. A handler's request
//   Context ends when the client goes away or the server is forced down.
// - Request bodies are read whole, up to a cap (413 beyond it).
// - Streamed responses (server-sent events): the handler calls Stream(fn);
//   the status and headers go out at once and fn writes the body on its own
//   thread until it returns or the client leaves.
// - Serving ends with Shutdown, or when the listening socket fails; the
//   owner waits on Serving() to learn of the latter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/headers.h"
#include "internal/httpx/query.h"

namespace kavri::httpx {

using namespace std::chrono_literals;

namespace internal {
struct WriterAccess;
}  // namespace internal

// The verified certificate a TLS client presented.
struct PeerCertificate {
  std::string der;  // the leaf, DER
  std::string subject_common_name;
  std::vector<std::string> dns_names;  // subjectAltName DNS entries
  std::string serial_hex;              // upper-case hex, no leading zeros
};

// The process at the other end of a Unix-socket connection, as the kernel
// recorded it when the connection was made (SO_PEERCRED).
struct PeerCredentials {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct ServerRequest {
  std::string method;     // "GET"
  std::string path;       // decoded path, "/v0/status"
  std::string raw_query;  // text after "?", undecoded
  Values query;           // raw_query parsed (pairs that fail to decode are left out)
  Headers headers;
  std::string body;
  std::string remote_addr;  // "127.0.0.1:5555", "[::1]:5555"; "@" on a Unix socket
  // Set on a TLS connection whose client presented a certificate that
  // verified against the client CA.
  std::shared_ptr<const PeerCertificate> peer_certificate;
  // Set on a Unix socket when the kernel tells who connected.
  std::optional<PeerCredentials> peer_credentials;
  // Ends when the client goes away or the server is forced down.
  base::Context ctx;
};

// Writes a streamed body. Each Write goes to the client at once.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Fails with base::kErrClosed once the client went away or the server is
  // stopping.
  virtual base::Status Write(std::string_view data) = 0;
  // Done when the client went away or the server is stopping.
  virtual const base::Context& context() const = 0;
};

class ResponseWriter {
 public:
  Headers& header() { return headers_; }
  // Sets the status; the first call wins (default 200).
  void WriteHeader(int status);
  // Appends to the body, which is sent when the handler returns.
  void Write(std::string_view data);
  // Streams the body instead: once the handler returns, the status and
  // headers are sent and fn runs on its own thread; the response ends when
  // fn returns. fn must return once w.context() is done.
  void Stream(std::function<void(StreamWriter& w)> fn);

  int status() const { return status_ ? status_ : 200; }
  const std::string& body() const { return body_; }
  bool streaming() const { return static_cast<bool>(stream_); }

 private:
  friend struct internal::WriterAccess;
  int status_ = 0;
  Headers headers_;
  std::string body_;
  std::function<void(StreamWriter&)> stream_;
};

using Handler = std::function<void(ServerRequest& req, ResponseWriter& w)>;

// A plain-text error reply: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the text and "\n" (Go's http.Error).
void WriteError(ResponseWriter& w, std::string_view text, int status);

// Routes by method and path. An exact path wins over a prefix, a longer
// prefix over a shorter one. A GET route also answers HEAD. A path with no
// route is answered 404 "404 page not found"; a known path with another
// method 405 "Method Not Allowed" with an Allow header.
class Router {
 public:
  // method "" accepts every method.
  void Handle(std::string_view method, std::string_view path, Handler h);
  // Matches every path that begins with prefix.
  void HandlePrefix(std::string_view method, std::string_view prefix, Handler h);
  void Serve(ServerRequest& req, ResponseWriter& w) const;
  // As a Handler (the router must outlive the server).
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
  };
  std::vector<Route> routes_;
};

struct ServerTlsConfig {
  std::string cert_pem;  // leaf first, then intermediates
  std::string key_pem;
  // Client certificates are checked against these CA certificates.
  std::string client_ca_pem;
  enum class ClientAuth {
    kNone,              // ask for no certificate
    kVerifyIfGiven,     // ask; a given certificate must verify
    kRequireAndVerify,  // a verified certificate is required
  };
  ClientAuth client_auth = ClientAuth::kNone;
};

// Memory that request bodies are read into, shared by the requests given
// it (ServerOptions::body_budget). A body takes its bytes from its pools as
// they are declared or arrive, and gives them back when its request ends.
class BodyPool {
 public:
  explicit BodyPool(std::size_t capacity) : capacity_(capacity) {}
  BodyPool(const BodyPool&) = delete;
  BodyPool& operator=(const BodyPool&) = delete;
  // Takes n bytes; false, taking nothing, when that would pass the capacity.
  bool Take(std::size_t n);
  void Give(std::size_t n) { held_ -= n; }
  std::size_t Held() const { return held_.load(); }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> held_{0};
};

// What one request's body may use.
struct BodyBudget {
  // A larger body is answered 413.
  std::size_t max_bytes = 0;
  // The body takes its bytes from every one of these, or is answered 503
  // (with Retry-After). None: it takes from none, as fits a body so small
  // that max_connections bounds what such bodies hold together.
  std::vector<std::shared_ptr<BodyPool>> pools;
};

struct ServerOptions {
  // Time a connection may take to send a request's headers, counted from
  // the connection's start or the end of its previous request, however
  // slowly the bytes trickle in (and the longest idle time between
  // requests); zero means none.
  base::Duration read_header_timeout = 10s;
  // Time a connection may take to send a whole request, headers and body,
  // counted the same way; zero means none. Handlers and streamed
  // responses are not bound by it.
  base::Duration read_timeout{};
  // Looks at each request once its headers are in, before its body is
  // read. Returning false refuses it with what was written to w: the body
  // is never read and the connection closes after the answer. `head` has
  // no body, and its ctx never ends.
  std::function<bool(const ServerRequest& head, ResponseWriter& w)> admit;
  std::size_t max_body_bytes = 1 << 20;
  // Request bodies being read or handled, all together; an upload that
  // would pass it is answered 503 (with Retry-After) instead of buffered.
  std::size_t max_body_memory = std::size_t{256} << 20;
  // Chooses, for each request that admit lets in, how large its body may be
  // and which pools it is read into (it sees the request as admit does).
  // Unset: up to max_body_bytes, from one pool of max_body_memory bytes.
  std::function<BodyBudget(const ServerRequest& head)> body_budget;
  // A body must bring at least min_body_rate bytes a second, counted over
  // each min_body_rate_window from the end of its headers on; a slower one
  // is cut (its connection closes unanswered), so that a trickle cannot
  // hold a connection and the body's budget for as long as it likes. Zero:
  // no floor.
  std::size_t min_body_rate = 0;
  base::Duration min_body_rate_window = 10s;
  // Connections served at once (TLS handshakes in progress included);
  // more wait in the listen queue.
  unsigned max_connections = 2048;
  // TCP only.
  std::optional<ServerTlsConfig> tls;
  // Remove the Unix socket's file when the server closes.
  bool unlink_on_close = true;
  // Receives the server's own failure notes (TLS handshakes, library
  // messages); by default they are dropped.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> ListenUnix(const std::string& path, Handler handler,
                                                          ServerOptions opts = {});
  // host:port: "127.0.0.1:0", "[::1]:8443", ":9092" (every address).
  static base::Result<std::unique_ptr<Server>> ListenTcp(std::string_view host_port, Handler handler,
                                                         ServerOptions opts = {});
  ~Server();  // Shutdown with no grace
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:43123", "[::1]:443", or the socket path.
  std::string Addr() const;
  int Port() const;

  // Done once the server stops serving: after Shutdown or Close, or when
  // its listening socket fails (shut down under it, or an error on it), after
  // which no connection is accepted any more.
  base::Context Serving() const;
  // Why serving ended: the listening socket's failure, else success (also
  // while the server still serves).
  base::Status ServeResult() const;

  // Stops accepting, then waits until running requests end or ctx is done;
  // then cancels the requests still running, closes every connection and
  // joins all threads. Returns ctx's error when it had to cut requests off.
  base::Status Shutdown(const base::Context& ctx);
  // Shutdown without grace.
  void Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavri::httpx
