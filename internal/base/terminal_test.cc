/*
 * Runs ReadPassword against the slave end of a pseudo-terminal while the test acts as the user on
 * the master end. A reader runs on its own thread; the test waits until echo is off, types or
 * cancels, and joins before it looks at the result, since the thread writes it without a lock. The
 * echo flag and the bytes sent back show whether input stayed hidden and the settings returned.
 */
#include "internal/base/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal pair: the test types on the master side, the code
// under test reads the slave side as its terminal.
class Pty {
 public:
  // A failed step returns early with slave_ still -1, so ok() reports it: gtest's ASSERT macros
  // can't be used in a constructor.
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    if (ptsname_r(master_, name, sizeof name) != 0) return;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  bool Echoing() const {
    struct termios t;
    tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits (bounded) until the reader has turned echo off.
  bool WaitEchoOff() const {
    // Up to 2000 sleeps of 1 ms, so about two seconds or more before giving up.
    for (int i = 0; i < 2000 && Echoing(); ++i) std::this_thread::sleep_for(1ms);
    return !Echoing();
  }
  void Type(std::string_view s) const { ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Bytes the terminal sent back (its echo), without waiting.
  std::string Echoed() const {
    std::string out;
    char buf[256];
    struct pollfd p = {master_, POLLIN, 0};
    // A zero timeout makes poll return at once when nothing is queued, so the read can't block.
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      const ssize_t n = read(master_, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(TerminalTest, DetectsTerminals) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  EXPECT_TRUE(IsTerminal(pty.slave()));
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  EXPECT_FALSE(IsTerminal(p[0]));
  // -1 is no open descriptor, so tcgetattr fails here too.
  EXPECT_FALSE(IsTerminal(-1));
  close(p[0]);
  close(p[1]);
}

TEST(TerminalTest, ReadsWithoutEchoAndRestores) {
  struct Case {
    const char* typed;
    const char* want;
  };
  const Case cases[] = {
      {"secret\n", "secret"},
      {"s3cr\xC3\xA9t\r\n", "s3cr\xC3\xA9t"},  // CR ignored, bytes kept
      {"abx\bc\n", "abc"},
  };
  for (const Case& c : cases) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.Echoing());
    Result<std::string> got;
    std::thread reader([&] { got = ReadPassword(pty.slave()); });
    // The terminal echoes at the moment of typing, so typing sooner would put the password in
    // Echoed().
    ASSERT_TRUE(pty.WaitEchoOff());
    pty.Type(c.typed);
    reader.join();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(pty.Echoed(), "");  // nothing typed came back
    EXPECT_TRUE(pty.Echoing());
  }
}

TEST(TerminalTest, RestoresOnCancelAndEOF) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Result<std::string> got;
  std::thread reader([&, c = ctx] { got = ReadPassword(pty.slave(), c); });
  ASSERT_TRUE(pty.WaitEchoOff());
  // Nothing has been typed, so the context alone ends the wait.
  cancel();
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
  EXPECT_TRUE(pty.Echoing());

  // End of input (^D) on an empty line.
  std::thread eof_reader([&] { got = ReadPassword(pty.slave()); });
  ASSERT_TRUE(pty.WaitEchoOff());
  // In canonical mode ^D on an empty line makes read return 0 bytes.
  pty.Type("\x04");
  eof_reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrEOF));
  EXPECT_TRUE(pty.Echoing());
}

TEST(TerminalTest, RefusesANonTerminal) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // Nothing is written to the pipe: the refusal comes from tcgetattr, before any read could block.
  Result<std::string> got = ReadPassword(p[0]);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "inappropriate ioctl for device");
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace kavri::base
