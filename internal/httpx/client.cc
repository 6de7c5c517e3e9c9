#include "internal/httpx/client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/httpx/tls_util.h"
#include "internal/netx/addr.h"
#include "internal/netx/lookup.h"
#include "internal/netx/socket.h"

namespace kavri::httpx {
namespace {

constexpr std::size_t kMaxIdleSlots = 32;

std::once_flag g_curl_init;

// What the callbacks of one curl handle learn about its connections: the
// address being dialled and what the TLS layer saw. Owned by the slot and
// outliving its connections, which may serve several requests.
struct SlotDiag {
  std::string dial_network;  // "tcp" or "unix"
  std::string dial_addr;     // "127.0.0.1:443", "[::1]:443", "/run/x.sock"
  // The Unix socket as the caller named it (curl may dial "/proc/self/fd/N").
  std::string unix_socket;
  int alert = -1;  // last fatal alert received from the peer
  std::vector<std::string> peer_dns;
  std::vector<std::string> peer_ips;
  // Host whose name the certificate must carry, set for each request.
  std::string verify_host;
  bool verify_host_is_ip = false;
  bool check_host = true;
  std::shared_ptr<X509_STORE> store;
  std::shared_ptr<tls::KeyPair> key_pair;
  // When this request's TLS handshake began (none on a kept connection)
  // and whether it completed: a stalled handshake has its own limit.
  std::optional<std::chrono::steady_clock::time_point> tls_start;
  bool tls_done = false;
  // The socket curl opened last for this request, -1 when none.
  int opened_fd = -1;

  void Reset() {
    opened_fd = -1;
    tls_start.reset();
    tls_done = false;
    dial_network.clear();
    dial_addr.clear();
    alert = -1;
    peer_dns.clear();
    peer_ips.clear();
  }
};

int CtxExIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// The walk below reads descriptors that other threads open and close as it
// goes; the thread sanitizer would count each fstat() as a race on the
// descriptor. The walk only reads a descriptor's kind and sets a flag that
// every descriptor here is meant to carry, so its accesses are left out of
// that run's bookkeeping.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
struct IgnoreRacesHere {
  IgnoreRacesHere() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~IgnoreRacesHere() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
};
#else
struct IgnoreRacesHere {};
#endif

// curl opens a socket pair inside every multi handle (to wake a waiting
// poll) without close-on-exec, and offers no hook for it. Every descriptor
// of this process is meant to be close-on-exec, so marking each socket that
// is not is safe; it runs only when a handle is made.
void MarkSocketsCloseOnExec() {
  [[maybe_unused]] IgnoreRacesHere ignore;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  int self = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == self) continue;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  SlotDiag diag;
  char errbuf[CURL_ERROR_SIZE] = {};

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) { MarkSocketsCloseOnExec(); }
  ~Slot() {
    // The multi handle holds the connection cache: close it before the diag
    // that the connections' TLS callbacks point at goes away.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

std::string TitleMethod(std::string_view method) {
  std::string op;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    op.push_back(c);
  }
  return op;
}

bool IsIpLiteral(const std::string& host) { return netx::Addr::Parse(host).has_value(); }

// Records the address curl dials and opens every socket close-on-exec.
curl_socket_t OpenSocket(void* ud, curlsocktype, curl_sockaddr* addr) {
  auto* diag = static_cast<SlotDiag*>(ud);
  if (addr->family == AF_UNIX) {
    diag->dial_network = "unix";
    const auto* sun = reinterpret_cast<const sockaddr_un*>(&addr->addr);
    diag->dial_addr = diag->unix_socket.empty() ? sun->sun_path : diag->unix_socket;
  } else {
    diag->dial_network = "tcp";
    auto ap = netx::FromSockAddr(&addr->addr, addr->addrlen);
    diag->dial_addr = ap ? ap->String() : "";
  }
  int fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  diag->opened_fd = fd;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

void InfoCallback(const SSL* ssl, int where, int ret) {
  if (where & (SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE)) {
    auto* diag = static_cast<SlotDiag*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CtxExIndex()));
    if (!diag) return;
    if (where & SSL_CB_HANDSHAKE_START) {
      if (!diag->tls_start) diag->tls_start = std::chrono::steady_clock::now();
    } else {
      diag->tls_done = true;
    }
    return;
  }
  // Only alerts received from the peer; our own go out as write alerts.
  if (!(where & SSL_CB_ALERT) || !(where & SSL_CB_READ)) return;
  int level = (ret >> 8) & 0xff;
  int desc = ret & 0xff;
  if (level != SSL3_AL_FATAL && desc != 0) level = SSL3_AL_FATAL;  // TLS 1.3 alerts carry no real level
  if (desc == 0 || level != SSL3_AL_FATAL) return;
  auto* diag = static_cast<SlotDiag*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CtxExIndex()));
  if (diag) diag->alert = desc;
}

