// The four message types on the wire, their sizes and field offsets, and a
// bounds-checked classifier for received datagrams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kavri::wireguard {

inline constexpr uint8_t kMessageInitiation = 1;
inline constexpr uint8_t kMessageResponse = 2;
inline constexpr uint8_t kMessageCookieReply = 3;
inline constexpr uint8_t kMessageTransport = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + 16;  // empty payload + tag
inline constexpr size_t kMaxHandshakeSize = kInitiationSize;

// Offsets inside an initiation.
inline constexpr size_t kInitSender = 4;
inline constexpr size_t kInitEphemeral = 8;
inline constexpr size_t kInitStatic = 40;     // 32 + 16 tag
inline constexpr size_t kInitTimestamp = 88;  // 12 + 16 tag
inline constexpr size_t kInitMac1 = 116;
inline constexpr size_t kInitMac2 = 132;
// Offsets inside a response.
inline constexpr size_t kRespSender = 4;
inline constexpr size_t kRespReceiver = 8;
inline constexpr size_t kRespEphemeral = 12;
inline constexpr size_t kRespEmpty = 44;  // 0 + 16 tag
inline constexpr size_t kRespMac1 = 60;
inline constexpr size_t kRespMac2 = 76;
// Offsets inside a cookie reply.
inline constexpr size_t kCookieReceiver = 4;
inline constexpr size_t kCookieNonce = 8;
inline constexpr size_t kCookieEncrypted = 32;  // 16 + 16 tag
// Offsets inside a transport message.
inline constexpr size_t kDataReceiver = 4;
inline constexpr size_t kDataCounter = 8;

// Protocol constants.
using std::chrono::milliseconds;
using std::chrono::seconds;
inline constexpr uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);
inline constexpr seconds kRekeyAfterTime{120};
inline constexpr seconds kRekeyAttemptTime{90};
inline constexpr seconds kRekeyTimeout{5};
inline constexpr int kMaxTimerHandshakes = 90 / 5;
inline constexpr milliseconds kRekeyTimeoutJitterMax{334};
inline constexpr seconds kRejectAfterTime{180};
inline constexpr seconds kKeepaliveTimeout{10};
inline constexpr seconds kCookieRefreshTime{120};
inline constexpr milliseconds kHandshakeInitiationRate{50};
inline constexpr size_t kPaddingMultiple = 16;
// Encrypted message overhead beyond the plaintext: header and tag.
inline constexpr size_t kMessageOverhead = kTransportHeaderSize + 16;

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadLe64(const uint8_t* p) { return uint64_t(LoadLe32(p)) | uint64_t(LoadLe32(p + 4)) << 32; }
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, static_cast<uint32_t>(v));
  StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// What a received datagram is, judged by its first four bytes and its size
// alone. Anything else is dropped before any work is done on it.
enum class MessageKind { kInvalid, kInitiation, kResponse, kCookieReply, kTransport };
MessageKind ClassifyMessage(std::span<const uint8_t> packet);

// The source address of an inner IP packet, and its length from the IP
// header; false when the packet is not a well-formed IPv4 or IPv6 header.
struct InnerPacket {
  uint8_t family = 0;
  const uint8_t* src = nullptr;
  const uint8_t* dst = nullptr;
  size_t length = 0;  // the IP header's own total length
};
bool ParseInnerPacket(std::span<const uint8_t> packet, InnerPacket* out);

// Whether two addresses of parsed packets (family 4 or 6, as in
// InnerPacket) are one; false when either is missing.
inline bool SameAddress(uint8_t family_a, const uint8_t* a, uint8_t family_b, const uint8_t* b) {
  return a != nullptr && b != nullptr && family_a == family_b && memcmp(a, b, family_a == 4 ? 4 : 16) == 0;
}

}  // namespace kavri::wireguard
