/*
 * Moves a WireGuard device's packets over one UDP socket and a set of relay clients behind a
 * single bind. Open returns two receive functions: the UDP one diverts STUN and disco packets, the
 * relay one gathers from the clients' queues. Send picks the path by the endpoint's type. The send
 * and receive paths copy shared state under mu_ and work on the copies unlocked, so clients can be
 * swapped or the bind closed meanwhile. STUN discovery sends on the same socket and is answered
 * through the UDP receive function, which must therefore be running.
 */
#include "internal/wg/bind.h"

#include <cxxabi.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "internal/base/duration.h"
#include "internal/base/encoding.h"
#include "internal/base/logger.h"
#include "internal/base/quote.h"
#include "internal/disco/disco.h"
#include "internal/metrics/registry.h"
#include "internal/netx/lookup.h"
#include "internal/stun/stun.h"

namespace kavri::wg {
namespace {

using namespace std::chrono_literals;

// How long a send waits for room in a full socket buffer.
constexpr int kSendWaitMs = 1000;
// Used twice in a discovery: as the limit for resolving the server's name, and as the time to wait
// for an answer when the caller's context has no deadline.
constexpr base::Duration kStunTimeout = 5s;
// The gap doubles after each resend up to kStunMaxResend. With the 5 s default the request leaves
// at about 0, 0.25, 0.75, 1.75, 2.75, 3.75 and 4.75 s.
constexpr base::Duration kStunFirstResend = 250ms;
constexpr base::Duration kStunMaxResend = 1s;

struct BindMetrics {
  metrics::Counter& recvOversize;
  metrics::Counter& sendAllRegionsFailed;
};

// Built on the first call, so the two families are registered once per process however many binds
// exist. The label values are resolved here too, which leaves the drop paths a plain increment.
const BindMetrics& Metrics() {
  static const BindMetrics m{
      metrics::MustNewCounterVec({.Name = "vpn_agent_derp_recv_dropped_total",
                                  .Help = "Relayed frames dropped on the receive path, by reason."},
                                 {"reason"})
          .WithLabelValues("oversize"),
      metrics::MustNewCounterVec(
          {.Name = "vpn_agent_derp_send_dropped_total",
           .Help = "Packets dropped on the relay send path because no region accepted them, by reason."},
          {"reason"})
          .WithLabelValues("all_regions_failed"),
  };
  return m;
}

// Oversize relayed frames are reported at most once a minute per process.
LogWindows& OversizeWindow() {
  static LogWindows w(60s);
  return w;
}

// Four bytes, eight hex digits: enough to tell peers apart in a log line without printing the
// whole key.
std::string KeyPrefixHex(const Key& k) { return base::HexEncode(std::span<const uint8_t>(k.data(), 4)); }

// The demangled name is allocated with malloc and has to be released with free, which accepts
// null. When demangling fails the mangled name is returned instead.
std::string TypeName(const wireguard::Endpoint& ep) {
  const char* mangled = typeid(ep).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return out;
}

// Large buffers ride out bursts; the forced forms pass the system maximum
// when the process has the network-administration capability. Failures
// only cost throughput and are ignored.
void setSocketBuffers(int fd) {
  // The plain options come first, so when the forced ones are refused the sizes the plain calls
  // obtained remain in effect.
  int size = DualBind::kSocketBufferBytes;
  for (int opt : {SO_RCVBUF, SO_SNDBUF, SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    (void)::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  }
}

}  // namespace

// Called for its side effect: both counters exist from the first bind on, not from the first
// dropped packet.
void RegisterBindMetrics() { (void)Metrics(); }

// A bind has to be owned by a shared_ptr, because Open calls shared_from_this to tie the receive
// functions to it.
std::shared_ptr<DualBind> DualBind::Create(DerpClientPtr derp, controlFunc control,
                                           wireguard::UdpOffloads::Options offloads) {
  RegisterBindMetrics();
  return std::shared_ptr<DualBind>(new DualBind(std::move(derp), std::move(control), offloads));
}

DualBind::DualBind(DerpClientPtr derp, controlFunc control, wireguard::UdpOffloads::Options offloads)
    : derpCli_(std::move(derp)), control_(std::move(control)), offloads_(offloads) {
  // Gives done_ and fireDone_ usable values before the first Open, which replaces them with a new
  // pair.
  std::tie(done_, fireDone_) = base::Context::WithCancel(base::Context::Background());
}

// The receive functions from Open own a reference to the bind, so this runs only after they are
// gone. A bind that was closed before is left as it is.
DualBind::~DualBind() { (void)Close(); }

uint16_t DualBind::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

// Returns a shared reference, so a sender can go on using the Socket object after Close has taken
// it out of udpConn_. Null means the bind is not open.
std::shared_ptr<DualBind::Socket> DualBind::socket() const {
  std::lock_guard lock(mu_);
  return udpConn_;
}

// Members change only after the last step that can fail, so a failed Open leaves the bind as it
// was and can be tried again. The lock is held throughout, which keeps two concurrent Opens from
// both making a socket.
base::Result<wireguard::BindOpened> DualBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (udpConn_) return base::Failf("wg.DualBind: already open");
  // The configured hook first, then the buffer sizes; the first error ends
  // the chain and fails the listen.
  netx::SocketControl chain = [control = control_](std::string_view network, std::string_view address,
                                                   int fd) -> base::Status {
    if (control) {
      if (auto st = control(network, address, fd); !st) return st;
    }
    setSocketBuffers(fd);
    return base::Ok();
  };
  auto fd = netx::ListenUDP(":" + std::to_string(port), chain);
  if (!fd) return base::Fail(base::Wrap(fd.error(), "wg.DualBind open udp"));
  if (auto st = netx::SetNonblocking(fd->get(), true); !st) {
    return base::Fail(base::Wrap(st.error(), "wg.DualBind open udp"));
  }
  // Asks the kernel for the bound address: with port 0 the real port is known only now, and the
  // family actually obtained decides how the send paths write destinations.
  sockaddr_storage sa{};
  socklen_t sa_len = sizeof sa;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&sa), &sa_len) != 0) {
    return base::Fail(base::Wrap(base::SyscallError("getsockname", errno), "wg.DualBind open udp"));
  }
  auto local = netx::FromSockAddr(reinterpret_cast<sockaddr*>(&sa), sa_len);
  auto sock = std::make_shared<Socket>();
  sock->family = sa.ss_family;
  sock->offloads = wireguard::UdpOffloads::Setup(fd->get(), offloads_);
  // Ownership passes from fd to the SharedFd here; the steps above still needed fd->get(), so the
  // release has to come last.
  sock->fd = std::make_shared<wireguard::SharedFd>(fd->release());
  udpConn_ = sock;
  closed_ = false;
  // Close cancelled the previous context for good, so a reopened bind needs a new one or its relay
  // receiver would end at once. The new signal likewise drops a wake-up meant for the previous
  // opening.
  std::tie(done_, fireDone_) = base::Context::WithCancel(base::Context::Background());
  clientsCh_ = base::Signal();
  // Falls back to the requested port if the kernel's answer cannot be decoded.
  port_ = local ? local->port() : port;

  auto self = shared_from_this();
  wireguard::BindOpened opened;
  opened.port = port_;
  // The receiver reads in batches (coalesced with GRO) and splits STUN and
  // disco off before the device sees a datagram. It ends with kErrClosed
  // once Close (or a later Open's socket swap) closes its descriptor.
  auto receiver = std::make_shared<wireguard::UdpReceiver>(
      sock->fd, sock->offloads,
      [](const sockaddr_storage& from, socklen_t len) -> wireguard::EndpointPtr {
        // Turns the kernel's source address into the endpoint type that divertUDP and Send later
        // look for by dynamic_cast.
        return UdpEndpoint::FromSockaddr(from, len);
      },
      [this](std::span<const uint8_t> pkt, const wireguard::EndpointPtr& from) { return divertUDP(pkt, from); });
  // Capturing self keeps the bind alive for the bare this in the receiver's divert callback.
  opened.receivers.push_back(
      [self, receiver](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                       std::span<wireguard::EndpointPtr> eps) { return receiver->Receive(bufs, sizes, eps); });
  // The state is created once per Open and shared by successive calls of this function. It is
  // changed without a lock, so the device must not run two calls of this receiver at the same
  // time.
  opened.receivers.push_back([self, st = std::make_shared<RelayRecvState>()](std::span<std::span<uint8_t>> bufs,
                                                                             std::span<size_t> sizes,
                                                                             std::span<wireguard::EndpointPtr> eps) {
    return self->receiveDERP(*st, bufs, sizes, eps);
  });
  return opened;
}

