#include "internal/magicdns/local_server.h"

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/base/fd.h"
#include "internal/base/sync.h"
#include "internal/base/threadname.h"
#include "internal/magicdns/exchange.h"
#include "internal/magicdns/wire.h"
#include "internal/netx/socket.h"

namespace kavri::magicdns {

namespace {

constexpr int kEphemeralAttempts = 5;
// UDP requests are read kUDPBatch at a time, each up to kMaxUDPRequest
// bytes (the largest EDNS payload resolvers send): one system call for a
// flood's worth of datagrams, so that a reader keeps up with what one
// local program can send.
constexpr int kUDPBatch = 64;
constexpr size_t kMaxUDPRequest = 4096;
constexpr uint32_t kDeviceTTL = 60;
// A UDP reader's wait in the socket ends after this at most (Stop wakes it
// sooner), and it rests this long after an error that is not the socket's.
constexpr auto kReadPause = std::chrono::milliseconds(200);

// name equals domain or lies under it.
bool InDomain(const std::string& name, const std::string& domain) {
  if (name == domain) return true;
  return name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.';
}

// How many UDP readers a server runs: the zone answers are pure CPU work.
int UDPReaders() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n / 2, 1u, 4u));
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The lane a name is forwarded on: its upstream list.
std::string LaneOf(const std::vector<std::string>& upstreams) {
  std::string lane;
  for (const auto& u : upstreams) {
    lane += u;
    lane.push_back(',');
  }
  return lane;
}

void Wake(int eventfd) {
  const uint64_t one = 1;
  (void)!::write(eventfd, &one, sizeof one);
}

// Sends msgs[0, m) on fd; one that cannot be sent is lost like any
// datagram.
void SendBatch(int fd, mmsghdr* msgs, unsigned m) {
  for (unsigned sent = 0; sent < m;) {
    const int k = ::sendmmsg(fd, msgs + sent, m - sent, MSG_DONTWAIT);
    if (k < 0 && errno == EINTR) continue;
    sent += k > 0 ? static_cast<unsigned>(k) : 1;  // skip the one that failed
  }
}

// Sends the replies to UDP clients among replies on the listener fd,
// kUDPBatch in a system call; one that cannot be sent is lost like any
// datagram.
void SendUDPReplies(int fd, std::span<Forwarder::Delivery> replies) {
  std::array<mmsghdr, kUDPBatch> out{};
  std::array<iovec, kUDPBatch> iov{};
  size_t i = 0;
  while (i < replies.size()) {
    unsigned m = 0;
    for (; i < replies.size() && m < kUDPBatch; i++) {
      Forwarder::Delivery& d = replies[i];
      if (d.to.from.len == 0 || d.reply.empty()) continue;
      iov[m] = {d.reply.data(), d.reply.size()};
      out[m].msg_hdr = {};
      out[m].msg_hdr.msg_iov = &iov[m];
      out[m].msg_hdr.msg_iovlen = 1;
      out[m].msg_hdr.msg_name = d.to.from.get();
      out[m].msg_hdr.msg_namelen = d.to.from.len;
      m++;
    }
    SendBatch(fd, out.data(), m);
  }
}

// Handle's waiters, told apart from TCP connections by this bit.
constexpr uint64_t kHandleTag = uint64_t{1} << 63;

// Binds fd to the network interface ifname (none when empty): the kernel
// then hands it only what came in there.
base::Status BindToDevice(int fd, const std::string& ifname) {
  if (ifname.empty()) return base::Ok();
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.data(), static_cast<socklen_t>(ifname.size())) != 0) {
    return base::Fail(base::SyscallError(fmt::format("bind to device {}", ifname), errno));
  }
  return base::Ok();
}

}  // namespace

