/*
 * Builds a small network out of Linux network namespaces on one machine, runs real agent processes
 * in it, and gives tests the calls to drive and observe them. Start must come first: it makes the
 * work directory, the bridge namespace and the coordination, relay and STUN servers, which live in
 * the test's own process. The AddHost calls then attach namespaces, Launch or StartAgent runs an
 * agent in one, and Join and Up bring it into the account and record its overlay address. Helpers
 * that run a command go through Exec, and progress is judged by polling logs and command output
 * with Eventually. Setup steps report by fatal test failures, so callers must check for those, and
 * the destructor takes down whatever was built.
 */
#include "tests/e2e/mesh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/netns_testutil.h"
#include "internal/netx/addr.h"

namespace kavri::e2e {

namespace fs = std::filesystem;
using base::testutil::RunCmd;
using ::testing::Test;

namespace {

// A file that is missing or cannot be opened reads as an empty string, so Log and WaitServing can
// use this before an agent has written anything.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A hard link where the build and /tmp share a file system, a copy
// otherwise: the agent's self-check wants the tool beside its own file.
void Install(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  // The copy sets ec anew, so the assertion below judges the last attempt only. Without an
  // overwrite option the copy also fails when the target already exists.
  if (ec) fs::copy_file(from, to, ec);
  ASSERT_FALSE(ec) << from << " -> " << to << ": " << ec.message();
}

// The assertion leaves only this function. A caller that must stop as well wraps the call in
// ASSERT_NO_FATAL_FAILURE, as the setup steps here do.
void Must(const std::vector<std::string>& argv) {
  auto r = RunCmd(argv);
  std::string line;
  for (const auto& a : argv) line += a + " ";
  ASSERT_TRUE(r.ok()) << line << ": " << r.err.text() << "\n" << r.output;
}

// Waits until dev in ns holds its IPv6 link-local address for good: the
// kernel adds the address and its local route some time after the link
// comes up, which would otherwise land between two snapshots of a test.
void LinkLocalSettled(const std::string& ns, const std::string& dev) {
  // Looks in the kernel's local routing table rather than at the address list, because the local
  // route is the later sign that the address is in use.
  auto local = [&] { return RunCmd({"ip", "-n", ns, "-6", "route", "show", "table", "local", "dev", dev}).output; };
  ASSERT_TRUE(Eventually([&] { return local().find("local fe80::") != std::string::npos; }, 30s))
      << ns << " " << dev << ": no link-local address\n"
      << RunCmd({"ip", "-n", ns, "-6", "addr", "show", "dev", dev}).output;
}

// Waits up to limit for pid to end; SIGKILL after that. Reaped either way.
void Reap(pid_t pid, base::Duration limit) {
  // The child is polled every 20 ms until the deadline. After SIGKILL the wait may block, since
  // the process can no longer refuse to end; collecting it there leaves no zombie behind.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!base::ReapDetached(pid)) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Moves the calling thread into the namespace.
bool EnterNs(const std::string& ns) {
  // setns with CLONE_NEWNET moves one thread, not the process, and nothing here moves it back.
  // Call it on a thread that ends afterwards, as Transfer does. The descriptor is needed only for
  // the switch itself.
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// A running SHA-256 over data fed in pieces, so Transfer need not hold the whole stream in memory.
// Hex finalises the context, so it is called once, after the last Add.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Add(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string out;
    for (unsigned i = 0; i < n; i++) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Limits each blocking call on the socket, not the transfer as a whole. A call that runs out of
// time returns an error, which Transfer handles like any other failure, so a dead tunnel cannot
// hang the test.
void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Sends random bytes over TCP to the other host's overlay address and returns the digests computed
// at the two ends, sender first. An end that failed leaves its digest empty and the first reason
// goes to *why, which must point to a string that is empty on entry. Two failed ends give two
// equal empty strings, so a caller has to check for emptiness as well as equality.
std::pair<std::string, std::string> Mesh::Transfer(const Host& from, const Host& to, size_t bytes, std::string* why) {
  constexpr uint16_t kPort = 5001;
  std::string sent, received;
  std::mutex mu;
  auto fail = [&](const std::string& what) {
    // Both threads can fail, often one because of the other; the lock and the emptiness test keep
    // the first reason.
    std::lock_guard lk(mu);
    if (why->empty()) *why = what + ": " + base::Error::FromErrno(errno).text();
  };
  // Holds the sender back until the port is listening, as an earlier connect would be refused.
  // Each way out of the receiver's setup sets a value, because get() below would otherwise wait
  // forever.
  std::promise<int> listening;
  std::jthread receiver([&] {
    int lfd = -1;
    if (EnterNs(to.ns)) lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) {
      fail("listen socket");
      listening.set_value(-1);
      return;
    }
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 1) != 0) {
      fail("bind");
      close(lfd);
      listening.set_value(-1);
      return;
    }
    listening.set_value(0);
    pollfd p{lfd, POLLIN, 0};
    // The 60 s limit lets the receiver end even when the sender failed before connecting; a plain
    // accept would block the join at the bottom.
    int fd = poll(&p, 1, 60000) == 1 ? accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(lfd);
    if (fd < 0) return fail("accept");
    SetTimeouts(fd, 30);
    Sha256 sum;
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      // Zero means the other end closed its side, which also happens when the sender gave up
      // halfway. The digest then covers partial data, but the sender's is empty, so the two still
      // differ.
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        close(fd);
        return fail("receive");
      }
      sum.Add(buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    received = sum.Hex();
  });
  // On this early return the receiver's destructor joins it before the strings and the mutex it
  // refers to are destroyed, as they are declared ahead of it.
  if (listening.get_future().get() != 0) return {"", ""};
  std::jthread sender([&] {
    int fd = -1;
    if (EnterNs(from.ns)) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    SetTimeouts(fd, 30);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    inet_pton(AF_INET, to.overlay.c_str(), &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return fail("connect");
    }
    // Seeded with the process id, so transfers within one process send the same byte stream, while
    // the content stays too random to compress.
    std::mt19937_64 rng(static_cast<uint64_t>(getpid()));
    std::vector<uint64_t> buf((1 << 16) / sizeof(uint64_t));
    Sha256 sum;
    for (size_t left = bytes; left > 0;) {
      for (auto& w : buf) w = rng();
      // The buffer holds 8,192 words of 8 bytes, or 65,536 bytes. For 100,000 bytes the first
      // round sends 65,536 and the second the remaining 34,464.
      const size_t n = std::min(left, buf.size() * sizeof(uint64_t));
      sum.Add(buf.data(), n);
      // A write may take only part of the block, so this goes on from the offset reached until all
      // n bytes are handed over.
      for (size_t off = 0; off < n;) {
        ssize_t w = write(fd, reinterpret_cast<const char*>(buf.data()) + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          close(fd);
          return fail("send");
        }
        off += static_cast<size_t>(w);
      }
      left -= n;
    }
    // Ends the stream after the data already queued, so the receiver reads everything and then
    // sees end of file.
    shutdown(fd, SHUT_WR);
    close(fd);
    sent = sum.Hex();
  });
  // The digests are written without the lock, so they may be read only after both threads have
  // been joined.
  sender.join();
  receiver.join();
  return {sent, received};
}

void Mark(const std::string& what) {
  // Set on the first call, so times count from the first mark and not from the start of the
  // process.
  static auto start = std::chrono::steady_clock::now();
  fprintf(stderr, "[e2e %6.2fs] %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          what.c_str());
}

// Reads memory, thread count and CPU time from /proc. If the process is gone the files do not open
// and the fields keep their initial values.
ProcessUse UseOf(pid_t pid) {
  ProcessUse u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The number follows the six characters of the label; stol skips the blanks before it and
    // stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) u.rssKB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, which may itself contain blanks or
  // parentheses, so splitting starts after the last closing one.
  if (all.rfind(')') == std::string::npos) return u;
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // With the process id and name cut off, f[0] is field 3 of the line, the state. Field n is
  // therefore f[n - 3], which puts fields 14 and 15 at f[11] and f[12]. The sum is in clock ticks.
  if (f.size() > 12) u.ticks = std::stol(f[11]) + std::stol(f[12]);  // utime, stime
  return u;
}

// Tests the condition at once and then 200 ms after each failed try. A condition that is itself
// slow is not interrupted, so the whole wait can run past the limit by the length of a call. The
// condition may run many times and has to tolerate that.
bool Eventually(const std::function<bool()>& cond, base::Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  // One last try after the deadline, so something that became true during the final sleep still
  // counts, and a limit of zero still tests once.
  return cond();
}

Mesh::Mesh() {
  // Tells the meshes of one process apart: in process 1234567 the first two get the ids 12345670
  // and 12345671.
  static int counter = 0;
  // The whole process id (up to 7 digits): scenarios of other processes
  // run beside this one, and a link's name ("ke" + id + "nX", 15 bytes at
  // most) still holds it.
  id_ = std::to_string(getpid()) + std::to_string(counter++);
}

Mesh::~Mesh() {
  Mark("teardown");
  // All agents get the signal before any is waited for, so they shut down side by side instead of
  // one after another.
  for (auto& h : hosts)
    if (h->pid > 0) kill(h->pid, SIGTERM);
  for (auto& h : hosts) {
    if (h->pid > 0) Reap(h->pid, 10s);
    h->pid = -1;
  }
  // The servers go after the agents, which can then still reach them while shutting down. The
  // pointers are null when Start failed early, and coord also after StopCoord.
  if (coord) coord->Close();
  coord.reset();
  if (relay) relay->Close();
  relay.reset();
  stun.reset();
  // Newest first, so the bridge namespace, which Start makes before any host, goes last. Virtual
  // links vanish with the namespace that holds them and need no removal of their own.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) RunCmd({"ip", "netns", "del", *it});
  // Setting KAVRI_E2E_KEEP to anything, even an empty value, keeps the directory with its logs and
  // state files.
  if (!dir_.empty() && !getenv("KAVRI_E2E_KEEP")) fs::remove_all(dir_);
  Mark("torn down");
}

void Mesh::madeNs(const std::string& ns) {
  ASSERT_NO_FATAL_FAILURE(Must({"ip", "netns", "add", ns}));
  // Recorded as soon as it exists, so the destructor deletes it even if one of the next steps
  // fails.
  namespaces_.push_back(ns);
  // No duplicate-address detection on the namespace's links: the link-local
  // address is final as soon as it appears.
  ASSERT_NO_FATAL_FAILURE(Must({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0",
                                "net.ipv6.conf.default.accept_dad=0"}));
  // The loopback link of a new namespace starts out down.
  ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns, "link", "set", "lo", "up"}));
}

