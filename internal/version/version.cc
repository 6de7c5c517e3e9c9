/*
 * Serves the build's stamps from function-local statics: each string is built once, on first use,
 * and the returned references stay valid after the call.
 */
#include "internal/version/version.h"

#include <fmt/format.h>

namespace kavri::version {

const std::string& Version() {
  static const std::string v = KAVRI_VERSION;
  return v;
}
const std::string& Commit() {
  static const std::string c = KAVRI_COMMIT;
  return c;
}
const std::string& BuildDate() {
  static const std::string d = KAVRI_BUILD_DATE;
  return d;
}
std::string String() { return fmt::format("{} (commit {}, built {})", Version(), Commit(), BuildDate()); }

}  // namespace kavri::version
