#include "internal/crypto/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace kavri::crypto {

base::Error OpenSSLError(std::string_view op) {
  unsigned long first = ERR_get_error();
  // Drop whatever else is queued so a later call does not report it.
  ERR_clear_error();
  std::string reason = "unknown error";
  if (first != 0) {
    if (const char* r = ERR_reason_error_string(first); r != nullptr) {
      reason = r;
    } else {
      char buf[256];
      ERR_error_string_n(first, buf, sizeof buf);
      reason = buf;
    }
  }
  if (op.empty()) return base::Error::New(reason);
  return base::Errorf("{}: {}", op, reason);
}

}  // namespace kavri::crypto
