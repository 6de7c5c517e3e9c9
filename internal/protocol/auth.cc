/*
 * Ties the members of the session, token and device-registration records to their JSON keys. The
 * json layer uses one table for both directions: keys are written in listed order, and a
 * kOmitEmpty entry is left out while its member is empty. A record that extends another pulls in
 * the base's table with json::Embed, which puts the base's keys at the same level as its own.
 * Reordering, renaming or re-flagging an entry therefore changes the text sent, which the golden
 * rows compare byte for byte.
 */
#include "internal/protocol/auth.h"

namespace kavri::protocol {

using json::kOmitEmpty;

json::Fields<Error> Error::JsonFields() {
  return {
      {"code", &Error::Code},
      {"message", &Error::Message},
  };
}

json::Fields<LoginRequest> LoginRequest::JsonFields() {
  return {
      {"email", &LoginRequest::Email},
      {"password", &LoginRequest::Password},
  };
}

// The embedded table is the whole content, so a key added to LoginRequest appears in registrations
// too.
json::Fields<RegisterRequest> RegisterRequest::JsonFields() { return {json::Embed<LoginRequest>()}; }

// Time keys are always written, even where marked omitted when empty.
json::Fields<AuthToken> AuthToken::JsonFields() {
  // Without a refresh token the refreshToken key is dropped, but refreshExpiresAt is still written
  // as 0001-01-01T00:00:00Z.
  return {
      {"token", &AuthToken::Token},
      {"expiresAt", &AuthToken::ExpiresAt},
      {"accountId", &AuthToken::AccountID},
      {"mustChangePassword", &AuthToken::MustChangePassword, kOmitEmpty},
      {"refreshToken", &AuthToken::RefreshToken, kOmitEmpty},
      {"refreshExpiresAt", &AuthToken::RefreshExpiresAt},
  };
}

json::Fields<ChangePasswordRequest> ChangePasswordRequest::JsonFields() {
  return {
      {"currentPassword", &ChangePasswordRequest::CurrentPassword},
      {"newPassword", &ChangePasswordRequest::NewPassword},
  };
}

// This key is spelled with an underscore, unlike refreshToken in AuthToken; the two spellings must
// stay apart.
json::Fields<RefreshRequest> RefreshRequest::JsonFields() { return {{"refresh_token", &RefreshRequest::RefreshToken}}; }

json::Fields<RegisterDeviceRequest> RegisterDeviceRequest::JsonFields() {
  return {
      {"publicKey", &RegisterDeviceRequest::PublicKey},
      {"hostname", &RegisterDeviceRequest::Hostname},
      {"os", &RegisterDeviceRequest::OS},
      {"tags", &RegisterDeviceRequest::Tags, kOmitEmpty},
      {"version", &RegisterDeviceRequest::Version, kOmitEmpty},
      {"machineKey", &RegisterDeviceRequest::MachineKey, kOmitEmpty},
      {"machineKeyProof", &RegisterDeviceRequest::MachineKeyProof, kOmitEmpty},
      {"issuedAt", &RegisterDeviceRequest::IssuedAt},
  };
}

json::Fields<ClientCertBundle> ClientCertBundle::JsonFields() {
  // No entry is optional: an empty CA is written as "caPem":"".
  return {
      {"certPem", &ClientCertBundle::CertPEM},
      {"keyPem", &ClientCertBundle::KeyPEM},
      {"caPem", &ClientCertBundle::CAPEM},
      {"notAfter", &ClientCertBundle::NotAfter},
  };
}

json::Fields<RegisterDeviceResponse> RegisterDeviceResponse::JsonFields() {
  // Embedding first puts the device's keys ahead of the registration's own. A missing certificate
  // leaves clientCert out altogether.
  return {
      json::Embed<Device>(),
      {"clientCert", &RegisterDeviceResponse::ClientCert, kOmitEmpty},
      {"overlayCIDR", &RegisterDeviceResponse::OverlayCIDR, kOmitEmpty},
      {"overlayV6Prefix", &RegisterDeviceResponse::OverlayV6Prefix, kOmitEmpty},
      {"refreshToken", &RegisterDeviceResponse::RefreshToken, kOmitEmpty},
      {"refreshExpiresAt", &RegisterDeviceResponse::RefreshExpiresAt},
  };
}

json::Fields<RegisterDeviceWithKeyRequest> RegisterDeviceWithKeyRequest::JsonFields() {
  return {
      {"authKey", &RegisterDeviceWithKeyRequest::AuthKey},
      {"publicKey", &RegisterDeviceWithKeyRequest::PublicKey},
      {"hostname", &RegisterDeviceWithKeyRequest::Hostname},
      {"os", &RegisterDeviceWithKeyRequest::OS},
      {"version", &RegisterDeviceWithKeyRequest::Version, kOmitEmpty},
      {"machineKey", &RegisterDeviceWithKeyRequest::MachineKey, kOmitEmpty},
      {"machineKeyProof", &RegisterDeviceWithKeyRequest::MachineKeyProof, kOmitEmpty},
      {"issuedAt", &RegisterDeviceWithKeyRequest::IssuedAt},
  };
}

json::Fields<RegisterDeviceWithKeyResponse> RegisterDeviceWithKeyResponse::JsonFields() {
  // The device is nested under its own key, not embedded, because AuthToken and Device both have
  // an accountId that would meet at one level.
  return {
      json::Embed<AuthToken>(),
      {"device", &RegisterDeviceWithKeyResponse::Device},
      {"clientCert", &RegisterDeviceWithKeyResponse::ClientCert, kOmitEmpty},
      {"overlayCIDR", &RegisterDeviceWithKeyResponse::OverlayCIDR, kOmitEmpty},
      {"overlayV6Prefix", &RegisterDeviceWithKeyResponse::OverlayV6Prefix, kOmitEmpty},
  };
}

json::Fields<RenewCertRequest> RenewCertRequest::JsonFields() {
  // An empty machine key or proof is dropped here, whereas PurgeMyDeviceRequest writes both as "".
  return {
      {"machineKey", &RenewCertRequest::MachineKey, kOmitEmpty},
      {"machineKeyProof", &RenewCertRequest::MachineKeyProof, kOmitEmpty},
      {"issuedAt", &RenewCertRequest::IssuedAt},
  };
}

json::Fields<RenewCertResponse> RenewCertResponse::JsonFields() {
  // ClientCert is not optional, so an empty bundle still appears as an object with its four keys.
  return {{"clientCert", &RenewCertResponse::ClientCert}};
}

json::Fields<PurgeMyDeviceRequest> PurgeMyDeviceRequest::JsonFields() {
  return {
      {"machineKey", &PurgeMyDeviceRequest::MachineKey},
      {"machineKeyProof", &PurgeMyDeviceRequest::MachineKeyProof},
      {"issuedAt", &PurgeMyDeviceRequest::IssuedAt},
  };
}

}  // namespace kavri::protocol
