/*
 * Carries a byte stream over a non-blocking socket, either plain or through OpenSSL when ssl_ is
 * set, while callers see blocking reads and writes with deadlines. Each operation tries the I/O
 * first and calls waitIO only when the socket is not ready, then tries again. One reader and one
 * writer may run at once: sslMu_ covers each TLS call and is released before polling, so a waiting
 * side does not hold up the other. The read buffer and its positions have no lock, and a long
 * write takes several steps, so each direction needs a single user at a time. Shutdown may come
 * from another thread and turns pending work into kErrClosed.
 */
#include "internal/derp/conn.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/httpx/tls_util.h"
#include "internal/netx/addr.h"

namespace kavri::derp {
namespace {

// NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant that fits in int
constexpr size_t kReadBuffer = 64 * 1024;

// Zero is reserved to mean "no deadline", so a time point that is exactly 0 is stored as 1, one
// tick later, instead of being lost.
int64_t toNs(std::optional<base::SteadyTime> t) {
  if (!t) return 0;
  int64_t ns = t->time_since_epoch().count();
  return ns == 0 ? 1 : ns;
}

std::optional<base::SteadyTime> fromNs(int64_t ns) {
  if (ns == 0) return std::nullopt;
  return base::SteadyTime(base::Duration(ns));
}

// Gives poll its timeout: -1 waits without limit, and 0 for a deadline already passed checks
// readiness once. Rounding up matters because waitIO reports a timeout as soon as poll returns 0:
// with 0.3 ms left this gives 1, where rounding down would time out early.
int pollTimeoutMs(std::optional<base::SteadyTime> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= base::Duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Empties OpenSSL's error queue into the message, so the details do not linger and colour a later
// SSL_get_error on this thread.
base::Error tlsError(std::string_view what) {
  std::string detail = httpx::tls::DrainErrors();
  return base::Errorf("tls: {}{}{}", what, detail.empty() ? "" : ": ", detail);
}

}  // namespace

// The read and write loops rely on EAGAIN to learn that they must wait, so the socket is made
// non-blocking here. The eventfd is non-blocking too, so neither signalling nor draining it can
// stall.
Conn::Conn(base::UniqueFd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  (void)netx::SetNonblocking(fd_.get(), true);
}

Conn::~Conn() {
  // The destructor body runs before members are destroyed, so the TLS object goes while fd_ still
  // holds its descriptor.
  if (ssl_ != nullptr) SSL_free(ssl_);
}

std::shared_ptr<Conn> Conn::FromAccepted(base::UniqueFd fd) { return std::shared_ptr<Conn>(new Conn(std::move(fd))); }

base::Result<std::shared_ptr<Conn>> Conn::DialTCP(const base::Context& ctx, std::string_view address,
                                                  const SocketControl& control) {
  auto fd = netx::DialTCP(ctx, address, control);
  if (!fd) return base::Fail(fd.error());
  return FromAccepted(std::move(*fd));
}

base::Result<std::shared_ptr<Conn>> Conn::DialTLS(const base::Context& ctx, std::string_view address,
                                                  const TlsConfig& cfg, const SocketControl& control) {
  // The name to check falls back to the host part of the address when the configuration gives
  // none.
  std::string name = cfg.ServerName;
  if (name.empty()) {
    if (auto hp = netx::SplitHostPort(address)) name = hp->host;
  }
  // The context is prepared before dialling, so a bad root certificate fails without opening a
  // connection. It may be released on return because SSL_new takes its own reference.
  httpx::tls::SslCtxPtr sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return base::Fail(tlsError("context"));
  SSL_CTX_set_min_proto_version(sctx.get(), cfg.MinVersion != 0 ? cfg.MinVersion : TLS1_2_VERSION);
  SSL_CTX_set_options(sctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (cfg.InsecureSkipVerify) {
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    auto store = httpx::tls::MakeStore(cfg.RootCAsPEM.empty() || cfg.SystemRootsToo, cfg.RootCAsPEM);
    if (!store) return base::Fail(store.error());
    // SSL_CTX_set_cert_store takes ownership of the store, hence release(); keeping it here as
    // well would free it twice.
    SSL_CTX_set_cert_store(sctx.get(), store->release());
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  }

  auto tcp = DialTCP(ctx, address, control);
  if (!tcp) return tcp;
  auto c = *tcp;
  c->ssl_ = SSL_new(sctx.get());
  if (c->ssl_ == nullptr) return base::Fail(tlsError("new connection"));
  // Partial writes let SSL_write_ex report progress before the whole buffer is sent, which
  // writeRaw tracks in its offset. The moving-buffer mode lets a retry pass a different address
  // for the same bytes.
  SSL_set_mode(c->ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_);
  auto ip = netx::Addr::Parse(name);
  if (cfg.InsecureSkipVerify) {
    // Without verification the name serves only as SNI, and an IP literal is left out because SNI
    // carries host names.
    if (!ip && !name.empty()) SSL_set_tlsext_host_name(c->ssl_, name.c_str());
  } else if (ip) {
    // An IP target is matched against the certificate's IP entries, not its DNS names. Unmap turns
    // an IPv4-mapped IPv6 address into plain IPv4, the form such an entry would have.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip->Unmap().String().c_str()) != 1)
      return base::Fail(tlsError("server ip"));
  } else if (!name.empty()) {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(c->ssl_, name.c_str()) != 1) return base::Fail(tlsError("server name"));
    SSL_set_tlsext_host_name(c->ssl_, name.c_str());
  }
  if (auto st = httpx::tls::SetSocket(c->ssl_, c->fd_.get()); !st) return base::Fail(st.error());
  // SSL_do_handshake needs the client or server role to be set beforehand.
  SSL_set_connect_state(c->ssl_);
  if (auto st = c->handshake(ctx, false); !st) return base::Fail(st.error());
  return c;
}

// Takes over fd even on failure, since the Conn that owns it is dropped on each error return. The
// caller keeps its own reference to server_ctx.
base::Result<std::shared_ptr<Conn>> Conn::AcceptTLS(const base::Context& ctx, base::UniqueFd fd, SSL_CTX* server_ctx) {
  auto c = FromAccepted(std::move(fd));
  c->ssl_ = SSL_new(server_ctx);
  if (c->ssl_ == nullptr) return base::Fail(tlsError("new connection"));
  SSL_set_mode(c->ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (auto st = httpx::tls::SetSocket(c->ssl_, c->fd_.get()); !st) return base::Fail(st.error());
  SSL_set_accept_state(c->ssl_);
  if (auto st = c->handshake(ctx, true); !st) return base::Fail(st.error());
  return c;
}

// Repeats SSL_do_handshake until it finishes, waiting between attempts for whichever direction
// OpenSSL asks for. The context bounds the wait here; the read and write deadlines are not
// consulted.
base::Status Conn::handshake(const base::Context& ctx, bool server) {
  for (;;) {
    if (ctx.Done()) return base::Fail(netx::ContextDoneError(ctx));
    int err;
    {
      std::lock_guard lk(sslMu_);
      // SSL_get_error also looks at this thread's error queue, so a leftover entry from earlier
      // work could make a mere "want read" look like a failure.
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      if (r == 1) return base::Ok();
      err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // On the client a failed verification is reported first, because its reason is more useful
        // than the generic handshake error in the queue.
        long vr = SSL_get_verify_result(ssl_);
        if (!server && vr != X509_V_OK) {
          ERR_clear_error();
          return base::Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr));
        }
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return base::Fail(base::kErrEOF);
        return base::Fail(tlsError("handshake"));
      }
    }
    auto ready = netx::WaitFd(ctx, fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
    if (!ready) return base::Fail(ready.error());
    if (shut_.load()) return base::Fail(base::kErrClosed);
  }
}

// Deadlines are read when a wait begins. A wait already in progress keeps the value it was given,
// and a new one applies from the next wait.
void Conn::SetReadDeadline(std::optional<base::SteadyTime> t) { readDeadlineNs_.store(toNs(t)); }
void Conn::SetWriteDeadline(std::optional<base::SteadyTime> t) { writeDeadlineNs_.store(toNs(t)); }
std::optional<base::SteadyTime> Conn::readDeadline() const { return fromNs(readDeadlineNs_.load()); }
std::optional<base::SteadyTime> Conn::writeDeadline() const { return fromNs(writeDeadlineNs_.load()); }

// The flag is set before the socket is shut down, so a thread woken by the shutdown finds it and
// returns kErrClosed instead of end of stream. The descriptor stays open until destruction, so its
// number cannot be reused while another thread is still using it. Later calls return at once.
void Conn::Shutdown() {
  if (shut_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  wakeReader();
}

// Needed besides Shutdown because a TLS write can pull incoming bytes off the socket into the TLS
// object, leaving poll nothing to report to a waiting reader. Wakes add up in the eventfd counter:
// three before the reader looks are cleared by one read.
void Conn::wakeReader() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_.get(), &one, sizeof one);
  (void)n;
}

