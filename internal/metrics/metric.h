// Counters, gauges and histograms, alone or in families by label, and the
// plain records a scrape gathers from them.
//
// Updates are lock-free (atomics): the data path counts packets with them.
// Looking up a labelled child takes a shared lock; callers on a hot path keep
// the reference that WithLabelValues returns, which stays valid as long as
// the family does.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace kavri::metrics {

enum class MetricType { kCounter, kGauge, kHistogram };

// Label name and value pairs, sorted by name.
using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// One histogram bucket as gathered: the count of observations at or below
// the upper bound.
struct Bucket {
  double upperBound = 0;
  uint64_t cumulativeCount = 0;
};

// One metric of a family as gathered.
struct Metric {
  LabelPairs labels{};
  double value = 0;               // counters and gauges
  std::vector<Bucket> buckets{};  // histograms: the finite bounds, ascending
  double sum = 0;                 // histograms
  uint64_t count = 0;             // histograms; also the "+Inf" bucket
};

struct MetricFamily {
  std::string name{};
  std::string help{};
  MetricType type = MetricType::kCounter;
  std::vector<Metric> metrics{};
};

// What a collector declares at registration.
struct Desc {
  std::string fqName{};
  std::string help{};
  MetricType type = MetricType::kCounter;
  std::vector<std::string> labelNames{};
  LabelPairs constLabels{};
  // Set when the declaration itself is invalid; registration fails with it.
  base::Error err{};
};

// Anything the registry can gather families from.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the families it can gather. An error says that some could not
  // be gathered; what was appended is served all the same.
  virtual base::Status Collect(std::vector<MetricFamily>& out) const = 0;
};

struct Opts {
  std::string Namespace{};
  std::string Subsystem{};
  std::string Name{};
  std::string Help{};
  std::map<std::string, std::string> ConstLabels{};
};

struct HistogramOpts {
  std::string Namespace{};
  std::string Subsystem{};
  std::string Name{};
  std::string Help{};
  std::map<std::string, std::string> ConstLabels{};
  // Upper bounds, strictly increasing; empty means DefBuckets. A trailing
  // +Inf is implied and may be left out.
  std::vector<double> Buckets{};
};

// The buckets of a histogram declared without any. A constant, so that
// declarations made while the program starts up can use it.
inline constexpr std::array<double, 11> kDefBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// namespace_subsystem_name, leaving out empty parts; empty when name is.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc() { ints_.fetch_add(1, std::memory_order_relaxed); }
  // A counter never goes down: negative and NaN amounts are ignored.
  void Add(double v);
  double Value() const;

 private:
  std::atomic<uint64_t> ints_{0};
  std::atomic<uint64_t> floatBits_{0};
};

class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v);
  void Sub(double v) { Add(-v); }
  double Value() const;

 private:
  std::atomic<uint64_t> bits_{0};
};

class Histogram {
 public:
  // bounds: strictly increasing finite upper bounds.
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v);
  uint64_t Count() const;
  double Sum() const;
  // Cumulative counts of the finite buckets, then the total.
  void Snapshot(Metric& m) const;

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  // One count per finite bound plus the overflow ("+Inf") slot.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<uint64_t> sumBits_{0};
};

// The part of every family that does not depend on the child's type: the
// declaration, the children by label values, and gathering.
class FamilyBase : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {desc_}; }
  base::Status Collect(std::vector<MetricFamily>& out) const override;
  const Desc& desc() const { return desc_; }

 protected:
  FamilyBase(Desc desc);
  ~FamilyBase() override;

  struct Child {
    std::vector<std::string> values;
    std::shared_ptr<void> metric;
  };
  // The child for these values, made with MakeChild() when new. Aborts
  // when the number of values differs from the number of label names.
  void* Lookup(std::span<const std::string_view> values) const;
  virtual std::shared_ptr<void> MakeChild() const = 0;
  virtual void Fill(const void* metric, Metric& out) const = 0;

 private:
  Desc desc_;
  // Where each variable label goes among the sorted label pairs.
  std::vector<size_t> order_;
  mutable std::shared_mutex mu_;
  mutable std::unordered_map<std::string, Child> children_;  // guarded by mu_
};

template <typename M>
class Family : public FamilyBase {
 public:
  // The child for these label values (as many as label names, in their
  // order), created at zero on first use.
  M& WithLabelValues(std::span<const std::string_view> values) const { return *static_cast<M*>(Lookup(values)); }
  M& WithLabelValues(std::initializer_list<std::string_view> values) const {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  template <typename... S>
    requires(std::is_convertible_v<const S&, std::string_view> && ...)
  M& WithLabelValues(const S&... values) const {
    const std::string_view vs[] = {std::string_view(values)..., std::string_view()};
    return WithLabelValues(std::span<const std::string_view>(vs, sizeof...(S)));
  }

 protected:
  using FamilyBase::FamilyBase;
};

class CounterVec : public Family<Counter> {
 public:
  CounterVec(const Opts& opts, std::vector<std::string> labelNames);

 private:
  std::shared_ptr<void> MakeChild() const override { return std::make_shared<Counter>(); }
  void Fill(const void* metric, Metric& out) const override;
};

class GaugeVec : public Family<Gauge> {
 public:
  GaugeVec(const Opts& opts, std::vector<std::string> labelNames);

 private:
  std::shared_ptr<void> MakeChild() const override { return std::make_shared<Gauge>(); }
  void Fill(const void* metric, Metric& out) const override;
};

class HistogramVec : public Family<Histogram> {
 public:
  HistogramVec(const HistogramOpts& opts, std::vector<std::string> labelNames);
  const std::vector<double>& bounds() const { return *bounds_; }

 private:
  HistogramVec(const HistogramOpts& opts, std::vector<std::string> labelNames,
               std::shared_ptr<std::vector<double>> bounds);
  std::shared_ptr<void> MakeChild() const override;
  void Fill(const void* metric, Metric& out) const override;
  std::shared_ptr<const std::vector<double>> bounds_;
};

}  // namespace kavri::metrics
