// The devserver's STUN responder: answers each Binding request with the
// address and port it came from, as a public STUN server would.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/netx/addr.h"

namespace kavri::devserver {

class StunServer {
 public:
  // Listens on address ("127.0.0.1:3478"; port 0 picks one).
  static base::Result<std::unique_ptr<StunServer>> Start(std::string_view address);
  ~StunServer();
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  // The bound "ip:port".
  std::string Address() const { return local_.String(); }
  void Close();

 private:
  StunServer(base::UniqueFd fd, netx::AddrPort local);
  void serve();

  base::UniqueFd fd_;
  netx::AddrPort local_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace kavri::devserver
