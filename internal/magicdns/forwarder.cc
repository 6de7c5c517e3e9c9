#include "internal/magicdns/forwarder.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/base/threadname.h"
#include "internal/magicdns/wire.h"

namespace kavri::magicdns {

namespace {

constexpr size_t kHeader = 12;
constexpr size_t kMaxMessage = 65535;
constexpr size_t kPlainUDPSize = 512;
// How long a TCP connection that answered stays open for the next fetch.
constexpr base::Duration kTCPIdle = std::chrono::seconds(5);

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

void PutAddrPort(std::string& k, const netx::AddrPort& ap) {
  const auto a = ap.addr().Unmap().As16();
  k.append(reinterpret_cast<const char*>(a.data()), a.size());
  k.push_back(static_cast<char>(ap.port() >> 8));
  k.push_back(static_cast<char>(ap.port()));
}

// A datagram's place in the table: the socket it came to, the upstream it
// came from and its ID.
std::string MatchKey(int sock, const netx::AddrPort& ap, uint16_t id) {
  std::string k;
  k.reserve(4 + 2 + 18);
  for (int shift = 24; shift >= 0; shift -= 8) k.push_back(static_cast<char>(static_cast<uint32_t>(sock) >> shift));
  k.push_back(static_cast<char>(id >> 8));
  k.push_back(static_cast<char>(id));
  PutAddrPort(k, ap);
  return k;
}

std::string UpstreamKey(const netx::AddrPort& ap) {
  std::string k;
  PutAddrPort(k, ap);
  return k;
}

bool SameWaiter(const Forwarder::Waiter& a, const Forwarder::Waiter& b) {
  return a.id == b.id && a.conn == b.conn && a.from.len == b.from.len &&
         std::memcmp(&a.from.storage, &b.from.storage, a.from.len) == 0;
}

// SERVFAIL to the request: what a waiter gets when its forward fails or
// gives way.
std::string ServFail(const std::string& request) {
  wire::Pkt req = wire::Parse(Bytes(request));
  return req ? wire::Reply(req.get(), LDNS_RCODE_SERVFAIL, false) : std::string();
}

// The largest UDP reply the request's sender takes.
size_t UDPSizeOf(const std::string& request) {
  wire::Pkt req = wire::Parse(Bytes(request));
  if (!req || !ldns_pkt_edns(req.get())) return kPlainUDPSize;
  return std::max<size_t>(kPlainUDPSize, ldns_pkt_edns_udp_size(req.get()));
}

}  // namespace

struct Forwarder::Client {
  std::string name;
  size_t forwards = 0, bytes = 0;
  size_t load = 0;  // its key in byLoad_, when it holds forwards
  bool indexed = false;
  std::list<Fwd*> quiet, asked;  // its forwards, oldest first
};

struct Forwarder::Fwd {
  std::string key;  // the lane, a zero byte, the request past its ID
  size_t laneLen = 0;
  uint64_t serial = 0;
  bool launching = false;  // its first send is being made outside the lock
  std::shared_ptr<const std::vector<std::string>> upstreams;
  size_t next = 0;  // the upstream the next attempt tries
  // The current attempt:
  netx::AddrPort upstream;
  Upstream* up = nullptr;
  uint16_t id = 0;
  Clock::time_point first, last;  // its first and latest send
  int resends = 0;
  int sock = -1;
  bool ownSock = false;
  int attempt = 0;  // attempts made
  // Every send's key in byMatch_: each send has an ID of its own, so that
  // an answer tells which send it answers.
  struct Match {
    std::string key;
    Clock::time_point sent;
    int attempt;
  };
  std::vector<Match> matches;
  std::multimap<Clock::time_point, Fwd*>::iterator deadline;
  bool hasDeadline = false;
  std::multimap<Clock::time_point, Fwd*>::iterator copy;  // its next copy's time
  bool hasCopy = false;
  bool probe = false;  // one early copy to an upstream not known to lose
  Client* owner = nullptr;
  bool asked = false;               // a request joined it
  std::list<Fwd*>::iterator place;  // in its owner's quiet or asked list
  size_t charged = 0;               // bytes charged to its owner
  struct Held {
    Waiter w;
    Client* c;
  };
  std::vector<Held> waiters;
  // Fetching a truncated answer over TCP:
  enum State { kUDP, kTCPWait, kTCP } state = kUDP;
  std::string truncated;
  Conn* conn = nullptr;
  bool tcpRetried = false;

