#include "internal/derp/conn.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "internal/httpx/testcert.h"
#include "internal/httpx/tls_util.h"
#include "internal/netx/socket.h"

namespace kavri::derp {
namespace {

// A connected pair of stream sockets: the writing end as a Conn with a
// small send buffer (so a large gathered write comes out in pieces), the
// reading end as a plain descriptor.
struct streamPair {
  std::shared_ptr<Conn> writer;
  base::UniqueFd reader;
};

streamPair makePair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  return {Conn::FromAccepted(base::UniqueFd(fds[0])), base::UniqueFd(fds[1])};
}

std::vector<uint8_t> readAll(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

TEST(ConnTest, WriteVecWritesEveryPartInOrder) {
  // Parts of many sizes, empty ones among them, and more parts than one
  // system call takes: the bytes arrive exactly as the concatenation.
  struct Case {
    const char* name;
    size_t parts;
    size_t maxLen;
  };
  for (const Case& tc :
       {Case{"few large", 5, 20000}, Case{"many small", 3000, 40}, Case{"one", 1, 100}, Case{"mixed", 700, 1500}}) {
    SCOPED_TRACE(tc.name);
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint8_t> want;
    for (size_t i = 0; i < tc.parts; i++) {
      const size_t len = (i % 7 == 3) ? 0 : 1 + (i * 7919) % tc.maxLen;
      std::vector<uint8_t> p(len);
      for (size_t j = 0; j < len; j++) p[j] = static_cast<uint8_t>(i * 31 + j);
      want.insert(want.end(), p.begin(), p.end());
      data.push_back(std::move(p));
    }
    std::vector<std::span<const uint8_t>> parts(data.begin(), data.end());
    auto pair = makePair();
    std::vector<uint8_t> got;
    std::thread rd([&] { got = readAll(pair.reader.get()); });
    pair.writer->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    auto st = pair.writer->WriteVec(parts);
    pair.writer->Shutdown();
    rd.join();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "bytes differ";
  }
}

TEST(ConnTest, WriteVecFailsAfterShutdownAndOnDeadline) {
  auto pair = makePair();
  std::vector<uint8_t> big(1 << 20, 0xab);
  std::vector<std::span<const uint8_t>> parts{big, big};
  // Nobody reads: the write runs into its deadline.
  pair.writer->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  auto st = pair.writer->WriteVec(parts);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("i/o timeout"), std::string::npos) << st.error().text();
  pair.writer->Shutdown();
  EXPECT_FALSE(pair.writer->WriteVec(parts));
}

// A TLS connection over loopback: the dialling end and the accepting end.
struct tlsPair {
  std::shared_ptr<Conn> client;
  std::shared_ptr<Conn> server;
};

base::Result<tlsPair> makeTlsPair(SSL_CTX* server_ctx, const std::string& ca_pem) {
  auto listener = netx::ListenTCP("127.0.0.1:0");
  if (!listener) return base::Fail(listener.error());
  auto addr = netx::LocalAddr(listener->get());
  if (!addr) return base::Fail(addr.error());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto accepted = std::async(std::launch::async, [&]() -> base::Result<std::shared_ptr<Conn>> {
    auto fd = netx::AcceptTCP(ctx, listener->get());
    if (!fd) return base::Fail(fd.error());
    return Conn::AcceptTLS(ctx, std::move(*fd), server_ctx);
  });
  TlsConfig cfg;
  cfg.RootCAsPEM = ca_pem;
  auto client = Conn::DialTLS(ctx, addr->String(), cfg);
  auto server = accepted.get();
  cancel();
  if (!client) return base::Fail(client.error());
  if (!server) return base::Fail(server.error());
  return tlsPair{*client, *server};
}

// A relay connection whose peer has gone must fail its writes with an
// error, not raise SIGPIPE: this test binary leaves the signal at its
// default, which ends the process. Either end of the connection, since
// the dev relay's server side writes through the same code.
TEST(ConnTest, TlsWriteToAGonePeerFailsWithoutSigpipe) {
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL) << "the test needs SIGPIPE at its default";

  auto ca = httpx::testcert::MakeCA("conn test CA");
  ASSERT_TRUE(ca);
  httpx::testcert::Spec spec;
  spec.common_name = "relay";
  spec.ip_addresses = {"127.0.0.1"};
  auto leaf = httpx::testcert::Issue(*ca, spec);
  ASSERT_TRUE(leaf);
  auto kp = httpx::tls::LoadKeyPair(leaf->cert, leaf->key);
  ASSERT_TRUE(kp) << kp.error().text();
  httpx::tls::SslCtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  ASSERT_TRUE(server_ctx);
  ASSERT_TRUE(httpx::tls::UseKeyPair(server_ctx.get(), *kp));

  for (bool client_writes : {true, false}) {
    SCOPED_TRACE(client_writes ? "the client writes to a closed server" : "the server writes to a closed client");
    auto pair = makeTlsPair(server_ctx.get(), ca->cert);
    ASSERT_TRUE(pair) << pair.error().text();
    std::shared_ptr<Conn> writer = client_writes ? pair->client : pair->server;
    std::shared_ptr<Conn> gone = client_writes ? pair->server : pair->client;
    pair->client.reset();
    pair->server.reset();
    gone.reset();  // closes the peer's socket
    // The first writes may still be taken by the socket; the peer's reset
    // fails a later one, and every one after it fails too (each reaches
    // the socket again, where a plain write would raise the signal).
    std::vector<uint8_t> record(1000, 0x5a);
    writer->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    base::Status st = base::Ok();
    for (int i = 0; i < 100000 && st; i++) st = writer->Write(record);
    ASSERT_FALSE(st) << "writes to a closed peer kept succeeding";
    EXPECT_FALSE(base::Is(st.error(), base::kErrDeadlineExceeded)) << st.error().text();
    for (int i = 0; i < 3; i++) EXPECT_FALSE(writer->Write(record));
  }
}

}  // namespace
}  // namespace kavri::derp