int VerifyCallback(int preverify_ok, X509_STORE_CTX* store_ctx) {
  if (X509_STORE_CTX_get_error_depth(store_ctx) == 0) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* diag = ssl ? static_cast<SlotDiag*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CtxExIndex())) : nullptr;
    if (X509* leaf = X509_STORE_CTX_get_current_cert(store_ctx); diag && leaf) {
      diag->peer_dns = tls::DnsNames(leaf);
      diag->peer_ips = tls::IpAddresses(leaf);
    }
  }
  return preverify_ok;
}

CURLcode SslCtxCallback(CURL*, void* sslctx, void* ud) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* diag = static_cast<SlotDiag*>(ud);
  SSL_CTX_set_ex_data(ctx, CtxExIndex(), diag);
  SSL_CTX_set_info_callback(ctx, InfoCallback);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (diag->store) {
    X509_STORE_up_ref(diag->store.get());
    SSL_CTX_set_cert_store(ctx, diag->store.get());
  }
  if (diag->check_host) {
    // Names come from the subjectAltName only, never the Common Name; an IP
    // literal is matched against IP SANs.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    int ok = diag->verify_host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, diag->verify_host.c_str())
                                     : X509_VERIFY_PARAM_set1_host(param, diag->verify_host.c_str(), 0);
    if (ok != 1) return CURLE_SSL_CERTPROBLEM;
  }
  if (diag->key_pair && !tls::UseKeyPair(ctx, *diag->key_pair)) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

}  // namespace

struct Client::Impl {
  ClientOptions opts;
  ProxyConfig proxy;
  std::shared_ptr<X509_STORE> store;
  std::shared_ptr<tls::KeyPair> key_pair;

  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;  // guarded by mu

  std::unique_ptr<Slot> TakeSlot() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  void ReturnSlot(std::unique_ptr<Slot> s) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(s));
  }
};

// One request in flight, from sending to the end of its body.
class Transfer {
 public:
  std::shared_ptr<Client::Impl> client;
  std::unique_ptr<Slot> slot;
  bool attached = false;  // the easy handle is in the multi handle
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  base::UniqueFd unix_fd;  // the socket named "/proc/self/fd/N", held until the end
  // The check of the connection (unix_peer_check), what it is told, and
  // its refusal.
  std::function<base::Status(int fd, bool trusted_path)> peer_check;
  bool unix_trusted = false;
  base::Error dial_failure;
  std::string req_body;
  std::string op;
  std::string url_text;  // redacted
  bool via_proxy = false;
  bool is_head = false;
  base::Context ctx;
  std::optional<base::SteadyTime> deadline;         // the client's timeout
  std::optional<base::SteadyTime> header_deadline;  // response_header_timeout
  base::Duration tls_handshake_timeout = base::Duration::zero();

  int status = 0;
  std::string status_line;
  Headers headers;
  bool headers_done = false;
  int64_t content_length = -1;
  std::optional<std::string> bad_length;  // a Content-Length refused
  int64_t received = 0;                   // body bytes curl delivered

  std::string buf;
  std::size_t pos = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  base::Error failure;  // set once the transfer was aborted or failed

  ~Transfer() { Finish(); }

