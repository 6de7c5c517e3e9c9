// The cross-platform userspace configuration protocol: the request framing
// of its socket ("get=1", "set=1", replies ending in "errno=N") and a
// server on a Unix socket that speaks it for one device.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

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

class UapiServer {
 public:
  // Listens on `path` (its directory is created 0755, the socket is 0600).
  static base::Result<std::unique_ptr<UapiServer>> Listen(const std::string& path, Device& device);
  ~UapiServer();
  // Stops accepting, ends the task and removes the socket file. Idempotent.
  void Close();

 private:
  UapiServer(std::string path, int fd, Device& device);
  void Serve();
  void ServeConnection(int fd);

  std::string path_;
  SharedFd listener_;
  Device& device_;
  std::jthread task_;
};

}  // namespace kavri::wireguard
