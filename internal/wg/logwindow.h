// Rate limiting for log lines of faults that repeat: one line per window
// per key, with the count of what was held back in between.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/clock.h"

namespace kavri::wg {

class LogWindows {
 public:
  struct Report {
    int64_t suppressed = 0;  // events held back since the last line
    base::Duration since{};  // time since the last line
    bool first = false;      // no line was written for this key before
  };

  explicit LogWindows(base::Duration window) : window_(window) {}

  // Counts `n` events for key. Returns what to report when a line is due,
  // or nothing when the key's last line is less than a window old (the
  // events are then added to its held-back count).
  std::optional<Report> Note(const std::string& key, base::SteadyTime now, int64_t n = 1) {
    std::lock_guard lock(mu_);
    Window& w = windows_[key];
    if (!base::IsUnset(w.last) && now - w.last < window_) {
      w.skipped += n;
      return std::nullopt;
    }
    Report r{w.skipped, base::IsUnset(w.last) ? base::Duration{} : now - w.last, base::IsUnset(w.last)};
    w.skipped = 0;
    w.last = now;
    return r;
  }

 private:
  struct Window {
    base::SteadyTime last = base::kUnsetTime;
    int64_t skipped = 0;
  };
  const base::Duration window_;
  std::mutex mu_;
  std::map<std::string, Window> windows_;  // guarded by mu_
};

}  // namespace kavri::wg