std::string Conn::RemoteAddress() const {
  auto ap = netx::RemoteAddr(fd_.get());
  return ap ? ap->String() : std::string();
}

// Success means only "try again": hang-ups and socket errors also end the poll, and the caller's
// next I/O call finds out which it was.
base::Status Conn::waitIO(short events, std::optional<base::SteadyTime> deadline) {
  for (;;) {
    if (shut_.load()) return base::Fail(base::kErrClosed);
    pollfd fds[2] = {{fd_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    // Only the reader watches the wake-up descriptor: a writer is woken by
    // the socket's own shutdown.
    const nfds_t n = events == POLLIN ? 2 : 1;
    int rc = ::poll(fds, n, pollTimeoutMs(deadline));
    if (rc < 0) {
      // Going round again recomputes the timeout from the deadline, so signals do not extend the
      // wait.
      if (errno == EINTR) continue;
      return base::Fail(base::SyscallError("poll", errno));
    }
    // Checked before the timeout so that a shutdown wins when both happen together.
    if (shut_.load()) return base::Fail(base::kErrClosed);
    if (rc == 0) return base::Fail(netx::TimeoutError());
    if (n == 2 && fds[1].revents != 0) {
      uint64_t v;
      // Reading resets the counter; otherwise each later poll would return immediately.
      ssize_t r = ::read(wake_.get(), &v, sizeof v);
      (void)r;
    }
    return base::Ok();
  }
}

// Returns as soon as some bytes arrive, with 0 for end of stream. The repeated shut_ checks
// separate an end caused by our own Shutdown from one caused by the peer.
base::Result<size_t> Conn::readRaw(std::span<uint8_t> buf) {
  for (;;) {
    if (shut_.load()) return base::Fail(base::kErrClosed);
    if (ssl_ == nullptr) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        if (shut_.load()) return base::Fail(base::kErrClosed);
        return size_t{0};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        if (shut_.load()) return base::Fail(base::kErrClosed);
        return base::Fail(base::SyscallError("read", errno));
      }
      if (auto st = waitIO(POLLIN, readDeadline()); !st) return base::Fail(st.error());
      continue;
    }
    int err;
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      size_t got = 0;
      if (SSL_read_ex(ssl_, buf.data(), buf.size(), &got) == 1) return got;
      err = SSL_get_error(ssl_, 0);
      // The peer's TLS close notice is reported as 0, just like end of stream on plain TCP.
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (shut_.load()) return base::Fail(base::kErrClosed);
        if (errno != 0 && errno != EAGAIN) return base::Fail(base::SyscallError("read", errno));
        return size_t{0};
      }
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        if (shut_.load()) return base::Fail(base::kErrClosed);
        return base::Fail(tlsError("read"));
      }
    }
    // A TLS read can need to send before it can go on, so the direction comes from OpenSSL. The
    // lock is already released here, which lets a writer proceed meanwhile.
    if (auto st = waitIO(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, readDeadline()); !st) {
      return base::Fail(st.error());
    }
  }
}

