// The forwarding loop driven turn by turn on a fake clock and fake
// sockets: each clause of the rule in forwarder.h, and the TCP fetches'
// bound, with nothing that depends on the machine's load.
#include "internal/magicdns/forwarder.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/magicdns/wire.h"
#include "internal/netx/socket.h"

namespace kavri::magicdns {
namespace {

using namespace std::chrono_literals;
using Clock = ForwardIo::Clock;

// ---------------------------------------------------------------------------
// Fake sockets

struct FakeNet {
  struct Sent {
    int handle;
    netx::AddrPort to;
    std::string bytes;
  };
  struct Udp {
    int family = 0;
    int rcvbuf = 0;
    std::deque<std::pair<netx::AddrPort, std::string>> queue;
    std::vector<ForwardIo::Refusal> refused;
    bool watched = true;  // what comes to it is reported by Wait
  };
  struct Tcp {
    netx::AddrPort to;
    bool writable = true;  // connected, room to write
    bool watchWrite = true;
    std::string written;  // what the forwarder wrote
    std::string toRead;   // what the upstream sent
    bool peerClosed = false;
  };
  Clock::time_point now = Clock::time_point{} + 1h;
  uint32_t seed = 12345;
  std::map<std::string, std::vector<size_t>> byName;  // sent, by question name
  int next = 100;
  std::vector<Sent> sent;
  std::map<int, Udp> udp;
  std::map<int, Tcp> tcp;
  std::set<int> closed;
  int udpOpened = 0;
  int tcpOpened = 0;
  int failUDPAfter = 1 << 30;  // OpenUDP fails once this many are open
  // Runs while a datagram is being sent, before SendTo returns.
  std::function<void(const Sent&)> onSend;

  // Datagrams sent to `to` since `from` (an index in sent).
  std::vector<Sent> SentTo(const netx::AddrPort& to, size_t from = 0) const {
    std::vector<Sent> out;
    for (size_t i = from; i < sent.size(); i++) {
      if (sent[i].to == to) out.push_back(sent[i]);
    }
    return out;
  }
  size_t OwnUDP() const {
    size_t n = 0;
    for (const auto& [h, u] : udp) n += u.rcvbuf == 0 ? 1 : 0;
    return n;
  }
};

// The question's name of a query written out in full, lower case.
std::string NameOf(std::span<const uint8_t> msg) {
  std::string name;
  for (size_t i = 12; i < msg.size() && msg[i] != 0 && msg[i] < 64; i += 1 + msg[i]) {
    if (!name.empty()) name.push_back('.');
    for (size_t k = i + 1; k <= i + msg[i] && k < msg.size(); k++)
      name.push_back(static_cast<char>(std::tolower(msg[k])));
  }
  return name;
}

class FakeIo final : public ForwardIo {
 public:
  explicit FakeIo(std::shared_ptr<FakeNet> net) : net_(std::move(net)) {}

  Clock::time_point Now() override { return net_->now; }
  uint32_t Random() override {
    // xorshift: the same run every time.
    uint32_t x = net_->seed;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return net_->seed = x;
  }
  // Never blocks: what is ready now, level-triggered as epoll is.
  void Wait(std::optional<Clock::duration> /*timeout*/, std::vector<Event>& out) override {
    for (const auto& [h, u] : net_->udp) {
      if (!u.watched) continue;
      if (!u.queue.empty() || !u.refused.empty()) out.push_back({h, !u.queue.empty(), false, !u.refused.empty()});
    }
    for (const auto& [h, t] : net_->tcp) {
      const bool in = !t.toRead.empty() || t.peerClosed;
      const bool o = t.watchWrite && t.writable;
      if (in || o) out.push_back({h, in, o, false});
    }
  }
  void Wake() override {}
  int OpenUDP(int family, int rcvbuf) override {
    if (static_cast<int>(net_->udp.size()) >= net_->failUDPAfter) return -1;
    const int h = net_->next++;
    net_->udp[h] = {family, rcvbuf, {}, {}};
    net_->udpOpened++;
    return h;
  }
  int OpenUnwatched(int family) override {
    const int h = OpenUDP(family, 0);
    if (h >= 0) net_->udp[h].watched = false;
    return h;
  }
  bool Watch(int handle) override {
    net_->udp.at(handle).watched = true;
    return true;
  }
  bool SendTo(int handle, const netx::AddrPort& to, std::span<const uint8_t> msg) override {
    EXPECT_TRUE(net_->udp.contains(handle)) << "send on a closed socket";
    net_->byName[NameOf(msg)].push_back(net_->sent.size());
    net_->sent.push_back({handle, to, std::string(msg.begin(), msg.end())});
    if (net_->onSend) net_->onSend(FakeNet::Sent(net_->sent.back()));
    return true;
  }
  std::span<const Datagram> Receive(int handle) override {
    got_.clear();
    held_.clear();
    auto& q = net_->udp.at(handle).queue;
    while (!q.empty()) {
      held_.push_back(std::move(q.front()));
      q.pop_front();
    }
    for (const auto& [from, bytes] : held_) {
      got_.push_back({{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, from});
    }
    return got_;
  }
  std::vector<Refusal> Refused(int handle) override { return std::exchange(net_->udp.at(handle).refused, {}); }
  int Connect(const netx::AddrPort& to) override {
    const int h = net_->next++;
    net_->tcp[h].to = to;
    net_->tcpOpened++;
    return h;
  }
  IoResult Write(int handle, std::span<const uint8_t> bytes) override {
    auto& t = net_->tcp.at(handle);
    if (t.peerClosed) return -1;
    if (!t.writable) return 0;
    t.written.append(bytes.begin(), bytes.end());
    return static_cast<IoResult>(bytes.size());
  }
  IoResult Read(int handle, std::span<uint8_t> into) override {
    auto& t = net_->tcp.at(handle);
    if (t.toRead.empty()) return t.peerClosed ? -1 : 0;
    const size_t n = std::min(into.size(), t.toRead.size());
    std::copy_n(t.toRead.begin(), n, into.begin());
    t.toRead.erase(0, n);
    return static_cast<IoResult>(n);
  }
  void WatchWrite(int handle, bool on) override { net_->tcp.at(handle).watchWrite = on; }
  void Close(int handle) override {
    EXPECT_TRUE(net_->udp.erase(handle) + net_->tcp.erase(handle) == 1) << "closed twice: " << handle;
    net_->closed.insert(handle);
  }

 private:
  std::shared_ptr<FakeNet> net_;
  std::vector<std::pair<netx::AddrPort, std::string>> held_;
  std::vector<Datagram> got_;
};

// ---------------------------------------------------------------------------
// Messages

// A standard query for name, type A, recursion desired; with udpSize an
// EDNS record of that size; `pad` bytes of EDNS padding make it larger.
std::string Query(const std::string& name, uint16_t id, uint16_t udpSize = 0, size_t pad = 0) {
  const bool edns = udpSize != 0 || pad != 0;
  std::string q{static_cast<char>(id >> 8),     static_cast<char>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0,
                static_cast<char>(edns ? 1 : 0)};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q.append(name, start, dot - start);
    start = dot + 1;
  }
  q.append({0, 0, 1, 0, 1});
  if (edns) {
    const uint16_t size = udpSize ? udpSize : 1232;
    const size_t rdlen = pad ? pad + 4 : 0;
    q.append({0, 0, 41, static_cast<char>(size >> 8), static_cast<char>(size), 0, 0, 0, 0,
              static_cast<char>(rdlen >> 8), static_cast<char>(rdlen)});
    if (pad) {
      q.append({0, 12, static_cast<char>(pad >> 8), static_cast<char>(pad)});
      q.append(pad, '\0');
    }
  }
  return q;
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

uint16_t IDOf(const std::string& m) {
  return static_cast<uint16_t>((static_cast<uint8_t>(m[0]) << 8) | static_cast<uint8_t>(m[1]));
}

// The upstream's answer to a datagram it got: its ID and question, one A
// record; `extra` bytes past it make it larger.
std::string AnswerTo(const std::string& query, const char* addr = "192.0.2.7", size_t extra = 0) {
  wire::Pkt q = wire::Parse(Bytes(query));
  EXPECT_TRUE(q) << "no query to answer";
  if (!q) return {};
  std::string a =
      wire::Reply(q.get(), LDNS_RCODE_NOERROR, false, wire::Answer{LDNS_RR_TYPE_A, 30, netx::Addr::MustParse(addr)});
  a.append(extra, '\0');
  return a;
}

int RcodeOf(const std::string& m) { return m.size() >= 4 ? static_cast<uint8_t>(m[3]) & 0x0f : -1; }

// ---------------------------------------------------------------------------
// Harness

const netx::AddrPort kUp1 = netx::AddrPort::MustParse("192.0.2.1:53");
const netx::AddrPort kUp2 = netx::AddrPort::MustParse("192.0.2.2:53");

struct Got {
  Forwarder::Waiter w;
  std::string reply;
};

class Harness {
 public:
  explicit Harness(Forwarder::Limits limits = {})
      : net(std::make_shared<FakeNet>()),
        fwd(
            [this](const Forwarder::Waiter& w, std::string reply) {
              got.push_back({w, std::move(reply)});
            },
            [](const std::string& up) -> std::optional<netx::AddrPort> {
              auto ap = netx::AddrPort::Parse(up);
              if (!ap) return std::nullopt;
              return *ap;
            },
            std::make_unique<FakeIo>(net), limits) {}

