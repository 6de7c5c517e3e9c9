// ICMP traceroute: echo requests of rising TTL (or hop limit) on a raw
// ICMP socket, one report line per hop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "internal/agent/diag/diag.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/netx/lookup.h"
#include "internal/protocol/device.h"

namespace kavri::agent::diag {

namespace {

// One wait covers all the probes of a hop, not each probe, so a silent hop costs about two seconds
// and five silent hops in a row about ten.
constexpr base::Duration kPerHopWait = std::chrono::seconds(2);
constexpr int kProbesPerHop = 3;
constexpr int kMaxHops = 30;
constexpr int kSilentStop = 5;
constexpr size_t kRecvBuf = 1500;
constexpr std::string_view kPayload = "kavri-trace";

// The caller must make sure that off + 1 is inside b. The casts to uint8_t stop a negative char
// from spreading its sign: bytes 0x01 0xF0 give 0x01F0, which is 496.
uint16_t be16(std::string_view b, size_t off) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[off]) << 8) | static_cast<uint8_t>(b[off + 1]));
}

// The text of the address a datagram came from.
std::string ipOf(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return netx::Addr::MustParse(buf).String();
  }
  return "?";
}

// Owns the raw socket. id_ stays the same for the prober's life while seq_ runs on across hops:
// hop 1 sends 1 to 3 and hop 2 sends 4 to 6, so a late answer to 2 is not credited to hop 2.
class icmpProber final : public hopProber {
 public:
  icmpProber(int fd, const netx::Addr& target, bool v4, base::Duration perHop)
      : fd_(fd), target_(target), v4_(v4), perHop_(perHop), id_(static_cast<uint16_t>(getpid() & 0xffff)) {}
  ~icmpProber() override { (void)Close(); }

  hopResult probe(int ttl) override;
  base::Status Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the close, so the destructor after an explicit Close does nothing and a later
    // probe returns an empty result.
    fd_ = -1;
    if (::close(fd) != 0) return base::Fail(base::SyscallError("close", errno));
    return {};
  }

 private:
  // Builds an 8-byte echo header, with id and sequence in network byte order, and the 11-byte
  // payload: 19 bytes in all, an odd length that icmpChecksum has to pad.
  std::string encode(uint16_t seq) const {
    std::string m;
    m.push_back(static_cast<char>(v4_ ? 8 : 128));
    m.push_back(0);
    m.append(2, '\0');  // checksum
    m.push_back(static_cast<char>(id_ >> 8));
    m.push_back(static_cast<char>(id_ & 0xff));
    m.push_back(static_cast<char>(seq >> 8));
    m.push_back(static_cast<char>(seq & 0xff));
    m.append(kPayload);
    if (v4_) {  // the kernel fills the ICMPv6 checksum, not the ICMPv4 one
      // Summed last, over the whole message, while the checksum field still holds zeros.
      uint16_t c = icmpChecksum(m);
      m[2] = static_cast<char>(c >> 8);
      m[3] = static_cast<char>(c & 0xff);
    }
    return m;
  }

  int fd_;
  netx::Addr target_;
  bool v4_;
  base::Duration perHop_;
  uint16_t id_;
  uint16_t seq_ = 0;
};

