/*
 * Implements the metric values and the families that keep them by label. MakeDesc checks a
 * declaration and records the first problem in Desc::err instead of failing. Lookup finds or
 * creates the child for given label values, and the child is then updated with relaxed atomics and
 * no lock. Collect walks the children under a shared lock and has Fill copy their current values
 * into plain Metric records. Doubles are kept as bit patterns in 64-bit integers, where all zero
 * bits mean 0.0.
 */
#include "internal/metrics/metric.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/base/utf8.h"

namespace kavri::metrics {

namespace {

double FromBits(uint64_t b) { return std::bit_cast<double>(b); }
uint64_t ToBits(double v) { return std::bit_cast<uint64_t>(v); }

// Adds by compare-and-swap: if another thread changed the value in between, the failed exchange
// reloads old and the sum is computed again, so concurrent additions are not lost. Relaxed order
// is enough because the number guards no other data.
void AtomicAddDouble(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(old, ToBits(FromBits(old) + v), std::memory_order_relaxed)) {
  }
}

bool ValidMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // A digit is refused only in first place: rx2_bytes passes, 2rx does not. Colons are accepted
    // here but not in label names.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view s) {
  if (s.empty() || s.starts_with("__")) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Label values may come from outside (region names, peers): invalid bytes
// become U+FFFD instead of stopping the process.
std::string SanitizeLabelValue(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    base::AppendRune(out, r.rune);
    s.remove_prefix(r.width);
  }
  return out;
}

Desc MakeDesc(std::string_view ns, std::string_view subsystem, std::string_view name, std::string help, MetricType type,
              std::vector<std::string> labelNames, const std::map<std::string, std::string>& constLabels) {
  Desc d;
  d.fqName = BuildFQName(ns, subsystem, name);
  d.help = std::move(help);
  d.type = type;
  d.labelNames = std::move(labelNames);
  for (const auto& [k, v] : constLabels) d.constLabels.emplace_back(k, v);  // map: sorted
  if (!ValidMetricName(d.fqName)) {
    d.err = base::Errorf("\"{}\" is not a valid metric name", d.fqName);
    return d;
  }
  // Shared by both loops below, so a variable label that repeats a constant one is caught, as is a
  // repeat among the variable ones.
  std::set<std::string> seen;
  auto checkName = [&](const std::string& l) -> bool {
    if (!ValidLabelName(l)) {
      d.err = base::Errorf("\"{}\" is not a valid label name for metric \"{}\"", l, d.fqName);
      return false;
    }
    if (type == MetricType::kHistogram && l == "le") {
      d.err = base::Errorf("\"le\" is not allowed as label name in histograms (metric \"{}\")", d.fqName);
      return false;
    }
    if (!seen.insert(l).second) {
      d.err = base::Errorf("duplicate label names in constant and variable labels for metric \"{}\"", d.fqName);
      return false;
    }
    return true;
  };
  for (const auto& [k, v] : d.constLabels) {
    if (!checkName(k)) return d;
    if (!base::ValidUTF8(v)) {
      d.err = base::Errorf("label value for \"{}\" of metric \"{}\" is not valid UTF-8", k, d.fqName);
      return d;
    }
  }
  for (const auto& l : d.labelNames) {
    if (!checkName(l)) return d;
  }
  return d;
}

}  // namespace

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out.append(part);
  }
  return out;
}

void Counter::Add(double v) {
  if (!(v >= 0)) return;  // also NaN
  // Whole amounts up to 2^53, the range in which a double holds every integer exactly, go to the
  // integer part; fractions, larger amounts and infinity go to the float part. Add(2) and then
  // Add(0.5) leave 2 in ints_ and 0.5 in floatBits_, and Value returns 2.5.
  if (v <= 9007199254740992.0 && v == std::floor(v)) {
    ints_.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
    return;
  }
  AtomicAddDouble(floatBits_, v);
}

