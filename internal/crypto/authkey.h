// The syntax of auth keys: account-issued enrolment secrets.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kavri::crypto {

// Every auth key begins with this prefix, fixed by the coordination server
// that issues the keys.
inline constexpr std::string_view kAuthKeyPrefix = "kvauth_";

// The single error of every malformed auth key: "auth key: bad format".
extern const base::Error kErrAuthKeyFormat;

struct AuthKey {
  std::string id;      // 12 ASCII letters or digits
  std::string secret;  // 43 characters of the URL-safe base64 alphabet
};

// Splits prefix + ID + "-" + secret into its ID and secret; any other text
// gives kErrAuthKeyFormat.
base::Result<AuthKey> ParseAuthKey(std::string_view text);

}  // namespace kavri::crypto
