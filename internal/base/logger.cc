/*
 * Stamps each text with the time, ends it with a newline and hands it to the current sink under
 * one process-wide mutex, which the sink and clock setters take too. A record logged by the sink
 * itself skips that mutex and goes straight to fd 2. LogCapture swaps in a sink with its own mutex
 * and puts the old one back when destroyed, so nested captures must end in reverse order.
 */
#include "internal/base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "internal/base/walltime.h"

namespace kavri::base {

namespace {

void WriteFd2(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // If 12 of 30 bytes were written, the next pass sends the remaining 18.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

class Stderr final : public LogSink {
 public:
  void Write(std::string_view bytes) override { WriteFd2(bytes); }
};

struct ProcessLogger {
  std::mutex mu;  // serialises records and guards sink and clock
  std::shared_ptr<LogSink> sink = StderrSink();
  const Clock* clock = nullptr;
};

ProcessLogger& Logger() {
  // Since it is not deleted, a static destructor that logs at exit still finds a live mutex and
  // sink.
  static ProcessLogger* l = new ProcessLogger();  // lives for the process
  return *l;
}

// Per thread, so only the thread already inside a sink takes the bypass; the others wait for the
// mutex.
thread_local bool in_sink_write = false;

}  // namespace

std::shared_ptr<LogSink> StderrSink() {
  static std::shared_ptr<LogSink> s = std::make_shared<Stderr>();
  return s;
}

std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink) {
  if (!sink) sink = StderrSink();
  auto& l = Logger();
  std::lock_guard lk(l.mu);
  // The caller receives the old sink, so its last reference cannot drop here while the mutex is
  // held.
  return std::exchange(l.sink, std::move(sink));
}

void SetLogClock(const Clock* clock) {
  auto& l = Logger();
  std::lock_guard lk(l.mu);
  l.clock = clock;
}

std::string LogPrefix(WallTime t) {
  std::string p = Time::FromSystem(t).Local().Format(kLogStamp);
  p.push_back(' ');
  return p;
}

void Log(std::string_view text) { LogAt(LogLevel::kInfo, text); }

void LogAt(LogLevel level, std::string_view text) {
  auto& l = Logger();
  auto record = [&](WallTime now) {
    std::string r = LogPrefix(now);
    r.append(text);
    if (r.empty() || r.back() != '\n') r.push_back('\n');
    return r;
  };
  if (in_sink_write) {
    // A sink logging about itself: the logger's lock is held further up
    // this thread, so report straight to standard error.
    WriteFd2(record(std::chrono::system_clock::now()));
    return;
  }
  std::lock_guard lk(l.mu);
  // The clock is read under the mutex, so stamps are taken in the order the records are written.
  std::string r = record(l.clock ? l.clock->WallNow() : std::chrono::system_clock::now());
  in_sink_write = true;
  l.sink->WriteAt(level, r);
  in_sink_write = false;
}

// LogCapture

class LogCapture::Sink final : public LogSink {
 public:
  void Write(std::string_view bytes) override { WriteAt(LogLevel::kInfo, bytes); }
  void WriteAt(LogLevel level, std::string_view bytes) override {
    std::string r(bytes);
    if (!r.empty() && r.back() == '\n') r.pop_back();
    {
      std::lock_guard lk(mu);
      records.push_back(std::move(r));
      levels.push_back(level);
    }
    // Notified after mu is released, so a woken WaitFor does not at once block on it again.
    cv.notify_all();
  }
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> records;  // guarded by mu
  std::vector<LogLevel> levels;      // guarded by mu; one per record
};

namespace {
// sizeof counts the terminating NUL, hence the minus one: 20 characters.
constexpr size_t kPrefixLen = sizeof("2006/01/02 15:04:05 ") - 1;
// The result points into record, so callers keep mu locked while they use it.
std::string_view TextOf(std::string_view record) {
  return record.size() >= kPrefixLen ? record.substr(kPrefixLen) : record;
}
}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = SetLogSink(sink_); }

LogCapture::~LogCapture() { SetLogSink(previous_); }

std::vector<std::string> LogCapture::Records() const {
  std::lock_guard lk(sink_->mu);
  return sink_->records;
}

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> out;
  std::lock_guard lk(sink_->mu);
  for (const auto& r : sink_->records) out.emplace_back(TextOf(r));
  return out;
}

bool LogCapture::Contains(std::string_view needle) const {
  std::lock_guard lk(sink_->mu);
  for (const auto& r : sink_->records) {
    if (TextOf(r).find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<LogLevel> LogCapture::LevelOf(std::string_view needle) const {
  std::lock_guard lk(sink_->mu);
  for (size_t i = 0; i < sink_->records.size(); i++) {
    if (TextOf(sink_->records[i]).find(needle) != std::string_view::npos) return sink_->levels[i];
  }
  return std::nullopt;
}

bool LogCapture::WaitFor(std::string_view needle, Duration real_timeout) const {
  std::unique_lock lk(sink_->mu);
  // The predicate runs before the first sleep, so a record captured earlier returns true at once.
  // The timeout is real time, whatever clock SetLogClock installed.
  return sink_->cv.wait_for(lk, real_timeout, [&] {
    for (const auto& r : sink_->records) {
      if (TextOf(r).find(needle) != std::string_view::npos) return true;
    }
    return false;
  });
}

void LogCapture::Clear() {
  std::lock_guard lk(sink_->mu);
  sink_->records.clear();
  sink_->levels.clear();
}

}  // namespace kavri::base