double Counter::Value() const {
  // Each Add changes just one of the two parts, so although they are loaded one after the other,
  // no single amount is seen half added.
  return static_cast<double>(ints_.load(std::memory_order_relaxed)) +
         FromBits(floatBits_.load(std::memory_order_relaxed));
}

void Gauge::Set(double v) { bits_.store(ToBits(v), std::memory_order_relaxed); }
void Gauge::Add(double v) { AtomicAddDouble(bits_, v); }
double Gauge::Value() const { return FromBits(bits_.load(std::memory_order_relaxed)); }

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_->size() + 1]) {
  for (size_t i = 0; i <= bounds_->size(); i++) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  const auto& b = *bounds_;
  // The first bucket whose upper bound is at least v; NaN and values above
  // every bound land in the overflow slot.
  size_t i = b.size() <= 8 ? std::find_if(b.begin(), b.end(), [v](double u) { return u >= v; }) - b.begin()
                           : std::lower_bound(b.begin(), b.end(), v) - b.begin();
  // Needed after the binary search: comparisons with NaN are false, so lower_bound would return
  // the first bucket. The linear search already ends at b.size().
  if (std::isnan(v)) i = b.size();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AtomicAddDouble(sumBits_, v);
}

uint64_t Histogram::Count() const {
  uint64_t n = 0;
  for (size_t i = 0; i <= bounds_->size(); i++) n += counts_[i].load(std::memory_order_relaxed);
  return n;
}

double Histogram::Sum() const { return FromBits(sumBits_.load(std::memory_order_relaxed)); }

void Histogram::Snapshot(Metric& m) const {
  // The total is the sum of the buckets read here, so the "+Inf" bucket and
  // _count always agree with the finite buckets of the same scrape.
  m.buckets.clear();
  m.buckets.reserve(bounds_->size());
  uint64_t cum = 0;
  for (size_t i = 0; i < bounds_->size(); i++) {
    // Stored counts are per bucket and become cumulative only here: 1, 0, 2 turns into 1, 1, 3.
    cum += counts_[i].load(std::memory_order_relaxed);
    m.buckets.push_back({(*bounds_)[i], cum});
  }
  cum += counts_[bounds_->size()].load(std::memory_order_relaxed);
  m.count = cum;
  m.sum = Sum();
}

FamilyBase::FamilyBase(Desc desc) : desc_(std::move(desc)) {
  // Sorted label names: constant ones carry their value, variable ones
  // their index among the label values.
  std::vector<std::pair<std::string, size_t>> names;
  for (size_t i = 0; i < desc_.labelNames.size(); i++) names.emplace_back(desc_.labelNames[i], i);
  // Label names {region, path} give the pairs (path, 1), (region, 0) and so order_ {1, 0}. Collect
  // can then emit sorted labels without sorting for each child.
  std::sort(names.begin(), names.end());
  for (auto& n : names) order_.push_back(n.second);
}

FamilyBase::~FamilyBase() = default;

void* FamilyBase::Lookup(std::span<const std::string_view> values) const {
  if (values.size() != desc_.labelNames.size()) {
    std::fprintf(stderr, "metrics: inconsistent label cardinality for \"%s\": expected %zu label values but got %zu\n",
                 desc_.fqName.c_str(), desc_.labelNames.size(), values.size());
    std::abort();
  }
  std::string key;
  for (auto v : values) {
    key.append(v);
    key += '\xff';  // never part of valid UTF-8, so keys cannot collide
  }
  {
    std::shared_lock lk(mu_);
    auto it = children_.find(key);
    // The pointer stays valid after the lock is released because nothing removes a child from the
    // map.
    if (it != children_.end()) return it->second.metric.get();
  }
  std::unique_lock lk(mu_);
  // Another thread may have added the child between the two locks. try_emplace then finds it and
  // inserted is false, so both callers get the same metric.
  auto [it, inserted] = children_.try_emplace(key);
  if (inserted) {
    for (auto v : values) it->second.values.push_back(SanitizeLabelValue(v));
    it->second.metric = MakeChild();
  }
  return it->second.metric.get();
}

