// Names asked through systemd-resolved in a booted machine whose DNS server
// is the agent's local server (the service as the installer sets it up,
// run as the user kavri), while a local program of another user floods that
// server with names its upstream never answers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/netns_testutil.h"
#include "internal/magicdns/wire.h"
#include "internal/netx/socket.h"
#include "tests/systemd/machine.h"

namespace kavri::systemdtest {
namespace {

namespace wire = magicdns::wire;
using Clock = std::chrono::steady_clock;
using e2e::Mark;

// The first question's name of a DNS message, lower case, labels joined by
// dots; empty when there is none or it does not parse. Read by hand: the
// upstream below reads a flood's worth of them.
std::string QuestionOf(std::span<const uint8_t> msg) {
  std::string name;
  size_t at = 12;
  if (msg.size() < at || ((msg[4] << 8) | msg[5]) == 0) return name;
  while (at < msg.size()) {
    const size_t len = msg[at++];
    if (len == 0) return name;
    if (len > 63 || at + len > msg.size()) return "";
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; i++) name += static_cast<char>(std::tolower(msg[at + i]));
    at += len;
  }
  return "";
}

// The machine's upstream resolver, run by the test in the machine's network
// namespace on a loopback address: it answers a name with one A record
// after its delay the first time, as a far resolver answers what it has
// not cached, and at once from then on; names under "flood.test" never.
// It counts the datagrams each name came in before its answer went.
class SlowUpstream {
 public:
  SlowUpstream(const std::string& ns, const std::string& listen) : addr_(listen) {
    base::testutil::InNetns(ns, [&] {
      auto fd = netx::ListenUDP(listen);
      ASSERT_TRUE(fd) << fd.error().text();
      fd_ = std::move(*fd);
      // Room for a flood's forwards: a name lost here would come back as
      // the agent's SERVFAIL, a fault of the test's.
      const int size = 16 << 20;
      ASSERT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size), 0);
      thread_ = std::jthread([this](const std::stop_token& st) { Serve(st); });
    });
  }
  SlowUpstream(const SlowUpstream&) = delete;
  SlowUpstream& operator=(const SlowUpstream&) = delete;

  const std::string& Addr() const { return addr_; }
  void Delay(base::Duration d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }
  // The datagrams name came in before it was answered.
  int Queries(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = queries_.find(name);
    return it == queries_.end() ? 0 : it->second;
  }

 private:
  struct Due {
    std::string reply;
    netx::SockAddr to;
    std::string name;
  };

  // One A record for the question; with EDNS when the query has it, as a
  // resolver answers (resolved takes an answer without it for a server
  // that cannot do EDNS, and asks it without from then on).
  static std::string Answer(std::span<const uint8_t> query) {
    wire::Pkt req = wire::Parse(query);
    if (!req) return "";
    std::string reply = wire::Reply(req.get(), LDNS_RCODE_NOERROR, false,
                                    wire::Answer{LDNS_RR_TYPE_A, 300, netx::Addr::MustParse("198.18.7.7")});
    if (!ldns_pkt_edns(req.get())) return reply;
    wire::Pkt pkt = wire::Parse({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    if (!pkt) return "";
    ldns_pkt_set_edns_udp_size(pkt.get(), 1232);
    return wire::ToWire(pkt.get());
  }

  void Serve(const std::stop_token& st) {
    std::vector<uint8_t> buf(65535);
    std::multimap<Clock::time_point, Due> due;
    while (!st.stop_requested()) {
      const auto now = Clock::now();
      while (!due.empty() && due.begin()->first <= now) {
        Due& d = due.begin()->second;
        {
          std::lock_guard lk(mu_);
          cached_[d.name] = true;
        }
        (void)::sendto(fd_.get(), d.reply.data(), d.reply.size(), 0, d.to.get(), d.to.len);
        due.erase(due.begin());
      }
      auto wake = now + 50ms;
      if (!due.empty()) wake = std::min(wake, due.begin()->first);
      pollfd p{fd_.get(), POLLIN, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 0))) <= 0) continue;
      for (int i = 0; i < 256; i++) {
        netx::SockAddr from;
        from.len = sizeof from.storage;
        const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT, from.get(), &from.len);
        if (n < 0) break;
        const std::span<const uint8_t> msg(buf.data(), static_cast<size_t>(n));
        const std::string name = QuestionOf(msg);
        if (name.empty()) continue;
        if (name.ends_with(".flood.test")) continue;
        std::string reply = Answer(msg);
        if (reply.empty()) continue;
        base::Duration delay{};
        {
          std::lock_guard lk(mu_);
          if (!cached_[name]) {
            queries_[name]++;
            delay = delay_;
          }
        }
        due.emplace(Clock::now() + delay, Due{std::move(reply), from, name});
      }
    }
  }

  const std::string addr_;
  base::UniqueFd fd_;
  std::mutex mu_;
  base::Duration delay_{};              // guarded by mu_
  std::map<std::string, bool> cached_;  // guarded by mu_: answered once
  std::map<std::string, int> queries_;  // guarded by mu_: datagrams before the answer
  std::jthread thread_;
};

