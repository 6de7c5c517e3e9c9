// The TCP connections a DNS server serves, all on one loop, and which
// connection gives way when a client opens one past its bound.
//
// A client (its address, or the peer it belongs to) holds at most
// kTCPConnsPerClient connections, and the server kMaxTCPConns. A new
// connection past either bound takes the place of one of the client's
// own (or, when the server is full, of the client that holds the most):
// an idle one first (no query read or being forwarded, no reply being
// written), else the oldest. Nothing reads the names asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/base/fd.h"

namespace kavri::magicdns {

inline constexpr size_t kMaxTCPConns = 256;
inline constexpr size_t kTCPConnsPerClient = 128;

// A TCP connection being served; only the loop touches it.
struct TCPConn {
  base::UniqueFd fd;
  std::string client;
  uint64_t id = 0;      // names it to the forwarder, which may answer after it closed
  bool busy = false;    // its query is being forwarded
  bool unread = false;  // read while judged for closing: what came waits to be served
  std::string in;       // bytes read that are not a whole query yet, or a query not served yet
  std::string out;      // the reply's bytes not written yet
  std::chrono::steady_clock::time_point deadline;  // for the next whole query to come, or the reply to go
};

class TCPConns {
 public:
  using Iter = std::list<TCPConn>::iterator;
  // Tells whether a connection may be closed as idle; it may read what has
  // come on it first (and mark it unread when something did).
  using IdleCheck = std::function<bool(TCPConn&)>;

  TCPConns(size_t max, size_t perClient) : max_(max), perClient_(perClient) {}

  // Admits fd of client, closing first the one that gives way (see
  // above) when a bound is reached.
  Iter Admit(base::UniqueFd fd, const std::string& client, const IdleCheck& idle);
  // Closes and erases it.
  void Release(Iter it);
  std::optional<Iter> Find(uint64_t id);
  std::list<TCPConn>& All() { return conns_; }
  size_t Of(const std::string& client) const;
  void CloseAll();

 private:
  const size_t max_, perClient_;
  uint64_t next_ = 1;
  std::list<TCPConn> conns_;  // oldest first
  std::unordered_map<uint64_t, Iter> byID_;
  std::unordered_map<std::string, size_t> counts_;
};

}  // namespace kavri::magicdns
