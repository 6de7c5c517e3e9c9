/*
 * Serves HTTP over TCP, TLS or a Unix socket with libmicrohttpd as the engine. An acceptor takes
 * connections while the count is under the cap and hands them to the engine, which runs a thread
 * per connection and calls back here as a request progresses. Access checks the path, gathers the
 * body within its limits, runs the handler and queues a buffered or streamed reply; Completed then
 * releases what the request held. Beside it, ConnWatcher cancels a request when its peer goes
 * away, and a sweeper thread shuts down connections that send too slowly. Shutdown takes these
 * parts down in an order their dependencies fix.
 */
#include "internal/httpx/server.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/utf8.h"
#include "internal/httpx/query.h"
#include "internal/httpx/server_internal.h"
#include "internal/httpx/tls_util.h"
#include "internal/netx/socket.h"

namespace kavri::httpx {

namespace internal {
// ListenUnix sets the socket's mode through this pointer, so a replacement has to follow chmod's
// contract: 0 on success, otherwise errno set, because that errno goes into the returned error.
int (*chmod_fn)(const char*, mode_t) = ::chmod;
}  // namespace internal

// ---------------------------------------------------------------------------
// Replies and routing

void ResponseWriter::WriteHeader(int status) {
  // The first status wins. Once Write or Stream has settled on 200, a later WriteHeader(500)
  // changes nothing.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

// Keeps fn without running it. Access queues the reply first and then runs fn on a thread of its
// own, after the handler has returned, so fn must not refer to the handler's locals.
void ResponseWriter::Stream(std::function<void(StreamWriter&)> fn) {
  if (status_ == 0) status_ = 200;
  stream_ = std::move(fn);
}

// Text is appended to whatever body is already there, and the status is ignored if one was set
// before, so call this on a reply that has not been started. A Content-Length set for another body
// is dropped because it would no longer match.
void WriteError(ResponseWriter& w, std::string_view text, int status) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

// Routes are appended without a lock, while Serve reads them from the connection threads, so
// registration has to be finished before serving begins. An empty method matches whatever method
// the request has.
void Router::Handle(std::string_view method, std::string_view path, Handler h) {
  routes_.push_back(Route{std::string(method), std::string(path), false, std::move(h)});
}

void Router::HandlePrefix(std::string_view method, std::string_view prefix, Handler h) {
  routes_.push_back(Route{std::string(method), std::string(prefix), true, std::move(h)});
}

void Router::Serve(ServerRequest& req, ResponseWriter& w) const {
  // The routes of the best-matching path: an exact one, else the longest
  // prefix.
  std::vector<const Route*> candidates;
  for (const Route& r : routes_) {
    if (!r.prefix && r.path == req.path) candidates.push_back(&r);
  }
  // Prefixes are tried only when no exact path matched, whatever the methods. With an exact "/a"
  // for GET and a prefix "/" for POST, a POST to "/a" therefore gets 405 and does not reach the
  // prefix route.
  if (candidates.empty()) {
    std::size_t best = 0;
    for (const Route& r : routes_) {
      // The ">=" collects routes that share the longest prefix but differ in method; a strictly
      // longer one discards the shorter ones. For "/api/x" with prefixes "/" and "/api/", best
      // goes 0, 1, 5 and just the "/api/" routes remain, in whichever order the two were
      // registered.
      if (r.prefix && req.path.starts_with(r.path) && r.path.size() >= best) {
        if (r.path.size() > best) candidates.clear();
        best = r.path.size();
        candidates.push_back(&r);
      }
    }
  }
  if (candidates.empty()) {
    WriteError(w, "404 page not found", 404);
    return;
  }
  const Route* chosen = nullptr;
  // Among candidates the first registered match wins, so a catch-all with an empty method hides a
  // specific one added after it.
  for (const Route* r : candidates) {
    if (r->method == req.method || r->method.empty()) {
      chosen = r;
      break;
    }
  }
  // HEAD falls back to the GET route when nothing was registered for it. The handler runs as for
  // GET, and the engine leaves the body out of the reply.
  if (!chosen && req.method == "HEAD") {
    for (const Route* r : candidates) {
      if (r->method == "GET") {
        chosen = r;
        break;
      }
    }
  }
  if (!chosen) {
    // The set sorts the names and removes duplicates: GET and POST routes give "GET, HEAD, POST".
    // HEAD is listed because the fallback above would have served it.
    std::set<std::string> allowed;
    for (const Route* r : candidates) {
      allowed.insert(r->method);
      if (r->method == "GET") allowed.insert("HEAD");
    }
    w.header().Set("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
    WriteError(w, "Method Not Allowed", 405);
    return;
  }
  chosen->handler(req, w);
}

// The returned handler holds a pointer to this router, so the router must outlive the server that
// uses it and must not be moved.
Handler Router::AsHandler() const {
  return [this](ServerRequest& req, ResponseWriter& w) { Serve(req, w); };
}

// ---------------------------------------------------------------------------
// Client-gone watcher: one epoll thread per server that cancels a request's
// Context when its peer closes the connection.

ConnWatcher::ConnWatcher() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  stopfd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Id 0 marks the stop event. It doubles as Watch's failure value, which Unwatch ignores, so
  // callers can pass on a failed id unchecked.
  ev.data.u64 = 0;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, stopfd_, &ev);
  thread_ = std::jthread([this] { Run(); });
}

// The thread is woken and joined before a descriptor is closed, because Run still uses epfd_ and
// entries_ until it returns. After the join nothing else runs here, so entries_ is read without
// the lock.
ConnWatcher::~ConnWatcher() {
  uint64_t one = 1;
  (void)!write(stopfd_, &one, sizeof one);
  thread_.join();
  for (auto& [id, e] : entries_) close(e.fd);
  close(epfd_);
  close(stopfd_);
}

// Calls cancel from the watcher's thread once the peer closes or shuts down its sending side.
// Returns 0 if the watch could not be set up, and cancel is then not called.
uint64_t ConnWatcher::Watch(int fd, base::CancelFunc cancel) {
  // The watch has its own duplicate of the descriptor. The engine may close its copy at its own
  // time, and the number could then be reused for another connection while this entry still
  // exists.
  int dupfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return 0;
  std::lock_guard lock(mu_);
  uint64_t id = ++next_;
  entries_[id] = Entry{dupfd, std::move(cancel)};
  epoll_event ev{};
  // One shot, because a hang-up stays true and would otherwise wake the loop again and again until
  // Unwatch. EPOLLHUP and EPOLLERR are reported without being asked for, which is how a listening
  // socket that is shut down shows up too.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, dupfd, &ev) != 0) {
    close(dupfd);
    entries_.erase(id);
    return 0;
  }
  return id;
}