// Repeated calls return Ok without doing anything. The state is switched under mu_, but the cancel
// and the socket close come after it is released, so whatever they wake can take the lock. The
// cancel ends the relay receiver and any STUN discovery under way.
base::Status DualBind::Close() {
  std::shared_ptr<Socket> sock;
  base::CancelFunc fire;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    fire = fireDone_;
    sock = std::move(udpConn_);
  }
  if (fire) fire();
  // Wakes a receive loop blocked on the socket at once; the descriptor is
  // closed when the last user lets go of it.
  if (sock) sock->fd->Close();
  return base::Ok();
}

// Replaces clients and selector together under one lock, so a send never pairs a new selector with
// an old map. Calls already running keep the map they copied.
void DualBind::SetDerpClients(DerpClientMap clients, std::shared_ptr<RelaySelector> router) {
  base::Signal wake;
  {
    std::lock_guard lock(mu_);
    derpClients_ = std::make_shared<const DerpClientMap>(std::move(clients));
    router_ = std::move(router);
    wake = clientsCh_;
  }
  // Makes receiveDERP drop its candidate list and read the new map; otherwise it would go on
  // waiting on the old clients' queues.
  wake.Notify();
}

// Returns a copy. No value means no map was ever set, which differs from a map that was set empty.
std::optional<DerpClientMap> DualBind::DerpClients() const {
  std::lock_guard lock(mu_);
  if (!derpClients_) return std::nullopt;
  return *derpClients_;
}

