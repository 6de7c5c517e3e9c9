// Warnings about conditions that last over many passes (a refused route, a
// step that keeps failing, a server that does not answer): the journal gets
// a line when a condition starts, when its text changes and when it ends,
// and not one at every pass that finds it again.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace kavri::base {

class ConditionLog {
 public:
  // How a pass that finds a condition again, with the same text, is logged:
  // at info level (the managed log keeps every pass), or not at all.
  enum class Repeats { kInfo, kSilent };

  ConditionLog() = default;
  explicit ConditionLog(Repeats repeats) : repeats_(repeats) {}

  // The condition key holds, described by text. Written at warning level
  // when it starts or its text differs from the last one, else as Repeats
  // says. ended is the line written when it ends.
  void Holds(const std::string& key, const std::string& text, const std::string& ended);
  // The condition key no longer holds: its ended line, at warning level,
  // once; nothing when it did not hold.
  void Ends(const std::string& key);
  // Ends every condition not reported through Holds since the last Sweep:
  // for a pass that reports each condition it finds.
  void Sweep();
  // Ends every condition.
  void EndAll();
  bool Holding(const std::string& key) const;

 private:
  struct held {
    std::string text, ended;
    bool seen = true;  // reported since the last Sweep
  };
  const Repeats repeats_ = Repeats::kInfo;
  mutable std::mutex mu_;
  std::map<std::string, held> held_;  // guarded by mu_
};

}  // namespace kavri::base
