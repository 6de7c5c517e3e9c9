#include "internal/autoup/autoup.h"

#include <string>
#include <vector>

#include "internal/base/text.h"

namespace kavri::autoup {
namespace {

std::string WithoutCarriageReturns(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (true) {
    size_t nl = s.find('\n');
    lines.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Go's strconv.ParseBool true set; every other text, the empty one too, is
// not true.
bool TrueBoolText(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

}  // namespace

Decision ParseEnv(std::string_view value, bool present) {
  if (!present) return {};
  std::string v = Lower(base::TrimSpace(value));
  if (v.empty()) return {};
  if (v == "0" || v == "no" || v == "off" || v == "false") return {.on = false, .decided = true};
  return {.on = true, .decided = true};
}

bool ArgvHasAutoUp(std::string_view command_line) {
  bool on = false;
  for (std::string_view field : base::Fields(command_line)) {
    if (!field.starts_with('-')) continue;
    while (field.starts_with('-')) field.remove_prefix(1);
    size_t eq = field.find('=');
    if (field.substr(0, eq) != "auto-up") continue;
    on = eq == std::string_view::npos || TrueBoolText(base::TrimSpace(field.substr(eq + 1)));
  }
  return on;
}

bool Effective(std::string_view env_value, bool present, std::string_view command_line) {
  Decision d = ParseEnv(env_value, present);
  if (d.decided) return d.on;
  return ArgvHasAutoUp(command_line);
}

std::optional<std::string> LookupEnvAssignment(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  std::string clean = WithoutCarriageReturns(text);
  for (std::string_view line : Lines(clean)) {
    line = base::TrimSpace(line);
    if (line.starts_with('#') || line.starts_with(';')) continue;
    if (line.starts_with("Environment=")) line.remove_prefix(std::string_view("Environment=").size());
    for (std::string_view field : base::Fields(line)) {
      field = TrimQuotes(field);
      size_t eq = field.find('=');
      if (eq == std::string_view::npos || field.substr(0, eq) != key) continue;
      found = std::string(TrimQuotes(field.substr(eq + 1)));
    }
  }
  return found;
}

std::optional<std::string> ShowProperty(std::string_view output, std::string_view name) {
  std::string clean = WithoutCarriageReturns(output);
  for (std::string_view line : Lines(clean)) {
    line = base::TrimSpace(line);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != name) continue;
    return std::string(line.substr(eq + 1));
  }
  return std::nullopt;
}

Decision FromSystemdShow(std::string_view output) {
  std::optional<std::string> load = ShowProperty(output, "LoadState");
  if (!load || base::TrimSpace(*load) != "loaded") return {};
  std::string env = ShowProperty(output, "Environment").value_or("");
  std::optional<std::string> value = LookupEnvAssignment(env, "KAVRI_AUTO_UP");
  std::string argv = ShowProperty(output, "ExecStart").value_or("");
  return {.on = Effective(value.value_or(""), value.has_value(), argv), .decided = true};
}

}  // namespace kavri::autoup