// Builds everything the hosts depend on: the directory, binaries, bridge, servers and account.
// AddHost uses the directory, the bridge namespace and the IPv6 setting from here, so it has to
// come later. A failing step returns early and leaves the cleanup to the destructor.
void Mesh::Start(const MeshOptions& options) {
  std::string tmpl = "/tmp/ke" + id_ + ".XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl itself holds the final path afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  // mkdtemp gives access to the owner alone. The added execute bits let other users pass through
  // to a path they know, without listing the directory.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  binDir_ = dir_ + "/bin";
  fs::create_directories(binDir_);
  // KAVRI_E2E_AGENT names another agent binary to run (a load run comparing
  // two builds); the built one otherwise.
  const char* agent = getenv("KAVRI_E2E_AGENT");
  ASSERT_NO_FATAL_FAILURE(Install(agent && *agent ? agent : KAVRI_AGENT_BINARY, binDir_ + "/kavri-agent"));
  ASSERT_NO_FATAL_FAILURE(Install(KAVRI_CLI_BINARY, binDir_ + "/kavri"));

  inet_ = name("i");
  ASSERT_NO_FATAL_FAILURE(madeNs(inet_));
  // The bridge acts as the switch between the hosts: AddHost plugs one end of each host's link
  // into it, and the servers listen on its address.
  ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", inet_, "link", "add", "br0", "type", "bridge"}));
  ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", inet_, "addr", "add", std::string(kServicesAddr) + "/24", "dev", "br0"}));
  ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", inet_, "link", "set", "br0", "up"}));
  ipv6_ = options.ipv6;
  if (ipv6_) {
    ASSERT_NO_FATAL_FAILURE(
        Must({"ip", "-n", inet_, "addr", "add", std::string(kServicesAddr6) + "/64", "dev", "br0", "nodad"}));
  }

  devserver::Options opts;
  // Port 0 lets the kernel pick a free port; the real one is read back once the server runs.
  opts.listen = std::string(kServicesAddr) + ":0";
  longPoll_ = options.longPoll;
  opts.longPoll = longPoll_;
  opts.releaseDir = options.releaseDir;
  opts.adminToken = kAdminToken;
  if (options.tls) {
    auto ca = devserver::CertAuthority::New("kavri e2e CA");
    ASSERT_TRUE(ca.has_value()) << ca.error().text();
    // Issued for the bare address, since the clients connect by address and not by a host name.
    auto cert = ca->IssueServer({kServicesAddr});
    ASSERT_TRUE(cert.has_value()) << cert.error().text();
    opts.tls = httpx::ServerTlsConfig{cert->certPEM, cert->keyPEM, "", httpx::ServerTlsConfig::ClientAuth::kNone};
    // The written certificate is what makes curl() accept the server; without TLS caFile_ stays
    // empty and curl() adds no option for it.
    caFile_ = dir_ + "/coord-ca.pem";
    std::ofstream(caFile_) << ca->CertPEM();
  }
  // A socket belongs to the namespace it was created in, so the servers must be started inside the
  // bridge namespace even though they run in this process.
  base::testutil::InNetns(inet_, [&] {
    auto s = devserver::Server::Start(store, opts);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    coord = std::move(*s);
    devserver::RelayOptions ro;
    ro.listen = std::string(kServicesAddr) + ":0";
    ro.regionID = "e2e";
    if (ipv6_) ro.secondListen = "[" + std::string(kServicesAddr6) + "]:0";
    auto r = devserver::Relay::Start(ro);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    relay = std::move(*r);
    auto st = stun::TestResponder::Start(std::string(kServicesAddr) + ":0");
    ASSERT_TRUE(st.has_value()) << st.error().text();
    stun = std::move(*st);
  });
  // The assertions in the lambda leave only the lambda, so this check stops Start when one of the
  // servers is absent.
  ASSERT_TRUE(coord && relay && stun);
  coordURL_ = coord->URL();
  // Holds the port actually chosen, so that RestartCoord can come back at the address the agents
  // were given on their command line.
  coordListen_ = std::string(kServicesAddr) + ":" + std::to_string(coord->Port());
  relayAddr_ = relay->Addr();
  protocol::DerpRegion region;
  region.RegionID = "e2e";
  region.RegionName = "e2e";
  region.Hostname = kServicesAddr;
  region.Port = relay->Port();
  if (ipv6_) {
    auto second = netx::AddrPort::Parse(relay->SecondAddr());
    ASSERT_TRUE(second.has_value()) << relay->SecondAddr();
    region.DialHost = kServicesAddr6;
    region.DialPort = second->port();
  }
  store->SetRegions({region});
  ASSERT_TRUE(store->Register(kEmail, kPassword).has_value());
}

