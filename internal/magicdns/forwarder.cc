#include "internal/magicdns/forwarder.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/base/threadname.h"
#include "internal/magicdns/wire.h"

namespace kavri::magicdns {

namespace {

constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kTCPTag = uint64_t{1} << 63;
constexpr size_t kHeader = 12;
constexpr size_t kMaxMessage = 65535;
// Datagrams read from one socket before the others get their turn.
constexpr int kReadBatch = 64;
// Bookkeeping of a forward beside its bytes, for the byte bound.
constexpr size_t kForwardOverhead = 400;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

uint16_t IDOf(std::span<const uint8_t> msg) { return static_cast<uint16_t>((msg[0] << 8) | msg[1]); }

void SetID(std::string& msg, uint16_t id) {
  msg[0] = static_cast<char>(id >> 8);
  msg[1] = static_cast<char>(id);
}

// Where the first question ends in msg, 0 when it cannot be told without
// parsing (a compressed name, a cut message).
size_t QuestionEnd(std::span<const uint8_t> msg) {
  size_t i = kHeader;
  while (i < msg.size()) {
    const uint8_t len = msg[i];
    if (len == 0) return i + 5 <= msg.size() ? i + 5 : 0;
    if (len & 0xc0) return 0;
    i += 1 + len;
  }
  return 0;
}

uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; }

// reply answers query: a response with its ID and its questions (names
// without regard to case).
bool AnswersQuery(const std::string& query, std::span<const uint8_t> reply) {
  const auto q = Bytes(query);
  if (reply.size() < kHeader || (reply[2] & 0x80) == 0 || IDOf(reply) != IDOf(q)) return false;
  // The common case, one question written out in full, compared as bytes.
  const size_t end = QuestionEnd(q);
  if (q[4] == 0 && q[5] == 1 && end != 0 && reply[4] == 0 && reply[5] == 1 && reply.size() >= end) {
    for (size_t i = kHeader; i < end; i++) {
      if (Lower(q[i]) != Lower(reply[i])) return false;
    }
    return true;
  }
  wire::Pkt parsed = wire::Parse(q);
  return parsed && wire::Answers(parsed.get(), reply);
}

std::string MatchKey(int sock, const netx::AddrPort& ap, uint16_t id) {
  const auto a = ap.addr().Unmap().As16();
  std::string k(1 + 2 + a.size() + 2, '\0');
  k[0] = static_cast<char>(sock);
  k[1] = static_cast<char>(id >> 8);
  k[2] = static_cast<char>(id);
  std::memcpy(k.data() + 3, a.data(), a.size());
  k[3 + a.size()] = static_cast<char>(ap.port() >> 8);
  k[4 + a.size()] = static_cast<char>(ap.port());
  return k;
}

// An upstream's key in the forwarder's record of it.
std::string UpstreamKey(const netx::AddrPort& ap) { return MatchKey(0, ap, 0); }

bool SameWaiter(const Forwarder::Waiter& a, const Forwarder::Waiter& b) {
  return a.id == b.id && a.conn == b.conn && a.from.len == b.from.len &&
         std::memcmp(&a.from.storage, &b.from.storage, a.from.len) == 0;
}

}  // namespace

struct Forwarder::Fwd {
  std::string key;       // the lane, a zero byte, the request past its ID
  std::string datagram;  // the request as sent: the current attempt's ID
  std::shared_ptr<const std::vector<std::string>> upstreams;
  size_t next = 0;  // the upstream the next attempt tries
  netx::AddrPort upstream;
  int sock = -1;
  std::string match;                      // its key in byMatch_; empty when it takes no datagram
  Clock::time_point firstSent, lastSent;  // of the current attempt
  bool resent = false;                    // in the current attempt
  Clock::time_point askedAgain;           // when a request last joined it
  std::multimap<Clock::time_point, Fwd*>::iterator deadline;
  bool hasDeadline = false;
  std::string client;
  std::list<Fwd*>::iterator place;  // in its client's list
  size_t cost = 0;                  // counted in bytes_
  std::vector<Waiter> waiters;
  // Fetching a truncated answer over TCP:
  uint64_t seq = 0;
  base::UniqueFd tcp;
  std::string tcpOut, tcpIn;
  std::string truncated;
};

