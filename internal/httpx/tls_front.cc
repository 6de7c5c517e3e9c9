/*
 * Terminates TLS for accepted TCP connections and relays the plain bytes to and from the HTTP
 * engine over a socket pair. The acceptor gives each connection a thread running Serve, which does
 * the handshake, files what it learnt about the peer in the server's pending map, hands one end of
 * the pair to the engine and pumps bytes through the other. Ciphertext passes through memory BIOs,
 * so the SSL object never touches a socket. Two eventfds drive the stop: one for the acceptor, one
 * that every relay polls. Init must succeed before Start.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "internal/httpx/server_internal.h"

namespace kavri::httpx {
namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kFlushTimeout = std::chrono::seconds(5);
// NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant that fits in int
constexpr std::size_t kHighWater = 256 * 1024;

std::string SerialHex(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (!bn) return "";
  // BN_bn2hex writes whole bytes, so serial 10 comes out as "0A"; the loop below trims it to "A"
  // and keeps at least one digit.
  char* hex = BN_bn2hex(bn);
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  while (out.size() > 1 && out[0] == '0') out.erase(0, 1);
  return out;
}

std::shared_ptr<const PeerCertificate> PeerOf(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  // The verify result is also X509_V_OK when the client sent no certificate, so the null test is
  // needed as well. The certificate is borrowed from ssl and not freed here.
  if (!cert || SSL_get_verify_result(ssl) != X509_V_OK) return nullptr;
  auto pc = std::make_shared<PeerCertificate>();
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len > 0) pc->der.assign(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  pc->subject_common_name = tls::CommonName(cert);
  pc->dns_names = tls::DnsNames(cert);
  pc->serial_hex = SerialHex(cert);
  return pc;
}

// One TLS connection relayed to the engine's end of a socket pair. All SSL
// calls stay on this thread; memory BIOs keep socket I/O in our hands
// (MSG_NOSIGNAL, poll with a kill switch).
class Relay {
 public:
  // Takes over ssl, and ssl takes over both BIOs, so the destructor's SSL_free releases all three.
  // The descriptors stay the caller's to close.
  Relay(SSL* ssl, int net, int kill_fd) : ssl_(ssl), net_(net), kill_fd_(kill_fd) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty read BIO then reports "retry" instead of end of file, which SSL passes on as
    // SSL_ERROR_WANT_READ: the sign to fetch more from the socket.
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
  }
  ~Relay() { SSL_free(ssl_); }

  // Runs the handshake; on failure any alert is sent before returning.
  base::Status Handshake() {
    auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
    while (true) {
      // SSL_get_error also looks at the thread's error queue; a stale entry there could turn a
      // plain WANT_READ into a failure.
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      Drain();
      // Flushed before the result is judged, so that an alert leaves on failure and the last
      // handshake message on success.
      if (!FlushNet(deadline)) return base::Fail(base::Error::New("tls: handshake write failed"));
      if (r == 1) return base::Ok();
      if (err != SSL_ERROR_WANT_READ) return base::Fail(base::Errorf("tls: handshake: {}", tls::DrainErrors()));
      if (!WaitNet(deadline)) return base::Fail(base::Error::New("tls: handshake timed out"));
      if (!ReadNet()) return base::Fail(base::kErrEOF);
    }
  }

  // Relays between the client's socket and plain, our end of the pair, until either side ends or
  // the kill switch fires. plain_out holds bytes bound for the engine, net_out_ those bound for
  // the client.
  void Pump(int plain) {
    bool plain_eof = false;
    std::chrono::steady_clock::time_point flush_deadline;
    std::string plain_out;
    char buf[16384];
    // Application data may have come in with the client's last handshake
    // message.
    if (!Decrypt(plain_out)) return;
    while (true) {
      // Collects whatever the SSL calls of the last round produced, so that net_out_ is up to date
      // when the poll events are chosen.
      Drain();
      if (plain_eof && net_out_.empty()) return;
      // Each side is read only while the buffer toward the other is below kHighWater, so a slow
      // reader holds back the sender. The mark is soft: at 262143 bytes one more read is still
      // allowed. POLLOUT is asked for only with bytes to send, else poll would return at once.
      pollfd fds[3] = {
          {net_,
           static_cast<short>((plain_out.size() < kHighWater && !plain_eof ? POLLIN : 0) |
                              (net_out_.empty() ? 0 : POLLOUT)),
           0},
          {plain,
           static_cast<short>((net_out_.size() < kHighWater && !plain_eof ? POLLIN : 0) |
                              (plain_out.empty() ? 0 : POLLOUT)),
           0},
          {kill_fd_, POLLIN, 0},
      };
      int timeout = -1;
      if (plain_eof) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(flush_deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        timeout = static_cast<int>(left.count());
      }
      int n = poll(fds, 3, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      if (fds[0].revents & POLLOUT) {
        ssize_t k = send(net_, net_out_.data(), net_out_.size(), MSG_NOSIGNAL);
        if (k < 0 && errno != EAGAIN && errno != EINTR) return;
        if (k > 0) net_out_.erase(0, static_cast<std::size_t>(k));
      }
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        // The client's bytes, decrypted toward the engine. A closed or
        // failed TLS side ends the relay: the engine then sees its peer go.
        if (!ReadNet() || !Decrypt(plain_out)) return;
      }
      if (fds[1].revents & POLLOUT) {
        ssize_t k = send(plain, plain_out.data(), plain_out.size(), MSG_NOSIGNAL);
        if (k < 0 && errno != EAGAIN && errno != EINTR) return;
        if (k > 0) plain_out.erase(0, static_cast<std::size_t>(k));
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t k = recv(plain, buf, sizeof buf, 0);
        if (k > 0) {
          // The memory BIO grows as needed, so a slow client does not block this call; the backlog
          // shows up in net_out_ instead.
          if (SSL_write(ssl_, buf, static_cast<int>(k)) <= 0) return;
        } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
          // The engine closed the connection: say goodbye and flush.
          SSL_shutdown(ssl_);
          plain_eof = true;
          flush_deadline = std::chrono::steady_clock::now() + kFlushTimeout;
        }
      }
    }
  }

 private:
  // Decrypts what the TLS engine holds into out; false when the TLS side
  // ended (close_notify or an error), after flushing any alert.
  bool Decrypt(std::string& out) {
    char buf[16384];
    // Reads until SSL wants more input: records already inside the memory BIO are invisible to
    // poll, and any left there would wait for the client's next bytes.
    while (true) {
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r > 0) {
        out.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) return true;
      Drain();
      FlushNet(std::chrono::steady_clock::now() + kFlushTimeout);
      return false;
    }
  }

  // Moves ciphertext from the write BIO to net_out_; sending it is left to FlushNet or Pump.
  void Drain() {
    char buf[16384];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) net_out_.append(buf, static_cast<std::size_t>(n));
  }

  // False at the deadline, on a poll error or once the kill switch fires, so a stop also cuts a
  // waiting handshake short. Under a millisecond left counts as expired.
  bool WaitNet(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{net_, POLLIN, 0}, {kill_fd_, POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fds[1].revents) return false;
      return true;
    }
  }

  // Moves what the socket has into the TLS engine; false at EOF or error.
  bool ReadNet() {
    char buf[16384];
    ssize_t k = recv(net_, buf, sizeof buf, 0);
    if (k > 0) {
      BIO_write(rbio_, buf, static_cast<int>(k));
      return true;
    }
    // Nothing to read yet is no failure: the caller goes on and polls again.
    return k < 0 && (errno == EAGAIN || errno == EINTR);
  }

  // Sends first and polls only when the socket takes no more, keeping the unsent rest at the front
  // of net_out_.
  bool FlushNet(std::chrono::steady_clock::time_point deadline) {
    while (!net_out_.empty()) {
      ssize_t k = send(net_, net_out_.data(), net_out_.size(), MSG_NOSIGNAL);
      if (k > 0) {
        net_out_.erase(0, static_cast<std::size_t>(k));
        continue;
      }
      if (k < 0 && errno != EAGAIN && errno != EINTR) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{net_, POLLOUT, 0}, {kill_fd_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) <= 0 || fds[1].revents) return false;
    }
    return true;
  }

  SSL* ssl_;
  int net_;
  int kill_fd_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::string net_out_;
};

}  // namespace

TlsFront::~TlsFront() { Stop(); }

base::Status TlsFront::Init(const ServerTlsConfig& cfg) {
  auto kp = tls::LoadKeyPair(cfg.cert_pem, cfg.key_pem);
  if (!kp) return base::Fail(kp.error());
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_) return base::Fail(base::Errorf("tls: {}", tls::DrainErrors()));
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  if (auto st = tls::UseKeyPair(ctx_.get(), *kp); !st) return st;
  using CA = ServerTlsConfig::ClientAuth;
  if (cfg.client_auth != CA::kNone) {
    auto store = tls::MakeStore(false, cfg.client_ca_pem);
    if (!store) return base::Fail(store.error());
    // The context takes ownership of the store, hence release().
    SSL_CTX_set_cert_store(ctx_.get(), store->release());
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (auto& c : tls::ParseCertificates(cfg.client_ca_pem)) {
      // These names only tell the client which CAs are accepted; checking uses the store. They are
      // copied because each parsed certificate is gone after its turn of the loop.
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
    }
    SSL_CTX_set_client_CA_list(ctx_.get(), names);
    int mode = SSL_VERIFY_PEER;
    // Without this flag a client that presents no certificate still gets in, while one that
    // presents a bad certificate fails the handshake.
    if (cfg.client_auth == CA::kRequireAndVerify) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx_.get(), mode, nullptr);
  }
  // Created last: after a failed Init both descriptors are still -1, and the stop methods skip
  // them.
  stop_accept_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  kill_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return base::Ok();
}

void TlsFront::Start(Server::Impl* server) {
  server_ = server;
  acceptor_ = std::jthread([this] { AcceptLoop(); });
}

// Once this returns the acceptor is joined and conns_ gains no more entries, which Stop relies on
// before it reaps them all.
void TlsFront::StopAccepting() {
  if (stop_accept_fd_ < 0) return;
  uint64_t one = 1;
  (void)!write(stop_accept_fd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
}

void TlsFront::Stop() {
  StopAccepting();
  if (kill_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(kill_fd_, &one, sizeof one);
  }
  // Joins the relay threads before the eventfds are closed, since those threads poll kill_fd_.
  // Setting both to -1 lets the destructor call Stop again.
  Reap(true);
  if (stop_accept_fd_ >= 0) close(stop_accept_fd_);
  if (kill_fd_ >= 0) close(kill_fd_);
  stop_accept_fd_ = kill_fd_ = -1;
}

void TlsFront::Reap(bool all) {
  // Entries move to a local list so that the joins, which happen as each Conn is destroyed, run
  // without mu_ held.
  std::list<std::unique_ptr<Conn>> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->finished) {
        done.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // joins
}

void TlsFront::AcceptLoop() {
  // Each connection costs a thread until it ends: at the cap no more are
  // taken.
  httpx::AcceptLoop(
      server_->listen_fd, stop_accept_fd_,
      [this] {
        std::lock_guard lock(mu_);
        // A finished connection still counts until Reap removes it.
        return conns_.size() >= server_->opts.max_connections;
      },
      [this](int fd, const sockaddr_storage& from, socklen_t len) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_unique<Conn>();
        // The Conn keeps its heap address when its unique_ptr moves between lists, so the thread
        // can go on using raw.
        Conn* raw = conn.get();
        std::string remote = FormatRemote(reinterpret_cast<const sockaddr*>(&from), len);
        std::lock_guard lock(mu_);
        conns_.push_back(std::move(conn));
        raw->thread = std::jthread([this, fd, remote, raw] { Serve(fd, remote, raw); });
      },
      [this] { Reap(false); });
}

void TlsFront::Serve(int fd, std::string remote, Conn* self) {
  SSL* ssl = SSL_new(ctx_.get());
  if (!ssl) {
    close(fd);
    self->finished = true;
    return;
  }
  // The relay now owns ssl, so no path below frees it.
  Relay relay(ssl, fd, kill_fd_);
  if (auto st = relay.Handshake(); !st) {
    server_->Log(fmt::format("http: TLS handshake error from {}: {}", remote, st.error().text()));
    close(fd);
    self->finished = true;
    return;
  }
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
    close(fd);
    self->finished = true;
    return;
  }
  // Only the relay's end is made non-blocking here; Pump must not stall on one direction while the
  // other has work.
  fcntl(sp[1], F_SETFL, fcntl(sp[1], F_GETFL) | O_NONBLOCK);
  {
    // Filed before the hand-over, so the entry is there as soon as the engine has the descriptor.
    std::lock_guard lock(server_->pending_mu);
    server_->pending[sp[0]] = ConnInfo{remote, PeerOf(ssl)};
  }
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The length covers the address family alone, which denotes an unnamed Unix socket.
  if (MHD_add_connection(server_->daemon, sp[0], reinterpret_cast<sockaddr*>(&sun), sizeof(sa_family_t)) != MHD_YES) {
    std::lock_guard lock(server_->pending_mu);
    server_->pending.erase(sp[0]);  // the engine closed sp[0]
  } else {
    relay.Pump(sp[1]);
  }
  // Closing our end is how the engine learns that the client is gone.
  close(sp[1]);
  close(fd);
  self->finished = true;
}

}  // namespace kavri::httpx
