/*
 * Renders gathered families as exposition text: a HELP and a TYPE line, then the samples.
 * WriteText walks the families in the order given and does no sorting itself; AppendSample adds
 * one line at a time to the same output string, using the helpers for escaping and number
 * formatting.
 */
#include "internal/metrics/text.h"

#include "internal/base/strconv.h"

namespace kavri::metrics {

std::string FormatValue(double v) { return base::FormatFloat(v, 'g'); }

namespace {

// Quotes need escaping only inside quoted label values; help text keeps them. Escaping newlines
// keeps a value on its line, and doubling backslashes keeps the escapes unambiguous.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quotes) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// An empty extraName means no extra label. extraValue is written unescaped, which fits the bucket
// bounds passed here.
void AppendSample(std::string& out, const std::string& name, std::string_view suffix, const LabelPairs& labels,
                  std::string_view extraName, std::string_view extraValue, double value) {
  out += name;
  out += suffix;
  // Without labels the braces are left out, as in "up 1".
  if (!labels.empty() || !extraName.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out += ',';
      first = false;
      out += k;
      out += "=\"";
      AppendEscaped(out, v, true);
      out += '"';
    }
    if (!extraName.empty()) {
      if (!first) out += ',';
      out += extraName;
      out += "=\"";
      out += extraValue;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

const char* TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  // Reached only by a value not listed above.
  return "untyped";
}

}  // namespace

std::string WriteText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    if (f.metrics.empty()) continue;
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const auto& m : f.metrics) {
      if (f.type != MetricType::kHistogram) {
        AppendSample(out, f.name, "", m.labels, "", "", m.value);
        continue;
      }
      // The counts are cumulative already and are printed as they come.
      for (const auto& b : m.buckets) {
        AppendSample(out, f.name, "_bucket", m.labels, "le", FormatValue(b.upperBound),
                     static_cast<double>(b.cumulativeCount));
      }
      // The +Inf bucket is not in m.buckets; taking it from m.count makes it equal to _count.
      AppendSample(out, f.name, "_bucket", m.labels, "le", "+Inf", static_cast<double>(m.count));
      AppendSample(out, f.name, "_sum", m.labels, "", "", m.sum);
      AppendSample(out, f.name, "_count", m.labels, "", "", static_cast<double>(m.count));
    }
  }
  return out;
}

}  // namespace kavri::metrics
