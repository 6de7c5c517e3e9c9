// Compiled by the nodiscard check (cmake/compile_fail.cmake): an ignored
// Result or Status must not compile with warnings as errors, while the same
// calls cast to void must.
#include "internal/base/error.h"

namespace {
kavri::base::Result<int> Count() { return 1; }
kavri::base::Status Check() { return kavri::base::Ok(); }
}  // namespace

int main() {
#ifdef KAVRI_IGNORE_RESULT
  Count();
#elif defined(KAVRI_IGNORE_STATUS)
  Check();
#else
  (void)Count();
  (void)Check();
#endif
  return 0;
}
