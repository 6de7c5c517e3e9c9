#include "internal/netx/unixpeer.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace kavri::netx {
namespace {

// An abstract address of this test's own and its length.
std::pair<sockaddr_un, socklen_t> Abstract(const std::string& name) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  return {sa, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

// A listener on the abstract name, and a connection to it.
base::UniqueFd Listener(const std::string& name) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto [sa, len] = Abstract(name);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0 || ::listen(fd.get(), 8) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

base::UniqueFd Dial(const std::string& name) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto [sa, len] = Abstract(name);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) return base::UniqueFd();
  return fd;
}

// A child that holds what it inherited until it is killed.
pid_t Holder() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

// The other end of a connection is held by the process whose descriptors
// have it, in a listener's queue or accepted; not by the process that
// made the listener once that one has let go of it, though the kernel
// still names that one as the listener's.
TEST(UnixPeerTest, TheHolderOfTheOtherEndIsTheOneWithTheDescriptor) {
  const std::string name = "kavri-unixpeer-" + std::to_string(::getpid());
  base::UniqueFd listener = Listener(name);
  ASSERT_TRUE(listener.valid());

  base::UniqueFd pending = Dial(name);
  ASSERT_TRUE(pending.valid());
  EXPECT_EQ(UnixPeerHeldBy(pending.get(), ::getpid()).value_or(false), true) << "in the queue";
  base::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(UnixPeerHeldBy(pending.get(), ::getpid()).value_or(false), true) << "accepted";

  // The listener goes to a child; this process, which made it, keeps none.
  const pid_t child = Holder();
  ASSERT_GT(child, 0);
  listener.reset();
  accepted.reset();
  base::UniqueFd other = Dial(name);
  ASSERT_TRUE(other.valid());
  ucred cred{};
  socklen_t len = sizeof cred;
  ASSERT_EQ(::getsockopt(other.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  EXPECT_EQ(cred.pid, ::getpid()) << "the kernel names the listener's maker";
  auto self = UnixPeerHeldBy(other.get(), ::getpid());
  ASSERT_TRUE(self.has_value()) << self.error().text();
  EXPECT_FALSE(*self);
  EXPECT_EQ(UnixPeerHeldBy(other.get(), child).value_or(false), true);

  auto pidfd = OpenPidfd(child);
  ASSERT_TRUE(pidfd.has_value()) << pidfd.error().text();
  EXPECT_TRUE(PidfdAlive(pidfd->get()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(PidfdAlive(pidfd->get()));
  auto gone = OpenPidfd(child);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::IsErrno(gone.error(), ESRCH)) << gone.error().text();
  EXPECT_FALSE(UnixPeerHeldBy(other.get(), child).has_value()) << "no descriptors to read";
}

}  // namespace
}  // namespace kavri::netx