// Overwrites the buffer from its start, so it may be called only when all buffered bytes have been
// consumed. The buffer is allocated on first use, and a failed read leaves the positions
// unchanged.
base::Result<size_t> Conn::fillBuffer() {
  if (rbuf_.empty()) rbuf_.resize(kReadBuffer);
  auto n = readRaw(rbuf_);
  if (!n) return n;
  rpos_ = 0;
  rend_ = *n;
  return n;
}

// Tells whether a whole frame can be read without touching the socket. Bytes 5 and 6 of the header
// hold the payload length, high byte first: 0x01 and 0x2C give 300, so kHeaderLen + 300 bytes must
// be buffered. Bytes still held inside OpenSSL are not counted.
bool Conn::FrameBuffered() const {
  const size_t have = rend_ - rpos_;
  if (have < kHeaderLen) return false;
  const uint8_t* h = rbuf_.data() + rpos_;
  return have >= kHeaderLen + ((size_t{h[5]} << 8) | h[6]);
}

// May return less than asked: with 10 bytes buffered and 100 requested it returns 10 without
// waiting for more. For a non-empty buf, 0 means end of stream.
base::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (rpos_ == rend_) {
    // A large read goes straight into the caller's buffer.
    if (buf.size() >= kReadBuffer) return readRaw(buf);
    auto n = fillBuffer();
    if (!n || *n == 0) return n;
  }
  size_t take = std::min(buf.size(), rend_ - rpos_);
  std::memcpy(buf.data(), rbuf_.data() + rpos_, take);
  rpos_ += take;
  return take;
}

