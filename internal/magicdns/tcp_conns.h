// The TCP connections a DNS server serves, counted per client, and which
// of a client's connections gives way when it opens one past its share.
#pragma once

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/magicdns/lanes.h"

namespace kavri::magicdns {

// A TCP connection being served.
struct TCPConn {
  enum State {
    kNew,         // waits for its first query
    kIdle,        // waits for another query
    kLocal,       // its query is answered by the server itself, or its reply is being written
    kQueued,      // its query waits for a forwarder
    kForwarding,  // its query is being forwarded
  };
  base::UniqueFd fd;  // empty once closed (cut while its query is still forwarded)
  std::string client;
  State state = kNew;  // since `since`
  std::chrono::steady_clock::time_point since;
  Answered answered = Answered::kNever;  // how lately its query's zone was, when queued or forwarded
  std::string domain;                    // DomainOf its query's zone, when queued or forwarded
  bool cut = false;                      // closed to make room for another of its client's; its unit passed on
  base::CancelFunc cancel;               // ends the query being queued or forwarded, if any

  // The serving loop's own, never touched elsewhere:
  std::string in;   // bytes read that are not a whole query yet, or a query not served yet
  std::string out;  // the reply's bytes not written yet
  std::chrono::steady_clock::time_point deadline;  // for the next whole query to come, or the reply to go
  bool busy = false;  // its query is forwarded elsewhere, which hands the connection back when done
};

// The connections, each of one unit of a bound per client (lanes.h'
// one-key form). Locked: the loop that serves them admits and ends them,
// and those that forward their queries mark what they do.
class TCPConns {
 public:
  using Iter = std::list<TCPConn>::iterator;

  // young: how long a silent new connection, or a forward of a zone never
  // answered, is kept before others of its client (the server's
  // kJostleAge).
  TCPConns(Bound b, base::Duration young) : young_(young), clients_(b) {}

  // Admits fd, a new connection of client: within the client's share, or
  // in place of one of its connections, which is cut (closed, its query's
  // cancel run; erased unless busy). Of those, the first of: one that
  // holds no query (answered and idle, or silent past young since it
  // opened); one whose query of a zone never answered waits for a
  // forwarder or has gone unanswered past young (those of the domain with
  // the most such queries of the client first, then the waiting ones: a
  // flood of invented names under one domain gives way before a name of
  // another domain that its upstream is slow to answer); one opened
  // lately that has sent nothing yet; one whose query of a zone answered
  // lately has gone unanswered past forwardAge (the least lately answered
  // first); last, one whose query of a zone never answered was read or
  // forwarded less than young ago (of the domain with the most such
  // queries first), so that a burst of a flood's connections, read faster
  // than workers take their queries, cannot shut the client's others out;
  // the oldest first among equals. forwardAge is the forwarders' jostle
  // age (ForwardQueue::JostleAge, never below young): a name answered
  // lately is cut no sooner than the queue would jostle it, so an answer
  // its upstream gives in the usual time is not thrown away. Nothing when
  // none is, and fd is closed: a query that has come, whole or in part,
  // read or still on the socket, is never cut, nor one of a zone answered
  // lately younger than forwardAge.
  std::optional<Iter> Admit(base::UniqueFd fd, const std::string& client, base::Duration forwardAge);
  // Ends it: closed, its unit given back unless it was cut, erased.
  void Release(Iter it);
  // Marks what conn does from now on (a query queued or forwarded, of a
  // zone answered so lately, which cancel ends); false once it was cut.
  bool SetState(TCPConn& conn, TCPConn::State state, Answered answered = Answered::kNever,
                base::CancelFunc cancel = nullptr);
  // The connections, for their loop (which alone adds and erases them).
  std::list<TCPConn>& All() { return conns_; }
  // Closes every connection and runs the cancels of those busy (stopping).
  void CloseAll();

 private:
  const base::Duration young_;
  std::mutex mu_;
  LaneCount clients_;         // guarded by mu_; connections per client
  std::list<TCPConn> conns_;  // its states guarded by mu_
};

}  // namespace kavri::magicdns
