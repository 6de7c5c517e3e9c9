#include "internal/log/setup.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/fd.h"

namespace kavri::log {

namespace {

// dup3 onto descriptor 2 with no flags, so that descriptor 2 stays
// inheritable; retried when a signal interrupts it.
base::Status ReplaceStderrFD(int fd) {
  for (;;) {
    if (::dup3(fd, STDERR_FILENO, 0) >= 0) return base::Ok();
    if (errno != EINTR) return base::Fail(base::SyscallError("dup3", errno));
  }
}

class UnixStderrCapture : public StderrCapture {
 public:
  UnixStderrCapture(int savedFD, base::UniqueFd readEnd, std::function<void(std::string_view)> record)
      : savedFD_(savedFD) {
    auto [stopCtx, stop] = base::Context::WithCancel(base::Context::Background());
    stop_ = stop;
    auto [doneCtx, done] = base::Context::WithCancel(base::Context::Background());
    done_ = doneCtx;
    drain_ =
        std::jthread([fd = std::move(readEnd), record = std::move(record), stopCtx = stopCtx, done = done]() mutable {
          Drain(fd.get(), record, stopCtx);
          fd.reset();
          done();
        });
  }

  ~UnixStderrCapture() override {
    (void)Close();
    stop_();
  }

  base::Status Restore() override {
    std::lock_guard lk(mu_);
    if (restored_) return base::Ok();
    if (auto st = ReplaceStderrFD(savedFD_); !st) return st;
    restored_ = true;
    ::close(savedFD_);
    savedFD_ = -1;
    return base::Ok();
  }

  base::Status Close() override {
    if (auto st = Restore(); !st) return st;
    // Nothing in this process writes into the pipe any more; the drain ends
    // at end of file once every line before the restore is handed over.
    if (!done_.WaitFor(kStderrDrainWait)) stop_();
    if (drain_.joinable()) drain_.join();
    return base::Ok();
  }

 private:
  // Hands over each line, and each kStderrPieceBytes piece of a longer one,
  // until end of file, a read error or stop.
  static void Drain(int fd, const std::function<void(std::string_view)>& record, const base::Context& stop) {
    std::string buf(kStderrPieceBytes, '\0');
    size_t len = 0;
    auto handOver = [&] {
      for (;;) {
        const char* nl = static_cast<const char*>(std::memchr(buf.data(), '\n', len));
        size_t piece = nl ? static_cast<size_t>(nl - buf.data()) + 1 : (len == buf.size() ? len : 0);
        if (piece == 0) return;
        record(std::string_view(buf.data(), piece));
        std::memmove(buf.data(), buf.data() + piece, len - piece);
        len -= piece;
      }
    };
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) break;  // stop and nothing to read
      ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      len += static_cast<size_t>(n);
      handOver();
    }
    if (len > 0) record(std::string_view(buf.data(), len));
  }

  std::mutex mu_;
  int savedFD_;            // guarded by mu_; -1 once restored
  bool restored_ = false;  // guarded by mu_
  base::CancelFunc stop_;
  base::Context done_;
  std::jthread drain_;
};

}  // namespace

base::Result<std::unique_ptr<StderrCapture>> StartStderrCapture(std::function<void(std::string_view)> record) {
  // F_DUPFD_CLOEXEC marks the duplicate atomically, so no child started
  // meanwhile can inherit it.
  int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) return base::Fail(base::SyscallError("dup", errno));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(saved);
    return base::Fail(base::SyscallError("pipe2", e));
  }
  if (auto st = ReplaceStderrFD(p[1]); !st) {
    ::close(p[0]);
    ::close(p[1]);
    ::close(saved);
    return base::Fail(st.error());
  }
  ::close(p[1]);  // descriptor 2 is now the pipe's only writer here
  return std::unique_ptr<StderrCapture>(new UnixStderrCapture(saved, base::UniqueFd(p[0]), std::move(record)));
}

AgentLogHandle::~AgentLogHandle() {
  if (backgroundClose_.joinable()) backgroundClose_.join();
  (void)Close();
}

