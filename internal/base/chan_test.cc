#include "internal/base/chan.h"

#include "internal/base/sync.h"

#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

using namespace std::chrono_literals;

// TrySend on another thread, waited for up to `limit`: a TrySend that
// blocks fails the test then, not at the runner's timeout. Nothing when it
// did not return in time (the channel is closed to free it).
std::optional<bool> TrySendWithin(const Chan<int>& ch, int v, std::chrono::milliseconds limit) {
  std::promise<bool> done;
  auto got = done.get_future();
  std::thread t([ch, v, done = std::move(done)]() mutable { done.set_value(ch.TrySend(v)); });
  if (got.wait_for(limit) != std::future_status::ready) {
    ch.Close();
    t.detach();  // holds its own copy of the channel
    return std::nullopt;
  }
  t.join();
  return got.get();
}

TEST(ChanTest, BoundedFifoWithCountedDrops) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  // Full: dropped and counted at once.
  ASSERT_EQ(TrySendWithin(ch, 3, 2s), std::optional<bool>(false)) << "TrySend on a full channel waited";
  EXPECT_EQ(ch.Dropped(), 1u);
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.Recv(Context()).value(), 2);
  EXPECT_FALSE(ch.TryRecv());
  EXPECT_EQ(Chan<int>(0).Cap(), 1u);
}

TEST(ChanTest, ClosedMeansEndedAfterDraining) {
  Chan<std::string> ch(4);
  ASSERT_TRUE(ch.TrySend("a"));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Ended());
  EXPECT_FALSE(ch.TrySend("b"));
  EXPECT_EQ(ch.Dropped(), 0u);  // refused for being closed, not dropped
  auto sent = ch.Send(Context(), "c");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(Is(sent.error(), kErrChanClosed));
  EXPECT_EQ(ch.Recv(Context()).value(), "a");
  EXPECT_TRUE(ch.Ended());
  auto end = ch.Recv(Context());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), kErrChanClosed));
  EXPECT_EQ(end.error().text(), "channel closed");
}

TEST(ChanTest, BlockingCallsEndWithContextTimeoutOrClose) {
  struct Case {
    const char* name;
    std::function<Result<int>(Chan<int>&)> call;
    Error want;
  };
  auto [done, cancel] = Context::WithCancel(Context());
  cancel();
  const Case cases[] = {
      {"timeout", [](Chan<int>& c) { return c.RecvFor(Context(), 2ms); }, kErrDeadlineExceeded},
      {"context", [done](Chan<int>& c) { return c.Recv(done); }, kErrCanceled},
      {"context deadline",
       [](Chan<int>& c) {
         auto [ctx, cl] = Context::WithTimeout(Context(), 2ms);
         return c.Recv(ctx);
       },
       kErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    Chan<int> ch(1);
    auto r = c.call(ch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), c.want)) << c.name << ": " << r.error().text();
  }

  // A receiver blocked on an empty channel sees a close from another thread.
  Chan<int> ch(1);
  std::thread closer([ch] { ch.Close(); });
  auto r = ch.Recv(Context());
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrChanClosed));

  // A sender blocked on a full channel proceeds when room is made, and
  // ends with its context otherwise.
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  auto [short_ctx, c2] = Context::WithTimeout(Context(), 2ms);
  auto s = full.Send(short_ctx, 2);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrDeadlineExceeded));
  std::thread taker([full] { EXPECT_EQ(full.Recv(Context()).value_or(-1), 1); });
  EXPECT_TRUE(full.Send(Context(), 3));
  taker.join();
  EXPECT_EQ(full.TryRecv(), 3);
}

TEST(ChanTest, RecvAnyRotatesSoNoChannelStarves) {
  std::vector<Chan<int>> chans = {Chan<int>(8), Chan<int>(8), Chan<int>(8)};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(chans[0].TrySend(i));  // a busy region
  ASSERT_TRUE(chans[2].TrySend(100));
  size_t next = 0;
  std::vector<size_t> order;
  for (int i = 0; i < 5; ++i) {
    auto r = RecvAny<int>(Context(), chans, next);
    ASSERT_TRUE(r);
    order.push_back(r->index);
  }
  // Index 2 is served right after the first value of index 0, not after
  // all of them.
  EXPECT_EQ(order, (std::vector<size_t>{0, 2, 0, 0, 0}));

  chans[0].Close();
  chans[1].Close();
  std::thread later([c = chans[2]] { c.TrySend(5); });
  auto r = RecvAny<int>(Context(), chans, next);
  later.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->index, 2u);
  EXPECT_EQ(r->value, 5);
  chans[2].Close();
  auto end = RecvAny<int>(Context(), chans, next);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), kErrChanClosed));
}

TEST(ChanTest, BatchCallsKeepOrderCountDropsAndWakeWaiters) {
  Chan<std::unique_ptr<int>> ch(4);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(0)));
  // Three fit behind the queued one; the last two are refused and counted.
  std::vector<std::unique_ptr<int>> in;
  for (int i = 1; i <= 5; ++i) in.push_back(std::make_unique<int>(i));
  EXPECT_EQ(ch.TrySendAll(std::span(in)), 3u);
  EXPECT_EQ(ch.Dropped(), 2u);
  EXPECT_EQ(ch.Len(), 4u);
  ASSERT_NE(in[4], nullptr) << "a refused value was moved from";

  std::vector<std::unique_ptr<int>> out;
  EXPECT_EQ(ch.TryRecvMany(out, 3), 3u);
  EXPECT_EQ(ch.TryRecvMany(out, 8), 1u);
  EXPECT_EQ(ch.TryRecvMany(out, 8), 0u);
  ASSERT_EQ(out.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*out[i], i);

  // A receiver blocked in Recv gets the first value of a batch, and a
  // waiter watching the channel is woken by it.
  Waiter w;
  w.Watch(ch);
  ASSERT_TRUE(w.Wait());  // the first call returns at once
  std::thread taker([ch] { EXPECT_EQ(*ch.Recv(Context()).value(), 7); });
  std::thread sender([ch] {
    std::vector<std::unique_ptr<int>> two;
    two.push_back(std::make_unique<int>(7));
    two.push_back(std::make_unique<int>(8));
    EXPECT_EQ(ch.TrySendAll(std::span(two)), 2u);
  });
  EXPECT_TRUE(w.Wait());
  sender.join();
  taker.join();
  out.clear();
  EXPECT_EQ(ch.TryRecvMany(out, 8), 1u);

  ch.Close();
  std::vector<std::unique_ptr<int>> late;
  late.push_back(std::make_unique<int>(9));
  EXPECT_EQ(ch.TrySendAll(std::span(late)), 0u);
  EXPECT_EQ(ch.Dropped(), 2u) << "refused for being closed, not dropped";
  EXPECT_TRUE(ch.Ended());
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(9)));
  auto v = ch.Recv(Context());
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, 9);
}

}  // namespace
}  // namespace kavri::base