// Does not wait for a callback under way: Run may have copied cancel just before the entry went,
// so cancel can still be called after this returns. What it touches must live until the watcher
// itself is destroyed.
void ConnWatcher::Unwatch(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  close(it->second.fd);
  entries_.erase(it);
}

void ConnWatcher::Run() {
  epoll_event evs[32];
  while (true) {
    int n = epoll_wait(epfd_, evs, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = evs[i].data.u64;
      if (id == 0) return;
      // cancel is copied under the lock and called outside it, so that the callback can run long,
      // or use the watcher itself, without blocking on mu_. If Unwatch removed the entry in the
      // meantime, the copy stays empty and the event is ignored.
      base::CancelFunc cancel;
      {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it != entries_.end()) cancel = it->second.cancel;
      }
      if (cancel) cancel();
    }
  }
}

// ---------------------------------------------------------------------------
// Streamed bodies

namespace {

// The limit is tested before a chunk is added, so it is a threshold and not a hard maximum: with
// 1,048,575 bytes queued, a write of 5 MB is still accepted whole, and the next one waits.
constexpr std::size_t kStreamQueueBytes = 1 << 20;

// The queue between a stream's producer thread, which calls Write, and the engine's connection
// thread, which calls Read. Producers wait on space_, a condition variable; the reader waits on an
// eventfd because it must wait for the context's descriptor at the same time. The engine's
// response owns the object and deletes it through StreamFree.
class StreamState final : public StreamWriter {
 public:
  StreamState(base::Context ctx, base::CancelFunc cancel, ConnWatcher* watcher, uint64_t watch_id)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), watcher_(watcher), watch_id_(watch_id) {
    efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The callback takes mu_ so that the wake-up cannot fall between a writer's test of
    // ctx_.Done() and its going to sleep, where it would be lost. For the same reason the context
    // must not be cancelled while mu_ is held.
    on_done_ = ctx_.OnDone([this] {
      std::lock_guard lock(mu_);
      space_.notify_all();
    });
  }

  // Order matters. Cancelling releases a producer blocked on a full queue, so that the join can
  // end; the callback, the watch and the eventfd go afterwards, as the producer's last act is a
  // Wake on efd_. A producer that ignores failed writes and the context holds up this destructor.
  ~StreamState() override {
    cancel_();
    if (thread_.joinable()) thread_.join();
    on_done_.Reset();
    watcher_->Unwatch(watch_id_);
    close(efd_);
  }

  void Start(std::function<void(StreamWriter&)> fn) {
    thread_ = std::jthread([this, fn = std::move(fn)] {
      try {
        fn(*this);
      } catch (const std::exception&) {
        // The stream just ends; the client sees it close.
      }
      std::lock_guard lock(mu_);
      finished_ = true;
      Wake();
    });
  }

  base::Status Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    // Holds the producer back while the client is slower than it is. The context is tested again
    // after the wait, since cancellation ends the wait as well and the data would then have no
    // reader.
    space_.wait(lock, [&] { return ctx_.Done() || queued_ < kStreamQueueBytes; });
    if (ctx_.Done()) return base::Fail(base::kErrClosed);
    queue_.emplace_back(data);
    queued_ += data.size();
    Wake();
    return base::Ok();
  }

  const base::Context& context() const override { return ctx_; }

  // MHD's pull: blocks until data, the end of the stream, or the client
  // going away.
  ssize_t Read(char* buf, std::size_t max) {
    while (true) {
      {
        std::lock_guard lock(mu_);
        // Queued data comes before the tests for the end, so whatever was written before the
        // producer finished or the client left is still offered to the engine.
        if (!queue_.empty()) {
          std::size_t n = 0;
          while (!queue_.empty() && n < max) {
            std::string& front = queue_.front();
            // Copies as much of the front chunk as fits, and front_pos_ remembers where to go on.
            // A 40 KiB chunk read 16 KiB at a time takes three reads, of 16, 16 and 8.
            std::size_t k = std::min(max - n, front.size() - front_pos_);
            // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes, not a C string
            std::memcpy(buf + n, front.data() + front_pos_, k);
            n += k;
            front_pos_ += k;
            if (front_pos_ == front.size()) {
              // Counted off when a chunk is used up entirely, so a partly sent one still weighs
              // its full size against the queue limit.
              queued_ -= front.size();
              queue_.pop_front();
              front_pos_ = 0;
            }
          }
          space_.notify_all();
          return static_cast<ssize_t>(n);
        }
        if (finished_) return MHD_CONTENT_READER_END_OF_STREAM;
        if (ctx_.Done()) return MHD_CONTENT_READER_END_WITH_ERROR;
      }
      // Blocking here holds up this connection alone, since the engine gives each its own thread.
      // A Wake that comes after the lock was released is not lost: the eventfd keeps its count and
      // poll returns at once.
      pollfd fds[2] = {{efd_, POLLIN, 0}, {ctx_.Fd(), POLLIN, 0}};
      poll(fds, 2, -1);
      // Reading resets the eventfd's count, or the next poll would return at once for old news. It
      // is non-blocking because poll may have returned for the context alone, with nothing to read
      // here.
      uint64_t v;
      (void)!read(efd_, &v, sizeof v);
    }
  }

 private:
  void Wake() {
    uint64_t one = 1;
    (void)!write(efd_, &one, sizeof one);
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  ConnWatcher* watcher_;
  uint64_t watch_id_;
  base::Context::Callback on_done_;
  int efd_ = -1;
  std::mutex mu_;
  std::condition_variable space_;
  std::deque<std::string> queue_;  // guarded by mu_
  std::size_t front_pos_ = 0;      // guarded by mu_
  std::size_t queued_ = 0;         // guarded by mu_
  bool finished_ = false;          // guarded by mu_
  std::jthread thread_;
};