// Sends the hop's echo requests, then collects answers until each sent one is answered or the
// deadline passes. An empty ip means that no answer was matched, which collectTraceroute prints as
// a star; a TTL that can't be set and sends that all fail end the same way.
hopResult icmpProber::probe(int ttl) {
  hopResult res;
  res.ttl = ttl;
  if (fd_ < 0) return res;
  int rc = v4_ ? setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl)
               : setsockopt(fd_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
  if (rc != 0) return res;
  auto deadline = std::chrono::steady_clock::now() + perHop_;

  sockaddr_storage dst{};
  socklen_t dstLen = 0;
  if (v4_) {
    auto* in = reinterpret_cast<sockaddr_in*>(&dst);
    in->sin_family = AF_INET;
    auto b = target_.Unmap().As4();
    std::memcpy(&in->sin_addr, b.data(), 4);
    dstLen = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&dst);
    in6->sin6_family = AF_INET6;
    auto b = target_.As16();
    std::memcpy(&in6->sin6_addr, b.data(), 16);
    dstLen = sizeof(sockaddr_in6);
  }

  // Send times of the requests still unanswered, by sequence number. A failed send is never
  // entered, so the loop below does not wait for it.
  std::map<uint16_t, std::chrono::steady_clock::time_point> outstanding;
  for (int i = 0; i < kProbesPerHop && std::chrono::steady_clock::now() < deadline; ++i) {
    ++seq_;
    std::string msg = encode(seq_);
    auto sent = std::chrono::steady_clock::now();
    if (::sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dst), dstLen) < 0) {
      continue;
    }
    outstanding[seq_] = sent;
  }
  size_t want = outstanding.size();
  if (want == 0) return res;

  const int proto = v4_ ? 1 : 58;
  char buf[kRecvBuf];
  size_t matched = 0;
  while (matched < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd_, POLLIN, 0};
    // The cast above cuts to whole milliseconds, so one is added to keep poll from waking just
    // short of the deadline: 1.7 ms left becomes 1, then a wait of 2.
    int pr = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) break;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    // Must not block even if poll reported data that is gone by now, or the hop could outlast its
    // deadline; EAGAIN goes back to the deadline check.
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    auto recvAt = std::chrono::steady_clock::now();
    std::string_view data(buf, static_cast<size_t>(n));
    if (v4_) {  // a raw IPv4 socket hands over the IP header too
      if (data.empty()) continue;
      // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a 4-bit field times 4
      size_t ihl = (static_cast<uint8_t>(data[0]) & 0x0f) * 4u;
      // The low four bits of the first byte count 4-byte words: 0x45 gives 5 * 4 = 20, the
      // shortest valid header. A longer one carries options, and one that runs past the datagram
      // is dropped.
      if (ihl < 20 || ihl > data.size()) continue;
      data.remove_prefix(ihl);
    }
    icmpMessage m;
    if (!parseICMP(data, m)) continue;
    echoMatch em = matchReply(m, proto);
    // A raw ICMP socket also sees answers meant for other processes on the host, so the id has to
    // match as well.
    if (!em.matched || em.id != id_) continue;
    auto it = outstanding.find(em.seq);
    if (it == outstanding.end()) continue;
    res.ip = ipOf(from);
    res.rtts.push_back(std::chrono::duration_cast<base::Duration>(recvAt - it->second));
    if (em.reached) res.reached = true;
    // Erasing the entry makes a duplicate answer miss the lookup above, so it adds neither a round
    // trip nor a match.
    outstanding.erase(it);
    ++matched;
  }
  return res;
}

}  // namespace

// The Internet checksum: 16-bit big-endian words are added, carries are folded back into the low
// half and the result is inverted. The words 0800 0000 1234 0001 add up to 1A35, which gives E5CA.
uint16_t icmpChecksum(std::string_view data) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += be16(data, i);
  // An odd last byte counts as the high half of a word padded with zero: 0x65 adds 0x6500.
  if (i < data.size()) sum += static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

// Skips type, code and checksum, so for an echo the body starts at the id. The body is a view into
// data and must not outlive that buffer.
bool parseICMP(std::string_view data, icmpMessage& out) {
  if (data.size() < 4) return false;
  out.type = static_cast<uint8_t>(data[0]);
  out.code = static_cast<uint8_t>(data[1]);
  out.body = data.substr(4);
  return true;
}

// Recovers id and sequence of the echo that a router quotes in its error, by stepping over the
// quoted IP header: 40 bytes for IPv6, the header's own length field for IPv4. reached is left
// unset, since a router answered and not the target.
echoMatch innerEcho(std::string_view quoted, int proto, bool v4) {
  echoMatch em;
  size_t hlen = 40;
  if (v4) {
    if (quoted.empty()) return em;
    // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a 4-bit field times 4
    hlen = (static_cast<uint8_t>(quoted[0]) & 0x0f) * 4u;
    if (hlen < 20) return em;
  }
  if (quoted.size() <= hlen) return em;
  icmpMessage inner;
  if (!parseICMP(quoted.substr(hlen), inner)) return em;
  bool isEcho = proto == 1 ? (inner.type == 8 || inner.type == 0) : (inner.type == 128 || inner.type == 129);
  if (!isEcho || inner.body.size() < 4) return em;
  em.id = be16(inner.body, 0);
  em.seq = be16(inner.body, 2);
  em.matched = true;
  return em;
}

