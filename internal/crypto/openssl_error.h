// Errors from OpenSSL's thread-local error queue, as error values.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace kavri::crypto {

// Drains OpenSSL's error queue for this thread into one error: "op: reason"
// with the reason of the earliest queued error, or "op: unknown error" when
// the queue is empty. Call right after the failing OpenSSL function.
base::Error OpenSSLError(std::string_view op);

}  // namespace kavri::crypto
