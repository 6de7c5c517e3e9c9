/*
 * Stores the client certificate, key and optional CA as separate files in one directory and reads
 * them back, either as PEM text or as a built key pair. Each file is replaced atomically, but the
 * set is not. A reader can therefore meet a new certificate beside an old key, which
 * LoadTLSCertificate handles by reading again when the pair does not build.
 */
#include "internal/certstore/certstore.h"

#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/path.h"

namespace kavri::certstore {
namespace {

// Held by Save for all its writes, so two saves cannot interleave their files. Load does not take
// it.
std::mutex save_mu;

base::Status WriteOne(const std::string& dir, std::string_view name, std::string_view data, mode_t mode) {
  base::WriteFileOptions opts;
  opts.mode = mode;
  opts.keep_owner = true;
  if (auto st = base::WriteFileAtomic(base::JoinPath({dir, name}), data, opts); !st) {
    return base::Fail(base::WrapSaveError(st.error(), "certstore", "->"));
  }
  return base::Ok();
}

// A certificate chain or key in PEM is a few kilobytes.
constexpr size_t kMaxCertFileBytes = 1u << 20;

// The file's text; empty with found false when it does not exist.
base::Status ReadOne(const std::string& dir, std::string_view name, std::string& out, bool& found) {
  auto data = base::ReadRegularFile(base::JoinPath({dir, name}), kMaxCertFileBytes);
  if (!data) {
    found = false;
    // A missing file counts as success, so callers must test found as well as the status; out is
    // then left unchanged.
    if (base::IsNotExist(data.error())) return base::Ok();
    return base::Fail(base::Wrapf(data.error(), "certstore: read {}", name));
  }
  found = true;
  out = std::move(*data);
  return base::Ok();
}

}  // namespace

base::Status Save(const std::string& dir, std::string_view cert_pem, std::string_view key_pem,
                  std::string_view ca_pem) {
  if (cert_pem.empty() || key_pem.empty()) {
    return base::Failf("certstore: refusing to save bundle with empty cert or key");
  }
  std::lock_guard lock(save_mu);
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Fail(base::Wrapf(st.error(), "certstore: mkdir {}", dir));
  }
  if (auto st = WriteOne(dir, kCertFile, cert_pem, 0644); !st) return st;
  if (auto st = WriteOne(dir, kKeyFile, key_pem, 0600); !st) return st;
  // With an empty ca_pem, a coord-ca.crt from an earlier save stays in place.
  if (!ca_pem.empty()) {
    if (auto st = WriteOne(dir, kCAFile, ca_pem, 0644); !st) return st;
  }
  return base::Ok();
}

base::Result<std::optional<Bundle>> Load(const std::string& dir) {
  Bundle b;
  bool found = false;
  if (auto st = ReadOne(dir, kCertFile, b.CertPEM, found); !st) return base::Fail(st.error());
  if (!found) return std::optional<Bundle>();
  if (auto st = ReadOne(dir, kKeyFile, b.KeyPEM, found); !st) return base::Fail(st.error());
  if (!found) return std::optional<Bundle>();
  // found is deliberately not tested after this read: without a CA file CAPEM stays empty and the
  // bundle still counts as present.
  if (auto st = ReadOne(dir, kCAFile, b.CAPEM, found); !st) return base::Fail(st.error());
  return std::optional<Bundle>(std::move(b));
}

base::Result<std::optional<LoadedKeyPair>> LoadTLSCertificate(const std::string& dir) {
  base::Error last;
  // Only a pair that fails to build reaches the second pass; read errors and an absent bundle
  // return at once.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto bundle = Load(dir);
    if (!bundle) return base::Fail(bundle.error());
    if (!bundle->has_value()) return std::optional<LoadedKeyPair>();
    auto pair = X509KeyPair((*bundle)->CertPEM, (*bundle)->KeyPEM);
    if (pair) return std::optional<LoadedKeyPair>(LoadedKeyPair{std::move(*pair), std::move(**bundle)});
    last = pair.error();
  }
  return base::Fail(base::Wrap(last, "certstore: parse keypair"));
}

}  // namespace kavri::certstore