  // The request as sent with id.
  std::string Datagram(uint16_t with) const {
    std::string d(2, '\0');
    d.append(key, laneLen + 1);
    SetID(d, with);
    return d;
  }
};

struct Forwarder::Conn {
  int h = -1;
  Upstream* up = nullptr;
  Fwd* f = nullptr;  // the fetch it carries; none when idle
  std::string out;   // still to write
  std::string in;
  bool reused = false;
  Clock::time_point idleSince;
};

namespace {

// A forward's hash, list and map nodes, its match key and the allocations'
// own overhead, beside its record and its key.
constexpr size_t kNodes = 256;
// A waiter's place in its forward's list.
constexpr size_t kWaiterCharge = sizeof(Forwarder::Waiter) + 16;

}  // namespace

Forwarder::Forwarder(Sink sink, Resolve resolve, std::unique_ptr<ForwardIo> io, Limits limits)
    : Forwarder(
          [sink = std::move(sink)](std::span<Delivery> replies) {
            for (auto& d : replies) sink(d.to, std::move(d.reply));
          },
          std::move(resolve), std::move(io), limits) {}

Forwarder::Forwarder(BatchSink sink, Resolve resolve, std::unique_ptr<ForwardIo> io, Limits limits)
    : sink_(std::move(sink)),
      resolve_(std::move(resolve)),
      limits_(limits),
      io_(io ? std::move(io) : NewSystemIo()),
      shared_(size_t{2} * kSharedSockets, -1) {}

Forwarder::~Forwarder() {
  Stop();
  if (!io_) return;
  for (auto& [h, s] : socks_) io_->Close(h);
  for (auto& [h, c] : conns_) io_->Close(h);
  for (int h : closing_) io_->Close(h);
}

base::Status Forwarder::Start() {
  if (!io_) return base::Fail(base::Errorf("magicdns: forwarder: no epoll"));
  thread_ = std::thread([this] {
    base::SetThreadName("dns-forward");
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
      }
      Poll();
    }
  });
  return base::Ok();
}

void Forwarder::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  if (io_) io_->Wake();
  if (thread_.joinable()) thread_.join();
}

Forwarder::Stats Forwarder::Snapshot() const {
  std::lock_guard lk(mu_);
  Stats s = stats_;
  s.inFlight = byKey_.size();
  s.bytes = bytes_;
  s.sockets = socks_.size();
  s.tcpConns = conns_.size();
  return s;
}

void Forwarder::Deliver(std::vector<Delivery>& out) {
  // Each waiter gets the answer with the ID it asked with.
  std::erase_if(out, [](const Delivery& d) { return d.reply.empty(); });
  for (auto& d : out) {
    if (d.reply.size() >= 2) SetID(d.reply, d.to.id);
  }
  if (!out.empty()) sink_(out);
  out.clear();
}

// ---------------------------------------------------------------------------
// Clients and room

Forwarder::Client* Forwarder::ClientLocked(const std::string& name) {
  auto [it, added] = clients_.try_emplace(name);
  if (added) it->second.name = name;
  return &it->second;
}

void Forwarder::ChargeLocked(Client* c, long delta, long forwards) {
  if (c->indexed) byLoad_.erase({c->load, c});
  c->bytes = static_cast<size_t>(static_cast<long>(c->bytes) + delta);
  c->forwards = static_cast<size_t>(static_cast<long>(c->forwards) + forwards);
  bytes_ = static_cast<size_t>(static_cast<long>(bytes_) + delta);
  // Forwards counted as their share of the byte bound when the table is
  // full.
  c->load = std::max(c->forwards * (limits_.bytes / limits_.forwards), c->bytes);
  c->indexed = c->forwards > 0;
  if (c->indexed) byLoad_.emplace(c->load, c);
}

void Forwarder::SweepLocked() {
  std::sort(emptied_.begin(), emptied_.end());
  emptied_.erase(std::unique(emptied_.begin(), emptied_.end()), emptied_.end());
  for (Client* c : emptied_) {
    if (c->forwards == 0 && c->bytes == 0) {
      const std::string name = c->name;
      clients_.erase(name);
    }
  }
  emptied_.clear();
}

bool Forwarder::MakeRoomLocked(Client* c, size_t cost, bool forward, const Fwd* keep, std::vector<Delivery>& out) {
  while (byKey_.size() + (forward ? 1 : 0) > limits_.forwards || bytes_ + cost > limits_.bytes) {
    Fwd* victim = nullptr;
    for (auto it = byLoad_.rbegin(); it != byLoad_.rend() && !victim; ++it) {
      Client* k = it->second;
      // Nobody asked again for the newcomer: it gives way before a forward
      // of its client that somebody did ask for again.
      if (k == c && forward && k->quiet.empty()) return false;
      for (auto* list : {&k->quiet, &k->asked}) {
        for (Fwd* f : *list) {
          if (f != keep) {
            victim = f;
            break;
          }
        }
        if (victim) break;
      }
    }
    if (!victim) return false;
    const std::string fail = ServFail(victim->Datagram(0));
    for (const auto& h : victim->waiters) out.push_back({h.w, fail});
    stats_.evicted++;
    EraseLocked(victim);
  }
  return true;
}

void Forwarder::MarkAskedLocked(Fwd* f) {
  if (f->asked) return;
  f->asked = true;
  f->owner->asked.splice(f->owner->asked.end(), f->owner->quiet, f->place);
}

// ---------------------------------------------------------------------------
// Submit

void Forwarder::Submit(std::span<const uint8_t> request, std::shared_ptr<const std::vector<std::string>> upstreams,
                       const std::string& lane, const std::string& client, const Waiter& w) {
  Request r{request, std::move(upstreams), lane, client, w};
  Submit(std::span<Request>(&r, 1));
}

void Forwarder::Submit(std::span<Request> batch) {
  std::vector<Delivery> out;
  std::vector<Launch> launches;
  std::vector<std::string> keys;
  keys.reserve(batch.size());
  for (const Request& r : batch) {
    std::string key;
    if (r.bytes.size() >= kHeader) {
      key.reserve(r.lane.size() + r.bytes.size());
      key.append(r.lane).push_back('\0');
      key.append(reinterpret_cast<const char*>(r.bytes.data()) + 2, r.bytes.size() - 2);
    }
    keys.push_back(std::move(key));
  }
  {
    std::lock_guard lk(mu_);
    if (stopping_ || !io_) return;
    const auto now = io_->Now();
    for (size_t i = 0; i < batch.size(); i++) {
      if (!keys[i].empty()) SubmitLocked(batch[i], std::move(keys[i]), now, launches, out);
    }
    FinishTurnLocked(out);
  }
  if (!launches.empty()) Fly(launches, out);
  Deliver(out);
}

