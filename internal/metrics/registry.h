// The registry: the collectors whose families a scrape serves, and the
// process's own one with the helpers through which packages declare their
// metrics.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/metrics/metric.h"

namespace kavri::metrics {

struct Gathered {
  // Sorted by name; metrics within a family sorted by label values.
  std::vector<MetricFamily> families;
  // What could not be gathered (the families above are served anyway).
  base::Error err;
};

// A handle: copies share one registry.
class Registry {
 public:
  // A new, empty registry.
  Registry();

  // Adds a collector. Fails on an invalid declaration and on a family name
  // that is already registered (by this or another collector).
  base::Status Register(std::shared_ptr<Collector> c);
  // Register, or stop the process with the error: a duplicate or invalid
  // declaration is a programming error that must show at start.
  void MustRegister(std::shared_ptr<Collector> c);

  Gathered Gather() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's one registry, empty until something registers on it.
Registry& ProcessRegistry();

// Registers the process collector (CPU time, memory, descriptors, start
// time, network bytes from /proc) on the process registry; stops the
// process when that fails. Call once at start.
void Init();

// Build, register on the process registry (stopping the process when that
// fails) and return. The returned references live as long as the process.
Counter& MustNewCounter(const Opts& opts);
Gauge& MustNewGauge(const Opts& opts);
Histogram& MustNewHistogram(const HistogramOpts& opts);
CounterVec& MustNewCounterVec(const Opts& opts, std::vector<std::string> labelNames);
GaugeVec& MustNewGaugeVec(const Opts& opts, std::vector<std::string> labelNames);
HistogramVec& MustNewHistogramVec(const HistogramOpts& opts, std::vector<std::string> labelNames);

// The same on a given registry; the metrics live as long as it does.
Counter& MustNewCounter(Registry& reg, const Opts& opts);
Gauge& MustNewGauge(Registry& reg, const Opts& opts);
Histogram& MustNewHistogram(Registry& reg, const HistogramOpts& opts);
CounterVec& MustNewCounterVec(Registry& reg, const Opts& opts, std::vector<std::string> labelNames);
GaugeVec& MustNewGaugeVec(Registry& reg, const Opts& opts, std::vector<std::string> labelNames);
HistogramVec& MustNewHistogramVec(Registry& reg, const HistogramOpts& opts, std::vector<std::string> labelNames);

// A registration failure stops the process with this message on standard
// error.
[[noreturn]] void Fatal(const base::Error& err);

}  // namespace kavri::metrics
