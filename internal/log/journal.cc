#include "internal/log/journal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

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

std::shared_ptr<JournalStream> JournalStream::Detect() {
  if (!StderrIsJournal()) return nullptr;
  int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::make_shared<JournalStream>(base::UniqueFd(fd));
}

bool JournalStream::FlushLocked() {
  while (!pending_.empty()) {
    // MSG_DONTWAIT: the socket is shared with whatever else writes to the
    // journal and may be blocking.
    ssize_t n = ::send(fd_.get(), pending_.data(), pending_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      pending_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;  // full, or the journal has gone: try again at the next record
  }
  return true;
}

void JournalStream::Send(int priority, std::string_view record) {
  record = DropLogStamp(record);
  if (record.empty()) return;
  std::string out = JournalLines(priority, record);
  std::lock_guard lk(mu_);
  // A record the journal took only part of is finished first, so that no
  // line is cut and every line keeps its own priority.
  if (!FlushLocked()) {
    dropped_++;
    unreported_++;
    return;
  }
  pending_ =
      unreported_ == 0
          ? std::move(out)
          : JournalLines(kJournalWarning, fmt::format("log: {} records were not sent to the journal while it did not "
                                                      "read; the managed log has them",
                                                      unreported_)) +
                out;
  const size_t before = pending_.size();
  (void)FlushLocked();
  if (pending_.size() == before) {
    // Nothing of it went: the record (and the notice) are dropped whole.
    pending_.clear();
    dropped_++;
    unreported_++;
    return;
  }
  unreported_ = 0;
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
