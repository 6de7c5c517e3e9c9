// Auth keys as the coordination server lists and creates them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/walltime.h"

namespace kavri::protocol {

struct AuthKey {
  std::string KeyID;  // the 12-character middle part of the key text
  std::string AccountID;
  bool Reusable = false;
  std::vector<std::string> Tags;
  base::Time ExpiresAt;
  base::Time CreatedAt;
  std::optional<base::Time> UsedAt;
  std::string UsedByDeviceID;
  std::optional<base::Time> RevokedAt;

  bool operator==(const AuthKey&) const = default;
  static base::json::Fields<AuthKey> JsonFields();
};

struct AuthKeyCreateRequest {
  bool Reusable = false;
  int64_t ExpiresInSeconds = 0;
  std::vector<std::string> Tags;

  bool operator==(const AuthKeyCreateRequest&) const = default;
  static base::json::Fields<AuthKeyCreateRequest> JsonFields();
};

// The key's listing fields at top level, then the whole key text, which
// the server returns only at creation.
struct AuthKeyCreateResponse : AuthKey {
  std::string Key;

  bool operator==(const AuthKeyCreateResponse&) const = default;
  static base::json::Fields<AuthKeyCreateResponse> JsonFields();
};

}  // namespace kavri::protocol
