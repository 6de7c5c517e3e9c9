/*
 * Runs ParseEnv over a table of inputs and checks both fields of each Decision.
 */
#include "internal/autoup/autoup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavri::autoup {
namespace {

TEST(AutoupTest, ParseEnv) {
  struct Case {
    const char* value;
    bool present;
    bool on, decided;
  };
  // The first row pairs "1" with an absent variable: presence is tested before the text, so the
  // result stays undecided.
  const Case cases[] = {
      {"1", false, false, false},    {"", true, false, false},   {"  \t", true, false, false},
      {" OFF ", true, false, true},  {"No", true, false, true},  {"false", true, false, true},
      {"0", true, false, true},      {"2", true, true, true},    {"yes", true, true, true},
      {"enabled", true, true, true}, {"TRUE", true, true, true},
  };
  for (const Case& c : cases) {
    Decision d = ParseEnv(c.value, c.present);
    // The quotes keep blank values visible in a failure message.
    EXPECT_EQ(d.on, c.on) << '"' << c.value << '"';
    EXPECT_EQ(d.decided, c.decided) << '"' << c.value << '"';
  }
}

}  // namespace
}  // namespace kavri::autoup