void Forwarder::SubmitLocked(Request& r, std::string key, Clock::time_point now, std::vector<Launch>& launches,
                             std::vector<Delivery>& out) {
  const Waiter& w = r.w;
  Client* c = ClientLocked(r.client);
  const auto refuse = [&] {
    stats_.refused++;
    out.push_back({w, ServFail(std::string(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()))});
  };
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    Fwd* f = it->second.get();
    stats_.joined++;
    MarkAskedLocked(f);
    auto& ws = f->waiters;
    if (std::none_of(ws.begin(), ws.end(), [&](const Fwd::Held& o) { return SameWaiter(o.w, w); })) {
      if (ws.size() >= limits_.waiters) {
        // Full: the client's newer ask takes its own oldest one's place.
        auto mine = std::find_if(ws.begin(), ws.end(), [&](const Fwd::Held& o) { return o.c == c; });
        if (mine == ws.end()) {
          refuse();
        } else {
          ws.erase(mine);
          ws.push_back({w, c});
        }
      } else if (MakeRoomLocked(c, kWaiterCharge, false, f, out)) {
        ws.push_back({w, c});
        ChargeLocked(c, static_cast<long>(kWaiterCharge), 0);
      } else {
        refuse();
      }
    }
    // A client asking again: the datagram may have been lost.
    if (f->state == Fwd::kUDP && !f->matches.empty()) ResendIfLostLocked(f, now);
  } else {
    const size_t cost = sizeof(Fwd) + kNodes + key.size();
    if (!MakeRoomLocked(c, cost + kWaiterCharge, true, nullptr, out)) {
      refuse();
    } else {
      auto owned = std::make_unique<Fwd>();
      Fwd* f = owned.get();
      f->key = std::move(key);
      f->laneLen = r.lane.size();
      f->serial = ++serial_;
      f->upstreams = std::move(r.upstreams);
      f->owner = c;
      f->place = c->quiet.insert(c->quiet.end(), f);
      f->waiters.push_back({w, c});
      f->charged = cost;
      ChargeLocked(c, static_cast<long>(cost + kWaiterCharge), 1);
      byKey_.emplace(std::string_view(f->key), std::move(owned));
      AttemptLocked(f, now, out, &launches);
    }
  }
  emptied_.push_back(c);
}

// ---------------------------------------------------------------------------
// Attempts

Forwarder::Upstream& Forwarder::UpstreamOfLocked(const netx::AddrPort& ap) {
  auto [it, added] = upstreams_.try_emplace(UpstreamKey(ap));
  if (added) {
    it->second.name = ap.String();
    it->second.addr = ap;
  }
  return it->second;
}

base::Duration Forwarder::RetransmitLocked(Upstream& u, Clock::time_point now) {
  base::Duration rto = u.timed ? u.srtt + 4 * u.rttvar : kInitialRetransmit;
  // A slow answer is not a lost one: a datagram is given what the
  // upstream's slowest recent answer took.
  RollWindowLocked(u, now);
  const base::Duration slow = std::max(u.slowNow, u.slowBefore);
  return std::max(rto, slow + slow / 8);
}

void Forwarder::ResendIfLostLocked(Fwd* f, Clock::time_point now) {
  Upstream& u = *f->up;
  // A lossy upstream's copies go at their own time; a retry may find one
  // due that the loop has not sent yet.
  if (CopiesLocked(u, now) > 1) {
    CopyIfDueLocked(f, now);
    return;
  }
  const base::Duration since = now - f->last;
  if (since < kResendAfter || now >= f->first + kAttemptTimeout) return;
  // An upstream that has answered since this datagram went out is
  // answering: past its time the datagram is lost, as a segment is when
  // later ones were acknowledged. One that has not may have slowed down
  // or gone: the time doubles with each re-send until it answers a
  // forward sent once (Karn).
  const bool answering = u.answeredAt > f->last;
  const int doublings = std::min(f->resends + (answering ? 0 : u.backoff), kMaxBackoff);
  if (since < RetransmitLocked(u, now) * (1 << doublings)) return;
  // Within the upstream's retry budget: slowness it has not been seen to
  // have yet costs it a tenth more at most.
  if (!WithinBudgetLocked(u, 1)) return;
  ResendLocked(f, now);
}

bool Forwarder::ResendLocked(Fwd* f, Clock::time_point now) {
  Upstream& u = *f->up;
  const bool answering = u.answeredAt > f->last;
  if (!SendLocked(f, now)) return false;
  f->resends++;
  u.resentNow++;
  if (!answering) u.backoff = std::min(u.backoff + 1, kMaxBackoff);
  stats_.resent++;
  return true;
}

bool Forwarder::WithinBudgetLocked(const Upstream& u, int copies) const {
  const uint64_t share = kRetryPercent + 100 * static_cast<uint64_t>(copies - 1);
  return u.resentNow + u.resentBefore < kRetryFloor + (u.firstNow + u.firstBefore) * share / 100;
}

