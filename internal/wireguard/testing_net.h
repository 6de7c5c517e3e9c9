// In-memory stand-ins for the TUN device and the bind, for tests that run
// whole devices against each other without root: a hub delivers datagrams
// between binds by address and records every one of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/wireguard/bind.h"
#include "internal/wireguard/messages.h"
#include "internal/wireguard/tun.h"
#include "internal/wireguard/udp_bind.h"

namespace kavri::wireguard::testing {

using namespace std::chrono_literals;

// Connects binds through a shared hub: a bind's Send turns each buffer into a datagram, the hub
// records it, filters it and looks up the destination address, and the target's queue wakes its
// receiver. A tun works alone, with one queue towards the device and one back to the test. A bind
// is reachable only between Open and Close, since these register and unregister its address. Each
// object guards its state with its own mutex, and blocked readers return an error once closed.
// Binds keep a plain reference to their hub, so the hub must outlive them.
struct Datagram {
  std::string from;  // "ip:port"
  std::string to;
  std::vector<uint8_t> data;
};

class MemoryBind;

class MemoryHub {
 public:
  // Drops datagrams for which the filter returns false.
  void SetFilter(std::function<bool(const Datagram&)> f) {
    std::lock_guard lock(mu_);
    // An empty function removes the filter, and everything is delivered again.
    filter_ = std::move(f);
  }
  std::vector<Datagram> Sent() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can walk it while traffic goes on.
    return sent_;
  }
  void ClearSent() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  // Waits (real time) until some sent datagram matches.
  bool WaitSent(const std::function<bool(const Datagram&)>& pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    // The scan covers everything recorded since the last ClearSent, so a match sent before this
    // call returns at once. The predicate runs with mu_ held and must not call back into the hub.
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& d : sent_) {
        if (pred(d)) return true;
      }
      return false;
    });
  }
  // Waits (real time) until at least n sent datagrams match.
  bool WaitCount(const std::function<bool(const Datagram&)>& pred, size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t c = 0;
      for (const auto& d : sent_) c += pred(d) ? 1 : 0;
      return c >= n;
    });
  }
  size_t CountSent(const std::function<bool(const Datagram&)>& pred) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& d : sent_) n += pred(d) ? 1 : 0;
    return n;
  }
  // Delivers a datagram as if `from` had sent it (also used for replays).
  void Deliver(const Datagram& d);

 private:
  friend class MemoryBind;
  void Register(const std::string& addr, MemoryBind* b) {
    std::lock_guard lock(mu_);
    binds_[addr] = b;
  }
  void Unregister(const std::string& addr) {
    std::lock_guard lock(mu_);
    binds_.erase(addr);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Not owned: a bind enters itself when opened and leaves in Close, which its destructor also
  // calls.
  std::map<std::string, MemoryBind*> binds_;
  std::vector<Datagram> sent_;
  std::function<bool(const Datagram&)> filter_;
};

// A bind on one address of the hub ("198.18.0.1"); Open picks port 10000
// when asked for 0.
class MemoryBind final : public Bind {
 public:
  MemoryBind(MemoryHub& hub, std::string ip) : hub_(hub), ip_(std::move(ip)) {}
  ~MemoryBind() override { (void)Close(); }

  std::string Address() const {
    std::lock_guard lock(mu_);
    return ip_ + ":" + std::to_string(port_);
  }
  // Moves the bind to another address (roaming); takes effect at once.
  void SetIp(const std::string& ip) {
    std::string old;
    {
      std::lock_guard lock(mu_);
      old = ip_ + ":" + std::to_string(port_);
      ip_ = ip;
    }
    if (open_) {
      // The old address must go first: if the new IP equals the old one, registering before
      // erasing would leave the bind unreachable.
      hub_.Unregister(old);
      hub_.Register(Address(), this);
    }
  }

  base::Result<BindOpened> Open(uint16_t port) override {
    {
      std::lock_guard lock(mu_);
      if (open_) return base::Failf("memory bind: already open");
      port_ = port == 0 ? 10000 : port;
      open_ = true;
      // Lets a bind that was closed be opened again; otherwise its receivers would fail at once.
      closed_ = false;
    }
    hub_.Register(Address(), this);
    BindOpened o;
    o.port = port_;
    o.receivers.push_back([this](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<EndpointPtr> eps) -> base::Result<size_t> {
      std::unique_lock lock(mu_);
      // Sleeps until there is something to hand over, then takes what is queued up to the number
      // of buffers without waiting for a full batch.
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      // Closing wins over datagrams still queued.
      if (closed_) return base::Fail(base::kErrClosed);
      size_t n = 0;
      while (n < bufs.size() && !queue_.empty()) {
        auto& d = queue_.front();
        // A datagram longer than the buffer is cut, as with a UDP socket: 1500 bytes into a
        // 1400-byte buffer gives a size of 1400.
        size_t len = std::min(d.data.size(), bufs[n].size());
        memcpy(bufs[n].data(), d.data.data(), len);
        sizes[n] = len;
        // The endpoint comes from the sender's address at the time of sending, so the receiver
        // sees a roamed peer under its new address.
        eps[n] = *UdpBind().ParseEndpoint(d.from);
        queue_.pop_front();
        n++;
      }
      // Recorded only after a batch was taken, so a thread that merely waits does not count.
      readers_.insert(std::this_thread::get_id());
      return n;
    });
    return o;
  }
  base::Status Close() override {
    std::string addr;
    {
      std::lock_guard lock(mu_);
      // A second Close, such as the destructor's after an explicit one, does nothing.
      if (!open_) return base::Ok();
      open_ = false;
      closed_ = true;
      addr = ip_ + ":" + std::to_string(port_);
    }
    // Wakes every blocked receiver, so each can see closed_ and return.
    cv_.notify_all();
    hub_.Unregister(addr);
    return base::Ok();
  }
  base::Status SetMark(uint32_t) override { return base::Ok(); }
  base::Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    // The source address is read anew for each buffer, so SetIp affects even the rest of a batch.
    // As with UDP, a dropped or undeliverable datagram still counts as sent.
    for (const auto& b : bufs) hub_.Deliver({Address(), ep.DstToString(), {b.begin(), b.end()}});
    return base::Ok();
  }
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override { return UdpBind().ParseEndpoint(text); }
  size_t BatchSize() const override { return 16; }

  // How many threads received datagrams since the last call.
  size_t TakeReaders() {
    std::lock_guard lock(mu_);
    size_t n = readers_.size();
    readers_.clear();
    return n;
  }

  void Enqueue(const Datagram& d) {
    {
      std::lock_guard lock(mu_);
      if (!open_) return;
      queue_.push_back(d);
    }
    cv_.notify_all();
  }

 private:
  MemoryHub& hub_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string ip_;
  uint16_t port_ = 0;
  bool open_ = false;
  bool closed_ = false;
  std::deque<Datagram> queue_;
  std::set<std::thread::id> readers_;
};

