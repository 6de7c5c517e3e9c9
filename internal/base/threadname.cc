/*
 * Names the calling thread; pthreads refuses a longer name instead of cutting it.
 */
#include "internal/base/threadname.h"

#include <pthread.h>

namespace kavri::base {

void SetThreadName(std::string_view name) {
  const std::string n(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), n.c_str());
}

}  // namespace kavri::base