int Forwarder::CopiesLocked(Upstream& u, Clock::time_point now) {
  RollWindowLocked(u, now);
  const uint64_t lost = u.lostNow + u.lostBefore;
  if (lost < kMinLossEvents) return 1;
  // Of all its attempts, or of those sent again (a few, while it is not
  // known to lose): the share a later send had to answer.
  const uint64_t loss =
      std::max(lost * 1000 / std::max<uint64_t>(u.endedNow + u.endedBefore, 1),
               (u.rescuedNow + u.rescuedBefore) * 1000 / std::max<uint64_t>(u.copiedNow + u.copiedBefore, 1));
  // Half the share ends it, so that a loss near the mark does not turn
  // copies on and off (each turn on looks through the table).
  if (loss < (u.lossy ? kMaterialLoss / 2 : kMaterialLoss)) {
    u.lossy = false;
    return 1;
  }
  if (!u.lossy) {
    // Attempts in flight to it get their copies too.
    u.lossy = true;
    lossy_.push_back(&u);
  }
  // Two copies leave loss² of names unanswered.
  return loss * loss <= kMaterialLoss * 1000 ? 2 : kMaxCopies;
}

std::optional<Forwarder::Clock::time_point> Forwarder::NextCopyLocked(Fwd* f, Clock::time_point now) {
  Upstream& u = *f->up;
  int copies = CopiesLocked(u, now);
  if (copies == 1 && f->probe) copies = 2;
  if (f->resends + 1 >= copies) return std::nullopt;
  // The last send whose answer still comes within the attempt (give or
  // take the loop's turn: most answers come sooner than the slowest).
  const base::Duration slow = std::max({u.slowNow, u.slowBefore, u.timed ? u.srtt : kInitialRetransmit});
  const Clock::time_point latest = f->first + kAttemptTimeout - slow + kMinEarlyGap;
  if (latest <= f->first + kMinEarlyGap) return std::nullopt;
  // Copies at even steps from the first send, the last one at `latest`
  // or sooner when the retransmission time is shorter; a probe goes
  // early: it is there to learn.
  const base::Duration spread = (latest - kMinEarlyGap - f->first) / (copies - 1);
  const base::Duration after = f->probe && f->resends == 0 ? kProbeAfter : RetransmitLocked(u, now);
  base::Duration gap = std::max(std::min(after, spread), kMinEarlyGap);
  // One that answers nothing may have slowed down or gone (Karn).
  if (u.answeredAt <= f->last) gap *= 1 << std::min(u.backoff, kMaxBackoff);
  const Clock::time_point at = f->first + gap * (f->resends + 1);
  if (at > latest) return std::nullopt;
  return std::max(at, f->last + kMinEarlyGap);
}

void Forwarder::CopyIfDueLocked(Fwd* f, Clock::time_point now) {
  const auto at = NextCopyLocked(f, now);
  if (!at) return;
  if (*at <= now) {
    if (!WithinBudgetLocked(*f->up, CopiesLocked(*f->up, now)) || !ResendLocked(f, now)) return;
  }
  ScheduleCopyLocked(f, now);
}

void Forwarder::ScheduleCopyLocked(Fwd* f, Clock::time_point now) {
  if (f->hasCopy) copies_.erase(f->copy);
  f->hasCopy = false;
  const auto at = NextCopyLocked(f, now);
  if (!at) return;
  f->copy = copies_.emplace(*at, f);
  f->hasCopy = true;
  if (f->copy == copies_.begin()) io_->Wake();
}

void Forwarder::NoteUnansweredLocked(Fwd* f, Clock::time_point now) {
  Upstream& u = *f->up;
  RollWindowLocked(u, now);
  u.endedNow++;
  if (f->resends > 0) u.copiedNow++;
  if (f->asked && u.answeredAt > f->first) {
    u.lostNow++;
    CopiesLocked(u, now);  // attempts in flight may need copies now
  }
}

void Forwarder::RollWindowLocked(Upstream& u, Clock::time_point now) {
  if (now - u.windowStart < kSlowWindow) return;
  const bool adjacent = now - u.windowStart < 2 * kSlowWindow;
  u.slowBefore = adjacent ? u.slowNow : base::Duration{};
  u.firstBefore = adjacent ? u.firstNow : 0;
  u.resentBefore = adjacent ? u.resentNow : 0;
  u.endedBefore = adjacent ? u.endedNow : 0;
  u.lostBefore = adjacent ? u.lostNow : 0;
  u.probedBefore = adjacent ? u.probedNow : 0;
  u.copiedBefore = adjacent ? u.copiedNow : 0;
  u.rescuedBefore = adjacent ? u.rescuedNow : 0;
  u.slowNow = {};
  u.firstNow = u.resentNow = u.endedNow = u.lostNow = u.probedNow = u.copiedNow = u.rescuedNow = 0;
  u.windowStart = now;
}

