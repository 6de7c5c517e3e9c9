#include "internal/wireguard/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavri::wireguard {

base::Result<std::unique_ptr<LinuxTun>> LinuxTun::Create(const std::string& name, int mtu) {
  if (name.size() >= IFNAMSIZ) return base::Failf("interface name too long: {:?}", name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::PathError("open", "/dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::SyscallError("ioctl TUNSETIFF", err));
  }
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::SyscallError("socket", err));
  }
  ifreq mreq{};
  memcpy(mreq.ifr_name, actual.data(), actual.size());
  mreq.ifr_mtu = mtu;
  int rc = ioctl(sock, SIOCSIFMTU, &mreq);
  int err = errno;
  ::close(sock);
  if (rc != 0) {
    ::close(fd);
    return base::Fail(base::SyscallError("ioctl SIOCSIFMTU", err));
  }
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, std::move(actual), mtu));
}

LinuxTun::~LinuxTun() { fd_.Close(); }

base::Result<size_t> LinuxTun::Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  size_t want = std::min(bufs.size(), sizes.size());
  if (want == 0) return base::Failf("tun read: no buffers");
  for (;;) {
    auto use = fd_.Acquire();
    if (!use) return base::Fail(base::kErrClosed);
    size_t n = 0;
    while (n < want) {
      ssize_t r = ::read(use.fd(), bufs[n].data() + offset, bufs[n].size() - offset);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (n > 0) break;
        if (errno == EBADFD) return base::Fail(base::kErrClosed);
        return base::Fail(base::SyscallError("read tun", errno));
      }
      sizes[n++] = static_cast<size_t>(r);
    }
    if (n > 0) return n;
    if (fd_.Wait(use, POLLIN, -1) == SharedFd::WaitResult::kClosed) return base::Fail(base::kErrClosed);
  }
}

base::Status LinuxTun::Write(std::span<const std::span<const uint8_t>> packets) {
  auto use = fd_.Acquire();
  if (!use) return base::Fail(base::kErrClosed);
  for (const auto& p : packets) {
    for (;;) {
      ssize_t w = ::write(use.fd(), p.data(), p.size());
      if (w < 0 && errno == EINTR) continue;
      // A full queue (EAGAIN) or a packet the kernel refuses drops that
      // packet only, like any router would.
      break;
    }
  }
  return base::Ok();
}

base::Result<std::string> LinuxTun::Name() const {
  if (fd_.closed()) return base::Fail(base::kErrClosed);
  return name_;
}

base::Status LinuxTun::Close() {
  fd_.Close();
  return base::Ok();
}

}  // namespace kavri::wireguard
