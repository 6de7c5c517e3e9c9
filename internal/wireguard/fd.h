// A descriptor shared by concurrent readers and writers that can be closed
// at any time without racing them: Close wakes every waiter at once, and
// the descriptor itself is closed when its last user lets go, so a number
// is never reused under a task still holding it.
#pragma once

#include <mutex>

namespace kavri::wireguard {

class SharedFd {
 public:
  // Takes ownership of `fd` (which should be non-blocking).
  explicit SharedFd(int fd);
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;

  // A use of the descriptor; while it lives the descriptor stays open.
  class Use {
   public:
    Use() = default;
    Use(Use&& o) noexcept : owner_(o.owner_), fd_(o.fd_) { o.owner_ = nullptr; }
    Use& operator=(Use&&) = delete;
    ~Use();
    explicit operator bool() const { return owner_ != nullptr; }
    int fd() const { return fd_; }

   private:
    friend class SharedFd;
    Use(SharedFd* owner, int fd) : owner_(owner), fd_(fd) {}
    SharedFd* owner_ = nullptr;
    int fd_ = -1;
  };

  // An empty Use once closed.
  Use Acquire();
  enum class WaitResult { kReady, kClosed, kTimeout };
  // Waits until the descriptor of `use` has one of `events` (POLLIN,
  // POLLOUT), the shared descriptor is closed, or `timeout_ms` passed (-1:
  // no timeout, for receive loops that Close ends).
  WaitResult Wait(const Use& use, short events, int timeout_ms);
  // Idempotent; never blocks.
  void Close();
  bool closed() const;

 private:
  void Release();

  mutable std::mutex mu_;
  int fd_;               // guarded by mu_; -1 once closed for real
  int wake_fd_;          // eventfd, readable after Close
  int users_ = 0;        // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace kavri::wireguard
