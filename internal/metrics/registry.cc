/*
 * Keeps the collectors and turns their values into one sorted snapshot per scrape. The MustNew
 * helpers build a vec, pass it through MustRegister to Register and hand back a reference into
 * what the registry now owns; Gather later asks the same collectors for their values. One mutex
 * guards the collector list and the set of taken names, and Describe and Collect are called
 * outside it.
 */
#include "internal/metrics/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "internal/metrics/process.h"

namespace kavri::metrics {

// Collectors are added and never removed, which keeps the metric references handed out valid while
// the registry lives.
struct Registry::State {
  std::mutex mu;
  std::vector<std::shared_ptr<Collector>> collectors;  // guarded by mu
  std::set<std::string> names;                         // guarded by mu
};

Registry::Registry() : state_(std::make_shared<State>()) {}

// All names are checked before the first is stored, so a refused collector leaves nothing behind.
base::Status Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return base::Failf("metrics: register: nil collector");
  std::vector<Desc> descs = c->Describe();
  std::lock_guard lk(state_->mu);
  // Catches a name that one collector announces twice.
  std::set<std::string> mine;
  for (const Desc& d : descs) {
    if (d.err) return base::Fail(base::Wrap(d.err, "metrics: register"));
    if (state_->names.contains(d.fqName) || !mine.insert(d.fqName).second) {
      return base::Failf("metrics: register: a metric family named \"{}\" is already registered", d.fqName);
    }
  }
  state_->names.insert(mine.begin(), mine.end());
  state_->collectors.push_back(std::move(c));
  return base::Ok();
}

void Registry::MustRegister(std::shared_ptr<Collector> c) {
  if (auto st = Register(std::move(c)); !st) Fatal(st.error());
}

Gathered Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lk(state_->mu);
    // Copying the pointers lets slow reads run without blocking Register and keeps the collectors
    // alive meanwhile.
    collectors = state_->collectors;
  }
  Gathered g;
  std::vector<base::Error> errs;
  for (const auto& c : collectors) {
    // A failing collector may have appended some families already; they are kept.
    if (auto st = c->Collect(g.families); !st) errs.push_back(st.error());
  }
  std::erase_if(g.families, [](const MetricFamily& f) { return f.metrics.empty(); });
  std::sort(g.families.begin(), g.families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (auto& f : g.families) {
    // Only values are compared, so this relies on the metrics of a family having the same label
    // names in the same order. Values compare as text: "10" sorts before "2". The size check keeps
    // the index in range.
    std::sort(f.metrics.begin(), f.metrics.end(), [](const Metric& a, const Metric& b) {
      if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
      for (size_t i = 0; i < a.labels.size(); i++) {
        if (a.labels[i].second != b.labels[i].second) return a.labels[i].second < b.labels[i].second;
      }
      return false;
    });
  }
  // An empty list leaves err ok.
  g.err = base::Error::JoinWith(errs, "; ");
  return g;
}

// Built on first use, so static initializers in other files can declare metrics on it.
Registry& ProcessRegistry() {
  static Registry* reg = new Registry();  // lives for the process; metrics point into it
  return *reg;
}

// A second call would stop the process, as the family names are taken by then.
void Init() { ProcessRegistry().MustRegister(std::make_shared<ProcessCollector>()); }

void Fatal(const base::Error& err) {
  std::fprintf(stderr, "fatal: %s\n", err.text().c_str());
  // Flushed first, because abort need not write out buffered streams.
  std::fflush(stderr);
  std::abort();
}

namespace {

template <typename V, typename O>
V& MustNew(Registry& reg, const O& opts, std::vector<std::string> labelNames) {
  auto v = std::make_shared<V>(opts, std::move(labelNames));
  // Does not return on failure, so the reference below is to a registered vec.
  reg.MustRegister(v);
  return *v;  // the registry keeps it
}

}  // namespace

// A metric without labels is a vec with no label names and one series, created here so that it is
// served before its first update.
Counter& MustNewCounter(Registry& reg, const Opts& opts) {
  return MustNew<CounterVec>(reg, opts, {}).WithLabelValues();
}
Gauge& MustNewGauge(Registry& reg, const Opts& opts) { return MustNew<GaugeVec>(reg, opts, {}).WithLabelValues(); }
Histogram& MustNewHistogram(Registry& reg, const HistogramOpts& opts) {
  return MustNew<HistogramVec>(reg, opts, {}).WithLabelValues();
}
CounterVec& MustNewCounterVec(Registry& reg, const Opts& opts, std::vector<std::string> labelNames) {
  return MustNew<CounterVec>(reg, opts, std::move(labelNames));
}
GaugeVec& MustNewGaugeVec(Registry& reg, const Opts& opts, std::vector<std::string> labelNames) {
  return MustNew<GaugeVec>(reg, opts, std::move(labelNames));
}
HistogramVec& MustNewHistogramVec(Registry& reg, const HistogramOpts& opts, std::vector<std::string> labelNames) {
  return MustNew<HistogramVec>(reg, opts, std::move(labelNames));
}

Counter& MustNewCounter(const Opts& opts) { return MustNewCounter(ProcessRegistry(), opts); }
Gauge& MustNewGauge(const Opts& opts) { return MustNewGauge(ProcessRegistry(), opts); }
Histogram& MustNewHistogram(const HistogramOpts& opts) { return MustNewHistogram(ProcessRegistry(), opts); }
CounterVec& MustNewCounterVec(const Opts& opts, std::vector<std::string> labelNames) {
  return MustNewCounterVec(ProcessRegistry(), opts, std::move(labelNames));
}
GaugeVec& MustNewGaugeVec(const Opts& opts, std::vector<std::string> labelNames) {
  return MustNewGaugeVec(ProcessRegistry(), opts, std::move(labelNames));
}
HistogramVec& MustNewHistogramVec(const HistogramOpts& opts, std::vector<std::string> labelNames) {
  return MustNewHistogramVec(ProcessRegistry(), opts, std::move(labelNames));
}

}  // namespace kavri::metrics
