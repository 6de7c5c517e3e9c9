/*
 * Gives the JSON keys of auth keys and of the request and reply that create them; the reply embeds
 * the AuthKey table and adds the key text last.
 */
#include "internal/protocol/authkey.h"

namespace kavri::protocol {

using base::json::kOmitEmpty;
namespace json = base::json;

json::Fields<AuthKey> AuthKey::JsonFields() {
  // An empty tag list is written as null here, while the create request drops the key. Unset
  // usedAt and revokedAt are left out.
  return {
      {"keyId", &AuthKey::KeyID},
      {"accountId", &AuthKey::AccountID},
      {"reusable", &AuthKey::Reusable},
      {"tags", &AuthKey::Tags},
      {"expiresAt", &AuthKey::ExpiresAt},
      {"createdAt", &AuthKey::CreatedAt},
      {"usedAt", &AuthKey::UsedAt, kOmitEmpty},
      {"usedByDeviceId", &AuthKey::UsedByDeviceID, kOmitEmpty},
      {"revokedAt", &AuthKey::RevokedAt, kOmitEmpty},
  };
}

json::Fields<AuthKeyCreateRequest> AuthKeyCreateRequest::JsonFields() {
  return {
      {"reusable", &AuthKeyCreateRequest::Reusable},
      {"expiresInSeconds", &AuthKeyCreateRequest::ExpiresInSeconds},
      {"tags", &AuthKeyCreateRequest::Tags, kOmitEmpty},
  };
}

json::Fields<AuthKeyCreateResponse> AuthKeyCreateResponse::JsonFields() {
  return {
      json::Embed<AuthKey>(),
      {"key", &AuthKeyCreateResponse::Key},
  };
}

}  // namespace kavri::protocol
