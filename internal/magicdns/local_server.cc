#include "internal/magicdns/local_server.h"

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

#include "internal/base/fd.h"
#include "internal/base/sync.h"
#include "internal/magicdns/exchange.h"
#include "internal/magicdns/wire.h"
#include "internal/netx/socket.h"

namespace kavri::magicdns {

namespace {

constexpr int kEphemeralAttempts = 5;
// UDP requests are read kUDPBatch at a time, each up to kMaxUDPRequest
// bytes (the largest EDNS payload resolvers send).
constexpr int kUDPBatch = 16;
constexpr size_t kMaxUDPRequest = 4096;
constexpr uint32_t kDeviceTTL = 60;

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

// The client a request came from (lanes.h): by its address without the
// port (a resolver asks each query from a port of its own).
std::string ClientOfSender(const netx::SockAddr& from, const ClientGroups& groups) {
  auto ap = netx::FromSockAddr(from.get(), from.len);
  return ap ? ClientOf(ap->addr(), groups) : std::string();
}

base::Status SetUDPReceiveBuffer(std::string_view /*network*/, std::string_view /*address*/, int fd) {
  SetReceiveBuffer(fd, kUDPReceiveBuffer);
  return base::Ok();
}

}  // namespace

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

// A forwarded TCP query, run by a worker, and the connection it hands
// back to the loop (with the reply; none closes the connection unanswered).
struct LocalServer::TCPWork {
  TCPConns::Iter conn;
  std::string request;
  std::shared_ptr<const std::vector<std::string>> upstreams;
  ShareKey key;
  Answered lately = Answered::kNever;
  base::Context ctx;  // ends when the connection is cut or the server stops
  base::CancelFunc cancel;
  std::string reply;
};

struct LocalServer::Run {
  explicit Run(const base::Clock& clock)
      : recent(std::make_shared<RecentZones>(kRecentZones, kSeenZones, kRecentClients, kRecentZoneKeep, clock)),
        jobs(kForwarderBound, kQueueBound, recent, kQueuedQueryMaxAge, kJostleAge, clock, kForwarderGrowth),
        tcpForwards(kForwarderBound, kQueueBound, recent, kQueuedQueryMaxAge, kJostleAge, clock, kForwarderGrowth) {}

