/*
 * Checks an auth key against its fixed layout and splits it into ID and secret. A valid text has 7
 * + 12 + 1 + 43 = 63 characters, and no trimming is done, so a stray space or newline makes it
 * fail.
 */
#include "internal/crypto/authkey.h"

#include <algorithm>

namespace kavri::crypto {

const base::Error kErrAuthKeyFormat = base::Error::Sentinel("auth key: bad format");

namespace {

// Explicit ranges keep the test to ASCII whatever the locale is.
bool IsAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsURLBase64(char c) { return IsAlnum(c) || c == '_' || c == '-'; }

// ^[A-Za-z0-9]{12}$
bool ValidID(std::string_view s) { return s.size() == 12 && std::all_of(s.begin(), s.end(), IsAlnum); }
// ^[A-Za-z0-9_-]{43}$
bool ValidSecret(std::string_view s) { return s.size() == 43 && std::all_of(s.begin(), s.end(), IsURLBase64); }

}  // namespace

base::Result<AuthKey> ParseAuthKey(std::string_view text) {
  if (!text.starts_with(kAuthKeyPrefix)) return base::Fail(kErrAuthKeyFormat);
  std::string_view rest = text.substr(kAuthKeyPrefix.size());
  // Split at the first "-": the secret may itself contain "-".
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return base::Fail(kErrAuthKeyFormat);
  std::string_view id = rest.substr(0, dash);
  std::string_view secret = rest.substr(dash + 1);
  // An ID cannot contain "-", so the first dash is the separator in any valid key.
  if (!ValidID(id) || !ValidSecret(secret)) return base::Fail(kErrAuthKeyFormat);
  return AuthKey{std::string(id), std::string(secret)};
}

}  // namespace kavri::crypto
