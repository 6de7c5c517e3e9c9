/*
 * Checks the link event log from the parsing of a level to the lines that reach the process log.
 * Formatting is tested on plain values, and filtering by capturing what a logger writes at each
 * level. Sampling and summaries run on a fake clock, so a test decides how many tokens come back
 * and when the summary thread wakes. Where that thread is involved, the test waits for it to sleep
 * before moving the clock and before counting its output.
 */
#include "internal/agent/linklog/logger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/logger.h"

namespace kavri::agent::linklog {
namespace {

using namespace std::chrono_literals;

TEST(LinklogTest, ParseLevel) {
  struct Case {
    std::string_view text;
    Level want;
  } cases[] = {
      {"  DEBUG \t", Level::kDebug}, {"Off", Level::kOff}, {"info", Level::kInfo},
      {"verbose", Level::kInfo},     {"", Level::kInfo},   {"offf", Level::kInfo},
  };
  // The text must match as a whole once trimmed and folded: "offf" is not off but falls to info,
  // like the empty text.
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
  EXPECT_EQ(String(Level::kDebug), "debug");
  // A number outside the enumeration prints as info too.
  EXPECT_EQ(String(static_cast<Level>(7)), "info");
}

TEST(LinklogTest, LineFormat) {
  struct Case {
    std::string_view event, peer;
    Fields fields;
    std::string want;
  } cases[] = {
      {"disco:probe-send",
       "AbCdEfGh",
       {{"path", std::string("direct")}, {"nonce", std::string("0a1b2c3d")}, {"target", std::string("192.0.2.7:443")}},
       "disco:probe-send peer=AbCdEfGh nonce=0a1b2c3d path=direct target=192.0.2.7:443"},
      {"wgendp:flip",
       "AbCdEfGh",
       {{"to", std::string("b")}, {"from", std::string("a")}, {"by", std::string("c")}},
       "wgendp:flip peer=AbCdEfGh by=c from=a to=b"},
      {"linkfsm:transition", "", {}, "linkfsm:transition peer=-"},
      {"x:y",
       "p",
       {{"d", base::Duration(1500ms)}, {"z", base::Duration(0)}, {"i", int64_t{-3}}, {"u", uint64_t{7}}, {"b", true}},
       "x:y peer=p b=true d=1.5s i=-3 u=7 z=0s"},
      // Outside texts cannot forge a line or a terminal sequence.
      {"wgendp:flip",
       "p\nq",
       {{"to", std::string("1.2.3.4:5\n2026/01/01 00:00:00 linkfsm:transition peer=X")},
        {"e", std::string("\x1b[2J\t\r\x7f")}},
       "wgendp:flip peer=p\\nq e=\\x1b[2J\\t\\r\\x7f to=1.2.3.4:5\\n2026/01/01 00:00:00 linkfsm:transition peer=X"},
  };
  // Fields are listed out of order in several cases, so an exact match also proves the sorting by
  // name.
  for (const auto& c : cases) EXPECT_EQ(FormatLine(c.event, c.peer, c.fields), c.want);
}

TEST(LinklogTest, LevelsThroughProcessLogger) {
  base::FakeClock clk;
  const Fields send{
      {"path", std::string("direct")}, {"nonce", std::string("0a1b2c3d")}, {"target", std::string("192.0.2.7:443")}};
  {
    // Each level gets its own capture in its own block, so lines of one cannot satisfy the checks
    // of another.
    base::LogCapture cap;
    auto l = New(Level::kInfo, clk);
    l->Emit("disco:probe-send", "AbCdEfGh", send);
    l->Emit("linkfsm:transition", "AbCdEfGh", {{"to", std::string("relay_only")}});
    EXPECT_EQ(cap.Texts(), std::vector<std::string>{"linkfsm:transition peer=AbCdEfGh to=relay_only"});
    EXPECT_EQ(cap.LevelOf("linkfsm:transition"), base::LogLevel::kInfo) << "routine: not for the journal";
  }
  {
    base::LogCapture cap;
    auto l = New(Level::kOff, clk);
    l->Emit("disco:probe-send", "AbCdEfGh", send);
    l->Emit("linkfsm:transition", "AbCdEfGh", {});
    EXPECT_TRUE(cap.Texts().empty());
  }
  {
    base::LogCapture cap;
    auto l = New(Level::kDebug, clk);
    l->Emit("disco:probe-send", "AbCdEfGh", send);
    l->Emit("wgendp:flip", "AbCdEfGh", {{"to", std::string("a\nb")}});
    EXPECT_EQ(cap.Texts(), (std::vector<std::string>{
                               "disco:probe-send peer=AbCdEfGh nonce=0a1b2c3d path=direct target=192.0.2.7:443",
                               "wgendp:flip peer=AbCdEfGh to=a\\nb"}));
    // The line break inside the value was escaped, so two events make two records and not three.
    EXPECT_EQ(cap.Records().size(), 2u);
  }
}

// Four sends in one instant: three lines; a second later three more; the
// summary accounts for the dropped one, and an idle pass writes nothing.
TEST(LinklogTest, SamplingAndSummaryLoop) {
  base::FakeClock clk;
  base::LogCapture cap;
  auto l = New(Level::kDebug, clk);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  l->StartSummaryLoop(ctx);
  // The thread must be waiting on its ticker before the clock moves; otherwise the first period
  // could start late and the tick at 10 s would be missed.
  ASSERT_TRUE(clk.WaitForSleepers(1));

  auto sends = [&](int n) {
    for (int i = 0; i < n; i++) l->Emit("disco:probe-send", "AbCdEfGh", {{"path", std::string("direct")}});
  };
  auto count = [&](std::string_view prefix) {
    int n = 0;
    for (const auto& t : cap.Texts()) n += t.starts_with(prefix);
    return n;
  };
  sends(4);
  EXPECT_EQ(count("disco:probe-send"), 3);
  // One second at rate 3 brings back all three tokens, so the next three sends pass.
  clk.Advance(1s);
  sends(3);
  EXPECT_EQ(count("disco:probe-send"), 6);
  l->Emit("disco:probe-send", "ZZZZZZZZ", {});  // another peer has its own bucket
  EXPECT_EQ(count("disco:probe-send"), 7);

  // With the second before, this reaches the 10 s of the first tick. The first peer has 3 + 3
  // lines sent and one dropped.
  clk.Advance(9s);
  // The pass writes its rows one after another: wait for both.
  EXPECT_TRUE(cap.WaitFor("disco:probe-summary peer=AbCdEfGh dropped=1 period=10s recv=0 sent=6 timeout=0"));
  EXPECT_TRUE(cap.WaitFor("disco:probe-summary peer=ZZZZZZZZ dropped=0 period=10s recv=0 sent=1 timeout=0"));

  // Both buckets were full again at that pass and have been forgotten, so the second peer gives no
  // row in the next summary.
  ASSERT_TRUE(clk.WaitForSleepers(1));
  for (int i = 0; i < 4; i++) l->Emit("disco:probe-recv", "AbCdEfGh", {});
  l->Emit("disco:probe-timeout", "AbCdEfGh", {});
  // Removes the receipt and timeout lines, which are written at debug. It has to come before the
  // clock moves, or it could delete the summary as well.
  cap.Clear();
  clk.Advance(10s);
  ASSERT_TRUE(cap.WaitFor("disco:probe-summary"));
  // Once the thread sleeps again its pass is over, so the exact comparison sees every row.
  ASSERT_TRUE(clk.WaitForSleepers(1));
  EXPECT_EQ(cap.Texts(),
            std::vector<std::string>{"disco:probe-summary peer=AbCdEfGh dropped=0 period=10s recv=4 sent=0 timeout=1"});

  cap.Clear();
  clk.Advance(10s);
  // An idle pass writes no line to wait for, so the thread going back to sleep is the sign that it
  // has run.
  ASSERT_TRUE(clk.WaitForSleepers(1));
  EXPECT_EQ(count("disco:probe-summary"), 0);

  cancel();
  l.reset();  // joins the task
}

// A summary pass forgets the buckets that are back to full, so that peers
// seen once (and gone from the list since) take no room; a bucket still
// short of tokens is kept, and its peer is still held to the rate.
TEST(LinklogTest, SummaryForgetsRefilledBuckets) {
  struct discard final : Emitter {
    void Emit(std::string_view, std::string_view, const Fields&) override {}
  } out;
  base::FakeClock clk;
  BucketSampler s(3, 3, clk);
  // Each of these peers spends one token and keeps two, while "busy" below spends all three.
  for (int i = 0; i < 1000; i++) EXPECT_TRUE(s.AllowSend(fmt::format("peer{:04d}", i)));
  for (int i = 0; i < 3; i++) EXPECT_TRUE(s.AllowSend("busy"));
  EXPECT_EQ(s.Tracked(), 1001u);
  clk.Advance(400ms);  // the others are full again (3.2 tokens); "busy" has 1.2
  s.EmitSummaries(out);
  EXPECT_EQ(s.Tracked(), 1u);
  // One whole token of the 1.2 is spent and 0.2 is left, too little for the next send. A forgotten
  // bucket would have come back full and let both through.
  EXPECT_TRUE(s.AllowSend("busy"));
  EXPECT_FALSE(s.AllowSend("busy"));
  clk.Advance(10s);
  s.EmitSummaries(out);
  EXPECT_EQ(s.Tracked(), 0u);
  // The peer starts over with a new, full bucket and has its burst of three again.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(s.AllowSend("busy"));
}

TEST(LinklogTest, SummaryLoopOnlyAtDebug) {
  base::FakeClock clk;
  auto l = New(Level::kInfo, clk);
  l->StartSummaryLoop(base::Context());
  // The level is checked before a thread is made, so this can be read at once without waiting.
  EXPECT_EQ(clk.Sleepers(), 0u);
}

}  // namespace
}  // namespace kavri::agent::linklog