Forwarder::Forwarder(Sink sink, Resolve resolve)
    : sink_(std::move(sink)), resolve_(std::move(resolve)), sockets_(size_t{2} * kForwardSockets) {}

Forwarder::~Forwarder() { Stop(); }

base::Status Forwarder::Start() {
  epoll_ = base::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return base::Fail(base::SyscallError("epoll_create1", errno));
  wake_ = base::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) return base::Fail(base::SyscallError("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
    return base::Fail(base::SyscallError("epoll_ctl", errno));
  }
  thread_ = std::thread([this] {
    base::SetThreadName("dns-forward");
    Loop();
  });
  return base::Ok();
}

void Forwarder::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  if (wake_) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

Forwarder::Stats Forwarder::Snapshot() const {
  std::lock_guard lk(mu_);
  Stats s = stats_;
  s.inFlight = byKey_.size();
  return s;
}

void Forwarder::Deliver(std::vector<Delivery>& out) {
  // Each waiter gets the answer with the ID it asked with.
  for (auto& d : out) {
    if (d.reply.size() >= 2) SetID(d.reply, d.to.id);
    sink_(d.to, std::move(d.reply));
  }
  out.clear();
}

void Forwarder::Submit(std::span<const uint8_t> request, std::shared_ptr<const std::vector<std::string>> upstreams,
                       const std::string& lane, const std::string& client, const Waiter& w) {
  if (request.size() < kHeader) return;
  std::vector<Delivery> out;
  {
    std::string key;
    key.reserve(lane.size() + request.size());
    key.append(lane).push_back('\0');
    key.append(reinterpret_cast<const char*>(request.data()) + 2, request.size() - 2);
    const auto now = Clock::now();
    std::lock_guard lk(mu_);
    if (stopping_ || !thread_.joinable()) return;
    if (auto it = byKey_.find(key); it != byKey_.end()) {
      Fwd* f = it->second.get();
      stats_.joined++;
      f->askedAgain = now;
      if (std::none_of(f->waiters.begin(), f->waiters.end(), [&](const Waiter& o) { return SameWaiter(o, w); })) {
        if (f->waiters.size() >= kMaxWaiters) {
          out.push_back({f->waiters.front(), {}});
          f->waiters.erase(f->waiters.begin());
        }
        f->waiters.push_back(w);
      }
      // A client asking again: the upstream may have lost the datagram.
      if (!f->tcp && !f->match.empty() && now - f->lastSent >= kResendAfter && LooksLostLocked(f, now) &&
          SendLocked(f, now)) {
        f->resent = true;
        stats_.resent++;
        SetDeadlineLocked(f, now + kAttemptTimeout);
      }
    } else {
      const size_t cost = 2 * request.size() + lane.size() + kForwardOverhead;
      while (!byKey_.empty() && (byKey_.size() >= kMaxForwards || bytes_ + cost > kMaxForwardBytes)) {
        EvictLocked(out);
      }
      auto owned = std::make_unique<Fwd>();
      Fwd* f = owned.get();
      f->key = std::move(key);
      f->datagram.assign(reinterpret_cast<const char*>(request.data()), request.size());
      f->upstreams = std::move(upstreams);
      f->client = client;
      f->waiters.push_back(w);
      auto& list = clients_[client];
      f->place = list.insert(list.end(), f);
      f->cost = cost;
      bytes_ += cost;
      byKey_.emplace(f->key, std::move(owned));
      AttemptLocked(f, now, out);
    }
  }
  Deliver(out);
}

void Forwarder::EvictLocked(std::vector<Delivery>& out) {
  std::list<Fwd*>* most = nullptr;
  for (auto& [client, list] : clients_) {
    if (!most || list.size() > most->size()) most = &list;
  }
  if (!most || most->empty()) return;
  Fwd* f = most->front();
  for (const Waiter& w : f->waiters) out.push_back({w, {}});
  stats_.evicted++;
  EraseLocked(f);
}

