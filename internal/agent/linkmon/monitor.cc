// The netlink monitor: the reader turns routing notifications into
// triggers, the sleep ticker adds wake-ups, and the gate waits for 2 s of
// quiet before it compares fingerprints and sends at most one event.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "internal/agent/linkmon/monitor.h"
#include "internal/base/duration.h"
#include "internal/base/fd.h"
#include "internal/base/logger.h"
#include "internal/base/sync.h"
#include "internal/base/threadname.h"

namespace kavri::agent::linkmon {

namespace {

// Links (0x1), IPv4 addresses (0x10) and routes (0x40), IPv6 addresses
// (0x100) and routes (0x400).
constexpr uint32_t kGroups = 0x551;
constexpr base::Duration kDebounce = std::chrono::seconds(2);
constexpr base::Duration kSleepTick = std::chrono::seconds(1);
constexpr base::Duration kSleepThreshold = std::chrono::seconds(5);
// The least time between the log line that opens a run of ignored bursts and the line that sums it
// up.
constexpr base::Duration kQuietWindow = std::chrono::seconds(60);

// A set of trigger kinds.
using rawKind = uint8_t;
// Each kind is one bit, so the gate can gather a whole burst in one value with "|=".
constexpr rawKind kNetlink = 1;
constexpr rawKind kWake = 4;

// "wake" before "netlink", joined with "+".
std::string kindText(rawKind k) {
  std::string out;
  if (k & kWake) out = "wake";
  if (k & kNetlink) out += out.empty() ? "netlink" : "+netlink";
  return out;
}

// Three threads share the object. The reader and the ticker only push kinds into triggers_; the
// gate alone takes them out and sends to events_. The baseline and the pending kinds are locals of
// runGate, so they need no lock.
class netlinkMonitor final : public Monitor {
 public:
  netlinkMonitor(base::UniqueFd fd, Options opts) : fd_(std::move(fd)), opts_(std::move(opts)) {
    std::tie(stop_, cancel_) = base::Context::WithCancel(base::Context::Background());
  }
  ~netlinkMonitor() override { (void)Close(); }

  void Start() {
    reader_ = base::NamedThread("linkmon-read", [this] { readLoop(); });
    ticker_ = base::NamedThread("linkmon-sleep", [this] { runSleepTicker(); });
    gate_ = base::NamedThread("linkmon-gate", [this] { runGate(); });
  }

  base::Chan<Event> Events() override { return events_; }

  base::Status Close() override {
    // The order matters. Cancelling wakes the threads, and assigning an empty jthread joins the
    // old one. Only then is the socket closed, so no thread can poll a descriptor number that is
    // already reused, and events_ is closed after its only sender has ended. A second Close
    // returns the stored result.
    std::call_once(closeOnce_, [this] {
      cancel_();
      reader_ = {};
      ticker_ = {};
      gate_ = {};
      if (::close(fd_.release()) != 0) closeErr_ = base::Error::FromErrno(errno);
      events_.Close();
    });
    if (closeErr_) return base::Fail(closeErr_);
    return base::Ok();
  }

