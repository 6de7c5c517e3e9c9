/*
 * Checks the bus through its public calls: what a full queue loses, how a stream ends, and which
 * payloads come through. Publish fills the queues before it returns, so delivery is checked with
 * TryRecv and no waiting. A queue is retired on a separate task, so the tests that end a context
 * wait for the closed-channel error instead.
 */
#include "internal/agent/broker.h"

#include <gtest/gtest.h>

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;

// The number must be stored as int64_t, the alternative numberOf asks for; std::get throws on
// another one.
Event numbered(int i) { return Event{std::string(kEventPeerAdded), EventMap{{"n", int64_t{i}}}}; }

int64_t numberOf(const Event& ev) { return std::get<int64_t>(std::get<EventMap>(ev.Data).at("n")); }

TEST(BrokerTest, FullSubscriberDropsWithoutStallingOthers) {
  Broker b;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  auto idle = b.Subscribe(ctx);
  auto reader = b.Subscribe(ctx);

  std::vector<int64_t> got;
  // Twenty events overrun the idle queue of 16 by four, while the reader, drained after each
  // publish, holds one at most.
  for (int i = 0; i < 20; ++i) {
    b.Publish(numbered(i));  // never waits for the idle subscriber
    auto ev = reader.TryRecv();
    ASSERT_TRUE(ev.has_value());
    got.push_back(numberOf(*ev));
  }
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), 19);

  // The idle one kept the first 16 and missed the rest.
  std::vector<int64_t> kept;
  while (auto ev = idle.TryRecv()) kept.push_back(numberOf(*ev));
  ASSERT_EQ(kept.size(), kSubscriberQueue);
  EXPECT_EQ(kept.front(), 0);
  EXPECT_EQ(kept.back(), 15);
  cancel();
}

TEST(BrokerTest, EndedContextClosesTheQueue) {
  Broker b;
  auto [keep, cancelKeep] = base::Context::WithCancel(base::Context());
  auto [gone, cancelGone] = base::Context::WithCancel(base::Context());
  auto stays = b.Subscribe(keep);
  auto leaves = b.Subscribe(gone);
  EXPECT_EQ(b.Subscribers(), 2u);

  b.Publish(Event{std::string(kEventTunnelUp), EventMap{{"virtualIP", "10.168.0.2"}, {"peerCount", int64_t{0}}}});
  cancelGone();
  // What was queued is still delivered, then the stream ends.
  auto first = leaves.Recv(base::Context());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "tunnel_up");
  auto end = leaves.RecvFor(base::Context(), 10s);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::kErrChanClosed));
  // unsubscribe closes and erases under one lock, so whoever has seen the end of the stream can no
  // longer count that queue.
  EXPECT_EQ(b.Subscribers(), 1u);

  // Later events reach only the remaining subscriber.
  b.Publish(Event{std::string(kEventTunnelDown), EventMap{{"reason", "user_requested"}}});
  EXPECT_EQ(stays.Len(), 2u);
  EXPECT_TRUE(leaves.Ended());
  cancelKeep();
}

TEST(BrokerTest, SubscribeWithEndedContext) {
  Broker b;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  // Subscribe registers the queue even for an ended context and leaves closing it to the task, so
  // the end may come shortly after the return.
  auto q = b.Subscribe(ctx);
  auto r = q.RecvFor(base::Context(), 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrChanClosed));
}

TEST(BrokerTest, PublishWithoutSubscribersAndDeviceData) {
  Broker b;
  // With no queue registered the event is simply gone: the later subscriber's first event is
  // peer_removed.
  b.Publish(Event{std::string(kEventLoginOK), protocol::Device{}});
  EXPECT_EQ(b.Subscribers(), 0u);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  auto q = b.Subscribe(ctx);
  protocol::Device d;
  d.ID = "dev-1";
  d.VirtualIP = "10.168.0.9";
  b.Publish(Event{std::string(kEventPeerRemoved), d});
  auto ev = q.TryRecv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, "peer_removed");
  EXPECT_EQ(std::get<protocol::Device>(ev->Data).ID, "dev-1");
  cancel();
}

TEST(BrokerTest, DestroyedBusEndsStreamsWhoseContextNeverEnds) {
  auto b = std::make_unique<Broker>();
  auto q = b->Subscribe(base::Context());  // never done
  b->Publish(numbered(1));
  b.reset();
  // The subscriber still holds its queue: what was queued, then the end.
  EXPECT_TRUE(q.TryRecv().has_value());
  EXPECT_TRUE(q.Ended());
}

}  // namespace
}  // namespace kavri::agent
