// Test fakes for the relay side of the bind: relay clients whose queues
// the test fills and whose sends it records or fails, a relay that joins
// such clients by peer key, and a selector with fixed answers.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/wg/bind.h"

namespace kavri::wg::testing {

class FakeDerp : public DerpClient {
 public:
  struct Sent {
    Key peer;
    std::vector<uint8_t> packet;
  };

  base::Status Close() override {
    in_.Close();
    return base::Ok();
  }
  bool Connected() const override { return true; }
  base::Chan<DerpMessage> Recv() override { return in_; }
  base::Status Send(const Key& peer, std::span<const uint8_t> packet) override {
    std::function<void(const Key&, std::vector<uint8_t>)> forward;
    {
      std::lock_guard l(mu_);
      if (fail_after_ >= 0 && static_cast<int>(sent_.size()) >= fail_after_) return base::Failf("{}", fail_text_);
      sent_.push_back({peer, {packet.begin(), packet.end()}});
      forward = forward_;
    }
    cv_.notify_all();
    if (forward) forward(peer, {packet.begin(), packet.end()});
    return base::Ok();
  }

  // A packet arriving from the relay.
  void Deliver(const Key& from, std::vector<uint8_t> payload) { in_.TrySend({from, std::move(payload)}); }
  // Sends fail once n packets were accepted (0: every send fails).
  void FailAfter(int n, std::string text = "relay refused") {
    std::lock_guard l(mu_);
    fail_after_ = n;
    fail_text_ = std::move(text);
  }
  std::vector<Sent> SentPackets() const {
    std::lock_guard l(mu_);
    return sent_;
  }
  bool WaitSent(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return sent_.size() >= n; });
  }
  void SetForward(std::function<void(const Key&, std::vector<uint8_t>)> f) {
    std::lock_guard l(mu_);
    forward_ = std::move(f);
  }

 private:
  base::Chan<DerpMessage> in_{64};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  int fail_after_ = -1;
  std::string fail_text_;
  std::function<void(const Key&, std::vector<uint8_t>)> forward_;
};

// A relay for several peers: what one peer's client sends to a key comes
// out of that key's client, from the sender's key.
class FakeRelay {
 public:
  std::shared_ptr<FakeDerp> Join(const Key& me) {
    auto c = std::make_shared<FakeDerp>();
    c->SetForward([this, me](const Key& to, std::vector<uint8_t> p) {
      std::shared_ptr<FakeDerp> dst;
      {
        std::lock_guard l(mu_);
        auto it = clients_.find(to);
        if (it != clients_.end()) dst = it->second;
      }
      if (dst) dst->Deliver(me, std::move(p));
    });
    std::lock_guard l(mu_);
    clients_[me] = c;
    return c;
  }

 private:
  std::mutex mu_;
  std::map<Key, std::shared_ptr<FakeDerp>> clients_;
};

class FakeSelector : public RelaySelector {
 public:
  explicit FakeSelector(std::string single) : single_(std::move(single)) {}
  std::string RelayForSend(const Key&) override { return single_; }

 private:
  std::string single_;
};

class FakeMultiSelector : public RelaySelector, public multiRegionSelector {
 public:
  FakeMultiSelector(std::string single, std::vector<std::string> regions)
      : single_(std::move(single)), regions_(std::move(regions)) {}
  std::string RelayForSend(const Key&) override { return single_; }
  std::vector<std::string> RelayRegionsForSend(const Key&) override { return regions_; }

 private:
  std::string single_;
  std::vector<std::string> regions_;
};

inline Key TestKey(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

}  // namespace kavri::wg::testing
