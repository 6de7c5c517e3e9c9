/*
 * Checks the text V gives for errors, bools, lists, maps, durations and numbers, including lists
 * whose items need V themselves.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, GoVerbs) {
  EXPECT_EQ(V(Error()), "<nil>");
  EXPECT_EQ(V(Wrap(Error::New("exit status 1"), "systemctl")), "systemctl: exit status 1");
  EXPECT_EQ(V(true), "true");
  EXPECT_EQ(V(false), "false");
  EXPECT_EQ(V(std::optional<bool>()), "nil");
  EXPECT_EQ(V(std::optional<bool>(false)), "false");
  EXPECT_EQ(V(std::optional<bool>(true)), "true");
  EXPECT_EQ(V(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(V(std::vector<std::string>{}), "[]");
  EXPECT_EQ(V(std::optional<std::vector<std::string>>()), "[]");
  EXPECT_EQ(V(std::vector<Duration>{1s, 1500ms}), "[1s 1.5s]");
  EXPECT_EQ(V(std::vector<Error>{Error::New("x"), Error()}), "[x <nil>]");
  EXPECT_EQ(
      fmt::format("systemctl {}: {}", V(std::vector<std::string>{"daemon-reload"}), V(Error::New("exit status 1"))),
      "systemctl [daemon-reload]: exit status 1");
  // b is listed first, but std::map keeps its keys sorted.
  EXPECT_EQ(V(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(V(5min), "5m0s");
  // 64 * 60 = 3840 seconds, printed as one hour, four minutes and an explicit 0s.
  EXPECT_EQ(V(std::chrono::seconds(64 * 60)), "1h4m0s");
  EXPECT_EQ(V(3.0), "3");
  EXPECT_EQ(V(1e6), "1e+06");
  EXPECT_EQ(V(1e-5), "1e-05");
  // uint8_t is a character type underneath, so this guards against printing byte 7 as a character.
  EXPECT_EQ(V(uint8_t{7}), "7");
  EXPECT_EQ(V(int64_t{-3}), "-3");
  EXPECT_EQ(V("text"), "text");
}

}  // namespace
}  // namespace kavri::base
