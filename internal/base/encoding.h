// Base64 and hex with Go's encodings and error texts:
// "illegal base64 data at input byte 40",
// "encoding/hex: invalid byte: U+0067 'g'",
// "encoding/hex: odd length hex string".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kavri::base {

using Bytes = std::vector<uint8_t>;

enum class Base64 {
  kStd,     // A-Z a-z 0-9 + /, padded with '='
  kURL,     // A-Z a-z 0-9 - _, padded
  kRawStd,  // standard alphabet, no padding
  kRawURL,  // URL-safe alphabet, no padding (JWT)
};

std::string Base64Encode(std::span<const uint8_t> data, Base64 enc = Base64::kStd);
std::string Base64Encode(std::string_view data, Base64 enc = Base64::kStd);
// Decodes like Go's non-strict decoders: '\r' and '\n' anywhere are
// skipped, unused trailing bits are ignored ("QR==" reads like "QQ=="),
// anything else out of place is "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text, Base64 enc = Base64::kStd);

// Lower-case hex.
std::string HexEncode(std::span<const uint8_t> data);
std::string HexEncode(std::string_view data);
// Accepts both cases.
Result<Bytes> HexDecode(std::string_view text);

}  // namespace kavri::base