void DualBind::SetDiscoHandler(DiscoHandler handler) {
  std::lock_guard lock(mu_);
  discoHandler_ = std::move(handler);
}

// ---------------------------------------------------------------------------
// Receiving

bool DualBind::divertUDP(std::span<const uint8_t> pkt, const wireguard::EndpointPtr& from) {
  // STUN before disco: an answer is recognised by its cookie alone.
  if (stun::Is(pkt)) {
    // Copied because pkt is only a view of the packet. The datagram counts as consumed whether or
    // not the queue accepts it.
    stunRespCh_.TrySend(std::vector<uint8_t>(pkt.begin(), pkt.end()));
    return true;
  }
  // Nothing that starts with the disco magic reaches the device.
  if (!disco::LooksLikeDisco(pkt)) return false;
  // Copied out so that the handler runs without mu_ and may call back into the bind.
  DiscoHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = discoHandler_;
  }
  // Without a handler, and below when decoding fails, the packet is still reported as consumed, so
  // the device does not get it.
  if (!handler) return true;
  auto hdr = disco::Decode(pkt);
  if (!hdr) return true;
  // The receiver's endpoints are this bind's UDP endpoints; their
  // destination is the sender, an IPv4 one as IPv4.
  const auto* ep = dynamic_cast<const UdpEndpoint*>(from.get());
  if (ep == nullptr) return true;
  // Runs inside the UDP receive call, so a slow handler holds up tunnel traffic as well.
  handler(hdr->sender, std::vector<uint8_t>(pkt.begin(), pkt.end()), ep->dst());
  return true;
}

