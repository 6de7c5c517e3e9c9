/*
 * Turns the first SIGINT or SIGTERM into a queued number and a cancel call. Signals reach the
 * watcher thread by two ways: a signalfd for those blocked in all threads, and a pipe written by
 * the handler for those that hit an unblocked thread. Both end in State::Got, which lets only the
 * first through. The handler and its pipe are process-wide and outlive each ShutdownSignals
 * object, while the descriptors and the thread belong to its State.
 */
#include "internal/base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/base/fd.h"

namespace kavri::base {

namespace {

// The write end of the pipe through which the handler hands a signal that
// reached an unblocked thread to the watcher. Process lifetime: the handler
// stays installed after the watcher is gone.
std::atomic<int> g_handler_pipe_w{-1};
// A plain int is enough: it is set before the watcher thread starts, and the handler uses only the
// write end.
int g_handler_pipe_r = -1;
std::atomic<bool> g_active{false};

// Runs in the middle of arbitrary code, so it keeps to async-signal-safe work: an atomic load and
// a write. errno is put back because the interrupted code may be about to read it.
void OnShutdownSignal(int sig) {
  int saved = errno;
  int fd = g_handler_pipe_w.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = ::write(fd, &b, 1);  // full pipe: dropped, one is enough
    (void)n;
  }
  errno = saved;
}

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

struct ShutdownSignals::State {
  CancelFunc cancel;
  Chan<int> queue{1};
  std::atomic<int> received{0};
  UniqueFd sigfd;
  UniqueFd stopfd;
  std::jthread watcher;

  // The number is stored and queued before cancel runs, so code woken by the cancellation already
  // finds both.
  void Got(int sig) {
    int expected = 0;
    if (!received.compare_exchange_strong(expected, sig)) return;  // later ones do nothing
    queue.TrySend(sig);
    if (cancel) cancel();
  }

  void Watch() {
    for (;;) {
      pollfd fds[3] = {{sigfd.get(), POLLIN, 0}, {g_handler_pipe_r, POLLIN, 0}, {stopfd.get(), POLLIN, 0}};
      int r = ::poll(fds, 3, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the signal sources, so a stop wins over signals seen in the same poll.
      if (fds[2].revents) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo si{};
        // Drains until the non-blocking descriptor has no more; a blocking one would hang here and
        // never see the stop.
        while (::read(sigfd.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si))
          Got(static_cast<int>(si.ssi_signo));
      }
      if (fds[1].revents & POLLIN) {
        unsigned char b;
        while (::read(g_handler_pipe_r, &b, 1) == 1) Got(b);
      }
    }
  }
};

Result<std::unique_ptr<ShutdownSignals>> ShutdownSignals::Start(CancelFunc cancel) {
  if (g_active.exchange(true)) return Fail(Error::New("shutdown signals: already started"));
  auto fail = [](Error e) -> Result<std::unique_ptr<ShutdownSignals>> {
    g_active = false;
    return Fail(std::move(e));
  };

  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (::sigaction(SIGPIPE, &ign, nullptr) != 0) return fail(SyscallError("sigaction", errno));

  // Made once and reused by later starts, as the installed handler goes on writing to it.
  // Non-blocking keeps the handler from stalling on a full pipe and lets the drain loop end.
  if (g_handler_pipe_r < 0) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail(SyscallError("pipe2", errno));
    g_handler_pipe_r = p[0];
    g_handler_pipe_w = p[1];
  }
  struct sigaction sa {};
  sa.sa_handler = OnShutdownSignal;
  sa.sa_flags = SA_RESTART;  // a prompt blocked on stdin goes on waiting
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
    return fail(SyscallError("sigaction", errno));
  }

  sigset_t set = ShutdownSet();
  // A signalfd yields only signals left pending, so they must be blocked; otherwise they would go
  // to the handler.
  if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) return fail(SyscallError("pthread_sigmask", e));

  auto st = std::make_shared<State>();
  st->cancel = std::move(cancel);
  st->sigfd.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!st->sigfd.valid()) return fail(SyscallError("signalfd", errno));
  st->stopfd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!st->stopfd.valid()) return fail(SyscallError("eventfd", errno));
  try {
    // The raw pointer is good for the thread's whole life, since the destructor joins before it
    // lets go of the State.
    st->watcher = std::jthread([s = st.get()] { s->Watch(); });
  } catch (const std::exception& e) {
    return fail(Errorf("shutdown signals: start thread: {}", e.what()));
  }
  return std::unique_ptr<ShutdownSignals>(new ShutdownSignals(std::move(st)));
}

// The eventfd write wakes the poll. g_active is cleared only after the join, so two watchers never
// read the shared pipe at once.
ShutdownSignals::~ShutdownSignals() {
  uint64_t one = 1;
  ssize_t n = ::write(state_->stopfd.get(), &one, sizeof one);
  (void)n;
  if (state_->watcher.joinable()) state_->watcher.join();
  g_active = false;
}

int ShutdownSignals::Received() const { return state_->received.load(); }

const Chan<int>& ShutdownSignals::Queue() const { return state_->queue; }

void ResetSignalsForExec() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // execve resets caught signals itself but passes on ignored ones and the signal mask, so SIGPIPE
  // and the unblocking below need this explicit step.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
  sigset_t set = ShutdownSet();
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace kavri::base