void Forwarder::EraseLocked(Fwd* f) {
  if (!f->match.empty()) byMatch_.erase(f->match);
  if (f->hasDeadline) deadlines_.erase(f->deadline);
  if (f->seq != 0) bySeq_.erase(f->seq);
  auto c = clients_.find(f->client);
  if (c != clients_.end()) {
    c->second.erase(f->place);
    if (c->second.empty()) clients_.erase(c);
  }
  bytes_ -= f->cost;
  const std::string key = f->key;
  byKey_.erase(key);  // closes its TCP connection, if any
}

void Forwarder::SetDeadlineLocked(Fwd* f, Clock::time_point at) {
  if (f->hasDeadline) deadlines_.erase(f->deadline);
  f->deadline = deadlines_.emplace(at, f);
  f->hasDeadline = true;
  // The loop may be waiting for a later one, or for none.
  if (f->deadline == deadlines_.begin() && std::this_thread::get_id() != thread_.get_id()) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

int Forwarder::SocketLocked(int family) {
  const int first = family == AF_INET ? 0 : kForwardSockets;
  const int i = first + static_cast<int>(arc4random_uniform(kForwardSockets));
  if (!sockets_[static_cast<size_t>(i)]) {
    // Bound when it first sends: to a port the kernel draws at random.
    base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    // An upstream's "port unreachable" comes back on the error queue, so
    // that its attempt fails at once, as on a connected socket.
    const int on = 1;
    (void)::setsockopt(fd.get(), family == AF_INET ? SOL_IP : SOL_IPV6, family == AF_INET ? IP_RECVERR : IPV6_RECVERR,
                       &on, sizeof on);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = uint64_t{1} + static_cast<uint64_t>(i);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) return -1;
    sockets_[static_cast<size_t>(i)] = std::move(fd);
  }
  return i;
}

bool Forwarder::SendLocked(Fwd* f, Clock::time_point now) {
  const netx::SockAddr to = netx::ToSockAddr(f->upstream);
  const ssize_t n = ::sendto(sockets_[static_cast<size_t>(f->sock)].get(), f->datagram.data(), f->datagram.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL, to.get(), to.len);
  // A full send buffer loses the datagram as the network might: the
  // client's retry or the attempt's end sees to it.
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR) return false;
  f->lastSent = now;
  stats_.sent++;
  return true;
}

void Forwarder::AttemptLocked(Fwd* f, Clock::time_point now, std::vector<Delivery>& out) {
  if (!f->match.empty()) {
    byMatch_.erase(f->match);
    f->match.clear();
  }
  while (f->next < f->upstreams->size()) {
    const std::string& up = (*f->upstreams)[f->next++];
    auto ap = resolve_(up);
    if (!ap) continue;
    const netx::AddrPort target(ap->addr().Unmap(), ap->port());
    const int sock = SocketLocked(target.addr().Is4() ? AF_INET : AF_INET6);
    if (sock < 0) continue;
    std::string m;
    uint16_t id = 0;
    for (int tries = 0; tries < 64; tries++) {
      id = static_cast<uint16_t>(arc4random());
      m = MatchKey(sock, target, id);
      if (!byMatch_.contains(m)) break;
      m.clear();
    }
    if (m.empty()) continue;
    f->upstream = target;
    f->sock = sock;
    f->resent = false;
    f->firstSent = now;
    SetID(f->datagram, id);
    if (!SendLocked(f, now)) continue;
    f->match = m;
    byMatch_.emplace(std::move(m), f);
    SetDeadlineLocked(f, now + kAttemptTimeout);
    return;
  }
  // Every upstream failed.
  std::string servfail;
  if (wire::Pkt req = wire::Parse(Bytes(f->datagram))) servfail = wire::Reply(req.get(), LDNS_RCODE_SERVFAIL, false);
  if (!servfail.empty()) {
    for (const Waiter& w : f->waiters) out.push_back({w, servfail});
  }
  EraseLocked(f);
}

