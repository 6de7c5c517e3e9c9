#include "internal/magicdns/tcp_conns.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace kavri::magicdns {

namespace {

// Some of a query has come on fd and is not read yet.
bool Unread(int fd) {
  int pending = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

}  // namespace

std::optional<TCPConns::Iter> TCPConns::Admit(base::UniqueFd fd, const std::string& client, base::Duration forwardAge) {
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  forwardAge = std::max(forwardAge, young_);
  if (!clients_.TryTake(client)) {
    // Of the client's queries, how many each domain has: a flood of
    // invented names shares its domain.
    std::map<std::string, int> perDomain;
    for (const auto& c : conns_) {
      if (c.client == client && !c.cut && (c.state == TCPConn::kQueued || c.state == TCPConn::kForwarding)) {
        perDomain[c.domain]++;
      }
    }
    using Rank = std::tuple<int, int, int, std::chrono::steady_clock::time_point>;
    const auto rank = [&](const TCPConn& c) -> std::optional<Rank> {
      const bool young = now - c.since < young_;
      const bool never = c.answered == Answered::kNever;
      switch (c.state) {
        case TCPConn::kIdle:
        case TCPConn::kNew:
          // One whose next query has come, read in part or not read yet
          // (the loop reads it next), holds a query: it keeps its place.
          // A silent new one goes first once it has been silent that long,
          // else only after the queries that are going unanswered.
          if (!c.in.empty() || Unread(c.fd.get())) return std::nullopt;
          if (c.state == TCPConn::kIdle) return Rank{0, 0, 0, c.since};
          return Rank{young ? 3 : 0, 0, 0, c.since};
        case TCPConn::kLocal:
          return std::nullopt;
        case TCPConn::kQueued:
          if (never) return Rank{1, -perDomain[c.domain], 0, c.since};
          break;
        case TCPConn::kForwarding:
          // Just read or forwarded: only when nothing else gives way.
          if (never)
            return young ? Rank{5, -perDomain[c.domain], 0, c.since} : Rank{1, -perDomain[c.domain], 1, c.since};
          break;
      }
      if (!never && now - c.since >= forwardAge) return Rank{4, 0, static_cast<int>(c.answered), c.since};
      return std::nullopt;
    };
    auto victim = conns_.end();
    std::optional<Rank> best;
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->client != client || it->cut) continue;
      const auto r = rank(*it);
      if (r && (!best || *r < *best)) {
        best = r;
        victim = it;
      }
    }
    if (victim == conns_.end()) return std::nullopt;
    victim->cut = true;
    victim->fd.reset();
    if (victim->cancel) victim->cancel();
    // A busy one is erased once its query is handed back.
    if (!victim->busy) conns_.erase(victim);
  }
  TCPConn c;
  c.fd = std::move(fd);
  c.client = client;
  c.since = now;
  return conns_.insert(conns_.end(), std::move(c));
}

void TCPConns::Release(Iter it) {
  std::lock_guard lk(mu_);
  if (!it->cut) clients_.Give(it->client);
  conns_.erase(it);
}

bool TCPConns::SetState(TCPConn& conn, TCPConn::State state, Answered answered, base::CancelFunc cancel) {
  std::lock_guard lk(mu_);
  conn.state = state;
  conn.since = std::chrono::steady_clock::now();
  conn.answered = answered;
  conn.cancel = std::move(cancel);
  return !conn.cut;
}

void TCPConns::CloseAll() {
  std::lock_guard lk(mu_);
  for (auto& c : conns_) {
    c.fd.reset();
    if (c.busy && c.cancel) c.cancel();
  }
}

}  // namespace kavri::magicdns