 private:
  void readLoop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      // The stop descriptor is polled along with the socket because the timeout is infinite;
      // otherwise Close would wait for the next notification.
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        base::LogWarnf("linkmon: netlink poll: {}", base::Error::FromErrno(errno).text());
        return;
      }
      if (fds[1].revents != 0 || stop_.Done()) return;
      if (fds[0].revents == 0) continue;
      // The message is not parsed: its arrival is the trigger, and the fingerprint tells what
      // changed. MSG_DONTWAIT keeps a stale readiness report from blocking the thread beyond the
      // reach of stop_.
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        // A full queue may drop this one: the netlink kinds carry no detail, and those already
        // queued still make the gate compare.
        triggers_.TrySend(kNetlink);
        continue;
      }
      if (n == 0) continue;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // The kernel dropped notifications because we were slow: something
      // changed, so it is a trigger, and the socket keeps working.
      if (errno == ENOBUFS) {
        triggers_.TrySend(kNetlink);
        continue;
      }
      base::LogWarnf("linkmon: netlink receive: {}; no more routing notifications",
                     base::Error::FromErrno(errno).text());
      return;
    }
  }

  void runSleepTicker() {
    auto det = NewSleepDetector(kSleepThreshold, opts_.clock);
    while (!stop_.WaitFor(kSleepTick)) {
      if (det->Observe().slept) triggers_.TrySend(kWake);
    }
  }

  // Tries to hand ev over without waiting.
  bool send(const Event& ev) { return events_.TrySend(ev); }

  // Collects triggers until debounce has passed without a new one, then handles the burst as a
  // whole. pending is cleared only once the burst is reported or found to be without effect; when
  // events_ is full it stays set and the timer runs again.
  void runGate() {
    const base::Duration debounce = opts_.debounce > base::Duration::zero() ? opts_.debounce : kDebounce;
    const Clock clock = opts_.clock ? opts_.clock : SystemClock();
    std::shared_ptr<const Fingerprint> baseline;
    if (auto fp = opts_.fp(); fp) baseline = *fp;
    rawKind pending = 0;
    std::optional<base::SteadyTime> timer;
    bool quietOpen = false;
    base::Duration quietSince{};  // monotonic time of the window's opening
    int quietCount = 0;

    base::Waiter w(stop_);
    w.Watch(triggers_);
    for (;;) {
      bool woke = w.Wait(timer);
      if (!woke || stop_.Done()) return;
      bool got = false;
      while (auto k = triggers_.TryRecv()) {
        pending |= *k;
        got = true;
      }
      if (got) {
        // Each trigger moves the deadline: with 2 s, triggers at 0, 1.5 and 3 s settle at 5 s.
        timer = base::RealClock().Now() + debounce;
        continue;
      }
      if (!timer || base::RealClock().Now() < *timer) continue;
      timer.reset();
      auto restart = [&] { timer = base::RealClock().Now() + debounce; };

      // A wake is reported without a comparison, and netlink triggers of the same burst are
      // covered by that one event. The baseline may move before the send because the retry depends
      // on the wake bit alone.
      if (pending & kWake) {
        if (auto fp = opts_.fp(); fp && *fp) baseline = Fingerprint::carryForward(*fp, baseline);
        if (send({"wake", ""})) {
          pending = 0;
        } else {
          restart();
        }
        continue;
      }
      auto next = opts_.fp();
      std::shared_ptr<const Fingerprint> n = next ? *next : nullptr;
      if (!next || !n || !baseline) {
        if (!next) {
          base::Logf("linkmon: fingerprint unavailable ({}), passing {} event through", next.error().text(),
                     kindText(pending));
        } else if (!baseline) {
          base::Logf("linkmon: no baseline fingerprint yet, passing {} event through", kindText(pending));
        }
        if (send({kindText(pending), ""})) {
          pending = 0;
          // Moved only after the event is queued. Doing it earlier would make the retry compare n
          // with itself and drop the event.
          if (n) baseline = Fingerprint::carryForward(n, baseline);
        } else {
          restart();
        }
        continue;
      }
      auto [cause, detail] = Fingerprint::Diff(baseline, n);
      if (cause.empty()) {
        // The baseline moves even without a cause, since Diff passes over some differences, such
        // as a new interface that is not running.
        baseline = Fingerprint::carryForward(n, baseline);
        const std::string kinds = kindText(pending);
        pending = 0;
        const base::Duration now = clock().second;
        if (!quietOpen) {
          base::Logf("linkmon: ignored 1 event ({}): network fingerprint unchanged", kinds);
          quietOpen = true;
          quietSince = now;
          quietCount = 0;
        } else {
          // Bursts ignored at 0, 20 and 70 s give two log lines: the first at 0 s, and at 70 s a
          // summary counting 2. The one after that opens a new window.
          quietCount++;
          if (now - quietSince >= kQuietWindow) {
            auto span = std::chrono::round<std::chrono::seconds>(now - quietSince);
            base::Logf("linkmon: ignored {} {} event(s) in the last {}: network fingerprint unchanged", quietCount,
                       kinds, base::FormatDuration(span));
            quietOpen = false;
          }
        }
        continue;
      }
      if (send({cause, detail})) {
        baseline = Fingerprint::carryForward(n, baseline);
        pending = 0;
      } else {
        restart();  // the same comparison again later, against the old baseline
      }
    }
  }

  base::UniqueFd fd_;
  Options opts_;
  base::Context stop_;
  base::CancelFunc cancel_;
  base::Chan<Event> events_{1};
  base::Chan<rawKind> triggers_{16};
  std::once_flag closeOnce_;
  base::Error closeErr_;
  std::jthread reader_, ticker_, gate_;
};

}  // namespace

base::Result<std::shared_ptr<Monitor>> New(Options opts) {
  if (!opts.fp) opts.fp = defaultFingerprint;
  if (!opts.clock) opts.clock = SystemClock();
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Fail(base::Wrap(base::Error::FromErrno(errno), "netlink socket"));
  base::UniqueFd owned(fd);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = kGroups;
  // The kernel queues notifications from the bind on, so changes made before the reader runs wait
  // in the socket. On failure, owned closes the descriptor.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(base::Wrap(base::Error::FromErrno(errno), "netlink bind"));
  }
  auto m = std::make_shared<netlinkMonitor>(std::move(owned), std::move(opts));
  m->Start();
  return std::shared_ptr<Monitor>(m);
}

}  // namespace kavri::agent::linkmon
