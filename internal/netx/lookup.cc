/*
 * Turns host names into IP addresses under a deadline. LookupIP answers literal addresses
 * directly; for a name it runs the stored lookup function through CallWithDeadline, then filters
 * the answers by family and wraps failures as "lookup <host>: ...". ResolveAddrPort builds on it
 * to pick one address for a host:port string. Not-found results share one sentinel cause, which is
 * how IsNotFound recognises them.
 */
#include "internal/netx/lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "internal/base/strconv.h"
#include "internal/base/sync.h"
#include "internal/netx/socket.h"

namespace kavri::netx {

namespace {

// The cause under every "no such host" error, for IsNotFound.
const base::Error kErrNoSuchHost = base::Error::Sentinel("no such host");

base::Error LookupError(std::string_view host, const base::Error& cause) {
  return base::Error::WithCause("lookup " + std::string(host) + ": " + cause.text(), cause);
}

// saved_errno counts only for EAI_SYSTEM, where the code itself does not tell the cause.
base::Error GaiError(int code, int saved_errno) {
  switch (code) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return kErrNoSuchHost;
    case EAI_SYSTEM:
      return base::Error::FromErrno(saved_errno);
    default: {
      std::string text = gai_strerror(code);
      // Lowers the first letter of sentence-style texts: "Temporary failure" becomes "temporary
      // failure". A second capital, as in "DNS", leaves the text alone.
      if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
      }
      return base::Error::New(text);
    }
  }
}

bool Matches(const Addr& a, Family family) {
  switch (family) {
    case Family::kAny:
      return true;
    case Family::kIPv4:
      return a.Unmap().Is4();
    case Family::kIPv6:
      return a.Is6() && !a.Is4In6();
  }
  return false;
}

}  // namespace

int SystemLookup(const std::string& host, Family family, std::vector<Addr>* out) {
  addrinfo hints{};
  hints.ai_family = family == Family::kIPv4 ? AF_INET : family == Family::kIPv6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto ap = FromSockAddr(ai->ai_addr, ai->ai_addrlen);
    if (!ap) continue;
    Addr a = ap->addr();
    if (std::find(out->begin(), out->end(), a) == out->end()) out->push_back(a);
  }
  freeaddrinfo(res);
  return 0;
}

base::Result<std::vector<Addr>> Resolver::LookupIP(const base::Context& ctx, std::string_view host, Family family,
                                                   base::Duration timeout) const {
  std::string name(host);
  if (auto lit = Addr::Parse(name)) {
    if (!Matches(*lit, family)) return base::Fail(LookupError(host, kErrNoSuchHost));
    return std::vector<Addr>{*lit};
  }
  // Checked after the literal branch, so a literal still resolves under a finished context.
  if (ctx.Done()) return base::Fail(LookupError(host, ContextDoneError(ctx)));

  LookupFunc lookup = lookup_;
  struct Answer {
    int code = 0;
    int saved_errno = 0;
    std::vector<Addr> addrs;
  };
  // The thread holds the name and the function by value: it may outlive
  // this call.
  base::Result<Answer> answer = base::CallWithDeadline(ctx, timeout, [lookup, name, family]() -> base::Result<Answer> {
    Answer a;
    // errno is per thread, so it has to be cleared and read here, right around the lookup;
    // clearing keeps an older value out of the answer.
    errno = 0;
    a.code = lookup(name, family, &a.addrs);
    a.saved_errno = errno;
    return a;
  });
  if (!answer) {
    base::Error cause = base::Is(answer.error(), base::kErrCanceled)           ? CanceledError()
                        : base::Is(answer.error(), base::kErrDeadlineExceeded) ? TimeoutError()
                                                                               : answer.error();
    return base::Fail(LookupError(host, cause));
  }
  if (answer->code != 0) return base::Fail(LookupError(host, GaiError(answer->code, answer->saved_errno)));
  std::vector<Addr> out;
  // The lookup function may ignore family, so its answers are filtered again; nothing left counts
  // as no such host.
  for (const Addr& a : answer->addrs) {
    if (Matches(a, family)) out.push_back(a);
  }
  if (out.empty()) return base::Fail(LookupError(host, kErrNoSuchHost));
  return out;
}

base::Result<AddrPort> Resolver::ResolveAddrPort(const base::Context& ctx, std::string_view hostport,
                                                 base::Duration timeout) const {
  auto hp = SplitHostPort(hostport);
  if (!hp) return base::Fail(hp.error());
  auto port = base::ParseUint(hp->port, 10, 16);
  if (!port) return base::Failf("address {}: invalid port", hostport);
  if (hp->host.empty()) return AddrPort(Addr::IPv4Unspecified(), static_cast<uint16_t>(*port));
  auto addrs = LookupIP(ctx, hp->host, Family::kAny, timeout);
  if (!addrs) return base::Fail(addrs.error());
  auto v4 = std::find_if(addrs->begin(), addrs->end(), [](const Addr& a) { return a.Unmap().Is4(); });
  Addr pick = v4 != addrs->end() ? v4->Unmap() : addrs->front();
  return AddrPort(pick, static_cast<uint16_t>(*port));
}

const Resolver& DefaultResolver() {
  // Never deleted, so the reference stays valid while static objects are destroyed at exit.
  static const Resolver* r = new Resolver();
  return *r;
}

bool IsNotFound(const base::Error& err) { return base::Is(err, kErrNoSuchHost); }

}  // namespace kavri::netx