// Fills the batch from the relay queues and blocks until at least one packet is there or the bind
// closes. The outer loop takes a snapshot of the clients and lists their queues; the inner one
// drains those queues and waits, until the snapshot is out of date. One index runs through bufs,
// sizes and eps, so the three must be equally long.
base::Result<size_t> DualBind::receiveDERP(RelayRecvState& state, std::span<std::span<uint8_t>> bufs,
                                           std::span<size_t> sizes, std::span<wireguard::EndpointPtr> eps) {
  if (bufs.empty() || sizes.empty() || eps.empty()) return base::Failf("wg.DualBind: no receive buffer");
  // Queues found closed during this call; forgotten when a new set of
  // clients is installed.
  std::vector<std::shared_ptr<base::detail::Source>>& ended = state.ended;
  // Queues are recognised by source pointer. Holding shared pointers here keeps a source's address
  // from being reused by another queue while it is listed.
  ended.clear();
  size_t& next = state.next;
  std::vector<base::Chan<DerpMessage>>& candidates = state.candidates;
  for (;;) {
    std::shared_ptr<const DerpClientMap> clients;
    DerpClientPtr single;
    base::Context done;
    base::Signal changed;
    {
      // The signal is copied together with the map it belongs to, so a later swap of clients is
      // seen through changed.
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(base::kErrClosed);
      clients = derpClients_;
      single = derpCli_;
      done = done_;
      changed = clientsCh_;
    }
    auto is_ended = [&](const base::Chan<DerpMessage>& c) {
      return std::find(ended.begin(), ended.end(), c.source()) != ended.end();
    };
    // A map with entries takes precedence; the single client is read only when there is no map or
    // it is empty. Queues already found ended are left out, so a rebuild after one ends does not
    // pick it up again.
    candidates.clear();
    if (clients && !clients->empty()) {
      for (const auto& [region, cli] : *clients) {
        if (!cli) continue;
        auto ch = cli->Recv();
        if (!is_ended(ch)) candidates.push_back(std::move(ch));
      }
    } else if (single) {
      auto ch = single->Recv();
      if (!is_ended(ch)) candidates.push_back(std::move(ch));
    }

    // Made only when nothing is ready, so a steady stream of packets costs
    // no waiter per packet.
    std::optional<base::Waiter> waiter;
    bool restart = false;
    while (!restart) {
      if (done.Done()) return base::Fail(base::kErrClosed);
      // A new set of clients was installed: forget the ended queues and leave the inner loop, so
      // the outer one takes a new snapshot.
      if (changed.TryTake()) {
        ended.clear();
        break;
      }
      // No priority among regions: start each scan after the last one
      // that answered. What is ready fills the batch, each region's
      // packets in their order.
      size_t out = 0;
      for (size_t i = 0; i < candidates.size() && !restart && out < bufs.size(); i++) {
        // The remainder also covers a cursor left from a longer list: with next at 2 and two
        // candidates, the scan starts at index 0.
        size_t idx = (next + i) % candidates.size();
        while (out < bufs.size()) {
          // Everything queued that fits, under one lock of the queue.
          std::vector<DerpMessage>& got = state.got;
          got.clear();
          // Asks for no more than the free slots, and a message fills at most one, so bufs[out]
          // below stays in range.
          if (candidates[idx].TryRecvMany(got, bufs.size() - out) == 0) {
            // Checked only after nothing came out, so packets still queued in a closed queue are
            // delivered before it is dropped from the list.
            if (candidates[idx].Ended()) {
              ended.push_back(candidates[idx].source());
              restart = true;
            }
            break;
          }
          next = (idx + 1) % candidates.size();
          for (const DerpMessage& msg : got) {
            if (msg.Payload.size() > bufs[out].size()) {
              // The counter rises for each oversize frame, while the log line is limited by one
              // window shared by all peers.
              Metrics().recvOversize.Inc();
              if (auto r = OversizeWindow().Note("", base::RealClock().Now())) {
                base::LogWarnf(
                    "wg: dropped oversize relayed frame from peer {}: {} bytes exceeds the {}-byte receive buffer "
                    "(+{} more since the last line; this peer's MTU or path is wrong \u2014 see "
                    "vpn_agent_derp_recv_dropped_total{{reason={}}})",
                    KeyPrefixHex(msg.SrcKey), msg.Payload.size(), bufs[out].size(), r->suppressed,
                    base::Quote("oversize"));
              }
              // out is not advanced, so the next message takes this slot and the batch has no
              // gaps.
              continue;
            }
            // The relay client splits disco packets off before they reach its
            // queue; one that slipped through must still never reach the device.
            if (disco::LooksLikeDisco(msg.Payload)) continue;
            std::copy(msg.Payload.begin(), msg.Payload.end(), bufs[out].begin());
            sizes[out] = msg.Payload.size();
            // Packets in a row from one peer share an endpoint object, across calls too. Starting
            // with none cached, frames from A, A, B create two endpoints.
            if (!state.lastEp || state.lastEp->PubKey() != msg.SrcKey) {
              state.lastEp = std::make_shared<DerpEndpoint>(msg.SrcKey);
            }
            eps[out++] = state.lastEp;
          }
        }
      }
      // Comes before the restart check so that packets already copied are handed over even if a
      // queue has just ended; the next call finds that queue ended again.
      if (out > 0) return out;
      if (restart) break;
      // Kept across the passes of the inner loop. It watches this candidate list, so a rebuilt
      // list gets a waiter of its own.
      if (!waiter) {
        waiter.emplace(done);
        waiter->Watch(changed);
        for (const auto& c : candidates) waiter->Watch(c);
      }
      // Wakes on a packet or on a change of clients, and the loop then looks again at both. False
      // means the bind's context has ended.
      if (!waiter->Wait()) return base::Fail(base::kErrClosed);
    }
  }
}

