#include "internal/log/journal.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace kavri::log {

namespace {

// A record's "2006/01/02 15:04:05 " stamp, when it starts with one.
std::string_view DropLogStamp(std::string_view line) {
  constexpr std::string_view kForm = "0000/00/00 00:00:00 ";
  if (line.size() < kForm.size()) return line;
  for (size_t i = 0; i < kForm.size(); i++) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kForm[i] == '0' ? !digit : line[i] != kForm[i]) return line;
  }
  return line.substr(kForm.size());
}

bool Has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The device and inode JOURNAL_STREAM names.
std::optional<std::pair<uint64_t, uint64_t>> NamedStream() {
  // Read at start-up and at exit, when no thread changes the environment.
  const char* named = ::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe): see above
  if (named == nullptr) return std::nullopt;
  const std::string_view text(named);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto parse = [](std::string_view part, uint64_t& v) {
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    return ec == std::errc() && end == part.data() + part.size() && !part.empty();
  };
  uint64_t dev = 0;
  uint64_t ino = 0;
  if (!parse(text.substr(0, colon), dev) || !parse(text.substr(colon + 1), ino)) return std::nullopt;
  return std::make_pair(dev, ino);
}

}  // namespace

std::string JournalLines(int priority, std::string_view text) {
  const std::string prefix = fmt::format("<{}>", priority);
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view one = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    out.append(prefix).append(one).push_back('\n');
  }
  return out;
}

int JournalPriorityOf(base::LogLevel level) {
  switch (level) {
    case base::LogLevel::kError:
      return kJournalErr;
    case base::LogLevel::kWarning:
      return kJournalWarning;
    case base::LogLevel::kInfo:
      break;
  }
  return -1;
}

int JournalPriority(std::string_view line) {
  for (std::string_view mark : {"ERROR", "FATAL", "BUG:", "ALARM", "PANIC", "panic", "terminate called"}) {
    if (Has(line, mark)) return kJournalErr;
  }
  std::string lower(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view mark :
       {"warn", "⚠️", "fail", "error", "refus", "unreachable", "timed out", "timeout", "cannot", "unable", "denied",
        "not permitted", "lost", "retry", "exit status", "无法", "失败", "错误", "拒绝"}) {
    if (Has(lower, mark)) return kJournalWarning;
  }
  return -1;
}

bool StderrIsJournal() {
  auto named = NamedStream();
  if (!named) return false;
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == named->first && st.st_ino == named->second;
}

std::string ForStderrAt(int priority, std::string_view text) {
  if (!StderrIsJournal()) return std::string(text);
  return JournalLines(priority, text);
}

namespace {

// Whether len bytes go into the stream socket fd at once and whole. A Unix
// stream socket takes a send in pieces (of at least half its send buffer
// less 64 bytes or 32 KiB, whichever is less, and at most half its buffer
// or a page more than the larger of 32 KiB and a page), each admitted
// while what is queued is below the buffer's size: a send of one piece is
// whole or nothing, and a longer one is whole when the room its earlier
// pieces can take (with a page and a little for each one's overhead) still
// leaves the queue below the buffer's size.
bool Fits(int fd, size_t len) {
  int queued = 0;
  int sndbuf = 0;
  socklen_t sl = sizeof sndbuf;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &sl) != 0 || queued < 0 ||
      sndbuf < 256) {
    return true;  // not a socket that tells: the send shows
  }
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const size_t page = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
  const size_t half = static_cast<size_t>(sndbuf) / 2;
  const size_t frags = std::max<size_t>(page, 32768);
  const size_t smallest = std::min(half - 64, frags);
  const size_t room = std::min(half, page + frags) + page + 1024;
  const size_t earlier = len == 0 ? 0 : (len - 1) / smallest;
  return static_cast<size_t>(queued) + earlier * room < static_cast<size_t>(sndbuf);
}

std::mutex process_mu;
std::weak_ptr<JournalStream> process_stream;  // guarded by process_mu

}  // namespace

