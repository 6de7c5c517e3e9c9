// The cross-platform userspace configuration protocol: the request framing
// of its socket ("get=1", "set=1", replies ending in "errno=N") and a
// server on a Unix socket that speaks it for one device.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/fd.h"

namespace kavri::wireguard {

// Answers one request ("get=1\n\n" or "set=1\n<lines>\n") with the reply
// the protocol defines; `consumed` tells how much of `buffer` the request
// used. Returns nothing while the buffer holds no complete request.
struct UapiReply {
  std::string reply;
  size_t consumed = 0;
  bool close = false;  // a malformed request ends the connection
};
std::optional<UapiReply> HandleUapiRequest(Device& device, std::string_view buffer);

// The errno a configuration error reports (EINVAL when it carries none).
int UapiErrno(const base::Error& err);

// Serves clients side by side, each in its own task (up to kMaxClients at
// once; more wait to be accepted), and gives each request kRequestTimeout
// from the moment the connection is ready for it: a client that trickles
// or stalls is dropped and never holds up another.
class UapiServer {
 public:
  static constexpr int kMaxClients = 16;
  static constexpr std::chrono::milliseconds kRequestTimeout{5000};

  // Listens on `path` (its directory is created 0755, the socket is 0600).
  static base::Result<std::unique_ptr<UapiServer>> Listen(const std::string& path, Device& device);
  ~UapiServer();
  // Stops accepting, ends the task and removes the socket file. Idempotent.
  void Close();

 private:
  UapiServer(std::string path, int fd, Device& device);
  struct Client {
    std::shared_ptr<SharedFd> fd;
    std::jthread task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Serve();
  void ServeConnection(SharedFd& fd);
  // Joins the tasks of clients that are gone; with mu_ held.
  void ReapLocked();

  std::string path_;
  SharedFd listener_;
  Device& device_;
  std::mutex mu_;
  std::condition_variable cv_;   // a client task ended, or Close
  std::vector<Client> clients_;  // guarded by mu_
  bool closing_ = false;         // guarded by mu_
  std::jthread task_;
};

}  // namespace kavri::wireguard
