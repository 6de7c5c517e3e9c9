/*
 * Converts bytes to base64 or hex text and back. Base64 variants differ in two independent ways,
 * alphabet and padding, so one encoder and one decoder serve all of them by picking a table and a
 * padding flag at the start. Decoders return either the complete bytes or an error, never a
 * partial result. The string_view overloads of the encoders view the text as bytes and pass it on.
 */
#include "internal/base/encoding.h"

#include <array>

#include "internal/base/unicode.h"

namespace kavri::base {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64 enc) { return enc == Base64::kURL || enc == Base64::kRawURL; }
bool IsPadded(Base64 enc) { return enc == Base64::kStd || enc == Base64::kURL; }

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(std::string_view alphabet) {
  DecodeMap m{};
  // 0xFF marks bytes outside the alphabet; real symbols map to 0 through 63, so the two cannot
  // clash.
  for (auto& v : m) v = 0xFF;
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = MakeDecodeMap(kURLAlphabet);

Error CorruptInput(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data, Base64 enc) {
  const std::string_view a = IsURL(enc) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Four characters for each started group of three bytes; unpadded output may use less.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += a[v >> 18 & 0x3F];
    out += a[v >> 12 & 0x3F];
    out += a[v >> 6 & 0x3F];
    out += a[v & 0x3F];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  // Absent bytes count as zero bits. A single 0x41 gives the indexes 16 and 16, hence "QQ", and
  // "==" when padded.
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  out += a[v >> 18 & 0x3F];
  out += a[v >> 12 & 0x3F];
  if (rest == 2) {
    out += a[v >> 6 & 0x3F];
    if (IsPadded(enc)) out += '=';
  } else if (IsPadded(enc)) {
    out += "==";
  }
  return out;
}

std::string Base64Encode(std::string_view data, Base64 enc) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), enc);
}

Result<Bytes> Base64Decode(std::string_view src, Base64 enc) {
  const DecodeMap& map = IsURL(enc) ? kURLDecode : kStdDecode;
  const bool padded = IsPadded(enc);
  Bytes out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  // One quantum of up to four symbols at a time, as Go's decoder reads
  // them, so that error offsets match.
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    Error trailing;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // One symbol carries six bits and cannot form a byte, and padded variants need their '='.
        // The offset points at the start of the quantum: "QUJDRA" as kStd names byte 4.
        if (j == 1 || padded) return Fail(CorruptInput(si - j));
        dlen = j;
        break;
      }
      const char in = src[si++];
      const uint8_t v = map[static_cast<uint8_t>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // Newlines take no place in the quantum. At j = 0 the unsigned decrement wraps, and the
        // loop's ++j brings it back to 0.
        --j;
        continue;
      }
      if (!padded || in != '=') return Fail(CorruptInput(si - 1));
      // Padding: only after two or three symbols, and it ends the input.
      if (j == 0 || j == 1) return Fail(CorruptInput(si - 1));
      // Two symbols need a second '=', which newlines may precede; "QQ=" fails at offset 3, the
      // end of the input.
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Fail(CorruptInput(src.size()));
        if (src[si] != '=') return Fail(CorruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // Input left after the padding fails the whole decode: "QQ==A" names byte 4.
      if (si < src.size()) trailing = CorruptInput(si);
      dlen = j;
      break;
    }
    // Slots without a symbol are still zero, so the shifts work for short quanta as well; dlen
    // then decides how many bytes count, one for two symbols and two for three.
    const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    const uint8_t b0 = static_cast<uint8_t>(val >> 16), b1 = static_cast<uint8_t>(val >> 8),
                  b2 = static_cast<uint8_t>(val);
    if (dlen >= 2) out.push_back(b0);
    if (dlen >= 3) out.push_back(b1);
    if (dlen >= 4) out.push_back(b2);
    if (trailing) return Fail(trailing);
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's %#U of the byte as a rune: "U+0067 'g'", or "U+0000" when not
// printable.
Error InvalidHexByte(char c) {
  // Going through unsigned char keeps bytes from 0x80 up from turning negative where char is
  // signed.
  const Rune r = static_cast<unsigned char>(c);
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<uint32_t>(r));
  if (IsPrint(r)) {
    text += " '";
    AppendRune(text, r);
    text += "'";
  }
  return Error::New(std::move(text));
}

}  // namespace

Result<Bytes> HexDecode(std::string_view src) {
  Bytes out;
  out.reserve(src.size() / 2);
  // Points at the second digit of a pair, so an odd length leaves the last character at j - 1
  // after the loop. Empty input skips the loop and returns no bytes.
  size_t j = 1;
  for (; j < src.size(); j += 2) {
    const int a = HexValue(src[j - 1]);
    const int b = HexValue(src[j]);
    if (a < 0) return Fail(InvalidHexByte(src[j - 1]));
    if (b < 0) return Fail(InvalidHexByte(src[j]));
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  if (src.size() % 2 == 1) {
    // A bad last character is reported ahead of the odd length: "abg" names the g, "abc" the
    // length.
    if (HexValue(src[j - 1]) < 0) return Fail(InvalidHexByte(src[j - 1]));
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace kavri::base