  // Detaches from curl and gives the slot back for reuse. A transfer cut
  // short makes curl close its connection.
  void Finish() {
    if (slot) {
      if (attached) curl_multi_remove_handle(slot->multi, slot->easy);
      attached = false;
      curl_easy_reset(slot->easy);
      if (client) client->ReturnSlot(std::move(slot));
      slot.reset();
    }
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
    header_list = resolve_list = nullptr;
    unix_fd.reset();
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->headers = Headers();
      t->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        t->status_line = std::string(rest);
        int code = 0;
        for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
          code = code * 10 + (rest[i] - '0');
        }
        t->status = code;
      }
      return len;
    }
    if (line.empty()) {
      if (t->status >= 100 && t->status < 200 && t->status != 101) return len;  // an interim reply
      t->headers_done = true;
      t->content_length = t->ComputeLength();
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
      return len;  // obsolete line folding: ignored
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.Add(line.substr(0, colon), value);
    return len;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->pos > 0 && t->pos == t->buf.size()) {
      t->buf.clear();
      t->pos = 0;
    }
    t->buf.append(data, size * n);
    t->received += static_cast<int64_t>(size * n);
    return size * n;
  }

  // The declared body length, -1 when unknown. A Content-Length that is
  // not a number in range, or several that differ, sets bad_length: such a
  // reply is an error, never a body of a guessed length.
  int64_t ComputeLength() {
    if (is_head || status == 204 || status == 304) return 0;
    if (headers.Has("Transfer-Encoding")) return -1;
    std::vector<std::string> values = headers.Values("Content-Length");
    if (values.empty()) return -1;
    auto v = ParseContentLength(values.front());
    for (const std::string& other : values) {
      if (!v || other != values.front()) {
        bad_length = !v ? values.front() : other;
        return -1;
      }
    }
    return *v;
  }

  base::Error UrlErr(const base::Error& cause, bool timeout = false, std::string_view suffix = {}) const {
    std::string text = fmt::format("{} {}: {}{}", op, base::Quote(url_text), cause.text(), suffix);
    return base::Error::WithPayload(std::move(text), UrlError{op, url_text, timeout}, cause);
  }

  static base::Error TlsHandshakeTimeout() {
    return base::Error::WithCause("net/http: TLS handshake timeout", base::kErrDeadlineExceeded);
  }

  // Runs the peer check on this request's connection, which curl has just
  // made (a connection of its own: none is reused), before curl sends
  // anything on it.
  static int OnPrereq(void* ud, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    const int fd = t->slot->diag.opened_fd;
    if (fd < 0) {
      t->dial_failure = base::Error::New("no connection of its own to check");
      return CURL_PREREQFUNC_ABORT;
    }
    if (base::Status st = t->peer_check(fd, t->unix_trusted); !st) {
      t->dial_failure = st.error();
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  // The cause of a failed transfer in Go's words.
  base::Error CurlCause() const {
    if (dial_failure) return dial_failure;
    const SlotDiag& d = slot->diag;
    std::string prefix = via_proxy ? "proxyconnect tcp: " : "";
    long os_errno = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_OS_ERRNO, &os_errno);
    if (d.alert >= 0) {
      return base::Error::WithPayload(fmt::format("remote error: tls: {}", tls::AlertText(d.alert)), TlsAlert{d.alert});
    }
    switch (result) {
      case CURLE_COULDNT_CONNECT: {
        int e = os_errno ? static_cast<int>(os_errno) : ECONNREFUSED;
        std::string where = d.dial_addr.empty() ? "" : " " + d.dial_addr;
        return base::Error::WithCause(
            fmt::format("{}dial {}{}: connect: {}", prefix, d.dial_network.empty() ? "tcp" : d.dial_network, where,
                        base::ErrnoText(e)),
            base::Error::FromErrno(e));
      }
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: {
        char* host = nullptr;
        std::string h;
        if (result == CURLE_COULDNT_RESOLVE_HOST) {
          curl_easy_getinfo(slot->easy, CURLINFO_EFFECTIVE_URL, &host);
          if (host) {
            if (auto u = ParseUrl(host)) h = u->hostname;
          }
        }
        return base::Errorf("{}dial tcp: lookup {}: no such host", prefix, h);
      }
      case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connected = 0;
        curl_easy_getinfo(slot->easy, CURLINFO_CONNECT_TIME_T, &connected);
        if (connected == 0 && !d.tls_start) {
          return base::Error::WithCause(fmt::format("{}dial {} {}: i/o timeout", prefix,
                                                    d.dial_network.empty() ? "tcp" : d.dial_network, d.dial_addr),
                                        base::kErrDeadlineExceeded);
        }
        return TlsHandshakeTimeout();
      }
      case CURLE_PEER_FAILED_VERIFICATION: {
        long vr = 0;
        curl_easy_getinfo(slot->easy, CURLINFO_SSL_VERIFYRESULT, &vr);
        return base::Errorf("tls: failed to verify certificate: {}", VerifyText(vr));
      }
      case CURLE_GOT_NOTHING:
        return base::kErrEOF;
      case CURLE_PARTIAL_FILE:
        return base::kErrUnexpectedEOF;
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        if (os_errno) {
          return base::Error::WithCause(
              fmt::format("{} {}: {}", result == CURLE_RECV_ERROR ? "read" : "write",
                          d.dial_network.empty() ? "tcp" : d.dial_network, base::ErrnoText(static_cast<int>(os_errno))),
              base::Error::FromErrno(static_cast<int>(os_errno)));
        }
        return base::kErrEOF;
      default:
        break;
    }
    std::string text = slot->errbuf[0] ? slot->errbuf : curl_easy_strerror(result);
    return base::Error::New(text);
  }

  std::string VerifyText(long vr) const {
    const SlotDiag& d = slot->diag;
    switch (vr) {
      case X509_V_OK:
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH: {
        if (d.verify_host_is_ip) {
          if (d.peer_ips.empty()) {
            return fmt::format("x509: cannot validate certificate for {} because it doesn't contain any IP SANs",
                               d.verify_host);
          }
          return fmt::format("x509: certificate is valid for {}, not {}", fmt::join(d.peer_ips, ", "), d.verify_host);
        }
        if (d.peer_dns.empty()) {
          return fmt::format("x509: certificate is not valid for any names, but wanted to match {}", d.verify_host);
        }
        return fmt::format("x509: certificate is valid for {}, not {}", fmt::join(d.peer_dns, ", "), d.verify_host);
      }
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "x509: certificate signed by unknown authority";
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return "x509: certificate has expired or is not yet valid";
      default:
        return fmt::format("x509: {}", X509_verify_cert_error_string(vr));
    }
  }

  // Drives curl until `ready` holds or the transfer ends. Fails when the
  // Context ends or a deadline passes; the transfer is then cut off.
  template <typename Ready>
  base::Status Pump(Ready ready) {
    while (true) {
      if (failure) return base::Fail(failure);
      if (ready() || done) return base::Ok();
      if (ctx.Done()) return Abort(ctx.Err(), false);
      auto now = std::chrono::steady_clock::now();
      if (deadline && now >= *deadline) return Abort(base::kErrDeadlineExceeded, true);
      if (!headers_done && header_deadline && now >= *header_deadline) {
        return Abort(base::Error::New("net/http: timeout awaiting response headers"), true);
      }
      std::optional<base::SteadyTime> tls_deadline;
      if (slot->diag.tls_start && !slot->diag.tls_done && tls_handshake_timeout > base::Duration::zero()) {
        tls_deadline = *slot->diag.tls_start + tls_handshake_timeout;
        if (now >= *tls_deadline) return Abort(TlsHandshakeTimeout(), false);
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot->multi, &running);
      if (mc != CURLM_OK) return Abort(base::Error::New(curl_multi_strerror(mc)), false);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) return base::Ok();
      long wait_ms = 1000;
      auto bound = [&](std::optional<base::SteadyTime> t) {
        if (!t) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t - now).count() + 1;
        wait_ms = std::clamp<long>(left, 0, wait_ms);
      };
      bound(deadline);
      if (!headers_done) bound(header_deadline);
      bound(tls_deadline);
      if (auto r = ctx.Remaining()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*r).count() + 1;
        wait_ms = std::clamp<long>(left, 0, wait_ms);
      }
      curl_waitfd extra{ctx.Fd(), CURL_WAIT_POLLIN, 0};
      mc = curl_multi_poll(slot->multi, &extra, 1, static_cast<int>(wait_ms), nullptr);
      if (mc != CURLM_OK) return Abort(base::Error::New(curl_multi_strerror(mc)), false);
    }
  }

  base::Status Abort(const base::Error& why, bool client_timeout) {
    if (attached) {
      curl_multi_remove_handle(slot->multi, slot->easy);
      attached = false;
    }
    if (!headers_done) {
      if (client_timeout && base::Is(why, base::kErrDeadlineExceeded)) {
        failure = UrlErr(why, true, " (Client.Timeout exceeded while awaiting headers)");
      } else {
        failure = UrlErr(why, client_timeout);
      }
    } else if (client_timeout) {
      failure = base::Error::WithCause(
          fmt::format("{} (Client.Timeout or context cancellation while reading body)", why.text()), why);
    } else {
      failure = why;
    }
    return base::Fail(failure);
  }
};

