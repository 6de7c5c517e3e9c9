/*
 * Drives the line scanner from strings, pipes and a hand-written read function. Most checks go
 * through All, which collects each line and then the final error, so a test sees both what came
 * before a failure and the failure itself.
 */
#include "internal/base/scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

// Takes the scanner by value and copies each line, since Text() is valid only until the next Scan.
std::vector<std::string> All(LineScanner s, Error* err = nullptr) {
  std::vector<std::string> out;
  while (s.Scan()) out.emplace_back(s.Text());
  if (err) *err = s.Err();
  return out;
}

using Lines = std::vector<std::string>;

TEST(ScannerTest, LineRules) {
  struct Case {
    const char* in;
    Lines want;
  };
  // A "\r" is dropped only right before a newline or at the very end; the one inside "a\rb" stays.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"\n\n", {"", ""}},
      {"one\ntwo", {"one", "two"}},
      {"last\r", {"last"}},
  };
  for (const Case& c : cases) {
    Error err;
    EXPECT_EQ(All(LineScanner::FromString(c.in), &err), c.want) << c.in;
    EXPECT_FALSE(err);
  }
}

TEST(ScannerTest, GrowsToTheLimitThenFails) {
  // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant that fits in int
  const std::string big(200 * 1024, 'x');  // beyond the first 64 KiB buffer
  Error err;
  // The long line makes the buffer double twice, from 64 to 128 to 256 KiB, after "a" has been
  // moved out of the way.
  EXPECT_EQ(All(LineScanner::FromString("a\n" + big + "\nb\n"), &err), (Lines{"a", big, "b"}));
  EXPECT_FALSE(err);

  // With a 16-byte limit, a line and its newline must fit in 16 bytes.
  const std::string fits(15, 'y');
  // The second line has no newline, but its 15 bytes leave one free, so another read can still
  // find the end.
  EXPECT_EQ(All(LineScanner::FromString(fits + "\n" + fits, 16), &err), (Lines{fits, fits}));
  EXPECT_FALSE(err);
  // The first read takes "ok\n" and 13 of the z's; the next fills the 16 bytes with no newline
  // found, and "after" is never reached.
  EXPECT_EQ(All(LineScanner::FromString("ok\n" + std::string(16, 'z') + "\nafter\n", 16), &err), (Lines{"ok"}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, kErrTooLong));
  EXPECT_EQ(err.text(), "bufio.Scanner: token too long");

  // Exactly the limit is already too long, as the newline has no room.
  const std::string over(LineScanner::kMaxLine, 'q');
  EXPECT_EQ(All(LineScanner::FromString(over + "\n"), &err), Lines{});
  EXPECT_TRUE(Is(err, kErrTooLong));
}

TEST(ScannerTest, ReadsDescriptorsAndReportsReadErrors) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const std::string text = "x 1\ny 2\n";
  ASSERT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // With the last write end closed, the read returns 0 and the scan ends cleanly.
  close(p[1]);
  EXPECT_EQ(All(LineScanner::FromFd(p[0])), (Lines{"x 1", "y 2"}));
  close(p[0]);

  // A writer that never finishes: the context ends the wait.
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(write(p[1], "part\nrest", 9), 9);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  Error timeout;
  // The write end stays open, so "rest" could still grow; the timeout ends the scan and it is not
  // reported as a line.
  EXPECT_EQ(All(LineScanner::FromFd(p[0], ctx), &timeout), (Lines{"part"}));
  EXPECT_TRUE(Is(timeout, kErrDeadlineExceeded));
  close(p[0]);
  close(p[1]);

  int calls = 0;
  // The first call gives "a\nb" and the second fails, so the unfinished "b" must be dropped and
  // the error kept.
  LineScanner failing([&](char* buf, size_t) -> Result<size_t> {
    if (calls++ == 0) {
      buf[0] = 'a';
      buf[1] = '\n';
      buf[2] = 'b';
      return 3;
    }
    return Fail(Error::New("boom"));
  });
  Error err;
  EXPECT_EQ(All(std::move(failing), &err), (Lines{"a"}));
  EXPECT_EQ(err.text(), "boom");
}

}  // namespace
}  // namespace kavri::base