// ---------------------------------------------------------------------------
// Sending

base::Status DualBind::Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep) {
  // The endpoint's dynamic type is the whole routing decision: a relay endpoint carries the peer's
  // key, a UDP one an address.
  if (const auto* d = dynamic_cast<const DerpEndpoint*>(&ep)) return sendDerp(bufs, d->PubKey());
  if (const auto* u = dynamic_cast<const UdpEndpoint*>(&ep)) return sendUDP(bufs, *u);
  return base::Failf("wg.DualBind: unknown endpoint type {}", TypeName(ep));
}

// Sends one datagram. Interrupted calls are repeated, and a full buffer is waited on for up to
// kSendWaitMs before each new try. If that wait brings no room, the original EAGAIN is returned as
// the error.
base::Status DualBind::writeTo(const Socket& sock, const sockaddr_storage& sa, socklen_t len,
                               std::span<const uint8_t> b) {
  auto use = sock.fd->Acquire();
  if (!use) return base::Fail(base::kErrClosed);
  for (;;) {
    ssize_t n = ::sendto(use.fd(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&sa), len);
    if (n >= 0) return base::Ok();
    // Saved at once, since the wait below can overwrite errno.
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto w = sock.fd->Wait(use, POLLOUT, kSendWaitMs);
      if (w == wireguard::SharedFd::WaitResult::kReady) continue;
      if (w == wireguard::SharedFd::WaitResult::kClosed) return base::Fail(base::kErrClosed);
    }
    return base::Fail(base::SyscallError("sendto", err));
  }
}

// An empty list removes the guard. The guard is immutable and replaced as a whole, so a send in
// progress finishes with the one it copied. Addresses caught earlier stay in the list.
void DualBind::SetRouteGuard(std::vector<netx::Prefix> prefixes, std::function<void()> onCaught) {
  std::shared_ptr<const RouteGuard> g;
  if (!prefixes.empty()) g = std::make_shared<const RouteGuard>(RouteGuard{std::move(prefixes), std::move(onCaught)});
  std::lock_guard lock(mu_);
  guard_ = std::move(g);
}

