#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/exec.h"
#include "internal/base/fd.h"
#include "internal/base/netns_testutil.h"
#include "internal/base/sync.h"
#include "internal/magicdns/exchange.h"
#include "internal/magicdns/local_server.h"
#include "internal/magicdns/sock_owner.h"
#include "internal/magicdns/tcp_conns.h"
#include "internal/magicdns/wire.h"
#include "internal/netx/socket.h"

namespace kavri::magicdns {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KAVRI_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KAVRI_SANITIZED 1
#endif
#endif

// A sanitized server runs 5-15 times slower (ThreadSanitizer; about twice
// with AddressSanitizer), and so does the fake upstream in the same
// process: a rate a normal build serves with room to spare would overrun
// it and test only its throughput, and its answers come as late as a far
// resolver's. So the tests that send at a fixed rate (new names a second,
// floods of queries a second) or a fixed burst divide it by this, and a
// stub asking as AskAsStubs does is this many times as patient; the same
// rule (what must be answered beside a flood) is tested at the speed the
// build can do. What must be answered is never loosened.
#ifdef KAVRI_SANITIZED
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif

// rate (queries or names a second, or a burst's size) as this build sends it.
constexpr int Scaled(int rate) { return std::max(1, rate / kSlowdown); }

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

protocol::Device Dev(std::string v4, std::optional<std::string> v6 = std::nullopt) {
  protocol::Device d;
  d.VirtualIP = std::move(v4);
  d.VirtualIPv6 = std::move(v6);
  return d;
}

// What a reply says, in the terms the tests compare.
struct Answer {
  int rcode = -1;
  bool aa = false;
  bool tc = false;
  uint16_t id = 0;
  std::vector<std::string> records;  // "name ttl TYPE address"
};

Answer Decode(const std::string& msg) {
  Answer a;
  wire::Pkt p = wire::Parse(Bytes(msg));
  EXPECT_TRUE(p) << "reply does not parse";
  if (!p) return a;
  a.rcode = ldns_pkt_get_rcode(p.get());
  a.aa = ldns_pkt_aa(p.get());
  a.tc = ldns_pkt_tc(p.get());
  a.id = ldns_pkt_id(p.get());
  const ldns_rr_list* ans = ldns_pkt_answer(p.get());
  for (size_t i = 0; ans && i < ldns_rr_list_rr_count(ans); i++) {
    const ldns_rr* rr = ldns_rr_list_rr(ans, i);
    char* owner = ldns_rdf2str(ldns_rr_owner(rr));
    char* type = ldns_rr_type2str(ldns_rr_get_type(rr));
    char* data = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    a.records.push_back(fmt::format("{} {} {} {}", owner, ldns_rr_ttl(rr), type, data));
    free(owner);
    free(type);
    free(data);
  }
  return a;
}

// A query with a known ID.
std::string QueryWithID(std::string_view name, ldns_rr_type type, uint16_t id) {
  std::string q = wire::Query(name, type);
  q[0] = static_cast<char>(id >> 8);
  q[1] = static_cast<char>(id);
  return q;
}

// Datagrams the kernel dropped at the full receive buffer of the IPv4 UDP
// socket bound to ap; -1 when there is no such socket.
int64_t UDPDrops(const netx::AddrPort& ap) {
  auto a = ap.addr().Unmap().As4();
  // /proc/net/udp prints the address as the host-order word of its bytes.
  const std::string local = fmt::format("{:02X}{:02X}{:02X}{:02X}:{:04X}", a[3], a[2], a[1], a[0], ap.port());
  // A read of the table, which the kernel hands out in pieces, may miss a
  // socket while others are opened and closed: it is read again then.
  for (int round = 0; round < 20; round++) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::vector<std::string> fields;
      for (std::string w; in >> w;) fields.push_back(w);
      if (fields.size() >= 13 && fields[1] == local) return std::stoll(fields[12]);
    }
  }
  return -1;
}

// A UDP port on 127.0.0.1 that nothing holds and nothing takes meanwhile,
// so that a datagram to it is refused: outside the range the kernel draws
// from for sockets bound to port 0 (which other tests and programs on the
// machine open by the thousand), and free when looked at. 0 when there is
// none.
uint16_t RefusingPort() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::vector<int> outside;
  for (int p = 1024; p < 65536; p++) {
    if (p < low || p > high) outside.push_back(p);
  }
  std::mt19937 rng(std::random_device{}());
  std::shuffle(outside.begin(), outside.end(), rng);
  for (size_t i = 0; i < outside.size() && i < 100; i++) {
    const auto port = static_cast<uint16_t>(outside[i]);
    if (netx::ListenUDP(fmt::format("127.0.0.1:{}", port))) return port;  // free, and closed again
  }
  return 0;
}

// An upstream resolver on loopback run by the test. Over UDP it answers
// every query with one A record of its own address (or stays silent, or
// sets TC, or first sends a forged reply with another ID); over TCP, when
// it listens there, it answers with its TCP address. At once, or (Delay)
// each query after a delay, as a resolver far away answers names it has
// not cached; a name it has answered once is cached, and answered at once
// from then on.
class FakeUpstream {
 public:
  enum Mode { kAnswer, kSilent, kTruncated, kForgeFirst };

  FakeUpstream(Mode mode, const std::string& udpAnswer, const std::string& tcpAnswer = "")
      : mode_(mode), udpAnswer_(netx::Addr::MustParse(udpAnswer)) {
    // Over both, on one port: a port whose TCP side another test holds
    // is given back and another one tried.
    for (int attempt = 0; attempt < 20; attempt++) {
      auto udp = netx::ListenUDP("127.0.0.1:0");
      EXPECT_TRUE(udp) << udp.error().text();
      if (!udp) break;
      udp_ = std::move(*udp);
      // Room for a burst of forwards, as a resolver has: the server may
      // forward a flood's first hundreds of queries at once, and a query
      // lost at this socket would come back as the server's SERVFAIL.
      SetReceiveBuffer(udp_.get(), 4 << 20);
      addr_ = *netx::LocalAddr(udp_.get());
      if (tcpAnswer.empty()) break;
      auto tcp = netx::ListenTCP(addr_.String());
      if (tcp) {
        tcp_ = std::move(*tcp);
        break;
      }
      EXPECT_TRUE(base::IsErrno(tcp.error(), EADDRINUSE) && attempt < 19) << tcp.error().text();
    }
    if (!tcpAnswer.empty()) {
      tcpAnswer_ = netx::Addr::MustParse(tcpAnswer);
      tasks_.Go([this](const base::Context& ctx) { ServeTCP(ctx); });
    }
    tasks_.Go([this](const base::Context& ctx) { ServeUDP(ctx); });
    tasks_.Go([this](const base::Context& ctx) { SendDue(ctx); });
  }
  ~FakeUpstream() {
    tasks_.Stop();
    due_.notify_all();
  }

  std::string Addr() const { return addr_.String(); }
  // Queries lost at its UDP socket's full buffer.
  int64_t Drops() const { return UDPDrops(addr_); }
  int UDPQueries() const { return udpQueries_.load(); }
  // From now on, names under domain get no answer over UDP, as from a
  // server that never answers them.
  void Silence(const std::string& domain) {
    Silence([domain](const std::string& name) { return name == domain || name.ends_with("." + domain); });
  }
  // From now on, names for which silent holds get no answer over UDP.
  void Silence(std::function<bool(const std::string&)> silent) {
    std::lock_guard lk(mu_);
    silent_ = std::move(silent);
  }
  // From now on, one UDP query in every `every` is lost (the first of them
  // the next one), as on a lossy path; never a name's twice, so that a
  // test tells a lost datagram from a name that is never answered.
  void Lose(int every) {
    std::lock_guard lk(mu_);
    loseEvery_ = every;
    lost_ = 0;
  }
  // From now on, names for which slow holds are answered after d rather
  // than the delay.
  void DelayNames(std::function<bool(const std::string&)> slow, base::Duration d) {
    std::lock_guard lk(mu_);
    slow_ = std::move(slow);
    slowDelay_ = d;
  }
  int TCPQueries() const { return tcpQueries_.load(); }
  // The IDs name was asked with over UDP before its first answer: one for
  // each forward (a datagram sent again keeps its forward's ID).
  int Forwards(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = ids_.find(name);
    return it == ids_.end() ? 0 : static_cast<int>(it->second.size());
  }
  // The most connections open to it at once, or waiting to be taken.
  int MaxOpenTCP() const { return maxOpenTCP_.load(); }
  // From now on, each query is answered d after it came.
  void Delay(base::Duration d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }
  // From now on, a name not answered yet takes a delay drawn between lo
  // and hi, and every query for it is answered when that is over (as a
  // resolver answers the queries for a name it is resolving, in the order
  // they came); each query is lost with `lossPercent` chance. Drawn from a
  // seeded generator: the same draws each run.
  void Jitter(base::Duration lo, base::Duration hi, int lossPercent) {
    std::lock_guard lk(mu_);
    jitterLo_ = lo;
    jitterHi_ = hi;
    lossPercent_ = lossPercent;
  }

 private:
  // Sends reply to `to` now, or after the delay for name.
  void Send(std::string reply, const netx::SockAddr& to, const std::string& name) {
    {
      std::lock_guard lk(mu_);
      const base::Duration delay = cached_.contains(name)               ? base::Duration::zero()
                                   : slow_ && slow_(name)               ? slowDelay_
                                   : jitterHi_ > base::Duration::zero() ? ResolvingLocked(name)
                                                                        : delay_;
      if (delay > base::Duration::zero()) {
        queued_.emplace(std::chrono::steady_clock::now() + delay, Queued{std::move(reply), to, name});
        due_.notify_all();
        return;
      }
      cached_.insert(name);
    }
    ::sendto(udp_.get(), reply.data(), reply.size(), 0, to.get(), to.len);
  }
  void SendDue(const base::Context& ctx) {
    std::unique_lock lk(mu_);
    while (!ctx.Done()) {
      const auto now = std::chrono::steady_clock::now();
      if (queued_.empty() || queued_.begin()->first > now) {
        due_.wait_until(lk, queued_.empty() ? now + 50ms : std::min(queued_.begin()->first, now + 50ms));
        continue;
      }
      auto [reply, to, name] = std::move(queued_.begin()->second);
      queued_.erase(queued_.begin());
      cached_.insert(name);
      lk.unlock();
      ::sendto(udp_.get(), reply.data(), reply.size(), 0, to.get(), to.len);
      lk.lock();
    }
  }

  void ServeUDP(const base::Context& ctx) {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      if (!netx::WaitFd(ctx, udp_.get(), POLLIN)) return;
      netx::SockAddr from;
      from.len = sizeof from.storage;
      ssize_t n = ::recvfrom(udp_.get(), buf.data(), buf.size(), MSG_DONTWAIT, from.get(), &from.len);
      if (n < 0) continue;
      udpQueries_++;
      wire::Pkt req = wire::Parse({buf.data(), static_cast<size_t>(n)});
      if (req) {
        std::lock_guard lk(mu_);
        if (const std::string name = NameOf(req.get()); !cached_.contains(name))
          ids_[name].insert(ldns_pkt_id(req.get()));
      }
      if (!req || mode_ == kSilent || SilentFor(req.get()) || Lost(NameOf(req.get()))) continue;
      std::string reply =
          wire::Reply(req.get(), LDNS_RCODE_NOERROR, false, wire::Answer{LDNS_RR_TYPE_A, 30, udpAnswer_});
      if (mode_ == kTruncated) reply[2] = static_cast<char>(reply[2] | 0x02);
      if (mode_ == kForgeFirst) {
        std::string forged = wire::Reply(req.get(), LDNS_RCODE_NOERROR, false,
                                         wire::Answer{LDNS_RR_TYPE_A, 30, netx::Addr::MustParse("6.6.6.6")});
        forged[1] = static_cast<char>(forged[1] ^ 0x5a);  // another ID
        ::sendto(udp_.get(), forged.data(), forged.size(), 0, from.get(), from.len);
      }
      Send(std::move(reply), from, NameOf(req.get()));
    }
  }

  // One connection at a time, as many queries on it as come, until it is
  // idle for a moment (a resolver closes idle connections).
  void ServeTCP(const base::Context& ctx) {
    for (;;) {
      auto conn = netx::AcceptTCP(ctx, tcp_.get());
      if (!conn) return;
      openTCP_++;
      maxOpenTCP_ = std::max(maxOpenTCP_.load(), openTCP_.load() + Backlog());
      for (;;) {
        auto msg = ReadTCPMessage(ctx, conn->get(), std::chrono::steady_clock::now() + 200ms);
        if (!msg) break;
        tcpQueries_++;
        wire::Pkt req = wire::Parse(Bytes(*msg));
        if (!req) break;
        std::string reply =
            wire::Reply(req.get(), LDNS_RCODE_NOERROR, false, wire::Answer{LDNS_RR_TYPE_A, 30, tcpAnswer_});
        if (!WriteTCPMessage(ctx, conn->get(), Bytes(reply), std::chrono::steady_clock::now() + 5s)) break;
      }
      openTCP_--;
    }
  }
  // Connections waiting in the listener's queue.
  int Backlog() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(tcp_.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return static_cast<int>(info.tcpi_unacked);  // a listener's accept queue
  }

  static std::string NameOf(const ldns_pkt* req) {
    const ldns_rr_list* qs = ldns_pkt_question(req);
    if (!qs || ldns_rr_list_rr_count(qs) == 0) return "";
    return wire::QuestionName(ldns_rr_list_rr(qs, 0));
  }
  bool SilentFor(const ldns_pkt* req) {
    const std::string name = NameOf(req);
    if (name.empty()) return false;
    std::lock_guard lk(mu_);
    return silent_ && silent_(name);
  }
  // How long until name, drawn when it first came, is resolved.
  base::Duration ResolvingLocked(const std::string& name) {
    const auto now = std::chrono::steady_clock::now();
    auto it = resolving_.find(name);
    if (it == resolving_.end()) {
      std::uniform_int_distribution<int64_t> us(
          std::chrono::duration_cast<std::chrono::microseconds>(jitterLo_).count(),
          std::chrono::duration_cast<std::chrono::microseconds>(jitterHi_).count());
      it = resolving_.emplace(name, now + std::chrono::microseconds(us(rng_))).first;
    }
    return std::max<base::Duration>(it->second - now, base::Duration::zero());
  }
  bool Lost(const std::string& name) {
    std::lock_guard lk(mu_);
    if (lossPercent_ > 0 && std::uniform_int_distribution<int>(0, 99)(rng_) < lossPercent_) return true;
    if (loseEvery_ == 0 || lostNames_.contains(name) || lost_++ % loseEvery_ != 0) return false;
    lostNames_.insert(name);
    return true;
  }

  Mode mode_;
  std::mutex mu_;
  std::function<bool(const std::string&)> silent_;  // guarded by mu_
  base::Duration delay_{};                          // guarded by mu_
  std::function<bool(const std::string&)> slow_;    // guarded by mu_
  base::Duration slowDelay_{};                      // guarded by mu_
  int loseEvery_ = 0;                               // guarded by mu_
  int lost_ = 0;                                    // guarded by mu_
  std::set<std::string> lostNames_;                 // guarded by mu_
  base::Duration jitterLo_{}, jitterHi_{};          // guarded by mu_
  int lossPercent_ = 0;                             // guarded by mu_
  std::mt19937 rng_{97};                            // guarded by mu_
  // Guarded by mu_: when each name being resolved is answered.
  std::map<std::string, std::chrono::steady_clock::time_point> resolving_;
  std::set<std::string> cached_;                   // guarded by mu_; names answered once
  std::map<std::string, std::set<uint16_t>> ids_;  // guarded by mu_; UDP query IDs by name, until cached
  struct Queued {
    std::string reply;
    netx::SockAddr to;
    std::string name;
  };
  // Guarded by mu_: the replies waiting for their time.
  std::multimap<std::chrono::steady_clock::time_point, Queued> queued_;
  std::condition_variable due_;
  netx::Addr udpAnswer_, tcpAnswer_;
  netx::AddrPort addr_;
  base::UniqueFd udp_, tcp_;
  std::atomic<int> udpQueries_{0}, tcpQueries_{0}, openTCP_{0}, maxOpenTCP_{0};
  base::TaskGroup tasks_;
};

