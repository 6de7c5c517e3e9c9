#include "internal/netx/unixpeer.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netx/sockdiag.h"

namespace kavri::netx {

namespace {

// No cookie: a socket is looked up by its inode alone.
constexpr uint32_t kNoCookie = ~0U;

using Attrs = std::function<void(const unix_diag_msg& msg, const rtattr* attr, int len)>;

// A whole netlink message in the left bytes at h (the header's own macros
// mix signed and unsigned lengths).
bool MessageFits(const nlmsghdr* h, size_t left) {
  return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
}
// The message after h, with left reduced by h's aligned length (never below 0).
nlmsghdr* NextMessage(nlmsghdr* h, size_t& left) {
  const size_t step = NLMSG_ALIGN(h->nlmsg_len);
  left = step >= left ? 0 : left - step;
  return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
}

// One sock_diag exchange for AF_UNIX: the reply of an exact request, or
// every message of a dump, given to each with its attributes.
base::Status DiagExchange(const unix_diag_req& req, bool dump, const Attrs& each) {
  auto opened = OpenSockDiag(std::chrono::seconds(2));
  if (!opened) return base::Fail(opened.error());
  const base::UniqueFd nl = std::move(*opened);
  if (auto sent = SendSockDiag(nl.get(), std::as_bytes(std::span(&req, 1)), NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0), 1);
      !sent) {
    return sent;
  }
  alignas(nlmsghdr) static thread_local char buf[65536];
  for (;;) {
    ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SyscallError("sock_diag recv", errno));
    }
    if (n == 0) return base::Fail(base::SyscallError("sock_diag recv", EPIPE));
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); MessageFits(h, left); h = NextMessage(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return base::Ok();
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) return base::Ok();
        return base::Fail(base::SyscallError("sock_diag", -e->error));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      const int attr_len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *m));
      each(*m, reinterpret_cast<const rtattr*>(m + 1), attr_len);
      if (!dump) return base::Ok();
    }
  }
}

// The inodes of the sockets among the descriptors of process pid.
base::Result<std::vector<uint32_t>> SocketInodes(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Fail(base::PathError("open", path, errno));
  std::vector<uint32_t> out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char link[64];
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    std::string_view text(link, static_cast<size_t>(n));
    constexpr std::string_view kLead = "socket:[";
    if (!text.starts_with(kLead) || !text.ends_with(']')) continue;
    text = text.substr(kLead.size(), text.size() - kLead.size() - 1);
    uint32_t ino = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), ino).ec == std::errc()) out.push_back(ino);
  }
  ::closedir(d);
  return out;
}

}  // namespace

base::Result<bool> UnixPeerHeldBy(int fd, pid_t pid) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::SyscallError("fstat", errno));
  if (!S_ISSOCK(st.st_mode)) return base::Fail(base::SyscallError("fstat", ENOTSOCK));
  const auto own = static_cast<uint32_t>(st.st_ino);

  // The order holds against an accept meanwhile: a connection still in a
  // listener's queue is found there first; one accepted by then has its
  // own socket, which the next question names.
  uint32_t listener = 0;
  unix_diag_req listeners{};
  listeners.sdiag_family = AF_UNIX;
  listeners.udiag_states = 1U << TCP_LISTEN;
  listeners.udiag_show = UDIAG_SHOW_ICONS;
  base::Status st_icons = DiagExchange(listeners, true, [&](const unix_diag_msg& m, const rtattr* a, int len) {
    for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type != UNIX_DIAG_ICONS) continue;
      const auto* inos = static_cast<const uint32_t*>(RTA_DATA(a));
      const size_t count = RTA_PAYLOAD(a) / sizeof(uint32_t);
      if (std::find(inos, inos + count, own) != inos + count) listener = m.udiag_ino;
    }
  });
  if (!st_icons) return base::Fail(st_icons.error());

  uint32_t accepted = 0;
  unix_diag_req exact{};
  exact.sdiag_family = AF_UNIX;
  exact.udiag_ino = own;
  exact.udiag_show = UDIAG_SHOW_PEER;
  exact.udiag_cookie[0] = exact.udiag_cookie[1] = kNoCookie;
  base::Status st_peer = DiagExchange(exact, false, [&](const unix_diag_msg&, const rtattr* a, int len) {
    for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        std::memcpy(&accepted, RTA_DATA(a), sizeof accepted);
      }
    }
  });
  if (!st_peer) return base::Fail(st_peer.error());

  auto held = SocketInodes(pid);
  if (!held) return base::Fail(held.error());
  for (uint32_t ino : *held) {
    if ((accepted != 0 && ino == accepted) || (listener != 0 && ino == listener)) return true;
  }
  return false;
}

base::Result<base::UniqueFd> OpenPidfd(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return base::Fail(base::SyscallError(fmt::format("pidfd_open {}", pid), errno));
  return base::UniqueFd(fd);
}

bool PidfdAlive(int pidfd) {
  // A pidfd turns readable when its process ends.
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n >= 0) return n == 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace kavri::netx
