// Internals of the server shared by its source files.
#pragma once

#include <microhttpd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/httpx/server.h"
#include "internal/httpx/tls_util.h"

namespace kavri::httpx {

namespace internal {
// chmod as the Unix listener calls it; tests replace it to make it fail.
extern int (*chmod_fn)(const char*, mode_t);

struct WriterAccess {
  static std::function<void(StreamWriter&)> TakeStream(ResponseWriter& w) { return std::move(w.stream_); }
};
}  // namespace internal

// "127.0.0.1:5555", "[::1]:5555" (an IPv4-mapped address shown as IPv4);
// "@" for a Unix socket.
std::string FormatRemote(const sockaddr* sa, socklen_t len);

// The request target's path, percent-decoded, or why it is refused: a
// control byte (NUL included) once decoded, an encoded "/", a "." or ".."
// segment, a bad escape or invalid UTF-8.
base::Result<std::string> DecodeRequestPath(std::string_view raw_uri);

// Accepts connections on listen_fd (close-on-exec, non-blocking) and gives
// each to take, until stop_fd becomes readable. While full() holds none are
// taken: they wait in the listen queue, where a client is neither refused
// nor reset. tick runs on every round (at least every 50 ms while full).
void AcceptLoop(int listen_fd, int stop_fd, const std::function<bool()>& full,
                const std::function<void(int fd, const sockaddr_storage& from, socklen_t len)>& take,
                const std::function<void()>& tick);

// Cancels a request's Context when the peer closes its connection. Each
// watched descriptor is a duplicate, so a number reused after the server
// closed the original can never be mistaken for it.
class ConnWatcher {
 public:
  ConnWatcher();
  ~ConnWatcher();
  // Returns an id for Unwatch (0 when the descriptor could not be watched).
  uint64_t Watch(int fd, base::CancelFunc cancel);
  void Unwatch(uint64_t id);

 private:
  void Run();
  struct Entry {
    int fd;
    base::CancelFunc cancel;
  };
  int epfd_ = -1;
  int stopfd_ = -1;
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  uint64_t next_ = 0;                  // guarded by mu_
  std::jthread thread_;
};

// What the TLS front learnt about a connection before handing it to the
// HTTP engine.
struct ConnInfo {
  std::string remote_addr;
  std::shared_ptr<const PeerCertificate> peer;
};

// Terminates TLS in front of the HTTP engine: accepts TCP connections,
// runs the handshake with OpenSSL, and relays the plain bytes over a socket
// pair whose other end the engine serves. One thread per connection.
class TlsFront {
 public:
  ~TlsFront();
  base::Status Init(const ServerTlsConfig& cfg);
  void Start(Server::Impl* server);
  // Closes the door: no new connections.
  void StopAccepting();
  // Ends every relay and joins its thread.
  void Stop();

 private:
  struct Conn {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };
  void AcceptLoop();
  void Serve(int fd, std::string remote, Conn* self);
  void Reap(bool all);

  Server::Impl* server_ = nullptr;
  tls::SslCtxPtr ctx_;
  int stop_accept_fd_ = -1;  // eventfd: stop the acceptor
  int kill_fd_ = -1;         // eventfd: end every relay
  std::jthread acceptor_;
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;  // guarded by mu_
};

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  std::string unix_path;
  std::string addr;
  int port = 0;
  int listen_fd = -1;
  MHD_Daemon* daemon = nullptr;
  std::atomic<bool> stopped{false};

  base::Context root;  // parent of every request's Context
  base::CancelFunc cancel_all;
  std::unique_ptr<ConnWatcher> watcher;

  std::mutex active_mu;
  std::condition_variable active_cv;
  int active = 0;  // requests begun and not completed; guarded by active_mu

  // The pool of opts.max_body_memory bytes that bodies take from when no
  // body_budget chooses.
  std::shared_ptr<BodyPool> body_pool;

  // The read deadlines: each connection waiting for a request's headers,
  // since when. A sweeper shuts down (through a duplicate descriptor, so a
  // reused number is never hit) those past read_header_timeout. With
  // read_timeout the same start, under that limit, covers the body too.
  struct HeaderWait {
    int dupfd = -1;
    std::optional<std::chrono::steady_clock::time_point> since;  // unset while a request runs
    bool body = false;                                           // the headers are in; the body is being read
    // With a floor on the body rate: the start of the body's current
    // window (unset while no body is read) and the bytes it brought so far.
    std::optional<std::chrono::steady_clock::time_point> window;
    std::size_t window_bytes = 0;
  };
  std::mutex header_mu;
  std::condition_variable header_cv;
  bool header_stop = false;                        // guarded by header_mu
  std::map<const void*, HeaderWait> header_waits;  // by connection; guarded by header_mu
  std::jthread header_sweeper;
  void ConnStarted(const void* conn, int fd);
  void ConnWaiting(const void* conn, bool waiting);
  // The request's headers are in and its body is read next.
  void ConnReadingBody(const void* conn);
  // n more bytes of the body came in.
  void ConnBodyBytes(const void* conn, std::size_t n);
  bool BodyRateFloorOn() const;
  bool ReadDeadlineOn() const;
  void ConnClosed(const void* conn);
  void SweepHeaders();
  void StopSweeper();

  // Serving ends at Shutdown or when the listening socket fails (the
  // connection watcher reports it).
  base::Context serving;
  base::CancelFunc end_serving;
  uint64_t listen_watch_id = 0;
  std::mutex serve_mu;
  bool accept_stopped = false;  // guarded by serve_mu
  base::Error serve_err;        // guarded by serve_mu
  void StopAccepting();         // idempotent
  void ListenerFailed();

  TlsFront tls_front;
  // Plain listeners: our acceptor hands connections to the engine, and
  // stops at max_connections. The engine's own count lags behind (a
  // connection handed over from another thread is only queued for its
  // thread, and one that ended is counted until its thread is reaped), so
  // connections are counted here, from the engine's notices, and the
  // engine's own limit is set well above.
  int stop_accept_fd = -1;  // eventfd: stop the acceptor
  std::jthread acceptor;
  std::mutex conns_mu;
  std::set<const void*> open_conns;  // started and not yet closed; guarded by conns_mu
  // Handed to the engine and not yet started, by descriptor, since when;
  // guarded by conns_mu. One the engine refused is never started: it is
  // forgotten after a while.
  std::map<int, std::chrono::steady_clock::time_point> handed;
  void ConnOpened(const void* conn, int fd);
  void ConnEnded(const void* conn);
  bool AtConnectionCap();
  void AcceptPlain();
  std::mutex pending_mu;
  std::map<int, ConnInfo> pending;  // by the engine-side descriptor; guarded by pending_mu

  ~Impl();
  base::Status Start();
  void Log(std::string_view text) const;
};

}  // namespace kavri::httpx
