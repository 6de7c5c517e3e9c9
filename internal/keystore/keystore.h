// The tunnel private key file: the 44-character standard base64 text of
// the key and "\n", mode 0600, in a directory of mode 0700.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/crypto/key.h"

namespace kavri::keystore {

// The key in the file at path; the zero key (and no error) when the file
// does not exist. White space around the text is ignored. A file of the
// wrong length or with bad base64 is an error and is left as it is.
base::Result<crypto::PrivateKey> Load(const std::string& path);

// Writes the key file atomically, creating missing parent directories with
// mode 0700. The zero key is refused before anything is touched.
base::Status Save(const std::string& path, const crypto::PrivateKey& key);

}  // namespace kavri::keystore
