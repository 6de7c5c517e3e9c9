// Throw-away certificate authorities and certificates for tests: a CA and
// server or client certificates signed by it, as PEM, made with OpenSSL on
// the spot (EC P-256 keys).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kavri::httpx::testcert {

struct Pem {
  std::string cert;
  std::string key;
};

struct Spec {
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool server = true;  // extended key usage serverAuth
  bool client = true;  // extended key usage clientAuth
  // Validity relative to now.
  std::chrono::seconds not_before = std::chrono::hours(-1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  long serial = 0;  // 0 picks a random serial
};

// A self-signed CA.
base::Result<Pem> MakeCA(const std::string& common_name);
// A leaf certificate signed by ca.
base::Result<Pem> Issue(const Pem& ca, const Spec& spec);

}  // namespace kavri::httpx::testcert