// Adds a host to the bridge without starting its agent. The reference stays valid as more hosts
// are added, because the vector holds pointers and only those move. A failed step still returns
// the host, so callers check HasFatalFailure afterwards.
Host& Mesh::AddHost(char letter, std::vector<std::string> flags) {
  auto h = std::make_unique<Host>();
  h->letter = letter;
  h->hostname = std::string("host-") + letter;
  h->ns = name(std::string("h") + letter);
  h->underlay = "100.64.0." + std::to_string(10 + (letter - 'a'));
  h->dir = dir_ + "/" + letter;
  h->sock = h->dir + "/run/agent.sock";
  h->stateFile = h->dir + "/state/state.json";
  h->log = h->dir + "/logs/agent.log";
  h->out = h->dir + "/out.log";
  h->flags = std::move(flags);
  fs::create_directories(h->dir);
  Host& ref = *h;
  hosts.push_back(std::move(h));

  // Fatal assertions need a function returning void, hence the lambda inside one that returns a
  // reference.
  [&] {
    ASSERT_NO_FATAL_FAILURE(madeNs(ref.ns));
    const std::string port = name(std::string("n") + letter);
    // Both ends are created directly in their namespaces, so no link appears in the machine's own
    // one and each host can call its end eth0.
    ASSERT_NO_FATAL_FAILURE(
        Must({"ip", "link", "add", port, "netns", inet_, "type", "veth", "peer", "name", "eth0", "netns", ref.ns}));
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", inet_, "link", "set", port, "master", "br0", "up"}));
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ref.ns, "addr", "add", ref.underlay + "/24", "dev", "eth0"}));
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ref.ns, "link", "set", "eth0", "up"}));
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ref.ns, "route", "add", "default", "via", kServicesAddr}));
    if (ipv6_) {
      ref.underlay6 = "fd64::" + std::to_string(10 + (letter - 'a'));
      ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ref.ns, "addr", "add", ref.underlay6 + "/64", "dev", "eth0", "nodad"}));
      ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ref.ns, "-6", "route", "add", "default", "via", kServicesAddr6}));
    }
    ASSERT_NO_FATAL_FAILURE(LinkLocalSettled(ref.ns, "eth0"));
  }();
  return ref;
}