inline void MemoryHub::Deliver(const Datagram& d) {
  MemoryBind* to = nullptr;
  {
    std::lock_guard lock(mu_);
    // Recorded before the filter runs, so dropped datagrams and those to unknown addresses also
    // show up in Sent and the waits. A replay is recorded a second time.
    sent_.push_back(d);
    cv_.notify_all();
    // Runs under mu_, so a filter must not call the hub's own methods.
    if (filter_ && !filter_(d)) return;
    if (auto it = binds_.find(d.to); it != binds_.end()) to = it->second;
  }
  // Done after mu_ is released, so the hub's lock is never held while taking a bind's.
  if (to != nullptr) to->Enqueue(d);
}

// A TUN device fed and read by the test.
class MemoryTun final : public Tun {
 public:
  explicit MemoryTun(int mtu = 1420) : mtu_(mtu) {}

  // A packet "from the system" for the device to send.
  void Inject(std::vector<uint8_t> p) {
    {
      std::lock_guard lock(mu_);
      in_.push_back(std::move(p));
    }
    // Read and Receive wait on the same condition variable, so waking just one thread could pick
    // the wrong kind of waiter.
    cv_.notify_all();
  }
  // Waits (real time) for a packet the device wrote.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !out_.empty(); })) return std::nullopt;
    auto p = std::move(out_.front());
    out_.pop_front();
    return p;
  }
  size_t Written() {
    std::lock_guard lock(mu_);
    return out_.size();
  }

  base::Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    if (closed_) return base::Fail(base::kErrClosed);
    size_t n = 0;
    while (n < bufs.size() && !in_.empty()) {
      auto& p = in_.front();
      // The packet starts after `offset` bytes of headroom, which the reported size leaves out.
      // Each buffer must hold both: 60 bytes at offset 16 need 76.
      memcpy(bufs[n].data() + offset, p.data(), p.size());
      sizes[n] = p.size();
      in_.pop_front();
      n++;
    }
    readers_.insert(std::this_thread::get_id());
    return n;
  }
  // How many threads read packets since the last call.
  size_t TakeReaders() {
    std::lock_guard lock(mu_);
    size_t n = readers_.size();
    readers_.clear();
    return n;
  }
  base::Status Write(std::span<const std::span<const uint8_t>> packets) override {
    {
      std::lock_guard lock(mu_);
      for (const auto& p : packets) out_.emplace_back(p.begin(), p.end());
    }
    cv_.notify_all();
    return base::Ok();
  }
  int Mtu() const override { return mtu_; }
  base::Result<std::string> Name() const override { return std::string("mem0"); }
  base::Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return base::Ok();
  }
  size_t BatchSize() const override { return 16; }

 private:
  int mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_, out_;
  std::set<std::thread::id> readers_;
  bool closed_ = false;
};

// A minimal IPv4 packet (UDP, checksums left zero) of `payload` bytes.
inline std::vector<uint8_t> Ipv4Packet(const std::array<uint8_t, 4>& src, const std::array<uint8_t, 4>& dst,
                                       size_t payload = 32, uint8_t fill = 0xab) {
  // 20 bytes of IPv4 header and 8 of UDP precede the payload, so the default 32 gives 60 bytes.
  std::vector<uint8_t> p(28 + payload, fill);
  size_t len = p.size();
  p[0] = 0x45;
  p[1] = 0;
  // Total length in network byte order: a payload of 300 makes 328, stored as 1 and 72.
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  // Clears through byte 11, so the TTL and protocol must be set afterwards.
  for (int i = 4; i < 12; i++) p[i] = 0;
  p[8] = 64;
  p[9] = 17;
  memcpy(&p[12], src.data(), 4);
  memcpy(&p[16], dst.data(), 4);
  // Clears the whole UDP header, ports and length included, so `fill` shows only in the payload.
  for (int i = 20; i < 28; i++) p[i] = 0;
  return p;
}

// The emptiness check comes first, so an empty datagram matches no type.
inline bool IsType(const Datagram& d, uint8_t type) { return !d.data.empty() && d.data[0] == type; }

}  // namespace kavri::wireguard::testing