// A program of another user than the agent's (root, the test itself)
// sending names under "flood.test", a new one each time, to the agent's
// listener at `rate` queries a second over UDP, from one socket on
// 127.0.0.1 or ("random") each from a new socket on a random 127.x.y.z,
// until destroyed. Answers are read and dropped, as a flood does.
class LocalFlood {
 public:
  LocalFlood(const std::string& ns, const std::string& server, const std::string& tag, int rate, bool random)
      : rate_(rate) {
    base::testutil::InNetns(ns, [&] {
      auto fd = netx::ListenUDP("127.0.0.1:0");
      ASSERT_TRUE(fd) << fd.error().text();
      udp_ = std::move(*fd);
      const netx::SockAddr to = netx::ToSockAddr(netx::AddrPort::MustParse(server));
      thread_ = std::jthread([this, to, tag, random](const std::stop_token& st) { Run(st, to, tag, random); });
    });
  }
  LocalFlood(const LocalFlood&) = delete;
  LocalFlood& operator=(const LocalFlood&) = delete;

  // Waits (a minute at most) until n queries were sent.
  bool AwaitSent(int64_t n) const {
    for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (sent_.load() >= n) return true;
    }
    return false;
  }
  // The queries sent a second so far: below the rate on a machine too
  // busy to send it.
  int64_t Rate() const {
    const double s = std::chrono::duration<double>(Clock::now() - start_).count();
    return s > 0 ? static_cast<int64_t>(static_cast<double>(sent_.load()) / s) : 0;
  }

 private:
  void Run(const std::stop_token& st, const netx::SockAddr& to, const std::string& tag, bool random) {
    const auto start = start_;
    char buf[512];
    for (int64_t n = 0; !st.stop_requested();) {
      const auto due = static_cast<int64_t>(std::chrono::duration<double>(Clock::now() - start).count() * rate_);
      for (; n < due; n++) {
        const std::string q = wire::Query(fmt::format("r{}.z{}.{}.flood.test", n, n % 997, tag), LDNS_RR_TYPE_A);
        if (random) {
          const std::string ip = fmt::format("127.{}.{}.{}", 1 + n % 250, (n / 250) % 256, 1 + (n * 7) % 250);
          if (auto fd = netx::ListenUDP(ip + ":0")) (void)::sendto(fd->get(), q.data(), q.size(), 0, to.get(), to.len);
        } else {
          (void)::sendto(udp_.get(), q.data(), q.size(), 0, to.get(), to.len);
        }
        sent_++;
      }
      while (::recv(udp_.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  const int rate_;
  const Clock::time_point start_ = Clock::now();
  base::UniqueFd udp_;
  std::atomic<int64_t> sent_{0};
  std::jthread thread_;
};

// What a stub saw of one name: when it first asked and when the answer
// (NOERROR with a record) came; no answer leaves `answered` at its
// default.
struct Outcome {
  Clock::time_point asked, answered;
  bool Answered() const { return answered != Clock::time_point{}; }
};

// Asks names through resolved's stub listener (127.0.0.53:53) as glibc's
// resolver does: again each second unanswered, five tries, nothing taken
// after the last try's second; name i first i * every after the start, with
// ID i, from one socket.
std::vector<Outcome> AskThroughResolved(const std::string& ns, const std::vector<std::string>& names,
                                        base::Duration every) {
  constexpr base::Duration kTimeout = 1s;
  constexpr int kTries = 5;
  const size_t n = names.size();
  std::vector<Outcome> out(n);
  base::testutil::InNetns(ns, [&] {
    auto fd = netx::ListenUDP("127.0.0.1:0");
    ASSERT_TRUE(fd) << fd.error().text();
    const netx::SockAddr to = netx::ToSockAddr(netx::AddrPort::MustParse("127.0.0.53:53"));
    std::vector<std::string> queries;
    for (size_t i = 0; i < n; i++) {
      std::string q = wire::Query(names[i], LDNS_RR_TYPE_A);
      q[0] = static_cast<char>(i >> 8);
      q[1] = static_cast<char>(i);
      queries.push_back(std::move(q));
    }
    const auto start = Clock::now();
    std::vector<Clock::time_point> next(n);
    std::vector<int> tries(n, 0);
    for (size_t i = 0; i < n; i++) next[i] = start + every * static_cast<int64_t>(i);
    const auto end = next[n - 1] + kTimeout * kTries;
    std::vector<uint8_t> buf(65535);
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      auto wake = end;
      for (size_t i = 0; i < n; i++) {
        if (out[i].Answered() || (tries[i] == kTries && next[i] <= now)) continue;
        if (next[i] <= now) {
          (void)::sendto(fd->get(), queries[i].data(), queries[i].size(), 0, to.get(), to.len);
          if (tries[i]++ == 0) out[i].asked = now;
          next[i] = now + kTimeout;
        }
        wake = std::min(wake, next[i]);
      }
      pollfd p{fd->get(), POLLIN, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 1))) <= 0) continue;
      for (ssize_t r; (r = ::recv(fd->get(), buf.data(), buf.size(), MSG_DONTWAIT)) >= 12;) {
        const size_t id = (buf[0] << 8) | buf[1];
        const bool good = (buf[3] & 0x0f) == 0 && ((buf[6] << 8) | buf[7]) > 0;
        // Only within the patience of the try it answers.
        if (id < n && good && !out[id].Answered() && Clock::now() < next[id]) out[id].answered = Clock::now();
      }
    }
  });
  return out;
}

