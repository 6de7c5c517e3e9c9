// One relay connection's byte stream: plain TCP or TLS over TCP, with read
// and write deadlines and a Shutdown that wakes a blocked reader or writer
// from any thread. The descriptor itself is closed only when the last
// holder lets go, so no thread ever meets a reused descriptor number.
//
// Reads are buffered and meant for one reader task; writes may come from
// several tasks, but callers serialise whole frames themselves. Under TLS
// every call into the TLS object is made with the object's own lock held,
// so the reader and a writer never use it at the same time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/derp/frame.h"
#include "internal/netx/socket.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kavri::derp {

// TLS settings of a relay dial.
struct TlsConfig {
  // The name the certificate must carry (DNS name or IP address); empty:
  // the host part of the dialled address.
  std::string ServerName;
  // Trusted roots (PEM); empty: the system's roots.
  std::string RootCAsPEM;
  // Lowest protocol version (TLS1_2_VERSION, TLS1_3_VERSION); 0: TLS 1.2.
  int MinVersion = 0;
  // With RootCAsPEM: those roots are trusted besides the system's, not in
  // their place.
  bool SystemRootsToo = false;
  // No certificate check at all (chain and name). Only an operator's
  // explicit setting may ask for it.
  bool InsecureSkipVerify = false;
};

// A socket hook run on the TCP socket before it connects: network ("tcp4"
// or "tcp6"), the address, the descriptor.
using SocketControl = netx::SocketControl;

class Conn final : public Reader, public Writer {
 public:
  // A TCP connection within ctx, the hook applied before connect.
  static base::Result<std::shared_ptr<Conn>> DialTCP(const base::Context& ctx, std::string_view address,
                                                     const SocketControl& control = {});
  // A TLS connection: TCP as above, then the handshake, both within ctx.
  // The certificate is verified for the server name (a DNS name or an IP
  // address); TLS 1.2 at least.
  static base::Result<std::shared_ptr<Conn>> DialTLS(const base::Context& ctx, std::string_view address,
                                                     const TlsConfig& cfg, const SocketControl& control = {});
  // A connection a listener accepted.
  static std::shared_ptr<Conn> FromAccepted(base::UniqueFd fd);
  // A connection a listener accepted, with the server's TLS handshake run
  // within ctx. ctx_ssl stays owned by the caller and must outlive the call.
  static base::Result<std::shared_ptr<Conn>> AcceptTLS(const base::Context& ctx, base::UniqueFd fd,
                                                       SSL_CTX* server_ctx);

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> data) override;
  // Header and payload in one system call (one TLS record under TLS).
  base::Status WriteFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload) override;
  // All parts, in order, as one gathered write: a burst of frames costs one
  // system call (plain TCP) or one TLS record, with no copy on plain TCP.
  base::Status WriteVec(std::span<const std::span<const uint8_t>> parts);

  // Deadlines for later reads and writes (none: no deadline). A read or
  // write that passes its deadline fails with "i/o timeout".
  void SetReadDeadline(std::optional<base::SteadyTime> t);
  void SetWriteDeadline(std::optional<base::SteadyTime> t);
  void SetDeadline(std::optional<base::SteadyTime> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // Ends the connection for both directions: blocked and later reads and
  // writes fail with "use of closed network connection". Never blocks;
  // idempotent; safe from any thread.
  void Shutdown();
  bool IsShutdown() const { return shut_.load(); }

  std::string RemoteAddress() const;

  // A whole frame is in the read buffer: the next DecodeFrame needs no
  // system call. Reader task only.
  bool FrameBuffered() const;

 private:
  explicit Conn(base::UniqueFd fd);
  base::Result<size_t> fillBuffer();
  base::Result<size_t> readRaw(std::span<uint8_t> buf);
  base::Status writeRaw(std::span<const uint8_t> data);
  base::Status handshake(const base::Context& ctx, bool server);
  std::optional<base::SteadyTime> readDeadline() const;
  std::optional<base::SteadyTime> writeDeadline() const;
  // Waits for `events` on the socket until `deadline`; also wakes on
  // Shutdown and (TLS) when a writer left buffered input behind.
  base::Status waitIO(short events, std::optional<base::SteadyTime> deadline);
  void wakeReader();

  base::UniqueFd fd_;
  base::UniqueFd wake_;  // eventfd: Shutdown and TLS input a writer buffered
  std::atomic<bool> shut_{false};
  std::atomic<int64_t> readDeadlineNs_{0};   // steady ns; 0 = none
  std::atomic<int64_t> writeDeadlineNs_{0};  // steady ns; 0 = none

  std::mutex sslMu_;  // every call into ssl_
  SSL* ssl_ = nullptr;

  // The reader's buffer (one reader task).
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
};

}  // namespace kavri::derp