// A server started on a free loopback port, stopped at the end.
struct Running {
  explicit Running(const std::string& suffix = "kavri.local", const std::string& listen = "127.0.0.1:0",
                   const std::optional<ForwarderLimits>& limits = std::nullopt)
      : srv(std::make_shared<LocalServer>(suffix, listen)) {
    if (limits) srv->SetForwarderLimits(*limits);
    auto st = srv->Start(base::Context::Background());
    EXPECT_TRUE(st) << st.error().text();
  }
  ~Running() { (void)srv->Stop(); }

  netx::AddrPort Addr() const { return netx::AddrPort::MustParse(srv->Addr()); }
  Answer Ask(std::string_view name, ldns_rr_type type, base::Duration timeout = 10s) const {
    std::string q = wire::Query(name, type);
    auto r = ExchangeUDP(base::Context::Background(), Addr(), Bytes(q), timeout);
    EXPECT_TRUE(r) << name << ": " << r.error().text();
    return r ? Decode(*r) : Answer{};
  }

  std::shared_ptr<LocalServer> srv;
};

// A TCP connection to server from the loopback address ip.
base::Result<base::UniqueFd> DialFrom(const std::string& ip, const netx::AddrPort& server) {
  return netx::DialTCPAddr(base::Context::Background(), server,
                           [ip](std::string_view, std::string_view, int fd) -> base::Status {
                             const netx::SockAddr local = netx::ToSockAddr(netx::AddrPort::MustParse(ip + ":0"));
                             if (::bind(fd, local.get(), local.len) != 0) {
                               return base::Fail(base::SyscallError("bind", errno));
                             }
                             return base::Ok();
                           });
}

// ---------------------------------------------------------------------------
// Host names

TEST(SanitizeHostnameTest, Labels) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"My Laptop_01", "my-laptop-01"},
      {"box.local", "box"},
      {"box.local.", "box"},
      {"box.lan", "box"},
      {"box.home.lan.", "box"},  // ".lan" then ".home", each once
      {"box.local.local", "box.local"},
      {"box.LOCAL", "box.local"},  // suffixes compare before case folding
      {"db.prod.example", "db.prod.example"},
      {"--Web*Server--.", "webserver"},
      {"ÄÖÜ!", ""},
      {"...", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(sanitizeHostname(r.in), r.want) << r.in;
}

// ---------------------------------------------------------------------------
// The answer order, seen through dig over UDP and TCP

struct DigAnswer {
  std::string status;
  std::string flags;
  std::vector<std::string> answers;  // "name ttl class type data", blanks collapsed
};

DigAnswer Dig(const std::string& host, uint16_t port, const std::string& name, const std::string& type, bool tcp) {
  std::vector<std::string> args = {"@" + host, "-p", std::to_string(port), name, type, "+tries=1", "+time=5"};
  if (tcp) args.push_back("+tcp");
  base::CommandOptions opts;
  opts.timeout = 20s;
  auto r = base::DefaultRunner().Run("dig", args, opts);
  EXPECT_TRUE(r.ok()) << r.err.text() << "\n" << r.output;
  DigAnswer d;
  std::smatch m;
  if (std::regex_search(r.output, m, std::regex("status: ([A-Z]+)"))) d.status = m[1];
  if (std::regex_search(r.output, m, std::regex(";; flags: ([a-z ]*);"))) d.flags = m[1];
  auto at = r.output.find(";; ANSWER SECTION:\n");
  if (at != std::string::npos) {
    std::string rest = r.output.substr(at + 19);
    for (size_t nl; (nl = rest.find('\n')) != std::string::npos && nl > 0; rest = rest.substr(nl + 1)) {
      d.answers.push_back(std::regex_replace(rest.substr(0, nl), std::regex("\\s+"), " "));
    }
  }
  return d;
}

TEST(ServerDigTest, AnswerOrderOverUDPAndTCP) {
  if (!base::LookPath("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) needed";
  Running s("Kavri.Local.");
  s.srv->SetTable({{"laptop", Dev("10.168.0.7", "fd5e:9a2c:4b71:1::7")}, {"nov6", Dev("10.168.0.8")}});
  struct Row {
    const char* name;
    const char* type;
    const char* status;
    const char* flags;
    std::vector<std::string> answers;
  } rows[] = {
      {"LIVENESS.EXITDNS.INVALID.", "AAAA", "NOERROR", "qr rd", {"LIVENESS.EXITDNS.INVALID. 0 IN A 127.0.0.1"}},
      {"laptop.kavri.local", "A", "NOERROR", "qr aa rd", {"laptop.kavri.local. 60 IN A 10.168.0.7"}},
      {"Laptop.Kavri.Local", "AAAA", "NOERROR", "qr aa rd", {"Laptop.Kavri.Local. 60 IN AAAA fd5e:9a2c:4b71:1::7"}},
      {"laptop.kavri.local", "MX", "NOERROR", "qr aa rd", {}},
      {"nov6.kavri.local", "AAAA", "NOERROR", "qr aa rd", {}},
      {"kavri.local", "A", "NXDOMAIN", "qr rd", {}},
      {"nobody.kavri.local", "A", "NXDOMAIN", "qr rd", {}},
      {"example.com", "A", "REFUSED", "qr rd", {}},
  };
  auto ap = s.Addr();
  for (bool tcp : {false, true}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(fmt::format("{} {} tcp={}", r.name, r.type, tcp));
      DigAnswer d = Dig("127.0.0.1", ap.port(), r.name, r.type, tcp);
      EXPECT_EQ(d.status, r.status);
      EXPECT_EQ(d.flags, r.flags);
      EXPECT_EQ(d.answers, r.answers);
    }
  }
}

// ---------------------------------------------------------------------------
// Answers built here: header, question, zone edge cases

TEST(ServerHandleTest, ReplyMirrorsTheRequest) {
  auto srv = New("kavri.local", "127.0.0.1:0");
  srv->SetTable({{"box", Dev("10.168.0.9")}});
  std::string q = QueryWithID("box.kavri.local", LDNS_RR_TYPE_A, 0xbeef);
  q[2] = static_cast<char>(q[2] & ~0x01);  // RD off
  q[3] = static_cast<char>(q[3] | 0x10);   // CD on
  auto reply = srv->Handle(base::Context::Background(), Bytes(q));
  ASSERT_TRUE(reply);
  wire::Pkt p = wire::Parse(Bytes(*reply));
  ASSERT_TRUE(p);
  EXPECT_EQ(ldns_pkt_id(p.get()), 0xbeef);
  EXPECT_TRUE(ldns_pkt_qr(p.get()));
  EXPECT_FALSE(ldns_pkt_rd(p.get()));
  EXPECT_TRUE(ldns_pkt_cd(p.get()));
  EXPECT_EQ(ldns_pkt_get_opcode(p.get()), LDNS_PACKET_QUERY);
  ASSERT_EQ(ldns_pkt_qdcount(p.get()), 1);
  EXPECT_EQ(wire::QuestionName(ldns_rr_list_rr(ldns_pkt_question(p.get()), 0)), "box.kavri.local");
}

TEST(ServerHandleTest, ZoneEdges) {
  struct Row {
    const char* suffix;
    const char* name;
    ldns_rr_type type;
    int rcode;
    bool aa;
    std::vector<std::string> records;
  } rows[] = {
      // No zone: the table is never read, and with nothing else configured
      // every name is refused.
      {"", "box.kavri.local", LDNS_RR_TYPE_A, LDNS_RCODE_REFUSED, false, {}},
      // Labels may contain dots.
      {"kavri.local",
       "db.prod.kavri.local",
       LDNS_RR_TYPE_A,
       LDNS_RCODE_NOERROR,
       true,
       {"db.prod.kavri.local. 60 A 10.168.0.10"}},
      // A name that only ends with the suffix's text is not in the zone.
      {"kavri.local", "boxkavri.local", LDNS_RR_TYPE_A, LDNS_RCODE_REFUSED, false, {}},
      {"kavri.local", "box.kavri.local.", LDNS_RR_TYPE_TXT, LDNS_RCODE_NOERROR, true, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("suffix={} {}", r.suffix, r.name));
    auto srv = New(r.suffix, "127.0.0.1:0");
    srv->SetTable({{"box", Dev("10.168.0.9")}, {"db.prod", Dev("10.168.0.10")}});
    auto reply = srv->Handle(base::Context::Background(), Bytes(wire::Query(r.name, r.type)));
    ASSERT_TRUE(reply);
    Answer a = Decode(*reply);
    EXPECT_EQ(a.rcode, r.rcode);
    EXPECT_EQ(a.aa, r.aa);
    EXPECT_EQ(a.records, r.records);
  }
}

TEST(ServerHandleTest, BadRequestsAreDropped) {
  auto srv = New("kavri.local", "127.0.0.1:0");
  std::string q = wire::Query("box.kavri.local", LDNS_RR_TYPE_A);
  std::string response = q;
  response[2] = static_cast<char>(response[2] | 0x80);  // QR: a response
  const std::string rows[] = {"", "\x12", q.substr(0, q.size() - 3), response};
  for (const auto& r : rows) EXPECT_FALSE(srv->Handle(base::Context::Background(), Bytes(r))) << r.size();
  // No question at all is refused, not dropped.
  std::string bare = q.substr(0, 12);
  bare[4] = bare[5] = 0;
  auto reply = srv->Handle(base::Context::Background(), Bytes(bare));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Decode(*reply).rcode, LDNS_RCODE_REFUSED);
}

// A forwarded name goes through the running server's forwarder, which
// joins the same question asked again while in flight (one upstream
// query); each asker gets the answer with its own ID. A stopped server
// forwards nothing: SERVFAIL.
TEST(ServerHandleTest, ForwardsThroughTheRunningForwarder) {
  FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
  up.Delay(300ms);
  Running s("");
  s.srv->SetUpstream({up.Addr()});
  std::vector<std::future<std::optional<std::string>>> asked;
  for (uint16_t id : {0x1111, 0x2222}) {
    asked.push_back(std::async(std::launch::async, [&s, id] {
      return s.srv->Handle(base::Context::Background(), Bytes(QueryWithID("www.example.com", LDNS_RR_TYPE_A, id)));
    }));
  }
  for (uint16_t id : {0x1111, 0x2222}) {
    auto reply = asked[id == 0x1111 ? 0 : 1].get();
    ASSERT_TRUE(reply);
    Answer a = Decode(*reply);
    EXPECT_EQ(a.id, id);
    EXPECT_EQ(a.records, std::vector<std::string>{"www.example.com. 30 A 192.0.2.2"});
  }
  EXPECT_EQ(up.UDPQueries(), 1);
  EXPECT_EQ(s.srv->ForwardStats().joined, 1u);

  (void)s.srv->Stop();
  auto reply = s.srv->Handle(base::Context::Background(), Bytes(wire::Query("www.example.org", LDNS_RR_TYPE_A)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Decode(*reply).rcode, LDNS_RCODE_SERVFAIL);
}

// Garbage and responses sent first get no reply: the first reply on the
// socket is the one for the good query sent after them.
TEST(ServerListenTest, UDPDropsGarbageAndResponses) {
  Running s;
  s.srv->SetTable({{"box", Dev("10.168.0.9")}});
  auto fd = netx::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(fd);
  auto to = netx::ToSockAddr(s.Addr());
  std::string good = QueryWithID("box.kavri.local", LDNS_RR_TYPE_A, 7);
  std::string response = QueryWithID("box.kavri.local", LDNS_RR_TYPE_A, 8);
  response[2] = static_cast<char>(response[2] | 0x80);
  for (const std::string& m : {std::string("\x01\x02\x03"), response, good}) {
    ASSERT_GE(::sendto(fd->get(), m.data(), m.size(), 0, to.get(), to.len), 0);
  }
  ASSERT_TRUE(netx::WaitFd(base::Context::Background(), fd->get(), POLLIN, std::chrono::steady_clock::now() + 10s));
  std::string buf(512, '\0');
  ssize_t n = ::recv(fd->get(), buf.data(), buf.size(), 0);
  ASSERT_GT(n, 0);
  buf.resize(static_cast<size_t>(n));
  EXPECT_EQ(Decode(buf).id, 7);
}

TEST(ServerListenTest, SilentTCPClientIsDropped) {
  Running s;
  base::CancelFunc cancel;
  auto conn = netx::DialTCPAddr(base::Context::Background(), s.Addr());
  ASSERT_TRUE(conn);
  // The server closes the connection: the read sees the end, well before
  // this test's own limit.
  ASSERT_TRUE(netx::WaitFd(base::Context::Background(), conn->get(), POLLIN, std::chrono::steady_clock::now() + 30s));
  char c;
  EXPECT_EQ(::recv(conn->get(), &c, 1, 0), 0);
}

TEST(ServerListenTest, TCPServesSeveralQueriesOnOneConnection) {
  Running s;
  s.srv->SetTable({{"box", Dev("10.168.0.9")}});
  auto conn = netx::DialTCPAddr(base::Context::Background(), s.Addr());
  ASSERT_TRUE(conn);
  for (uint16_t id : {1, 2, 3}) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string q = QueryWithID("box.kavri.local", LDNS_RR_TYPE_A, id);
    ASSERT_TRUE(WriteTCPMessage(base::Context::Background(), conn->get(), Bytes(q), deadline));
    auto r = ReadTCPMessage(base::Context::Background(), conn->get(), deadline);
    ASSERT_TRUE(r) << r.error().text();
    Answer a = Decode(*r);
    EXPECT_EQ(a.id, id);
    EXPECT_EQ(a.records, std::vector<std::string>{"box.kavri.local. 60 A 10.168.0.9"});
  }
}

// A client holds at most its share of the connections: each one it opens
// past that takes the place of its connection that has waited longest for
// a whole query, which the server closes; another client still gets one.
// Held connections are dropped when idle for the idle timeout, which would
// void the check on a slow machine: then it is made again.
TEST(ServerListenTest, TCPConnectionsAreBoundedPerClient) {
  constexpr int kPast = 10;
  const std::string q = QueryWithID("box.kavri.local", LDNS_RR_TYPE_A, 9);
  auto ask = [&](int fd) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    return WriteTCPMessage(base::Context::Background(), fd, Bytes(q), deadline) &&
           ReadTCPMessage(base::Context::Background(), fd, deadline);
  };
  auto closed = [](int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, waitMs) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  for (int attempt = 0; attempt < 5; attempt++) {
    Running s;
    s.srv->SetTable({{"box", Dev("10.168.0.9")}});
    std::vector<base::UniqueFd> held;
    for (int i = 0; i < static_cast<int>(kTCPConnsPerClient) + kPast; i++) {
      auto c = DialFrom("127.0.0.2", s.Addr());
      ASSERT_TRUE(c) << c.error().text();
      held.push_back(std::move(*c));
    }
    // A query on the last connection is answered: by then the server has
    // taken every one before it.
    ASSERT_TRUE(ask(held.back().get())) << "the newest connection was not served";
    for (int i = 0; i < kPast; i++) EXPECT_TRUE(closed(held[i].get(), 30000)) << "connection " << i << " was kept";
    bool timedOut = false;
    for (size_t i = kPast; i < held.size(); i++) timedOut = timedOut || closed(held[i].get(), 0);
    if (timedOut) continue;  // one was dropped as idle
    auto other = DialFrom("127.0.0.1", s.Addr());
    ASSERT_TRUE(other);
    EXPECT_TRUE(ask(other->get())) << "another client's connection was not served";
    return;
  }
  FAIL() << "the held connections kept reaching the idle timeout";
}