void Forwarder::SampleLocked(Upstream& u, base::Duration rtt, Clock::time_point now) {
  // As TCP does (RFC 6298), from the send the answer answers.
  u.backoff = 0;
  RollWindowLocked(u, now);
  u.slowNow = std::max(u.slowNow, rtt);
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

int Forwarder::SocketLocked(Fwd* f, int family) {
  if (f->sock >= 0 && socks_[f->sock].family == family) return f->sock;
  ReleaseSocketLocked(f);
  if (own_ < limits_.ownSockets) {
    const int h = io_->OpenUDP(family, 0);
    if (h >= 0) {
      socks_[h] = {family, false};
      own_++;
      f->sock = h;
      f->ownSock = true;
      return h;
    }
  }
  // Past the bound (or out of descriptors): a shared socket.
  const size_t i = (family == AF_INET ? 0 : kSharedSockets) + io_->Random() % kSharedSockets;
  if (shared_[i] < 0) {
    const int h = io_->OpenUDP(family, kSharedReceiveBuffer);
    if (h < 0) return -1;
    socks_[h] = {family, true};
    shared_[i] = h;
  }
  f->sock = shared_[i];
  return f->sock;
}

void Forwarder::ReleaseSocketLocked(Fwd* f) {
  // Its attempts' keys name the socket: no answer can come to it now.
  for (const auto& m : f->matches) byMatch_.erase(m.key);
  f->matches.clear();
  if (f->ownSock) {
    // Closed by the loop at the end of its turn.
    socks_.erase(f->sock);
    if (closing_.empty() && !inTurn_) io_->Wake();
    closing_.push_back(f->sock);
    own_--;
  }
  f->sock = -1;
  f->ownSock = false;
}

bool Forwarder::ExpectLocked(Fwd* f, Clock::time_point now) {
  std::string m;
  for (int tries = 0; tries < 64 && m.empty(); tries++) {
    f->id = static_cast<uint16_t>(io_->Random());
    m = MatchKey(f->sock, f->upstream, f->id);
    if (byMatch_.contains(m)) m.clear();
  }
  if (m.empty()) return false;
  byMatch_.emplace(m, f);
  f->matches.push_back({std::move(m), now, f->attempt});
  f->last = now;
  stats_.sent++;
  return true;
}

void Forwarder::UnexpectLocked(Fwd* f, const std::string& key, Clock::time_point last) {
  auto it = std::find_if(f->matches.begin(), f->matches.end(), [&](const Fwd::Match& m) { return m.key == key; });
  if (it == f->matches.end()) return;
  byMatch_.erase(key);
  f->matches.erase(it);
  f->last = last;
  stats_.sent--;
}

bool Forwarder::SendLocked(Fwd* f, Clock::time_point now) {
  const Clock::time_point last = f->last;
  if (!ExpectLocked(f, now)) return false;
  if (io_->SendTo(f->sock, f->upstream, Bytes(f->Datagram(f->id)))) return true;
  UnexpectLocked(f, f->matches.back().key, last);
  return false;
}

void Forwarder::Fly(std::vector<Launch>& launches, std::vector<Delivery>& out) {
  // A socket of its own is watched only once the table knows it: what
  // comes before waits in it.
  std::vector<int> opened(launches.size(), -1);
  for (size_t i = 0; i < launches.size(); i++) {
    Launch& l = launches[i];
    int h = l.sock;
    if (h < 0) h = opened[i] = io_->OpenUnwatched(l.family);
    l.sent = h >= 0 && io_->SendTo(h, l.to, Bytes(l.datagram));
  }
  std::vector<int> unused;
  {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < launches.size(); i++) {
      if (!LandLocked(launches[i], opened[i], out) && opened[i] >= 0) unused.push_back(opened[i]);
    }
    FinishTurnLocked(out);
  }
  // Never known to the table nor watched: nobody else has them.
  for (int h : unused) io_->Close(h);
}

bool Forwarder::LandLocked(Launch& l, int opened, std::vector<Delivery>& out) {
  auto it = launching_.find(l.serial);
  Fwd* f = it == launching_.end() ? nullptr : it->second;
  if (f) {
    launching_.erase(it);
    f->launching = false;
  }
  // Ended, or on to another attempt (its time ran out meanwhile).
  const bool current = f && f->attempt == l.attempt && f->state == Fwd::kUDP;
  const auto now = io_->Now();
  if (l.sock >= 0) {
    // A shared socket: the reply was expected before the send.
    if (!current || l.sent) return true;
    UnexpectLocked(f, MatchKey(l.sock, l.to, l.id), f->first);
    AttemptLocked(f, now, out);
    return true;
  }
  own_--;  // the place it held
  if (!current) return false;
  if (opened < 0 || !io_->Watch(opened)) {
    // No socket of its own: this attempt again as without the launch,
    // which shares one when it cannot open its own.
    f->attempt--;
    f->next--;
    AttemptLocked(f, now, out);
    return false;
  }
  own_++;
  socks_[opened] = {l.family, false};
  f->sock = opened;
  f->ownSock = true;
  if (!l.sent) {
    AttemptLocked(f, now, out);
    return true;
  }
  std::string key = MatchKey(opened, l.to, l.id);
  byMatch_.emplace(key, f);
  f->matches.push_back({std::move(key), f->last, l.attempt});
  stats_.sent++;
  // A copy that fell due while the first send was out waited for it.
  if (!f->hasCopy) ScheduleCopyLocked(f, now);
  return true;
}

