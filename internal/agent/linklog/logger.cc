/*
 * Turns link events into lines of the process log. Emit first asks the level, then lets the
 * sampler count the event or refuse it, and only then formats and writes the line. At debug a
 * background thread wakes every period and has the sampler report its per-peer counts through the
 * same Emit; the summary's event name matches none of the sampled ones, so it is not counted
 * itself. The sampler's lock guards buckets and counters, while a separate lock covers starting
 * and stopping the thread.
 */
#include "internal/agent/linklog/logger.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/base/logger.h"
#include "internal/base/text.h"
#include "internal/base/threadname.h"

namespace kavri::agent::linklog {

namespace {

// Together these let a quiet peer write three probe-send lines at once and then one more every
// third of a second.
constexpr double kRate = 3;
constexpr double kCapacity = 3;

void appendEscaped(std::string& out, std::string_view s) {
  // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, pass unchanged;
  // as negative values they would fall below 0x20 and be escaped.
  for (unsigned char c : s) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\x{:02x}", c);
    }
  }
}

// Visitor with one overload for each alternative of FieldValue; a new alternative needs its own
// here. It appends straight to the caller's line, which must outlive it.
struct ValueText {
  std::string& out;
  void operator()(const std::string& s) const { appendEscaped(out, s); }
  void operator()(int64_t v) const { out += std::to_string(v); }
  void operator()(uint64_t v) const { out += std::to_string(v); }
  void operator()(bool v) const { out += v ? "true" : "false"; }
  void operator()(base::Duration d) const { out += base::FormatDuration(d); }
};

}  // namespace

Level ParseLevel(std::string_view text) {
  std::string t(base::TrimSpace(text));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "off") return Level::kOff;
  if (t == "debug") return Level::kDebug;
  return Level::kInfo;
}

// Only the peer and string values are escaped; the event and field names are written as given.
std::string FormatLine(std::string_view event, std::string_view peer, const Fields& fields) {
  std::string line(event);
  line += " peer=";
  if (peer.empty()) {
    line += "-";
  } else {
    appendEscaped(line, peer);
  }
  // std::map orders its keys by byte value already.
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    std::visit(ValueText{line}, value);
  }
  return line;
}

BucketSampler::BucketSampler(double rate, double capacity, const base::Clock& clock)
    : rate_(rate), capacity_(capacity), clock_(clock) {}

// The caller holds mu_ and uses the reference only while it does, since a summary pass may erase
// the bucket. An unseen peer starts with a full bucket.
BucketSampler::Bucket& BucketSampler::bucketLocked(std::string_view peer, base::SteadyTime now) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    it = peers_.emplace(std::string(peer), Bucket{capacity_, now}).first;
  }
  return it->second;
}

// Computes without storing. An empty bucket after 0.4 s at rate 3 holds 1.2 tokens; if no time has
// passed, the count stays as it is.
double BucketSampler::tokensAt(const Bucket& b, base::SteadyTime now) const {
  const double elapsed = std::chrono::duration<double>(now - b.lastRefill).count();
  return elapsed > 0 ? std::min(capacity_, b.tokens + elapsed * rate_) : b.tokens;
}

bool BucketSampler::AllowSend(std::string_view peer) {
  std::lock_guard lock(mu_);
  auto now = clock_.Now();
  Bucket& b = bucketLocked(peer, now);
  // Tokens must be worked out before lastRefill moves to now, or the elapsed time would be lost. A
  // refusal below keeps the fraction gained so far.
  b.tokens = tokensAt(b, now);
  b.lastRefill = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    b.sent++;
    return true;
  }
  b.dropped++;
  return false;
}

void BucketSampler::RecordRecv(std::string_view peer) {
  std::lock_guard lock(mu_);
  // Counting takes no token, but a peer first seen here gets a bucket too.
  bucketLocked(peer, clock_.Now()).recv++;
}

void BucketSampler::RecordTimeout(std::string_view peer) {
  std::lock_guard lock(mu_);
  bucketLocked(peer, clock_.Now()).timeout++;
}

size_t BucketSampler::Tracked() {
  std::lock_guard lock(mu_);
  return peers_.size();
}

void BucketSampler::EmitSummaries(Emitter& out) {
  struct Snap {
    std::string peer;
    int64_t sent, dropped, recv, timeout;
  };
  // Rows are copied under the lock and written after it is released, so that output does not hold
  // up senders and an emitter may call back into the sampler.
  std::vector<Snap> rows;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.Now();
    for (auto it = peers_.begin(); it != peers_.end();) {
      auto& [peer, b] = *it;
      if (b.sent != 0 || b.dropped != 0 || b.recv != 0 || b.timeout != 0) {
        rows.push_back({peer, b.sent, b.dropped, b.recv, b.timeout});
        // Each pass therefore reports only what happened since the one before.
        b.sent = b.dropped = b.recv = b.timeout = 0;
      }
      // Reported, and with its tokens back to the full capacity, a bucket
      // is what a new one would be: forgotten, so that a peer that has
      // left the list keeps no room.
      if (tokensAt(b, now) >= capacity_) {
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& r : rows) {
    out.Emit("disco:probe-summary", r.peer,
             {{"sent", r.sent},
              {"dropped", r.dropped},
              {"recv", r.recv},
              {"timeout", r.timeout},
              {"period", base::Duration(kSummaryPeriod)}});
  }
}

Logger::Logger(Level level, const base::Clock& clock) : level_(level), clock_(clock) {
  if (level_ != Level::kOff) sampler_ = std::make_unique<BucketSampler>(kRate, kCapacity, clock_);
}

Logger::~Logger() {
  std::lock_guard lock(loopMu_);
  // Cancel comes before join, or the thread would keep waiting for ticks. The join has to finish
  // before the members go, because the thread uses the sampler and this logger.
  if (stopLoop_) stopLoop_();
  if (loop_.joinable()) loop_.join();
}

bool Logger::levelAllows(std::string_view event) const {
  switch (level_) {
    case Level::kOff:
      return false;
    case Level::kDebug:
      return true;
    default:
      return !event.starts_with("disco:");
  }
}

void Logger::Emit(std::string_view event, std::string_view peer, const Fields& fields) {
  if (!levelAllows(event)) return;
  if (sampler_) {
    if (event == "disco:probe-recv") {
      sampler_->RecordRecv(peer);
    } else if (event == "disco:probe-send") {
      // Only probe-send lines can be held back here; receipts and timeouts are counted and still
      // written.
      if (!sampler_->AllowSend(peer)) return;
    } else if (event == "disco:probe-timeout") {
      sampler_->RecordTimeout(peer);
    }
  }
  base::Log(FormatLine(event, peer, fields));
}

void Logger::StartSummaryLoop(const base::Context& ctx) {
  if (!sampler_ || level_ != Level::kDebug) return;
  std::lock_guard lock(loopMu_);
  // The thread stays joinable after its context ends, so a later call does not start a second one.
  if (loop_.joinable()) return;
  auto [loopCtx, cancel] = base::Context::WithCancel(ctx);
  stopLoop_ = cancel;
  // The context is copied into the thread, which outlives this call.
  loop_ = std::thread([this, loopCtx = loopCtx] {
    base::SetThreadName("linklog-summary");
    base::Ticker ticker(clock_, kSummaryPeriod);
    while (ticker.Wait(loopCtx)) sampler_->EmitSummaries(*this);
    ticker.Stop();
  });
}

std::shared_ptr<Logger> New(Level level, const base::Clock& clock) { return std::make_shared<Logger>(level, clock); }

}  // namespace kavri::agent::linklog
