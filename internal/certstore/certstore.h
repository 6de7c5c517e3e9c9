// The client certificate bundle that the coordination server issues to the
// device, kept in one directory so that the agent can authenticate over TLS
// after a restart and keep trusting the server's CA:
//   client.crt    the client certificate       0644
//   client.key    its private key              0600
//   coord-ca.crt  the server's CA (optional)   0644
// A bundle is present when both client.crt and client.key exist.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/certstore/pem.h"

namespace kavri::certstore {

inline constexpr std::string_view kCertFile = "client.crt";
inline constexpr std::string_view kKeyFile = "client.key";
inline constexpr std::string_view kCAFile = "coord-ca.crt";

// The three PEM texts as the server sent them; CAPEM may be empty.
struct Bundle {
  std::string CertPEM;
  std::string KeyPEM;
  std::string CAPEM;
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// Stores a bundle: creates the directory (0700) and replaces client.crt,
// client.key and, when ca_pem is not empty, coord-ca.crt, in that order,
// each atomically. The first failure is returned and the later files are
// not written. An empty certificate or key is refused before anything is
// written. Saves of one process are serialised.
base::Status Save(const std::string& dir, std::string_view cert_pem, std::string_view key_pem, std::string_view ca_pem);

// The bundle in dir; nothing (and no error) when client.crt or client.key is
// missing. Read errors name the file: "certstore: read client.key: %w".
base::Result<std::optional<Bundle>> Load(const std::string& dir);

struct LoadedKeyPair {
  KeyPair pair;
  Bundle pem;
};

// The bundle in dir as a TLS key pair. A pair that does not build is read
// once more after 50 ms (a concurrent Save may have replaced the
// certificate but not yet the key); if it still fails:
// "certstore: parse keypair: %w".
base::Result<std::optional<LoadedKeyPair>> LoadTLSCertificate(const std::string& dir);

}  // namespace kavri::certstore