bool Forwarder::LooksLostLocked(const Fwd* f, Clock::time_point now) {
  auto it = upstreams_.find(UpstreamKey(f->upstream));
  if (it == upstreams_.end()) return false;
  const Upstream& u = it->second;
  if (u.answeredSent > f->lastSent) return true;
  return u.timed && now - f->lastSent >= u.srtt + 4 * u.rttvar;
}

void Forwarder::AnsweredLocked(const Fwd* f, Clock::time_point now) {
  // Karn's rule: a forward sent more than once in its attempt tells
  // nothing of the round trip.
  if (f->resent) return;
  Upstream& u = upstreams_[UpstreamKey(f->upstream)];
  u.answeredSent = std::max(u.answeredSent, f->lastSent);
  const base::Duration rtt = now - f->firstSent;
  if (!u.timed) {
    u.srtt = rtt;
    u.rttvar = rtt / 2;
    u.timed = true;
    return;
  }
  const base::Duration err = rtt > u.srtt ? rtt - u.srtt : u.srtt - rtt;
  u.rttvar = (3 * u.rttvar + err) / 4;
  u.srtt = (7 * u.srtt + rtt) / 8;
}

void Forwarder::FinishLocked(Fwd* f, const std::string& answer, std::vector<Delivery>& out) {
  for (const Waiter& w : f->waiters) out.push_back({w, answer});
  EraseLocked(f);
}

void Forwarder::OnDatagram(int sock, std::span<const uint8_t> msg, const netx::SockAddr& from,
                           std::vector<Delivery>& out) {
  if (msg.size() < kHeader || (msg[2] & 0x80) == 0) return;
  auto ap = netx::FromSockAddr(from.get(), from.len);
  if (!ap) return;
  auto it = byMatch_.find(MatchKey(sock, *ap, IDOf(msg)));
  if (it == byMatch_.end()) return;
  Fwd* f = it->second;
  if (!AnswersQuery(f->datagram, msg)) return;
  std::string answer(reinterpret_cast<const char*>(msg.data()), msg.size());
  AnsweredLocked(f, Clock::now());
  if (wire::Truncated(msg)) {
    StartTCPLocked(f, std::move(answer), Clock::now(), out);
    return;
  }
  FinishLocked(f, answer, out);
}

void Forwarder::OnError(int sock, int fd, std::vector<Delivery>& out) {
  for (int k = 0; k < kReadBatch; k++) {
    netx::SockAddr to;
    uint8_t head[kHeader];
    iovec iov{head, sizeof head};
    alignas(cmsghdr) char control[512];
    msghdr msg{};
    msg.msg_name = to.get();
    msg.msg_namelen = sizeof to.storage;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    to.len = msg.msg_namelen;
    bool refused = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
        sock_extended_err ee;
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        refused = refused || ee.ee_errno == ECONNREFUSED;
      }
    }
    auto ap = netx::FromSockAddr(to.get(), to.len);
    if (!refused || n < 2 || !ap) continue;
    // The datagram that was refused carries the ID it was sent with.
    const netx::AddrPort target(ap->addr().Unmap(), ap->port());
    std::lock_guard lk(mu_);
    auto it = byMatch_.find(MatchKey(sock, target, IDOf({head, static_cast<size_t>(n)})));
    if (it != byMatch_.end()) AttemptLocked(it->second, Clock::now(), out);
  }
}

void Forwarder::StartTCPLocked(Fwd* f, std::string truncated, Clock::time_point now, std::vector<Delivery>& out) {
  byMatch_.erase(f->match);
  f->match.clear();
  f->truncated = std::move(truncated);
  const netx::SockAddr to = netx::ToSockAddr(f->upstream);
  base::UniqueFd fd(::socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd || (::connect(fd.get(), to.get(), to.len) != 0 && errno != EINPROGRESS)) {
    FinishLocked(f, f->truncated, out);
    return;
  }
  f->seq = ++seq_;
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLIN;
  ev.data.u64 = kTCPTag | f->seq;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
    f->seq = 0;
    FinishLocked(f, f->truncated, out);
    return;
  }
  bySeq_.emplace(f->seq, f);
  f->tcp = std::move(fd);
  f->tcpOut = std::string{static_cast<char>(f->datagram.size() >> 8), static_cast<char>(f->datagram.size())};
  f->tcpOut += f->datagram;
  SetDeadlineLocked(f, now + kAttemptTimeout);
}