  base::UniqueFd udp;
  base::UniqueFd tcp;
  base::UniqueFd tcpWake;  // an eventfd: a worker handed a connection back
  std::shared_ptr<RecentZones> recent;
  ForwardQueue jobs;
  ForwardQueue tcpForwards;  // TCP queries waiting and being forwarded, each by a worker
  TCPConns conns{kTCPClientBound, kJostleAge};
  std::mutex workMu;
  std::condition_variable workCv;
  std::deque<TCPWork> work;      // guarded by workMu; queries for the workers
  std::deque<TCPWork> finished;  // guarded by workMu; handed back to the loop
  int workers = 0;               // guarded by workMu; started
  int idleWorkers = 0;           // guarded by workMu
  // The UDP forwarders, started as requests wait for one (up to the
  // queue's capacity, which grows with the upstream's latency).
  std::mutex forwardersMu;
  int forwarders = 0;      // guarded by forwardersMu; started
  int idleForwarders = 0;  // guarded by forwardersMu; waiting in Take
  base::TaskGroup tasks;
  base::Context::Callback stopWorkers;  // wakes the idle workers when the tasks' context ends
};

LocalServer::LocalServer(std::string_view suffix, std::string_view listenAddr, const base::Clock& clock)
    : table_(std::make_shared<const std::map<std::string, protocol::Device>>()),
      upstream_(std::make_shared<const std::vector<std::string>>()),
      suffix_(NormalizeDomain(suffix)),
      domainRouting_(std::make_shared<const std::map<std::string, std::vector<std::string>>>()),
      groups_(std::make_shared<const ClientGroups>()),
      requestedAddr_(listenAddr),
      clock_(clock),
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

void LocalServer::SetTCPWorkerProbe(WorkerProbe probe) {
  std::unique_lock lk(mu_);
  workerHook_ = std::move(probe);
}

// ---------------------------------------------------------------------------
// Start and Stop

base::Status LocalServer::Start(const base::Context& /*ctx: the server runs until Stop*/) {
  std::unique_lock lk(mu_);
  if (started_) return base::Failf("magicdns: already started");
  int attempts = 1;
  if (auto hp = netx::SplitHostPort(requestedAddr_); hp && hp->port == "0") attempts = kEphemeralAttempts;
  for (int attempt = 1;; attempt++) {
    auto udp = netx::ListenUDP(requestedAddr_, SetUDPReceiveBuffer);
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
    base::UniqueFd wake;
    if (!err) {
      wake = base::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
      if (!wake) err = base::SyscallError("eventfd", errno);
    }
    if (!err) {
      if (auto st = netx::SetNonblocking(tcp.get(), true); !st) err = st.error();
    }
    if (!err) {
      auto run = std::make_unique<Run>(clock_);
      run->udp = std::move(*udp);
      run->tcp = std::move(tcp);
      run->tcpWake = std::move(wake);
      Run* r = run.get();
      for (int i = 0; i < UDPReaders(); i++) r->tasks.Go([this, r](const base::Context& c) { ServeUDP(r, c); });
      r->tasks.Go([r](const base::Context& c) { r->jobs.RunJostler(c); });
      r->tasks.Go([this, r](const base::Context& c) { ServeTCP(r, c); });
      r->stopWorkers = r->tasks.ctx().OnDone([r] {
        std::lock_guard wl(r->workMu);
        r->workCv.notify_all();
      });
      run_ = std::move(run);
      started_ = true;
      listenAddr_ = bound;
      bound_ = *local;
      return base::Ok();
    }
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
  std::unique_ptr<Run> run;
  {
    std::unique_lock lk(mu_);
    if (!started_) return base::Ok();
    started_ = false;
    run = std::move(run_);
  }
  // Every task watches the run's context, so this ends reads, forwards and
  // connections in flight; the sockets close once no task uses them.
  run->tasks.Stop();
  run->jobs.Close();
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

std::string LocalServer::Forward(const base::Context& ctx, std::span<const uint8_t> request,
                                 const std::vector<std::string>& upstreams, bool* answered) const {
  UpstreamProbe hook;
  {
    std::shared_lock lk(mu_);
    hook = upstreamHook_;
  }
  for (const std::string& up : upstreams) {
    if (ctx.Done()) break;
    if (hook) hook(up);
    auto server = netx::AddrPort::Parse(up);
    if (!server || IsSelf(*server)) continue;
    auto answer = ExchangeUDP(ctx, *server, request, kUpstreamTimeout);
    if (!answer || answer->empty()) continue;
    if (answered) *answered = true;
    if (wire::Truncated(Bytes(*answer))) {
      if (auto full = ExchangeTCP(ctx, *server, request, kUpstreamTimeout); full && !full->empty()) {
        return *full;
      }
    }
    return *answer;
  }
  wire::Pkt req = wire::Parse(request);
  return req ? wire::Reply(req.get(), LDNS_RCODE_SERVFAIL, false) : std::string();
}

std::optional<std::string> LocalServer::Handle(const base::Context& ctx, std::span<const uint8_t> request) const {
  Decision d = Decide(request);
  switch (d.action) {
    case Decision::kDrop:
      return std::nullopt;
    case Decision::kReply:
      return std::move(d.reply);
    case Decision::kForward:
      return Forward(ctx, request, *d.upstreams);
  }
  return std::nullopt;
}

uint64_t LocalServer::OfferedForwards() const {
  std::shared_lock lk(mu_);
  return run_ ? run_->jobs.Offered() + run_->tcpForwards.Offered() : 0;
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
  while (!ctx.Done()) {
    for (int i = 0; i < kUDPBatch; i++) {
      inIov[i] = {bufs[i].data(), bufs[i].size()};
      in[i].msg_hdr = {};
      in[i].msg_hdr.msg_iov = &inIov[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_hdr.msg_name = from[i].get();
      in[i].msg_hdr.msg_namelen = sizeof(from[i].storage);
    }
    int n = ::recvmmsg(fd, in.data(), kUDPBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (!netx::WaitFd(ctx, fd, POLLIN)) return;
      }
      continue;  // an ICMP error of an earlier reply, or a wake taken by another reader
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
        // A request its keys may not queue is dropped: forwarding is
        // bounded, and the client asks again.
        ShareKey key{LaneOf(*d.upstreams), ClientOfSender(from[i], *groups), ZoneOf(d.name)};
        if (run->jobs.Offer(ForwardJob{std::string(reinterpret_cast<const char*>(request.data()), request.size()),
                                       from[i], std::move(d.upstreams), std::move(key)})) {
          StartForwarders(run);
        }
      }
    }
    // A reply that cannot be sent is lost like any datagram.
    for (int sent = 0; sent < m;) {
      int k = ::sendmmsg(fd, out.data() + sent, static_cast<unsigned>(m - sent), MSG_DONTWAIT);
      if (k <= 0) {
        if (k < 0 && errno == EINTR) continue;
        sent++;  // skip the one that failed
        continue;
      }
      sent += k;
    }
  }
}

void LocalServer::StartForwarders(Run* run) const {
  int n = 0;
  {
    std::lock_guard lk(run->forwardersMu);
    // One for each request waiting that no idle forwarder will take, up to
    // the capacity (past it none could take one).
    n = std::min(run->jobs.Waiting() - run->idleForwarders, run->jobs.Capacity() - run->forwarders);
    if (n <= 0) return;
    run->forwarders += n;
    run->idleForwarders += n;  // each until its first Take returns
  }
  for (int i = 0; i < n; i++) {
    if (!run->tasks.Go([this, run](const base::Context& c) { ForwardUDP(run, c); })) {
      std::lock_guard lk(run->forwardersMu);  // stopping
      run->forwarders--;
      run->idleForwarders--;
    }
  }
}

void LocalServer::ForwardUDP(Run* run, const base::Context& ctx) const {
  for (bool first = true;; first = false) {
    if (!first) {
      std::lock_guard lk(run->forwardersMu);
      run->idleForwarders++;
    }
    auto taken = run->jobs.Take(ctx);
    {
      std::lock_guard lk(run->forwardersMu);
      run->idleForwarders--;
      if (!taken) run->forwarders--;
    }
    if (!taken) return;
    // More requests wait than idle forwarders: more start (so a capacity
    // grown by a slow upstream is used without a new request to start
    // them).
    StartForwarders(run);
    const auto& [job, hold] = *taken;
    bool answered = false;
    std::string reply = Forward(hold.ctx, Bytes(job.request), *job.upstreams, &answered);
    run->jobs.Done(hold, answered);
    // A jostled forward is left to the client's retry.
    if (!reply.empty() && (answered || !hold.ctx.Done())) {
      (void)::sendto(run->udp.get(), reply.data(), reply.size(), MSG_DONTWAIT, job.from.get(), job.from.len);
    }
  }
}

namespace {

// Connections taken from the listener at a time, between reads.
constexpr int kAcceptBatch = 64;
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
  while (c.in.size() < 2 + 0xffff) {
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

void Wake(int eventfd) {
  const uint64_t one = 1;
  (void)!::write(eventfd, &one, sizeof one);
}

}  // namespace

void LocalServer::ServeTCP(Run* run, const base::Context& ctx) const {
  using Clock = std::chrono::steady_clock;
  const int listener = run->tcp.get();
  auto& conns = run->conns.All();
  Clock::time_point acceptAfter{};
  std::vector<pollfd> fds;
  std::vector<TCPConns::Iter> polled;
  while (!ctx.Done()) {
    auto now = Clock::now();
    // Connections whose query did not come whole, or whose reply did not
    // go, in time are closed; the nearest deadline bounds the wait.
    std::optional<Clock::time_point> next;
    if (acceptAfter > now) next = acceptAfter;
    fds.assign({{ctx.Fd(), POLLIN, 0}, {run->tcpWake.get(), POLLIN, 0}, {listener, 0, 0}});
    if (acceptAfter <= now) fds[2].events = POLLIN;
    polled.clear();
    for (auto it = conns.begin(); it != conns.end();) {
      auto cur = it++;
      if (cur->busy || !cur->fd) continue;
      if (cur->deadline <= now) {
        run->conns.Release(cur);
        continue;
      }
      if (!next || cur->deadline < *next) next = cur->deadline;
      fds.push_back({cur->fd.get(), static_cast<short>(cur->out.empty() ? POLLIN : POLLOUT), 0});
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

    // Queries the workers are done with: their replies are written, or the
    // connection closed unanswered; one cut meanwhile ends now.
    if (fds[1].revents != 0) {
      uint64_t count;
      (void)!::read(run->tcpWake.get(), &count, sizeof count);
      std::deque<TCPWork> finished;
      {
        std::lock_guard lk(run->workMu);
        finished.swap(run->finished);
      }
      for (auto& w : finished) {
        auto it = w.conn;
        it->busy = false;
        if (it->cut || !it->fd || w.reply.empty() || w.reply.size() > 0xffff) {
          run->conns.Release(it);
          continue;
        }
        (void)run->conns.SetState(*it, TCPConn::kLocal);
        it->out = std::string{static_cast<char>(w.reply.size() >> 8), static_cast<char>(w.reply.size())} + w.reply;
        it->deadline = now + kTCPIdleTimeout;
        if (!WriteSome(*it)) {
          run->conns.Release(it);
          continue;
        }
        (void)ServeRead(run, ctx, it);
      }
    }

    // Reads and writes before new connections, so that a query that has
    // come is read before its client's share is judged.
    for (size_t i = 0; i < polled.size(); i++) {
      auto it = polled[i];
      if (fds[3 + i].revents == 0) continue;
      const bool ok = it->out.empty() ? ReadSome(*it) : WriteSome(*it);
      if (!ok) {
        run->conns.Release(it);
        continue;
      }
      (void)ServeRead(run, ctx, it);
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
      if (!peer) continue;  // reset before it was taken
      // Over the bound, or this client's share of it with every connection
      // of the client busy: closed at once.
      // A forward is cut no sooner than the forwarders would jostle it.
      auto admitted =
          run->conns.Admit(std::move(conn), ClientOf(peer->addr(), *Groups()), run->tcpForwards.JostleAge());
      if (!admitted) continue;
      auto it = *admitted;
      it->deadline = Clock::now() + kTCPIdleTimeout;
      // Its query has mostly come with it.
      if (!ReadSome(*it)) {
        run->conns.Release(it);
        continue;
      }
      (void)ServeRead(run, ctx, it);
    }
  }
  run->conns.CloseAll();
}

bool LocalServer::ServeRead(Run* run, const base::Context& ctx, TCPConns::Iter it) const {
  TCPConn& c = *it;
  while (!c.busy && c.out.empty()) {
    // Its reply has gone: it waits for another query. (Only this loop
    // changes its state while no worker holds it.)
    if (c.state == TCPConn::kLocal) {
      (void)run->conns.SetState(c, TCPConn::kIdle);
      c.deadline = std::chrono::steady_clock::now() + kTCPIdleTimeout;
    }
    auto msg = TakeQuery(c.in);
    if (!msg) return true;
    (void)run->conns.SetState(c, TCPConn::kLocal);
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
        // A worker forwards it, waiting its turn as a UDP request does,
        // and hands the connection back with the reply.
        TCPWork w;
        w.conn = it;
        w.key = ShareKey{LaneOf(*d.upstreams), c.client, ZoneOf(d.name)};
        w.lately = run->recent->Of(w.key);
        c.domain = DomainOf(w.key.zone);
        std::tie(w.ctx, w.cancel) = base::Context::WithCancel(ctx);
        w.request = std::move(*msg);
        w.upstreams = std::move(d.upstreams);
        (void)run->conns.SetState(c, TCPConn::kForwarding, w.lately, w.cancel);
        c.busy = true;
        bool start = false;
        {
          std::lock_guard lk(run->workMu);
          run->work.push_back(std::move(w));
          if (static_cast<size_t>(run->idleWorkers) < run->work.size() && run->workers < kTCPWorkers) {
            run->workers++;
            start = true;
          }
        }
        run->workCv.notify_one();
        if (start) (void)run->tasks.Go([this, run](const base::Context& wctx) { ForwardTCP(run, wctx); });
        return true;
      }
    }
  }
  return true;
}

void LocalServer::ForwardTCP(Run* run, const base::Context& ctx) const {
  std::unique_lock lk(run->workMu);
  for (;;) {
    run->idleWorkers++;
    run->workCv.wait(lk, [&] { return ctx.Done() || !run->work.empty(); });
    run->idleWorkers--;
    if (ctx.Done()) return;
    TCPWork w = std::move(run->work.front());
    run->work.pop_front();
    lk.unlock();
    TCPConn& conn = *w.conn;
    WorkerProbe probe;
    {
      std::shared_lock hl(mu_);
      probe = workerHook_;
    }
    if (probe) probe();
    auto hold = run->tcpForwards.AwaitHold(
        w.key, w.ctx, [&] { (void)run->conns.SetState(conn, TCPConn::kQueued, w.lately, w.cancel); });
    // Dropped, or cut while it waited: closed unanswered.
    if (hold) {
      // Cut meanwhile: the forward ends at once, as its context has.
      (void)run->conns.SetState(conn, TCPConn::kForwarding, w.lately, w.cancel);
      bool answered = false;
      std::string reply = Forward(hold->ctx, Bytes(w.request), *w.upstreams, &answered);
      run->tcpForwards.Done(*hold, answered);
      // Jostled: closed unanswered, as when it may not be forwarded.
      if (answered || !hold->ctx.Done()) w.reply = std::move(reply);
    }
    lk.lock();
    run->finished.push_back(std::move(w));
    Wake(run->tcpWake.get());
  }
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