std::string ClientOf(const netx::AddrPort& sender, const netx::AddrPort& server, const ClientGroups& groups,
                     SocketOwners& owners) {
  const netx::Addr a = sender.addr().Unmap();
  const std::string* best = nullptr;
  int bits = -1;
  for (const auto& [prefix, name] : groups) {
    if (prefix.bits() > bits && prefix.Contains(a)) {
      best = &name;
      bits = prefix.bits();
    }
  }
  if (best) return *best;
  // By its address without the port (a resolver asks each query from a
  // port of its own); a local program's address is every one's.
  if (FromThisHost(a, server.addr())) {
    // A wildcard listener does not know where the request was sent: a
    // loopback address of the sender's family stands in.
    netx::AddrPort to = server;
    if (to.addr().IsUnspecified() || to.addr().Unmap().Is4() != a.Is4()) {
      to = {a.Is4() ? netx::Addr::From4({127, 0, 0, 1}) : netx::Addr::MustParse("::1"), server.port()};
    }
    return LocalClient(owners.Owner(sender, to));
  }
  return a.String();
}

void SetReceiveBuffer(int fd, int size) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

struct LocalServer::Decision {
  enum Action { kDrop, kReply, kForward } action = kDrop;
  std::string reply;
  std::shared_ptr<const std::vector<std::string>> upstreams;
  std::string name;  // the question's, when forwarded
};

struct LocalServer::Run {
  netx::AddrPort bound;
  // Bound to a device: only what came in there is served. The host's own
  // programs, which the kernel lets reach a local address as if through
  // any device, use the host's own server.
  bool deviceOnly = false;
  std::atomic<bool> closing{false};  // the UDP readers end
  base::UniqueFd udp;
  base::UniqueFd tcp;
  base::UniqueFd tcpWake;                            // an eventfd: the forwarder answered a TCP query
  TCPConns conns{kMaxTCPConns, kTCPConnsPerClient};  // the TCP loop's own
  std::mutex finishedMu;
  // Guarded by finishedMu: replies for TCP connections (by number), for
  // the loop to write; an empty one closes the connection unanswered.
  std::vector<std::pair<uint64_t, std::string>> finished;
  base::TaskGroup tasks;
  // Handle's forwards: their replies by waiter number, until taken.
  std::mutex handleMu;
  std::condition_variable handled;
  uint64_t handleNext = 0;                                         // guarded by handleMu
  std::unordered_map<uint64_t, std::optional<std::string>> waits;  // guarded by handleMu
  bool stopped = false;                                            // guarded by handleMu
  std::shared_ptr<Forwarder> fwd;                                  // last: ends before what its sink uses
};

LocalServer::LocalServer(std::string_view suffix, std::string_view listenAddr)
    : table_(std::make_shared<const std::map<std::string, protocol::Device>>()),
      upstream_(std::make_shared<const std::vector<std::string>>()),
      suffix_(NormalizeDomain(suffix)),
      domainRouting_(std::make_shared<const std::map<std::string, std::vector<std::string>>>()),
      groups_(std::make_shared<const ClientGroups>()),
      requestedAddr_(listenAddr),
      listenAddr_(listenAddr) {}

LocalServer::~LocalServer() { (void)Stop(); }

std::shared_ptr<LocalServer> New(std::string_view suffix, std::string_view listenAddr) {
  return std::make_shared<LocalServer>(suffix, listenAddr);
}

// ---------------------------------------------------------------------------
// Settings

std::string LocalServer::Addr() const {
  std::shared_lock lk(mu_);
  return listenAddr_;
}

std::string LocalServer::Suffix() const {
  std::shared_lock lk(mu_);
  return suffix_;
}

void LocalServer::SetTable(const std::map<std::string, protocol::Device>& table) {
  auto copy = std::make_shared<const std::map<std::string, protocol::Device>>(table);
  std::unique_lock lk(mu_);
  table_ = std::move(copy);
}

void LocalServer::SetUpstream(const std::vector<std::string>& upstream) {
  auto copy = std::make_shared<const std::vector<std::string>>(upstream);
  std::unique_lock lk(mu_);
  upstream_ = std::move(copy);
}

void LocalServer::SetDomainRouting(const std::map<std::string, std::vector<std::string>>& routing) {
  auto copy = std::make_shared<const std::map<std::string, std::vector<std::string>>>(routing);
  std::unique_lock lk(mu_);
  domainRouting_ = std::move(copy);
}

void LocalServer::SetListenDevice(const std::string& ifname) {
  std::unique_lock lk(mu_);
  device_ = ifname;
}

