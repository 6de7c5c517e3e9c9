// The link event log: one line per event in the process log, filtered by
// level, with probe-send lines sampled per peer and a periodic per-peer
// probe summary at debug.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/linklog/emitter.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace kavri::agent::linklog {

// Surrounding white space removed, folded to lower case: "off" and "debug"
// give their levels, anything else info.
Level ParseLevel(std::string_view text);

// The line of one event, without the log prefix: name, " peer=" and the
// peer text ("-" when empty), then " key=value" for every field in byte
// order of the names. A control character in the peer text or a value is
// written escaped ("\n", "\x1b"), so no value can start a line of its own.
std::string FormatLine(std::string_view event, std::string_view peer, const Fields& fields);

// Counts probe lines per peer text and lets probe-send lines through a
// token bucket (burst `capacity`, `rate` per second).
class BucketSampler {
 public:
  BucketSampler(double rate, double capacity, const base::Clock& clock);

  bool AllowSend(std::string_view peer);
  void EmitSummaries(Emitter& out);
  void RecordRecv(std::string_view peer);
  void RecordTimeout(std::string_view peer);
  // How many peers it keeps a bucket for.
  size_t Tracked();

 private:
  struct Bucket {
    double tokens = 0;
    base::SteadyTime lastRefill{};
    int64_t sent = 0, dropped = 0, recv = 0, timeout = 0;
  };
  Bucket& bucketLocked(std::string_view peer, base::SteadyTime now);
  // The tokens b holds at now, refilled at the rate up to the capacity.
  double tokensAt(const Bucket& b, base::SteadyTime now) const;

  std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> peers_;  // guarded by mu_
  const double rate_;
  const double capacity_;
  const base::Clock& clock_;
};

inline constexpr base::Duration kSummaryPeriod = std::chrono::seconds(10);

class Logger final : public Emitter {
 public:
  // Level and sampler are fixed for the logger's life; the clock drives
  // the sampler and the summary task and must outlive the logger.
  explicit Logger(Level level, const base::Clock& clock = base::RealClock());
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Emit(std::string_view event, std::string_view peer, const Fields& fields) override;
  bool levelAllows(std::string_view event) const;
  Level level() const { return level_; }

  // At debug, emits the probe summaries every 10 s until ctx ends; the
  // task is joined when ctx ends (at the latest when the logger goes).
  // Does nothing at other levels, and on a second call.
  void StartSummaryLoop(const base::Context& ctx);

 private:
  const Level level_;
  const base::Clock& clock_;
  std::unique_ptr<BucketSampler> sampler_;  // none at off
  std::mutex loopMu_;
  base::CancelFunc stopLoop_;  // guarded by loopMu_
  std::thread loop_;           // guarded by loopMu_
};

// A logger at level with a sampler of rate 3 and capacity 3 (none at off).
std::shared_ptr<Logger> New(Level level, const base::Clock& clock = base::RealClock());

}  // namespace kavri::agent::linklog
