/*
 * Joins the prefix to text already formatted and hands the sink one whole line per call.
 */
#include "internal/wireguard/logger.h"

#include <cstdlib>
#include <cstring>

namespace kavri::wireguard {

Logger::Logger(bool verbose, Sink sink, std::string prefix)
    : verbose_(verbose), sink_(std::move(sink)), prefix_(std::move(prefix)) {}

bool Logger::VerboseFromEnv() {
  const char* v = std::getenv("WG_VERBOSE");
  return v != nullptr && strcmp(v, "1") == 0;
}

void Logger::Write(std::string_view msg) const {
  std::string line;
  line.reserve(prefix_.size() + msg.size());
  line.append(prefix_).append(msg);
  // Both callers check the sink first; calling an empty std::function throws.
  sink_(line);
}

}  // namespace kavri::wireguard
