// The link event log's sink: every producer of link events (the link state
// machine, the disco sender, the endpoint flip detector, the relay
// controller, the exit-node tasks) writes through an Emitter.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/context.h"

namespace kavri::agent::linklog {

// 0 off, 1 info, 2 debug.
enum class Level : int { kOff = 0, kInfo = 1, kDebug = 2 };

// "off", "debug", and "info" for every other value.
inline std::string_view String(Level l) {
  switch (l) {
    case Level::kOff:
      return "off";
    case Level::kDebug:
      return "debug";
    default:
      return "info";
  }
}

// A field value as the line prints it: texts as they are, integers in
// decimal, booleans as true or false, durations in the compact form.
using FieldValue = std::variant<std::string, int64_t, uint64_t, bool, base::Duration>;
using Fields = std::map<std::string, FieldValue>;

class Emitter {
 public:
  virtual ~Emitter() = default;
  // One event: its name ("area:name"), the peer text (the first 8
  // characters of the peer's base64 key, a device ID, or empty) and fields.
  virtual void Emit(std::string_view event, std::string_view peer, const Fields& fields) = 0;
};

}  // namespace kavri::agent::linklog
