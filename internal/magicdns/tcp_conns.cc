/*
 * Keeps connections in a list by arrival, with an index by id and a count per client that change
 * along with it. Admit makes room through Release before it appends. List iterators survive
 * changes to other entries, so the index can store them.
 */
#include "internal/magicdns/tcp_conns.h"

namespace kavri::magicdns {

TCPConns::Iter TCPConns::Admit(base::UniqueFd fd, const std::string& client, const IdleCheck& idle) {
  const std::string* of = nullptr;
  // Checked first: a client at its own bound loses one of its own, even when the server is full
  // too.
  if (Of(client) >= perClient_) {
    of = &client;
  } else if (conns_.size() >= max_) {
    size_t most = 0;
    for (const auto& [c, n] : counts_) {
      if (n > most) {
        most = n;
        of = &c;
      }
    }
  }
  if (of) {
    const std::string victimClient = *of;  // of may point into counts_, which Release changes
    std::optional<Iter> victim;
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->client != victimClient) continue;
      if (!victim) victim = it;  // the oldest, unless an idle one is found
      // The idle check comes last because it may read from the socket.
      if (!it->busy && it->out.empty() && it->in.empty() && !it->unread && idle(*it)) {
        victim = it;
        break;
      }
    }
    if (victim) Release(*victim);
  }
  TCPConn c;
  c.fd = std::move(fd);
  c.client = client;
  c.id = next_++;
  auto it = conns_.insert(conns_.end(), std::move(c));
  byID_.emplace(it->id, it);
  counts_[client]++;
  return it;
}

void TCPConns::Release(Iter it) {
  // The list entry goes last, since its id and client are still read here.
  byID_.erase(it->id);
  if (auto c = counts_.find(it->client); c != counts_.end() && --c->second == 0) counts_.erase(c);
  conns_.erase(it);
}

std::optional<TCPConns::Iter> TCPConns::Find(uint64_t id) {
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

size_t TCPConns::Of(const std::string& client) const {
  auto it = counts_.find(client);
  return it == counts_.end() ? 0 : it->second;
}

// Ids do not restart, so a late answer finds no newer connection.
void TCPConns::CloseAll() {
  conns_.clear();
  byID_.clear();
  counts_.clear();
}

}  // namespace kavri::magicdns