// Hangs a further namespace off the host by a link of its own and returns its name, even if a step
// failed. The host takes address 1 of the prefix and is the new namespace's default gateway; the
// namespace takes address 2.
std::string Mesh::AddNetworkBehind(Host& h, const std::string& prefix24, const std::string& tag) {
  const std::string base = prefix24.substr(0, prefix24.rfind('.') + 1);
  std::string ns = name(tag);
  [&] {
    ASSERT_NO_FATAL_FAILURE(madeNs(ns));
    const std::string port = name(tag + "v");
    ASSERT_NO_FATAL_FAILURE(
        Must({"ip", "link", "add", port, "netns", h.ns, "type", "veth", "peer", "name", "eth0", "netns", ns}));
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", h.ns, "addr", "add", base + "1/24", "dev", port}));
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", h.ns, "link", "set", port, "up"}));
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns, "addr", "add", base + "2/24", "dev", "eth0"}));
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns, "link", "set", "eth0", "up"}));
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "-n", ns, "route", "add", "default", "via", base + "1"}));
    ASSERT_NO_FATAL_FAILURE(LinkLocalSettled(h.ns, port));
    ASSERT_NO_FATAL_FAILURE(LinkLocalSettled(ns, "eth0"));
  }();
  return ns;
}

Host& Mesh::AddHostBehindNAT(Host& gw, char letter, const std::string& prefix24) {
  auto h = std::make_unique<Host>();
  h->letter = letter;
  h->hostname = std::string("host-") + letter;
  // Must match the address AddNetworkBehind assigns inside the new namespace.
  h->underlay = prefix24.substr(0, prefix24.rfind('.') + 1) + "2";
  h->dir = dir_ + "/" + letter;
  h->sock = h->dir + "/run/agent.sock";
  h->stateFile = h->dir + "/state/state.json";
  h->log = h->dir + "/logs/agent.log";
  h->out = h->dir + "/out.log";
  fs::create_directories(h->dir);
  Host& ref = *h;
  hosts.push_back(std::move(h));
  ref.ns = AddNetworkBehind(gw, prefix24, std::string("h") + letter);
  [&] {
    // Forwarding lets the gateway pass the inner host's packets on, and the masquerade rule gives
    // them the gateway's eth0 address. The random source ports mean the inner host's own port is
    // not kept on the outside.
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "netns", "exec", gw.ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    ASSERT_NO_FATAL_FAILURE(Must({"ip", "netns", "exec", gw.ns, "iptables", "-t", "nat", "-A", "POSTROUTING", "-s",
                                  prefix24, "-o", "eth0", "-j", "MASQUERADE", "--random-fully"}));
  }();
  return ref;
}

