#include "internal/metrics/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kavri::metrics {

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, then laid out as a %g with the exponent
  // form chosen when the decimal exponent is below -4 or at least 6.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = false;
  if (!sci.empty() && sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
    return out;
  }
  if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(dp - digits.size(), '0');
    return out;
  }
  out.append(digits, 0, dp);
  out += '.';
  out.append(digits, dp);
  return out;
}

namespace {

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

void AppendSample(std::string& out, const std::string& name, std::string_view suffix,
                  const LabelPairs& labels, std::string_view extraName, std::string_view extraValue,
                  double value) {
  out += name;
  out += suffix;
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
      for (const auto& b : m.buckets) {
        AppendSample(out, f.name, "_bucket", m.labels, "le", FormatValue(b.upperBound),
                     static_cast<double>(b.cumulativeCount));
      }
      AppendSample(out, f.name, "_bucket", m.labels, "le", "+Inf", static_cast<double>(m.count));
      AppendSample(out, f.name, "_sum", m.labels, "", "", m.sum);
      AppendSample(out, f.name, "_count", m.labels, "", "", static_cast<double>(m.count));
    }
  }
  return out;
}

}  // namespace kavri::metrics
