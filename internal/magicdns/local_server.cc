#include "internal/magicdns/local_server.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <list>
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

// A TCP connection being served.
struct LocalServer::TCPConn {
  enum State {
    kNew,         // waits for its first query
    kIdle,        // waits for another query
    kLocal,       // answers a query itself
    kQueued,      // its query waits for a forwarder
    kForwarding,  // its query is being forwarded
  };
  int fd = -1;  // owned by the connection's task, which closes it once this is gone
  std::string client;
  State state = kNew;  // since `since`
  std::chrono::steady_clock::time_point since;
  Answered answered = Answered::kNever;  // how lately its query's zone was, when queued or forwarded
  bool cut = false;                      // closed to make room for another of its client's; its unit passed on
  base::CancelFunc cancel;               // ends the query being queued or forwarded, if any
};

struct LocalServer::Run {
  explicit Run(const base::Clock& clock)
      : recent(std::make_shared<RecentZones>(kRecentZones, kSeenZones, kRecentClients, kRecentZoneKeep, clock)),
        jobs(kForwarderBound, kQueueBound, recent, kQueuedQueryMaxAge, kJostleAge, clock, kForwarderGrowth),
        tcpForwards(kForwarderBound, kQueueBound, recent, kQueuedQueryMaxAge, kJostleAge, clock, kForwarderGrowth) {}

  base::UniqueFd udp;
  base::UniqueFd tcp;
  std::shared_ptr<RecentZones> recent;
  ForwardQueue jobs;
  ForwardQueue tcpForwards;  // TCP queries waiting and being forwarded, each by its connection
  std::mutex tcpMu;
  LaneCount tcpClients{kTCPClientBound};  // guarded by tcpMu; connections per client address
  std::list<TCPConn> conns;               // guarded by tcpMu
  base::TaskGroup tasks;