  // A UDP stub of `client` on `port` asks name with id.
  void Ask(const std::string& name, uint16_t id, const std::string& client = "uid:1000", uint16_t port = 4000,
           const std::vector<netx::AddrPort>& ups = {kUp1}, uint16_t udpSize = 0, size_t pad = 0) {
    AskBytes(Query(name, id, udpSize, pad), client, port, ups);
  }
  void AskBytes(const std::string& q, const std::string& client, uint16_t port,
                const std::vector<netx::AddrPort>& ups = {kUp1}) {
    Forwarder::Waiter w;
    w.from = netx::ToSockAddr(netx::AddrPort(netx::Addr::MustParse("127.0.0.1"), port));
    w.id = IDOf(q);
    fwd.Submit(Bytes(q), Upstreams(ups), Lane(ups), client, w);
  }
  // A TCP connection's query.
  void AskTCP(const std::string& name, uint16_t id, uint64_t conn, const std::string& client = "uid:1000") {
    const std::string q = Query(name, id);
    Forwarder::Waiter w;
    w.conn = conn;
    w.id = id;
    fwd.Submit(Bytes(q), Upstreams({kUp1}), Lane({kUp1}), client, w);
  }
  static std::shared_ptr<const std::vector<std::string>> Upstreams(const std::vector<netx::AddrPort>& ups) {
    auto v = std::make_shared<std::vector<std::string>>();
    for (const auto& u : ups) v->push_back(u.String());
    return v;
  }
  static std::string Lane(const std::vector<netx::AddrPort>& ups) {
    std::string l;
    for (const auto& u : ups) l += u.String() + ",";
    return l;
  }

  // The upstream answers a datagram it got (on the socket it came from).
  void Reply(const FakeNet::Sent& s, const std::string& answer) { Deliver(s.handle, s.to, answer); }
  void Deliver(int handle, const netx::AddrPort& from, const std::string& bytes) {
    ASSERT_TRUE(net->udp.contains(handle)) << "answer to a closed socket";
    net->udp[handle].queue.emplace_back(from, bytes);
  }
  void Advance(base::Duration d) {
    net->now += d;
    fwd.Poll();
  }
  // Runs the loop with time moving in steps up to `d` more.
  void RunFor(base::Duration d, base::Duration step = 100ms) {
    for (base::Duration t{}; t < d; t += step) Advance(step);
  }
  // The first datagram sent for name to `to`.
  std::optional<FakeNet::Sent> FirstFor(const std::string& name, const netx::AddrPort& to) const {
    auto it = net->byName.find(name);
    if (it == net->byName.end()) return std::nullopt;
    for (size_t i : it->second) {
      if (net->sent[i].to == to) return net->sent[i];
    }
    return std::nullopt;
  }
  // The last datagram sent for name to `to`.
  std::optional<FakeNet::Sent> LastFor(const std::string& name, const netx::AddrPort& to) const {
    auto it = net->byName.find(name);
    if (it == net->byName.end()) return std::nullopt;
    for (auto i = it->second.rbegin(); i != it->second.rend(); ++i) {
      if (net->sent[*i].to == to) return net->sent[*i];
    }
    return std::nullopt;
  }
  size_t SentFor(const std::string& name, const netx::AddrPort& to) const {
    auto it = net->byName.find(name);
    if (it == net->byName.end()) return 0;
    return static_cast<size_t>(
        std::count_if(it->second.begin(), it->second.end(), [&](size_t i) { return net->sent[i].to == to; }));
  }
  // Answers name's first datagram to `to`, as a resolver answers the
  // queries for one name in order (the first one it got first).
  void AnswerName(const std::string& name, const netx::AddrPort& to = kUp1) {
    auto s = FirstFor(name, to);
    ASSERT_TRUE(s) << name;
    Reply(*s, AnswerTo(s->bytes));
  }
  // Answers name and lets the loop take it at once.
  void AnswerNow(const std::string& name, const netx::AddrPort& to = kUp1) {
    AnswerName(name, to);
    fwd.Poll();
  }
  // Moves time on to `until` in steps of 100 ms while other programs' new
  // names, one a step, are each answered `rtt` after they were asked.
  void Traffic(Clock::time_point until, base::Duration rtt) {
    while (net->now < until) {
      const std::string name = "bg" + std::to_string(bg_++) + ".example";
      Ask(name, 2, "uid:0", 9000);
      pending_.emplace_back(net->now, name);
      Advance(100ms);
      while (!pending_.empty() && net->now - pending_.front().first >= rtt) {
        AnswerNow(pending_.front().second);
        pending_.pop_front();
      }
    }
  }
  // Asks name; the upstream answers truncated; the fetch's connection is
  // made and the query written on it.
  void Truncated(const std::string& name, uint16_t id) {
    Ask(name, id);
    auto s = LastFor(name, kUp1);
    ASSERT_TRUE(s);
    std::string tc = AnswerTo(s->bytes);
    tc[2] = static_cast<char>(tc[2] | 0x02);
    Reply(*s, tc);
    Advance(1ms);
    Advance(1ms);
  }
  // Teaches the upstream's time: n names, each answered after rtt.
  void Teach(base::Duration rtt, int n = 8, const std::string& tag = "learn") {
    for (int i = 0; i < n; i++) {
      const std::string name = tag + std::to_string(i) + ".example";
      Ask(name, static_cast<uint16_t>(i), "uid:0", 9000);
      Advance(rtt);
      AnswerName(name);
      fwd.Poll();
    }
    got.clear();
  }

  std::shared_ptr<FakeNet> net;
  std::vector<Got> got;
  Forwarder fwd;