Request Request::Json(std::string method, std::string url, std::string json) {
  Request r{std::move(method), std::move(url), {}, std::move(json)};
  r.headers.Set("Content-Type", "application/json");
  return r;
}

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&& o) noexcept : t_(std::move(o.t_)), head_(std::exchange(o.head_, Head{})) {}
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    t_ = std::move(o.t_);
    head_ = std::exchange(o.head_, Head{});
  }
  return *this;
}
Response::~Response() = default;

int Response::status() const { return t_ ? t_->status : head_.status; }
const std::string& Response::status_line() const { return t_ ? t_->status_line : head_.status_line; }
const Headers& Response::headers() const { return t_ ? t_->headers : head_.headers; }
int64_t Response::content_length() const { return t_ ? t_->content_length : head_.content_length; }

base::Result<std::size_t> Response::Read(char* out, std::size_t n) {
  if (!t_) return base::Fail(base::kErrClosed);
  Transfer& t = *t_;
  if (n == 0) return std::size_t{0};
  if (t.pos == t.buf.size() && !t.done) {
    if (auto st = t.Pump([&] { return t.pos < t.buf.size(); }); !st) return base::Fail(st.error());
  }
  if (t.pos < t.buf.size()) {
    std::size_t k = std::min(n, t.buf.size() - t.pos);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a byte buffer, not a string
    std::memcpy(out, t.buf.data() + t.pos, k);
    t.pos += k;
    return k;
  }
  if (t.failure) return base::Fail(t.failure);
  if (t.result == CURLE_OK) {
    // A body shorter than declared is cut off, whatever curl made of it.
    if (t.content_length >= 0 && t.received < t.content_length) return base::Fail(base::kErrUnexpectedEOF);
    return base::Fail(base::kErrEOF);
  }
  if (t.result == CURLE_PARTIAL_FILE) return base::Fail(base::kErrUnexpectedEOF);
  return base::Fail(t.CurlCause());
}