base::Status AgentLogHandle::DoClose() {
  {
    std::lock_guard lk(prepareMu_);
    base::SetLogSink(previous_);
    if (stderr_) {
      // Without the restore, descriptor 2 still feeds the pipe: the writer
      // stays open so that nothing written there is lost.
      if (auto st = stderr_->Restore(); !st) return st;
    }
    closing_ = true;
  }
  if (stderr_) {
    if (auto st = stderr_->Close(); !st) return st;
  }
  return writer_->Close();
}

base::Status AgentLogHandle::Close() {
  std::call_once(closeOnce_, [this] { closeErr_ = DoClose(); });
  return closeErr_;
}

base::Status AgentLogHandle::PrepareReexec() {
  std::lock_guard lk(prepareMu_);
  if (prepared_) return base::Ok();
  if (closing_) {
    prepared_ = true;
    return base::Ok();
  }
  base::SetLogSink(previous_);
  if (stderr_) {
    if (auto st = stderr_->Restore(); !st) {
      base::SetLogSink(sink_);
      return st;
    }
  }
  prepared_ = closing_ = true;
  // The drain and the writer's close finish in the background; the new
  // image inherits the restored standard error.
  backgroundClose_ = std::jthread([this] { (void)Close(); });
  return base::Ok();
}

base::Result<std::unique_ptr<AgentLogHandle>> InitAgentLogWithCapture(std::string_view path, int maxSizeMB,
                                                                      int maxBackups, bool startRetention,
                                                                      const CaptureStarter& startCapture) {
  auto w = ManagedWriter::New(path, maxSizeMB, startRetention ? maxBackups : 0);
  if (!w) return base::Fail(base::Wrap(w.error(), "open managed log"));
  std::shared_ptr<JournalStream> journal = JournalStream::Detect();
  // A writer that starts out dropping loses every record and, once the
  // capture runs, all of standard error too: say so once while standard
  // error is still the one the process started with (the service
  // manager's journal keeps it).
  if (const base::Error& why = (*w)->StartRefusal()) {
    base::StderrSink()->Write(ForStderrAt(
        kJournalWarning,
        fmt::format(
            "warning: managed log {} refused ({}); its records are dropped until the path is fixed, running on\n", path,
            why.text())));
  }
  std::shared_ptr<base::LogSink> sink = (*w)->AsLogSink();
  if (journal) sink = std::make_shared<JournalTee>(sink, journal);
  std::shared_ptr<base::LogSink> previous = base::SetLogSink(sink);
  auto capture = startCapture([w = *w, journal](std::string_view piece) {
    w->Write(piece);
    if (journal) journal->Line(piece);
  });
  if (!capture) {
    base::SetLogSink(previous);
    base::Status closed = (*w)->Close();
    return base::Fail(base::Error::Join({capture.error(), base::ErrorOf(closed)}));
  }
  std::unique_ptr<AgentLogHandle> h(new AgentLogHandle());
  h->writer_ = std::move(*w);
  h->stderr_ = std::move(*capture);
  h->previous_ = std::move(previous);
  h->sink_ = std::move(sink);
  h->journal_ = std::move(journal);
  if (startRetention) h->writer_->StartRetention();
  return h;
}

std::unique_ptr<AgentLogHandle> SetupAgentLog(std::string_view path, bool startRetention) {
  if (path.empty()) return nullptr;
  auto h = InitAgentLogWithCapture(path, 10, 3, startRetention, StartStderrCapture);
  if (!h) {
    base::StderrSink()->Write(ForStderrAt(
        kJournalWarning,
        fmt::format("warning: 无法初始化日志文件 {}: {};继续运行,日志写到 stderr\n", path, h.error().text())));
    return nullptr;
  }
  return std::move(*h);
}

base::Result<StartedLogging> AcquireSingletonThenStartLogging(bool skipLock, std::string_view logPath,
                                                              const LockFn& lock, const SetupFn& setup) {
  if (skipLock) return StartedLogging{setup(logPath, false), [] {}};
  auto release = lock();
  if (!release) return base::Fail(release.error());
  return StartedLogging{setup(logPath, true), std::move(*release)};
}

}  // namespace kavri::log
