/*
 * Fans published events out to a map of bounded queues guarded by one mutex. Each subscription
 * pairs its queue with a task that waits for the caller's context or the closing channel, then
 * retires the queue by its id.
 */
#include "internal/agent/broker.h"

namespace kavri::agent {

Broker::Broker() = default;

Broker::~Broker() {
  closing.Close();
  tasks.Stop();
  // The mutex is taken only after Stop, because a waking task locks it itself in unsubscribe.
  std::lock_guard lk(mu);
  for (auto& [id, ch] : subs) ch.Close();
  subs.clear();
}

base::Chan<Event> Broker::Subscribe(const base::Context& ctx) {
  base::Chan<Event> ch(kSubscriberQueue);
  uint64_t id;
  {
    std::lock_guard lk(mu);
    id = nextID++;
    subs.emplace(id, ch);
  }
  // One task per subscriber waits for its context (or the bus's end) and
  // then retires the queue.
  bool started = tasks.Go([this, id, ctx](const base::Context&) {
    base::Waiter w(ctx);
    w.Watch(closing);
    while (w.Wait()) {
      if (closing.Closed()) break;
    }
    unsubscribe(id);
  });
  if (!started) unsubscribe(id);
  return ch;
}

void Broker::unsubscribe(uint64_t id) {
  std::lock_guard lk(mu);
  auto it = subs.find(id);
  if (it == subs.end()) return;
  it->second.Close();
  subs.erase(it);
}

void Broker::Publish(const Event& ev) {
  std::lock_guard lk(mu);
  for (auto& [id, ch] : subs) ch.TrySend(ev);
}

size_t Broker::Subscribers() const {
  std::lock_guard lk(mu);
  return subs.size();
}

}  // namespace kavri::agent
