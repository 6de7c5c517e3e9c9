// The Prometheus text exposition format (version 0.0.4).
#pragma once

#include <string>
#include <vector>

#include "internal/metrics/metric.h"

namespace kavri::metrics {

// The Content-Type of WriteText's output.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// A sample value as the text format writes it: the shortest form that reads
// back to the same double, in exponent form below 1e-4 and from 1e6 on
// ("0.005", "1", "2.5", "1.048576e+06"), and "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

// Every family in the order given: "# HELP", "# TYPE", then one line per
// sample; histograms with their "_bucket" lines (cumulative, ending with
// le="+Inf"), "_sum" and "_count". Families without metrics are left out.
std::string WriteText(const std::vector<MetricFamily>& families);

}  // namespace kavri::metrics
