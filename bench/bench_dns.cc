// The local DNS server: the cost of one answer in process, and answers per
// second of a running server on loopback UDP, for zone and liveness names,
// for new names forwarded to a loopback upstream that answers at once, and
// for many clients whose names go to one upstream that answers after 50 ms;
// new names through far upstreams, alone and beside floods.
//
// The socket benchmarks keep a window of queries in flight from each client
// thread and count answers (items_per_second); when nothing arrives for
// 100 ms the window is counted in "lost" and sent again.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/fd.h"
#include "internal/magicdns/local_server.h"
#include "internal/magicdns/wire.h"
#include "internal/netx/socket.h"

namespace {

using namespace kavri;

constexpr int kWindow = 64;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::map<std::string, protocol::Device> Table(int n) {
  std::map<std::string, protocol::Device> t;
  for (int i = 0; i < n; i++) {
    protocol::Device d;
    d.VirtualIP = "10.168." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    t["host" + std::to_string(i)] = d;
  }
  return t;
}

// The UDP socket of an upstream on loopback, with room for a burst of
// queries; addr is set to its address.
base::UniqueFd UpstreamSocket(std::string& addr) {
  base::UniqueFd fd = std::move(*netx::ListenUDP("127.0.0.1:0"));
  addr = netx::LocalAddr(fd.get())->String();
  int buf = 4 << 20;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  return fd;
}

// An upstream that answers every query at once: the query itself with the
// response flag set (a reply with its ID and question). Queries that hold
// the wire bytes `silent` (a label with its length byte) get no answer, as
// from a dead server. Several threads each take a batch of queries in one
// recvmmsg and send the batch of replies in one sendmmsg, so that the
// upstream is never what limits the server's figure.
class EchoUpstream {
 public:
  static constexpr int kThreads = 4;
  static constexpr int kBatch = 64;

  explicit EchoUpstream(std::string silent = "") : silent_(std::move(silent)) {
    fd_ = UpstreamSocket(addr_);
    // A blocked read ends now and then to see whether the run is over.
    const timeval wait{0, 50000};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (int i = 0; i < kThreads; i++) threads_.emplace_back([this](const std::stop_token& st) { Serve(st); });
  }
  ~EchoUpstream() { threads_.clear(); }
  const std::string& Addr() const { return addr_; }