ssize_t StreamRead(void* cls, uint64_t, char* buf, size_t max) {
  return static_cast<StreamState*>(cls)->Read(buf, max);
}

void StreamFree(void* cls) { delete static_cast<StreamState*>(cls); }

}  // namespace

// A missing address and a Unix peer both give "@"; an address that cannot be converted gives an
// empty string.
std::string FormatRemote(const sockaddr* sa, socklen_t len) {
  if (!sa || sa->sa_family == AF_UNIX) return "@";
  auto ap = netx::FromSockAddr(sa, len);
  if (!ap) return "";
  return netx::AddrPort(ap->addr().Unmap(), ap->port()).String();
}

// Accepts until stop_fd becomes readable or poll fails. take receives ownership of each accepted
// descriptor, which is non-blocking and close-on-exec. tick, if given, runs after each wait that
// did not end the loop, so at least about once a second while the callbacks return promptly.
void AcceptLoop(int listen_fd, int stop_fd, const std::function<bool()>& full,
                const std::function<void(int fd, const sockaddr_storage& from, socklen_t len)>& take,
                const std::function<void()>& tick) {
  // A pause that the stop cuts short; true when stopping.
  auto pause = [stop_fd] {
    pollfd p{stop_fd, POLLIN, 0};
    return poll(&p, 1, 50) == 1;
  };
  while (true) {
    const bool at_cap = full();
    // At the cap the listener is polled for no events, so new connections wait in the kernel's
    // queue instead of being accepted and dropped. Nothing signals when a place is free, hence the
    // shorter 50 ms wait before full() is asked again.
    pollfd fds[2] = {{listen_fd, static_cast<short>(at_cap ? 0 : POLLIN), 0}, {stop_fd, POLLIN, 0}};
    int n = poll(fds, 2, at_cap ? 50 : 1000);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (tick) tick();
    if (n <= 0) continue;
    if (!(fds[0].revents & POLLIN)) {
      // A failed listener reports it at once and for ever: its owner is
      // told and stops us; until then, no busy loop.
      if (fds[0].revents && pause()) return;
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors or memory, the queue stays readable: back off.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED && pause()) return;
      continue;
    }
    take(fd, ss, len);
  }
}

// Returns the decoded path without its query, or an error for a form that could be read in two
// ways. The order is deliberate: an encoded "/" can be told from a real one only before decoding,
// while control bytes, bad UTF-8 and dot segments have to be looked for afterwards, when no escape
// can hide them.
base::Result<std::string> DecodeRequestPath(std::string_view raw_uri) {
  std::string_view raw = raw_uri.substr(0, raw_uri.find('?'));
  // The absolute form a client sends through a proxy ("http://host/p").
  if (auto sep = raw.find("://"); sep != std::string_view::npos && raw.find('/') > sep) {
    raw.remove_prefix(sep + 3);
    auto slash = raw.find('/');
    raw = slash == std::string_view::npos ? std::string_view("/") : raw.substr(slash);
  }
  if (!raw.starts_with('/')) return base::Failf("path does not begin with \"/\"");
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    // An encoded "/" would let one segment pass for two after decoding.
    if (raw[i] == '%' && raw[i + 1] == '2' && (raw[i + 2] == 'f' || raw[i + 2] == 'F')) {
      return base::Failf("encoded \"/\" in path");
    }
  }
  auto path = PathUnescape(raw);
  if (!path) return base::Fail(path.error());
  for (unsigned char c : *path) {
    if (c < 0x20 || c == 0x7f) return base::Failf("control byte in path");
  }
  if (!base::ValidUTF8(*path)) return base::Failf("path is not UTF-8");
  std::string_view rest = *path;
  // rest starts with a "/" at the top of each round. For "/a/../b" the segments are "a" and then
  // "..", which is refused; names such as "..a" pass, and so do empty segments from "//".
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg == "." || seg == "..") return base::Failf("dot segment in path");
    rest.remove_prefix(seg.size());
  }
  return path;
}

namespace {

// Per-request state, from the request line to the completion notice.
struct RequestState {
  std::string raw_uri;
  std::string path;  // decoded and checked
  bool started = false;
  bool counted = false;
  bool too_large = false;
  bool too_busy = false;                         // a pool of the body's ran out
  std::size_t max_body = 0;                      // larger is too large
  std::vector<std::shared_ptr<BodyPool>> pools;  // what the body takes from
  std::size_t reserved = 0;                      // bytes it holds in each of them
  std::string body;