// An echo reply comes from the target itself and sets reached; a time-exceeded error comes from a
// router on the way. Other types stay unmatched, so a hop that sends only those counts as silent.
echoMatch matchReply(const icmpMessage& msg, int proto) {
  echoMatch em;
  const bool v4 = proto == 1;
  const uint8_t echoReply = v4 ? 0 : 129;
  const uint8_t timeExceeded = v4 ? 11 : 3;
  if (msg.type == echoReply) {
    if (msg.body.size() < 4) return em;
    em.id = be16(msg.body, 0);
    em.seq = be16(msg.body, 2);
    em.reached = true;
    em.matched = true;
    return em;
  }
  if (msg.type == timeExceeded) {
    if (msg.body.size() < 4) return em;
    return innerEcho(msg.body.substr(4), proto, v4);  // 4 unused bytes, then the quote
  }
  return em;
}

base::Result<std::unique_ptr<hopProber>> dialICMPProber(const netx::Addr& target, base::Duration perHop) {
  const bool v4 = target.Is4() || target.Is4In6();
  int fd = v4 ? ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)
              : ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) {
    // errno is read before any other call can change it.
    auto err = base::SyscallError("socket", errno);
    return base::Fail(base::Error::WithCause("listen icmp: " + err.text(), err));
  }
  return std::unique_ptr<hopProber>(new icmpProber(fd, v4 ? target.Unmap() : target, v4, perHop));
}

// collectTraceroute opens its prober through this variable, so another factory can be put in place
// of the raw socket.
HopProberFactory newHopProber = dialICMPProber;

// Fails only for bad params, a missing or unresolvable target or a prober that can't be opened.
// After that it returns the text gathered so far, even when the context ends midway.
base::Result<std::string> collectTraceroute(const base::Context& ctx, std::string_view params, const Deps&) {
  protocol::TracerouteParams p;
  if (!params.empty()) {
    auto st = base::json::Unmarshal(params, p);
    if (!st) return base::Fail(base::Wrap(st.error(), "traceroute: bad params"));
  }
  if (p.Target.empty()) return base::Fail(base::Error::New("traceroute: target required"));
  std::string host = p.Target;
  if (auto hp = netx::SplitHostPort(p.Target)) host = hp->host;
  netx::Addr addr;
  if (auto lit = netx::Addr::Parse(host)) {
    addr = *lit;
  } else {
    auto ips = netx::DefaultResolver().LookupIP(ctx, host);
    if (!ips || ips->empty()) {
      return base::Fail(base::Errorf("traceroute: cannot resolve target {}", base::Quote(p.Target)));
    }
    addr = ips->front();
  }
  auto prober = newHopProber(addr, kPerHopWait);
  if (!prober) return base::Fail(base::Wrap(prober.error(), "traceroute"));
  std::unique_ptr<hopProber> pr = std::move(*prober);

  // Below 1 means the default, and larger values are capped: 0 and 64 both give 30, 5 stays 5. The
  // cap is applied in 64 bits, before the narrowing to int.
  int hops = p.MaxHops < 1 ? kMaxHops : static_cast<int>(std::min<int64_t>(p.MaxHops, kMaxHops));
  std::string out =
      fmt::format("traceroute to {} (path: {}), max {} hops\n", addr.String(), p.Path.empty() ? "?" : p.Path, hops);
  bool reached = false;
  int silent = 0;
  for (int ttl = 1; ttl <= hops; ++ttl) {
    // Looked at between hops only, since probe takes no context; a cancelled trace may still
    // finish the current hop's wait.
    if (ctx.Done()) {
      out += fmt::format("\n[aborted: {}]\n", ctx.Err().text());
      break;
    }
    hopResult h = pr->probe(ttl);
    out += fmt::format("{:2d}  ", ttl);
    if (!h.ip.empty()) {
      out += fmt::format("{:<15} ", h.ip);
      for (auto rtt : h.rtts) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(rtt).count();
        out += fmt::format("{:.1f} ms  ", static_cast<double>(us) / 1000.0);
      }
      if (h.reached) out += " (target)";
      out += "\n";
      silent = 0;
      if (h.reached) {
        reached = true;
        break;
      }
    } else {
      out += "*\n";
      if (++silent >= kSilentStop) {
        out += fmt::format("(连续 {} 跳无响应,提前停止——可能被防火墙拦截或目标不可达)\n", silent);
        break;
      }
    }
  }
  if (reached) {
    out += fmt::format("到达目标 {}\n", addr.String());
  } else {
    // Names the hop limit, not the last TTL tried, also after an early stop.
    out += fmt::format("未在 {} 跳内到达目标 {}\n", hops, addr.String());
  }
  (void)pr->Close();
  return out;
}

}  // namespace kavri::agent::diag
