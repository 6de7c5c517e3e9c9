// Sessions, tokens, device registration and client certificates.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/walltime.h"
#include "internal/protocol/device.h"

namespace kavri::protocol {

// The error body of every failed request.
struct Error {
  std::string Code;  // machine-readable reason, e.g. "standby_read_only"
  std::string Message;

  bool operator==(const Error&) const = default;
  static json::Fields<Error> JsonFields();
};

struct LoginRequest {
  std::string Email;
  std::string Password;

  bool operator==(const LoginRequest&) const = default;
  static json::Fields<LoginRequest> JsonFields();
};

// Account registration sends the same fields as a login.
struct RegisterRequest : LoginRequest {
  static json::Fields<RegisterRequest> JsonFields();
};

// The reply of a login, an account registration and a token refresh.
struct AuthToken {
  std::string Token;  // bearer access token; its payload carries `sub`
  base::Time ExpiresAt;
  std::string AccountID;
  bool MustChangePassword = false;
  std::string RefreshToken;  // empty when the server issues none
  base::Time RefreshExpiresAt;

  bool operator==(const AuthToken&) const = default;
  static json::Fields<AuthToken> JsonFields();
};

struct ChangePasswordRequest {
  std::string CurrentPassword;
  std::string NewPassword;

  bool operator==(const ChangePasswordRequest&) const = default;
  static json::Fields<ChangePasswordRequest> JsonFields();
};

// The body of POST /v1/auth/refresh.
struct RefreshRequest {
  std::string RefreshToken;

  bool operator==(const RefreshRequest&) const = default;
  static json::Fields<RefreshRequest> JsonFields();
};

// Registration of this device with a logged-in account.
struct RegisterDeviceRequest {
  std::string PublicKey;
  std::string Hostname;
  std::string OS;
  std::vector<std::string> Tags;
  std::string Version;
  std::string MachineKey;       // Ed25519 public key, standard base64
  std::string MachineKeyProof;  // signature over the proof payload
  base::Time IssuedAt;          // the time put into the proof

  bool operator==(const RegisterDeviceRequest&) const = default;
  static json::Fields<RegisterDeviceRequest> JsonFields();
};

struct ClientCertBundle {
  std::string CertPEM;
  std::string KeyPEM;
  std::string CAPEM;  // the coordination server's CA; may be empty
  base::Time NotAfter;

  bool operator==(const ClientCertBundle&) const = default;
  static json::Fields<ClientCertBundle> JsonFields();
};

// The reply of POST /v1/devices: the device's keys at top level, then the
// registration's own.
struct RegisterDeviceResponse : Device {
  std::optional<ClientCertBundle> ClientCert;
  std::string OverlayCIDR;
  std::string OverlayV6Prefix;
  std::string RefreshToken;
  base::Time RefreshExpiresAt;

  bool operator==(const RegisterDeviceResponse&) const = default;
  static json::Fields<RegisterDeviceResponse> JsonFields();
};

// Enrolment with an auth key, without a prior login.
struct RegisterDeviceWithKeyRequest {
  std::string AuthKey;  // the whole auth key text
  std::string PublicKey;
  std::string Hostname;
  std::string OS;
  std::string Version;
  std::string MachineKey;
  std::string MachineKeyProof;
  base::Time IssuedAt;

  bool operator==(const RegisterDeviceWithKeyRequest&) const = default;
  static json::Fields<RegisterDeviceWithKeyRequest> JsonFields();
};

// The token's keys at top level, then the enrolled device and its extras.
struct RegisterDeviceWithKeyResponse : AuthToken {
  protocol::Device Device;
  std::optional<ClientCertBundle> ClientCert;
  std::string OverlayCIDR;
  std::string OverlayV6Prefix;

  bool operator==(const RegisterDeviceWithKeyResponse&) const = default;
  static json::Fields<RegisterDeviceWithKeyResponse> JsonFields();
};

struct RenewCertRequest {
  std::string MachineKey;
  std::string MachineKeyProof;
  base::Time IssuedAt;

  bool operator==(const RenewCertRequest&) const = default;
  static json::Fields<RenewCertRequest> JsonFields();
};

struct RenewCertResponse {
  ClientCertBundle ClientCert;

  bool operator==(const RenewCertResponse&) const = default;
  static json::Fields<RenewCertResponse> JsonFields();
};

// Hand-over of this machine; every key is always written.
struct PurgeMyDeviceRequest {
  std::string MachineKey;
  std::string MachineKeyProof;
  base::Time IssuedAt;

  bool operator==(const PurgeMyDeviceRequest&) const = default;
  static json::Fields<PurgeMyDeviceRequest> JsonFields();
};

}  // namespace kavri::protocol
