// The local API under a crowd of slow clients: more connections than the
// agent serves at once, each sending complete headers and then its body a
// byte a second, and each coming back at once when it is cut. `kavri status`
// keeps being answered meanwhile.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/mesh.h"

namespace kavri::e2e {
namespace {

// Clients that hold connections to a Unix socket for as long as they can.
// Nothing here blocks: the sockets are non-blocking, and a client that
// cannot connect yet (a full listen queue) tries again on the next round.
class SlowCrowd {
 public:
  SlowCrowd(std::string path, size_t size) : path_(std::move(path)), fds_(size) {}
  ~SlowCrowd() { Stop(); }

  // Connects every client; false when one cannot (the reason in *why).
  bool Connect(std::string* why) {
    for (auto& fd : fds_) {
      if (!Dial(fd, why)) return false;
    }
    thread_ = std::jthread([this] { Run(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Connections the server ended so far (each came back at once).
  int Cut() const { return cut_; }

 private:
  static constexpr std::string_view kHead =
      "POST /v0/relay-only HTTP/1.1\r\nHost: local\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";

  bool Dial(base::UniqueFd& fd, std::string* why) {
    fd = base::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path_.data(), std::min(path_.size(), sizeof sun.sun_path - 1));
    if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 ||
        send(fd.get(), kHead.data(), kHead.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kHead.size())) {
      if (why) *why = base::Error::FromErrno(errno).text();
      fd.reset();
      return false;
    }
    return true;
  }

  // Once a second: one more byte of every body; a client the server cut
  // (or that could not connect) dials again.
  void Run() {
    std::vector<pollfd> fds(fds_.size());
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i].get() < 0) {
          (void)Dial(fds_[i], nullptr);
        } else {
          (void)!send(fds_[i].get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        fds[i] = pollfd{fds_[i].get(), POLLIN, 0};
      }
      const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!stop_ && std::chrono::steady_clock::now() < next) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].fd < 0 || !fds[i].revents) continue;
          char buf[512];
          ssize_t k = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
          if (k == 0 || (k < 0 && errno != EAGAIN)) {
            ++cut_;
            fds_[i].reset();
            fds[i].fd = -1;
          }
        }
      }
    }
  }

  std::string path_;
  std::vector<base::UniqueFd> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cut_{0};
  std::jthread thread_;
};

TEST(LocalapiE2eTest, StatusIsAnsweredWhileSlowClientsCrowdTheSocket) {
  constexpr size_t kSlow = 2100;  // more than the 2,048 connections served at once
  // The agent starts with the soft limit a service gets by default (1,024
  // descriptors, fewer than the crowd); the crowd needs more for itself.
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const rlimit was = rl;
  rl.rlim_max = std::max<rlim_t>(rl.rlim_max, 4 * kSlow);
  rl.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  Mesh m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  Host& a = m.AddHost('a');
  ASSERT_NO_FATAL_FAILURE(m.StartAgent(a));
  rl.rlim_cur = std::max<rlim_t>(was.rlim_cur, 4 * kSlow);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);

  SlowCrowd crowd(a.sock, kSlow);
  std::string why;
  ASSERT_TRUE(crowd.Connect(&why)) << why;
  Mark("slow clients connected");
  // Each call waits its turn behind the crowd, at most one request
  // deadline, and is answered.
  for (int i = 0; i < 3; ++i) {
    auto status = m.Kavri(a, {"status"});
    EXPECT_TRUE(status.ok()) << status.output;
    EXPECT_NE(status.output.find("relay-only: off\n"), std::string::npos) << status.output;
    Mark("status answered");
  }
  // The crowd was there all along: the server cut its clients at the
  // request deadline (and they came back).
  EXPECT_TRUE(Eventually([&] { return crowd.Cut() > 0; }));
  crowd.Stop();
}

}  // namespace
}  // namespace kavri::e2e