void Forwarder::AttemptLocked(Fwd* f, Clock::time_point now, std::vector<Delivery>& out, std::vector<Launch>* later) {
  while (f->next < f->upstreams->size()) {
    const std::string& name = (*f->upstreams)[f->next++];
    auto ap = resolve_(name);
    if (!ap) continue;
    const netx::AddrPort target(ap->addr().Unmap(), ap->port());
    const int family = target.addr().Is4() ? AF_INET : AF_INET6;
    // A new forward's socket is opened, and its first datagram sent, by
    // the caller once the table is unlocked (Fly).
    const bool launch = later && f->sock < 0 && !f->launching;
    const bool own = launch && own_ < limits_.ownSockets;
    if (!own && SocketLocked(f, family) < 0) continue;
    f->upstream = target;
    f->up = &UpstreamOfLocked(target);
    f->attempt++;
    f->resends = 0;
    f->first = now;
    if (launch) {
      Launch l;
      l.serial = f->serial;
      l.attempt = f->attempt;
      l.family = family;
      l.sock = own ? -1 : f->sock;
      l.to = target;
      if (own) {
        // Its socket is new: any ID is free on it.
        own_++;
        f->id = static_cast<uint16_t>(io_->Random());
      } else if (!ExpectLocked(f, now)) {
        continue;
      }
      l.id = f->id;
      l.datagram = f->Datagram(f->id);
      f->last = now;
      f->launching = true;
      launching_[f->serial] = f;
      later->push_back(std::move(l));
    } else if (!SendLocked(f, now)) {
      continue;
    }
    RollWindowLocked(*f->up, now);
    f->up->firstNow++;
    SetDeadlineLocked(f, now + kAttemptTimeout);
    // A few attempts to an upstream not known to lose get one early copy:
    // how else would its loss be seen before attempts end unanswered?
    Upstream& u = *f->up;
    f->probe = u.timed && CopiesLocked(u, now) == 1 &&
               u.probedNow + u.probedBefore < (u.firstNow + u.firstBefore) * kProbePercent / 100;
    if (f->probe) u.probedNow++;
    ScheduleCopyLocked(f, now);
    return;
  }
  FailLocked(f, out);
}

void Forwarder::FailLocked(Fwd* f, std::vector<Delivery>& out) {
  const std::string fail = ServFail(f->Datagram(0));
  for (const auto& h : f->waiters) out.push_back({h.w, fail});
  EraseLocked(f);
}

void Forwarder::FinishLocked(Fwd* f, const std::string& answer, std::vector<Delivery>& out) {
  // An answer fetched over TCP may not fit a UDP waiter's datagram: that
  // one gets the truncated answer, which tells its stub to ask over TCP.
  size_t udpSize = kMaxMessage;
  if (!f->truncated.empty() && answer.size() > kPlainUDPSize) udpSize = UDPSizeOf(f->Datagram(0));
  for (const auto& h : f->waiters) {
    out.push_back({h.w, h.w.from.len > 0 && answer.size() > udpSize ? f->truncated : answer});
  }
  EraseLocked(f);
}

void Forwarder::EraseLocked(Fwd* f) {
  ReleaseSocketLocked(f);
  if (f->launching) launching_.erase(f->serial);
  if (f->hasDeadline) deadlines_.erase(f->deadline);
  if (f->hasCopy) copies_.erase(f->copy);
  if (f->state == Fwd::kTCPWait) {
    auto& q = f->up->tcpWaiting;
    q.erase(std::remove(q.begin(), q.end(), f), q.end());
  }
  if (f->conn) {
    // Its answer may still come on it: the connection cannot carry
    // another.
    f->conn->f = nullptr;
    CloseConnLocked(f->conn);
  }
  for (const auto& h : f->waiters) {
    ChargeLocked(h.c, -static_cast<long>(kWaiterCharge), 0);
    emptied_.push_back(h.c);
  }
  Client* o = f->owner;
  (f->asked ? o->asked : o->quiet).erase(f->place);
  ChargeLocked(o, -static_cast<long>(f->charged), -1);
  emptied_.push_back(o);
  byKey_.erase(std::string_view(f->key));
}

void Forwarder::SetDeadlineLocked(Fwd* f, Clock::time_point at) {
  if (f->hasDeadline) deadlines_.erase(f->deadline);
  f->deadline = deadlines_.emplace(at, f);
  f->hasDeadline = true;
  // The loop may be waiting for a later one, or for none.
  if (f->deadline == deadlines_.begin()) io_->Wake();
}

// ---------------------------------------------------------------------------
// Datagrams

void Forwarder::CountUnmatchedLocked(const netx::AddrPort& from) {
  stats_.unmatched++;
  auto it = upstreams_.find(UpstreamKey(from));
  stats_.unmatchedBy[it != upstreams_.end() ? it->second.name : "other"]++;
}

void Forwarder::OnDatagram(int sock, const ForwardIo::Datagram& d, std::vector<Delivery>& out) {
  const auto msg = d.bytes;
  if (msg.size() < kHeader || (msg[2] & 0x80) == 0) {
    CountUnmatchedLocked(d.from);
    return;
  }
  const std::string key = MatchKey(sock, d.from, IDOf(msg));
  auto it = byMatch_.find(key);
  if (it == byMatch_.end() || !AnswersQuery(it->second->Datagram(IDOf(msg)), msg)) {
    CountUnmatchedLocked(d.from);
    return;
  }
  Fwd* f = it->second;
  const auto now = io_->Now();
  // Each send has its ID: the answer is timed from the send it answers,
  // never from another (Karn's rule), however slow.
  for (const auto& m : f->matches) {
    if (m.key != key) continue;
    Upstream& u = UpstreamOfLocked(d.from);
    u.answeredAt = now;
    SampleLocked(u, now - m.sent, now);
    if (m.attempt == f->attempt && f->state == Fwd::kUDP) {
      // Answered by a later send while the attempt's first went
      // unanswered: that one was lost (a resolver answers one name's
      // queries in order).
      u.endedNow++;
      if (f->resends > 0) u.copiedNow++;
      const auto firstOf = std::find_if(f->matches.begin(), f->matches.end(),
                                        [&](const Fwd::Match& o) { return o.attempt == m.attempt; });
      if (firstOf->key != m.key) {
        u.lostNow++;
        u.rescuedNow++;
        CopiesLocked(u, now);  // attempts in flight may need copies now
      }
    }
    break;
  }
  std::string answer(reinterpret_cast<const char*>(msg.data()), msg.size());
  if (wire::Truncated(msg)) {
    f->upstream = d.from;
    f->up = &UpstreamOfLocked(d.from);
    f->id = IDOf(msg);
    StartTCPLocked(f, std::move(answer), now, out);
    return;
  }
  FinishLocked(f, answer, out);
}