// One local process holds ever more idle connections, all from 127.0.0.1
// as every local process's are: another local socket's query is answered,
// on the mesh name server and on the split-DNS forwarder alike.
TEST(ServerListenTest, IdleTCPConnectionsLeaveAQueryAnswered) {
  struct Row {
    const char* role;
    const char* suffix;
    const char* name;
    const char* want;
  } rows[] = {
      {"mesh names", "kavri.local", "box.kavri.local", "box.kavri.local. 60 A 10.168.0.9"},
      {"split DNS", "", "host.corp.example", "host.corp.example. 30 A 192.0.2.2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.role);
    FakeUpstream corp(FakeUpstream::kAnswer, "192.0.2.2");
    Running s(r.suffix);
    s.srv->SetTable({{"box", Dev("10.168.0.9")}});
    s.srv->SetDomainRouting({{"corp.example", {corp.Addr()}}});
    std::vector<base::UniqueFd> idle;
    auto openIdle = [&](int n) {
      for (int i = 0; i < n; i++) {
        auto c = DialFrom("127.0.0.1", s.Addr());
        ASSERT_TRUE(c) << c.error().text();
        idle.push_back(std::move(*c));
      }
    };
    ASSERT_NO_FATAL_FAILURE(openIdle(static_cast<int>(kMaxTCPConns)));
    auto conn = netx::DialTCPAddr(base::Context::Background(), s.Addr());
    ASSERT_TRUE(conn) << conn.error().text();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    ASSERT_TRUE(WriteTCPMessage(base::Context::Background(), conn->get(), Bytes(wire::Query(r.name, LDNS_RR_TYPE_A)),
                                deadline));
    // The idle connections go on while the query is served.
    ASSERT_NO_FATAL_FAILURE(openIdle(8));
    auto a = ReadTCPMessage(base::Context::Background(), conn->get(), deadline);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(Decode(*a).records, std::vector<std::string>{r.want});
  }
}

// ---------------------------------------------------------------------------
// Forwarding to upstreams on loopback

TEST(ServerForwardTest, LongestRoutedDomainWins) {
  FakeUpstream parent(FakeUpstream::kAnswer, "192.0.2.1");
  FakeUpstream child(FakeUpstream::kAnswer, "192.0.2.2");
  FakeUpstream fallback(FakeUpstream::kAnswer, "192.0.2.3");
  FakeUpstream shouted(FakeUpstream::kAnswer, "192.0.2.4");
  Running s("");
  s.srv->SetDomainRouting({{"corp.example", {parent.Addr()}},
                           {"eng.corp.example", {child.Addr()}},
                           {"Other.Example", {shouted.Addr()}},
                           {"empty.example", {}}});
  s.srv->SetUpstream({fallback.Addr()});
  struct Row {
    const char* name;
    const char* from;
  } rows[] = {
      {"host.eng.corp.example", "192.0.2.2"}, {"eng.corp.example", "192.0.2.2"},
      {"host.corp.example", "192.0.2.1"},     {"corp.example", "192.0.2.1"},
      {"xcorp.example", "192.0.2.3"},         {"host.other.example", "192.0.2.3"},  // routed in capitals: no match
      {"a.empty.example", "192.0.2.3"},                                             // an empty list counts as no route
  };
  for (const auto& r : rows) {
    Answer a = s.Ask(r.name, LDNS_RR_TYPE_A);
    ASSERT_EQ(a.records.size(), 1u) << r.name;
    EXPECT_TRUE(a.records[0].ends_with(std::string(" A ") + r.from)) << r.name << ": " << a.records[0];
  }
  EXPECT_EQ(shouted.UDPQueries(), 0);
}

// A first upstream that is silent, or whose port is closed, then one that
// answers: the name is answered from the second; the closed port's refusal
// ends its attempt at once, without waiting out the attempt's 3 s.
TEST(ServerForwardTest, SilentFirstUpstreamThenSecond) {
  FakeUpstream silent(FakeUpstream::kSilent, "192.0.2.1");
  FakeUpstream second(FakeUpstream::kAnswer, "192.0.2.2");
  const uint16_t port = RefusingPort();
  ASSERT_NE(port, 0) << "no free port outside the ephemeral range";
  const std::string closed = fmt::format("127.0.0.1:{}", port);
  Running s("");
  s.srv->SetUpstream({silent.Addr(), second.Addr()});
  Answer a = s.Ask("www.example.com", LDNS_RR_TYPE_A);
  EXPECT_EQ(a.records, std::vector<std::string>{"www.example.com. 30 A 192.0.2.2"});
  EXPECT_EQ(silent.UDPQueries(), 1);

  s.srv->SetUpstream({closed, second.Addr()});
  a = s.Ask("www.example.org", LDNS_RR_TYPE_A, 2500ms);
  EXPECT_EQ(a.records, std::vector<std::string>{"www.example.org. 30 A 192.0.2.2"});
}

TEST(ServerForwardTest, TruncatedAnswerIsFetchedOverTCP) {
  FakeUpstream withTCP(FakeUpstream::kTruncated, "192.0.2.1", "192.0.2.11");
  FakeUpstream udpOnly(FakeUpstream::kTruncated, "192.0.2.2");
  Running s("");
  s.srv->SetDomainRouting({{"tcp.example", {withTCP.Addr()}}, {"udp.example", {udpOnly.Addr()}}});

  Answer full = s.Ask("a.tcp.example", LDNS_RR_TYPE_A);
  EXPECT_FALSE(full.tc);
  EXPECT_EQ(full.records, std::vector<std::string>{"a.tcp.example. 30 A 192.0.2.11"});
  EXPECT_EQ(withTCP.TCPQueries(), 1);

  // Nothing listens on TCP: the truncated answer is passed on as it came.
  Answer kept = s.Ask("a.udp.example", LDNS_RR_TYPE_A);
  EXPECT_TRUE(kept.tc);
  EXPECT_EQ(kept.records, std::vector<std::string>{"a.udp.example. 30 A 192.0.2.2"});
}

TEST(ServerForwardTest, ForgedReplyWithAnotherIDIsIgnored) {
  FakeUpstream forger(FakeUpstream::kForgeFirst, "192.0.2.1");
  Running s("");
  s.srv->SetUpstream({forger.Addr()});
  std::string q = QueryWithID("www.example.com", LDNS_RR_TYPE_A, 0x1234);
  auto r = ExchangeUDP(base::Context::Background(), s.Addr(), Bytes(q), 10s);
  ASSERT_TRUE(r) << r.error().text();
  Answer a = Decode(*r);
  EXPECT_EQ(a.id, 0x1234);  // the client sees its own ID
  EXPECT_EQ(a.records, std::vector<std::string>{"www.example.com. 30 A 192.0.2.1"});
}

// A query for name sent from a socket on the loopback address ip; its
// answer, or an error once the guard has passed.
base::Result<Answer> AskFrom(const std::string& ip, const netx::AddrPort& server, const std::string& name) {
  auto fd = netx::ListenUDP(ip + ":0");
  if (!fd) return base::Fail(fd.error());
  const netx::SockAddr to = netx::ToSockAddr(server);
  const std::string q = wire::Query(name, LDNS_RR_TYPE_A);
  if (::sendto(fd->get(), q.data(), q.size(), 0, to.get(), to.len) < 0) {
    return base::Fail(base::SyscallError("sendto", errno));
  }
  if (!netx::WaitFd(base::Context::Background(), fd->get(), POLLIN, std::chrono::steady_clock::now() + 20s)) {
    return base::Failf("{}: no answer from {}", name, ip);
  }
  std::string buf(512, '\0');
  ssize_t n = ::recv(fd->get(), buf.data(), buf.size(), 0);
  if (n <= 0) return base::Failf("{}: empty answer", name);
  buf.resize(static_cast<size_t>(n));
  return Decode(buf);
}

// A query for name over a new TCP connection from the loopback address ip:
// its answer, or an error (none within the timeout among them).
base::Result<Answer> AskOverTCPFrom(const std::string& ip, const netx::AddrPort& server, const std::string& name,
                                    base::Duration timeout = 20s) {
  auto conn = DialFrom(ip, server);
  if (!conn) return base::Fail(conn.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string q = wire::Query(name, LDNS_RR_TYPE_A);
  if (auto st = WriteTCPMessage(base::Context::Background(), conn->get(), Bytes(q), deadline); !st) {
    return base::Fail(st.error());
  }
  auto a = ReadTCPMessage(base::Context::Background(), conn->get(), deadline);
  if (!a) return base::Fail(a.error());
  return Decode(*a);
}

// Every upstream silent: SERVFAIL over UDP and over TCP alike.
TEST(ServerForwardTest, AllSilentGivesServfail) {
  FakeUpstream silent(FakeUpstream::kSilent, "192.0.2.1");
  FakeUpstream silent2(FakeUpstream::kSilent, "192.0.2.1");
  Running s("");
  s.srv->SetDomainRouting({{"example.com", {silent.Addr(), silent2.Addr()}}});
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    Answer a;
    if (tcp) {
      auto r = AskOverTCPFrom("127.0.0.1", s.Addr(), "www.example.com");
      ASSERT_TRUE(r) << r.error().text();
      a = *r;
    } else {
      a = s.Ask("www.example.com", LDNS_RR_TYPE_A, 20s);
    }
    EXPECT_EQ(a.rcode, LDNS_RCODE_SERVFAIL);
    EXPECT_FALSE(a.aa);
    EXPECT_TRUE(a.records.empty());
  }
  EXPECT_EQ(silent.UDPQueries(), 2);
  EXPECT_EQ(silent2.UDPQueries(), 2);
}

// A local program that floods the server from `from` (127.0.0.1, ::1, or
// "random": each query from a new socket on a random 127.x.y.z, closed at
// once) with names of the given format (a new name each time) at `rate`
// queries a second, over UDP, or over a new TCP connection for each query
// (closed after a second, as a stub gives up), until destroyed. With
// `taken` (how many requests the server has taken in), it never gets more
// than half a second of its rate ahead of the server.
class Flood {
 public:
  Flood(const netx::AddrPort& server, const std::string& format, int rate, bool tcp,
        const std::string& from = "127.0.0.1", std::function<int64_t()> taken = {})
      : Flood(
            server, [format](int n) { return fmt::format(fmt::runtime(format), n); }, rate, tcp, from,
            std::move(taken)) {}
  Flood(const netx::AddrPort& server, std::function<std::string(int)> name, int rate, bool tcp,
        const std::string& from = "127.0.0.1", std::function<int64_t()> taken = {})
      : server_(server),
        name_(std::move(name)),
        rate_(rate),
        tcp_(tcp),
        random_(from == "random"),
        taken_(std::move(taken)) {
    auto fd = netx::ListenUDP(netx::JoinHostPort(random_ ? "127.0.0.1" : from, "0"));
    EXPECT_TRUE(fd) << fd.error().text();
    if (fd) udp_ = std::move(*fd);
    thread_ = std::jthread([this](const std::stop_token& st) { Run(st); });
  }
  ~Flood() {
    thread_.request_stop();
    thread_.join();
  }
  // Waits (up to a minute) until n queries were sent.
  bool AwaitSent(int n) const {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (sent_.load() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void Run(const std::stop_token& st) {
    const auto start = std::chrono::steady_clock::now();
    const netx::SockAddr to = netx::ToSockAddr(server_);
    std::deque<std::pair<std::chrono::steady_clock::time_point, base::UniqueFd>> conns;
    char buf[512];
    for (int n = 0; !st.stop_requested();) {
      const auto now = std::chrono::steady_clock::now();
      auto due = static_cast<int>(std::chrono::duration<double>(now - start).count() * rate_);
      if (taken_) due = static_cast<int>(std::min<int64_t>(due, taken_() + rate_ / 2));
      for (; n < due; n++) {
        const std::string q = wire::Query(name_(n), LDNS_RR_TYPE_A);
        if (tcp_) {
          auto c = netx::DialTCPAddr(base::Context::Background(), server_);
          if (!c) continue;
          (void)WriteTCPMessage(base::Context::Background(), c->get(), Bytes(q), now + 1s);
          conns.emplace_back(now, std::move(*c));
        } else if (random_) {
          const std::string ip = fmt::format("127.{}.{}.{}", 1 + n % 250, (n / 250) % 256, 1 + (n * 7) % 250);
          if (auto fd = netx::ListenUDP(ip + ":0")) (void)::sendto(fd->get(), q.data(), q.size(), 0, to.get(), to.len);
        } else {
          (void)::sendto(udp_.get(), q.data(), q.size(), 0, to.get(), to.len);
        }
        sent_++;
      }
      while (!conns.empty() && now - conns.front().first > 1s) conns.pop_front();
      while (::recv(udp_.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  const netx::AddrPort server_;
  const std::function<std::string(int)> name_;
  const int rate_;
  const bool tcp_;
  const bool random_;
  const std::function<int64_t()> taken_;
  base::UniqueFd udp_;
  std::atomic<int> sent_{0};
  std::jthread thread_;
};

// Asks for name as a stub resolver does, from a socket of its own on
// 127.0.0.1: again every 200 ms while unanswered, for up to a minute (over
// TCP, a new connection for each try); the answer.
base::Result<Answer> AskAsAStub(const netx::AddrPort& server, const std::string& name, bool tcp) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  if (tcp) {
    while (std::chrono::steady_clock::now() < until) {
      auto conn = DialFrom("127.0.0.1", server);
      if (!conn) return base::Fail(conn.error());
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      const std::string q = wire::Query(name, LDNS_RR_TYPE_A);
      if (WriteTCPMessage(base::Context::Background(), conn->get(), Bytes(q), deadline)) {
        if (auto a = ReadTCPMessage(base::Context::Background(), conn->get(), deadline)) return Decode(*a);
      }
      std::this_thread::sleep_for(200ms);
    }
    return base::Failf("{}: never answered over TCP", name);
  }
  auto fd = netx::ListenUDP("127.0.0.1:0");
  if (!fd) return base::Fail(fd.error());
  const netx::SockAddr to = netx::ToSockAddr(server);
  const std::string q = wire::Query(name, LDNS_RR_TYPE_A);
  while (std::chrono::steady_clock::now() < until) {
    if (::sendto(fd->get(), q.data(), q.size(), 0, to.get(), to.len) < 0) {
      return base::Fail(base::SyscallError("sendto", errno));
    }
    if (netx::WaitFd(base::Context::Background(), fd->get(), POLLIN, std::chrono::steady_clock::now() + 200ms)) {
      std::string buf(512, '\0');
      ssize_t n = ::recv(fd->get(), buf.data(), buf.size(), 0);
      if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        return Decode(buf);
      }
    }
  }
  return base::Failf("{}: never answered", name);
}

// Asks name from a UDP socket of its own on ip as a stub resolver does:
// the same query again after `every` unanswered, `tries` times at most;
// the answer.
base::Result<Answer> AskAgainFrom(const std::string& ip, const netx::AddrPort& server, const std::string& name,
                                  base::Duration every = 5s, int tries = 4) {
  auto fd = netx::ListenUDP(ip + ":0");
  if (!fd) return base::Fail(fd.error());
  const netx::SockAddr to = netx::ToSockAddr(server);
  const std::string q = wire::Query(name, LDNS_RR_TYPE_A);
  for (int try_ = 0; try_ < tries; try_++) {
    if (::sendto(fd->get(), q.data(), q.size(), 0, to.get(), to.len) < 0) {
      return base::Fail(base::SyscallError("sendto", errno));
    }
    if (netx::WaitFd(base::Context::Background(), fd->get(), POLLIN, std::chrono::steady_clock::now() + every)) {
      std::string buf(512, '\0');
      ssize_t n = ::recv(fd->get(), buf.data(), buf.size(), 0);
      if (n <= 0) return base::Failf("{}: empty answer", name);
      buf.resize(static_cast<size_t>(n));
      return Decode(buf);
    }
  }
  return base::Failf("{}: no answer from {} in {} tries", name, ip, tries);
}

// One local program floods names in a new zone each, which the upstream
// never answers, over UDP at 50, 300 or 1,000 queries a second or over TCP
// at 100 connections a second; another local program then asks names it
// never asked before, which the upstream answers at once. Each is
// answered, asked as a stub asks; and from then on every ask for it is
// answered (each a few tries at most, as a stub asks again: the
// timeouts are long only so that they hold on a loaded machine; how
// soon answers come is measured by the benchmarks), while the flood goes
// on: the flood's forwards in flight leave room for it.
TEST(ServerForwardTest, NewNamesDuringAnInventedZoneFloodAreAnswered) {
  struct Row {
    bool tcp;
    int rate;
  } rows[] = {{false, 50}, {false, 300}, {false, 1000}, {true, 100}};
  const std::vector<std::string> names = {"www.aaa.test", "mail.mmm.test", "www.zzz.test", "www.example.org"};
  for (const auto& r : rows) {
    const int rate = Scaled(r.rate);
    SCOPED_TRACE(fmt::format("{} at {}/s", r.tcp ? "TCP" : "UDP", rate));
    FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
    up.Silence("example");
    Running s;
    s.srv->SetUpstream({up.Addr()});
    Flood flood(s.Addr(), "r{0}.z{0}.example", rate, r.tcp);
    // A second of the flood first: its forwards are in flight.
    ASSERT_TRUE(flood.AwaitSent(rate));

    for (const auto& n : names) {
      auto a = AskAsAStub(s.Addr(), n, r.tcp);
      ASSERT_TRUE(a) << a.error().text();
      EXPECT_EQ(a->records, std::vector<std::string>{n + ". 30 A 192.0.2.2"});
    }
    // Over UDP a stub asks again, from its socket, when a try is not
    // answered within its timeout: a datagram may be lost on a loaded
    // machine, and while an earlier try of the name (the stub's above)
    // still waits, the name's zone waits two and a flood may take the
    // newer try's place. Over TCP a stub asks again on a new connection
    // when one is closed unanswered, five tries at most: on a machine so
    // loaded that the server reads nothing for a while, the flood's
    // connections, the same client's, fill its share, and a new one is
    // closed at once.
    auto ask = [&](const std::string& n) {
      if (!r.tcp) return AskAgainFrom("127.0.0.1", s.Addr(), n);
      auto a = AskOverTCPFrom("127.0.0.1", s.Addr(), n);
      for (int t = 1; t < 5 && !a; t++) a = AskOverTCPFrom("127.0.0.1", s.Addr(), n);
      return a;
    };
    for (int i = 0; i < 10; i++) {
      for (const auto& n : names) {
        auto a = ask(n);
        ASSERT_TRUE(a) << "ask " << i << ": " << a.error().text();
        EXPECT_EQ(a->records, std::vector<std::string>{n + ". 30 A 192.0.2.2"});
      }
    }
  }
}

// Asks name over TCP as a stub does: a new connection for each try, the
// next a second after one closed unanswered, until `within` (kSlowdown
// times in a sanitized build) has passed since the first; the answer, or
// an error when none came in that time.
base::Result<Answer> AskOverTCPAsAStub(const netx::AddrPort& server, const std::string& name, base::Duration within) {
  const auto until = std::chrono::steady_clock::now() + within * kSlowdown;
  base::Error last = base::Errorf("{}: not answered within the time", name);
  for (int t = 0; std::chrono::steady_clock::now() < until; t++) {
    if (t > 0) std::this_thread::sleep_until(std::min(until, std::chrono::steady_clock::now() + 1s));
    auto conn = DialFrom("127.0.0.1", server);
    if (!conn) return base::Fail(conn.error());
    const std::string q = wire::Query(name, LDNS_RR_TYPE_A);
    if (auto st = WriteTCPMessage(base::Context::Background(), conn->get(), Bytes(q), until); !st) {
      last = st.error();
      continue;
    }
    auto a = ReadTCPMessage(base::Context::Background(), conn->get(), until);
    if (a) return Decode(*a);
    last = a.error();
  }
  return base::Fail(last);
}

// One local program opens 100 connections a second, each with one query
// for a new name under one domain, in a zone of its own, that the
// upstream never answers (closed after
// a second, as a stub gives up); three others ask names they never asked
// before, each in a zone of its own, over TCP as a stub does: a new
// connection for each try, the next a second after one closed
// unanswered. At least 95 % of the names are answered, each within 10 s.
TEST(ServerForwardTest, NamesFirstAskedOverTCPDuringAConnectionFloodAreAnswered) {
  constexpr int kNames = 60;
  constexpr int kStubs = 4;
  // Through an upstream that answers at once, and through one 600 ms away,
  // whose answers come while the flood's connections pile up.
  for (const base::Duration delay : {base::Duration::zero(), base::Duration(600ms)}) {
    SCOPED_TRACE(
        fmt::format("upstream after {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
    up.Silence("example");
    up.Delay(delay);
    Running s;
    s.srv->SetUpstream({up.Addr()});
    Flood flood(s.Addr(), "r{0}.z{0}.victim.example", 100, true);
    // A second of the flood first: its forwards are in flight.
    ASSERT_TRUE(flood.AwaitSent(100));
    std::atomic<int> answered{0};
    std::mutex mu;
    std::vector<std::string> missed;  // guarded by mu
    {
      std::vector<std::jthread> stubs;
      stubs.reserve(kStubs);
      for (int k = 0; k < kStubs; k++) {
        stubs.emplace_back([&, k] {
          for (int i = k; i < kNames; i += kStubs) {
            const std::string name = fmt::format("www.n{}.run{}.test", i, getpid());
            const base::Result<Answer> a = AskOverTCPAsAStub(s.Addr(), name, 10s);
            if (a && a->records == std::vector<std::string>{name + ". 30 A 192.0.2.2"}) {
              answered++;
              continue;
            }
            std::lock_guard lk(mu);
            missed.push_back(name + ": " + (a ? "a wrong answer" : a.error().text()));
          }
        });
      }
    }
    EXPECT_GE(answered.load(), kNames * 95 / 100) << fmt::format("{}", fmt::join(missed, "; "));
  }
}

// Asks names as a stub resolver does, from one UDP socket of its own on
// 127.0.0.1, each with an ID of its own: name i first `every` after name
// i-1, then again each second while unanswered, five tries in all; an
// answer is taken up to `wait` after the name's first try, and one that
// comes later counts as none (the tries and the wait kSlowdown times in a
// sanitized build). How long each took from its first try; nothing for
// one not answered in time. A stub may ask again after `retry` rather
// than a second, `asks` times at most (musl's: 2.5 s, twice); with
// `replies`, any reply is taken and kept there (by name) rather than
// expected to be the upstream's answer.
std::vector<std::optional<base::Duration>> AskAsStubs(const netx::AddrPort& server,
                                                      const std::vector<std::string>& names, base::Duration every = {},
                                                      base::Duration wait = 10s, const std::string& ip = "127.0.0.1",
                                                      base::Duration retry = 1s, int asks = 5,
                                                      std::vector<Answer>* replies = nullptr) {
  std::vector<std::optional<base::Duration>> took(names.size());
  if (replies) replies->assign(names.size(), Answer{});
  const int maxTries = asks * kSlowdown;
  wait *= kSlowdown;
  auto fd = netx::ListenUDP(netx::JoinHostPort(ip, "0"));
  EXPECT_TRUE(fd) << fd.error().text();
  EXPECT_LT(names.size(), 65536u);
  if (!fd) return took;
  SetReceiveBuffer(fd->get(), 4 << 20);
  const netx::SockAddr to = netx::ToSockAddr(server);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<Clock::time_point> first(names.size()), next(names.size());
  std::vector<int> tries(names.size());
  for (size_t i = 0; i < names.size(); i++) first[i] = next[i] = start + every * static_cast<int64_t>(i);
  size_t open = names.size();
  const auto end = first.back() + wait;
  while (open > 0 && Clock::now() < end) {
    const auto now = Clock::now();
    auto wake = end;
    for (size_t i = 0; i < names.size(); i++) {
      if (took[i] || tries[i] >= maxTries || now - first[i] > wait) continue;
      if (next[i] <= now) {
        const std::string q = QueryWithID(names[i], LDNS_RR_TYPE_A, static_cast<uint16_t>(i));
        (void)::sendto(fd->get(), q.data(), q.size(), 0, to.get(), to.len);
        tries[i]++;
        next[i] = now + retry;
      }
      if (tries[i] < maxTries) wake = std::min(wake, next[i]);
    }
    (void)netx::WaitFd(base::Context::Background(), fd->get(), POLLIN, std::max(wake, now + 1ms));
    std::string buf(512, '\0');
    for (ssize_t n; (n = ::recv(fd->get(), buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
      const Answer a = Decode(buf.substr(0, static_cast<size_t>(n)));
      if (a.id >= names.size() || took[a.id]) continue;
      if (replies) {
        (*replies)[a.id] = a;
      } else {
        EXPECT_EQ(a.records, std::vector<std::string>{names[a.id] + ". 30 A 192.0.2.2"});
      }
      const base::Duration after = Clock::now() - first[a.id];
      if (after > wait) continue;
      took[a.id] = after;
      open--;
    }
  }
  return took;
}

// How many were answered, and the median and 90th percentile of their
// times, for the log (the benchmarks measure speed).
size_t Answered(const std::vector<std::optional<base::Duration>>& took, const std::string& what) {
  std::vector<double> ms;
  for (const auto& d : took) {
    if (d) ms.push_back(std::chrono::duration<double, std::milli>(*d).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double f) {
    return ms.empty() ? 0.0 : ms[static_cast<size_t>(f * static_cast<double>(ms.size() - 1))];
  };
  std::cout << fmt::format("{}: {} of {} answered, p50 {:.0f} ms, p90 {:.0f} ms\n", what, ms.size(), took.size(),
                           at(0.5), at(0.9));
  return ms.size();
}

std::string Ms(base::Duration d) {
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Names each new and of a site of its own, as a page load's are.
std::vector<std::string> NewNames(int n, const std::string& tag) {
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) names.push_back(fmt::format("www.n{}.{}{}.test", i, tag, getpid()));
  return names;
}

// 500 new names asked at once, as stubs ask (again each second, five
// tries), through an upstream that answers each after 0.3, 1.5 or 2.5 s as
// a resolver far away answers names it has not cached, or after 0.3 s
// losing one query in ten: every name is answered within the stub's
// patience (a lost one on a later try, never SERVFAIL; a datagram dropped
// on a loaded machine is one more try), and without loss the upstream is
// asked about each name about once: a stub's retry joins the forward in
// flight rather than starting another. How soon is the benchmarks'.
TEST(ServerForwardTest, NewNamesAtOnceThroughAFarUpstreamAreAllAnswered) {
  struct Row {
    base::Duration delay;
    int loseEvery;
  } rows[] = {{300ms, 0}, {1500ms, 0}, {2500ms, 0}, {300ms, 10}};
  for (const auto& r : rows) {
    const std::string what = fmt::format("upstream after {}{}", Ms(r.delay), r.loseEvery ? ", losing 1 in 10" : "");
    SCOPED_TRACE(what);
    FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
    up.Delay(r.delay);
    up.Lose(r.loseEvery);
    Running s("");
    s.srv->SetUpstream({up.Addr()});
    const auto names = NewNames(Scaled(500), fmt::format("at{}l{}r", r.delay.count(), r.loseEvery));
    const auto took = AskAsStubs(s.Addr(), names);
    const auto st = s.srv->ForwardStats();
    EXPECT_EQ(Answered(took, what), names.size())
        << "upstream queries " << up.UDPQueries() << ", resent " << st.resent << ", joined " << st.joined;
    if (r.loseEvery == 0) {
      EXPECT_LE(up.UDPQueries() * 10, static_cast<int>(names.size()) * 11)
          << "resent " << st.resent << ", joined " << st.joined;
    }
  }
}

// 400 new names a second for 10 s through an upstream that answers each
// after 1.5 or 2.5 s: at least 99 % are answered, as stubs ask, each
// within the upstream's time and two seconds; the upstream is asked about
// each name about once.
TEST(ServerForwardTest, NewNamesEverySecondThroughAFarUpstreamAreAnswered) {
  for (base::Duration delay : {base::Duration(1500ms), base::Duration(2500ms)}) {
    const int perSecond = Scaled(400);
    const std::string what = fmt::format("{} a second, upstream after {}", perSecond, Ms(delay));
    SCOPED_TRACE(what);
    FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
    up.Delay(delay);
    Running s("");
    s.srv->SetUpstream({up.Addr()});
    const auto names = NewNames(10 * perSecond, fmt::format("every{}r", delay.count()));
    const size_t n = Answered(AskAsStubs(s.Addr(), names, base::Duration(1s) / perSecond, delay + 2s), what);
    EXPECT_GE(n * 100, names.size() * 99);
    EXPECT_LE(up.UDPQueries() * 10, static_cast<int>(names.size()) * 11);
  }
}

// A query whose datagram the upstream loses is answered on the stub's
// later try, not SERVFAIL: through an upstream that has answered before
// (its time known: the stub's retry a second later sends it again), and
// through one never heard from (its one datagram sent again when the
// attempt ends while the stub still asks).
TEST(ServerForwardTest, ALostDatagramIsAnsweredOnALaterTry) {
  for (bool warm : {true, false}) {
    SCOPED_TRACE(warm ? "an upstream that answered before" : "an upstream never heard from");
    FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
    up.Delay(300ms);
    Running s("");
    s.srv->SetUpstream({up.Addr()});
    if (warm) {
      ASSERT_EQ(Answered(AskAsStubs(s.Addr(), NewNames(1, "warm")), "before"), 1u);
    }
    const int before = up.UDPQueries();
    up.Lose(1000);  // the next query, and no other here
    const auto names = NewNames(1, warm ? "lostwarm" : "lostcold");
    EXPECT_EQ(Answered(AskAsStubs(s.Addr(), names, {}, 10s), "lost once"), 1u);
    EXPECT_EQ(up.UDPQueries() - before, 2);
  }
}

// Names asked as glibc's stubs ask (again each second) through an upstream
// that answers a name in 0.2 to 2.5 s and loses a tenth of the queries,
// after the server has seen it answer fast: once the loss has shown (the
// forwarder sends copies; a first run of names, judged only on what the
// stubs got), at least 99 % of 400 new names a second are answered,
// never SERVFAIL, which comes when an attempt's 3 s pass unanswered.
// Rounds, not the clock, bound the first run.
TEST(ServerForwardTest, AJitteryLossyUpstreamAnswersNamesAsStubsAsk) {
  const int perSecond = Scaled(400);
  FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
  up.Delay(300ms);
  Running s("");
  s.srv->SetUpstream({up.Addr()});
  ASSERT_EQ(Answered(AskAsStubs(s.Addr(), NewNames(30, "fast")), "before"), 30u);
  up.Jitter(200ms, 2500ms, 10);
  bool copying = false;
  for (int round = 0; round < 10 && !copying; round++) {
    const auto resent = s.srv->ForwardStats().resent;
    const auto names = NewNames(perSecond, fmt::format("learn{}r", round));
    std::vector<Answer> replies;
    Answered(AskAsStubs(s.Addr(), names, base::Duration(1s) / perSecond, 10s, "127.0.0.1", 1s, 5, &replies),
             fmt::format("learning, round {}", round));
    // Copies go for most names once the loss has shown.
    copying = s.srv->ForwardStats().resent - resent >= names.size() / 2;
  }
  ASSERT_TRUE(copying) << "the forwarder never sent copies";
  const auto names = NewNames(perSecond * 10, "lossy");
  const int queries = up.UDPQueries();
  std::vector<Answer> replies;
  const auto took = AskAsStubs(s.Addr(), names, base::Duration(1s) / perSecond, 10s, "127.0.0.1", 1s, 5, &replies);
  size_t answered = 0;
  for (size_t i = 0; i < names.size(); i++) {
    answered += took[i] && replies[i].records == std::vector<std::string>{names[i] + ". 30 A 192.0.2.2"} ? 1 : 0;
  }
  Answered(took, "jittery, a tenth lost");
  std::cout << fmt::format("{:.2f} queries a name\n",
                           static_cast<double>(up.UDPQueries() - queries) / static_cast<double>(names.size()));
  EXPECT_GE(answered * 100, names.size() * 99);
}

// An upstream that has answered names dies: it closes its socket (the
// kernel refuses what is sent to it) or falls silent. The names asked
// after, as glibc and musl stubs ask, move to the next upstream within
// their attempt (at once when refused, 3 s on when silent), or get
// SERVFAIL when there is none: every name gets a reply within the stub's
// patience, none hangs.
TEST(ServerForwardTest, AnUpstreamThatDiesAfterAnsweringHandsItsNamesOn) {
  struct Row {
    const char* what;
    bool closes;
    bool second;
    base::Duration retry;
    int asks;
  } rows[] = {
      {"closes, a second upstream, glibc", true, true, 1s, 5},
      {"falls silent, a second upstream, glibc", false, true, 1s, 5},
      {"falls silent, a second upstream, musl", false, true, 2500ms, 2},
      {"falls silent, no second upstream, glibc", false, false, 1s, 5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto first = std::make_unique<FakeUpstream>(FakeUpstream::kAnswer, "192.0.2.2");
    first->Delay(300ms);
    FakeUpstream second(FakeUpstream::kAnswer, "192.0.2.3");
    second.Delay(300ms);
    Running s("");
    std::vector<std::string> ups{first->Addr()};
    if (r.second) ups.push_back(second.Addr());
    s.srv->SetUpstream(ups);
    const int n = Scaled(200);
    ASSERT_EQ(Answered(AskAsStubs(s.Addr(), NewNames(n, "alive"), base::Duration(1s) / n), "before"),
              static_cast<size_t>(n));
    if (r.closes) {
      first.reset();
    } else {
      first->Silence([](const std::string&) { return true; });
    }
    const auto names = NewNames(n, fmt::format("after{}{}r", r.closes ? "c" : "s", r.second ? "2" : "1"));
    std::vector<Answer> replies;
    const auto took = AskAsStubs(s.Addr(), names, base::Duration(1s) / n, 15s, "127.0.0.1", r.retry, r.asks, &replies);
    EXPECT_EQ(Answered(took, "after it died"), names.size()) << "a name without a reply";
    for (size_t i = 0; i < names.size(); i++) {
      if (!took[i]) continue;
      if (r.second) {
        EXPECT_EQ(replies[i].records, std::vector<std::string>{names[i] + ". 30 A 192.0.2.3"}) << names[i];
      } else {
        EXPECT_EQ(replies[i].rcode, LDNS_RCODE_SERVFAIL) << names[i];
      }
    }
  }
}

// Figures for the notes, not a test: run by hand on a Release build with
// --gtest_also_run_disabled_tests --gtest_filter='*ForwardFigures'. One
// server per upstream, which first answers 30 names in 0.3 s and then
// each new name after 0.3, 1.5 or 2.5 s, or after 0.2 to 2.5 s losing a
// tenth of the queries; stubs as glibc and musl ask: 2,000 names at once,
// 1,000 new names a second for 20 s, and 2,000 at once again. Printed:
// the share answered within the upstream's (slowest) delay and a second,
// and the upstream's queries a name.
TEST(ServerForwardTest, DISABLED_ForwardFigures) {
  struct Kind {
    const char* what;
    base::Duration delay;
    bool jitter;
  } kinds[] = {
      {"0.3 s", 300ms, false},
      {"1.5 s", 1500ms, false},
      {"2.5 s", 2500ms, false},
      {"0.2-2.5 s, a tenth lost", 2500ms, true},
  };
  struct Stub {
    const char* name;
    base::Duration retry;
    int asks;
  } glibc{"glibc", 1s, 5}, musl{"musl", 2500ms, 2};
  for (const auto& k : kinds) {
    FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
    up.Delay(300ms);
    Running s("");
    s.srv->SetUpstream({up.Addr()});
    ASSERT_EQ(Answered(AskAsStubs(s.Addr(), NewNames(30, "warm")), "warm-up"), 30u);
    if (k.jitter) {
      up.Jitter(200ms, k.delay, 10);
    } else {
      up.Delay(k.delay);
    }
    int run = 0;
    const auto measure = [&](const char* load, const Stub& stub, int atOnce, int perSecond, int seconds) {
      const auto names = NewNames(atOnce ? atOnce : perSecond * seconds, fmt::format("fig{}r", run++));
      const int before = up.UDPQueries();
      const uint64_t resent = s.srv->ForwardStats().resent;
      std::vector<Answer> replies;
      const auto took = AskAsStubs(s.Addr(), names, atOnce ? base::Duration{} : base::Duration(1s) / perSecond,
                                   k.delay + 1s, "127.0.0.1", stub.retry, stub.asks, &replies);
      size_t answered = 0;
      for (size_t i = 0; i < names.size(); i++) {
        answered += took[i] && replies[i].records == std::vector<std::string>{names[i] + ". 30 A 192.0.2.2"} ? 1 : 0;
      }
      const std::string what = fmt::format("{}, {}, {} stubs", k.what, load, stub.name);
      Answered(took, what);
      // Queries a name count the stubs' retries that crossed an answer
      // (new forwards); re-sends a name, the forwarder's own.
      std::cout << fmt::format(
          "FIGURE {}: {:.2f} % within {}, {:.3f} queries a name, {:.3f} re-sends a name\n", what,
          100.0 * static_cast<double>(answered) / static_cast<double>(names.size()), Ms(k.delay + 1s),
          static_cast<double>(up.UDPQueries() - before) / static_cast<double>(names.size()),
          static_cast<double>(s.srv->ForwardStats().resent - resent) / static_cast<double>(names.size()));
    };
    measure("2,000 at once", glibc, 2000, 0, 0);
    measure("2,000 at once", musl, 2000, 0, 0);
    measure("1,000 new a second for 20 s", glibc, 0, 1000, 20);
    measure("1,000 new a second for 20 s", musl, 0, 1000, 20);
    measure("2,000 at once again", glibc, 2000, 0, 0);
  }
}

// A flood's invented names, never answered, in every shape: one parent,
// one label more (each name a domain of its own), a new parent each.
bool FloodName(const std::string& name) {
  if (name.ends_with(".victim.test")) return true;
  const size_t dot = name.rfind('.');
  const std::string_view last = std::string_view(name).substr(dot == std::string::npos ? 0 : dot + 1);
  return last.size() > 1 && last[0] == 'v' && last.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// One local program floods invented names that are never answered, in
// each shape, over UDP at 1,000 or 5,000 queries a second or over TCP at
// 100 connections a second; the upstream answers other names after
// 600 ms, as a resolver far away. Names the program asked before the
// flood are answered during it; names another program of the same user
// (the same client) first asks during the flood, one every 200 ms as a
// stub asks, are answered, at least 95 % of them within the stub's
// patience (a datagram dropped on a loaded machine is one more try).
TEST(ServerForwardTest, NamesBesideAnInventedNameFloodThroughAFarUpstream) {
  struct Row {
    const char* shape;
    bool tcp;
    int rate;
  } rows[] = {
      {"r{0}.z{0}.victim.test", false, 1000}, {"r{0}.s{0}.z{0}.victim.test", false, 1000},
      {"r{0}.z{0}.v{0}", false, 5000},        {"r{0}.s{0}.z{0}.victim.test", false, 5000},
      {"r{0}.z{0}.v{0}", true, 100},
  };
  const std::vector<std::string> warm = {"www.aaa.test", "mail.mmm.test", "www.zzz.test"};
  for (const auto& r : rows) {
    const int rate = Scaled(r.rate);
    const std::string what = fmt::format("{} over {} at {}/s", r.shape, r.tcp ? "TCP" : "UDP", rate);
    SCOPED_TRACE(what);
    FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
    up.Silence(FloodName);
    up.Delay(600ms);
    Running s("");
    s.srv->SetUpstream({up.Addr()});
    for (const auto& n : warm) ASSERT_TRUE(AskFrom("127.0.0.1", s.Addr(), n));
    Flood flood(s.Addr(), r.shape, rate, r.tcp);
    ASSERT_TRUE(flood.AwaitSent(rate));

    const auto fresh = NewNames(r.tcp ? 20 : 40, fmt::format("beside{}{}r", r.rate, r.tcp ? "t" : "u"));
    size_t answered = 0;
    if (r.tcp) {
      for (const auto& n : fresh) {
        if (AskOverTCPAsAStub(s.Addr(), n, 5s)) answered++;
      }
      std::cout << fmt::format("{}: {} of {} new names answered\n", what, answered, fresh.size());
    } else {
      auto asked = std::async(std::launch::async, [&] { return AskAsStubs(s.Addr(), fresh, 200ms); });
      for (int i = 0; i < 4; i++) {
        for (const auto& w : warm) {
          auto b = AskAgainFrom("127.0.0.1", s.Addr(), w, 1s, 5 * kSlowdown);
          ASSERT_TRUE(b) << w << ": " << b.error().text();
          EXPECT_EQ(b->records, std::vector<std::string>{w + ". 30 A 192.0.2.2"});
        }
      }
      answered = Answered(asked.get(), what);
    }
    EXPECT_GE(answered * 100, fresh.size() * 95) << "forwards given way: " << s.srv->ForwardStats().evicted;
  }
}

// A peer (another client) floods names that its upstream answers after
// 2.9 s, at 300 a second; the host's own programs ask new names that the
// upstream answers after 600 ms: at least 95 % are answered. And 300 peers
// flood invented names never answered, ten a second each (3,000 a second
// into one listener's queue), while a quiet peer and the host's own
// programs ask new names: at least 95 % of theirs are answered. Within a
// stub's patience: a datagram dropped on a loaded machine is one more try.
TEST(ServerForwardTest, PeersFloodingLeaveTheOthersAnswered) {
  struct Row {
    const char* what;
    int peers;  // flooding, each on an address of its own
    int each;   // queries a second of each
    bool slow;  // answered after 2.9 s, else never
  } rows[] = {{"a peer's slow names", 1, 300, true}, {"300 peers' invented names", 300, 10, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
    up.Delay(600ms);
    const auto flooded = [](const std::string& n) { return n.ends_with(".flood.test"); };
    if (r.slow) {
      up.DelayNames(flooded, 2900ms);
    } else {
      up.Silence(flooded);
    }
    Running s("");
    s.srv->SetUpstream({up.Addr()});
    ClientGroups groups;
    std::vector<base::UniqueFd> socks;
    for (int p = 0; p < r.peers; p++) {
      const std::string ip = fmt::format("127.0.{}.{}", 10 + p / 200, 1 + p % 200);
      groups.emplace_back(netx::Prefix::MustParse(ip + "/32"), fmt::format("peer-{}", p));
      auto fd = netx::ListenUDP(ip + ":0");
      ASSERT_TRUE(fd) << fd.error().text();
      socks.push_back(std::move(*fd));
    }
    groups.emplace_back(netx::Prefix::MustParse("127.0.20.1/32"), "quiet");
    s.srv->SetClientGroups(groups);
    std::atomic<int> sent{0};
    std::jthread flood([&](const std::stop_token& st) {
      const netx::SockAddr to = netx::ToSockAddr(s.Addr());
      const auto start = std::chrono::steady_clock::now();
      const int rate = Scaled(r.peers * r.each);
      char buf[512];
      for (int n = 0; !st.stop_requested();) {
        const auto due =
            static_cast<int>(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * rate);
        for (; n < due; n++) {
          const std::string q = wire::Query(fmt::format("r{0}.z{0}.flood.test", n), LDNS_RR_TYPE_A);
          const int fd = socks[static_cast<size_t>(n) % socks.size()].get();
          (void)::sendto(fd, q.data(), q.size(), 0, to.get(), to.len);
          sent++;
        }
        for (const auto& fd : socks) {
          while (::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
          }
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    // Past the flood's first answers' time, so that its forwards fill.
    for (int i = 0; i < 400 && sent.load() < Scaled(r.peers * r.each) * 3; i++) std::this_thread::sleep_for(10ms);
    std::vector<std::future<std::vector<std::optional<base::Duration>>>> asked;
    for (const char* ip : {"127.0.20.1", "127.0.0.1"}) {
      const auto names = NewNames(30, fmt::format("{}{}r", r.peers, std::string(ip) == "127.0.0.1" ? "host" : "quiet"));
      asked.push_back(
          std::async(std::launch::async, [&s, names, ip] { return AskAsStubs(s.Addr(), names, 100ms, 10s, ip); }));
    }
    for (auto& a : asked) {
      const auto took = a.get();
      EXPECT_GE(Answered(took, r.what) * 100, took.size() * 95);
    }
    std::cout << fmt::format("{}: {} queries dropped at the listener\n", r.what, UDPDrops(s.Addr()));
  }
}

// A local program asks two names in each of 256 zones of one domain
// (every zone of it marked as answered lately), its server then stops
// answering, and it floods `<random>.z<0-255>.evil.test` at 300 queries a
// second: other local programs' names, new ones and ones asked before,
// are answered (at least 95 % as stubs ask).
TEST(ServerForwardTest, AFloodSpreadOverTheZonesOfOneDomainLeavesTheOthersAnswered) {
  FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
  up.Delay(600ms);
  Running s("");
  s.srv->SetUpstream({up.Addr()});
  const std::vector<std::string> warm = {"www.aaa.test", "mail.mmm.test", "www.zzz.test"};
  for (int k = 0; k < 2; k++) {
    for (const auto& n : warm) ASSERT_TRUE(AskFrom("127.0.0.1", s.Addr(), n));
  }
  for (const char* first : {"a", "b"}) {
    std::vector<std::string> marks;
    marks.reserve(256);
    for (int z = 0; z < 256; z++) marks.push_back(fmt::format("{}.z{}.evil.test", first, z));
    ASSERT_EQ(Answered(AskAsStubs(s.Addr(), marks), "evil.test made recent"), marks.size());
  }
  up.Silence("evil.test");
  Flood flood(
      s.Addr(), [](int n) { return fmt::format("r{}.z{}.evil.test", n, n % 256); }, Scaled(300), false);
  ASSERT_TRUE(flood.AwaitSent(Scaled(300)));

  std::vector<std::string> others;
  others.reserve(120);
  for (int i = 0; i < 60; i++) {
    others.push_back(fmt::format("www{}.new{}.run{}.test", i, i % 4, getpid()));
    others.push_back(warm[static_cast<size_t>(i) % warm.size()]);
  }
  EXPECT_GE(Answered(AskAsStubs(s.Addr(), others, 100ms), "beside the spread flood") * 100, others.size() * 95);
}

// A peer fills the whole table with names never answered while another
// peer's names wait for their slow answers: only the filler's oldest
// forwards give way, and the other peer's, and the new one it asks once
// the table is full, are all answered. The filler sends until the server
// has taken enough of its names to fill the table (what a loaded machine
// drops at a socket is sent again as new names), so that the table is
// always full when the other peer asks.
TEST(ServerForwardTest, AFullTableTakesFromTheClientThatHoldsTheMost) {
  FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
  up.Silence("flood.test");
  up.Delay(2500ms);
  // A table of a few thousand forwards, so that a paced flood fills it in
  // moments on any machine; its sharing does not depend on its size.
  ForwarderLimits small;
  small.forwards = 2000;
  Running s("", "127.0.0.1:0", small);
  s.srv->SetUpstream({up.Addr()});
  s.srv->SetClientGroups(
      {{netx::Prefix::MustParse("127.0.0.2/32"), "filler"}, {netx::Prefix::MustParse("127.0.0.3/32"), "other"}});
  auto before = std::async(std::launch::async,
                           [&] { return AskAsStubs(s.Addr(), NewNames(5, "beforefull"), {}, 10s, "127.0.0.3"); });
  auto fd = netx::ListenUDP("127.0.0.2:0");
  ASSERT_TRUE(fd) << fd.error().text();
  const netx::SockAddr to = netx::ToSockAddr(s.Addr());
  // Taken by the server: in the table, or given way to newer ones.
  auto taken = [&] {
    const auto st = s.srv->ForwardStats();
    return st.inFlight + st.evicted;
  };
  int sent = 0;
  for (int round = 0; round < 200 && s.srv->ForwardStats().evicted < 100; round++) {
    // A batch within the server's socket buffer, then a pause until it is
    // read (or a while, for what was dropped).
    for (int i = 0; i < 500; i++, sent++) {
      const std::string q = wire::Query(fmt::format("r{}.flood.test", sent), LDNS_RR_TYPE_A);
      (void)::sendto(fd->get(), q.data(), q.size(), 0, to.get(), to.len);
    }
    for (int wait = 0; wait < 100 && taken() + 50 < static_cast<size_t>(sent); wait++) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(s.srv->ForwardStats().evicted, 100u) << "the table never filled: " << sent << " sent";
  const auto after = AskAsStubs(s.Addr(), NewNames(1, "afterfull"), {}, 10s, "127.0.0.3");
  EXPECT_EQ(Answered(after, "asked when full"), 1u);
  EXPECT_EQ(Answered(before.get(), "asked before"), 5u);
  const auto st = s.srv->ForwardStats();
  EXPECT_LE(st.inFlight, small.forwards);
}

// ---------------------------------------------------------------------------
// Local programs of other users

// The uid tests run other users' programs as.
constexpr uid_t kNobody = 65534;

// A child process running fn as uid (and its group; the test's own user
// when uid is this process's), with a pipe each way:
// fn writes what it found to `out` and may wait on `in` until the test
// lets it go. fn runs in a forked copy of this multi-threaded process: it
// may only use system calls and memory made before the fork. Killed, if
// still running, when destroyed.
class AsUser {
 public:
  AsUser(uid_t uid, const std::function<void(int out, int in)>& fn) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      if (uid != ::geteuid() && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(2);
      fn(up[1], down[0]);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = base::UniqueFd(up[0]);
    to_ = base::UniqueFd(down[1]);
  }
  ~AsUser() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

  // What the child wrote: n bytes, or all until it ended (n 0), within
  // limit.
  std::string Read(size_t n, base::Duration limit) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (from_ && (n == 0 || got.size() < n)) {
      if (!netx::WaitFd(base::Context::Background(), from_.get(), POLLIN, until)) break;
      const ssize_t k = ::read(from_.get(), buf, n == 0 ? sizeof buf : std::min(sizeof buf, n - got.size()));
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }
  // Lets the child end.
  void Release() { to_.reset(); }

 private:
  pid_t pid_ = -1;
  base::UniqueFd from_, to_;
};

// The sockets' owners are told apart: a UDP socket and a TCP connection of
// a process of another user are that user's, the test's own are root's,
// and a closed port is nobody's.
TEST(SocketOwnersRootTest, TellsUsersApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  auto server = netx::ListenUDP("127.0.0.1:0");
  auto listener = netx::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(server && listener);
  const netx::AddrPort serverAddr = *netx::LocalAddr(server->get());
  const netx::SockAddr tcpTo = netx::ToSockAddr(*netx::LocalAddr(listener->get()));
  auto own = netx::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(own);
  const netx::AddrPort ownAddr = *netx::LocalAddr(own->get());
  // The child's sockets live until it is let go.
  AsUser child(kNobody, [&](int out, int in) {
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    (void)::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(t, tcpTo.get(), tcpTo.len);
    (void)!::write(out, &a.sin_port, sizeof a.sin_port);
    char c;
    (void)!::read(in, &c, 1);
  });
  const std::string port = child.Read(2, 30s);
  ASSERT_EQ(port.size(), 2u) << "the child did not start";
  const netx::AddrPort childUDP(
      netx::Addr::From4({127, 0, 0, 1}),
      static_cast<uint16_t>((static_cast<uint8_t>(port[0]) << 8) | static_cast<uint8_t>(port[1])));
  auto conn = netx::AcceptTCP(base::Context::Background(), listener->get());
  ASSERT_TRUE(conn) << conn.error().text();
  const netx::AddrPort peer = *netx::RemoteAddr(conn->get());
  const netx::AddrPort connOwn = *netx::LocalAddr(conn->get());

  SocketOwners tcp(IPPROTO_TCP);
  EXPECT_EQ(tcp.Owner(peer, connOwn), std::optional<uint32_t>(kNobody));
  EXPECT_EQ(tcp.Owner(connOwn, peer), std::optional<uint32_t>(0)) << "the server's own end";
  SocketOwners udp(IPPROTO_UDP);
  EXPECT_EQ(udp.Owner(childUDP, serverAddr), std::optional<uint32_t>(kNobody));
  EXPECT_EQ(udp.Owner(ownAddr, serverAddr), std::optional<uint32_t>(0));
  const uint16_t closedPort = [] {
    auto fd = netx::ListenUDP("127.0.0.1:0");
    return fd ? netx::LocalAddr(fd->get())->port() : uint16_t{0};
  }();
  EXPECT_EQ(udp.Owner(netx::AddrPort(netx::Addr::From4({127, 0, 0, 1}), closedPort), serverAddr), std::nullopt);
  // Asked again within the cache's time: not looked up again.
  const uint64_t asked = udp.Asked();
  EXPECT_EQ(udp.Owner(ownAddr, serverAddr), std::optional<uint32_t>(0));
  EXPECT_EQ(udp.Asked(), asked);
  child.Release();
}

// How a stub resolver asks: again after `timeout` unanswered, `tries`
// times in all; it takes no answer after its last try's timeout.
struct StubKind {
  const char* name;
  base::Duration timeout;
  int tries;
};
constexpr StubKind kGlibc{"glibc", 1s, 5};
constexpr StubKind kMusl{"musl", 2500ms, 2};

// Asks names as a stub of `kind` does, in a process of uid (over UDP from
// one socket, or over TCP a new connection for each try), name i first
// i * every after the start, each query with ID i; the stub's timeout is
// kSlowdown times as long in a sanitized build. Which names were answered
// within the stub's patience ('1' for each), as one string.
std::string AskAsUser(uid_t uid, const netx::AddrPort& server, const std::vector<std::string>& names,
                      base::Duration every, StubKind kind, bool tcp) {
  using Clock = std::chrono::steady_clock;
  const size_t n = names.size();
  std::vector<std::string> queries;
  for (size_t i = 0; i < n; i++) {
    std::string q = QueryWithID(names[i], LDNS_RR_TYPE_A, static_cast<uint16_t>(i));
    if (tcp) q = std::string{static_cast<char>(q.size() >> 8), static_cast<char>(q.size())} + q;
    queries.push_back(std::move(q));
  }
  const netx::SockAddr to = netx::ToSockAddr(server);
  const base::Duration timeout = kind.timeout * kSlowdown;
  // All the child's memory, made here.
  std::vector<Clock::time_point> next(n);
  std::vector<int> tries(n, 0), conns(n, -1);
  std::vector<size_t> got(n, 0);
  std::vector<std::array<char, 2>> lens(n);
  std::string answered(n, '0');
  std::vector<pollfd> fds(n + 1);
  std::vector<char> buf(65536);
  AsUser child(uid, [&](int out, int) {
    const auto start = Clock::now();
    for (size_t i = 0; i < n; i++) next[i] = start + every * static_cast<int64_t>(i);
    const auto end = next[n - 1] + timeout * kind.tries;
    const int udp = ::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    for (;;) {
      const auto now = Clock::now();
      if (now >= end) break;
      auto wake = end;
      size_t nfds = 0;
      fds[nfds++] = {udp, POLLIN, 0};
      for (size_t i = 0; i < n; i++) {
        if (answered[i] == '1') continue;
        if (next[i] <= now && tries[i] < kind.tries) {
          if (tcp) {
            if (conns[i] >= 0) ::close(conns[i]);
            conns[i] = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            got[i] = 0;
            (void)::connect(conns[i], to.get(), to.len);
          } else {
            (void)::sendto(udp, queries[i].data(), queries[i].size(), 0, to.get(), to.len);
          }
          tries[i]++;
          next[i] = now + timeout;
        } else if (next[i] <= now && conns[i] >= 0) {
          ::close(conns[i]);  // its last try timed out
          conns[i] = -1;
        }
        if (next[i] > now && tries[i] <= kind.tries) wake = std::min(wake, next[i]);
        if (conns[i] >= 0) fds[nfds++] = {conns[i], static_cast<short>(got[i] == 0 ? POLLOUT : POLLIN), 0};
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      if (::poll(fds.data(), nfds, static_cast<int>(std::max<int64_t>(ms, 1))) <= 0) continue;
      for (size_t k = 0; k < nfds; k++) {
        if (fds[k].revents == 0) continue;
        if (fds[k].fd == udp) {
          for (ssize_t r; (r = ::recv(udp, buf.data(), buf.size(), 0)) >= 12;) {
            const size_t id = (static_cast<uint8_t>(buf[0]) << 8) | static_cast<uint8_t>(buf[1]);
            if (id < n && (buf[3] & 0x0f) == 0) answered[id] = '1';
          }
          continue;
        }
        const size_t i = static_cast<size_t>(std::find(conns.begin(), conns.end(), fds[k].fd) - conns.begin());
        if (got[i] == 0 && (fds[k].events & POLLOUT)) {
          // Connected: the whole query goes at once (a few dozen bytes).
          if (::send(conns[i], queries[i].data(), queries[i].size(), MSG_NOSIGNAL) > 0) got[i] = 1;
          continue;
        }
        const ssize_t r = ::recv(conns[i], buf.data(), buf.size(), 0);
        if (r >= 2 + 12 && (buf[2 + 3] & 0x0f) == 0) {
          answered[i] = '1';
        }
        if (r >= 2 + 12 || r <= 0) {
          ::close(conns[i]);
          conns[i] = -1;
        }
      }
    }
    (void)!::write(out, answered.data(), answered.size());
  });
  const std::string result =
      child.Read(n, every * static_cast<int64_t>(n) + kind.timeout * kind.tries * kSlowdown + 60s);
  return result.size() == n ? result : std::string(n, '0');
}

// Beside a local flood of names its upstream never answers, from
// 127.0.0.1, random 127.x.y.z and ::1, over UDP and TCP, at rates up to
// 50,000 queries a second, a program of another user asks new names as
// glibc's and musl's stubs ask, over UDP and TCP, through an upstream
// that answers them after 1.5 or 2.5 s (and has answered before, so that
// its time is known): at least 99 % are answered within the stub's
// patience, and each name is forwarded about once before it is answered:
// none of the program's forwards gave way to the flood's (a forward that
// gives way is forwarded again, with an ID of its own, on the stub's next
// try, and then answered from the upstream's cache, which a count of
// answers alone would not tell). The kernel tells the two apart by their
// sockets' owners.
TEST(ServerForwardRootTest, AnotherUsersNamesBesideALocalFlood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  struct Row {
    const char* from;  // the flood's
    bool floodTCP;
    int rate;
    base::Duration delay;
    StubKind stub;
    bool stubTCP;
  } rows[] = {
      {"127.0.0.1", false, 5000, 2500ms, kGlibc, false}, {"random", false, 10000, 1500ms, kMusl, false},
      {"::1", false, 5000, 2500ms, kMusl, false},        {"127.0.0.1", false, 50000, 2500ms, kGlibc, false},
      {"127.0.0.1", true, 300, 2500ms, kMusl, true},     {"127.0.0.1", false, 5000, 1500ms, kGlibc, true},
  };
  for (const auto& r : rows) {
    const int rate = Scaled(r.rate);
    const std::string what =
        fmt::format("flood from {} over {} at {}/s, {} stub over {}, upstream after {}", r.from,
                    r.floodTCP ? "TCP" : "UDP", rate, r.stub.name, r.stubTCP ? "TCP" : "UDP", Ms(r.delay));
    SCOPED_TRACE(what);
    FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
    up.Silence("flood.test");
    up.Delay(r.delay);
    const bool v6 = std::string(r.from) == "::1";
    Running s("", v6 ? "[::1]:0" : "127.0.0.1:0");
    s.srv->SetUpstream({up.Addr()});
    ASSERT_EQ(Answered(AskAsStubs(s.Addr(), NewNames(1, "known"), {}, 10s, v6 ? "::1" : "127.0.0.1"), "before"), 1u);
    // Paced by what the server takes in: on a machine too busy for it to
    // read the rate (a sanitized build beside other work), a fixed rate
    // would drop the program's datagrams at the server's socket and test
    // how fast it reads, which the benchmarks measure.
    Flood flood(s.Addr(), "r{0}.z{0}.flood.test", rate, r.floodTCP, r.from, [&s] {
      const auto st = s.srv->ForwardStats();
      return static_cast<int64_t>(st.sent - st.resent + st.joined + st.refused);
    });
    ASSERT_TRUE(flood.AwaitSent(rate));
    const auto names = NewNames(100, fmt::format("user{}{}{}r", r.rate, r.floodTCP ? "t" : "u", r.stubTCP ? "t" : "u"));
    const std::string answered = AskAsUser(kNobody, s.Addr(), names, 30ms, r.stub, r.stubTCP);
    const auto n = static_cast<size_t>(std::count(answered.begin(), answered.end(), '1'));
    int forwards = 0;
    for (const auto& name : names) forwards += up.Forwards(name);
    const auto st = s.srv->ForwardStats();
    std::cout << fmt::format("{}: {} of {} answered, {} forwards; the flood's forwards given way {}\n", what, n,
                             names.size(), forwards, st.evicted);
    EXPECT_GE(n * 100, names.size() * 99) << answered;
    EXPECT_LE(forwards * 10, static_cast<int>(names.size()) * 11) << "the program's forwards gave way";
  }
}

// Asks query from `programs` sockets of their own on 127.0.0.1 at once, as
// stubs do (again each second unanswered, five tries); how many were
// answered.
int AskFromSockets(const netx::AddrPort& server, const std::string& query, int programs) {
  std::vector<base::UniqueFd> socks;
  std::vector<pollfd> fds;
  for (int i = 0; i < programs; i++) {
    auto fd = netx::ListenUDP("127.0.0.1:0");
    if (!fd) return 0;
    fds.push_back({fd->get(), POLLIN, 0});
    socks.push_back(std::move(*fd));
  }
  const netx::SockAddr to = netx::ToSockAddr(server);
  std::vector<bool> done(socks.size());
  int answered = 0;
  for (int t = 0; t < 5 * kSlowdown && answered < programs; t++) {
    for (size_t i = 0; i < socks.size(); i++) {
      if (!done[i]) (void)::sendto(socks[i].get(), query.data(), query.size(), 0, to.get(), to.len);
    }
    for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      char buf[512];
      for (size_t i = 0; i < socks.size(); i++) {
        if (fds[i].revents != 0 && ::recv(socks[i].get(), buf, sizeof buf, MSG_DONTWAIT) > 0 && !done[i]) {
          done[i] = true;
          answered++;
        }
      }
    }
  }
  return answered;
}

// 100 programs of one user ask one new name at once, each from a socket of
// its own, through an upstream that answers after 1.5 s (and has answered
// one name before, so that its time is known): every one is answered, and
// the upstream is asked once.
// Off until the forwarder keeps every client's waiters and bounds its
// TCP fetches.
TEST(ServerForwardTest, ProgramsAskingOneNameAtOnceShareOneForward) {
  FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
  up.Delay(1500ms);
  Running s("");
  s.srv->SetUpstream({up.Addr()});
  ASSERT_EQ(Answered(AskAsStubs(s.Addr(), NewNames(1, "known")), "before"), 1u);
  const int before = up.UDPQueries();
  const std::string q = wire::Query(fmt::format("www.once{}.test", getpid()), LDNS_RR_TYPE_A);
  EXPECT_EQ(AskFromSockets(s.Addr(), q, 100), 100);
  EXPECT_EQ(up.UDPQueries() - before, 1);
}

// A program repeats one name's query from 50 ports, each every 100 ms,
// while a program of another user asks it once: the other user's ask is
// answered on that one query; the repeats never push it out.
// Off until the forwarder keeps every client's waiters and bounds its
// TCP fetches.
TEST(ServerForwardRootTest, RepeatsFromManyPortsNeverPushOutAnotherClientsWaiter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
  up.Delay(1500ms);
  Running s("");
  s.srv->SetUpstream({up.Addr()});
  const std::string name = fmt::format("www.repeated{}.test", getpid());
  const std::string q = wire::Query(name, LDNS_RR_TYPE_A);
  std::atomic<bool> stop{false};
  std::jthread repeater([&] {
    std::vector<base::UniqueFd> socks;
    for (int i = 0; i < 50; i++) {
      if (auto fd = netx::ListenUDP("127.0.0.1:0")) socks.push_back(std::move(*fd));
    }
    const netx::SockAddr to = netx::ToSockAddr(s.Addr());
    char buf[512];
    while (!stop) {
      for (const auto& fd : socks) {
        (void)::sendto(fd.get(), q.data(), q.size(), 0, to.get(), to.len);
        while (::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(300ms);  // the repeats' waiters first
  // One try, as patient as a stub's five.
  const std::string answered = AskAsUser(kNobody, s.Addr(), {name}, {}, StubKind{"once", 5s, 1}, false);
  stop = true;
  EXPECT_EQ(answered, "1");
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// 3,000 new names whose answers come truncated, asked at once as stubs
// ask: every one is answered in full (fetched over TCP), while the
// process's descriptors stay bounded (the forwards' own sockets and a few
// connections to the upstream, not one each) and the upstream sees a few
// connections at once, as a resolver that caps its TCP clients allows.
// Off until the forwarder keeps every client's waiters and bounds its
// TCP fetches.
TEST(ServerForwardTest, ManyTruncatedAnswersAreFetchedOverAFewConnections) {
  FakeUpstream up(FakeUpstream::kTruncated, "192.0.2.1", "192.0.2.2");
  Running s("");
  s.srv->SetUpstream({up.Addr()});
  const size_t before = OpenDescriptors();
  std::atomic<size_t> most{before};
  std::atomic<bool> done{false};
  std::jthread watch([&] {
    while (!done) {
      most = std::max(most.load(), OpenDescriptors());
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto names = NewNames(Scaled(3000), "trunc");
  const size_t n = Answered(AskAsStubs(s.Addr(), names), "truncated answers");
  done = true;
  EXPECT_EQ(n, names.size());
  // The forwards' own sockets are bounded (1,024), their shared ones a few
  // dozen, the TCP connections a few per upstream.
  EXPECT_LE(most.load(), before + 1024 + 64 + 16) << "descriptors open at most";
  EXPECT_LE(up.MaxOpenTCP(), 16) << "connections to the upstream at once";
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A flood of TCP connections, each with a query the upstream never
// answers, takes no thread of the server's: the process's threads stay
// as they were (the flood's own aside), while the server holds the
// flood's queries in flight.
TEST(ServerForwardTest, ThreadsStayFlatThroughATCPFlood) {
  FakeUpstream up(FakeUpstream::kSilent, "192.0.2.2");
  Running s("");
  s.srv->SetUpstream({up.Addr()});
  const size_t before = Threads();
  {
    Flood flood(s.Addr(), "r{0}.z{0}.v{0}", Scaled(200), true);
    ASSERT_TRUE(flood.AwaitSent(Scaled(400)));
    EXPECT_GT(s.srv->ForwardStats().inFlight, 0u);
    EXPECT_LE(Threads(), before + 1);  // the flood's own
  }
  EXPECT_LE(Threads(), before);
}

// Forwarding to the server's own address would only bring the query back
// to it: that upstream is skipped, so exactly one upstream attempt runs.
TEST(ServerForwardTest, OwnAddressIsNotAnUpstream) {
  Running s("");
  std::atomic<int> attempts{0};
  s.srv->SetUpstreamProbe([&](const std::string&) { attempts++; });
  s.srv->SetUpstream({s.srv->Addr()});
  Answer a = s.Ask("www.example.com", LDNS_RR_TYPE_A);
  EXPECT_EQ(a.rcode, LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(attempts.load(), 1);
}

// ---------------------------------------------------------------------------
// Load as local programs send it: batched, from processes of their own

// name's query with ID id, padded to about size bytes (an EDNS padding
// option) when that is more than the plain query's.
std::string PaddedQuery(std::string_view name, uint16_t id, size_t size) {
  std::string q = QueryWithID(name, LDNS_RR_TYPE_A, id);
  // The OPT record (root owner, type 41, the UDP size, no extended flags)
  // and the option's own code and length.
  constexpr size_t kOptHeader = 11 + 4;
  if (size <= q.size() + kOptHeader) return q;
  const size_t pad = size - q.size() - kOptHeader;
  const auto hi = [](size_t v) { return static_cast<char>(v >> 8); };
  const auto lo = [](size_t v) { return static_cast<char>(v); };
  q[11] = 1;  // one additional record
  q += std::string{0, 0, 41, 0x10, 0, 0, 0, 0, 0, hi(pad + 4), lo(pad + 4), 0, 12, hi(pad), lo(pad)};
  q.append(pad, '\0');
  return q;
}

// Datagrams a batched sender hands the kernel in one call.
constexpr int kSendBatch = 64;

// Asks names as stubs of `kind` ask, in a process of uid, over UDP from one
// socket of its own: name i first i * every after the start, with ID i,
// then again kind.timeout after each try while unanswered, kind.tries
// times in all. What is due at once goes in one call, and answers are read
// many a call, so that thousands of names a second cost the test little.
// How long each took from its first try, taken only up to `within`;
// nothing for a name not answered in that time, or whose first reply was
// an error: the SERVFAIL of a forward that gave way ends the lookup (the
// stub goes on to its next server, or the program is told to try again),
// however soon a retry would find the name in the upstream's cache.
std::vector<std::optional<base::Duration>> StubsAs(uid_t uid, const netx::AddrPort& server,
                                                   const std::vector<std::string>& names, base::Duration every,
                                                   StubKind kind, base::Duration within) {
  using Clock = std::chrono::steady_clock;
  const size_t n = names.size();
  EXPECT_LE(n, 65536u) << "a name's ID is its index";
  std::vector<std::string> queries;
  queries.reserve(n);
  for (size_t i = 0; i < n; i++) queries.push_back(QueryWithID(names[i], LDNS_RR_TYPE_A, static_cast<uint16_t>(i)));
  const netx::SockAddr to = netx::ToSockAddr(server);
  // All the child's memory, made here.
  std::vector<Clock::time_point> sentAt(n);
  std::vector<int32_t> tookMs(n, -1);                              // -2 when it failed
  std::vector<size_t> cursor(static_cast<size_t>(kind.tries), 0);  // the next name of each try
  std::array<mmsghdr, kSendBatch> out{}, in{};
  std::array<iovec, kSendBatch> outIov{}, inIov{};
  std::vector<std::array<uint8_t, 512>> bufs(kSendBatch);
  AsUser child(uid, [&](int result, int) {
    const int fd = ::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int room = 4 << 20;  // the answers of a burst; the system's maximum caps it
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const auto start = Clock::now();
    const auto end = start + every * static_cast<int64_t>(n - 1) + std::max(within, kind.timeout * kind.tries);
    size_t open = n;
    for (auto now = start; now < end && open > 0; now = Clock::now()) {
      auto wake = end;
      int m = 0;
      const auto flush = [&] {
        for (int sent = 0; sent < m;) {
          const int k = ::sendmmsg(fd, out.data() + sent, static_cast<unsigned>(m - sent), 0);
          if (k < 0 && errno == EINTR) continue;
          sent += k > 0 ? k : 1;  // one that cannot go is lost, as a datagram is
        }
        m = 0;
      };
      // Try k of a name is due `every` apart from the first name's, and
      // kind.timeout after its try k-1 went: each try's names in order.
      for (size_t k = 0; k < cursor.size(); k++) {
        for (size_t& i = cursor[k]; i < (k == 0 ? n : cursor[0]); i++) {
          const auto due =
              k == 0 ? start + every * static_cast<int64_t>(i) : sentAt[i] + kind.timeout * static_cast<int64_t>(k);
          if (due > now) {
            wake = std::min(wake, due);
            break;
          }
          if (tookMs[i] != -1) continue;
          if (k == 0) sentAt[i] = now;
          outIov[m] = {queries[i].data(), queries[i].size()};
          out[m].msg_hdr = {};
          out[m].msg_hdr.msg_iov = &outIov[m];
          out[m].msg_hdr.msg_iovlen = 1;
          out[m].msg_hdr.msg_name = const_cast<sockaddr*>(to.get());
          out[m].msg_hdr.msg_namelen = to.len;
          if (++m == kSendBatch) flush();
        }
      }
      flush();
      pollfd p{fd, POLLIN, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      if (::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(ms, 1, 1000))) <= 0) continue;
      for (int got = kSendBatch; got == kSendBatch;) {
        for (int j = 0; j < kSendBatch; j++) {
          inIov[j] = {bufs[j].data(), bufs[j].size()};
          in[j].msg_hdr = {};
          in[j].msg_hdr.msg_iov = &inIov[j];
          in[j].msg_hdr.msg_iovlen = 1;
        }
        got = ::recvmmsg(fd, in.data(), kSendBatch, MSG_DONTWAIT, nullptr);
        const auto at = Clock::now();
        for (int j = 0; j < got; j++) {
          const auto& b = bufs[j];
          const size_t id = (size_t{b[0]} << 8) | b[1];
          if (in[j].msg_len < 12 || (b[2] & 0x80) == 0 || id >= cursor[0] || tookMs[id] != -1) continue;
          open--;
          // No error and an answer record, in time; else the name failed.
          const bool answer = (b[3] & 0x0f) == 0 && (b[6] | b[7]) != 0 && at - sentAt[id] <= within;
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - sentAt[id]).count();
          tookMs[id] = answer ? static_cast<int32_t>(ms) : -2;
        }
      }
    }
    (void)!::write(result, tookMs.data(), n * sizeof tookMs[0]);
  });
  const std::string got =
      child.Read(n * sizeof(int32_t), every * static_cast<int64_t>(n) + within + kind.timeout * kind.tries + 60s);
  std::vector<std::optional<base::Duration>> took(n);
  if (got.size() != n * sizeof(int32_t)) {
    ADD_FAILURE() << "the stubs' process did not report";
    return took;
  }
  for (size_t i = 0; i < n; i++) {
    int32_t ms;
    std::memcpy(&ms, got.data() + i * sizeof ms, sizeof ms);
    if (ms >= 0) took[i] = std::chrono::milliseconds(ms);
  }
  return took;
}

// A local program of uid that floods a server over UDP from one socket of
// its own on 127.0.0.1 until destroyed: `rate` queries a second, sent in
// batches, each for a new name under flood.test, padded to about `size`
// bytes (no padding when 0).
class FloodAs {
 public:
  FloodAs(uid_t uid, const netx::AddrPort& server, int rate, size_t size = 0)
      : to_(netx::ToSockAddr(server)),
        bufs_(kSendBatch, PaddedQuery("q00000000.flood.test", 0, size)),
        child_(uid, [this, rate](int, int in) { Run(rate, in); }) {}

 private:
  // Where the name's digits stand in the query: past the header and the
  // first label's length and its "q".
  static constexpr size_t kDigits = 12 + 1 + 1;

  void Run(int rate, int in) {
    using Clock = std::chrono::steady_clock;
    const int fd = ::socket(to_.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto start = Clock::now();
    uint64_t sent = 0;
    pollfd letGo{in, POLLIN, 0};
    // Until the test lets it go (or kills it).
    while (::poll(&letGo, 1, 5) == 0) {
      const auto due = static_cast<uint64_t>(std::chrono::duration<double>(Clock::now() - start).count() * rate);
      while (sent < due) {
        const int m = static_cast<int>(std::min<uint64_t>(kSendBatch, due - sent));
        for (int k = 0; k < m; k++) {
          std::string& q = bufs_[static_cast<size_t>(k)];
          uint64_t v = sent + static_cast<uint64_t>(k);
          q[0] = static_cast<char>(v >> 8);
          q[1] = static_cast<char>(v);
          for (size_t d = kDigits + 8; d-- > kDigits; v /= 10) q[d] = static_cast<char>('0' + v % 10);
          iov_[k] = {q.data(), q.size()};
          msgs_[k].msg_hdr = {};
          msgs_[k].msg_hdr.msg_iov = &iov_[k];
          msgs_[k].msg_hdr.msg_iovlen = 1;
          msgs_[k].msg_hdr.msg_name = to_.get();
          msgs_[k].msg_hdr.msg_namelen = to_.len;
        }
        const int k = ::sendmmsg(fd, msgs_.data(), static_cast<unsigned>(m), 0);
        if (k < 0 && errno == EINTR) continue;
        sent += static_cast<uint64_t>(k > 0 ? k : m);  // what cannot go is lost, as a datagram is
      }
      // Its SERVFAILs, unread.
      while (::recv(fd, drain_.data(), drain_.size(), MSG_DONTWAIT) > 0) {
      }
    }
  }

  netx::SockAddr to_;
  std::vector<std::string> bufs_;
  std::array<mmsghdr, kSendBatch> msgs_{};
  std::array<iovec, kSendBatch> iov_{};
  std::array<char, 4096> drain_{};
  AsUser child_;  // last: the child uses what is above
};

// Waits, up to about half a minute in rounds of 10 ms, until the running
// server's forwarder stats satisfy `done`.
bool AwaitStats(const Running& s, const std::function<bool(const Forwarder::Stats&)>& done) {
  for (int round = 0; round < 3000; round++) {
    if (done(s.srv->ForwardStats())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The forwards the upstream saw for names before answering them.
int ForwardsOf(FakeUpstream& up, const std::vector<std::string>& names) {
  int n = 0;
  for (const auto& name : names) n += up.Forwards(name);
  return n;
}

// A program floods names its upstream never answers, 5,000 a second from
// 127.0.0.1, while another program of the same user (the same client)
// asks 100 new names, one every 30 ms, as glibc's and musl's stubs ask,
// through an upstream that answers them after 2.5 s (and has answered
// before): at least 95 % are answered within 3.5 s, each name forwarded
// about once before its answer. At the server's own size the table holds
// the flood's forwards for their whole attempt. On a table the flood turns
// over every 2 s, a forward the stub asked for again outlives the
// flood's, which nobody asks for again: a stub that asks again after a
// second is still answered, while the flood's forwards give way all along
// (the table is full whatever the machine's load: it turns over in
// proportion to what the server takes in).
TEST(ServerForwardTest, ASameUsersNamesBesideALocalFlood) {
  struct Row {
    StubKind stub;
    bool small;  // a table of 2 s of the flood
  } rows[] = {{kGlibc, false}, {kMusl, false}, {kGlibc, true}};
  constexpr base::Duration kDelay = 2500ms;
  const int rate = Scaled(5000);
  for (const auto& r : rows) {
    const std::string what =
        fmt::format("{} stub beside {}/s of the same user, {} table", r.stub.name, rate, r.small ? "a small" : "the");
    SCOPED_TRACE(what);
    FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
    up.Silence("flood.test");
    up.Delay(kDelay);
    std::optional<ForwarderLimits> limits;
    if (r.small) {
      limits.emplace();
      limits->forwards = 2 * static_cast<size_t>(rate);
    }
    Running s("", "127.0.0.1:0", limits);
    s.srv->SetUpstream({up.Addr()});
    ASSERT_EQ(Answered(StubsAs(::geteuid(), s.Addr(), NewNames(1, "known"), {}, kGlibc, 10s), "before"), 1u);
    FloodAs flood(::geteuid(), s.Addr(), rate);
    ASSERT_TRUE(AwaitStats(s, [&](const Forwarder::Stats& st) {
      return r.small ? st.evicted > 0 : st.inFlight >= static_cast<size_t>(rate);
    })) << "the flood's forwards never filled";
    const uint64_t evicted = s.srv->ForwardStats().evicted;
    const auto names = NewNames(100, fmt::format("same{}{}r", r.stub.name, r.small ? "s" : "d"));
    const size_t n = Answered(StubsAs(::geteuid(), s.Addr(), names, 30ms, r.stub, kDelay + 1s * kSlowdown), what);
    const uint64_t gaveWay = s.srv->ForwardStats().evicted - evicted;
    const int forwards = ForwardsOf(up, names);
    std::cout << fmt::format("{}: {} forwards; forwards given way meanwhile {}\n", what, forwards, gaveWay);
    EXPECT_GE(n * 100, names.size() * 95);
    EXPECT_LE(forwards * 10, static_cast<int>(names.size()) * 11) << "the stub's forwards gave way";
    if (r.small) {
      EXPECT_GE(gaveWay, names.size()) << "the table was not full while the stub asked";
    }
  }
}

// A server first sees its upstream answer within 0.3 s; then the upstream
// answers after 2.5 s, and programs ask 1,000 new names a second for 10 s
// as glibc's stub asks (again each second, five tries): at least 99 % are
// answered within 3.5 s, and the upstream is asked about each name 1.1
// times at most: a stub's retry joins the forward in flight, and an answer
// slower than the ones the server has seen is not taken for a lost one.
TEST(ServerForwardTest, AThousandNewNamesASecondThroughAFarUpstreamAfterAFastOne) {
  FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
  up.Delay(300ms);
  Running s("");
  s.srv->SetUpstream({up.Addr()});
  const auto fast = NewNames(100, "fast");
  ASSERT_EQ(Answered(StubsAs(::geteuid(), s.Addr(), fast, 10ms, kGlibc, 10s), "through 300 ms"), fast.size());
  up.Delay(2500ms);
  const int before = up.UDPQueries();
  const int perSecond = Scaled(1000);
  const std::string what = fmt::format("{} new names a second through 2500 ms", perSecond);
  const auto names = NewNames(10 * perSecond, "thousand");
  const size_t n = Answered(
      StubsAs(::geteuid(), s.Addr(), names, base::Duration(1s) / perSecond, kGlibc, 2500ms + 1s * kSlowdown), what);
  const int queries = up.UDPQueries() - before;
  const auto st = s.srv->ForwardStats();
  std::cout << fmt::format("{}: {} upstream queries, {} sent again, {} joined\n", what, queries, st.resent, st.joined);
  EXPECT_GE(n * 100, names.size() * 99);
  EXPECT_LE(queries * 10, static_cast<int>(names.size()) * 11);
}

// A program floods queries padded to about 4 KB (an EDNS padding option)
// for names its upstream never answers, 1,000 a second, into a server
// whose byte bound holds about 2 s of them; a program of another user
// (nobody) asks 100 new names, one every 30 ms, as glibc's and musl's
// stubs ask, through an upstream that answers them after 1.5 or 2.5 s
// (and has answered before). The flood's bytes take its own client's
// place: from a third user or from the test's own, at least 99 % of the
// other user's names are answered within the upstream's time and a
// second, each forwarded about once before its answer (none of the
// program's forwards gave way). From the stub's own user the flood is its
// client too: a forward the stub asked for again outlives the flood's, so
// that at least 95 % are answered all the same. The bound is reached all
// along: the flood's forwards give way while the stub asks.
TEST(ServerForwardRootTest, PaddedQueriesTakeTheirOwnClientsPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs as other users";
  constexpr size_t kPadded = 4000;
  constexpr uid_t kThird = 12345;
  struct Row {
    uid_t flood;
    base::Duration delay;
    StubKind stub;
    size_t percent;  // of the stub's names answered at least
  } rows[] = {
      {kThird, 1500ms, kGlibc, 99},
      {kThird, 2500ms, kMusl, 99},
      {0, 2500ms, kGlibc, 99},
      {kNobody, 2500ms, kGlibc, 95},
  };
  const int rate = Scaled(1000);
  for (const auto& r : rows) {
    const std::string what = fmt::format("{} stub of uid {} beside {}/s padded of uid {}, upstream after {}",
                                         r.stub.name, kNobody, rate, r.flood, Ms(r.delay));
    SCOPED_TRACE(what);
    FakeUpstream up(FakeUpstream::kAnswer, "192.0.2.2");
    up.Silence("flood.test");
    up.Delay(r.delay);
    // About 2 s of the flood's forwards, each charged its query and a
    // kilobyte of its own.
    ForwarderLimits small;
    small.bytes = 2 * static_cast<size_t>(rate) * (kPadded + 1024);
    Running s("", "127.0.0.1:0", small);
    s.srv->SetUpstream({up.Addr()});
    ASSERT_EQ(Answered(StubsAs(kNobody, s.Addr(), NewNames(1, "known"), {}, kGlibc, 10s), "before"), 1u);
    FloodAs flood(r.flood, s.Addr(), rate, kPadded);
    ASSERT_TRUE(AwaitStats(s, [](const Forwarder::Stats& st) { return st.evicted > 0; }))
        << "the byte bound was never reached";
    const uint64_t evicted = s.srv->ForwardStats().evicted;
    const auto names = NewNames(100, fmt::format("padded{}u{}d{}r", r.stub.name, r.flood, r.delay.count()));
    const size_t n = Answered(StubsAs(kNobody, s.Addr(), names, 30ms, r.stub, r.delay + 1s * kSlowdown), what);
    const auto st = s.srv->ForwardStats();
    const int forwards = ForwardsOf(up, names);
    std::cout << fmt::format("{}: {} forwards; forwards given way meanwhile {}, bytes held {}\n", what, forwards,
                             st.evicted - evicted, st.bytes);
    EXPECT_GE(n * 100, names.size() * r.percent);
    EXPECT_LE(forwards * 10, static_cast<int>(names.size()) * 11) << "the stub's forwards gave way";
    EXPECT_GE(st.evicted - evicted, names.size()) << "the bound was not reached while the stub asked";
  }
}

// ---------------------------------------------------------------------------
// An exit node's forwarder serves the mesh only

// Three namespaces: the exit node, a peer that reaches its overlay address
// 100.64.0.1 through the tunnel device "ktun0", and a LAN host that reaches
// it through "klan0" with a route to the overlay range. A server bound to
// the tunnel device answers the peer, over UDP and TCP, and neither the
// LAN host nor the exit node's own programs; one bound to no device
// answers the LAN host too (the open resolver it would be).
TEST(ServerListenRootTest, ADeviceBoundServerTakesOnlyWhatCameThroughIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  const std::string tag = std::to_string(getpid() % 100000);
  const std::string exit = "mdx" + tag, peer = "mdp" + tag, lan = "mdl" + tag;
  std::vector<std::string> made;
  struct Cleanup {
    std::vector<std::string>& made;
    ~Cleanup() {
      for (const auto& ns : made) base::testutil::RunCmd({"ip", "netns", "del", ns});
    }
  } cleanup{made};
  for (const auto& ns : {exit, peer, lan}) {
    ASSERT_TRUE(base::testutil::RunCmd({"ip", "netns", "add", ns}).ok()) << ns;
    made.push_back(ns);
  }
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"ip", "-n", exit, "link", "set", "lo", "up"},
           {"ip", "-n", exit, "link", "add", "ktun0", "type", "veth", "peer", "name", "ktun0p", "netns", peer},
           {"ip", "-n", exit, "link", "add", "klan0", "type", "veth", "peer", "name", "klan0p", "netns", lan},
           {"ip", "-n", exit, "addr", "add", "100.64.0.1/24", "dev", "ktun0"},
           {"ip", "-n", exit, "addr", "add", "198.18.0.1/24", "dev", "klan0"},
           {"ip", "-n", exit, "link", "set", "ktun0", "up"},
           {"ip", "-n", exit, "link", "set", "klan0", "up"},
           {"ip", "-n", peer, "addr", "add", "100.64.0.2/24", "dev", "ktun0p"},
           {"ip", "-n", peer, "link", "set", "ktun0p", "up"},
           {"ip", "-n", lan, "addr", "add", "198.18.0.2/24", "dev", "klan0p"},
           {"ip", "-n", lan, "link", "set", "klan0p", "up"},
           {"ip", "-n", lan, "route", "add", "100.64.0.0/24", "via", "198.18.0.1"}}) {
    auto r = base::testutil::RunCmd(cmd);
    ASSERT_TRUE(r.ok()) << fmt::format("{}", fmt::join(cmd, " ")) << ": " << r.output;
  }
  // The liveness name needs no upstream: answered, or not, over UDP and TCP.
  auto answered = [](const std::string& ns, const std::string& addr, bool tcp) {
    bool ok = false;
    base::testutil::InNetns(ns, [&] {
      const auto server = netx::AddrPort::MustParse(addr);
      const std::string q = wire::Query(kLivenessName, LDNS_RR_TYPE_A);
      if (tcp) {
        auto c = base::Context::WithTimeout(base::Context::Background(), 2s).first;
        auto r = ExchangeTCP(c, server, Bytes(q), 2s);
        ok = r && Decode(*r).rcode == LDNS_RCODE_NOERROR;
      } else {
        auto r = ExchangeUDP(base::Context::Background(), server, Bytes(q), 2s);
        ok = r && Decode(*r).rcode == LDNS_RCODE_NOERROR;
      }
    });
    return ok;
  };
  auto bound = std::make_shared<LocalServer>("", "100.64.0.1:5353");
  bound->SetListenDevice("ktun0");
  auto open = std::make_shared<LocalServer>("", "100.64.0.1:5354");
  base::Status st1, st2;
  base::testutil::InNetns(exit, [&] {
    st1 = bound->Start(base::Context::Background());
    st2 = open->Start(base::Context::Background());
  });
  ASSERT_TRUE(st1) << st1.error().text();
  ASSERT_TRUE(st2) << st2.error().text();
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    EXPECT_TRUE(answered(peer, "100.64.0.1:5353", tcp)) << "the peer, through the tunnel";
    EXPECT_FALSE(answered(lan, "100.64.0.1:5353", tcp)) << "a LAN host";
    EXPECT_FALSE(answered(exit, "100.64.0.1:5353", tcp)) << "the exit node's own program";
    EXPECT_TRUE(answered(lan, "100.64.0.1:5354", tcp)) << "a LAN host, of a server bound to no device";
  }
  (void)bound->Stop();
  (void)open->Stop();
}

// ---------------------------------------------------------------------------
// Start and Stop

TEST(ServerStartTest, EphemeralPortTakenOnTCPGivesUpAfterFiveAttempts) {
  auto srv = New("", "127.0.0.1:0");
  std::vector<std::string> seen;
  std::vector<base::UniqueFd> squatters;
  // The probe takes the TCP side of each port the server got, so the
  // server's own TCP listen meets a real address-in-use.
  srv->SetBindProbe([&](const std::string& addr) -> base::Status {
    seen.push_back(addr);
    auto l = netx::ListenTCP(addr);
    if (!l) return base::Fail(l.error());
    squatters.push_back(std::move(*l));
    return base::Ok();
  });
  auto st = srv->Start(base::Context::Background());
  ASSERT_FALSE(st);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(st.error().text(),
            fmt::format("magicdns: listen tcp {0}: gave up after 5 ephemeral bind attempts for 127.0.0.1:0: "
                        "listen tcp {0}: bind: address already in use",
                        seen.back()));
  EXPECT_TRUE(base::IsErrno(st.error(), EADDRINUSE));
}

TEST(ServerStartTest, FixedPortTakenOnTCPFailsAtOnce) {
  // A free UDP port can still be taken for TCP by another process's
  // connection: try a few until its TCP side is this test's.
  std::string addr;
  base::UniqueFd tcp;
  for (int i = 0; i < 20 && !tcp; ++i) {
    auto probe = netx::ListenUDP("127.0.0.1:0");
    ASSERT_TRUE(probe);
    addr = netx::LocalAddr(probe->get())->String();
    probe->reset();
    if (auto l = netx::ListenTCP(addr)) tcp = std::move(*l);
  }
  ASSERT_TRUE(tcp);
  auto srv = New("", addr);
  int calls = 0;
  srv->SetBindProbe([&](const std::string&) -> base::Status {
    calls++;
    return base::Ok();
  });
  auto st = srv->Start(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().text(),
            fmt::format("magicdns: listen tcp {0}: listen tcp {0}: bind: address already in use", addr));
  // The UDP socket of the failed attempt was closed: the port is free again.
  EXPECT_TRUE(netx::ListenUDP(addr));
}

// Takes CAP_NET_ADMIN out of the calling thread's effective set
// (capabilities are per thread): the kernel then refuses SO_RCVBUFFORCE
// to what it opens.
bool DropNetAdmin() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  return syscall(SYS_capset, &hdr, data) == 0;
}

// The receive buffer of this process's UDP socket bound to ap; -1 when
// there is none.
int ReceiveBufferOf(const netx::AddrPort& ap) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    auto local = netx::LocalAddr(fd);
    if (!local || *local != ap) continue;
    int size = 0;
    len = sizeof size;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : -1;
  }
  return -1;
}

// The receive buffer a socket ends with, where the process may force it
// past the system's maximum and where it may not (a thread without
// CAP_NET_ADMIN): the size asked (the kernel reports twice the bytes
// asked), else the plain request capped at the maximum. Asked above the
// maximum, the two differ on any host; the server's own socket ends with
// its size where forcing is allowed.
TEST(ServerStartRootTest, ReceiveBufferIsForcedWhereAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  int rmemMax = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
  ASSERT_GT(rmemMax, 0);
  ASSERT_LT(rmemMax, (1 << 30) - (1 << 20)) << "no size above the maximum to ask";
  const int above = rmemMax + (1 << 20);
  struct Row {
    const char* process;
    bool mayForce;
    int mine;    // what a socket asking `above` ends with
    int server;  // what the server's socket ends with
  } rows[] = {
      {"with CAP_NET_ADMIN", true, 2 * above, 2 * kUDPReceiveBuffer},
      {"without CAP_NET_ADMIN", false, 2 * rmemMax, 2 * std::min(kUDPReceiveBuffer, rmemMax)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.process);
    int mine = -1, server = -1;
    std::string err;
    std::thread([&] {
      if (!r.mayForce && !DropNetAdmin()) {
        err = "capset failed";
        return;
      }
      auto fd = netx::ListenUDP("127.0.0.1:0");
      if (!fd) {
        err = fd.error().text();
        return;
      }
      SetReceiveBuffer(fd->get(), above);
      socklen_t len = sizeof mine;
      (void)::getsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &mine, &len);
      Running s("");
      server = ReceiveBufferOf(s.Addr());
    }).join();
    ASSERT_EQ(err, "");
    EXPECT_EQ(mine, r.mine);
    EXPECT_EQ(server, r.server);
  }
}

TEST(ServerStartTest, UDPListenFailure) {
  auto taken = netx::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::string addr = netx::LocalAddr(taken->get())->String();
  auto srv = New("", addr);
  auto st = srv->Start(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            fmt::format("magicdns: listen udp {0}: listen udp {0}: bind: address already in use", addr));
  EXPECT_EQ(srv->Addr(), addr);
}

TEST(ServerStartTest, StartStopStart) {
  auto srv = New("kavri.local", "127.0.0.1:0");
  srv->SetTable({{"box", Dev("10.168.0.9")}});
  EXPECT_TRUE(srv->Stop());  // not started: no error
  EXPECT_EQ(srv->Addr(), "127.0.0.1:0");
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(srv->Start(base::Context::Background()));
    auto again = srv->Start(base::Context::Background());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "magicdns: already started");
    auto ap = netx::AddrPort::MustParse(srv->Addr());
    EXPECT_NE(ap.port(), 0);
    auto r = ExchangeUDP(base::Context::Background(), ap, Bytes(wire::Query("box.kavri.local", LDNS_RR_TYPE_A)), 10s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(Decode(*r).records, std::vector<std::string>{"box.kavri.local. 60 A 10.168.0.9"});
    ASSERT_TRUE(srv->Stop());
    EXPECT_EQ(srv->Addr(), ap.String());  // the last bound address stays
    // Nothing listens any more.
    EXPECT_FALSE(netx::DialTCPAddr(base::Context::Background(), ap));
  }
}

// Stop closes the connections it served, leaving them in TIME_WAIT on the
// server's side; a start on the same fixed port still listens.
TEST(ServerStartTest, RestartOnAFixedPortAfterServedConnections) {
  // A free UDP port can still be taken for TCP by another process's
  // connection: try a few until the server's first start has both.
  std::string addr;
  std::shared_ptr<LocalServer> srv;
  for (int i = 0; i < 20 && !srv; ++i) {
    auto probe = netx::ListenUDP("127.0.0.1:0");
    ASSERT_TRUE(probe);
    addr = netx::LocalAddr(probe->get())->String();
    probe->reset();
    auto s = New("kavri.local", addr);
    s->SetTable({{"box", Dev("10.168.0.9")}});
    if (s->Start(base::Context::Background())) srv = s;
  }
  ASSERT_TRUE(srv);
  auto conn = netx::DialTCPAddr(base::Context::Background(), netx::AddrPort::MustParse(addr));
  ASSERT_TRUE(conn);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string q = QueryWithID("box.kavri.local", LDNS_RR_TYPE_A, 5);
  ASSERT_TRUE(WriteTCPMessage(base::Context::Background(), conn->get(), Bytes(q), deadline));
  ASSERT_TRUE(ReadTCPMessage(base::Context::Background(), conn->get(), deadline));
  ASSERT_TRUE(srv->Stop());  // the server closes first
  ASSERT_TRUE(netx::WaitFd(base::Context::Background(), conn->get(), POLLIN, deadline));
  conn->reset();
  auto st = srv->Start(base::Context::Background());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(srv->Addr(), addr);
  EXPECT_TRUE(srv->Stop());
}

}  // namespace
}  // namespace kavri::magicdns
