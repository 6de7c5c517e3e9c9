/*
 * Keeps one record per condition that holds and logs its start, changes and end. Holds adds or
 * refreshes a record; Ends, Sweep and EndAll remove records and write their ended lines. Each
 * method changes the map under mu_ and logs after releasing it.
 */
#include "internal/base/condition_log.h"

#include <vector>

#include "internal/base/logger.h"

namespace kavri::base {

void ConditionLog::Holds(const std::string& key, const std::string& text, const std::string& ended) {
  LogLevel level = LogLevel::kWarning;
  {
    std::lock_guard lk(mu_);
    auto [it, added] = held_.try_emplace(key, held{text, ended});
    if (!added) {
      bool repeat = it->second.text == text;
      // Replacing the whole record also sets seen back to true, so even a silent repeat survives
      // the next Sweep.
      it->second = held{text, ended};
      if (repeat && repeats_ == Repeats::kSilent) return;
      if (repeat) level = LogLevel::kInfo;
    }
  }
  LogAt(level, text);
}

void ConditionLog::Ends(const std::string& key) {
  std::string ended;
  {
    std::lock_guard lk(mu_);
    auto it = held_.find(key);
    if (it == held_.end()) return;
    ended = std::move(it->second.ended);
    held_.erase(it);
  }
  LogWarn(ended);
}

void ConditionLog::Sweep() {
  std::vector<std::string> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = held_.begin(); it != held_.end();) {
      // A condition reported in pass 1 only has its mark cleared by that pass's Sweep and is ended
      // by the one after pass 2.
      if (it->second.seen) {
        it->second.seen = false;
        ++it;
        continue;
      }
      ended.push_back(std::move(it->second.ended));
      it = held_.erase(it);
    }
  }
  for (const auto& line : ended) LogWarn(line);
}

void ConditionLog::EndAll() {
  std::map<std::string, held> all;
  {
    std::lock_guard lk(mu_);
    all.swap(held_);
  }
  for (const auto& [key, h] : all) LogWarn(h.ended);
}

bool ConditionLog::Holding(const std::string& key) const {
  std::lock_guard lk(mu_);
  return held_.contains(key);
}

}  // namespace kavri::base
