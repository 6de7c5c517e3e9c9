#include "internal/base/condition_log.h"

#include <gtest/gtest.h>

#include "internal/base/log_testutil.h"

namespace kavri::base {
namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;
constexpr LogLevel W = LogLevel::kWarning, I = LogLevel::kInfo;

// Passes over a set of conditions, each pass reporting what it finds and
// sweeping the rest: a warning per start or change, info per repeat (or
// nothing, when repeats are silent), one ended line per end.
TEST(ConditionLogTest, OneWarningPerChange) {
  struct Case {
    const char* name;
    std::vector<std::map<std::string, std::string>> passes;  // key -> text found in that pass
    Lines want;
    ConditionLog::Repeats repeats = ConditionLog::Repeats::kInfo;
  };
  constexpr auto silent = ConditionLog::Repeats::kSilent;
  const std::vector<Case> cases = {
      {"repeats",
       {{{"a", "a bad"}}, {{"a", "a bad"}}, {{"a", "a bad"}}, {}},
       {{W, "a bad"}, {I, "a bad"}, {I, "a bad"}, {W, "a over"}}},
      {"text changes",
       {{{"a", "a bad: x"}}, {{"a", "a bad: y"}}, {{"a", "a bad: y"}}},
       {{W, "a bad: x"}, {W, "a bad: y"}, {I, "a bad: y"}}},
      {"two keys, one ends",
       {{{"a", "a bad"}, {"b", "b bad"}}, {{"b", "b bad"}}, {{"b", "b bad"}}},
       {{W, "a bad"}, {W, "b bad"}, {I, "b bad"}, {W, "a over"}, {I, "b bad"}}},
      {"ends then starts again",
       {{{"a", "a bad"}}, {}, {}, {{"a", "a bad"}}},
       {{W, "a bad"}, {W, "a over"}, {W, "a bad"}}},
      {"silent repeats",
       {{{"a", "a bad"}}, {{"a", "a bad"}}, {{"a", "a bad"}}, {}},
       {{W, "a bad"}, {W, "a over"}},
       silent},
      // A silent repeat still counts as found: the sweep keeps it.
      {"silent repeats, text changes, one of two ends",
       {{{"a", "a bad: x"}, {"b", "b bad"}}, {{"a", "a bad: x"}}, {{"a", "a bad: y"}}, {{"a", "a bad: y"}}},
       {{W, "a bad: x"}, {W, "b bad"}, {W, "b over"}, {W, "a bad: y"}},
       silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LeveledLog logs;
    ConditionLog cl(c.repeats);
    for (const auto& pass : c.passes) {
      for (const auto& [key, text] : pass) cl.Holds(key, text, key + " over");
      cl.Sweep();
    }
    EXPECT_EQ(logs.Of(), c.want);
  }
}

TEST(ConditionLogTest, EndsAndEndAll) {
  testutil::LeveledLog logs;
  ConditionLog cl;
  cl.Ends("a");  // never held: nothing
  cl.Holds("a", "a bad", "a over");
  cl.Holds("b", "b bad", "b over");
  EXPECT_TRUE(cl.Holding("a"));
  cl.Ends("a");
  cl.Ends("a");
  EXPECT_FALSE(cl.Holding("a"));
  cl.EndAll();
  cl.EndAll();
  EXPECT_EQ(logs.Of(), (Lines{{W, "a bad"}, {W, "b bad"}, {W, "a over"}, {W, "b over"}}));
}

}  // namespace
}  // namespace kavri::base