std::vector<netx::Addr> DualBind::CaughtAddrs() const {
  std::lock_guard lock(caughtMu_);
  return caught_;
}

base::Status DualBind::guardRoute(const netx::Addr& dst) {
  std::shared_ptr<const RouteGuard> g;
  {
    std::lock_guard lock(mu_);
    g = guard_;
  }
  if (!g) return base::Ok();
  netx::Addr a = dst.Unmap();
  for (const auto& p : g->prefixes) {
    if (!p.Contains(a)) continue;
    bool fresh = false;
    {
      std::lock_guard lock(caughtMu_);
      // An address is logged and reported once while it stays in this list. At kMaxCaught the
      // oldest entry makes room, and an address pushed out counts as new when it turns up again.
      if (std::find(caught_.begin(), caught_.end(), a) == caught_.end()) {
        if (caught_.size() >= kMaxCaught) caught_.erase(caught_.begin());
        caught_.push_back(a);
        fresh = true;
      }
    }
    if (fresh) {
      base::Logf("wg: datagram for {} dropped: the tunnel route {} holds it, so it would loop back into the tunnel",
                 a.String(), p.String());
      // Called with neither lock held, so the callback may call CaughtAddrs or SetRouteGuard.
      if (g->onCaught) g->onCaught();
    }
    // Returned for each datagram to a guarded address, also when nothing was logged.
    return base::Failf("udp write: {} lies in the tunnel route {}; dropped so it does not loop", a.String(),
                       p.String());
  }
  return base::Ok();
}

base::Status DualBind::sendUDP(std::span<const std::span<const uint8_t>> bufs, const UdpEndpoint& ep) {
  if (auto st = guardRoute(ep.dst().addr()); !st) return st;
  auto sock = socket();
  if (!sock) return base::Failf("wg.DualBind: UDP socket not open");
  // The address is written for the socket's family. No length, or another family, means this
  // socket cannot reach it, as with an IPv6 destination on an IPv4 socket.
  netx::SockAddr sa = netx::ToSockAddr(ep.dst(), sock->family == AF_INET6);
  if (sa.len == 0 || sa.family() != sock->family) {
    return base::Failf("udp write: cannot reach {} from an IPv4 socket", ep.DstToString());
  }
  // The buffers leave in order; runs of equal size go out as one GSO send.
  auto use = sock->fd->Acquire();
  if (!use) return base::Fail(base::Wrap(base::kErrClosed, "udp write"));
  auto st = wireguard::UdpSendBatch(*sock->fd, use, sock->offloads, sa.get(), sa.len, bufs, kSendWaitMs);
  if (!st) return base::Fail(base::Wrap(st.error(), "udp write"));
  return base::Ok();
}

// Disco packets pass the same route guard as tunnel data, since they leave through the same socket
// and could loop in the same way.
base::Status DualBind::SendDiscoUDP(const netx::AddrPort& to, std::span<const uint8_t> packet) {
  if (auto st = guardRoute(to.addr()); !st) return st;
  auto sock = socket();
  if (!sock) return base::Failf("wg.DualBind: socket not open");
  netx::SockAddr sa = netx::ToSockAddr(to, sock->family == AF_INET6);
  if (sa.len == 0 || sa.family() != sock->family) {
    return base::Failf("wg.DualBind: cannot reach {} from this socket", to.String());
  }
  return writeTo(*sock, sa.storage, sa.len, packet);
}