// Counts how often the agent has announced its local API, over all runs found in the logs, which
// are not cleared between starts.
size_t Mesh::servedCount(const Host& h) const {
  const std::string log = Log(h);
  size_t n = 0;
  for (size_t at = log.find("agent: local API listening on"); at != std::string::npos;
       at = log.find("agent: local API listening on", at + 1))
    n++;
  return n;
}

// The host's own flags follow the common ones and the flags of this run come last. The STUN server
// must be up, as its address is read here.
std::vector<std::string> Mesh::agentArgs(const Host& h, const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {
      binDir_ + "/kavri-agent", "--real-tun", "--coord",    coordURL_,    "--socket",        h.sock,
      "--state-file",           h.stateFile,  "--log-file", h.log,        "--metrics-addr=", "--stun",
      stun->Address(),          "--hostname", h.hostname,   "--magic-dns"};
  args.insert(args.end(), h.flags.begin(), h.flags.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void Mesh::Launch(Host& h, const std::vector<std::string>& extra) {
  // Taken before the start: an agent that was quick to announce itself would otherwise be counted
  // already, and WaitServing would wait for a further line that never comes.
  h.served = servedCount(h);
  h.pid = base::testutil::StartInNetns(h.ns, agentArgs(h, extra), {}, h.out);
  ASSERT_GT(h.pid, 0);
}

// Runs the agent in the foreground until it ends or the timeout passes, with the same arguments as
// Launch but without touching h.pid.
base::CommandResult Mesh::RunAgent(const Host& h, const std::vector<std::string>& extra, base::Duration timeout) {
  return Exec(h, agentArgs(h, extra), timeout);
}

void Mesh::WaitServing(const Host& h) {
  // More lines than before the launch means this run is serving. After a restart the log already
  // holds one from the first run, so two are needed.
  ASSERT_TRUE(Eventually([&] { return servedCount(h) > h.served; }, 30s))
      << h.hostname << " never served its local API\n"
      << Log(h) << ReadFile(h.out);
}

void Mesh::StartAgent(Host& h, const std::vector<std::string>& extra) {
  ASSERT_NO_FATAL_FAILURE(Launch(h, extra));
  ASSERT_NO_FATAL_FAILURE(WaitServing(h));
}

// Does nothing if no agent runs. Files stay in place, so a later StartAgent finds the same state.
// Clearing the pid keeps the destructor from signalling a process that no longer belongs to the
// host.
void Mesh::StopAgent(Host& h, int sig) {
  if (h.pid <= 0) return;
  kill(h.pid, sig);
  Reap(h.pid, 20s);
  h.pid = -1;
}

// The arguments are passed on as they are, with no shell between, so JSON bodies need no quoting.
base::CommandResult Mesh::Exec(const std::string& ns, std::vector<std::string> argv, base::Duration timeout) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return RunCmd(argv, timeout);
}

base::CommandResult Mesh::Kavri(const Host& h, std::vector<std::string> args, base::Duration timeout) {
  // Exec takes no environment, so env sets the socket path that points the tool at this host's
  // agent.
  args.insert(args.begin(), {"env", "KAVRI_SOCKET=" + h.sock, binDir_ + "/kavri"});
  return Exec(h, std::move(args), timeout);
}

bool Mesh::Ping(const Host& from, const std::string& addr) {
  return Exec(from, {"ping", "-c", "1", "-W", "2", addr}, 10s).ok();
}

bool Mesh::Reaches(const Host& from, const std::string& addr, base::Duration limit) {
  // Sends one ping per try, so a lost packet or a tunnel still being set up costs a retry and not
  // the test.
  return Eventually([&] { return Ping(from, addr); }, limit);
}

// Joins the other files of the log directory, in name order, and puts the current log last, so
// text moved out of the current file is still found. A directory that does not exist yet gives an
// empty string through ec.
std::string Mesh::Log(const Host& h) const {
  std::string all;
  const std::string dir = fs::path(h.log).parent_path();
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path() != h.log) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) all += ReadFile(f);
  return all + ReadFile(h.log);
}

