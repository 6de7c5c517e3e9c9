// A small certificate authority for the development server and its tests:
// a self-signed CA that issues server certificates (DNS names and IP
// addresses) and client certificates. Keys are ECDSA P-256.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/auth.h"

namespace kavri::devserver {

struct CertKeyPEM {
  std::string certPEM;
  std::string keyPEM;
};

class CertAuthority {
 public:
  static base::Result<CertAuthority> New(const std::string& commonName);
  // An existing CA from its certificate and key (PEM).
  static base::Result<CertAuthority> FromPEM(const std::string& certPEM, const std::string& keyPEM);
  CertAuthority(CertAuthority&&) noexcept;
  CertAuthority& operator=(CertAuthority&&) noexcept;
  ~CertAuthority();

  const std::string& CertPEM() const { return ca_.certPEM; }
  const std::string& KeyPEM() const { return ca_.keyPEM; }

  // A server certificate for these names; an entry that parses as an IP
  // address becomes an IP subject-alternative name, any other a DNS name.
  base::Result<CertKeyPEM> IssueServer(const std::vector<std::string>& hosts,
                                       base::Duration validity = std::chrono::hours(24)) const;
  base::Result<CertKeyPEM> IssueClient(const std::string& commonName,
                                       base::Duration validity = std::chrono::hours(24)) const;
  // A client certificate as a coordination reply carries it, with the CA
  // and the expiry.
  base::Result<protocol::ClientCertBundle> IssueClientBundle(const std::string& commonName,
                                                             base::Duration validity) const;

 private:
  struct Impl;
  // A leaf certificate and key with these extensions besides the common
  // ones (not a CA, digital signature, issuer key identifier).
  base::Result<CertKeyPEM> issue(const std::string& commonName, base::Duration validity,
                                 std::vector<std::pair<int, std::string>> exts) const;
  explicit CertAuthority(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  CertKeyPEM ca_;
};

}  // namespace kavri::devserver