  // Admits a new connection of client: within the client's share, or in
  // place of one of its connections (shut down, its query ended; its task
  // then ends), the first of: one that holds no query (answered and idle,
  // or silent past kJostleAge since it opened); one whose query of a zone
  // never answered waits for a forwarder; one whose query of such a zone
  // has gone unanswered past kJostleAge; one opened lately that has sent
  // nothing yet; one whose query of a zone answered lately has gone
  // unanswered past kJostleAge (the least lately answered first); the
  // oldest first among equals. Nothing when none is: a query not read yet
  // is never cut, nor, young, one being forwarded or of a zone answered
  // lately; the new connection is closed then.
  std::optional<std::list<TCPConn>::iterator> Admit(int fd, const std::string& client) {
    std::lock_guard lk(tcpMu);
    const auto now = std::chrono::steady_clock::now();
    if (!tcpClients.TryTake(client)) {
      using Rank = std::tuple<int, int, std::chrono::steady_clock::time_point>;
      const auto rank = [&](const TCPConn& c) -> std::optional<Rank> {
        const bool old = now - c.since >= kJostleAge;
        const bool never = c.answered == Answered::kNever;
        switch (c.state) {
          case TCPConn::kIdle:
            return Rank{0, 0, c.since};
          case TCPConn::kNew: {
            // One whose query has come but is not read yet (a loaded
            // server) holds a query: it keeps its place. A silent one goes
            // first once it has been silent that long, else only after the
            // queries that are going unanswered.
            int pending = 0;
            if (::ioctl(c.fd, FIONREAD, &pending) == 0 && pending > 0) return std::nullopt;
            return Rank{old ? 0 : 3, 0, c.since};
          }
          case TCPConn::kLocal:
            return std::nullopt;
          case TCPConn::kQueued:
            if (never) return Rank{1, 0, c.since};
            break;
          case TCPConn::kForwarding:
            if (never && old) return Rank{2, 0, c.since};
            break;
        }
        if (!never && old) return Rank{4, static_cast<int>(c.answered), c.since};
        return std::nullopt;
      };
      auto victim = conns.end();
      std::optional<Rank> best;
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        if (it->client != client || it->cut) continue;
        const auto r = rank(*it);
        if (r && (!best || *r < *best)) {
          best = r;
          victim = it;
        }
      }
      if (victim == conns.end()) return std::nullopt;
      victim->cut = true;
      ::shutdown(victim->fd, SHUT_RDWR);
      if (victim->cancel) victim->cancel();
    }
    return conns.insert(conns.end(), TCPConn{fd, client, TCPConn::kNew, now, Answered::kNever, false, nullptr});
  }
  void Release(std::list<TCPConn>::iterator it) {
    std::lock_guard lk(tcpMu);
    if (!it->cut) tcpClients.Give(it->client);
    conns.erase(it);
  }
  // Marks what conn does from now on (a query queued or forwarded, of a
  // zone answered so lately, which cancel ends); false once it was cut.
  bool SetState(TCPConn& conn, TCPConn::State state, Answered answered = Answered::kNever,
                base::CancelFunc cancel = nullptr) {
    std::lock_guard lk(tcpMu);
    conn.state = state;
    conn.since = std::chrono::steady_clock::now();
    conn.answered = answered;
    conn.cancel = std::move(cancel);
    return !conn.cut;
  }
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
    if (!err) {
      auto run = std::make_unique<Run>(clock_);
      run->udp = std::move(*udp);
      run->tcp = std::move(tcp);
      Run* r = run.get();
      for (int i = 0; i < UDPReaders(); i++) r->tasks.Go([this, r](const base::Context& c) { ServeUDP(r, c); });
      for (int i = 0; i < kMaxForwarders; i++) r->tasks.Go([this, r](const base::Context& c) { ForwardUDP(r, c); });
      r->tasks.Go([r](const base::Context& c) { r->jobs.RunJostler(c); });
      r->tasks.Go([this, r](const base::Context& c) { ServeTCP(r, c); });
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
        (void)run->jobs.Offer(ForwardJob{std::string(reinterpret_cast<const char*>(request.data()), request.size()),
                                         from[i], std::move(d.upstreams), std::move(key)});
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

void LocalServer::ForwardUDP(Run* run, const base::Context& ctx) const {
  for (;;) {
    auto taken = run->jobs.Take(ctx);
    if (!taken) return;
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

void LocalServer::ServeTCP(Run* run, const base::Context& ctx) const {
  while (!ctx.Done()) {
    auto conn = netx::AcceptTCP(ctx, run->tcp.get());
    if (!conn) {
      if (ctx.Done()) return;
      ctx.WaitFor(std::chrono::milliseconds(50));  // out of descriptors, say: do not spin
      continue;
    }
    auto peer = netx::RemoteAddr(conn->get());
    if (!peer) continue;  // reset before it was taken
    // Over the bound, or this client's share of it with every connection
    // of the client busy: closed at once.
    auto admitted = run->Admit(conn->get(), ClientOf(peer->addr(), *Groups()));
    if (!admitted) continue;
    auto it = *admitted;
    int fd = conn->release();
    if (!run->tasks.Go([this, run, fd, it](const base::Context& c) {
          base::UniqueFd owned(fd);
          ServeConn(run, c, *it);
          run->Release(it);
        })) {
      run->Release(it);
      ::close(fd);
    }
  }
}

void LocalServer::ServeConn(Run* run, const base::Context& ctx, TCPConn& conn) const {
  const int fd = conn.fd;
  for (;;) {
    auto msg = ReadTCPMessage(ctx, fd, std::chrono::steady_clock::now() + kTCPIdleTimeout);
    if (!msg) return;  // closed, silent for too long, cut or stopping
    if (!run->SetState(conn, TCPConn::kLocal)) return;
    Decision d = Decide(Bytes(*msg));
    std::string reply;
    switch (d.action) {
      case Decision::kDrop:
        return;  // a request that does not parse ends the connection
      case Decision::kReply:
        reply = std::move(d.reply);
        break;
      case Decision::kForward: {
        // A query that may not be forwarded yet waits its turn as a UDP
        // request does; one that may not queue, or waited too long, is
        // dropped with the connection.
        const ShareKey key{LaneOf(*d.upstreams), conn.client, ZoneOf(d.name)};
        const Answered lately = run->recent->Of(key);
        auto [qctx, cancel] = base::Context::WithCancel(ctx);
        if (!run->SetState(conn, TCPConn::kForwarding, lately, cancel)) return;
        auto hold =
            run->tcpForwards.AwaitHold(key, qctx, [&] { (void)run->SetState(conn, TCPConn::kQueued, lately, cancel); });
        if (!hold) return;
        // Cut meanwhile: the forward ends at once, as its context has.
        (void)run->SetState(conn, TCPConn::kForwarding, lately, cancel);
        bool answered = false;
        reply = Forward(hold->ctx, Bytes(*msg), *d.upstreams, &answered);
        run->tcpForwards.Done(*hold, answered);
        // Jostled: closed unanswered, as when it may not be forwarded.
        if (!answered && hold->ctx.Done()) return;
        break;
      }
    }
    if (!reply.empty() && !WriteTCPMessage(ctx, fd, Bytes(reply), std::chrono::steady_clock::now() + kTCPIdleTimeout)) {
      return;
    }
    if (!run->SetState(conn, TCPConn::kIdle)) return;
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