void Forwarder::OnRefused(int sock, const ForwardIo::Refusal& r, std::vector<Delivery>& out) {
  const std::string key = MatchKey(sock, r.to, r.id);
  auto it = byMatch_.find(key);
  if (it == byMatch_.end()) return;
  Fwd* f = it->second;
  // The current attempt's upstream refused it: the next one, at once.
  const bool current = std::any_of(f->matches.begin(), f->matches.end(),
                                   [&](const Fwd::Match& m) { return m.key == key && m.attempt == f->attempt; });
  if (f->state == Fwd::kUDP && current) AttemptLocked(f, io_->Now(), out);
}

// ---------------------------------------------------------------------------
// TCP fetches

void Forwarder::StartTCPLocked(Fwd* f, std::string truncated, Clock::time_point now, std::vector<Delivery>& out) {
  ReleaseSocketLocked(f);
  f->truncated = std::move(truncated);
  f->charged += f->truncated.size();
  ChargeLocked(f->owner, static_cast<long>(f->truncated.size()), 0);
  f->state = Fwd::kTCPWait;
  f->up->tcpWaiting.push_back(f);
  SetDeadlineLocked(f, now + kAttemptTimeout);
  PumpTCPLocked(*f->up, out);
}

void Forwarder::PumpTCPLocked(Upstream& u, std::vector<Delivery>& out) {
  while (!u.tcpWaiting.empty()) {
    Conn* c = nullptr;
    if (!u.idle.empty()) {
      c = u.idle.back();
      u.idle.pop_back();
      c->reused = true;
    } else if (u.tcpOpen < kTCPPerUpstream) {
      const int h = io_->Connect(u.addr);
      if (h < 0) {
        Fwd* f = u.tcpWaiting.front();
        u.tcpWaiting.pop_front();
        f->state = Fwd::kUDP;
        FinishLocked(f, f->truncated, out);
        continue;
      }
      auto owned = std::make_unique<Conn>();
      c = owned.get();
      c->h = h;
      c->up = &u;
      conns_.emplace(h, std::move(owned));
      u.tcpOpen++;
    } else {
      return;  // the rest wait their turn
    }
    Fwd* f = u.tcpWaiting.front();
    u.tcpWaiting.pop_front();
    f->state = Fwd::kTCP;
    f->conn = c;
    c->f = f;
    // Its buffer, up to a whole message, is charged while it is read.
    f->charged += kMaxMessage;
    ChargeLocked(f->owner, static_cast<long>(kMaxMessage), 0);
    const std::string d = f->Datagram(f->id);
    c->out = std::string{static_cast<char>(d.size() >> 8), static_cast<char>(d.size())} + d;
    c->in.clear();
    io_->WatchWrite(c->h, true);
  }
}

void Forwarder::CloseConnLocked(Conn* c) {
  Upstream& u = *c->up;
  u.idle.erase(std::remove(u.idle.begin(), u.idle.end(), c), u.idle.end());
  u.tcpOpen--;
  pump_.push_back(&u);
  io_->Close(c->h);
  conns_.erase(c->h);
}

void Forwarder::EndFetchLocked(Conn* c, const std::string* answer, std::vector<Delivery>& out) {
  Fwd* f = c->f;
  c->f = nullptr;
  f->conn = nullptr;
  f->state = Fwd::kUDP;
  if (answer) {
    c->idleSince = io_->Now();
    c->up->idle.push_back(c);
    pump_.push_back(c->up);
    FinishLocked(f, *answer, out);
    return;
  }
  // A connection kept from an earlier fetch that the upstream has closed
  // since: once more on a new one.
  const bool retry = c->reused && c->in.empty() && !f->tcpRetried;
  CloseConnLocked(c);
  if (retry) {
    f->tcpRetried = true;
    f->state = Fwd::kTCPWait;
    f->charged -= kMaxMessage;
    ChargeLocked(f->owner, -static_cast<long>(kMaxMessage), 0);
    f->up->tcpWaiting.push_front(f);
    return;
  }
  FinishLocked(f, f->truncated, out);
}