// Tries the fan-out first when the selector can name several regions and a client map is
// installed; otherwise, or when none of the named regions has a client, the batch goes through one
// client.
base::Status DualBind::sendDerp(std::span<const std::span<const uint8_t>> bufs, const Key& peer) {
  std::shared_ptr<RelaySelector> router;
  DerpClientPtr single;
  std::shared_ptr<const DerpClientMap> clients;
  {
    std::lock_guard lock(mu_);
    router = router_;
    single = derpCli_;
    clients = derpClients_;
  }
  bool have_map = clients && !clients->empty();

  // Fan-out over the regions the selector lists for this peer.
  auto* multi = dynamic_cast<multiRegionSelector*>(router.get());
  if (multi != nullptr && have_map) {
    std::vector<std::string> regions = multi->RelayRegionsForSend(peer);
    int attempted = 0;
    size_t best_sent = 0;
    bool any_complete = false;
    std::vector<std::string> failed;
    std::vector<base::Error> errors;
    for (const auto& region : regions) {
      auto it = clients->find(region);
      // A listed region without a client is not counted as attempted, so it cannot turn into a
      // failure report.
      if (it == clients->end() || !it->second) continue;
      attempted++;
      size_t sent = 0;
      for (const auto& b : bufs) {
        auto st = it->second->Send(peer, b);
        if (!st) {
          failed.push_back(region);
          errors.push_back(base::Error::WithCause(fmt::format("{}: {}", region, st.error().text()), st.error()));
          // The first refusal ends the batch for this region; the remaining regions still get it
          // from the start.
          break;
        }
        sent++;
      }
      best_sent = std::max(best_sent, sent);
      if (sent == bufs.size()) any_complete = true;
    }
    // One region that took the whole batch is enough, and refusals by the others are then not
    // reported.
    if (any_complete) return base::Ok();
    if (attempted > 0) {
      // The loss is measured against the region that got furthest: of 5 packets, with one region
      // taking 3 and another 1, 2 count as dropped.
      return fanoutFailure(attempted, static_cast<int64_t>(bufs.size() - best_sent), failed, errors, peer);
    }
  }

  // One client: the selector's region, else any installed one, else the
  // tunnel's single client.
  DerpClientPtr cli;
  if (!have_map) {
    cli = single;
  } else {
    if (router) {
      auto it = clients->find(router->RelayForSend(peer));
      // An unknown region, or one with a null client, leaves cli empty and the search goes on
      // below.
      if (it != clients->end()) cli = it->second;
    }
    if (!cli) {
      for (const auto& [region, c] : *clients) {
        if (c) {
          cli = c;
          break;
        }
      }
    }
    if (!cli) cli = single;
  }
  if (!cli) return base::Failf("wg.DualBind: no derp client available; cannot send to derp endpoint");
  // The batch goes out in one write where the client can: every hop of the
  // relay path then moves packets in bunches instead of one by one.
  if (auto st = cli->SendBatch(peer, bufs); !st) return base::Fail(base::Wrap(st.error(), "derp send"));
  return base::Ok();
}

base::Status DualBind::fanoutFailure(int attempted, int64_t dropped, const std::vector<std::string>& failed,
                                     const std::vector<base::Error>& errors, const Key& peer) {
  // Counted before the window is consulted, so the metric includes drops that are not logged.
  Metrics().sendAllRegionsFailed.Add(static_cast<double>(dropped));
  std::vector<std::string> ids = failed;
  // Sorted so that the same regions failing in another order share one window: "b" then "a" gives
  // the key "a,b".
  if (ids.size() >= 2) std::sort(ids.begin(), ids.end());
  std::string key;
  for (size_t i = 0; i < ids.size(); i++) key += (i ? "," : "") + ids[i];
  auto report = fanoutWindows_.Note(key, base::RealClock().Now(), dropped);
  // Within the window the drop is counted but not reported, and the device
  // sees a successful send.
  if (!report) return base::Ok();
  std::string note = report->first ? "first report"
                                   : fmt::format("+{} suppressed in the previous {}", report->suppressed,
                                                 base::FormatDuration(base::Round(report->since, 1s)));
  base::Error regionErrors = base::Error::JoinWith(errors, "; ");
  base::LogWarnf(
      "wg: dropped {} relayed packet(s) for peer {}: all {} relay region(s) refused [{}] ({}; see "
      "vpn_agent_derp_send_dropped_total{{reason={}}}): {}",
      dropped, KeyPrefixHex(peer), attempted, key, note, base::Quote("all_regions_failed"), regionErrors.text());
  return base::Fail(
      base::Error::WithCause(fmt::format("derp send: {} packet(s) dropped, all {} relay region(s) refused ({}): {}",
                                         dropped, attempted, note, regionErrors.text()),
                             regionErrors));
}

