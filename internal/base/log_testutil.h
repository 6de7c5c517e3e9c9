// Tests: the process logger's records with their levels, in order.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/logger.h"

namespace kavri::base::testutil {

// Takes the process logger's records while it lives, then puts the
// previous sink back.
class LeveledLog {
 public:
  using Lines = std::vector<std::pair<LogLevel, std::string>>;

  LeveledLog() : sink_(std::make_shared<Sink>()) { previous_ = SetLogSink(sink_); }
  ~LeveledLog() { SetLogSink(previous_); }
  LeveledLog(const LeveledLog&) = delete;
  LeveledLog& operator=(const LeveledLog&) = delete;

  // Each record's level and text (without the time prefix), of the
  // records whose text contains needle; every record for an empty needle.
  Lines Of(std::string_view needle = {}) const {
    Lines out;
    std::lock_guard lk(sink_->mu);
    for (const auto& [level, text] : sink_->lines) {
      if (text.find(needle) != std::string::npos) out.emplace_back(level, text);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lk(sink_->mu);
    sink_->lines.clear();
  }

 private:
  struct Sink final : LogSink {
    void Write(std::string_view bytes) override { WriteAt(LogLevel::kInfo, bytes); }
    void WriteAt(LogLevel level, std::string_view bytes) override {
      constexpr size_t kPrefix = sizeof("2006/01/02 15:04:05 ") - 1;
      std::string text(bytes.size() >= kPrefix ? bytes.substr(kPrefix) : bytes);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard lk(mu);
      lines.emplace_back(level, std::move(text));
    }
    std::mutex mu;
    Lines lines;  // guarded by mu
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<LogSink> previous_;
};

}  // namespace kavri::base::testutil