  // Takes n more bytes from every pool, or from none.
  bool Reserve(std::size_t n) {
    // When a pool refuses, those before it are repaid: if the third of three says no, i is 2 and
    // the pools at 1 and 0 get their n bytes back. reserved then stays as it was, which GiveBack
    // depends on.
    for (std::size_t i = 0; i < pools.size(); ++i) {
      if (pools[i]->Take(n)) continue;
      while (i > 0) pools[--i]->Give(n);
      return false;
    }
    reserved += n;
    return true;
  }
  void GiveBack() {
    for (const auto& p : pools) p->Give(reserved);
    reserved = 0;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The server

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

std::string Server::Addr() const { return impl_->addr; }
int Server::Port() const { return impl_->port; }

// Shuts down with a context that is already cancelled, so running requests get no time to finish:
// their contexts are cancelled at once. It still blocks until the engine's threads have ended, so
// a handler that ignores its context delays it.
void Server::Close() {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  (void)Shutdown(ctx);
}

void Server::Impl::Log(std::string_view text) const {
  if (opts.error_log) opts.error_log(text);
}

namespace {

void MhdLog(void* cls, const char* fm, va_list ap) {
  // A longer message is cut to 1023 bytes, as vsnprintf keeps room for the terminating NUL.
  char buf[1024];
  vsnprintf(buf, sizeof buf, fm, ap);
  std::string_view text(buf);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  static_cast<Server::Impl*>(cls)->Log(text);
}

// The engine calls this before Access and passes the result on as the request's *req_cls. The raw
// URI is kept here because Access needs it undecoded, with its query; Completed deletes the state.
void* UriLog(void*, const char* uri, MHD_Connection*) {
  auto* rs = new RequestState;
  rs->raw_uri = uri ? uri : "";
  return rs;
}

void NotifyConnection(void* cls, MHD_Connection* conn, void** socket_context, MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Server::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* fdinfo = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    impl->ConnOpened(conn, fdinfo ? fdinfo->connect_fd : -1);
    if (!fdinfo) return;
    impl->ConnStarted(conn, fdinfo->connect_fd);
    // A connection's details may be waiting in pending under its descriptor. They move to the
    // engine's socket context, which lasts as long as the connection and is freed at the close
    // below. The entry must go now, because the descriptor number will be used again.
    std::lock_guard lock(impl->pending_mu);
    auto it = impl->pending.find(fdinfo->connect_fd);
    if (it != impl->pending.end()) {
      *socket_context = new ConnInfo(std::move(it->second));
      impl->pending.erase(it);
    }
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    impl->ConnEnded(conn);
    impl->ConnClosed(conn);
    delete static_cast<ConnInfo*>(*socket_context);
    *socket_context = nullptr;
  }
}

void Completed(void* cls, MHD_Connection* conn, void** req_cls, MHD_RequestTerminationCode) {
  auto* impl = static_cast<Server::Impl*>(cls);
  impl->ConnWaiting(conn, true);  // the next request's headers are due
  auto* rs = static_cast<RequestState*>(*req_cls);
  *req_cls = nullptr;
  // A request can end before Access has seen it, for example on malformed headers. counted then is
  // still false, and active must not be lowered for it.
  if (!rs) return;
  rs->GiveBack();
  bool counted = rs->counted;
  delete rs;
  if (counted) {
    std::lock_guard lock(impl->active_mu);
    // Reached after the reply has been sent or given up, not when the handler returns, so
    // Shutdown's wait covers replies on their way out, streams included.
    --impl->active;
    impl->active_cv.notify_all();
  }
}

// Builds the engine's response with make, copies status and headers to it and queues it. MHD_NO
// tells the engine to close the connection.
MHD_Result Queue(MHD_Connection* conn, ResponseWriter& w, const std::function<MHD_Response*(void)>& make) {
  MHD_Response* resp = make();
  if (!resp) return MHD_NO;
  for (const auto& [k, v] : w.header().fields()) {
    // The engine frames the body itself and writes these two headers; a handler's own value could
    // contradict the bytes that are sent.
    if (k == "Content-Length" || k == "Transfer-Encoding") continue;
    // The engine drops a "keep-alive" token unless told to send it.
    if (k == "Connection" && strcasecmp(v.c_str(), "keep-alive") == 0) {
      MHD_set_response_options(resp, MHD_RF_SEND_KEEP_ALIVE_HEADER, MHD_RO_END);
    }
    MHD_add_response_header(resp, k.c_str(), v.c_str());
  }
  MHD_Result r = MHD_queue_response(conn, static_cast<unsigned>(w.status()), resp);
  // Drops our reference. A queued response lives on through the connection's own reference; if
  // queueing failed this was the last one, and for a stream StreamFree deletes the StreamState
  // right here.
  MHD_destroy_response(resp);
  return r;
}

MHD_Result QueueBuffered(MHD_Connection* conn, ResponseWriter& w) {
  return Queue(conn, w, [&] {
    // The engine has to copy the body, since w is a local of Access and is gone before the reply
    // is sent.
    return MHD_create_response_from_buffer(w.body().size(), const_cast<char*>(w.body().data()), MHD_RESPMEM_MUST_COPY);
  });
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Headers*>(cls)->Add(key, value ? value : "");
  return MHD_YES;
}

// What a request carries besides its method, path and body: its headers and
// who sent it.
void DescribeSender(MHD_Connection* conn, const Server::Impl& impl, ServerRequest& req) {
  MHD_get_connection_values(conn, MHD_HEADER_KIND, &CollectHeader, &req.headers);
  const MHD_ConnectionInfo* sc = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  // A socket context is there for connections that came with a ConnInfo, whose address and peer
  // certificate are then used. For the others the address comes from the engine.
  if (auto* ci = sc ? static_cast<ConnInfo*>(sc->socket_context) : nullptr) {
    req.remote_addr = ci->remote_addr;
    req.peer_certificate = ci->peer;
  } else if (const MHD_ConnectionInfo* ai = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
    req.remote_addr = FormatRemote(ai->client_addr, sizeof(sockaddr_storage));
  }
  const MHD_ConnectionInfo* fi = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (fi && !impl.unix_path.empty()) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, recorded when the peer connected, so they do not
    // depend on anything in the request.
    if (getsockopt(fi->connect_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
      req.peer_credentials = PeerCredentials{cred.pid, cred.uid, cred.gid};
    }
  }
}

// The engine calls this several times per request: first with the headers alone, then once per
// piece of body, and last with a size of zero when the body is complete. MHD_YES without a queued
// response means "go on". The state between calls lives in the RequestState behind *req_cls.
MHD_Result Access(void* cls, MHD_Connection* conn, const char*, const char* method, const char*,
                  const char* upload_data, size_t* upload_data_size, void** req_cls) {
  auto* impl = static_cast<Server::Impl*>(cls);
  auto* rs = static_cast<RequestState*>(*req_cls);
  if (!rs) {
    rs = new RequestState;
    *req_cls = rs;
  }
  // An answer before the body is read: the engine sends it and closes the
  // connection, so no deadline need cut it.
  auto early = [&](ResponseWriter& w) {
    impl->ConnWaiting(conn, false);
    return QueueBuffered(conn, w);
  };
  if (!rs->started) {
    rs->started = true;
    impl->ConnReadingBody(conn);
    {
      std::lock_guard lock(impl->active_mu);
      ++impl->active;
    }
    rs->counted = true;
    // The router sees the path only once it decodes cleanly: no NUL or
    // other control byte to cut it short, no encoded "/", no dot segments,
    // valid UTF-8.
    auto path = DecodeRequestPath(rs->raw_uri);
    if (!path) {
      ResponseWriter w;
      WriteError(w, "400 Bad Request: " + path.error().text(), 400);
      return early(w);
    }
    rs->path = std::move(*path);
    // The request as admit and body_budget see it: no body yet.
    std::optional<ServerRequest> head;
    // Built on first use and at most once, as admit and body_budget may both ask for it; with
    // neither set, the headers are not collected at this stage.
    auto describe = [&]() -> const ServerRequest& {
      if (!head) {
        head.emplace();
        head->method = method;
        head->path = rs->path;
        if (auto q = rs->raw_uri.find('?'); q != std::string::npos) head->raw_query = rs->raw_uri.substr(q + 1);
        head->query = ParseQuery(head->raw_query).values;
        DescribeSender(conn, *impl, *head);
      }
      return *head;
    };
    // A caller that may not ask is answered before it can hold the
    // connection with a body.
    if (impl->opts.admit) {
      ResponseWriter w;
      if (!impl->opts.admit(describe(), w)) return early(w);
    }
    if (impl->opts.body_budget) {
      BodyBudget b = impl->opts.body_budget(describe());
      rs->max_body = b.max_bytes;
      rs->pools = std::move(b.pools);
    } else {
      rs->max_body = impl->opts.max_body_bytes;
      rs->pools = {impl->body_pool};
    }
    const char* cl = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Content-Length");
    // A body without a declared length reserves nothing here; it is measured and paid for piece by
    // piece further down.
    if (cl) {
      auto n = ParseContentLength(cl);
      if (!n || static_cast<uint64_t>(*n) > rs->max_body) {
        ResponseWriter w;
        WriteError(w, "http: request body too large", 413);
        return early(w);
      }
      // The whole declared body is taken up front, so that concurrent
      // uploads cannot together pass a pool.
      if (!rs->Reserve(static_cast<std::size_t>(*n))) {
        ResponseWriter w;
        w.header().Set("Retry-After", "1");
        WriteError(w, "http: server busy with other uploads", 503);
        return early(w);
      }
    }
    return MHD_YES;
  }
  if (*upload_data_size > 0) {
    impl->ConnBodyBytes(conn, *upload_data_size);
    // Both flags stick. With max_body 100 and 80 bytes held, a piece of 30 makes 110 and sets
    // too_large; a following piece of 10 would fit again, but must not be appended to a body with
    // a hole in it. Refused pieces are read and dropped, and the error goes out at the final call.
    std::size_t grown = rs->body.size() + *upload_data_size;
    if (grown > rs->max_body) {
      rs->too_large = true;
    } else if (!rs->too_large && !rs->too_busy) {
      // A body of undeclared length takes from its pools as it comes.
      if (grown > rs->reserved && !rs->Reserve(grown - rs->reserved)) rs->too_busy = true;
      if (!rs->too_busy) rs->body.append(upload_data, *upload_data_size);
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  // The whole request is in: its read deadline is over.
  impl->ConnWaiting(conn, false);
  if (rs->too_large) {
    ResponseWriter w;
    WriteError(w, "http: request body too large", 413);
    return QueueBuffered(conn, w);
  }
  if (rs->too_busy) {
    ResponseWriter w;
    w.header().Set("Retry-After", "1");
    WriteError(w, "http: server busy with other uploads", 503);
    return QueueBuffered(conn, w);
  }

  ServerRequest req;
  req.method = method;
  req.path = std::move(rs->path);
  if (auto q = rs->raw_uri.find('?'); q != std::string::npos) req.raw_query = rs->raw_uri.substr(q + 1);
  req.query = ParseQuery(req.raw_query).values;
  req.body = std::move(rs->body);
  DescribeSender(conn, *impl, req);
  // Derived from root, so that cancel_all in Shutdown reaches a handler still at work, in addition
  // to the watcher's cancel when the client leaves.
  auto [ctx, cancel] = base::Context::WithCancel(impl->root);
  req.ctx = ctx;
  uint64_t watch_id = 0;
  if (const MHD_ConnectionInfo* fi = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    watch_id = impl->watcher->Watch(fi->connect_fd, cancel);
  }

  ResponseWriter w;
  try {
    impl->handler(req, w);
  } catch (const std::exception& e) {
    // A handler's failure ends its own request only (as a recovered panic
    // does in Go's server).
    impl->Log(fmt::format("http: panic serving {}: {}", req.remote_addr, e.what()));
    // Whatever the handler had prepared, a stream included, is thrown away, so the client gets a
    // plain 500 and not half a reply.
    w = ResponseWriter();
    WriteError(w, "Internal Server Error", 500);
  }

  // For a buffered reply the handler's return ends the work, so the watch and the context end with
  // it. For a stream both pass to StreamState, whose destructor does the same two steps.
  if (!w.streaming()) {
    impl->watcher->Unwatch(watch_id);
    cancel();
    return QueueBuffered(conn, w);
  }
  // A stream may stay quiet for longer than the header timeout (an event
  // stream's keepalive comes every 30 s); the timeout must not cut it.
  MHD_set_connection_option(conn, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
  auto* stream = new StreamState(ctx, cancel, impl->watcher.get(), watch_id);
  MHD_Result r = Queue(conn, w, [&] {
    // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant that fits in int
    return MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &StreamRead, stream, &StreamFree);
  });
  // The producer starts only if the response was queued; otherwise Queue has already deleted
  // stream. The engine does not pull before Access returns, so starting it after queueing loses
  // nothing.
  if (r == MHD_YES) {
    stream->Start(internal::WriterAccess::TakeStream(w));
  }
  return r;
}

base::Error ListenError(std::string_view net, std::string_view addr, std::string_view op, int err) {
  return base::Error::WithCause(fmt::format("listen {} {}: {}: {}", net, addr, op, base::ErrnoText(err)),
                                base::Error::FromErrno(err));
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::ListenUnix(const std::string& path, Handler handler, ServerOptions opts) {
  if (opts.tls) return base::Fail(base::Error::New("httpx: TLS is not offered on a Unix socket"));
  struct stat st {};
  // lstat looks at the path itself, so a leftover socket or a symlink is removed but not the
  // link's target. A directory is left alone and makes bind fail. ENOENT is accepted because the
  // file being gone is what was wanted.
  if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", path, errno));
  }
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // ">=" keeps a byte for the terminating NUL, which the zeroed struct supplies. A longer path is
  // refused rather than cut, which would bind a different name.
  if (path.size() >= sizeof sun.sun_path) return base::Fail(ListenError("unix", path, "bind", EINVAL));
  std::memcpy(sun.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(ListenError("unix", path, "socket", errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    // errno is saved first, as close and unlink may overwrite it before the error is built.
    int e = errno;
    close(fd);
    return base::Fail(ListenError("unix", path, "bind", e));
  }
  // Owner only, before the first connection can be accepted.
  if (internal::chmod_fn(path.c_str(), 0600) != 0) {
    int e = errno;
    close(fd);
    unlink(path.c_str());
    return base::Fail(base::PathError("chmod", path, e));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    close(fd);
    unlink(path.c_str());
    return base::Fail(ListenError("unix", path, "listen", e));
  }
  auto impl = std::make_unique<Impl>();
  impl->unix_path = path;
  impl->addr = path;
  // impl owns the descriptor from here on and closes it if Start fails; the socket file is not its
  // concern, so the path is unlinked separately below.
  impl->listen_fd = fd;
  impl->handler = std::move(handler);
  impl->opts = std::move(opts);
  if (auto st2 = impl->Start(); !st2) {
    unlink(path.c_str());
    return base::Fail(st2.error());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::Result<std::unique_ptr<Server>> Server::ListenTcp(std::string_view host_port, Handler handler,
                                                        ServerOptions opts) {
  auto fd = netx::ListenTCP(host_port);
  if (!fd) return base::Fail(fd.error());
  // Asks the socket for its real address: with port 0 in host_port the kernel picks the port, and
  // Addr and Port have to report that one.
  auto bound = netx::LocalAddr(fd->get());
  if (!bound) return base::Fail(bound.error());
  auto impl = std::make_unique<Impl>();
  impl->addr = netx::AddrPort(bound->addr().Unmap(), bound->port()).String();
  impl->port = bound->port();
  // Ownership moves from fd to impl here. The returns above leave closing to fd, those below to
  // impl's destructor.
  impl->listen_fd = fd->release();
  impl->handler = std::move(handler);
  impl->opts = std::move(opts);
  if (auto st = impl->Start(); !st) return base::Fail(st.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Cleans up after a Start that failed part way as well as after Shutdown, so each step copes with
// being done already or not begun. It does not stop the engine: Shutdown and the failure path in
// Start do that.
Server::Impl::~Impl() {
  StopSweeper();
  if (acceptor.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_accept_fd, &one, sizeof one);
    acceptor.join();
  }
  if (listen_fd >= 0) close(listen_fd);
  if (stop_accept_fd >= 0) close(stop_accept_fd);
}

// The connection moves from handed to open_conns under one lock, so AtConnectionCap does not see
// it in neither set and let one too many in.
void Server::Impl::ConnOpened(const void* conn, int fd) {
  std::lock_guard lock(conns_mu);
  open_conns.insert(conn);
  handed.erase(fd);
}

void Server::Impl::ConnEnded(const void* conn) {
  std::lock_guard lock(conns_mu);
  open_conns.erase(conn);
}

bool Server::Impl::AtConnectionCap() {
  // Long enough for the engine's thread to take a connection on a loaded
  // machine; one not taken by then was refused (and closed) by the engine.
  constexpr auto kHandOffWait = std::chrono::seconds(5);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(conns_mu);
  std::erase_if(handed, [&](const auto& h) { return now - h.second > kHandOffWait; });
  // Connections given to the engine but not yet reported by it count too. With a cap of 100, 97
  // open and 3 handed over, the cap is reached although the engine has announced just 97.
  return open_conns.size() + handed.size() >= opts.max_connections;
}

void Server::Impl::AcceptPlain() {
  AcceptLoop(
      listen_fd, stop_accept_fd, [this] { return AtConnectionCap(); },
      [this](int fd, const sockaddr_storage& from, socklen_t len) {
        {
          std::lock_guard lock(conns_mu);
          // Recorded before the hand-over, because the engine's thread may report the connection
          // opened before MHD_add_connection returns. Recorded afterwards, the entry would miss
          // its erase and take up a place until it aged out.
          handed[fd] = std::chrono::steady_clock::now();
        }
        if (MHD_add_connection(daemon, fd, reinterpret_cast<const sockaddr*>(&from), len) != MHD_YES) {
          std::lock_guard lock(conns_mu);
          handed.erase(fd);  // the engine closed it
        }
      },
      {});
}

// Takes n bytes or nothing, without a lock. The test is written as a subtraction so that cur + n
// cannot overflow: with capacity 100, 70 held and n 40, 70 is more than 60 and it is refused. A
// failed exchange reloads cur, and the test is made again.
bool BodyPool::Take(std::size_t n) {
  std::size_t cur = held_.load();
  do {
    if (n > capacity_ || cur > capacity_ - n) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n));
  return true;
}

bool Server::Impl::BodyRateFloorOn() const {
  return opts.min_body_rate > 0 && opts.min_body_rate_window > base::Duration::zero();
}

bool Server::Impl::ReadDeadlineOn() const {
  return opts.read_header_timeout > base::Duration::zero() || opts.read_timeout > base::Duration::zero() ||
         BodyRateFloorOn();
}

// Starts the clock for a new connection's first headers. The entry has its own duplicate
// descriptor, so the sweeper cannot hit a reused number after the engine closes its copy. If
// duplicating fails, the connection goes without these deadlines.
void Server::Impl::ConnStarted(const void* conn, int fd) {
  if (!ReadDeadlineOn()) return;
  int dupfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return;
  std::lock_guard lock(header_mu);
  HeaderWait& w = header_waits[conn];
  if (w.dupfd >= 0) close(w.dupfd);
  w.dupfd = dupfd;
  w.since = std::chrono::steady_clock::now();
  header_cv.notify_all();
}

// With true, a fresh header deadline starts, so idle time between requests on a kept-alive
// connection counts against it. With false, the request is in or answered, and neither the
// deadline nor the rate window applies while the handler works. The sweeper is woken for a new
// deadline; a removed one costs it at most a needless wake-up.
void Server::Impl::ConnWaiting(const void* conn, bool waiting) {
  std::lock_guard lock(header_mu);
  auto it = header_waits.find(conn);
  if (it == header_waits.end()) return;
  it->second.body = false;
  it->second.window.reset();
  if (waiting) {
    it->second.since = std::chrono::steady_clock::now();
    header_cv.notify_all();
  } else {
    it->second.since.reset();
  }
}

void Server::Impl::ConnReadingBody(const void* conn) {
  std::lock_guard lock(header_mu);
  auto it = header_waits.find(conn);
  if (it == header_waits.end()) return;
  // since is left untouched, so read_timeout runs from the start of the headers and not from the
  // start of the body. Without a read_timeout the body has no overall limit, and the rate window,
  // if on, is what watches it.
  if (opts.read_timeout > base::Duration::zero()) {
    it->second.body = true;  // the same start, a longer limit
  } else {
    it->second.since.reset();
  }
  if (BodyRateFloorOn()) {
    it->second.window = std::chrono::steady_clock::now();
    it->second.window_bytes = 0;
  }
  header_cv.notify_all();
}

void Server::Impl::ConnBodyBytes(const void* conn, std::size_t n) {
  if (!BodyRateFloorOn()) return;
  std::lock_guard lock(header_mu);
  auto it = header_waits.find(conn);
  if (it != header_waits.end()) it->second.window_bytes += n;
}

void Server::Impl::ConnClosed(const void* conn) {
  std::lock_guard lock(header_mu);
  auto it = header_waits.find(conn);
  if (it == header_waits.end()) return;
  close(it->second.dupfd);
  header_waits.erase(it);
}

// The sweeper thread's loop: cuts connections that are past a deadline, works out the earliest
// deadline left and sleeps until then or until header_cv reports a new one. It holds header_mu
// whenever it is awake, which keeps ConnClosed from closing a dupfd in use here.
void Server::Impl::SweepHeaders() {
  using Clock = std::chrono::steady_clock;
  // The headers are due within the header limit, and never later than the
  // whole request.
  const auto whole = std::chrono::duration_cast<Clock::duration>(opts.read_timeout);
  auto headers = std::chrono::duration_cast<Clock::duration>(opts.read_header_timeout);
  // With a header limit of 10 s and a request limit of 5 s, headers becomes 5 s; with no header
  // limit set, it takes the request limit.
  if (headers <= Clock::duration::zero() || (whole > Clock::duration::zero() && whole < headers)) headers = whole;
  const auto window = std::chrono::duration_cast<Clock::duration>(opts.min_body_rate_window);
  const double window_secs = std::chrono::duration<double>(opts.min_body_rate_window).count();
  // The floor for one full window: 100 bytes a second over 10 s is 1000 bytes, so 999 is cut and
  // 1000 passes. The last, unfinished window of a body is not judged, because ConnWaiting clears
  // it.
  const auto floor_bytes = static_cast<std::size_t>(static_cast<double>(opts.min_body_rate) * window_secs);
  std::unique_lock lock(header_mu);
  while (!header_stop) {
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    auto due = [&](Clock::time_point at) {
      if (!next || at < *next) next = at;
    };
    for (auto& [conn, w] : header_waits) {
      if (w.window && now - *w.window >= window) {
        if (w.window_bytes < floor_bytes) {
          // Too slow: cut, as a late request is below.
          shutdown(w.dupfd, SHUT_RDWR);
          w.since.reset();
          w.window.reset();
          continue;
        }
        w.window = now;  // a sweep that came late only makes the window longer
        w.window_bytes = 0;
      }
      if (w.window) due(*w.window + window);
      if (!w.since) continue;
      const auto limit = w.body ? whole : headers;
      if (now - *w.since >= limit) {
        // The engine sees the connection end and closes it.
        shutdown(w.dupfd, SHUT_RDWR);
        w.since.reset();
        w.window.reset();
      } else {
        due(*w.since + limit);
      }
    }
    if (next) {
      header_cv.wait_until(lock, *next);
    } else {
      header_cv.wait(lock);
    }
  }
}

// Can be called repeatedly: a second call finds no thread to join and an empty map. header_stop is
// set under header_mu so that the sweeper cannot miss it between its test and its wait.
void Server::Impl::StopSweeper() {
  {
    std::lock_guard lock(header_mu);
    header_stop = true;
    header_cv.notify_all();
  }
  if (header_sweeper.joinable()) header_sweeper.join();
  std::lock_guard lock(header_mu);
  for (auto& [conn, w] : header_waits) close(w.dupfd);
  header_waits.clear();
}

base::Status Server::Impl::Start() {
  // Two contexts with different ends: serving is over once connections are no longer accepted,
  // while root lives on until Shutdown has given running requests their time.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  root = ctx;
  cancel_all = cancel;
  std::tie(serving, end_serving) = base::Context::WithCancel(base::Context::Background());
  watcher = std::make_unique<ConnWatcher>();
  body_pool = std::make_shared<BodyPool>(opts.max_body_memory);
  if (opts.tls) {
    if (auto st = tls_front.Init(*opts.tls); !st) return st;
  } else {
    stop_accept_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_accept_fd < 0) return base::Fail(base::Errorf("listen {}: eventfd: {}", addr, base::ErrnoText(errno)));
  }
  // Connections come from our acceptor (the TLS front's, or the plain one),
  // never from the engine's own: at its connection limit the engine takes a
  // connection and drops it, where ours leaves it in the listen queue.
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC |
                   MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET;
  unsigned timeout_s = 0;
  if (opts.read_header_timeout > base::Duration::zero()) {
    // The engine counts whole seconds and takes 0 as no timeout, so the value is rounded up: 1.5 s
    // becomes 2 and 0.2 s becomes 1, where rounding down would switch it off.
    timeout_s = static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(opts.read_header_timeout).count());
  }
  std::vector<MHD_OptionItem> items;
  items.push_back({MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(timeout_s), nullptr});
  // The cap is the acceptors' to keep; the engine's count lags behind
  // theirs, and at its own limit it would drop connections already taken.
  const auto engine_limit = 2 * static_cast<intptr_t>(opts.max_connections) + 64;
  items.push_back({MHD_OPTION_CONNECTION_LIMIT, engine_limit, nullptr});
  items.push_back({MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&UriLog), this});
  items.push_back({MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Completed), this});
  items.push_back({MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&NotifyConnection), this});
  items.push_back({MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&MhdLog), this});
  items.push_back({MHD_OPTION_END, 0, nullptr});
  daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Access, this, MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (!daemon) return base::Fail(base::Errorf("listen {}: cannot start the HTTP server", addr));
  // Without a deadline there is no sweeper, and ConnStarted by the same test records nothing for
  // it to do.
  if (ReadDeadlineOn()) header_sweeper = std::jthread([this] { SweepHeaders(); });
  if (opts.tls) {
    tls_front.Start(this);
  } else {
    acceptor = std::jthread([this] { AcceptPlain(); });
  }
  // The listening socket hangs up once it is shut down: serving is over.
  // Watched last: a listener that fails at once stops the acceptor from the
  // watcher's thread, so the acceptor must be in place before.
  listen_watch_id = watcher->Watch(listen_fd, [this] { ListenerFailed(); });
  if (listen_watch_id == 0) {
    // Acceptor and TLS front stop before the engine, because they hand connections to it.
    // ListenUnix or ListenTcp then drops impl, which finds little left to close.
    StopAccepting();
    if (opts.tls) tls_front.Stop();
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    StopSweeper();
    return base::Fail(base::Errorf("listen {}: cannot watch the listening socket", addr));
  }
  return base::Ok();
}

// Called by Shutdown and from the watcher's thread, whichever comes first. serve_mu is held
// through the join, so the second caller returns only when the acceptor has ended and the listener
// is closed. What the acceptor calls must therefore not take serve_mu.
void Server::Impl::StopAccepting() {
  std::lock_guard lock(serve_mu);
  if (accept_stopped) return;
  accept_stopped = true;
  if (opts.tls) {
    tls_front.StopAccepting();
  } else if (acceptor.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_accept_fd, &one, sizeof one);
    acceptor.join();
  }
  if (listen_fd >= 0) close(listen_fd);
  listen_fd = -1;
}

void Server::Impl::ListenerFailed() {
  // A broken listener is never readable in a useful way again; left in the
  // poll set it would only wake the acceptor over and over.
  StopAccepting();
  {
    std::lock_guard lock(serve_mu);
    // Serving has already ended through Shutdown, so the listener's end is expected and is not
    // recorded as an error.
    if (serving.Done()) return;
    serve_err =
        base::Errorf("serve {} {}: the listening socket was shut down", unix_path.empty() ? "tcp" : "unix", addr);
  }
  // Comes after serve_err is set, so whoever waits for Serving() to end and then asks ServeResult
  // finds the reason.
  end_serving();
}

base::Context Server::Serving() const { return impl_->serving; }

base::Status Server::ServeResult() const {
  std::lock_guard lock(impl_->serve_mu);
  if (impl_->serve_err) return base::Fail(impl_->serve_err);
  return base::Ok();
}

// Stops accepting, waits for running requests until ctx is done, then cancels the rest and takes
// everything down. If requests were still running, the context's error is returned, but the
// teardown is complete all the same. A second call returns Ok at once, even while the first is
// still at work.
base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  if (s.stopped.exchange(true)) return base::Ok();
  if (s.watcher) s.watcher->Unwatch(s.listen_watch_id);
  s.StopAccepting();
  s.end_serving();
  if (!s.unix_path.empty() && s.opts.unlink_on_close) unlink(s.unix_path.c_str());

  // Let running requests finish while the context allows.
  base::Status result = base::Ok();
  auto wake = ctx.OnDone([&s] {
    // Taking the lock keeps this notice from slipping in between the waiter's test of ctx.Done()
    // and its sleep.
    std::lock_guard l(s.active_mu);
    s.active_cv.notify_all();
  });
  {
    std::unique_lock lock(s.active_mu);
    s.active_cv.wait(lock, [&] { return s.active == 0 || ctx.Done(); });
    if (s.active != 0) result = base::Fail(ctx.Err());
  }
  wake.Reset();
  // Comes before the engine is stopped, since stopping it joins the connection threads, and those
  // end only when their handlers and streams do.
  s.cancel_all();
  // The TLS front ends first: a connection finishing its handshake hands
  // itself to the engine, which must still be there.
  if (s.opts.tls) s.tls_front.Stop();
  if (s.daemon) MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  s.StopSweeper();
  // Goes after the engine: streams freed while it stops still call Unwatch. Destroying the watcher
  // also joins its thread, so a ListenerFailed under way is finished before impl can be destroyed.
  s.watcher.reset();
  return result;
}

}  // namespace kavri::httpx