std::shared_ptr<JournalStream> JournalStream::Detect() {
  std::lock_guard lk(process_mu);
  if (auto s = process_stream.lock()) return s;
  if (!StderrIsJournal()) return nullptr;
  int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto s = std::make_shared<JournalStream>(base::UniqueFd(fd));
  process_stream = s;
  base::SetStderrRoute([weak = std::weak_ptr<JournalStream>(s)](std::string_view bytes) {
    auto stream = weak.lock();
    if (!stream) return false;
    // Only while descriptor 2 is this socket: the capture's pipe takes
    // its writes itself.
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0 || st.st_dev != stream->dev_ || st.st_ino != stream->ino_) return false;
    stream->Write(bytes);
    return true;
  });
  return s;
}

JournalStream::JournalStream(base::UniqueFd fd) : fd_(std::move(fd)) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  std::tie(stopped_, stop_) = base::Context::WithCancel(base::Context::Background());
}

JournalStream::~JournalStream() {
  stop_();
  std::jthread watcher;
  {
    std::lock_guard lk(mu_);
    watcher = std::move(watcher_);
  }
  if (watcher.joinable()) watcher.join();
}

bool JournalStream::SendLocked(std::string_view text) {
  if (gone_ || !Fits(fd_.get(), text.size())) return false;
  // MSG_DONTWAIT: the socket is shared with whatever else writes to the
  // journal and may be blocking.
  const auto deadline = std::chrono::steady_clock::now() + kJournalFinishWait;
  bool started = false;
  while (!text.empty()) {
    ssize_t n = ::send(fd_.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      started = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      gone_ = errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == EBADF;
      return false;
    }
    if (!started) return false;
    // Another writer took the room after the check: finish the record
    // within a short wait rather than leave a cut line for the next one.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;  // cut after all; counted as not sent
    pollfd p{fd_.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

bool JournalStream::NoticeLocked() {
  if (unreported_ == 0) return true;
  std::string text = fmt::format("log: {} records were not sent to the journal while it did not read; ", unreported_);
  text += unreportedOutside_ == 0
              ? std::string("the managed log has them")
              : fmt::format("{} of them were written outside the managed log and are lost", unreportedOutside_);
  if (!SendLocked(JournalLines(kJournalWarning, text))) return false;
  unreported_ = 0;
  unreportedOutside_ = 0;
  return true;
}

void JournalStream::DroppedLocked(bool inManagedLog) {
  dropped_++;
  unreported_++;
  if (!inManagedLog) unreportedOutside_++;
  if (watching_ || gone_ || stopped_.Done()) return;
  // The last watcher has ended (it clears watching_ as its last step).
  if (watcher_.joinable()) watcher_.join();
  try {
    watcher_ = std::jthread([this] { Watch(); });
    watching_ = true;
  } catch (const std::system_error&) {
    // No thread to spare: the notice goes with the next record instead.
  }
}

void JournalStream::Watch() {
  // Signals are for the process's other threads.
  sigset_t all;
  sigfillset(&all);
  (void)::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  // How long to wait after the journal had room but the notice still did
  // not go (another writer took the room): no busy loop.
  constexpr int kRetryMs = 100;
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {stopped_.Fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    std::unique_lock lk(mu_);
    if (r < 0 || fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      if (r >= 0 && fds[1].revents == 0) gone_ = true;
      watching_ = false;
      return;
    }
    if (NoticeLocked() || gone_) {
      watching_ = false;
      return;
    }
    lk.unlock();
    if (stopped_.WaitFor(std::chrono::milliseconds(kRetryMs))) {
      lk.lock();
      watching_ = false;
      return;
    }
  }
}

void JournalStream::Send(int priority, std::string_view record) {
  record = DropLogStamp(record);
  if (record.empty()) return;
  const std::string out = JournalLines(priority, record);
  std::lock_guard lk(mu_);
  // The notice goes first, so that the count stands before what follows.
  if (!NoticeLocked() || !SendLocked(out)) DroppedLocked(true);
}

void JournalStream::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lk(mu_);
  if (!NoticeLocked() || !SendLocked(bytes)) DroppedLocked(false);
}

void JournalStream::Line(std::string_view line) {
  const int priority = JournalPriority(DropLogStamp(line));
  if (priority >= 0) Send(priority, line);
}

uint64_t JournalStream::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void JournalTee::WriteAt(base::LogLevel level, std::string_view bytes) {
  log_->Write(bytes);
  if (int priority = JournalPriorityOf(level); priority >= 0) journal_->Send(priority, bytes);
}

}  // namespace kavri::log