std::string Mesh::PeerLine(const Host& h, const std::string& overlay) {
  auto r = Kavri(h, {"peers"}, 20s);
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(overlay + " ")) return line;
  return "";
}

void Mesh::RestartRelay() {
  base::testutil::InNetns(inet_, [&] {
    auto st = relay->Restart();
    ASSERT_TRUE(st.has_value()) << st.error().text();
  });
}

// Logs in over HTTP anew on each call and returns an empty string on failure. The parse does not
// throw; bad input yields a value that is not an object.
std::string Mesh::Token() {
  auto r = Exec(inet_, curl({"-X", "POST", coordURL_ + "/v1/auth/login", "-H", "Content-Type: application/json", "-d",
                             nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump()}));
  EXPECT_TRUE(r.ok()) << r.output;
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  return j.is_object() && j.contains("token") ? j["token"].get<std::string>() : "";
}

// The key works once and for an hour, so every host that joins by key needs its own.
std::string Mesh::CreateAuthKey() {
  auto r = Exec(inet_, curl({"-X", "POST", coordURL_ + "/v1/auth-keys", "-H", "Authorization: Bearer " + Token(), "-H",
                             "Content-Type: application/json", "-d", R"({"reusable":false,"expiresInSeconds":3600})"}));
  EXPECT_TRUE(r.ok()) << r.output;
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  return j.is_object() && j.contains("key") ? j["key"].get<std::string>() : "";
}