base::Status FamilyBase::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f;
  f.name = desc_.fqName;
  f.help = desc_.help;
  f.type = desc_.type;
  {
    std::shared_lock lk(mu_);
    f.metrics.reserve(children_.size());
    for (const auto& [key, child] : children_) {
      Metric m;
      m.labels = desc_.constLabels;
      for (size_t idx : order_) m.labels.emplace_back(desc_.labelNames[idx], child.values[idx]);
      // Constant labels were placed in front, so the merged list needs a sort: constant "zone" and
      // variable "path" must come out as path, zone. Without constant labels order_ has already
      // done the work.
      if (!desc_.constLabels.empty()) std::sort(m.labels.begin(), m.labels.end());
      Fill(child.metric.get(), m);
      f.metrics.push_back(std::move(m));
    }
  }
  out.push_back(std::move(f));
  return base::Ok();
}

CounterVec::CounterVec(const Opts& o, std::vector<std::string> labelNames)
    : Family(MakeDesc(o.Namespace, o.Subsystem, o.Name, o.Help, MetricType::kCounter, std::move(labelNames),
                      o.ConstLabels)) {}

// The void pointer comes from this class's own MakeChild, so the type in the cast must match the
// type made there. The other Fill methods rely on the same pairing.
void CounterVec::Fill(const void* metric, Metric& out) const {
  out.value = static_cast<const Counter*>(metric)->Value();
}

GaugeVec::GaugeVec(const Opts& o, std::vector<std::string> labelNames)
    : Family(MakeDesc(o.Namespace, o.Subsystem, o.Name, o.Help, MetricType::kGauge, std::move(labelNames),
                      o.ConstLabels)) {}

void GaugeVec::Fill(const void* metric, Metric& out) const { out.value = static_cast<const Gauge*>(metric)->Value(); }

namespace {

Desc HistogramDesc(const HistogramOpts& o, std::vector<std::string> labelNames, std::vector<double>& bounds) {
  Desc d =
      MakeDesc(o.Namespace, o.Subsystem, o.Name, o.Help, MetricType::kHistogram, std::move(labelNames), o.ConstLabels);
  bounds = o.Buckets.empty() ? std::vector<double>(kDefBuckets.begin(), kDefBuckets.end()) : o.Buckets;
  // Dropped because Histogram already keeps an overflow slot past the last finite bound; {1, 5,
  // +Inf} and {1, 5} declare the same buckets.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (size_t i = 0; i < bounds.size(); i++) {
    if (std::isnan(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      // An error already found by MakeDesc is kept; the bounds are cleared in either case, so no
      // child is built on an unordered list.
      if (d.err.ok()) {
        d.err = base::Errorf("histogram buckets of \"{}\" must be in increasing order", d.fqName);
      }
      bounds.clear();
      break;
    }
  }
  return d;
}

}  // namespace

HistogramVec::HistogramVec(const HistogramOpts& o, std::vector<std::string> labelNames)
    : HistogramVec(o, std::move(labelNames), std::make_shared<std::vector<double>>()) {}

// The base class is initialized before bounds_, so HistogramDesc first fills the vector through
// *bounds, and only then does the pointer move into the member. Swapping this order would
// dereference a moved-from pointer.
HistogramVec::HistogramVec(const HistogramOpts& o, std::vector<std::string> labelNames,
                           std::shared_ptr<std::vector<double>> bounds)
    : Family(HistogramDesc(o, std::move(labelNames), *bounds)), bounds_(std::move(bounds)) {}

// Children share the family's one vector of bounds; each allocates only its own counts.
std::shared_ptr<void> HistogramVec::MakeChild() const { return std::make_shared<Histogram>(bounds_); }

void HistogramVec::Fill(const void* metric, Metric& out) const { static_cast<const Histogram*>(metric)->Snapshot(out); }

}  // namespace kavri::metrics
