// The device's two-level logger. Every line carries the prefix "wg/".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kavri::wireguard {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Logs nothing.
  Logger() = default;
  // Error lines always go to `sink`; verbose lines only when `verbose`.
  Logger(bool verbose, Sink sink, std::string prefix = "wg/");
  // Verbose when the environment variable WG_VERBOSE is exactly "1".
  static bool VerboseFromEnv();

  bool verbose() const { return verbose_ && sink_ != nullptr; }

  template <typename... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) const {
    if (verbose()) Write(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (sink_ != nullptr) Write(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  void Write(std::string_view msg) const;

  bool verbose_ = false;
  Sink sink_;
  std::string prefix_;
};

}  // namespace kavri::wireguard