// Calls the server as the account's user, while AdminCall presents the admin token. Both go
// through curl(), whose -f makes an HTTP status of 400 or more a failed command.
base::CommandResult Mesh::CoordCall(const std::string& method, const std::string& path, const std::string& body) {
  return Exec(inet_, curl({"-X", method, coordURL_ + path, "-H", "Authorization: Bearer " + Token(), "-H",
                           "Content-Type: application/json", "-d", body}));
}

std::vector<std::string> Mesh::curl(std::vector<std::string> args, base::Duration limit) const {
  // Whole seconds only, rounded down: 1,500 ms becomes 1. A limit below one second would become 0,
  // which curl takes as no limit.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  std::vector<std::string> argv = {"curl", "-sf", "-m", std::to_string(seconds)};
  if (!caFile_.empty()) argv.insert(argv.end(), {"--cacert", caFile_});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

base::CommandResult Mesh::AdminCall(const std::string& method, const std::string& path, const std::string& body) {
  std::vector<std::string> args = {"-X", method, coordURL_ + path, "-H",
                                   std::string("Authorization: Bearer ") + kAdminToken};
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
  // Long enough for a request the server holds open for 60 s. Curl's own limit ends before that of
  // the command, so a timeout shows up as curl's failure.
  return Exec(inet_, curl(std::move(args), 90s), 100s);
}

// Reads the store directly, without HTTP, so it also works while the coordination server is
// stopped. Nothing is returned if the login, the list or the host name lookup fails.
std::optional<protocol::Device> Mesh::Device(const Host& h) {
  auto login = store->Login(kEmail, kPassword);
  if (!login) return std::nullopt;
  auto list = store->ListDevices(devserver::Session{login->AccountID, ""});
  if (!list) return std::nullopt;
  for (const auto& d : *list)
    if (d.Hostname == h.hostname) return d;
  return std::nullopt;
}

// Takes a host from nothing to a running tunnel. With launched set, the agent process was already
// started by the caller, and for the agent key way it must have been given its key then.
void Mesh::Join(Host& h, JoinBy how, bool launched) {
  switch (how) {
    case JoinBy::kAgentAuthKey:
      if (!launched) {
        const std::string key = CreateAuthKey();
        ASSERT_FALSE(key.empty());
        ASSERT_NO_FATAL_FAILURE(Launch(h, {"--auth-key", key}));
      }
      ASSERT_NO_FATAL_FAILURE(WaitServing(h));
      break;
    case JoinBy::kLoginAuthKey: {
      if (!launched) {
        ASSERT_NO_FATAL_FAILURE(Launch(h));
      }
      ASSERT_NO_FATAL_FAILURE(WaitServing(h));
      const std::string key = CreateAuthKey();
      ASSERT_FALSE(key.empty());
      auto r = Kavri(h, {"login", "--auth-key", key}, 120s);
      ASSERT_TRUE(r.ok()) << r.err.text() << "\n" << r.output << Log(h);
      break;
    }
    case JoinBy::kLocalAPILogin: {
      if (!launched) {
        ASSERT_NO_FATAL_FAILURE(Launch(h));
      }
      ASSERT_NO_FATAL_FAILURE(WaitServing(h));
      auto r = Exec(
          h,
          {"curl", "-sf", "-m", "30", "--unix-socket", h.sock, "-X", "POST", "http://local/v0/login", "-H",
           "Content-Type: application/json", "-d", nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump()},
          40s);
      ASSERT_TRUE(r.ok()) << r.err.text() << "\n" << r.output << Log(h);
      break;
    }
  }
  ASSERT_NO_FATAL_FAILURE(Up(h));
}

void Mesh::Up(Host& h) {
  auto up = Kavri(h, {"up"}, 60s);
  ASSERT_TRUE(up.ok()) << h.hostname << ": " << up.err.text() << "\n" << up.output << Log(h);
  ASSERT_NO_FATAL_FAILURE(WaitUp(h));
}

void Mesh::WaitUp(Host& h) {
  std::string status;
  ASSERT_TRUE(Eventually([&] {
    status = Kavri(h, {"status"}, 20s).output;
    return status.find("VPN up:     yes") != std::string::npos && status.find("virtual IP: ") != std::string::npos;
  })) << h.hostname
      << "\n"
      << status << Log(h);
  const size_t at = status.find("virtual IP: ") + std::string("virtual IP: ").size();
  h.overlay = status.substr(at, status.find('\n', at) - at);
}

void Mesh::StartThree(std::vector<std::string> flagsA, std::vector<std::string> flagsB, std::vector<std::string> flagsC,
                      bool everyWay) {
  Host& a = AddHost('a', std::move(flagsA));
  Host& b = AddHost('b', std::move(flagsB));
  Host& c = AddHost('c', std::move(flagsC));
  ASSERT_FALSE(Test::HasFatalFailure());
  // The three agents start side by side; each then joins its own way
  // (or all by the quickest, the e-mail login).
  const JoinBy ways[3] = {everyWay ? JoinBy::kAgentAuthKey : JoinBy::kLocalAPILogin,
                          everyWay ? JoinBy::kLoginAuthKey : JoinBy::kLocalAPILogin, JoinBy::kLocalAPILogin};
  Host* three[3] = {&a, &b, &c};
  for (int i = 0; i < 3; i++) {
    if (ways[i] == JoinBy::kAgentAuthKey) {
      const std::string key = CreateAuthKey();
      ASSERT_FALSE(key.empty());
      ASSERT_NO_FATAL_FAILURE(Launch(*three[i], {"--auth-key", key}));
    } else {
      ASSERT_NO_FATAL_FAILURE(Launch(*three[i]));
    }
  }
  {
    // Joining takes several waits, so the hosts do it in parallel. The vector's destructor at the
    // end of the block waits for all three threads.
    std::vector<std::jthread> joins;
    joins.reserve(3);
    for (int i = 0; i < 3; i++) joins.emplace_back([&, i] { Join(*three[i], ways[i], true); });
  }
  // A fatal failure in a thread ends only that thread's Join, so the test as a whole is checked
  // here, after they are done.
  ASSERT_FALSE(Test::HasFatalFailure());
  Mark("three up");
  // Checks all six ordered pairs, since one agent listing another does not mean the reverse holds
  // yet.
  for (Host* h : {&a, &b, &c}) {
    for (Host* o : {&a, &b, &c}) {
      if (h == o) continue;
      ASSERT_TRUE(Eventually([&] { return !PeerLine(*h, o->overlay).empty(); }))
          << h->hostname << " never listed " << o->hostname << "\n"
          << Kavri(*h, {"peers"}).output << Log(*h);
    }
  }
  Mark("three see each other");
}

// Can be called twice. The store stays, so a test can change the account while the server is away;
// helpers that go through HTTP, such as Token, fail until RestartCoord.
void Mesh::StopCoord() {
  if (coord) coord->Close();
  coord.reset();
}

// Starts a new server on the same store and the earlier port, so the agents find it and the
// account again without being restarted. StopCoord has to come first, because the old server would
// still hold the port.
void Mesh::RestartCoord() {
  base::testutil::InNetns(inet_, [&] {
    devserver::Options opts;
    opts.listen = coordListen_;
    opts.longPoll = longPoll_;
    opts.adminToken = kAdminToken;
    auto s = devserver::Server::Start(store, opts);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    coord = std::move(*s);
  });
}

}  // namespace kavri::e2e
