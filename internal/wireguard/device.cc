/*
 * Runs the life cycle of a tunnel device: it starts the long-lived tasks, opens and closes the
 * bind, and tears everything down. Device is a thin handle that forwards to a shared DeviceImpl,
 * which the tasks also hold. TUN, handshake and timer tasks run from construction until Close,
 * while receive tasks live only between opening the bind and closing it. Up, Down and Close run
 * one at a time under updown_mu_, and state_mu_ is taken inside it for short reads and writes of
 * the port and peer list.
 */
#include "internal/wireguard/device.h"

#include <algorithm>
#include <cerrno>

#include "internal/base/threadname.h"
#include "internal/wireguard/device_impl.h"

namespace kavri::wireguard {

int64_t SteadyNs(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void DeviceImpl::StartTask(base::TaskGroup& group, std::string_view name, std::function<void()> fn) {
  // The tasks stop when what they block on closes, not by the context.
  // Each names its thread: otherwise it carries the name of whatever
  // thread started the device.
  if (!group.Go(base::Named(std::string(name), [fn = std::move(fn)](const base::Context&) { fn(); }))) {
    log_.Errorf("Failed to start a device task");
  }
}

void BatchOrder::AwaitTurn(uint64_t ticket) {
  std::unique_lock lock(mu_);
  // The predicate is checked before sleeping, so a turn passed on before this call is not missed.
  // With tickets 0, 1 and 2 out, the holder of 2 sleeps until PassTurn(1) sets turn_ to 2.
  cv_.wait(lock, [&] { return turn_ == ticket; });
}

void BatchOrder::PassTurn(uint64_t ticket) {
  {
    std::lock_guard lock(mu_);
    turn_ = ticket + 1;
  }
  // Waiters share one condition variable but wait for different tickets, so waking just one could
  // pick a thread whose turn has not come.
  cv_.notify_all();
}

bool BatchOrder::IsTurn(uint64_t ticket) {
  std::lock_guard lock(mu_);
  return turn_ == ticket;
}

// The real clock goes into a shared_ptr with an empty owner, which never deletes it. clock_ refers
// to what clock_owner_ holds, so clock_owner_ must stay declared first. An io_threads of 0 or less
// becomes 1; a negative crypto_workers takes the pool's default, while 0 is passed on as it is.
DeviceImpl::DeviceImpl(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger log, DeviceOptions options)
    : clock_owner_(options.clock != nullptr
                       ? std::move(options.clock)
                       : std::shared_ptr<const base::Clock>(std::shared_ptr<void>(), &base::RealClock())),
      clock_(*clock_owner_),
      log_(std::move(log)),
      manual_timers_(options.manual_timers),
      tun_(std::move(tun)),
      bind_(std::move(bind)),
      hq_(kHandshakeQueueSize),
      io_threads_(std::max(1, options.io_threads)),
      workers_(options.crypto_workers < 0 ? WorkerPool::DefaultThreads() : static_cast<size_t>(options.crypto_workers),
               options.parallel_min_batch == 0 ? WorkerPool::kDefaultInlineBelow : options.parallel_min_batch) {}

DeviceImpl::~DeviceImpl() = default;

void DeviceImpl::Start() {
  // Needs a shared_ptr owner to exist already, so this cannot run from the constructor. Each
  // task's copy keeps the device alive while it runs.
  auto self = shared_from_this();
  for (int i = 0; i < io_threads_; i++) StartTask(core_tasks_, "wg-tun-read", [self] { self->RoutineReadFromTun(); });
  StartTask(core_tasks_, "wg-handshake", [self] { self->RoutineHandshake(); });
  if (!manual_timers_) {
    StartTask(core_tasks_, "wg-timers", [self] { self->RoutineTimers(); });
  }
}

uint16_t DeviceImpl::ListenPort() const {
  // The shared lock changes the mutex, which is not declared mutable.
  auto* self = const_cast<DeviceImpl*>(this);
  std::shared_lock lock(self->state_mu_);
  return listen_port_;
}

base::Status DeviceImpl::Up() {
  std::lock_guard lock(updown_mu_);
  if (closed_) return base::Fail(base::Wrap(base::kErrClosed, "device closed"));
  if (up_) return base::Ok();
  return UpLocked();
}

base::Status DeviceImpl::UpLocked() {
  if (auto st = OpenBindLocked(); !st) return st;
  up_ = true;
  is_up_ = true;
  std::vector<std::shared_ptr<Peer>> peers;
  {
    // The copied pointers keep the peers alive, so the work below runs without state_mu_.
    std::shared_lock lock(state_mu_);
    peers = PeersLocked();
  }
  for (auto& p : peers) StartPeer(p);
  // Peers with persistent keepalive announce themselves at once.
  for (auto& p : peers) {
    bool keepalive;
    {
      std::lock_guard l(p->mu);
      keepalive = p->persistent_keepalive > 0 && p->endpoint != nullptr;
    }
    if (keepalive) SendKeepalive(p);
  }
  log_.Verbosef("Interface up, listening on port {}", ListenPort());
  return base::Ok();
}

base::Status DeviceImpl::OpenBindLocked() {
  uint16_t port;
  uint32_t mark;
  {
    std::shared_lock lock(state_mu_);
    port = listen_port_;
    mark = fwmark_;
  }
  auto opened = bind_->Open(port);
  if (!opened) return base::Fail(opened.error());
  if (mark != 0) {
    if (auto st = bind_->SetMark(mark); !st) {
      (void)bind_->Close();
      return base::Fail(
          base::Error::WithCause(fmt::format("failed to set fwmark: {}", st.error().text()),
                                 base::Error::WithCause(st.error().text(), base::Error::FromErrno(EADDRINUSE))));
    }
  }
  {
    std::unique_lock lock(state_mu_);
    // Keeps the port the bind reports, which can differ from the one requested; a later reopen
    // asks for this one.
    listen_port_ = opened->port;
  }
  auto self = shared_from_this();
  for (auto& fn : opened->receivers) {
    // One order per receive function, shared by its threads: two functions with io_threads_ at 2
    // give four tasks and two independent orders.
    auto order = std::make_shared<BatchOrder>();
    for (int i = 0; i < io_threads_; i++) {
      StartTask(recv_tasks_, "wg-udp-recv", [self, fn, order] { self->RoutineReceive(fn, *order); });
    }
  }
  return base::Ok();
}

void DeviceImpl::CloseBindLocked() {
  (void)bind_->Close();
  // Comes after the bind's Close, which is what ends the tasks' blocking reads.
  recv_tasks_.Finish(kCloseWait);
}

base::Status DeviceImpl::RebindLocked(uint16_t port) {
  uint16_t old_port;
  {
    std::unique_lock lock(state_mu_);
    old_port = listen_port_;
    // Stored before reopening because OpenBindLocked takes the port from here; while down, storing
    // it is all that is needed.
    listen_port_ = port;
  }
  if (!up_) return base::Ok();
  // Sessions survive: only the socket changes.
  CloseBindLocked();
  auto st = OpenBindLocked();
  if (st) return st;
  {
    std::unique_lock lock(state_mu_);
    listen_port_ = old_port;
  }
  if (auto again = OpenBindLocked(); !again) {
    log_.Errorf("Failed to reopen the old port {}: {}", old_port, again.error());
  }
  // The caller gets the first failure even when the old port was reopened.
  return st;
}

base::Status DeviceImpl::Down() {
  std::lock_guard lock(updown_mu_);
  if (up_) DownLocked();
  return base::Ok();
}

void DeviceImpl::DownLocked() {
  up_ = false;
  is_up_ = false;
  CloseBindLocked();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(state_mu_);
    peers = PeersLocked();
  }
  for (auto& p : peers) StopPeer(p);
  log_.Verbosef("Interface down");
}

void DeviceImpl::Close() {
  std::lock_guard lock(updown_mu_);
  // The exchange makes closing final: a second call returns here, and Up refuses from now on.
  if (closed_.exchange(true)) return;
  if (up_) DownLocked();
  (void)bind_->Close();
  (void)tun_->Close();
  {
    std::lock_guard l(hq_mu_);
    // Set under the mutex so that a waiter cannot check the flag, miss the notify and then sleep.
    hq_closed_ = true;
  }
  hq_cv_.notify_all();
  // Set before the notify, so the woken timer task sees it.
  timers_stop_ = true;
  timer_notifier_.Notify();
  core_tasks_.Finish(kCloseWait);
  // The I/O tasks are done (or left behind, and then seal and open on
  // their own): the workers only ever finish the range in hand.
  workers_.Stop();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::unique_lock l(state_mu_);
    peers = PeersLocked();
    peers_.clear();
    peers_by_key_.clear();
  }
  for (auto& p : peers) {
    ZeroAndFlushAll(*p);
  }
  {
    std::unique_lock l(allowed_mu_);
    // The table holds shared pointers to peers, as does index_ below; both must be emptied to let
    // the peers go.
    allowed_ips_ = {};
  }
  {
    std::unique_lock l(index_mu_);
    index_.clear();
  }
  log_.Verbosef("Device closed");
}

