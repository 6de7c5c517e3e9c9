// HTTP/1.1 client on libcurl.
//
// - Any method, headers, a byte body; a header with a control character in
//   its value (CR, LF, NUL...) is refused before anything is sent.
// - Every request is bound by the caller's Context (cancellation from any
//   thread aborts a pending request at once) and by the client's overall
//   timeout, which covers reading the body too.
// - TLS 1.2 or later; chain and host name are always verified (SAN names
//   only, IP literals against IP SANs); trust anchors are the system roots,
//   the system roots plus given PEM certificates, or only the given ones; a
//   client certificate and key from PEM in memory.
// - Redirects are never followed: a 3xx is the answer.
// - Proxies from the environment (see proxy.h); never over a Unix socket.
// - Host names are looked up with the process's resolver within the dial
//   timeout ("dial tcp: lookup x: no such host").
// - A Unix-socket transport: with `unix_socket` set every request goes to
//   that socket whatever the URL's host ("http://unix/v0/status").
// - Errors read as Go's net/http ones:
//     Post "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused
//     Get "http://unix/v0/status": dial unix /run/x.sock: connect: no such file or directory
//     Get "...": context deadline exceeded (Client.Timeout exceeded while awaiting headers)
//     Get "...": remote error: tls: bad certificate
//   They carry their cause: base::Is(err, base::kErrCanceled) and
//   base::IsErrno(err, ECONNREFUSED) work, and As<UrlError> gives the parts.
//
// A Client is shared freely between threads; connections are kept for reuse.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/headers.h"
#include "internal/httpx/proxy.h"
#include "internal/httpx/url.h"

namespace kavri::httpx {

using namespace std::chrono_literals;

struct TlsClientConfig {
  enum class Roots {
    kSystem,      // the system's trust store
    kSystemPlus,  // the system's trust store and `roots_pem`
    kOnly,        // `roots_pem` alone
  };
  Roots roots = Roots::kSystem;
  std::string roots_pem;  // one or more PEM certificates
  // A client certificate (leaf first, then any intermediates) and its key,
  // PEM. Both or neither.
  std::string client_cert_pem;
  std::string client_key_pem;
};

struct ClientOptions {
  // Whole exchange, body included; zero means none (only the Context).
  base::Duration timeout = base::Duration::zero();
  // TCP connect; then the TLS handshake has its own limit.
  base::Duration dial_timeout = 30s;
  base::Duration tls_handshake_timeout = 10s;
  // From the end of the request to the status line; zero means none.
  base::Duration response_header_timeout = base::Duration::zero();
  // Idle connections are dropped after this long.
  base::Duration idle_timeout = 90s;
  // When set, every request goes over this Unix socket (no proxy, no TLS).
  std::string unix_socket;
  // With unix_socket: run on each connection once it is connected and
  // before anything is sent on it, with its descriptor and whether no one
  // but root and this process's user can change any name on the socket's
  // path (base::SocketName's trusted). An error fails the request with it
  // as the cause and nothing is sent. Each request then has a connection
  // of its own (none is kept for another), so each is checked.
  std::function<base::Status(int fd, bool trusted_path)> unix_peer_check;
  TlsClientConfig tls;
  // Proxy settings; by default read from the environment when the client is
  // made. use_proxy=false connects directly.
  bool use_proxy = true;
  std::optional<ProxyConfig> proxy;
  // Sent when the request has no User-Agent of its own; "" sends none.
  std::string user_agent = "Go-http-client/1.1";
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body; absent sends none (POST, PUT and PATCH then send
  // "Content-Length: 0").
  std::optional<std::string> body;

  static Request Get(std::string url) { return Request{"GET", std::move(url), {}, std::nullopt}; }
  // A request with a JSON body: Content-Type "application/json".
  static Request Json(std::string method, std::string url, std::string json);
};

// The parts of a request error (Go's url.Error): Op is the method with only
// its first letter upper case ("Get", "Post"), URL the redacted URL.
struct UrlError {
  std::string op;
  std::string url;
  bool timeout = false;  // the client's own timeout ran out
};

class Transfer;

// The fatal TLS alert the server sent (its description code, e.g. 42 for
// "bad certificate"): the payload of a "remote error: tls: ..." error. A
// failed verification on our side carries none.
struct TlsAlert {
  int code = 0;
};

// A response whose headers have arrived; the body is read from it. Reading
// is bound by the request's Context and the client's timeout. Destroying
// the response (or Close) before the body ends drops the connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  // "409 Conflict": code and the reason phrase the server sent.
  const std::string& status_line() const;
  const Headers& headers() const;
  // The declared body length, -1 when unknown (chunked or read to close);
  // 0 for HEAD, 204 and 304.
  int64_t content_length() const;

  // Reads up to n bytes; 0 bytes with kErrEOF at the end of the body. A body
  // cut short is base::kErrUnexpectedEOF.
  base::Result<std::size_t> Read(char* buf, std::size_t n);
  // One line without its "\n" (and "\r"); kErrEOF at the end. A final line
  // without "\n" is returned as it stands. Lines longer than max_line fail
  // with "bufio.Scanner: token too long".
  base::Result<std::string> ReadLine(std::size_t max_line = 1 << 20);
  // The rest of the body, at most `limit` bytes (the rest is left unread,
  // as io.LimitReader does).
  base::Result<std::string> ReadAll(std::size_t limit = std::numeric_limits<std::size_t>::max());
  // Ends the exchange; the connection is kept only when the body was read
  // to its end.
  void Close();

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> t);
  // The status and headers, taken over from the transfer at Close so they
  // stay readable after it (and empty in a moved-from response).
  struct Head {
    int status = 0;
    std::string status_line;
    Headers headers;
    int64_t content_length = -1;
  };
  std::unique_ptr<Transfer> t_;
  Head head_;
};

class Client {
 public:
  // Fails on unusable TLS material ("tls: ..." texts).
  static base::Result<std::shared_ptr<Client>> New(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the response headers.
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavri::httpx