// The kernel's drop count at the agent's listener (the UDP socket on
// 127.0.0.1:53), from `ss`'s socket memory line ("d<N>").
int64_t ListenerDrops(Machines& ms, const Machine& m) {
  const std::string out = ms.Run(m, {"ss", "-uamnH", "src", "127.0.0.1:53"}).output;
  int64_t drops = 0;
  for (size_t at = out.find(",d"); at != std::string::npos; at = out.find(",d", at + 2)) {
    drops += std::strtoll(out.c_str() + at + 2, nullptr, 10);
  }
  return drops;
}

// A row: a flood at `rate` queries a second (from one socket on 127.0.0.1,
// or from a new random 127.x.y.z for each query) while the upstream
// answers new names after `delay`.
struct FloodRow {
  int rate;
  bool random;
  base::Duration delay;
};

class DnsSystemdTest : public SystemdTest {
 protected:
  // resolved's DNS server is the agent's local server (the service the
  // installer sets up, with --magic-dns and the upstream below); then, for
  // each row, a local program of another user (root, this test) floods
  // the agent's listener with names the upstream never answers, and a
  // program asks 100 new names through resolved as glibc's stub asks: at
  // least 99 % are answered within its patience, and each of them reaches
  // the upstream about once: resolved's forwards never gave way to the
  // flood's (one that gave way is answered SERVFAIL and forwarded again on
  // resolved's next try, which the upstream counts).
  void NamesThroughResolvedBeside(const std::vector<FloodRow>& rows) {
    ASSERT_NO_FATAL_FAILURE(BootHosts("a"));
    Machines& ms = *machines;
    Machine& a = M('a');
    const std::string ns = H('a').ns;
    SlowUpstream up(ns, "127.0.0.9:53");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(ms.Install(a, {"--magic-dns", "--magic-dns-upstream=" + up.Addr()}));
    ASSERT_NO_FATAL_FAILURE(ms.LoginAndUp(a));
    auto prep = ms.Sh(a,
                      "mkdir -p /etc/systemd/resolved.conf.d && printf '[Resolve]\\nDNS=127.0.0.1\\nDomains=~.\\n' > "
                      "/etc/systemd/resolved.conf.d/agent.conf && systemctl restart systemd-resolved");
    ASSERT_TRUE(prep.ok()) << prep.output;
    std::string known;
    ASSERT_TRUE(e2e::Eventually([&] {
      known = ms.Run(a, {"resolvectl", "query", "--cache=no", "known.new.test"}).output;
      return known.find("198.18.7.7") != std::string::npos;
    })) << known
        << ms.Run(a, {"resolvectl", "status"}).output << ms.Journal(a);
    Mark("resolved asks the agent");

    constexpr size_t kNames = 100;
    for (size_t k = 0; k < rows.size(); k++) {
      const FloodRow& r = rows[k];
      const std::string what =
          fmt::format("flood from {} at {}/s, upstream after {} ms", r.random ? "random 127.x.y.z" : "127.0.0.1",
                      r.rate, std::chrono::duration_cast<std::chrono::milliseconds>(r.delay).count());
      SCOPED_TRACE(what);
      up.Delay(r.delay);
      // The agent learns the upstream's time from a name asked before.
      const std::string warm = fmt::format("warm{}.new.test", k);
      EXPECT_NE(ms.Run(a, {"resolvectl", "query", "--cache=no", warm}).output.find("198.18.7.7"), std::string::npos)
          << warm;
      const int64_t dropsBefore = ListenerDrops(ms, a);
      LocalFlood flood(ns, "127.0.0.1:53", fmt::format("f{}", k), r.rate, r.random);
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_TRUE(flood.AwaitSent(r.rate)) << "the flood did not start";
      std::vector<std::string> names;
      for (size_t i = 0; i < kNames; i++) names.push_back(fmt::format("n{}.r{}.p{}.new.test", i, k, getpid()));
      const auto outcomes = AskThroughResolved(ns, names, 30ms);
      const int64_t sentRate = flood.Rate();
      size_t answered = 0, inTime = 0;
      int queries = 0;
      for (size_t i = 0; i < kNames; i++) {
        queries += up.Queries(names[i]);
        if (!outcomes[i].Answered()) continue;
        answered++;
        if (outcomes[i].answered - outcomes[i].asked <= r.delay + 1s) inTime++;
      }
      // The figures for the record: how many came within the delay + 1 s
      // (not checked: a loaded machine makes that a race) and the
      // datagrams the kernel dropped at the agent's full listener.
      std::cout << fmt::format(
          "{}: {} of {} answered, {} within the delay + 1 s; {} upstream queries for them; the flood sent {}/s; "
          "dropped at the agent's listener {}\n",
          what, answered, kNames, inTime, queries, sentRate, ListenerDrops(ms, a) - dropsBefore);
      EXPECT_GE(answered * 100, kNames * 99);
      EXPECT_LE(queries * 10, static_cast<int>(kNames) * 11) << "resolved's forwards gave way";
    }
    EXPECT_EQ(ms.Run(a, {"systemctl", "is-active", "kavri-agent"}).output, "active\n") << ms.Journal(a);
  }
};

TEST_F(DnsSystemdTest, NamesThroughResolvedBesideALocalFlood) {
  NamesThroughResolvedBeside({
      {5000, false, 1500ms},
      {5000, false, 2500ms},
      {10000, true, 1500ms},
      {10000, true, 2500ms},
  });
}

// Run by hand (--gtest_also_run_disabled_tests): whether the agent reads
// 50,000 queries a second from one local program is a matter of the
// machine's speed, which a 2-core CI machine beside other work need not
// have; below that rate the listener's queue fills and every local
// program's queries wait or drop there with the flood's. On an 8-core
// machine beside 4 busy loops: 100 of 100 within the delay + 1 s, nothing
// dropped at the listener.
TEST_F(DnsSystemdTest, DISABLED_NamesThroughResolvedBesideAFastLocalFlood) {
  NamesThroughResolvedBeside({
      {50000, false, 1500ms},
      {50000, false, 2500ms},
  });
}

}  // namespace
}  // namespace kavri::systemdtest