Device::Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger, DeviceOptions options)
    : impl_(std::make_shared<DeviceImpl>(std::move(tun), std::move(bind), std::move(logger), std::move(options))) {
  impl_->Start();
}

// The tasks hold the DeviceImpl too, so dropping impl_ alone would not end them.
Device::~Device() { Close(); }

base::Status Device::IpcSet(std::string_view text) { return impl_->IpcSet(text); }
base::Result<std::string> Device::IpcGet() { return impl_->IpcGet(); }
std::vector<AuthenticatedSource> Device::AuthenticatedDirectSources() { return impl_->AuthenticatedDirectSources(); }
std::optional<PeerStatus> Device::LookupPeer(const Key& public_key) { return impl_->LookupPeer(public_key); }
void Device::ReadPeersLive(std::span<const Key> keys, std::vector<PeerLiveSlot>& slots) {
  impl_->ReadPeersLive(keys, slots);
}
base::Status Device::Up() { return impl_->Up(); }
base::Status Device::Down() { return impl_->Down(); }
void Device::Close() { impl_->Close(); }
bool Device::IsClosed() const { return impl_->IsClosed(); }
uint16_t Device::ListenPort() const { return impl_->ListenPort(); }
std::optional<base::SteadyTime> Device::ProcessTimers(base::SteadyTime now) { return impl_->ProcessTimers(now); }

}  // namespace kavri::wireguard