void Forwarder::OnTCP(uint64_t seq, uint32_t events, std::vector<Delivery>& out) {
  auto it = bySeq_.find(seq);
  if (it == bySeq_.end()) return;
  Fwd* f = it->second;
  const int fd = f->tcp.get();
  while (!f->tcpOut.empty()) {
    const ssize_t n = ::send(fd, f->tcpOut.data(), f->tcpOut.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      f->tcpOut.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(events & (EPOLLERR | EPOLLHUP))) return;
    FinishLocked(f, f->truncated, out);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kTCPTag | seq;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      f->tcpIn.append(buf, static_cast<size_t>(n));
      // Whole messages: the one that answers ends the fetch.
      while (f->tcpIn.size() >= 2) {
        const size_t len = (size_t{static_cast<uint8_t>(f->tcpIn[0])} << 8) | static_cast<uint8_t>(f->tcpIn[1]);
        if (f->tcpIn.size() < 2 + len) break;
        std::string msg = f->tcpIn.substr(2, len);
        f->tcpIn.erase(0, 2 + len);
        if (AnswersQuery(f->datagram, Bytes(msg))) {
          FinishLocked(f, msg, out);
          return;
        }
      }
      if (f->tcpIn.size() > 2 + kMaxMessage) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;  // closed or failed before the answer came
  }
  FinishLocked(f, f->truncated, out);
}

void Forwarder::Loop() {
  std::array<epoll_event, 64> evs{};
  std::vector<Delivery> out;
  std::string buf(kMaxMessage, '\0');
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      if (!deadlines_.empty()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60000));
      }
    }
    const int n = ::epoll_wait(epoll_.get(), evs.data(), static_cast<int>(evs.size()), timeout);
    for (int i = 0; i < n; i++) {
      const uint64_t tag = evs[static_cast<size_t>(i)].data.u64;
      if (tag == kWakeTag) {
        uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
        continue;
      }
      if (tag & kTCPTag) {
        std::lock_guard lk(mu_);
        OnTCP(tag & ~kTCPTag, evs[static_cast<size_t>(i)].events, out);
        continue;
      }
      const int sock = static_cast<int>(tag - 1);
      int fd;
      {
        std::lock_guard lk(mu_);
        fd = sockets_[static_cast<size_t>(sock)].get();
      }
      if (evs[static_cast<size_t>(i)].events & EPOLLERR) OnError(sock, fd, out);
      for (int k = 0; k < kReadBatch; k++) {
        netx::SockAddr from;
        from.len = sizeof from.storage;
        const ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, from.get(), &from.len);
        if (got < 0) {
          if (errno == EINTR) continue;
          break;
        }
        std::lock_guard lk(mu_);
        OnDatagram(sock, {reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(got)}, from, out);
      }
    }
    {
      // Attempts past their time: the next upstream, or the truncated
      // answer kept when its TCP fetch did not come.
      std::lock_guard lk(mu_);
      const auto now = Clock::now();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        Fwd* f = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        f->hasDeadline = false;
        if (f->tcp) {
          FinishLocked(f, f->truncated, out);
        } else if (!f->resent && f->next >= f->upstreams->size() && f->askedAgain > f->lastSent && SendLocked(f, now)) {
          // The last upstream, never sent again, while its clients still
          // ask: its one datagram may have been lost before it was known
          // how soon it answers. One more attempt, not SERVFAIL yet.
          f->resent = true;
          stats_.resent++;
          SetDeadlineLocked(f, now + kAttemptTimeout);
        } else {
          AttemptLocked(f, now, out);
        }
      }
    }
    Deliver(out);
  }
}

}  // namespace kavri::magicdns