// ---------------------------------------------------------------------------
// STUN on the tunnel's socket

base::Result<std::string> DualBind::DiscoverSTUNEndpoint(const base::Context& ctx, std::string_view server) {
  // Discoveries share one answer queue; two at once would take each other's answers out of it.
  std::lock_guard one_at_a_time(stunMu_);
  auto sock = socket();
  if (!sock) return base::Failf("wg.DualBind: UDP socket not open");
  base::Context done;
  {
    std::lock_guard lock(mu_);
    // Taken before the name lookup, so a Close during the lookup is noticed in the loop below.
    done = done_;
  }
  auto addr = netx::DefaultResolver().ResolveAddrPort(ctx, server, kStunTimeout);
  if (!addr) return base::Fail(base::Wrapf(addr.error(), "resolve {}", base::Quote(server)));
  // One transaction ID serves the first request and its resends, so a late answer to any of them
  // is accepted.
  auto tx = stun::NewTxID();
  if (!tx) return base::Fail(base::Wrap(tx.error(), "build STUN request"));
  std::vector<uint8_t> req = stun::Request(*tx);
  netx::SockAddr sa = netx::ToSockAddr(*addr, sock->family == AF_INET6);

  // Answers to an earlier discovery are stale.
  while (stunRespCh_.TryRecv()) {
  }
  if (auto st = writeTo(*sock, sa.storage, sa.len, req); !st) {
    return base::Fail(base::Wrap(st.error(), "send STUN request"));
  }

  const base::Clock& clock = base::RealClock();
  // A deadline on the caller's context replaces the default, even when it is longer. The default
  // counts from here, after the name lookup.
  base::SteadyTime deadline = ctx.Deadline().value_or(clock.Now() + kStunTimeout);
  base::Duration interval = kStunFirstResend;
  base::SteadyTime resend_at = clock.Now() + interval;

  // One context that ends with the caller's or when the bind closes.
  auto [wctx, cancel] = base::Context::WithCancel(ctx);
  // The waiter follows a single context, so the bind's closing is turned into a cancel of that
  // one.
  auto on_close = done.OnDone(cancel);
  base::Waiter waiter(wctx);
  waiter.Watch(stunRespCh_);
  for (;;) {
    while (auto answer = stunRespCh_.TryRecv()) {
      auto msg = stun::Parse(*answer);
      // Malformed answers and those with another transaction ID are skipped without ending the
      // wait.
      if (!msg || msg->tx != *tx) continue;
      auto mapped = msg->XorMappedAddress();
      if (!mapped) return base::Fail(base::Wrap(mapped.error(), "XOR-MAPPED-ADDRESS"));
      if (!mapped->addr().IsValid()) return base::Failf("wg.DualBind: STUN returned nil mapped IP");
      return mapped->String();
    }
    base::SteadyTime now = clock.Now();
    // Tested after the queue is drained, so an answer already there still counts at the deadline.
    // It also precedes the context check: a passed caller deadline is reported as a timeout, a
    // cancel as the context's own error.
    if (now >= deadline) return base::Failf("wg.DualBind: STUN discovery timed out");
    if (done.Done()) return base::Fail(base::kErrClosed);
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (now >= resend_at) {
      if (auto st = writeTo(*sock, sa.storage, sa.len, req); !st) {
        return base::Fail(base::Wrap(st.error(), "resend STUN request"));
      }
      interval = std::min(interval * 2, kStunMaxResend);
      resend_at = now + interval;
    }
    // The result is not needed, because the loop tests answers, deadline, closing, cancel and
    // resend time again after each wake-up.
    waiter.Wait(std::min(deadline, resend_at));
  }
}

}  // namespace kavri::wg
