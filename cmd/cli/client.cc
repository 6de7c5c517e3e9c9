/*
 * Locates the agent's Unix socket, connects to it and turns failures into errors an operator can
 * act on. Two routes lead to the agent: DialUnix makes the raw connection behind dialAgent,
 * dialAgentTimeout and agentSocketPeer, while newClient builds an HTTP client whose requests all
 * pass through client::Do. Both routes apply rootPeerCheck for the socket path. Do reports
 * transport failures only, so its callers look at the status and turn 400 and above into an error
 * read from the JSON body. The socket path set by setGlobalSocket is process-wide state behind a
 * mutex.
 */
#include "cmd/cli/client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/terminal.h"
#include "internal/httpx/headers.h"
#include "internal/netx/socket.h"
#include "internal/upgrade/upgrade.h"

namespace kavri::cli {

// The host of every request URL; the dialler ignores it and the agent does
// not look at it.
constexpr std::string_view kPlaceholderBase = "http://kavri-agent";

// The socket of an agent started by hand without --socket; the service's
// are in internal/service/paths.h.
constexpr std::string_view kHandRunSocket = "/var/run/kavri-agent.sock";

namespace {

std::mutex globalSocketMu;
std::string globalSocket;  // guarded by globalSocketMu

}  // namespace

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void setGlobalSocket(std::string path) {
  std::lock_guard lk(globalSocketMu);
  globalSocket = std::move(path);
}

// An empty KAVRI_SOCKET counts as unset, so "KAVRI_SOCKET=" falls through to the probing in
// defaultSocketPath. The returned string is a copy made while the lock is held.
std::string givenSocketPath() {
  {
    std::lock_guard lk(globalSocketMu);
    if (!globalSocket.empty()) return globalSocket;
  }
  if (const char* env = std::getenv("KAVRI_SOCKET"); env != nullptr && *env != '\0') return env;
  return "";
}

std::string defaultSocketPath() {
  if (std::string given = givenSocketPath(); !given.empty()) return given;
  std::string service(service::kSocketPath);
  // A user who may not look into the service's directory cannot see the
  // socket but is refused, not told it is missing: it is there.
  struct stat st;
  // errno is looked at only after stat failed. EACCES on the directory therefore selects the
  // service's socket, while ENOENT and ENOTDIR go on to the next candidate.
  if (::stat(service.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return service;
  if (pathExists(std::string(kHandRunSocket))) return std::string(kHandRunSocket);
  // Nothing listens yet. The installed service will listen on its socket:
  // its run-time directory is there while it starts, its unit file while
  // it is installed.
  if (pathExists(std::string(service::kRunDir)) || pathExists(std::string(service::kUnitPath))) {
    return service;
  }
  return std::string(kHandRunSocket);
}

// Decides by the errno carried in the cause chain, not by the text, so a wrapper must keep its
// cause for this to work. ENOENT means no socket file, ECONNREFUSED a file without a listener.
base::Error agentUnreachable(const std::string& socket, const base::Error& err) {
  const int e = base::ErrnoOf(err);
  if (e == EACCES || e == EPERM) {
    return base::Error::WithCause(fmt::format("permission denied: run as root (agent socket {})", socket), err);
  }
  if (e == ENOENT || e == ENOTDIR || e == ECONNREFUSED) {
    return base::Error::WithCause(
        fmt::format("agent is starting or not running (agent socket {}: connect: {})", socket, base::ErrnoText(e)),
        err);
  }
  return err;
}

namespace {

// Connects without blocking so that ctx and the deadline can bound the wait, then returns a
// blocking descriptor. Without a deadline only ctx bounds it. Failures up to the peer check read
// "dial unix PATH: ..."; a refusal by the check is passed on bare, so its text stands alone and
// base::As can find agentRefused in it.
base::Result<base::UniqueFd> DialUnix(const base::Context& ctx, const std::string& path,
                                      std::optional<base::SteadyTime> deadline,
                                      std::shared_ptr<agentPeer> seen = nullptr) {
  auto dial_error = [&](const base::Error& cause) {
    return base::Error::WithCause(fmt::format("dial unix {}: {}", path, cause.text()), cause);
  };
  // As the HTTP client dials: never through a link another user put there.
  auto name = base::OpenSocketName(path);
  // The failure to open the name is reported as one of connect, so a link in the way reads
  // "connect: " followed by the text of ELOOP.
  if (!name) return base::Fail(dial_error(base::SyscallError("connect", base::ErrnoOf(name.error()))));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The name must be shorter than the field, because the zeroed sa supplies the terminating zero:
  // with Linux's 108-byte sun_path, 107 bytes fit and 108 give EINVAL.
  if (name->name.size() >= sizeof sa.sun_path) return base::Fail(dial_error(base::Error::FromErrno(EINVAL)));
  std::memcpy(sa.sun_path, name->name.data(), name->name.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Fail(dial_error(base::SyscallError("socket", errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) return base::Fail(dial_error(base::SyscallError("connect", errno)));
    base::Result<short> ready = netx::WaitFd(ctx, fd.get(), POLLOUT, deadline);
    if (!ready) return base::Fail(dial_error(ready.error()));
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return base::Fail(dial_error(base::SyscallError("connect", soerr)));
  }
  if (base::Status st = netx::SetNonblocking(fd.get(), false); !st) return base::Fail(dial_error(st.error()));
  // For a caller other than root the function is empty, the condition is false and seen keeps pid
  // 0, which agentSocketPeer takes as the sign to ask the kernel itself.
  if (peerCheck check = rootPeerCheck(path, std::move(seen))) {
    if (base::Status st = check(fd.get(), name->trusted); !st) return base::Fail(st.error());
  }
  return fd;
}

}  // namespace

base::Result<base::UniqueFd> dialAgent(const base::Context& ctx, const std::string& path) {
  return DialUnix(ctx, path, std::nullopt);
}

// The limit becomes one absolute point on the steady clock, so changes of the wall clock do not
// stretch or shorten it.
base::Result<base::UniqueFd> dialAgentTimeout(const std::string& path, base::Duration limit) {
  return DialUnix(base::Context::Background(), path, std::chrono::steady_clock::now() + limit);
}

// Each round dials anew and keeps the latest error for the end. When every dial uses up its limit,
// the waiting adds up to 3 x 2 s plus two pauses of 0.5 s, 7 s in all.
base::Result<agentPeer> agentSocketPeer(const std::string& path) {
  // A dial that a loaded host does not finish in time is tried again: the
  // answer decides how a failed upgrade is recovered.
  constexpr int kTries = 3;
  // Returned as it stands only when every dial connected but none yielded a usable process id.
  base::Error last = base::Error::New("no answer");
  for (int i = 0; i < kTries; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A fresh record for each round, so that nothing stored by an earlier dial can be returned for
    // a later connection.
    auto seen = std::make_shared<agentPeer>();
    auto fd =
        DialUnix(base::Context::Background(), path, std::chrono::steady_clock::now() + std::chrono::seconds(2), seen);
    if (!fd) {
      if (base::As<agentRefused>(fd.error()) != nullptr) return base::Fail(fd.error());
      last = fd.error();
      continue;
    }
    if (seen->pid > 0) return *seen;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.pid > 0) {
      // The trust is left at its default, serviceAgent, because no check judged this connection.
      return agentPeer{cred.pid, cred.uid};
    }
  }
  return base::Fail(last);
}

// Folds refusal and absence into 0; a caller that must tell them apart needs agentSocketPeer.
pid_t agentSocketPID(const std::string& path) {
  auto peer = agentSocketPeer(path);
  return peer ? peer->pid : 0;
}

base::Error agentRequestError(const std::string& socket, const base::Error& err) {
  // The payload is attached again, so base::As still finds agentRefused in the new error while the
  // text shrinks to the refusal's own words.
  if (const agentRefused* r = base::As<agentRefused>(err)) return base::Error::WithPayload(r->text, *r);
  return agentUnreachable(socket, err);
}

base::Result<client> newClient(const std::string& socket_path, Writer out, std::function<bool()> isTerminal) {
  httpx::ClientOptions opts;
  opts.unix_socket = socket_path;
  opts.use_proxy = false;
  // No limit of the client's own: long operations are waited for until they
  // end or the command's context is cancelled.
  opts.timeout = base::Duration::zero();
  opts.dial_timeout = base::Duration::zero();
  opts.tls_handshake_timeout = base::Duration::zero();
  opts.unix_peer_check = rootPeerCheck(socket_path);
  base::Result<std::shared_ptr<httpx::Client>> hc = httpx::Client::New(std::move(opts));
  if (!hc) return base::Fail(hc.error());
  if (!isTerminal) isTerminal = [] { return base::IsTerminal(STDIN_FILENO); };
  // The fields are filled by position and must follow their order in client. The last one, now,
  // stays unset.
  return client{socket_path, std::move(*hc), std::move(out), std::move(isTerminal), nullptr};
}

// An HTTP error status is a success here: the caller must check status() itself. Only a request
// that got no response goes through agentRequestError.
base::Result<httpx::Response> client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                                         std::optional<std::string> json_body, const httpx::Headers& headers) const {
  httpx::Request req;
  req.method = std::string(method);
  req.url = std::string(kPlaceholderBase) + std::string(path);
  req.headers = headers;
  if (json_body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(json_body);
  }
  base::Result<httpx::Response> resp = hc->Do(ctx, req);
  if (!resp) return base::Fail(agentRequestError(socketPath, resp.error()));
  return resp;
}

namespace {

// Decodes into a second record, so a decode that fails halfway leaves the returned one empty
// instead of half filled. The read is given a limit of 1 << 20 = 1048576 bytes.
localapi::errBody ReadErrBody(httpx::Response& resp) {
  localapi::errBody body;
  base::Result<std::string> text = resp.ReadAll(1 << 20);
  if (text) {
    localapi::errBody decoded;
    if (json::Decode(*text, decoded)) body = decoded;
  }
  return body;
}

}  // namespace

// A 409 with {"code":"up_failed","message":"x"} gives "409 Conflict: x (up_failed)"; a 500 with an
// empty body gives "500 Internal Server Error:  ()".
base::Error decodeError(httpx::Response& resp) {
  localapi::errBody body = ReadErrBody(resp);
  return base::Errorf("{} {}: {} ({})", resp.status(), httpx::StatusText(resp.status()), body.Message, body.Code);
}

std::string localAPIReplyMessage(httpx::Response& resp) { return ReadErrBody(resp).Message; }

std::string localAPIErrMessage(httpx::Response& resp) {
  std::string message = localAPIReplyMessage(resp);
  if (!message.empty()) return message;
  return fmt::format("HTTP {}", resp.status());
}

base::Status client::send(const base::Context& ctx, std::string_view method, std::string_view path,
                          std::optional<std::string> json_body) const {
  base::Result<httpx::Response> resp = Do(ctx, method, path, std::move(json_body));
  if (!resp) return base::Fail(resp.error());
  if (resp->status() >= 400) return base::Fail(decodeError(*resp));
  // The body of a successful reply is dropped unread.
  resp->Close();
  return base::Ok();
}

base::Status client::simplePost(const base::Context& ctx, std::string_view path) const {
  return send(ctx, "POST", path, std::nullopt);
}

base::Result<statusOut> client::getStatus(const base::Context& ctx) const {
  statusOut st;
  if (base::Status s = getJSON(ctx, "/v0/status", st); !s) return base::Fail(s.error());
  return st;
}

}  // namespace kavri::cli
