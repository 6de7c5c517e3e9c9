#include "internal/crypto/authkey.h"

#include <regex>

namespace kavri::crypto {

const base::Error kErrAuthKeyFormat = base::Error::Sentinel("auth key: bad format");

namespace {

// Compiled once, when the package is initialised.
const std::regex kIDPattern("^[A-Za-z0-9]{12}$");
const std::regex kSecretPattern("^[A-Za-z0-9_-]{43}$");

}  // namespace

base::Result<AuthKey> ParseAuthKey(std::string_view text) {
  if (!text.starts_with(kAuthKeyPrefix)) return base::Fail(kErrAuthKeyFormat);
  std::string_view rest = text.substr(kAuthKeyPrefix.size());
  // Split at the first "-": the secret may itself contain "-".
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return base::Fail(kErrAuthKeyFormat);
  AuthKey key{std::string(rest.substr(0, dash)), std::string(rest.substr(dash + 1))};
  if (!std::regex_match(key.id, kIDPattern) || !std::regex_match(key.secret, kSecretPattern)) {
    return base::Fail(kErrAuthKeyFormat);
  }
  return key;
}

}  // namespace kavri::crypto