void Forwarder::OnConn(Conn* c, const ForwardIo::Event& ev, std::vector<Delivery>& out) {
  if (!c->f) {
    // Idle: the upstream closed it, or sent what nobody asked for.
    CloseConnLocked(c);
    return;
  }
  while (!c->out.empty()) {
    const auto n = io_->Write(c->h, Bytes(c->out));
    if (n < 0) return EndFetchLocked(c, nullptr, out);
    if (n == 0) {
      if (ev.err) return EndFetchLocked(c, nullptr, out);
      return;
    }
    c->out.erase(0, static_cast<size_t>(n));
    if (c->out.empty()) io_->WatchWrite(c->h, false);
  }
  std::array<uint8_t, 4096> buf;
  for (;;) {
    const auto n = io_->Read(c->h, buf);
    if (n < 0) return EndFetchLocked(c, nullptr, out);
    if (n == 0) return;
    c->in.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    // Whole messages: the one that answers ends the fetch.
    while (c->in.size() >= 2) {
      const size_t len = (size_t{static_cast<uint8_t>(c->in[0])} << 8) | static_cast<uint8_t>(c->in[1]);
      if (c->in.size() < 2 + len) break;
      std::string msg = c->in.substr(2, len);
      c->in.erase(0, 2 + len);
      if (AnswersQuery(c->f->Datagram(c->f->id), Bytes(msg))) {
        if (!c->in.empty()) {
          // More than was asked for: not a connection to keep.
          c->in.clear();
          Fwd* f = c->f;
          c->f = nullptr;
          f->conn = nullptr;
          f->state = Fwd::kUDP;
          CloseConnLocked(c);
          FinishLocked(f, msg, out);
          return;
        }
        return EndFetchLocked(c, &msg, out);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The loop

void Forwarder::FinishTurnLocked(std::vector<Delivery>& out) {
  if (!lossy_.empty()) {
    const auto now = io_->Now();
    for (auto& [k, f] : byKey_) {
      if (f->state == Fwd::kUDP && !f->hasCopy && !f->matches.empty() &&
          std::find(lossy_.begin(), lossy_.end(), f->up) != lossy_.end())
        ScheduleCopyLocked(f.get(), now);
    }
    lossy_.clear();
  }
  while (!pump_.empty()) {
    Upstream* u = pump_.back();
    pump_.pop_back();
    PumpTCPLocked(*u, out);
  }
  SweepLocked();
}

std::optional<base::Duration> Forwarder::NextWaitLocked(Clock::time_point now) const {
  std::optional<Clock::time_point> at;
  if (!deadlines_.empty()) at = deadlines_.begin()->first;
  if (!copies_.empty() && (!at || copies_.begin()->first < *at)) at = copies_.begin()->first;
  for (const auto& [k, u] : upstreams_) {
    for (const Conn* c : u.idle) {
      if (!at || c->idleSince + kTCPIdle < *at) at = c->idleSince + kTCPIdle;
    }
  }
  if (!at) return std::nullopt;
  return std::max<base::Duration>(*at - now, base::Duration{});
}

void Forwarder::Poll() {
  std::optional<base::Duration> timeout;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || !io_) return;
    timeout = NextWaitLocked(io_->Now());
  }
  events_.clear();
  io_->Wait(timeout, events_);
  // The forwards' sockets that have datagrams are read before the table is
  // taken again: only this thread closes them, so each is still the
  // socket the table knew.
  reading_.clear();
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    for (const auto& ev : events_) {
      if (ev.in && socks_.contains(ev.handle)) reading_.push_back(ev.handle);
    }
  }
  received_.clear();
  receivedBytes_.clear();
  for (int h : reading_) {
    for (const auto& d : io_->Receive(h)) {
      received_.push_back({h, d.from, receivedBytes_.size(), d.bytes.size()});
      receivedBytes_.insert(receivedBytes_.end(), d.bytes.begin(), d.bytes.end());
    }
  }
  std::vector<Delivery> out;
  std::vector<int> closing;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    inTurn_ = true;
    Step(events_, out);
    FinishTurnLocked(out);
    inTurn_ = false;
    closing.swap(closing_);
  }
  for (int h : closing) io_->Close(h);
  Deliver(out);
}

void Forwarder::Step(std::vector<ForwardIo::Event>& events, std::vector<Delivery>& out) {
  for (const auto& r : received_) {
    // A socket whose forward ended meanwhile takes nothing.
    if (!socks_.contains(r.sock)) continue;
    OnDatagram(r.sock, {{receivedBytes_.data() + r.at, r.len}, r.from}, out);
  }
  for (const auto& ev : events) {
    if (socks_.contains(ev.handle)) {
      if (ev.err) {
        for (const auto& r : io_->Refused(ev.handle)) OnRefused(ev.handle, r, out);
      }
    } else if (auto it = conns_.find(ev.handle); it != conns_.end()) {
      OnConn(it->second.get(), ev, out);
    }
  }
  const auto now = io_->Now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Fwd* f = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    f->hasDeadline = false;
    switch (f->state) {
      case Fwd::kUDP:
        // The attempt's time is up: the next upstream.
        if (f->up) NoteUnansweredLocked(f, now);
        AttemptLocked(f, now, out);
        break;
      case Fwd::kTCPWait:
      case Fwd::kTCP:
        // The fetch did not come in time: the truncated answer.
        FinishLocked(f, f->truncated, out);
        break;
    }
  }
  // Copies due to a lossy upstream.
  while (!copies_.empty() && copies_.begin()->first <= now) {
    Fwd* f = copies_.begin()->second;
    copies_.erase(copies_.begin());
    f->hasCopy = false;
    if (f->state == Fwd::kUDP && !f->matches.empty()) CopyIfDueLocked(f, now);
  }
  // Connections idle too long.
  std::vector<Conn*> stale;
  for (auto& [k, u] : upstreams_) {
    for (Conn* c : u.idle) {
      if (now - c->idleSince >= kTCPIdle) stale.push_back(c);
    }
  }
  for (Conn* c : stale) CloseConnLocked(c);
}

}  // namespace kavri::magicdns
