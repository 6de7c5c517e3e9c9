/*
 * Keeps a private key on disk as base64 text and turns it back into raw bytes. Load undoes what
 * Save writes: it trims the newline, decodes and checks the size. The zero key stands for "no key
 * yet": Load gives it for an absent file, and Save will not write it, so other read failures must
 * stay errors.
 */
#include "internal/keystore/keystore.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/text.h"

namespace kavri::keystore {

// A key file is one line of base64.
constexpr size_t kMaxKeyFileBytes = 64u << 10;

base::Result<crypto::PrivateKey> Load(const std::string& path) {
  auto data = base::ReadRegularFile(path, kMaxKeyFileBytes);
  if (!data) {
    if (base::IsNotExist(data.error())) return crypto::PrivateKey{};
    return base::Fail(base::Wrapf(data.error(), "keystore: read {}", path));
  }
  auto raw = base::Base64Decode(base::TrimSpace(*data));
  if (!raw) return base::Fail(base::Wrapf(raw.error(), "keystore: decode {}", path));
  // The copy below checks no bounds, so the decoded size must match the key's before it runs.
  if (raw->size() != crypto::kKeySize) {
    return base::Failf("keystore: {}: expected {} bytes, got {}", path, crypto::kKeySize, raw->size());
  }
  crypto::PrivateKey key;
  std::copy(raw->begin(), raw->end(), key.bytes.begin());
  return key;
}

base::Status Save(const std::string& path, const crypto::PrivateKey& key) {
  if (key.IsZero()) return base::Failf("keystore: refusing to save zero-value key");
  std::string dir = base::DirPath(path);
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Fail(base::Wrapf(st.error(), "keystore: mkdir {}", dir));
  }
  if (auto st = base::WriteFileAtomic(path, key.Base64() + "\n", 0600); !st) {
    return base::Fail(base::WrapSaveError(st.error(), "keystore"));
  }
  return base::Ok();
}

}  // namespace kavri::keystore