void LocalServer::SetClientGroups(const ClientGroups& groups) {
  auto copy = std::make_shared<const ClientGroups>(groups);
  std::unique_lock lk(mu_);
  groups_ = std::move(copy);
}

std::shared_ptr<const ClientGroups> LocalServer::Groups() const {
  std::shared_lock lk(mu_);
  return groups_;
}

void LocalServer::SetSuffix(std::string_view suffix) {
  std::string s = NormalizeDomain(suffix);
  std::unique_lock lk(mu_);
  suffix_ = std::move(s);
}

void LocalServer::SetUpstreamProbe(UpstreamProbe probe) {
  std::unique_lock lk(mu_);
  upstreamHook_ = std::move(probe);
}

void LocalServer::SetBindProbe(BindProbe probe) {
  std::unique_lock lk(mu_);
  bindHook_ = std::move(probe);
}

void LocalServer::SetForwarderLimits(const ForwarderLimits& limits) {
  std::unique_lock lk(mu_);
  limits_ = limits;
}

// ---------------------------------------------------------------------------
// Start and Stop

base::Status LocalServer::Start(const base::Context& /*ctx: the server runs until Stop*/) {
  std::unique_lock lk(mu_);
  if (started_) return base::Failf("magicdns: already started");
  int attempts = 1;
  if (auto hp = netx::SplitHostPort(requestedAddr_); hp && hp->port == "0") attempts = kEphemeralAttempts;
  const std::string device = device_;
  for (int attempt = 1;; attempt++) {
    // Bound to the device before the address: no request from elsewhere
    // is ever queued.
    auto udp = netx::ListenUDP(requestedAddr_, [&](std::string_view, std::string_view, int fd) {
      SetReceiveBuffer(fd, kUDPReceiveBuffer);
      const timeval wait{0, std::chrono::duration_cast<std::chrono::microseconds>(kReadPause).count()};
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      return BindToDevice(fd, device);
    });
    if (!udp) return base::Fail(base::Wrapf(udp.error(), "magicdns: listen udp {}", requestedAddr_));
    auto local = netx::LocalAddr(udp->get());
    if (!local) return base::Fail(base::Wrapf(local.error(), "magicdns: listen udp {}", requestedAddr_));
    const std::string bound = local->String();
    base::Error err;
    if (bindHook_) {
      if (auto st = bindHook_(bound); !st) err = st.error();
    }
    base::UniqueFd tcp;
    if (!err) {
      auto l = netx::ListenTCP(bound);
      if (l) {
        tcp = std::move(*l);
      } else {
        err = l.error();
      }
    }
    if (!err && !device.empty()) {
      // The listener is bound to the device once it listens: a connection
      // from elsewhere taken in that moment is dropped before serving.
      if (auto st = BindToDevice(tcp.get(), device); !st) {
        err = st.error();
      } else {
        (void)netx::SetNonblocking(tcp.get(), true);
        while (base::UniqueFd(::accept4(tcp.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK))) {
        }
      }
    }
    base::UniqueFd wake;
    if (!err) {
      wake = base::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
      if (!wake) err = base::SyscallError("eventfd", errno);
    }
    if (!err) {
      if (auto st = netx::SetNonblocking(tcp.get(), true); !st) err = st.error();
    }
    std::shared_ptr<Run> run;
    if (!err) {
      run = std::make_shared<Run>();
      Run* r = run.get();
      r->bound = *local;
      r->deviceOnly = !device.empty();
      const int udpFd = udp->get();
      r->fwd = std::make_shared<Forwarder>(
          Forwarder::BatchSink([r, udpFd](std::span<Forwarder::Delivery> replies) {
            // UDP clients' replies go out together; one left unanswered
            // asks again.
            SendUDPReplies(udpFd, replies);
            for (auto& [w, reply] : replies) {
              if (w.from.len > 0) continue;
              if (w.conn & kHandleTag) {
                std::lock_guard hl(r->handleMu);
                if (auto it = r->waits.find(w.conn); it != r->waits.end()) it->second = std::move(reply);
                r->handled.notify_all();
                continue;
              }
              std::lock_guard fl(r->finishedMu);
              r->finished.emplace_back(w.conn, std::move(reply));
              Wake(r->tcpWake.get());
            }
          }),
          [this](const std::string& up) { return Resolve(up); }, nullptr, limits_);
      if (auto st = r->fwd->Start(); !st) err = st.error();
    }
    if (!err) {
      Run* r = run.get();
      r->udp = std::move(*udp);
      r->tcp = std::move(tcp);
      r->tcpWake = std::move(wake);
      for (int i = 0; i < UDPReaders(); i++) {
        r->tasks.Go(base::Named("dns-udp", [this, r](const base::Context& c) { ServeUDP(r, c); }));
      }
      r->tasks.Go(base::Named("dns-tcp", [this, r](const base::Context& c) { ServeTCP(r, c); }));
      run_ = std::move(run);
      started_ = true;
      listenAddr_ = bound;
      bound_ = *local;
      return base::Ok();
    }
    run.reset();
    udp->reset();
    if (attempts == 1 || !base::IsErrno(err, EADDRINUSE)) {
      return base::Fail(base::Wrapf(err, "magicdns: listen tcp {}", bound));
    }
    if (attempt >= attempts) {
      return base::Fail(base::Wrapf(err, "magicdns: listen tcp {}: gave up after {} ephemeral bind attempts for {}",
                                    bound, attempts, requestedAddr_));
    }
  }
}