base::Result<std::string> Response::ReadLine(std::size_t max_line) {
  if (!t_) return base::Fail(base::kErrClosed);
  Transfer& t = *t_;
  std::string line;
  while (true) {
    std::string_view avail(t.buf.data() + t.pos, t.buf.size() - t.pos);
    auto nl = avail.find('\n');
    std::size_t take = nl == std::string_view::npos ? avail.size() : nl;
    if (line.size() + take > max_line) return base::Fail(base::Error::New("bufio.Scanner: token too long"));
    line.append(avail.substr(0, take));
    if (nl != std::string_view::npos) {
      t.pos += nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    t.pos += take;
    char c;
    auto r = Read(&c, 1);
    if (!r) {
      if (base::Is(r.error(), base::kErrEOF) && !line.empty()) return line;
      return base::Fail(r.error());
    }
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.push_back(c);
  }
}

base::Result<std::string> Response::ReadAll(std::size_t limit) {
  std::string out;
  char chunk[16384];
  while (out.size() < limit) {
    auto r = Read(chunk, std::min(sizeof chunk, limit - out.size()));
    if (!r) {
      if (base::Is(r.error(), base::kErrEOF)) break;
      return base::Fail(r.error());
    }
    out.append(chunk, *r);
  }
  return out;
}

void Response::Close() {
  if (!t_) return;
  t_->Finish();
  head_ = Head{t_->status, std::move(t_->status_line), std::move(t_->headers), t_->content_length};
  t_.reset();
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->opts; }

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto impl = std::make_shared<Impl>();
  impl->proxy = opts.proxy ? *opts.proxy : ProxyConfigFromEnvironment();
  using Roots = TlsClientConfig::Roots;
  const TlsClientConfig& tc = opts.tls;
  auto store = tls::MakeStore(tc.roots != Roots::kOnly, tc.roots == Roots::kSystem ? "" : tc.roots_pem);
  if (!store) return base::Fail(store.error());
  impl->store = std::shared_ptr<X509_STORE>(store->release(), X509_STORE_free);
  if (!tc.client_cert_pem.empty() || !tc.client_key_pem.empty()) {
    auto kp = tls::LoadKeyPair(tc.client_cert_pem, tc.client_key_pem);
    if (!kp) return base::Fail(kp.error());
    impl->key_pair = std::make_shared<tls::KeyPair>(std::move(*kp));
  }
  impl->opts = std::move(opts);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

namespace {

bool ValidMethod(std::string_view m) { return ValidHeaderName(m); }

}  // namespace

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  const ClientOptions& o = impl_->opts;
  auto url = ParseUrl(req.url);
  if (!url) return base::Fail(url.error());

  auto t = std::make_unique<Transfer>();
  t->client = impl_;
  t->op = TitleMethod(req.method.empty() ? "GET" : req.method);
  t->url_text = url->Redacted();
  t->ctx = ctx;
  std::string method = req.method.empty() ? "GET" : req.method;
  t->is_head = method == "HEAD";

  if (!ValidMethod(method)) return base::Fail(base::Errorf("net/http: invalid method {}", base::Quote(method)));
  if (url->scheme != "http" && url->scheme != "https") {
    return base::Fail(t->UrlErr(base::Errorf("unsupported protocol scheme {}", base::Quote(url->scheme))));
  }
  if (url->hostname.empty()) return base::Fail(t->UrlErr(base::Error::New("http: no Host in request URL")));
  for (const auto& [k, v] : req.headers.fields()) {
    if (!ValidHeaderName(k)) {
      return base::Fail(t->UrlErr(base::Errorf("net/http: invalid header field name {}", base::Quote(k))));
    }
    if (!ValidHeaderValue(v)) {
      return base::Fail(t->UrlErr(base::Errorf("net/http: invalid header field value for {}", base::Quote(k))));
    }
  }
  if (ctx.Done()) return base::Fail(t->UrlErr(ctx.Err()));

  auto start = std::chrono::steady_clock::now();
  if (o.timeout > base::Duration::zero()) t->deadline = start + o.timeout;
  if (o.response_header_timeout > base::Duration::zero()) t->header_deadline = start + o.response_header_timeout;
  t->tls_handshake_timeout = o.tls_handshake_timeout;

  std::string proxy;
  if (o.unix_socket.empty() && o.use_proxy) {
    auto p = ProxyForURL(impl_->proxy, *url);
    if (!p) return base::Fail(t->UrlErr(p.error()));
    proxy = *p;
  }
  t->via_proxy = !proxy.empty();

  // Names are looked up here rather than by curl: with the process's
  // resolver (Go's "no such host" texts), within the Context and the
  // client's deadlines, and without curl's resolver threads.
  std::string resolve_entry;
  if (o.unix_socket.empty() && !proxy.starts_with("socks")) {
    auto connect_url = t->via_proxy ? ParseUrl(proxy) : url;
    if (connect_url && !IsIpLiteral(connect_url->hostname)) {
      base::Duration budget = o.dial_timeout;
      if (o.timeout > base::Duration::zero()) budget = std::min(budget, o.timeout);
      auto [lctx, lcancel] = base::Context::WithTimeout(ctx, budget);
      auto addrs = netx::DefaultResolver().LookupIP(lctx, connect_url->hostname);
      lcancel();
      if (!addrs) {
        if (ctx.Done()) return base::Fail(t->UrlErr(ctx.Err()));
        if (o.timeout > base::Duration::zero() && budget == o.timeout &&
            base::Is(addrs.error(), base::kErrDeadlineExceeded)) {
          return base::Fail(
              t->UrlErr(base::kErrDeadlineExceeded, true, " (Client.Timeout exceeded while awaiting headers)"));
        }
        return base::Fail(
            t->UrlErr(base::Wrap(addrs.error(), t->via_proxy ? "proxyconnect tcp: dial tcp" : "dial tcp")));
      }
      std::vector<std::string> texts;
      for (const auto& a : *addrs) texts.push_back(a.Is6() ? "[" + a.String() + "]" : a.String());
      resolve_entry = fmt::format("{}:{}:{}", connect_url->hostname, connect_url->PortNumber(), fmt::join(texts, ","));
    }
  }

  // A Unix socket in a directory where another user can put a link (a
  // service user's run-time directory seen from root) is dialled through
  // its descriptor, never through a link there.
  std::string unix_name;
  if (!o.unix_socket.empty()) {
    auto sn = base::OpenSocketName(o.unix_socket);
    if (!sn) {
      const int e = base::ErrnoOf(sn.error());
      return base::Fail(t->UrlErr(base::Error::WithCause(
          fmt::format("dial unix {}: connect: {}", o.unix_socket, base::ErrnoText(e)), base::Error::FromErrno(e))));
    }
    t->unix_fd = std::move(sn->fd);
    t->unix_trusted = sn->trusted;
    unix_name = std::move(sn->name);
  }

  t->slot = impl_->TakeSlot();
  if (!t->slot) return base::Fail(t->UrlErr(base::Error::New("curl: cannot create a handle")));
  Slot& s = *t->slot;
  CURL* e = s.easy;
  s.diag.Reset();
  s.diag.store = impl_->store;
  s.diag.key_pair = impl_->key_pair;
  s.diag.verify_host = url->hostname;
  s.diag.verify_host_is_ip = IsIpLiteral(url->hostname);
  // Through an HTTPS proxy the same TLS set-up serves the proxy's own
  // handshake; curl then checks both names itself.
  s.diag.check_host = !(t->via_proxy && proxy.starts_with("https:"));
  s.diag.unix_socket = o.unix_socket;
  s.errbuf[0] = '\0';

  // The URL curl fetches: the caller's, with a Unix socket's host left as
  // written (curl sends it as the Host header).
  curl_easy_setopt(e, CURLOPT_URL, url->String().c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &s.diag);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(o.idle_timeout).count()));
  long connect_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(o.dial_timeout + o.tls_handshake_timeout).count();
  if (connect_ms > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  if (!resolve_entry.empty()) {
    t->resolve_list = curl_slist_append(nullptr, resolve_entry.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
  }
  if (!unix_name.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, unix_name.c_str());
  if (!unix_name.empty() && o.unix_peer_check) {
    t->peer_check = o.unix_peer_check;
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  }
  if (url->scheme == "https" || proxy.starts_with("https:")) {
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The trust anchors are the client's own store, put in place by the
    // callback: curl loads no CA bundle of its own, which would fail the
    // request on a host without one even when the store needs none.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &SslCtxCallback);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &s.diag);
  }

  if (t->is_head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  bool send_body = req.body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
  if (send_body && !t->is_head) {
    t->req_body = req.body.value_or("");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->req_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->req_body.size()));
  }

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& [k, v] : req.headers.fields()) add(v.empty() ? k + ";" : k + ": " + v);
  // curl's own defaults that a Go client does not send.
  if (!req.headers.Has("Accept")) add("Accept:");
  if (!req.headers.Has("Expect")) add("Expect:");
  if (send_body && !req.headers.Has("Content-Type")) add("Content-Type:");
  if (!req.headers.Has("User-Agent") && !o.user_agent.empty()) add("User-Agent: " + o.user_agent);
  t->header_list = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  if (curl_multi_add_handle(s.multi, e) != CURLM_OK) {
    return base::Fail(t->UrlErr(base::Error::New("curl: cannot start the transfer")));
  }
  t->attached = true;

  if (auto st = t->Pump([&] { return t->headers_done; }); !st) return base::Fail(st.error());
  if (!t->headers_done) {
    if (t->result == CURLE_OK) return base::Fail(t->UrlErr(base::kErrEOF));
    return base::Fail(t->UrlErr(t->CurlCause()));
  }
  if (t->bad_length) {
    return base::Fail(t->UrlErr(base::Errorf("bad Content-Length {}", base::Quote(*t->bad_length))));
  }
  return Response(std::move(t));
}

}  // namespace kavri::httpx