// Sends everything or fails. An error does not say how much went out, so after one the peer may
// hold part of a frame and the stream cannot be resumed at a frame boundary.
base::Status Conn::writeRaw(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    if (shut_.load()) return base::Fail(base::kErrClosed);
    short want = POLLOUT;
    if (ssl_ == nullptr) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
      // which would by default end the process.
      ssize_t n = ::send(fd_.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        if (shut_.load()) return base::Fail(base::kErrClosed);
        return base::Fail(base::SyscallError("write", errno));
      }
    } else {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      size_t put = 0;
      if (SSL_write_ex(ssl_, data.data() + off, data.size() - off, &put) == 1) {
        off += put;
        // A write may have read records the reader now waits for.
        if (SSL_has_pending(ssl_)) wakeReader();
        continue;
      }
      int err = SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        if (shut_.load()) return base::Fail(base::kErrClosed);
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          // OpenSSL can report a system error without errno being set; EPIPE then stands in so the
          // error is not code 0.
          return base::Fail(base::SyscallError("write", errno != 0 ? errno : EPIPE));
        }
        return base::Fail(tlsError("write"));
      }
    }
    // The combined mask differs from plain POLLIN, so waitIO does not take the writer for the
    // reader and consume a wake-up meant for it.
    if (auto st = waitIO(want == POLLIN ? static_cast<short>(POLLIN | POLLOUT) : want, writeDeadline()); !st) {
      return base::Fail(st.error());
    }
  }
  return base::Ok();
}

base::Status Conn::Write(std::span<const uint8_t> data) { return writeRaw(data); }

base::Status Conn::WriteVec(std::span<const std::span<const uint8_t>> parts) {
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  if (total == 0) return base::Ok();
  // TLS data must pass through OpenSSL, which takes one contiguous buffer, so the parts are joined
  // first. A single part needs no copy.
  if (ssl_ != nullptr || parts.size() == 1) {
    if (parts.size() == 1) return writeRaw(parts[0]);
    std::vector<uint8_t> buf;
    buf.reserve(total);
    for (const auto& p : parts) buf.insert(buf.end(), p.begin(), p.end());
    return writeRaw(buf);
  }
  // Plain TCP: sendmsg over the parts not yet written, at most kMaxIov at a
  // time; a partial write resumes inside the part it stopped in.
  constexpr size_t kMaxIov = 1024;
  std::vector<iovec> iov;
  iov.reserve(std::min(parts.size(), kMaxIov));
  size_t idx = 0, off = 0;  // first unwritten byte: parts[idx][off]
  while (idx < parts.size()) {
    if (shut_.load()) return base::Fail(base::kErrClosed);
    iov.clear();
    // The list is rebuilt from the first unwritten byte on each pass. The cap matters because
    // Linux rejects a sendmsg with more than 1024 entries.
    for (size_t i = idx; i < parts.size() && iov.size() < kMaxIov; i++) {
      const size_t skip = i == idx ? off : 0;
      if (parts[i].size() == skip) continue;
      iov.push_back({const_cast<uint8_t*>(parts[i].data()) + skip, parts[i].size() - skip});
    }
    if (iov.empty()) break;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (auto st = waitIO(POLLOUT, writeDeadline()); !st) return st;
      continue;
    }
    if (n < 0) {
      if (shut_.load()) return base::Fail(base::kErrClosed);
      return base::Fail(base::SyscallError("write", errno));
    }
    size_t left = static_cast<size_t>(n);
    // Steps over each part that was fully sent. With parts of 3, 0 and 5 bytes and n = 4, the
    // first leaves 1, the empty one is passed, and 1 is less than 5, so writing resumes at
    // parts[2][1].
    while (idx < parts.size() && left >= parts[idx].size() - off) {
      left -= parts[idx].size() - off;
      idx++;
      off = 0;
    }
    off += left;
  }
  return base::Ok();
}

base::Status Conn::WriteFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  if (payload.empty()) return writeRaw(header);
  // Joining the two lets OpenSSL pack header and payload together; separate writes would put them
  // in separate TLS records.
  if (ssl_ != nullptr) {
    std::vector<uint8_t> buf(header.size() + payload.size());
    std::memcpy(buf.data(), header.data(), header.size());
    std::memcpy(buf.data() + header.size(), payload.data(), payload.size());
    return writeRaw(buf);
  }
  // Plain TCP: one sendmsg for both parts; whatever it leaves goes out
  // through the ordinary path.
  for (;;) {
    if (shut_.load()) return base::Fail(base::kErrClosed);
    iovec iov[2] = {{const_cast<uint8_t*>(header.data()), header.size()},
                    {const_cast<uint8_t*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Nothing was sent in this case, so both parts go from their start through writeRaw, which
    // does the waiting.
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) {
      if (shut_.load()) return base::Fail(base::kErrClosed);
      return base::Fail(base::SyscallError("write", errno));
    }
    const size_t sent = static_cast<size_t>(n);
    // For a 7-byte header and 100-byte payload, sent = 5 leaves 2 header bytes and the whole
    // payload, while sent = 20 resumes at payload byte 13. When all 107 went out, the remaining
    // span is empty and writeRaw returns at once.
    if (sent < header.size()) {
      if (auto st = writeRaw(header.subspan(sent)); !st) return st;
      return writeRaw(payload);
    }
    return writeRaw(payload.subspan(sent - header.size()));
  }
  if (auto st = writeRaw(header); !st) return st;
  return writeRaw(payload);
}

}  // namespace kavri::derp
