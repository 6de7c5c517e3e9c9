/*
 * Accepts relay clients, registers each under its public key and passes frames between them. An
 * accept loop per listening socket hands every connection to its own task, which registers the
 * client and then reads its frames; replies and forwarded frames go through a bounded queue to a
 * separate writer task, so a reader does not wait on another client's socket. Connection lists,
 * addresses and the frame log share one mutex, while fault switches are swapped as a whole and
 * counters are atomic. Stop ends one generation of listeners and connections, Restart begins
 * another, and Close is final.
 */
#include "tools/devserver/relay.h"

#include <openssl/ssl.h>

#include <cstring>

#include "internal/base/chan.h"
#include "internal/httpx/tls_util.h"
#include "internal/netx/socket.h"
#include "internal/wireguard/crypto.h"

namespace kavri::devserver {

using namespace std::chrono_literals;

namespace {

constexpr auto kWriteTimeout = 5s;

// One frame on its way to a client: its header and its payload, written
// together with the frames queued behind it.
struct OutFrame {
  std::array<uint8_t, derp::kHeaderLen> hdr{};
  std::vector<uint8_t> body;
};

// The length goes into two bytes, high byte first: a 300-byte body gives 1 and 44, since 1 * 256 +
// 44 = 300. A body must therefore stay within 65535 bytes.
OutFrame makeFrame(uint8_t type, std::vector<uint8_t> body) {
  OutFrame f;
  std::memcpy(f.hdr.data(), derp::kMagic.data(), 4);
  f.hdr[4] = type;
  f.hdr[5] = static_cast<uint8_t>(body.size() >> 8);
  f.hdr[6] = static_cast<uint8_t>(body.size());
  f.body = std::move(body);
  return f;
}

}  // namespace

// One client connection: its stream, its registered key and its bounded
// output queue, drained by its own writer task.
struct Relay::Peer {
  std::shared_ptr<derp::Conn> conn;
  derp::Key key{};
  base::Chan<OutFrame> out;
  explicit Peer(size_t cap) : out(cap) {}
};

// The fault slot is built from opts_, not from the parameter, which has been moved from by then.
// This relies on opts_ being declared before faults_ in the class.
Relay::Relay(RelayOptions opts) : opts_(std::move(opts)), faults_(std::make_shared<const RelayFaults>(opts_.faults)) {}

base::Result<std::unique_ptr<Relay>> Relay::Start(RelayOptions opts) {
  std::unique_ptr<Relay> r(new Relay(std::move(opts)));
  r->priv_ = wireguard::NewPrivateKey();
  r->pub_ = wireguard::PublicFromPrivate(r->priv_);
  if (r->opts_.tlsCertKeyPEM) {
    httpx::tls::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return base::Failf("relay tls: {}", httpx::tls::DrainErrors());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    auto kp = httpx::tls::LoadKeyPair(r->opts_.tlsCertKeyPEM->first, r->opts_.tlsCertKeyPEM->second);
    if (!kp) return base::Fail(kp.error());
    if (auto st = httpx::tls::UseKeyPair(ctx.get(), *kp); !st) return base::Fail(st.error());
    // Ownership passes to the raw sslCtx_ pointer, which the destructor frees. Until here the
    // smart pointer frees the context on each early return.
    r->sslCtx_ = ctx.release();
  }
  if (auto st = r->listen(); !st) return base::Fail(st.error());
  return r;
}

Relay::~Relay() {
  // Close joins the tasks first, because a serve task may still be using the TLS context in a
  // handshake.
  Close();
  if (sslCtx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

base::Status Relay::listen() {
  std::vector<std::string> want;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Failf("relay closed");
    want.push_back(addr_.empty() ? opts_.listen : addr_);
    if (!opts_.secondListen.empty()) want.push_back(secondAddr_.empty() ? opts_.secondListen : secondAddr_);
  }
  std::vector<base::UniqueFd> fds;
  std::vector<std::string> addrs;
  for (const auto& a : want) {
    auto fd = netx::ListenTCP(a);
    if (!fd) return base::Fail(fd.error());
    auto local = netx::LocalAddr(fd->get());
    if (!local) return base::Fail(local.error());
    addrs.push_back(local->String());
    fds.push_back(std::move(*fd));
  }
  // State changes only after every address is bound. If the second bind fails, the first
  // descriptor closes with the local vector and the recorded addresses stay as they were.
  std::lock_guard lk(mu_);
  addr_ = addrs[0];
  if (addrs.size() > 1) secondAddr_ = addrs[1];
  std::tie(gen_, cancelGen_) = base::Context::WithCancel(base::Context::Background());
  for (auto& fd : fds) {
    int raw = fd.get();
    listeners_.push_back(std::move(fd));
    // Each loop keeps a copy of its own generation's context. A restart replaces gen_, but a loop
    // left from before the Stop still sees its own context ended.
    base::Context ctx = gen_;
    // The done flag of an accept loop stays false, so spawn never reaps it; Close joins it.
    threads_.push_back(
        Task{std::jthread([this, raw, ctx] { acceptLoop(raw, ctx); }), std::make_shared<std::atomic<bool>>(false)});
  }
  return base::Ok();
}

std::string Relay::Addr() const {
  std::lock_guard lk(mu_);
  return addr_;
}

std::string Relay::SecondAddr() const {
  std::lock_guard lk(mu_);
  return secondAddr_;
}

int Relay::Port() const {
  auto ap = netx::AddrPort::Parse(Addr());
  return ap ? ap->port() : 0;
}

RelayFaults Relay::Faults() const { return *faults_.load(); }

void Relay::SetFaults(RelayFaults f) { faults_.store(std::make_shared<const RelayFaults>(std::move(f))); }

void Relay::UpdateFaults(const std::function<void(RelayFaults&)>& change) {
  // The callback runs with mu_ held, so it must not call methods that lock it, such as Addr,
  // Clients or Stats-style waits through WaitUntil.
  std::lock_guard lk(mu_);  // one change at a time
  RelayFaults f = *faults_.load();
  change(f);
  faults_.store(std::make_shared<const RelayFaults>(std::move(f)));
}

void Relay::Stop() {
  std::vector<base::UniqueFd> ls;
  std::list<std::shared_ptr<Peer>> conns;
  {
    std::lock_guard lk(mu_);
    if (cancelGen_) cancelGen_();
    ls = std::move(listeners_);
    listeners_.clear();
    // The list is copied, not cleared: each serve task removes its own peer on the way out.
    // Shutting the connections down after the lock is released keeps those tasks from waiting on
    // this loop.
    conns = conns_;
    byKey_.clear();
  }
  for (auto& p : conns) {
    p->conn->Shutdown();
    p->out.Close();
  }
  // The accept loops see their context end; the listening sockets close
  // here, so a dial now is refused.
  ls.clear();
  changed();
}

// Fails once Close has run, because closed_ is never reset.
base::Status Relay::Restart() { return listen(); }

void Relay::Close() {
  Stop();
  std::list<Task> threads;
  {
    std::lock_guard lk(mu_);
    // From here on spawn refuses new tasks, so the list taken below is complete. It is joined
    // outside the lock because ending tasks still take mu_ in serve, seen and changed. Calling
    // Close from one of the relay's own threads would make that thread join itself.
    closed_ = true;
    threads = std::move(threads_);
  }
  threads.clear();  // joins
}

// Runs fn on a new thread and, on the same occasion, reaps threads that have finished, so a
// long-lived relay does not collect one dead thread per past connection. After Close the task is
// dropped without running, and whatever it captured is released.
void Relay::spawn(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    for (auto it = threads_.begin(); it != threads_.end();) {
      // The successor is taken before the splice, since afterwards the iterator walks the finished
      // list instead of threads_.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
  }
  finished.clear();  // joins tasks that have ended
}

void Relay::acceptLoop(int listenFd, const base::Context& ctx) {
  while (!ctx.Done()) {
    auto fd = netx::AcceptTCP(ctx, listenFd);
    if (!fd) {
      if (ctx.Done()) return;
      std::this_thread::sleep_for(10ms);  // a transient accept error: try again shortly
      continue;
    }
    // std::function needs a copyable callable, so the descriptor travels in a shared_ptr and is
    // moved out when the task runs.
    auto shared = std::make_shared<base::UniqueFd>(std::move(*fd));
    spawn([this, shared, ctx] { serve(std::move(*shared), ctx); });
  }
}

// Owns a connection from accept to cleanup. The TLS handshake and the registration each get their
// own registerTimeout, so with the default of 10 s a TLS client can take close to 20 s in all.
void Relay::serve(base::UniqueFd fd, const base::Context& ctx) {
  std::shared_ptr<derp::Conn> conn;
  if (sslCtx_ != nullptr) {
    auto [hctx, cancel] = base::Context::WithTimeout(ctx, opts_.registerTimeout);
    auto c = derp::Conn::AcceptTLS(hctx, std::move(fd), static_cast<SSL_CTX*>(sslCtx_));
    cancel();
    if (!c) return;
    conn = *c;
  } else {
    conn = derp::Conn::FromAccepted(std::move(fd));
  }
  auto peer = std::make_shared<Peer>(opts_.outQueue);
  peer->conn = conn;
  {
    std::lock_guard lk(mu_);
    // Stop cancels the context and copies conns_ under the same lock. A connection arriving at
    // that moment is therefore either in Stop's copy or sees the ended context here; without this
    // check it could outlive the Stop.
    if (ctx.Done()) return;
    conns_.push_back(peer);
  }
  auto onStop = ctx.OnDone([conn] { conn->Shutdown(); });
  auto reg = registerPeer(*conn, peer);
  if (reg) forward(peer);
  conn->Shutdown();
  // Closing the queue is what ends the writer task, which waits on it without a timeout.
  peer->out.Close();
  {
    std::lock_guard lk(mu_);
    conns_.remove(peer);
    // A connection that closes removes only its own mapping: a newer one of
    // the same key keeps the traffic.
    auto it = byKey_.find(peer->key);
    if (it != byKey_.end() && it->second == peer) byKey_.erase(it);
  }
  changed();
}

// Runs the handshake: REGISTER, challenge, proof, acknowledgement. One deadline covers all of it
// rather than each frame, and it is lifted before normal traffic. An error return makes serve
// close the connection.
base::Result<derp::Key> Relay::registerPeer(derp::Conn& c, std::shared_ptr<Peer>& peer) {
  c.SetDeadline(std::chrono::steady_clock::now() + opts_.registerTimeout);
  auto f = derp::DecodeFrame(c);
  if (!f) return base::Fail(f.error());
  seen(f->type, f->payload.size(), {});
  if (f->type != derp::kFrameRegister || f->payload.size() < 32) return base::Failf("expected REGISTER");
  derp::Key key;
  std::memcpy(key.data(), f->payload.data(), 32);
  // One snapshot serves the whole registration, so a switch flipped halfway through cannot mix two
  // behaviours.
  const RelayFaults faults = Faults();
  if (faults.registerUnanswered) {
    c.SetDeadline(std::nullopt);
    while (auto g = derp::DecodeFrame(c)) seen(g->type, g->payload.size(), {});
    return base::Failf("register unanswered");
  }
  if (!faults.noChallenge) {
    derp::RegisterChallenge ch;
    ch.RelayPub = pub_;
    wireguard::RandomBytes(ch.Nonce);
    std::vector<uint8_t> payload(ch.RelayPub.begin(), ch.RelayPub.end());
    payload.insert(payload.end(), ch.Nonce.begin(), ch.Nonce.end());
    // A shorter length cuts the end off the key and nonce, a longer one appends 0x5a bytes.
    // Clamping at zero keeps a negative setting from turning into a huge size_t.
    payload.resize(static_cast<size_t>(std::max(0, faults.challengeLen)), 0x5a);
    if (!derp::EncodeFrame(c, derp::kFrameRegisterChallenge, payload)) return base::Failf("write challenge");
    auto p = derp::DecodeFrame(c);
    if (!p) return base::Fail(p.error());
    seen(p->type, p->payload.size(), {});
    // The proof is the tag the client's key would give: X25519 of our
    // private value and its key equals X25519 of its private key and ours.
    auto want = derp::SignPoP(priv_, derp::RegisterChallenge{.RelayPub = key, .Nonce = ch.Nonce});
    // The size and the presence of the expected tag are tested before the comparison that depends
    // on them. An expected tag that could not be computed counts as a bad proof.
    const bool good = p->type == derp::kFrameRegisterProof && p->payload.size() == 32 && want &&
                      wireguard::ConstantTimeEqual(*want, p->payload) && !faults.refuseProof;
    if (!good) {
      stats_.proofsRejected++;
      return base::Failf("bad proof");
    }
  }
  const std::string region = faults.reportRegion.empty() ? opts_.regionID : faults.reportRegion;
  // Registered before the acknowledgement goes out: frames for the key
  // queue up until the writer starts, and the recorded time is never later
  // than anything the client does after it.
  peer->key = key;
  stats_.registrations++;
  {
    std::lock_guard lk(mu_);
    registrations_.push_back(std::chrono::steady_clock::now());
    // A connection about to be closed on purpose is not mapped, so an older connection with the
    // same key goes on receiving.
    if (!faults.closeAfterRegister) byKey_[key] = peer;
  }
  changed();
  if (!derp::EncodeFrame(c, derp::kFrameRegisterAck,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(region.data()), region.size()))) {
    return base::Failf("write ack");
  }
  c.SetDeadline(std::nullopt);
  if (faults.closeAfterRegister) {
    (void)derp::EncodeFrame(c, derp::kFrameClose, {});
    return base::Failf("closed after register");
  }
  return key;
}

void Relay::forward(const std::shared_ptr<Peer>& from) {
  // The writer starts only after registerPeer has written the acknowledgement, so frames queued in
  // the meantime cannot overtake it on the wire.
  spawn([this, from] { writer(from); });
  derp::Conn& c = *from->conn;
  for (;;) {
    auto faults = faults_.load();
    if (faults->stopReading) {
      // Reads nothing more: the client's writes back up in the socket.
      while (!c.IsShutdown() && faults_.load()->stopReading) std::this_thread::sleep_for(20ms);
      if (c.IsShutdown()) return;
    }
    auto f = derp::DecodeFrame(c);
    if (!f) return;
    seen(f->type, f->payload.size(), from->key);
    // Loaded again because DecodeFrame may have blocked for long; a switch flipped during the wait
    // then applies to this frame.
    faults = faults_.load();
    switch (f->type) {
      case derp::kFrameSend: {
        // The destination key alone takes 32 bytes. A SEND of exactly 32 carries an empty packet
        // and is still forwarded; a shorter one is ignored and not counted.
        if (f->payload.size() < 32) break;
        if (faults->wedge) {
          stats_.droppedFault++;
          break;
        }
        derp::Key dst;
        std::memcpy(dst.data(), f->payload.data(), 32);
        std::shared_ptr<Peer> to;
        {
          std::lock_guard lk(mu_);
          auto it = byKey_.find(dst);
          if (it != byKey_.end()) to = it->second;
        }
        if (!to) {
          stats_.droppedUnknown++;
          break;
        }
        // A RECV is as long as the SEND it came from: the sender's key
        // takes the destination's place in front of the packet.
        std::memcpy(f->payload.data(), from->key.data(), 32);
        if (enqueue(*to, derp::kFrameRecv, std::move(f->payload))) stats_.forwarded++;
        break;
      }
      case derp::kFrameKeepalive:
        enqueue(*from, derp::kFrameKeepaliveAnswer, {});
        break;
      case derp::kFrameEcho:
        if (faults->wedge) break;
        enqueue(*from, faults->busy ? derp::kFrameEchoBusy : derp::kFrameEchoReply, std::move(f->payload));
        break;
      default:
        break;
    }
  }
}

// Never waits for room, so a slow client loses its own frames instead of stalling the sender's
// read loop. Under the silent switch nothing is queued and no drop is counted.
bool Relay::enqueue(Peer& to, uint8_t type, std::vector<uint8_t> body) {
  if (faults_.load()->silent) return false;
  if (to.out.TrySend(makeFrame(type, std::move(body)))) return true;
  stats_.droppedQueueFull++;
  return false;
}

void Relay::writer(const std::shared_ptr<Peer>& p) {
  // Frames already queued go out with the first one in a single gathered
  // write, up to about 64 KB.
  constexpr size_t kBatch = 64 * 1024;  // NOLINT(bugprone-implicit-widening-of-multiplication-result): fits in int
  std::vector<OutFrame> batch;
  std::vector<std::span<const uint8_t>> parts;
  for (;;) {
    auto frame = p->out.Recv(base::Context::Background());
    if (!frame) return;
    batch.clear();
    parts.clear();
    size_t bytes = frame->hdr.size() + frame->body.size();
    batch.push_back(std::move(*frame));
    // The size is tested before the next frame is taken, so a batch at 65000 bytes still accepts
    // one more whole frame and may end above 65536.
    while (bytes < kBatch) {
      auto more = p->out.TryRecv();
      if (!more) break;
      bytes += more->hdr.size() + more->body.size();
      batch.push_back(std::move(*more));
    }
    // Frames queued before the switch was flipped are discarded here, and the queue keeps
    // draining.
    if (faults_.load()->silent) continue;
    // The spans point into the batch, headers included, so they are built only once it is
    // complete; growing the vector would move its elements and leave earlier spans dangling.
    for (const auto& f : batch) {
      parts.emplace_back(f.hdr);
      if (!f.body.empty()) parts.emplace_back(f.body);
    }
    p->conn->SetWriteDeadline(std::chrono::steady_clock::now() + kWriteTimeout);
    if (!p->conn->WriteVec(parts)) {
      // Also wakes this client's read loop, which then returns and lets serve clean up.
      p->conn->Shutdown();
      return;
    }
  }
}

void Relay::seen(uint8_t type, size_t len, const derp::Key& from) {
  {
    std::lock_guard lk(mu_);
    seen_.push_back(SeenFrame{.type = type, .length = len, .from = from});
    if (seen_.size() > kMaxSeen) seen_.pop_front();
    changes_++;
  }
  cv_.notify_all();
}

void Relay::changed() const {
  {
    std::lock_guard lk(mu_);
    changes_++;
  }
  cv_.notify_all();
}

size_t Relay::Clients() const {
  std::lock_guard lk(mu_);
  return byKey_.size();
}

RelayStats Relay::Stats() const {
  // Each counter is loaded on its own without a lock, so under traffic the values may come from
  // slightly different moments.
  return RelayStats{.registrations = stats_.registrations.load(),
                    .proofsRejected = stats_.proofsRejected.load(),
                    .forwarded = stats_.forwarded.load(),
                    .droppedUnknown = stats_.droppedUnknown.load(),
                    .droppedQueueFull = stats_.droppedQueueFull.load(),
                    .droppedFault = stats_.droppedFault.load()};
}

std::vector<SeenFrame> Relay::Frames() const {
  std::lock_guard lk(mu_);
  return {seen_.begin(), seen_.end()};
}

std::vector<base::SteadyTime> Relay::Registrations() const {
  std::lock_guard lk(mu_);
  return registrations_;
}

bool Relay::WaitUntil(const std::function<bool(const Relay&)>& pred, base::Duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard lk(mu_);
      // The change number is read before pred runs. A change that lands while pred is evaluating
      // then differs from gen, and the wait below returns at once instead of missing it.
      gen = changes_;
    }
    // Called without mu_, since pred is expected to use accessors that lock it.
    if (pred(*this)) return true;
    // Counters change without a notification: look again every 10 ms.
    std::unique_lock lk(mu_);
    if (std::chrono::steady_clock::now() >= deadline) {
      lk.unlock();
      return pred(*this);
    }
    // With a 25 ms timeout and no changes, the waits end at about 10, 20 and 25 ms, and pred gets
    // a last look at the deadline.
    cv_.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + 10ms), [&] { return changes_ != gen; });
  }
}

}  // namespace kavri::devserver