 private:
  void Serve(const std::stop_token& st) {
    std::vector<std::array<char, 2048>> bufs(kBatch);
    std::array<mmsghdr, kBatch> in{}, out{};
    std::array<iovec, kBatch> inIov{}, outIov{};
    std::array<netx::SockAddr, kBatch> from{};
    while (!st.stop_requested()) {
      for (int i = 0; i < kBatch; i++) {
        inIov[i] = {bufs[i].data(), bufs[i].size()};
        in[i].msg_hdr = {};
        in[i].msg_hdr.msg_iov = &inIov[i];
        in[i].msg_hdr.msg_iovlen = 1;
        in[i].msg_hdr.msg_name = from[i].get();
        in[i].msg_hdr.msg_namelen = sizeof from[i].storage;
      }
      const int n = ::recvmmsg(fd_.get(), in.data(), kBatch, MSG_WAITFORONE, nullptr);
      int m = 0;
      for (int i = 0; i < n; i++) {
        const std::string_view q(bufs[i].data(), in[i].msg_len);
        if (q.size() < 12 || (!silent_.empty() && q.find(silent_) != std::string_view::npos)) continue;
        bufs[i][2] = static_cast<char>(bufs[i][2] | 0x80);
        outIov[m] = {bufs[i].data(), q.size()};
        out[m].msg_hdr = {};
        out[m].msg_hdr.msg_iov = &outIov[m];
        out[m].msg_hdr.msg_iovlen = 1;
        out[m].msg_hdr.msg_name = from[i].get();
        out[m].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
        m++;
      }
      for (int sent = 0; sent < m;) {
        const int k = ::sendmmsg(fd_.get(), out.data() + sent, static_cast<unsigned>(m - sent), 0);
        sent += k > 0 ? k : 1;  // a reply that cannot go is lost like any datagram
      }
    }
  }
  const std::string silent_;
  base::UniqueFd fd_;
  std::string addr_;
  std::vector<std::jthread> threads_;
};

// One server for the whole run, with a table of 1000 devices and a default
// upstream that answers at once.
struct Fixture {
  EchoUpstream upstream;
  std::shared_ptr<magicdns::LocalServer> srv = magicdns::New("kavri.local", "127.0.0.1:0");
  netx::AddrPort addr;
  Fixture() {
    srv->SetTable(Table(1000));
    srv->SetUpstream({upstream.Addr()});
    if (auto st = srv->Start(base::Context::Background()); !st) abort();
    addr = netx::AddrPort::MustParse(srv->Addr());
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_HandleZone(benchmark::State& state) {
  auto srv = magicdns::New("kavri.local", "127.0.0.1:0");
  srv->SetTable(Table(1000));
  std::string q = magicdns::wire::Query("host517.kavri.local", LDNS_RR_TYPE_A);
  for (auto _ : state) benchmark::DoNotOptimize(srv->Handle(base::Context::Background(), Bytes(q)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleZone);

void BM_HandleLiveness(benchmark::State& state) {
  auto srv = magicdns::New("", "127.0.0.1:0");
  std::string q = magicdns::wire::Query("liveness.exitdns.invalid", LDNS_RR_TYPE_AAAA);
  for (auto _ : state) benchmark::DoNotOptimize(srv->Handle(base::Context::Background(), Bytes(q)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleLiveness);

// Each iteration takes the answers that have arrived (up to kWindow, in
// one recvmmsg) and sends as many new queries (in one sendmmsg), keeping
// kWindow queries in flight on this thread's socket; the client's own
// system calls stay small next to the server's work.
// With distinct, each query asks a name of its own (the digits of name
// replaced by a counter), so each is a forward of its own rather than one
// joined by the rest.
void Load(benchmark::State& state, const std::string& name, bool distinct = false) {
  const netx::AddrPort& to = Shared().addr;
  netx::SockAddr sa = netx::ToSockAddr(to);
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int rcv = 1 << 20;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  if (::connect(fd.get(), sa.get(), sa.len) != 0) {
    state.SkipWithError("connect to the DNS server failed");
    return;
  }
  std::string q = magicdns::wire::Query(name, LDNS_RR_TYPE_A);
  const size_t digits = q.find("00000000");
  std::vector<std::string> qs(kWindow, q);
  static std::atomic<uint64_t> counter{0};

  std::vector<std::array<char, 2048>> bufs(kWindow);
  std::vector<mmsghdr> in(kWindow), out(kWindow);
  std::vector<iovec> inIov(kWindow), outIov(kWindow);
  for (int i = 0; i < kWindow; i++) {
    inIov[i] = {bufs[i].data(), bufs[i].size()};
    in[i].msg_hdr.msg_iov = &inIov[i];
    in[i].msg_hdr.msg_iovlen = 1;
    outIov[i] = {qs[i].data(), qs[i].size()};
    out[i].msg_hdr.msg_iov = &outIov[i];
    out[i].msg_hdr.msg_iovlen = 1;
  }
  auto send = [&](int n) {
    if (distinct && digits != std::string::npos) {
      for (int i = 0; i < n; i++) {
        uint64_t c = counter.fetch_add(1, std::memory_order_relaxed);
        for (size_t d = 0; d < 8; d++, c /= 10) qs[i][digits + 7 - d] = static_cast<char>('0' + c % 10);
      }
    }
    for (int sent = 0; sent < n;) {
      int k = ::sendmmsg(fd.get(), out.data(), static_cast<unsigned>(n - sent), 0);
      if (k <= 0) break;
      sent += k;
    }
  };
  send(kWindow);
  int64_t answers = 0, lost = 0;
  for (auto _ : state) {
    pollfd p{fd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, 100) > 0 ? ::recvmmsg(fd.get(), in.data(), kWindow, MSG_DONTWAIT, nullptr) : 0;
    if (n <= 0) {  // nothing for 100 ms: count the window lost and refill it
      lost += kWindow;
      send(kWindow);
      continue;
    }
    answers += n;
    send(n);
  }
  // Drain what is still in flight, so the next benchmark starts clean.
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    (void)::recvmmsg(fd.get(), in.data(), kWindow, MSG_DONTWAIT, nullptr);
  }
  state.SetItemsProcessed(answers);
  state.counters["lost"] = benchmark::Counter(static_cast<double>(lost), benchmark::Counter::kAvgThreads);
}

void BM_UDPZone(benchmark::State& state) { Load(state, "host517.kavri.local"); }
void BM_UDPLiveness(benchmark::State& state) { Load(state, "liveness.exitdns.invalid"); }
void BM_UDPForwarded(benchmark::State& state) { Load(state, "q00000000.example.com", true); }

// An upstream that answers every query after a delay (kSlowAnswer unless
// given): one thread reads the queries, another sends each reply when it
// is due. Queries that hold the wire bytes `silent` get no answer.
constexpr auto kSlowAnswer = std::chrono::milliseconds(50);

class SlowUpstream {
 public:
  explicit SlowUpstream(base::Duration delay = kSlowAnswer, std::string silent = "")
      : delay_(delay), silent_(std::move(silent)) {
    fd_ = UpstreamSocket(addr_);
    threads_.emplace_back([this](const std::stop_token& st) { Read(st); });
    threads_.emplace_back([this](const std::stop_token& st) { Reply(st); });
  }
  ~SlowUpstream() {
    for (auto& t : threads_) t.request_stop();
    ready_.notify_all();
    threads_.clear();
  }
  const std::string& Addr() const { return addr_; }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::string reply;
    netx::SockAddr to;
  };
  void Read(const std::stop_token& st) {
    char buf[2048];
    while (!st.stop_requested()) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      Due d;
      d.to.len = sizeof d.to.storage;
      ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, MSG_DONTWAIT, d.to.get(), &d.to.len);
      if (n < 12) continue;
      if (!silent_.empty() && std::string_view(buf, static_cast<size_t>(n)).find(silent_) != std::string_view::npos) {
        continue;
      }
      buf[2] = static_cast<char>(buf[2] | 0x80);
      d.reply.assign(buf, static_cast<size_t>(n));
      d.at = std::chrono::steady_clock::now() + delay_;
      {
        std::lock_guard lk(mu_);
        due_.push_back(std::move(d));
      }
      ready_.notify_one();
    }
  }
  void Reply(const std::stop_token& st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (due_.empty()) {
        ready_.wait_for(lk, std::chrono::milliseconds(50));
        continue;
      }
      if (std::chrono::steady_clock::now() < due_.front().at) {
        ready_.wait_until(lk, due_.front().at);
        continue;
      }
      Due d = std::move(due_.front());
      due_.pop_front();
      lk.unlock();
      ::sendto(fd_.get(), d.reply.data(), d.reply.size(), 0, d.to.get(), d.to.len);
      lk.lock();
    }
  }
  const base::Duration delay_;
  const std::string silent_;
  base::UniqueFd fd_;
  std::string addr_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Due> due_;  // guarded by mu_; in the order they are due
  std::vector<std::jthread> threads_;
};

// kSlowClients clients, each on its own loopback address and counted as a
// peer of its own (as an exit node's peers are), keep kSlowWindow queries each in flight to a server
// whose one default upstream answers after 50 ms; each query asks a new
// name in the client's own zone. A client that gets nothing for 500 ms
// counts its window lost and sends it again.
constexpr int kSlowClients = 64;
constexpr int kSlowWindow = 4;

void BM_UDPSlowUpstreamManyClients(benchmark::State& state) {
  static SlowUpstream* upstream = new SlowUpstream();
  auto srv = magicdns::New("", "127.0.0.1:0");
  srv->SetUpstream({upstream->Addr()});
  magicdns::ClientGroups peers;
  for (int c = 0; c < kSlowClients; c++) {
    peers.emplace_back(netx::Prefix::MustParse(fmt::format("127.0.1.{}/32", c + 1)), fmt::format("peer-{}", c));
  }
  srv->SetClientGroups(peers);
  if (auto st = srv->Start(base::Context::Background()); !st) {
    state.SkipWithError("the DNS server did not start");
    return;
  }
  const netx::SockAddr to = netx::ToSockAddr(netx::AddrPort::MustParse(srv->Addr()));
  std::vector<base::UniqueFd> clients;
  std::vector<pollfd> fds;
  for (int c = 0; c < kSlowClients; c++) {
    auto fd = netx::ListenUDP(fmt::format("127.0.1.{}:0", c + 1));
    if (!fd || ::connect(fd->get(), to.get(), to.len) != 0) {
      state.SkipWithError("a client socket failed");
      return;
    }
    fds.push_back({fd->get(), POLLIN, 0});
    clients.push_back(std::move(*fd));
  }
  std::vector<int64_t> next(kSlowClients);
  std::vector<std::chrono::steady_clock::time_point> last(kSlowClients, std::chrono::steady_clock::now());
  auto send = [&](int c) {
    std::string q = magicdns::wire::Query(fmt::format("q{}.client{}.example", next[c]++, c), LDNS_RR_TYPE_A);
    (void)::send(clients[c].get(), q.data(), q.size(), MSG_DONTWAIT);
  };
  for (int c = 0; c < kSlowClients; c++) {
    for (int i = 0; i < kSlowWindow; i++) send(c);
  }
  int64_t answers = 0, lost = 0;
  char buf[2048];
  for (auto _ : state) {
    if (::poll(fds.data(), fds.size(), 100) < 0) break;
    const auto now = std::chrono::steady_clock::now();
    for (int c = 0; c < kSlowClients; c++) {
      if (fds[c].revents & POLLIN) {
        while (::recv(clients[c].get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
          answers++;
          last[c] = now;
          send(c);
        }
      } else if (now - last[c] > std::chrono::milliseconds(500)) {
        lost += kSlowWindow;
        last[c] = now;
        for (int i = 0; i < kSlowWindow; i++) send(c);
      }
    }
  }
  (void)srv->Stop();
  state.SetItemsProcessed(answers);
  state.counters["lost"] = static_cast<double>(lost);
}

// One local program asks `rate` names a second, each in a new zone under
// ".example", which the upstream never answers; another local program,
// from the same address, keeps kOrdinaryWindow queries in flight for names
// in three zones that the upstream answers at once: a few names asked
// again and again (fresh: each query a name never asked before, in zones
// first asked during the flood). Counts the other program's answers; a
// window that gets nothing for 500 ms is counted in "lost" and sent again.
constexpr int kInventedRate = 200;
constexpr int kOrdinaryWindow = 4;

void InventedZonesBeside(benchmark::State& state, int rate, bool fresh) {
  static EchoUpstream* upstream = new EchoUpstream(std::string("\x07") + "example");
  auto srv = magicdns::New("", "127.0.0.1:0");
  srv->SetUpstream({upstream->Addr()});
  if (auto st = srv->Start(base::Context::Background()); !st) {
    state.SkipWithError("the DNS server did not start");
    return;
  }
  const netx::SockAddr to = netx::ToSockAddr(netx::AddrPort::MustParse(srv->Addr()));
  auto dial = [&]() -> base::UniqueFd {
    auto fd = netx::ListenUDP("127.0.0.1:0");
    if (!fd || ::connect(fd->get(), to.get(), to.len) != 0) return {};
    return std::move(*fd);
  };
  base::UniqueFd ordinary = dial(), invented = dial();
  if (!ordinary || !invented) {
    state.SkipWithError("a client socket failed");
    return;
  }
  std::jthread flood([&](const std::stop_token& st) {
    int64_t n = 0;
    auto next = std::chrono::steady_clock::now();
    while (!st.stop_requested()) {
      for (int i = 0; i < rate / 20; i++, n++) {
        std::string q = magicdns::wire::Query(fmt::format("q{0}.z{0}.example", n), LDNS_RR_TYPE_A);
        (void)::send(invented.get(), q.data(), q.size(), MSG_DONTWAIT);
      }
      char buf[2048];
      while (::recv(invented.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      next += std::chrono::milliseconds(50);
      std::this_thread::sleep_until(next);
    }
  });
  static constexpr std::array<const char*, 3> kZones = {"aaa.test", "mmm.test", "zzz.test"};
  // Fresh zones for each run, first asked once the flood is under way.
  static int run = 0;
  run++;
  std::this_thread::sleep_for(std::chrono::seconds(fresh ? 1 : 0));
  int64_t next = 0;
  auto send = [&] {
    const std::string name = fresh ? fmt::format("www{}.r{}{}", next, run, kZones[next % 3])
                                   : fmt::format("www{}.{}", next % 5, kZones[next % 3]);
    std::string q = magicdns::wire::Query(name, LDNS_RR_TYPE_A);
    next++;
    (void)::send(ordinary.get(), q.data(), q.size(), MSG_DONTWAIT);
  };
  for (int i = 0; i < kOrdinaryWindow; i++) send();
  int64_t answers = 0, lost = 0;
  auto last = std::chrono::steady_clock::now();
  char buf[2048];
  for (auto _ : state) {
    pollfd p{ordinary.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (p.revents & POLLIN) {
      while (::recv(ordinary.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
        answers++;
        last = now;
        send();
      }
    } else if (now - last > std::chrono::milliseconds(500)) {
      lost += kOrdinaryWindow;
      last = now;
      for (int i = 0; i < kOrdinaryWindow; i++) send();
    }
  }
  flood.request_stop();
  flood.join();
  (void)srv->Stop();
  state.SetItemsProcessed(answers);
  state.counters["lost"] = static_cast<double>(lost);
}

void BM_UDPInventedZonesBesideOrdinaryNames(benchmark::State& state) {
  InventedZonesBeside(state, kInventedRate, false);
}
// The other program's names are new, in zones first asked during the
// flood; the argument is the flood's rate, queries a second.
void BM_UDPInventedZonesBesideNewNames(benchmark::State& state) {
  InventedZonesBeside(state, static_cast<int>(state.range(0)), true);
}

// One local program asks new names (the third argument, a second; each in a zone
// of its own, as a busy host's page loads and mail do) through an upstream
// that answers every name after the second argument (milliseconds), as a
// resolver far away answers names it has not cached; a stub's retries are
// left out: an unanswered name is simply lost. Beside it (the first
// argument, queries a second; 0 for none) the same program floods
// invented names under ".evil", which the upstream never answers. Counts
// the new names answered a second, and in "lost" those still unanswered
// 5 s after they were asked.

void BM_UDPNewNamesFarUpstream(benchmark::State& state) {
  // One upstream for each delay, for the whole run.
  static std::map<int64_t, SlowUpstream*> upstreams;
  SlowUpstream*& upstream = upstreams[state.range(1)];
  if (!upstream) {
    upstream = new SlowUpstream(std::chrono::milliseconds(state.range(1)), std::string("\x04") + "evil");
  }
  const int flood = static_cast<int>(state.range(0));
  const int64_t rate = state.range(2);
  auto srv = magicdns::New("", "127.0.0.1:0");
  srv->SetUpstream({upstream->Addr()});
  if (auto st = srv->Start(base::Context::Background()); !st) {
    state.SkipWithError("the DNS server did not start");
    return;
  }
  const netx::SockAddr to = netx::ToSockAddr(netx::AddrPort::MustParse(srv->Addr()));
  auto dial = [&]() -> base::UniqueFd {
    auto fd = netx::ListenUDP("127.0.0.1:0");
    if (!fd || ::connect(fd->get(), to.get(), to.len) != 0) return {};
    return std::move(*fd);
  };
  base::UniqueFd asker = dial(), invented = dial();
  if (!asker || !invented) {
    state.SkipWithError("a client socket failed");
    return;
  }
  static int run = 0;
  run++;
  std::jthread flooder([&](const std::stop_token& st) {
    if (flood == 0) return;
    int64_t n = 0;
    auto next = std::chrono::steady_clock::now();
    while (!st.stop_requested()) {
      for (int i = 0; i < flood / 20; i++, n++) {
        std::string q = magicdns::wire::Query(fmt::format("q{}.z{}.r{}.evil", n, n % 256, run), LDNS_RR_TYPE_A);
        (void)::send(invented.get(), q.data(), q.size(), MSG_DONTWAIT);
      }
      char buf[2048];
      while (::recv(invented.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      next += std::chrono::milliseconds(50);
      std::this_thread::sleep_until(next);
    }
  });
  if (flood > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  // Each name's ID is its number, modulo 65536: a window of 5 s at 200/s
  // never wraps.
  std::vector<std::chrono::steady_clock::time_point> asked;
  std::vector<bool> answered;
  const auto start = std::chrono::steady_clock::now();
  auto nextAsk = start;
  int64_t answers = 0;
  char buf[2048];
  for (auto _ : state) {
    const auto now = std::chrono::steady_clock::now();
    while (nextAsk <= now) {
      const auto id = static_cast<uint16_t>(asked.size());
      std::string q = magicdns::wire::Query(fmt::format("www.n{}.r{}.s4.test", asked.size(), run), LDNS_RR_TYPE_A);
      q[0] = static_cast<char>(id >> 8);
      q[1] = static_cast<char>(id);
      (void)::send(asker.get(), q.data(), q.size(), MSG_DONTWAIT);
      asked.push_back(nextAsk);
      answered.push_back(false);
      nextAsk += std::chrono::microseconds(1'000'000 / rate);
    }
    pollfd p{asker.get(), POLLIN, 0};
    (void)::poll(&p, 1, 5);
    ssize_t n = 0;
    while ((n = ::recv(asker.get(), buf, sizeof buf, MSG_DONTWAIT)) >= 12) {
      const uint16_t id = static_cast<uint16_t>((static_cast<uint8_t>(buf[0]) << 8) | static_cast<uint8_t>(buf[1]));
      // The latest name with this ID.
      size_t i = id;
      while (i + 65536 < asked.size()) i += 65536;
      if (i < asked.size() && !answered[i]) {
        answered[i] = true;
        answers++;
      }
    }
  }
  const auto end = std::chrono::steady_clock::now();
  int64_t lost = 0;
  for (size_t i = 0; i < asked.size(); i++) {
    if (!answered[i] && end - asked[i] > std::chrono::seconds(5)) lost++;
  }
  flooder.request_stop();
  flooder.join();
  (void)srv->Stop();
  state.SetItemsProcessed(answers);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["asked"] = static_cast<double>(asked.size());
}

BENCHMARK(BM_UDPZone)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_UDPLiveness)->Threads(4)->UseRealTime();
BENCHMARK(BM_UDPForwarded)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_UDPSlowUpstreamManyClients)->UseRealTime()->MinTime(5);
BENCHMARK(BM_UDPInventedZonesBesideOrdinaryNames)->UseRealTime()->MinTime(10);
BENCHMARK(BM_UDPInventedZonesBesideNewNames)->Arg(50)->Arg(300)->Arg(1000)->UseRealTime()->MinTime(10);
BENCHMARK(BM_UDPNewNamesFarUpstream)
    ->Args({0, 400, 200})
    ->Args({300, 400, 200})
    ->Args({0, 600, 200})
    ->Args({300, 600, 200})
    ->Args({0, 1500, 200})
    ->Args({300, 1500, 200})
    ->Args({0, 2500, 200})
    ->Args({300, 2500, 200})
    ->Args({0, 2500, 1000})
    ->UseRealTime()
    ->MinTime(15);

}  // namespace

BENCHMARK_MAIN();