base::Status LocalServer::Stop() {
  std::shared_ptr<Run> run;
  {
    std::unique_lock lk(mu_);
    if (!started_) return base::Ok();
    started_ = false;
    run = std::move(run_);
  }
  // Every task watches the run's context, so this ends reads, forwards and
  // connections in flight; the sockets close once no task uses them. The
  // UDP readers wait in the socket: its shutdown wakes them.
  run->closing = true;
  (void)::shutdown(run->udp.get(), SHUT_RD);
  run->tasks.Stop();
  run->fwd->Stop();
  {
    std::lock_guard hl(run->handleMu);
    run->stopped = true;
  }
  run->handled.notify_all();
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Answers

LocalServer::Decision LocalServer::Decide(std::span<const uint8_t> request) const {
  Decision d;
  wire::Pkt req = wire::Parse(request);
  if (!req || ldns_pkt_qr(req.get())) return d;  // dropped unanswered
  d.action = Decision::kReply;
  const ldns_rr_list* questions = ldns_pkt_question(req.get());
  if (!questions || ldns_rr_list_rr_count(questions) == 0) {
    d.reply = wire::Reply(req.get(), LDNS_RCODE_REFUSED, false);
    return d;
  }
  const ldns_rr* q = ldns_rr_list_rr(questions, 0);
  const std::string name = wire::QuestionName(q);
  if (name == kLivenessName) {
    d.reply = wire::Reply(req.get(), LDNS_RCODE_NOERROR, false,
                          wire::Answer{LDNS_RR_TYPE_A, 0, netx::Addr::From4({127, 0, 0, 1})});
    return d;
  }

  std::string suffix;
  std::shared_ptr<const std::vector<std::string>> upstream;
  std::shared_ptr<const std::map<std::string, protocol::Device>> table;
  {
    std::shared_lock lk(mu_);
    suffix = suffix_;
    upstream = upstream_;
    table = table_;
  }

  if (!suffix.empty() && InDomain(name, suffix)) {
    // The zone: the label is what stands before the suffix.
    std::string label = name.size() > suffix.size() ? name.substr(0, name.size() - suffix.size() - 1) : "";
    auto it = label.empty() ? table->end() : table->find(label);
    if (it == table->end()) {
      d.reply = wire::Reply(req.get(), LDNS_RCODE_NXDOMAIN, false);
      return d;
    }
    const protocol::Device& dev = it->second;
    std::optional<wire::Answer> answer;
    ldns_rr_type type = ldns_rr_get_type(q);
    if (type == LDNS_RR_TYPE_A && !dev.VirtualIP.empty()) {
      if (auto a = netx::Addr::Parse(dev.VirtualIP); a && a->Unmap().Is4()) {
        answer = wire::Answer{LDNS_RR_TYPE_A, kDeviceTTL, a->Unmap()};
      }
    } else if (type == LDNS_RR_TYPE_AAAA && dev.VirtualIPv6 && !dev.VirtualIPv6->empty()) {
      if (auto a = netx::Addr::Parse(*dev.VirtualIPv6)) {
        answer = wire::Answer{LDNS_RR_TYPE_AAAA, kDeviceTTL, netx::Addr::From16(a->As16())};
      }
    }
    d.reply = wire::Reply(req.get(), LDNS_RCODE_NOERROR, true, answer);
    return d;
  }

  if (auto routed = UpstreamForName(name); routed && !routed->empty()) {
    d.action = Decision::kForward;
    d.upstreams = std::move(routed);
    d.name = name;
    return d;
  }
  if (!upstream->empty()) {
    d.action = Decision::kForward;
    d.upstreams = std::move(upstream);
    d.name = name;
    return d;
  }
  d.reply = wire::Reply(req.get(), LDNS_RCODE_REFUSED, false);
  return d;
}

std::shared_ptr<const std::vector<std::string>> LocalServer::UpstreamForName(const std::string& name) const {
  std::shared_lock lk(mu_);
  const std::string* best = nullptr;
  const std::vector<std::string>* list = nullptr;
  for (const auto& [domain, ups] : *domainRouting_) {
    if (InDomain(name, domain) && (!best || domain.size() > best->size())) {
      best = &domain;
      list = &ups;
    }
  }
  if (!list) return nullptr;
  // An alias into the routing snapshot keeps it alive while the list is in
  // use, without copying.
  return std::shared_ptr<const std::vector<std::string>>(domainRouting_, list);
}

bool LocalServer::IsSelf(const netx::AddrPort& upstream) const {
  std::shared_lock lk(mu_);
  if (!bound_.IsValid() || upstream.port() != bound_.port()) return false;
  const netx::Addr own = bound_.addr().Unmap();
  const netx::Addr up = upstream.addr().Unmap();
  if (own == up) return true;
  // Bound to every address: the loopback and wildcard forms reach it too.
  return own.IsUnspecified() && (up.IsLoopback() || up.IsUnspecified());
}

std::optional<netx::AddrPort> LocalServer::Resolve(const std::string& up) const {
  UpstreamProbe hook;
  {
    std::shared_lock lk(mu_);
    hook = upstreamHook_;
  }
  if (hook) hook(up);
  auto server = netx::AddrPort::Parse(up);
  if (!server || IsSelf(*server)) return std::nullopt;
  return *server;
}

std::optional<std::string> LocalServer::Handle(const base::Context& ctx, std::span<const uint8_t> request,
                                               const std::string& client) const {
  Decision d = Decide(request);
  switch (d.action) {
    case Decision::kDrop:
      return std::nullopt;
    case Decision::kReply:
      return std::move(d.reply);
    case Decision::kForward:
      break;
  }
  std::shared_ptr<Run> run;
  {
    std::shared_lock lk(mu_);
    run = run_;
  }
  if (!run) {
    wire::Pkt req = wire::Parse(request);
    return req ? std::optional(wire::Reply(req.get(), LDNS_RCODE_SERVFAIL, false)) : std::nullopt;
  }
  Forwarder::Waiter w;
  w.id = static_cast<uint16_t>((request[0] << 8) | request[1]);
  {
    std::lock_guard hl(run->handleMu);
    w.conn = kHandleTag | ++run->handleNext;
    run->waits.emplace(w.conn, std::nullopt);
  }
  const std::string lane = LaneOf(*d.upstreams);
  run->fwd->Submit(request, std::move(d.upstreams), lane, client, w);
  // The forwarder ends every forward: answered, SERVFAIL after the last
  // upstream, or given way; the caller's context and Stop end the wait
  // sooner.
  std::unique_lock hl(run->handleMu);
  auto it = run->waits.find(w.conn);
  while (!it->second && !run->stopped && !ctx.Done()) run->handled.wait_for(hl, std::chrono::milliseconds(50));
  std::optional<std::string> reply = std::move(it->second);
  run->waits.erase(it);
  if (reply && reply->empty()) return std::nullopt;  // gave way to others
  return reply;
}

Forwarder::Stats LocalServer::ForwardStats() const {
  // Not under mu_: the forwarder takes mu_ under its own lock (Resolve).
  std::shared_ptr<Forwarder> fwd;
  {
    std::shared_lock lk(mu_);
    if (run_) fwd = run_->fwd;
  }
  return fwd ? fwd->Snapshot() : Forwarder::Stats{};
}

// ---------------------------------------------------------------------------
// Listeners

void LocalServer::ServeUDP(Run* run, const base::Context& ctx) const {
  // Requests are read and answered in batches: one system call for up to
  // kUDPBatch datagrams each way.
  const int fd = run->udp.get();
  std::vector<std::array<uint8_t, kMaxUDPRequest>> bufs(kUDPBatch);
  std::array<mmsghdr, kUDPBatch> in{};
  std::array<iovec, kUDPBatch> inIov{};
  std::array<netx::SockAddr, kUDPBatch> from{};
  std::array<std::string, kUDPBatch> replies;
  std::array<mmsghdr, kUDPBatch> out{};
  std::array<iovec, kUDPBatch> outIov{};
  // The batch's forwards, handed to the forwarder at once: its table is
  // taken once for them all.
  std::vector<Forwarder::Request> forwards;
  forwards.reserve(kUDPBatch);
  SocketOwners owners(IPPROTO_UDP);
  const netx::AddrPort server = run->bound;
  while (!ctx.Done()) {
    for (int i = 0; i < kUDPBatch; i++) {
      inIov[i] = {bufs[i].data(), bufs[i].size()};
      in[i].msg_hdr = {};
      in[i].msg_hdr.msg_iov = &inIov[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_hdr.msg_name = from[i].get();
      in[i].msg_hdr.msg_namelen = sizeof(from[i].storage);
    }
    // Blocking: the kernel wakes one waiting reader for a datagram (a
    // poll would wake them all), which takes it and what came with it.
    // Stop shuts the socket's reading down, which ends the wait.
    int n = ::recvmmsg(fd, in.data(), kUDPBatch, MSG_WAITFORONE, nullptr);
    if (run->closing.load(std::memory_order_relaxed)) return;
    if (n <= 0) {
      // An ICMP error of an earlier reply, or the receive timeout.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) {
        (void)ctx.WaitFor(kReadPause);  // not with this socket: do not spin
      }
      continue;
    }
    // Taken once the batch is read, not before: groups set before a
    // request was sent apply to it, however long this reader waited.
    const std::shared_ptr<const ClientGroups> groups = Groups();
    int m = 0;
    for (int i = 0; i < n; i++) {
      // Larger than any UDP request a resolver sends: dropped.
      if (in[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      std::span<const uint8_t> request(bufs[i].data(), in[i].msg_len);
      from[i].len = in[i].msg_hdr.msg_namelen;
      auto sender = netx::FromSockAddr(from[i].get(), from[i].len);
      if (!sender || (run->deviceOnly && FromThisHost(sender->addr(), server.addr()))) continue;
      Decision d = Decide(request);
      if (d.action == Decision::kReply && !d.reply.empty()) {
        replies[m] = std::move(d.reply);
        outIov[m] = {replies[m].data(), replies[m].size()};
        out[m].msg_hdr = {};
        out[m].msg_hdr.msg_iov = &outIov[m];
        out[m].msg_hdr.msg_iovlen = 1;
        out[m].msg_hdr.msg_name = from[i].get();
        out[m].msg_hdr.msg_namelen = from[i].len;
        m++;
      } else if (d.action == Decision::kForward) {
        Forwarder::Request& r = forwards.emplace_back();
        r.bytes = request;
        r.lane = LaneOf(*d.upstreams);
        r.upstreams = std::move(d.upstreams);
        r.client = ClientOf(*sender, server, *groups, owners);
        r.w.from = from[i];
        r.w.id = static_cast<uint16_t>((request[0] << 8) | request[1]);
      }
    }
    if (!forwards.empty()) {
      run->fwd->Submit(forwards);
      forwards.clear();
    }
    SendBatch(fd, out.data(), static_cast<unsigned>(m));
  }
}

namespace {

// Connections taken from the listener at a time, between reads.
constexpr int kAcceptBatch = 64;
// Bytes a connection's reader holds at most: a whole query and more.
constexpr size_t kMaxHeld = 2 + 0xffff;
// Bytes read from a connection at a time.
constexpr size_t kTCPReadChunk = 4096;
// How long the listener rests when a connection cannot be taken (out of
// descriptors, say): the loop serves the others meanwhile.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// The whole query at the start of in, taken out of it; nothing while it
// has not all come.
std::optional<std::string> TakeQuery(std::string& in) {
  if (in.size() < 2) return std::nullopt;
  const size_t n = (size_t{static_cast<uint8_t>(in[0])} << 8) | static_cast<uint8_t>(in[1]);
  if (in.size() < 2 + n) return std::nullopt;
  std::string q = in.substr(2, n);
  in.erase(0, 2 + n);
  return q;
}

// Reads what has come on c, up to a whole query and a chunk more; false
// when the connection ended or failed.
bool ReadSome(TCPConn& c) {
  char buf[kTCPReadChunk];
  while (c.in.size() < kMaxHeld) {
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

// Writes what it can of c's reply; false when the connection failed.
bool WriteSome(TCPConn& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

void LocalServer::ServeTCP(Run* run, const base::Context& ctx) const {
  using Clock = std::chrono::steady_clock;
  const int listener = run->tcp.get();
  auto& conns = run->conns.All();
  Clock::time_point acceptAfter{};
  std::vector<pollfd> fds;
  std::vector<TCPConns::Iter> polled;
  std::vector<TCPConns::Iter> unread;
  SocketOwners owners(IPPROTO_TCP);
  while (!ctx.Done()) {
    auto now = Clock::now();
    // Connections whose query did not come whole, or whose reply did not
    // go, in time are closed; the nearest deadline bounds the wait. One
    // whose query is forwarded is watched only for its end.
    std::optional<Clock::time_point> next;
    if (acceptAfter > now) next = acceptAfter;
    fds.assign({{ctx.Fd(), POLLIN, 0}, {run->tcpWake.get(), POLLIN, 0}, {listener, 0, 0}});
    if (acceptAfter <= now) fds[2].events = POLLIN;
    polled.clear();
    for (auto it = conns.begin(); it != conns.end();) {
      auto cur = it++;
      if (!cur->busy) {
        if (cur->deadline <= now) {
          run->conns.Release(cur);
          continue;
        }
        if (!next || cur->deadline < *next) next = cur->deadline;
      }
      // A busy one that has read all it may hold is watched for its end
      // alone (the error and hang-up that poll always reports).
      short events = cur->out.empty() ? POLLIN : POLLOUT;
      if (cur->busy && cur->in.size() >= kMaxHeld) events = 0;
      fds.push_back({cur->fd.get(), events, 0});
      polled.push_back(cur);
    }
    int timeout = -1;
    if (next) {
      timeout = static_cast<int>(
          std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count(), 0, 60000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno != EINTR) (void)ctx.WaitFor(kAcceptPause);  // not with these descriptors: do not spin
      continue;
    }
    if (ctx.Done()) break;
    now = Clock::now();

    // Reads and writes first: a connection that ended is gone before new
    // ones are judged. A busy one reads what comes (its next query waits),
    // and ends when its client closed it.
    for (size_t i = 0; i < polled.size(); i++) {
      auto it = polled[i];
      if (fds[3 + i].revents == 0) continue;
      const bool ok = it->out.empty() ? ReadSome(*it) : WriteSome(*it);
      if (!ok) {
        run->conns.Release(it);
        continue;
      }
      (void)ServeRead(run, it);
    }

    // Replies of forwarded queries: written, or the connection closed
    // unanswered; one closed meanwhile is gone.
    if (fds[1].revents != 0) {
      uint64_t count;
      (void)!::read(run->tcpWake.get(), &count, sizeof count);
      std::vector<std::pair<uint64_t, std::string>> finished;
      {
        std::lock_guard lk(run->finishedMu);
        finished.swap(run->finished);
      }
      for (auto& [id, reply] : finished) {
        auto found = run->conns.Find(id);
        if (!found) continue;
        auto it = *found;
        it->busy = false;
        if (reply.empty() || reply.size() > 0xffff) {
          run->conns.Release(it);
          continue;
        }
        it->out = std::string{static_cast<char>(reply.size() >> 8), static_cast<char>(reply.size())} + reply;
        it->deadline = now + kTCPIdleTimeout;
        if (!WriteSome(*it)) {
          run->conns.Release(it);
          continue;
        }
        (void)ServeRead(run, it);
      }
    }

    if (fds[2].revents == 0) continue;
    for (int i = 0; i < kAcceptBatch; i++) {
      base::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) acceptAfter = Clock::now() + kAcceptPause;
        break;
      }
      (void)netx::SetNoDelay(conn.get());
      auto peer = netx::RemoteAddr(conn.get());
      auto own = netx::LocalAddr(conn.get());
      if (!peer || !own) continue;  // reset before it was taken
      if (run->deviceOnly && FromThisHost(peer->addr(), own->addr())) continue;
      // Past a bound, one gives way: an idle one, after reading what has
      // come on it (a query on its way makes it not idle).
      unread.clear();
      auto it = run->conns.Admit(std::move(conn), ClientOf(*peer, *own, *Groups(), owners), [&](TCPConn& c) {
        if (!ReadSome(c)) return true;  // ended: it may go
        if (c.in.empty()) return true;
        c.unread = true;
        return false;
      });
      for (auto& c : conns) {
        if (c.unread) {
          c.unread = false;
          unread.push_back(run->conns.Find(c.id).value());
        }
      }
      for (auto u : unread) (void)ServeRead(run, u);
      it->deadline = Clock::now() + kTCPIdleTimeout;
      // Its query has mostly come with it.
      if (!ReadSome(*it)) {
        run->conns.Release(it);
        continue;
      }
      (void)ServeRead(run, it);
    }
  }
  run->conns.CloseAll();
}

bool LocalServer::ServeRead(Run* run, TCPConns::Iter it) const {
  TCPConn& c = *it;
  while (!c.busy && c.out.empty()) {
    auto msg = TakeQuery(c.in);
    if (!msg) return true;
    Decision d = Decide(Bytes(*msg));
    switch (d.action) {
      case Decision::kDrop:
        // A request that does not parse ends the connection.
        run->conns.Release(it);
        return false;
      case Decision::kReply:
        if (d.reply.size() > 0xffff) {
          run->conns.Release(it);
          return false;
        }
        c.out = std::string{static_cast<char>(d.reply.size() >> 8), static_cast<char>(d.reply.size())} + d.reply;
        c.deadline = std::chrono::steady_clock::now() + kTCPIdleTimeout;
        if (!WriteSome(c)) {
          run->conns.Release(it);
          return false;
        }
        break;  // the rest of the reply, if any, goes when it can
      case Decision::kForward: {
        // The forwarder hands the reply back through the run's queue.
        c.busy = true;
        Forwarder::Waiter w;
        w.conn = c.id;
        w.id = static_cast<uint16_t>((static_cast<uint8_t>((*msg)[0]) << 8) | static_cast<uint8_t>((*msg)[1]));
        const std::string lane = LaneOf(*d.upstreams);
        run->fwd->Submit(Bytes(*msg), std::move(d.upstreams), lane, c.client, w);
        return true;
      }
    }
  }
  return true;
}

std::string NormalizeDomain(std::string_view domain) {
  std::string out(domain);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// ---------------------------------------------------------------------------
// Host names

std::string sanitizeHostname(std::string_view host) {
  std::string s(host);
  for (std::string_view suffix : {".local", ".lan", ".home"}) {
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  }
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ' || c == '_') {
      out.push_back('-');
    } else if (c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out.push_back(c);
    }
  }
  size_t b = out.find_first_not_of("-.");
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of("-.");
  return out.substr(b, e - b + 1);
}

}  // namespace kavri::magicdns
