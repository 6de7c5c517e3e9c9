#include "internal/derp/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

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

}  // namespace
}  // namespace kavri::derp
