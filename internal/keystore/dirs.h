// Creating the directories that hold keys, certificates and state.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "internal/base/error.h"

namespace kavri::keystore {

// Creates dir and its missing parents with mode (subject to the umask, as
// mkdir(2) is); a directory that exists already, whatever its mode, is
// success. A non-directory in the way fails with
// "mkdir <path>: not a directory".
base::Status MkdirAll(std::string_view dir, mode_t mode);

}  // namespace kavri::keystore