 private:
  int bg_ = 0;
  std::deque<std::pair<Clock::time_point, std::string>> pending_;
};

// ---------------------------------------------------------------------------
// An attempt ends 3 s after its first send

// A first upstream silent, the stub asking every second (glibc) or every
// 2.5 s (musl): the second upstream gets the question 3 s after the first
// send, whatever the retries did, and its answer goes to every ask.
TEST(ForwarderAttemptTest, EndsThreeSecondsAfterTheFirstSendWhateverTheClientAsks) {
  for (const base::Duration every : {1000ms, 2500ms}) {
    SCOPED_TRACE(every.count());
    Harness h;
    h.Teach(300ms);  // it has answered before
    const std::vector<netx::AddrPort> ups{kUp1, kUp2};
    h.Ask("slow.example", 1, "uid:1000", 4000, ups);
    const auto start = h.net->now;
    auto nextAsk = start + every;
    while (h.SentFor("slow.example", kUp2) == 0 && h.net->now < start + 10s) {
      h.Advance(50ms);
      if (h.net->now >= nextAsk) {
        h.Ask("slow.example", 1, "uid:1000", 4000, ups);
        nextAsk += every;
      }
    }
    EXPECT_EQ(h.net->now - start, 3000ms);
    h.AnswerName("slow.example", kUp2);
    h.fwd.Poll();
    ASSERT_EQ(h.got.size(), 1u);
    EXPECT_EQ(RcodeOf(h.got[0].reply), LDNS_RCODE_NOERROR);
  }
}

// Every upstream silent: SERVFAIL with the waiter's ID at 3 s per upstream.
TEST(ForwarderAttemptTest, AllSilentGivesServfailAtTheLastAttemptsEnd) {
  Harness h;
  h.Ask("gone.example", 77, "uid:1000", 4000, {kUp1, kUp2});
  h.RunFor(5900ms);
  EXPECT_TRUE(h.got.empty());
  h.RunFor(100ms);
  ASSERT_EQ(h.got.size(), 1u);
  EXPECT_EQ(RcodeOf(h.got[0].reply), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(IDOf(h.got[0].reply), 77);
  EXPECT_EQ(h.fwd.Snapshot().inFlight, 0u);
}

// A refused datagram (port unreachable) ends the attempt at once.
TEST(ForwarderAttemptTest, RefusedMovesToTheNextUpstreamAtOnce) {
  Harness h;
  h.Ask("r.example", 5, "uid:1000", 4000, {kUp1, kUp2});
  auto s = h.LastFor("r.example", kUp1);
  ASSERT_TRUE(s);
  h.net->udp[s->handle].refused.push_back({kUp1, IDOf(s->bytes)});
  h.Advance(1ms);
  EXPECT_EQ(h.SentFor("r.example", kUp2), 1u);
  // A refusal of another ID is not this attempt's.
  h.Ask("q.example", 6, "uid:1000", 4000, {kUp1, kUp2});
  auto t = h.LastFor("q.example", kUp1);
  h.net->udp[t->handle].refused.push_back({kUp1, static_cast<uint16_t>(IDOf(t->bytes) + 1)});
  h.Advance(1ms);
  EXPECT_EQ(h.SentFor("q.example", kUp2), 0u);
}

// An answer from an earlier attempt's upstream, late, still answers.
TEST(ForwarderAttemptTest, ALateAnswerToAnEarlierAttemptIsTaken) {
  Harness h;
  h.Ask("late.example", 9, "uid:1000", 4000, {kUp1, kUp2});
  const auto first = *h.LastFor("late.example", kUp1);
  h.RunFor(3100ms);
  ASSERT_EQ(h.SentFor("late.example", kUp2), 1u);
  h.Reply(first, AnswerTo(first.bytes));
  h.Advance(1ms);
  ASSERT_EQ(h.got.size(), 1u);
  EXPECT_EQ(RcodeOf(h.got[0].reply), LDNS_RCODE_NOERROR);
}

// ---------------------------------------------------------------------------
// Re-sends: only what looks lost

struct ResendCase {
  const char* what;
  base::Duration taught;             // the upstream's time learned before (0: never answered)
  base::Duration slowOne;            // one slower answer learned beside (0: none)
  bool othersAnswered;               // the upstream answers other forwards meanwhile
  std::vector<base::Duration> asks;  // the stub's retries, after its first ask
  size_t wantSends;                  // datagrams for the name
};

TEST(ForwarderResendTest, OnlyWhatLooksLost) {
  const ResendCase cases[] = {
      // Before any answer the time is 1 s: one re-send on the stub's retry.
      {"cold", 0ms, 0ms, false, {1000ms, 2000ms}, 2},
      // Learned 2.5 s: a slow name is not re-sent while it is on time.
      {"slow learned", 2500ms, 0ms, false, {1000ms, 2000ms}, 1},
      // Answers at once for cached names, 2.5 s for new ones: the slow ones
      // set the time.
      {"mixed", 10ms, 2500ms, true, {1000ms, 2000ms}, 1},
      // A fast upstream answering the others: the lost datagram is sent
      // again on the retry.
      {"lost on a fast one", 300ms, 0ms, true, {1000ms}, 2},
      // Never sooner than 0.9 s after the last send, however fast.
      {"retry too soon", 50ms, 0ms, true, {500ms}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    if (c.taught > 0ms) h.Teach(c.taught);
    if (c.slowOne > 0ms) h.Teach(c.slowOne, 1, "slow");
    if (c.taught > 0ms) h.Teach(c.taught, 8, "again");
    h.Ask("n.example", 1);
    const auto start = h.net->now;
    for (const auto at : c.asks) {
      if (c.othersAnswered) {
        h.Traffic(start + at, c.taught);
      } else {
        h.RunFor(start + at - h.net->now);
      }
      h.Ask("n.example", 1);
    }
    EXPECT_EQ(h.SentFor("n.example", kUp1), c.wantSends);
  }
}

// 1,000 names at once through an upstream that has answered in 0.3 s: when
// it answers 900 of them and loses 100, the 100 are re-sent on their
// stubs' retry (a tenth is within the budget); when it answers none (it
// slowed down or went), a crowd of retries costs it a re-send or two, not
// one each (Karn's back-off).
TEST(ForwarderResendTest, BacksOffWhileTheUpstreamAnswersNothing) {
  for (const bool answering : {false, true}) {
    SCOPED_TRACE(answering);
    Harness h;
    h.Teach(300ms);
    for (int i = 0; i < 1000; i++) h.Ask("c" + std::to_string(i) + ".example", 1);
    h.Advance(300ms);
    if (answering) {
      for (int i = 100; i < 1000; i++) h.AnswerName("c" + std::to_string(i) + ".example");
      h.fwd.Poll();
    }
    h.RunFor(700ms);
    for (int i = 0; i < 100; i++) h.Ask("c" + std::to_string(i) + ".example", 1);
    const auto resent = h.fwd.Snapshot().resent;
    if (answering) {
      EXPECT_EQ(resent, 100u);
    } else {
      EXPECT_LE(resent, 3u);
      EXPECT_GE(resent, 1u);
    }
  }
}

// Each send has an ID of its own: an answer is timed from the send it
// answers (Karn's rule without its blind spot). One to the re-send, 0.3 s
// after it, is 0.3 s, not 1.3 s: a lost datagram beside answered ones is
// still sent again after a second.
TEST(ForwarderResendTest, AnAnswerIsTimedFromTheSendItAnswers) {
  Harness h;
  h.Teach(300ms);
  h.Ask("twice.example", 1);
  h.Ask("keep.example", 2, "uid:0", 9000);
  h.Advance(300ms);
  h.AnswerNow("keep.example");  // answering: the retry below re-sends
  h.Advance(700ms);
  h.Ask("twice.example", 1);
  ASSERT_EQ(h.SentFor("twice.example", kUp1), 2u);
  const auto first = h.net->sent[h.net->sent.size() - 2];
  const auto again = h.net->sent.back();
  EXPECT_NE(IDOf(first.bytes), IDOf(again.bytes)) << "a re-send has an ID of its own";
  h.Advance(300ms);
  h.Reply(again, AnswerTo(again.bytes));  // the re-send's answer, 0.3 s after it
  h.fwd.Poll();
  h.Ask("lost.example", 3);
  h.Ask("other.example", 4, "uid:0", 9000);
  h.Advance(300ms);
  h.AnswerNow("other.example");
  h.Advance(700ms);
  h.Ask("lost.example", 3);
  EXPECT_EQ(h.SentFor("lost.example", kUp1), 2u);
}

// After a fast upstream, names it answers in 2.5 s beside as many cached
// names it answers at once: the first slow ones look lost and are re-sent within
// the retry budget only, and their answers (to the first send, 2.5 s
// after it) teach the estimate, so that later slow names are not re-sent.
TEST(ForwarderResendTest, SlowAnswersTeachTheEstimateAndRetriesStayInBudget) {
  Harness h;
  h.Teach(300ms, 30);
  const auto start = h.net->now;
  std::deque<std::pair<Clock::time_point, std::string>> slow;
  std::map<std::string, Clock::time_point> asked;
  int k = 0, cached = 0;
  std::vector<std::string> later;  // asked 5 s on
  while (h.net->now < start + 20s) {
    // 200 new names in the first second, then 20 a second, each with a
    // cached one; the stubs ask again every second.
    const int burst = h.net->now < start + 1s ? 10 : 1;
    for (int n = 0; n < burst && h.net->now < start + 15s; n++) {
      const std::string name = "s" + std::to_string(k++) + ".example";
      h.Ask(name, 1, "uid:1000", 4000);
      asked[name] = h.net->now;
      if (h.net->now >= start + 5s) later.push_back(name);
      slow.emplace_back(h.net->now, name);
      const std::string cn = "cached" + std::to_string(cached++) + ".example";
      h.Ask(cn, 2, "uid:1000", 4001);
      h.AnswerNow(cn);
    }
    for (auto& [name, at] : asked) {
      if (h.net->now > at && (h.net->now - at) % 1s < 50ms && h.net->now - at < 3s) h.Ask(name, 1, "uid:1000", 4000);
    }
    h.Advance(50ms);
    while (!slow.empty() && h.net->now - slow.front().first >= 2500ms) {
      const std::string name = slow.front().second;
      // The upstream answers the first send, after 2.5 s.
      const auto& first = h.net->sent[h.net->byName.at(name).front()];
      h.Reply(first, AnswerTo(first.bytes));
      h.fwd.Poll();
      asked.erase(name);
      slow.pop_front();
    }
  }
  size_t sends = 0, late = 0;
  for (int i = 0; i < k; i++) sends += h.SentFor("s" + std::to_string(i) + ".example", kUp1);
  for (const auto& name : later) late += h.SentFor(name, kUp1) - 1;
  const size_t news = static_cast<size_t>(k) * 2;  // the slow and the cached
  EXPECT_LE(sends - static_cast<size_t>(k), kRetryFloor + news * kRetryPercent / 100 + 1);
  // Only probes (a few in a hundred attempts, the cached ones too) go
  // twice then.
  EXPECT_LE(late, later.size() * 2 * kProbePercent / 100 + 1)
      << "slow names re-sent once the upstream's slow answers were seen";
  EXPECT_EQ(h.got.size() >= static_cast<size_t>(k), true);
}

// A forward's own re-sends back off: with a time of about 0.6 s, the first
// retry re-sends, the next one a second later does not.
TEST(ForwarderResendTest, AForwardsOwnResendsBackOff) {
  Harness h;
  h.Teach(600ms, 16);
  h.Ask("b.example", 1);
  const auto start = h.net->now;
  for (const auto at : {1000ms, 2000ms}) {
    h.Traffic(start + at, 600ms);
    h.Ask("b.example", 1);
  }
  EXPECT_EQ(h.SentFor("b.example", kUp1), 2u);
}

// ---------------------------------------------------------------------------
// A lossy upstream: copies sent early, by its measured loss

// An upstream as the forwarder meets it, on the fake clock: names it has
// answered are cached and answered at once; a new name takes a delay drawn
// between `minDelay` and `maxDelay`, and each datagram is lost with
// `lossPercent` chance. A resolver answers the queries for a name it is
// resolving together when it is done (`perName`); a chain of forwarders
// that do not merge them draws a delay for each datagram. It may die:
// from `diesAt` on it answers nothing.
struct SimUpstream {
  base::Duration minDelay = 200ms, maxDelay = 2500ms;
  int lossPercent = 0;
  bool perName = true;
  std::optional<Clock::time_point> diesAt;
  std::mt19937 rng{97};
  size_t seen = 0;                                    // datagrams of net->sent taken
  std::map<std::string, Clock::time_point> resolved;  // by name: when its answer is (or was) ready
  std::multimap<Clock::time_point, FakeNet::Sent> due;

  base::Duration Draw() {
    std::uniform_int_distribution<int64_t> ms(std::chrono::duration_cast<std::chrono::milliseconds>(minDelay).count(),
                                              std::chrono::duration_cast<std::chrono::milliseconds>(maxDelay).count());
    return std::chrono::milliseconds(ms(rng));
  }
  // Takes what was sent to it by now, and answers what is due.
  void Run(Harness& h) {
    const auto now = h.net->now;
    for (; seen < h.net->sent.size(); seen++) {
      const auto s = h.net->sent[seen];
      if (s.to != kUp1 || (diesAt && now >= *diesAt)) continue;
      if (std::uniform_int_distribution<int>(0, 99)(rng) < lossPercent) continue;
      const std::string name = NameOf(Bytes(s.bytes));
      auto it = resolved.find(name);
      Clock::time_point at = now + Draw();
      if (it != resolved.end() && (perName || it->second <= now)) {
        at = std::max(now, it->second);
      } else {
        resolved[name] = at;
      }
      due.emplace(at, s);
    }
    while (!due.empty() && due.begin()->first <= now) {
      const auto s = due.begin()->second;
      due.erase(due.begin());
      if (diesAt && now >= *diesAt) continue;
      if (h.net->udp.contains(s.handle)) h.Reply(s, AnswerTo(s.bytes));
    }
  }
};

// Stubs asking new names through the forwarder on the fake clock, as glibc
// (again every second, five tries) or musl (again after 2.5 s, two tries)
// ask, `atOnce` names at first and then `perSecond` new ones a second for
// `seconds`; beside each new name, `cached` names answered at once. What
// came of the new names.
struct SimRun {
  size_t names = 0, within = 0, replied = 0, sends = 0;
  double SendsPerName() const { return names ? static_cast<double>(sends) / static_cast<double>(names) : 0; }
};

SimRun Simulate(Harness& h, SimUpstream& up, int atOnce, int perSecond, int seconds, base::Duration every, int tries,
                int cached = 0, const std::string& tag = "sim") {
  struct Name {
    std::string name;
    Clock::time_point first;
    int tries = 0;
    bool done = false;
  };
  std::vector<Name> names;
  std::multimap<Clock::time_point, size_t> asks;  // when each name is asked (again)
  const auto start = h.net->now;
  const auto port = [](size_t i) { return static_cast<uint16_t>(1024 + i % 60000); };
  const auto id = [](size_t i) { return static_cast<uint16_t>(i / 60000); };
  const auto add = [&](Clock::time_point at) {
    names.push_back({tag + std::to_string(names.size()) + ".example", at});
    asks.emplace(at, names.size() - 1);
  };
  for (int i = 0; i < atOnce; i++) add(start);
  for (int i = 0; i < perSecond * seconds; i++) add(start + std::chrono::milliseconds(1000) * i / perSecond);
  int cachedN = 0;
  const base::Duration step = 10ms;
  const auto end = names.empty() ? start : names.back().first + every * tries + step;
  size_t gotSeen = h.got.size();
  std::vector<bool> within(names.size()), replied(names.size());
  while (h.net->now < end) {
    while (!asks.empty() && asks.begin()->first <= h.net->now) {
      const size_t i = asks.begin()->second;
      asks.erase(asks.begin());
      Name& n = names[i];
      if (n.done || n.tries >= tries) continue;
      n.tries++;
      h.Ask(n.name, id(i), "uid:1000", port(i));
      for (int c = 0; c < cached && n.tries == 1; c++) {
        // A name the upstream has cached: its answer comes at once.
        const std::string cn = tag + "c" + std::to_string(cachedN++) + ".example";
        up.resolved[cn] = h.net->now;
        h.Ask(cn, 1, "uid:1000", 1000);
      }
      asks.emplace(h.net->now + every, i);
    }
    up.Run(h);
    h.Advance(step);
    for (; gotSeen < h.got.size(); gotSeen++) {
      const auto& g = h.got[gotSeen];
      const auto from = netx::FromSockAddr(g.w.from.get(), g.w.from.len);
      if (!from || from->port() < 1024) continue;
      const size_t i = size_t{g.w.id} * 60000 + (from->port() - 1024);
      if (i >= names.size() || names[i].done) continue;
      names[i].done = true;
      replied[i] = true;
      within[i] = RcodeOf(g.reply) == LDNS_RCODE_NOERROR && h.net->now - names[i].first <= 3500ms;
    }
  }
  SimRun r;
  r.names = names.size();
  for (size_t i = 0; i < names.size(); i++) {
    r.within += within[i] ? 1 : 0;
    r.replied += replied[i] ? 1 : 0;
    r.sends += h.SentFor(names[i].name, kUp1);
  }
  return r;
}

// Through an upstream that has answered fast before: a jittery one that
// loses a tenth of the datagrams gets copies early and answers at least
// 99 % of the names within its slowest time and a second, as glibc and
// musl ask, whether it answers a name's queries together or each after
// its own delay; one that loses nothing gets about one datagram a name,
// however slow or jittery, also beside names it answers at once.
TEST(ForwarderCopyTest, ALossyUpstreamGetsCopiesASlowOneDoesNot) {
  struct Row {
    const char* what;
    base::Duration minDelay, maxDelay;
    int lossPercent;
    bool perName;
    base::Duration every;
    int tries;
    int cached;
    int perSecond, seconds;
    double maxSends;
  } rows[] = {
      {"jittery, a tenth lost, glibc", 200ms, 2500ms, 10, true, 1000ms, 5, 0, 1000, 20, 3.0},
      {"jittery, a tenth lost, musl", 200ms, 2500ms, 10, true, 2500ms, 2, 0, 1000, 20, 3.0},
      {"jittery, a tenth lost, a delay each datagram", 200ms, 2500ms, 10, false, 1000ms, 5, 0, 1000, 20, 3.0},
      {"jittery, nothing lost", 200ms, 2500ms, 0, true, 1000ms, 5, 0, 500, 10, 1.1},
      {"2.5 s, nothing lost, beside cached names", 2500ms, 2500ms, 0, true, 1000ms, 5, 1, 500, 10, 1.1},
      {"1.5 s, nothing lost, musl", 1500ms, 1500ms, 0, true, 2500ms, 2, 0, 500, 10, 1.1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Harness h;
    h.Teach(300ms, 30);
    SimUpstream up;
    up.seen = h.net->sent.size();
    up.minDelay = r.minDelay;
    up.maxDelay = r.maxDelay;
    up.lossPercent = r.lossPercent;
    up.perName = r.perName;
    const SimRun run = Simulate(h, up, 0, r.perSecond, r.seconds, r.every, r.tries, r.cached);
    std::cout << fmt::format("{}: {} of {} within 3.5 s, {:.2f} sends a name\n", r.what, run.within, run.names,
                             run.SendsPerName());
    EXPECT_GE(run.within * 100, run.names * 99);
    EXPECT_LE(run.SendsPerName(), r.maxSends);
  }
}

// What shows an upstream loses: after a fast upstream, names asked at
// once while it answers others in 0.3 s; each name's stub asks again a
// second later (but a flood's), and the names are never answered, or
// only their copy is, or their first send in 2.5 s. New names whose stubs
// stay silent, asked a moment before the loss shows (in flight then) and
// after, get copies without a client's retry only when the names before
// showed a loss: two or more lost, not a flood nobody asked for again,
// not slow answers.
TEST(ForwarderCopyTest, LossIsWhatALaterSendOrAnAskAgainShows) {
  enum Fate { kNever, kCopyOnly, kFirstLate };
  struct Row {
    const char* what;
    int names;
    bool askAgain;
    Fate fate;
    bool wantCopies;
  } rows[] = {
      {"a flood nobody asks for again", 200, false, kNever, false},
      {"one lost name asked again", 1, true, kNever, false},
      {"lost names asked again", 30, true, kNever, true},
      {"names whose copy alone was answered", 10, true, kCopyOnly, true},
      {"slow names answered to their first send", 30, true, kFirstLate, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Harness h;
    h.Teach(300ms, 30);
    const auto start = h.net->now;
    const auto name = [](int i) { return "lost" + std::to_string(i) + ".example"; };
    // The loss shows when the copies are answered, or when the lost
    // names' attempts end.
    const auto inFlightAt = start + (r.fate == kCopyOnly ? 1400ms : 2800ms);
    const auto fresh = [](int k) { return "new" + std::to_string(k) + ".example"; };
    const auto askFresh = [&](int from) {
      h.Traffic(std::max(h.net->now, from == 0 ? inFlightAt : start + 3500ms), 300ms);
      for (int k = from; k < from + 5; k++) h.Ask(fresh(k), 1, "uid:1001", static_cast<uint16_t>(5000 + k));
    };
    for (int i = 0; i < r.names; i++) h.Ask(name(i), 1, "uid:1000", static_cast<uint16_t>(4000 + i));
    h.Traffic(start + 1s, 300ms);
    for (int i = 0; i < r.names && r.askAgain; i++) h.Ask(name(i), 1, "uid:1000", static_cast<uint16_t>(4000 + i));
    if (r.fate == kCopyOnly) askFresh(0);
    h.Traffic(start + 1500ms, 300ms);
    if (r.fate == kCopyOnly) {
      for (int i = 0; i < r.names; i++) {
        if (h.SentFor(name(i), kUp1) > 1) h.Reply(*h.LastFor(name(i), kUp1), AnswerTo(h.LastFor(name(i), kUp1)->bytes));
      }
    }
    h.Traffic(start + 2500ms, 300ms);
    for (int i = 0; i < r.names && r.fate == kFirstLate; i++) h.AnswerName(name(i));
    if (r.fate != kCopyOnly) askFresh(0);
    askFresh(5);
    h.Traffic(h.net->now + 1s, 300ms);
    int copied = 0;
    for (int k = 0; k < 10; k++) copied += h.SentFor(fresh(k), kUp1) > 1 ? 1 : 0;
    if (r.wantCopies) {
      EXPECT_EQ(copied, 10);
    } else {
      EXPECT_LE(copied, 1) << "no more than a probe";
    }
  }
}

// A jittery upstream that lost nothing begins to lose a tenth: its probes
// show it within about a second, long before the first lost attempts
// end, and names asked from then on get copies.
TEST(ForwarderCopyTest, ALossThatBeginsShowsBeforeAttemptsEnd) {
  Harness h;
  h.Teach(300ms, 30);
  SimUpstream up;
  up.seen = h.net->sent.size();
  const SimRun clean = Simulate(h, up, 0, 1000, 5, 1000ms, 5, 0, "clean");
  ASSERT_LE(clean.SendsPerName(), 1.1);
  up.lossPercent = 10;
  const auto began = h.net->now;
  // New names a millisecond apart; the stubs ask once.
  std::vector<std::pair<Clock::time_point, std::string>> asked;
  for (int i = 0; h.net->now < began + 1600ms; i++) {
    const std::string name = "begin" + std::to_string(i) + ".example";
    h.Ask(name, static_cast<uint16_t>(i), "uid:1000", 4000);
    asked.emplace_back(h.net->now, name);
    up.Run(h);
    h.Advance(1ms);
  }
  for (int i = 0; i < 600; i++) {
    up.Run(h);
    h.Advance(1ms);
  }
  size_t late = 0, copied = 0;
  for (const auto& [at, name] : asked) {
    if (at < began + 1200ms) continue;
    late++;
    copied += h.SentFor(name, kUp1) > 1 ? 1 : 0;
  }
  // (A few were answered before their copy was due.)
  EXPECT_GE(copied * 4, late * 3) << copied << " of " << late << " asked 1.2 s on";
}

// Turns a lossy upstream's copies on: a fast upstream learned, then 4 s of
// 500 new names a second through `up` losing 10 %.
void LearnALoss(Harness& h, SimUpstream& up, const std::string& tag) {
  h.Teach(300ms, 30);
  up.seen = h.net->sent.size();
  up.lossPercent = 10;
  const SimRun lossy = Simulate(h, up, 0, 500, 4, 1000ms, 5, 0, tag);
  ASSERT_GT(lossy.SendsPerName(), 1.5) << "copies never began";
}

// A copy that falls due while a new forward's first datagram is still
// going out (its socket not yet known to the table) is sent once it is.
TEST(ForwarderCopyTest, ACopyDueWhileTheFirstSendIsOutIsSentAfterIt) {
  Harness h;
  SimUpstream up;
  ASSERT_NO_FATAL_FAILURE(LearnALoss(h, up, "lossy"));
  bool held = false;
  h.net->onSend = [&](const FakeNet::Sent&) {
    if (held) return;
    held = true;
    h.Advance(300ms);  // the loop turns past the first copy's time
  };
  h.Ask("held.example", 9, "uid:1000", 4000);
  h.net->onSend = nullptr;
  ASSERT_TRUE(held);
  for (int i = 0; i < 20; i++) h.Advance(10ms);
  EXPECT_GE(h.SentFor("held.example", kUp1), 2u);
}

// After a lossy upstream's copies began, it stops answering altogether:
// past the moment its last answers came, copies back off to a handful
// rather than one or two a name, and every name still gets its SERVFAIL
// at the attempt's end (nothing hangs).
TEST(ForwarderCopyTest, AnUpstreamThatStopsAnsweringIsNotFlooded) {
  Harness h;
  SimUpstream up;
  ASSERT_NO_FATAL_FAILURE(LearnALoss(h, up, "before"));
  up.diesAt = h.net->now;
  const auto resentAt = [&] { return h.fwd.Snapshot().resent; };
  const uint64_t atDeath = resentAt();
  // The first second: copies of what was in flight, and of names asked
  // before anyone could tell.
  Simulate(h, up, 0, 500, 1, 1000ms, 1, 0, "dying");
  const uint64_t settled = resentAt();
  const SimRun dead = Simulate(h, up, 0, 500, 4, 1000ms, 5, 0, "dead");
  EXPECT_LE(resentAt() - settled, static_cast<uint64_t>(2 * kMaxBackoff)) << "since its death " << settled - atDeath;
  EXPECT_EQ(dead.replied, dead.names) << "a name without a reply";
  EXPECT_EQ(dead.within, 0u);
}

// ---------------------------------------------------------------------------
// Waiters

// 100 programs asking one name at once: one datagram upstream, each gets
// the answer with its own ID.
TEST(ForwarderWaiterTest, ManyAskersOneForwardEachWithItsID) {
  Harness h;
  for (int i = 0; i < 100; i++) {
    h.Ask("one.example", static_cast<uint16_t>(1000 + i), "uid:" + std::to_string(1000 + i % 7),
          static_cast<uint16_t>(5000 + i));
  }
  EXPECT_EQ(h.SentFor("one.example", kUp1), 1u);
  h.AnswerName("one.example");
  h.Advance(1ms);
  ASSERT_EQ(h.got.size(), 100u);
  std::set<uint16_t> ids;
  for (const auto& g : h.got) {
    EXPECT_EQ(IDOf(g.reply), g.w.id);
    ids.insert(g.w.id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

// A full waiter list: a client's newer ask takes its own oldest one's
// place, never another client's; a client with none there gets SERVFAIL.
TEST(ForwarderWaiterTest, AFullListNeverPushesOutAnotherClientsWaiter) {
  Harness h;
  h.Ask("w.example", 1, "uid:1001", 7000);  // the quiet program, first
  for (size_t i = 0; i + 1 < kMaxWaiters; i++) {
    h.Ask("w.example", static_cast<uint16_t>(i + 2), "uid:666", static_cast<uint16_t>(10000 + i));
  }
  // Full: the same flood from more ports.
  for (int i = 0; i < 50; i++) h.Ask("w.example", 9, "uid:666", static_cast<uint16_t>(30000 + i));
  EXPECT_TRUE(h.got.empty()) << "a pushed-out waiter of the flood is told nothing";
  // A third program: turned away at once.
  h.Ask("w.example", 3, "uid:1002", 7001);
  ASSERT_EQ(h.got.size(), 1u);
  EXPECT_EQ(RcodeOf(h.got[0].reply), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(h.got[0].w.id, 3);
  h.got.clear();
  h.AnswerName("w.example");
  h.Advance(1ms);
  EXPECT_EQ(h.got.size(), kMaxWaiters);
  EXPECT_TRUE(std::any_of(h.got.begin(), h.got.end(), [](const Got& g) {
    return g.w.id == 1 && RcodeOf(g.reply) == LDNS_RCODE_NOERROR;
  })) << "the quiet program's waiter was pushed out";
}

// ---------------------------------------------------------------------------
// Replies that match nothing

TEST(ForwarderMatchTest, OnlyTheForwardsOwnReplyIsTaken) {
  struct Case {
    const char* what;
    bool otherID, otherPort, otherQuestion, otherSender, query;
  } cases[] = {
      {"another ID", true, false, false, false, false},
      {"another port of the upstream", false, true, false, false, false},
      {"another question", false, false, true, false, false},
      {"another sender", false, false, false, true, false},
      {"a query, not a response", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.Ask("m.example", 1);
    const auto s = *h.LastFor("m.example", kUp1);
    std::string sentAs = s.bytes;
    if (c.otherQuestion) sentAs = Query("evil.example", IDOf(s.bytes));
    std::string forged = AnswerTo(sentAs, "203.0.113.66");
    if (c.otherID) forged[1] = static_cast<char>(forged[1] ^ 1);
    if (c.query) forged[2] = static_cast<char>(forged[2] & 0x7f);
    netx::AddrPort from = kUp1;
    if (c.otherPort) from = netx::AddrPort(kUp1.addr(), 5353);
    if (c.otherSender) from = netx::AddrPort::MustParse("198.51.100.9:53");
    h.Deliver(s.handle, from, forged);
    h.Advance(1ms);
    EXPECT_TRUE(h.got.empty());
    const auto st = h.fwd.Snapshot();
    EXPECT_EQ(st.unmatched, 1u);
    const std::string by = c.otherSender || c.otherPort ? "other" : kUp1.String();
    EXPECT_EQ(st.unmatchedBy.count(by) ? st.unmatchedBy.at(by) : 0u, 1u) << by;
    // The real one still answers.
    h.Reply(s, AnswerTo(s.bytes));
    h.Advance(1ms);
    ASSERT_EQ(h.got.size(), 1u);
    EXPECT_EQ(RcodeOf(h.got[0].reply), LDNS_RCODE_NOERROR);
  }
}

// Forged replies over every ID to every open socket: all counted, none
// delivered.
TEST(ForwarderMatchTest, AForgerOverEveryIDIsCountedNeverDelivered) {
  Harness h;
  for (int i = 0; i < 4; i++) h.Ask("f" + std::to_string(i) + ".example", 1);
  std::map<int, std::set<uint16_t>> real;
  for (const auto& s : h.net->sent) real[s.handle].insert(IDOf(s.bytes));
  uint64_t forged = 0;
  std::string m = AnswerTo(Query("f0.example", 0), "203.0.113.66");
  for (const auto& [handle, ids] : real) {
    for (uint32_t id = 0; id < 65536; id++) {
      if (ids.contains(static_cast<uint16_t>(id))) continue;
      m[0] = static_cast<char>(id >> 8);
      m[1] = static_cast<char>(id);
      h.Deliver(handle, kUp1, m);
      forged++;
    }
    h.Advance(1ms);
  }
  EXPECT_TRUE(h.got.empty());
  EXPECT_EQ(h.fwd.Snapshot().unmatched, forged);
  EXPECT_EQ(h.fwd.Snapshot().unmatchedBy.at(kUp1.String()), forged);
}

// ---------------------------------------------------------------------------
// Sockets

// Each forward its own socket, closed when it ends; past the bound they
// share a few with large buffers; a socket that cannot be opened shares.
TEST(ForwarderSocketTest, OwnSocketPerForwardUpToTheBound) {
  Harness h;
  const size_t n = kMaxOwnSockets + 200;
  for (size_t i = 0; i < n; i++) h.Ask("s" + std::to_string(i) + ".example", 1);
  std::map<int, int> perSocket;
  for (size_t i = 0; i < kMaxOwnSockets; i++) perSocket[h.net->sent[i].handle]++;
  EXPECT_EQ(perSocket.size(), kMaxOwnSockets) << "two forwards below the bound share a socket";
  EXPECT_EQ(h.net->OwnUDP(), kMaxOwnSockets);
  EXPECT_LE(h.net->udp.size(), kMaxOwnSockets + 2 * kSharedSockets);
  for (const auto& [hd, u] : h.net->udp) {
    if (u.rcvbuf != 0) {
      EXPECT_EQ(u.rcvbuf, kSharedReceiveBuffer);
    }
  }
  // Ending: answered ones close theirs; a new forward gets its own again.
  for (size_t i = 0; i < 10; i++) h.AnswerName("s" + std::to_string(i) + ".example");
  h.Advance(1ms);
  EXPECT_EQ(h.net->OwnUDP(), kMaxOwnSockets - 10);
  h.Ask("again.example", 1);
  EXPECT_EQ(h.net->OwnUDP(), kMaxOwnSockets - 9);
  // SERVFAIL at the end closes them all but the shared.
  h.RunFor(3100ms);
  EXPECT_EQ(h.net->OwnUDP(), 0u);
  EXPECT_EQ(h.fwd.Snapshot().inFlight, 0u);

  // Out of descriptors: SERVFAIL at once, never a forward left hanging;
  // one that ends leaves room for the next.
  Harness lim;
  lim.net->failUDPAfter = 3;
  for (int i = 0; i < 5; i++) lim.Ask("l" + std::to_string(i) + ".example", static_cast<uint16_t>(i));
  EXPECT_EQ(lim.net->sent.size(), 3u);
  ASSERT_EQ(lim.got.size(), 2u);
  for (const auto& g : lim.got) EXPECT_EQ(RcodeOf(g.reply), LDNS_RCODE_SERVFAIL);
  lim.AnswerNow("l0.example");
  lim.Ask("l5.example", 5);
  EXPECT_EQ(lim.net->sent.size(), 4u);
}

// An upstream that answers before the send has returned, while the loop
// turns: the answer is delivered, whether the forward's socket is its own
// (not yet known to the table when the datagram went out) or shared.
TEST(ForwarderSocketTest, AnAnswerBeforeTheSendReturnsIsDelivered) {
  for (const size_t own : {kMaxOwnSockets, size_t{0}}) {
    SCOPED_TRACE(own);
    Forwarder::Limits limits;
    limits.ownSockets = own;
    Harness h(limits);
    h.net->onSend = [&h](const FakeNet::Sent& s) {
      h.Reply(s, AnswerTo(s.bytes));
      h.fwd.Poll();
    };
    h.Ask("quick.example", 7);
    h.net->onSend = nullptr;
    h.fwd.Poll();
    ASSERT_EQ(h.got.size(), 1u);
    EXPECT_EQ(RcodeOf(h.got[0].reply), LDNS_RCODE_NOERROR);
    EXPECT_EQ(IDOf(h.got[0].reply), 7);
    const auto st = h.fwd.Snapshot();
    EXPECT_EQ(st.unmatched, 0u);
    EXPECT_EQ(st.inFlight, 0u);
    EXPECT_EQ(st.sent, 1u);
  }
}

// ---------------------------------------------------------------------------
// A full table

// Room is taken from the client that holds the most; its waiters get
// SERVFAIL at once; within a client a forward asked for again outlives one
// nobody asked for again; a client whose every forward was asked for again
// has its new one refused.
// A table of 1,000 forwards and the bytes of 4,000 common ones: the rule
// is the same at any size.
Forwarder::Limits SmallTable() {
  Forwarder::Limits l;
  l.forwards = 1000;
  l.bytes = size_t{4000} * 1024;
  return l;
}

TEST(ForwarderTableTest, AFullTableTakesFromTheClientThatHoldsTheMost) {
  const size_t kMaxForwards = SmallTable().forwards;
  Harness h(SmallTable());
  h.Ask("quiet.example", 11, "uid:1001", 7000);
  h.Ask("retried.example", 12, "uid:666", 7100);
  h.Ask("retried.example", 12, "uid:666", 7100);  // its stub asked again
  for (size_t i = 0; i + 2 < kMaxForwards; i++) h.Ask("flood" + std::to_string(i) + ".example", 1, "uid:666", 8000);
  ASSERT_EQ(h.fwd.Snapshot().inFlight, kMaxForwards)
      << "the count bound, not the bytes; evicted " << h.fwd.Snapshot().evicted << " refused "
      << h.fwd.Snapshot().refused << " got " << h.got.size();
  EXPECT_TRUE(h.got.empty());
  h.Ask("quiet2.example", 13, "uid:1001", 7001);
  ASSERT_EQ(h.got.size(), 1u);
  EXPECT_EQ(h.got[0].w.id, 1) << "the flood's oldest unasked forward gives way";
  EXPECT_EQ(RcodeOf(h.got[0].reply), LDNS_RCODE_SERVFAIL);
  h.got.clear();
  // The flood goes on: its own oldest unasked ones give way, never the
  // retried one, never the other program's.
  for (size_t i = 0; i < kMaxForwards; i++) h.Ask("more" + std::to_string(i) + ".example", 1, "uid:666", 8000);
  for (const auto& g : h.got) EXPECT_EQ(g.w.id, 1);
  h.got.clear();
  for (const char* name : {"quiet.example", "quiet2.example", "retried.example"}) {
    h.AnswerName(name);
  }
  h.Advance(1ms);
  ASSERT_EQ(h.got.size(), 3u);
  for (const auto& g : h.got) EXPECT_EQ(RcodeOf(g.reply), LDNS_RCODE_NOERROR);
  EXPECT_EQ(h.fwd.Snapshot().inFlight, kMaxForwards - 3);
}

TEST(ForwarderTableTest, ANewForwardGivesWayToItsClientsRetriedOnes) {
  const size_t kMaxForwards = SmallTable().forwards;
  Harness h(SmallTable());
  for (size_t i = 0; i < kMaxForwards; i++) {
    const std::string name = "r" + std::to_string(i) + ".example";  // each asked twice
    h.Ask(name, 1, "uid:1000", 8000);
    h.Ask(name, 1, "uid:1000", 8000);
  }
  h.Ask("new.example", 2, "uid:1000", 8001);
  ASSERT_EQ(h.got.size(), 1u);
  EXPECT_EQ(h.got[0].w.id, 2);
  EXPECT_EQ(RcodeOf(h.got[0].reply), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(h.fwd.Snapshot().refused, 1u);
  EXPECT_EQ(h.fwd.Snapshot().evicted, 0u);
}

// The byte bound is shared by client too: a client's large (padded)
// queries take its own place, not that of a client holding more forwards
// of common size.
TEST(ForwarderTableTest, TheByteBoundIsTakenFromTheHeaviestClient) {
  Forwarder::Limits limits = SmallTable();
  limits.bytes = 1 << 20;
  Harness h(limits);
  for (int i = 0; i < 300; i++) h.Ask("small" + std::to_string(i) + ".example", 11, "uid:1001", 7000);
  size_t i = 0;
  while (h.fwd.Snapshot().evicted < 200 && i < limits.forwards) {
    h.Ask("pad" + std::to_string(i++) + ".example", 1, "uid:666", 8000, {kUp1}, 4096, 4000);
  }
  EXPECT_LT(h.fwd.Snapshot().inFlight, limits.forwards / 2) << "the bytes bound, not the count";
  EXPECT_LE(h.fwd.Snapshot().bytes, limits.bytes);
  for (const auto& g : h.got) EXPECT_EQ(g.w.id, 1) << "a common-sized forward gave way";
  h.got.clear();
  for (int k = 0; k < 300; k++) h.AnswerName("small" + std::to_string(k) + ".example");
  h.Advance(1ms);
  EXPECT_EQ(h.got.size(), 300u);
}

// The table as built: common queries fill it by count before the bytes
// bound, so the stated figure of forwards holds; what one costs is what it
// is charged.
TEST(ForwarderTableTest, CommonQueriesReachTheCountBoundFirst) {
  Harness h;
  const size_t n = 1000;
  for (size_t i = 0; i < n; i++) h.Ask("www.n" + std::to_string(i) + ".example.com", 1, "uid:1000", 8000);
  const size_t each = h.fwd.Snapshot().bytes / n;
  EXPECT_LE(each * kMaxForwards, kMaxForwardBytes) << each << " bytes a forward";
  EXPECT_GE(kMaxForwards, kIntakeRate * 3);
}

// ---------------------------------------------------------------------------
// TCP fetches of truncated answers

std::string Framed(const std::string& m) {
  return std::string{static_cast<char>(m.size() >> 8), static_cast<char>(m.size())} + m;
}

// The query written on a connection, unframed.
std::string WrittenQuery(const FakeNet::Tcp& t) { return t.written.size() > 2 ? t.written.substr(2) : ""; }

TEST(ForwarderTCPTest, FetchesAreBoundedPerUpstreamAndConnectionsReused) {
  Harness h;
  const int n = 20;
  for (int i = 0; i < n; i++) h.Truncated("t" + std::to_string(i) + ".example", static_cast<uint16_t>(i));
  EXPECT_EQ(h.net->tcp.size(), kTCPPerUpstream);
  EXPECT_EQ(h.net->OwnUDP(), 0u) << "a fetching forward keeps no UDP socket";
  // Each connection answers its query; the next waiting fetch goes on it.
  int answered = 0;
  for (int round = 0; round < 10 && answered < n; round++) {
    for (auto& [hd, t] : h.net->tcp) {
      const std::string q = WrittenQuery(t);
      if (q.empty()) continue;
      t.toRead += Framed(AnswerTo(q));
      t.written.clear();
      answered++;
    }
    h.Advance(1ms);
    EXPECT_LE(h.net->tcp.size(), kTCPPerUpstream);
  }
  EXPECT_EQ(answered, n);
  EXPECT_EQ(h.net->tcpOpened, static_cast<int>(kTCPPerUpstream)) << "connections are reused";
  ASSERT_EQ(h.got.size(), static_cast<size_t>(n));
  for (const auto& g : h.got) EXPECT_FALSE(g.reply[2] & 0x02) << "the full answer";
  // Idle ones are closed after a while.
  h.RunFor(6s, 1s);
  EXPECT_TRUE(h.net->tcp.empty());
  EXPECT_EQ(h.fwd.Snapshot().bytes, 0u);
}

// A fetch waiting or in flight past 3 s: the truncated answer; a reused
// connection the upstream had closed: once more on a new one.
TEST(ForwarderTCPTest, AFetchNotDoneInTimeGivesTheTruncatedAnswer) {
  Harness h;
  for (int i = 0; i < 6; i++) h.Truncated("t" + std::to_string(i) + ".example", static_cast<uint16_t>(i));
  EXPECT_GE(h.fwd.Snapshot().bytes, kTCPPerUpstream * 65535) << "the fetches' buffers are charged";
  h.RunFor(2900ms);
  EXPECT_TRUE(h.got.empty());
  h.RunFor(200ms);
  ASSERT_EQ(h.got.size(), 6u);
  for (const auto& g : h.got) EXPECT_TRUE(g.reply[2] & 0x02);
  EXPECT_TRUE(h.net->tcp.empty()) << "a connection whose fetch was given up is closed";
  EXPECT_EQ(h.fwd.Snapshot().bytes, 0u);

  // Reuse of a connection the upstream closed meanwhile.
  h.got.clear();
  h.Truncated("a.example", 1);
  ASSERT_EQ(h.net->tcp.size(), 1u);
  auto& t = h.net->tcp.begin()->second;
  t.toRead = Framed(AnswerTo(WrittenQuery(t)));
  h.Advance(1ms);
  ASSERT_EQ(h.got.size(), 1u);
  // Idle now; the next fetch takes it, and the upstream has closed it.
  h.net->tcp.begin()->second.written.clear();
  h.net->tcp.begin()->second.peerClosed = true;
  h.net->tcp.begin()->second.writable = false;
  h.Truncated("b.example", 2);
  h.Advance(1ms);
  ASSERT_EQ(h.net->tcp.size(), 1u);
  auto& t2 = h.net->tcp.begin()->second;
  ASSERT_FALSE(WrittenQuery(t2).empty()) << "tried again on a new connection";
  t2.toRead = Framed(AnswerTo(WrittenQuery(t2)));
  h.Advance(1ms);
  ASSERT_EQ(h.got.size(), 2u);
  EXPECT_FALSE(h.got[1].reply[2] & 0x02);
}

// A full answer larger than a UDP waiter's datagram: that waiter gets the
// truncated one; a TCP waiter of the same forward the full one.
TEST(ForwarderTCPTest, AUDPWaiterGetsTheTruncatedAnswerWhenTheFullOneDoesNotFit) {
  for (const uint16_t udpSize : {uint16_t{0}, uint16_t{1232}}) {
    SCOPED_TRACE(udpSize);
    Harness h;
    const std::string q = Query("big.example", 7, udpSize);
    h.AskBytes(q, "uid:1000", 4000);
    Forwarder::Waiter tw;
    tw.conn = 42;
    tw.id = 8;
    std::string q8 = q;
    q8[0] = 0;
    q8[1] = 8;
    h.fwd.Submit(Bytes(q8), Harness::Upstreams({kUp1}), Harness::Lane({kUp1}), "uid:1000", tw);
    auto s = *h.LastFor("big.example", kUp1);
    std::string tc = AnswerTo(s.bytes);
    tc[2] = static_cast<char>(tc[2] | 0x02);
    h.Reply(s, tc);
    h.Advance(1ms);
    h.Advance(1ms);
    ASSERT_EQ(h.net->tcp.size(), 1u);
    auto& t = h.net->tcp.begin()->second;
    const size_t fits = udpSize ? udpSize : 512;
    t.toRead = Framed(AnswerTo(WrittenQuery(t), "192.0.2.7", fits));  // one past what fits
    h.Advance(1ms);
    ASSERT_EQ(h.got.size(), 2u);
    for (const auto& g : h.got) {
      if (g.w.conn == 42) {
        EXPECT_GT(g.reply.size(), fits);
      } else {
        EXPECT_TRUE(g.reply[2] & 0x02);
        EXPECT_LE(g.reply.size(), fits);
      }
    }
  }
}

}  // namespace
}  // namespace kavri::magicdns
