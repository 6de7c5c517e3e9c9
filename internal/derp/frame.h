// The relay wire protocol: 7-byte framed messages in both directions over
// one byte stream, the registration exchange with its proof that the client
// holds the private key of the key it registers, and the proof itself.
// Shared by the relay client and the local relay server of the dev tools.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/wg/endpoint.h"

namespace kavri::derp {

using Key = wg::Key;

inline constexpr std::array<uint8_t, 4> kMagic = {0xDE, 0x12, 0xFE, 0x34};
inline constexpr size_t kHeaderLen = 7;
inline constexpr size_t kMaxPayload = 65535;
// A SEND carries the 32-byte destination key in front of the packet.
inline constexpr size_t kMaxSendPacket = kMaxPayload - 32;
inline constexpr size_t kChallengeLen = 64;

// Frame types.
inline constexpr uint8_t kFrameRegister = 1;           // client → relay: own key, 0x01
inline constexpr uint8_t kFrameRegisterAck = 2;        // relay → client: region id
inline constexpr uint8_t kFrameSend = 3;               // client → relay: dst key, packet
inline constexpr uint8_t kFrameRecv = 4;               // relay → client: src key, packet
inline constexpr uint8_t kFrameKeepalive = 5;          // client → relay
inline constexpr uint8_t kFrameKeepaliveAnswer = 6;    // relay → client; only counts as traffic
inline constexpr uint8_t kFrameClose = 7;              // relay → client: ends the connection
inline constexpr uint8_t kFrameRegisterChallenge = 8;  // relay → client: relay value, nonce
inline constexpr uint8_t kFrameRegisterProof = 9;      // client → relay: the proof tag
inline constexpr uint8_t kFrameEcho = 10;              // client → relay: 8-byte sequence number
inline constexpr uint8_t kFrameEchoReply = 11;         // relay → client
inline constexpr uint8_t kFrameEchoBusy = 12;          // relay → client: answered, but congested

// The HKDF info of the proof: the same 17 ASCII bytes in every client and
// every relay server.
inline constexpr std::string_view kPopLabel = "kavri-derp-pop-v1";
static_assert(kPopLabel.size() == 17);

// "derp: relay region mismatch": the relay answered as another region.
extern const base::Error ErrRelayRegionMismatch;
// "derp: bad magic": the stream is out of step.
extern const base::Error errBadMagic;
// "derp: client not connected".
extern const base::Error errClientNotConnected;

// The byte stream a frame is read from: Read returns how many bytes it put
// into buf (at least one), 0 at the end of the stream, or the stream's error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// The byte stream frames are written to: Write writes all of data or fails.
// WriteFrame writes a frame's header, then its payload; a stream may hand
// both to the system in one call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
  virtual base::Status WriteFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
    if (auto st = Write(header); !st) return st;
    if (payload.empty()) return base::Ok();
    return Write(payload);
  }
};

// Fills buf completely: kErrEOF when the stream ends before the first byte,
// kErrUnexpectedEOF when it ends after some.
base::Status ReadFull(Reader& r, std::span<uint8_t> buf);

struct Frame {
  uint8_t type = 0;
  std::vector<uint8_t> payload;  // empty when the length is 0
};

// Writes one frame: the header in one write, then the payload (if any) in a
// second. A payload over 65535 bytes writes nothing.
base::Status EncodeFrame(Writer& w, uint8_t type, std::span<const uint8_t> payload);
// Reads exactly one frame.
base::Result<Frame> DecodeFrame(Reader& r);
// The 33-byte REGISTER: own public key and the proof flag 0x01.
base::Status EncodeRegisterPoP(Writer& w, const Key& ownPublic);
// One SEND: destination key, then the packet (at most 65503 bytes).
base::Status EncodeSend(Writer& w, const Key& dst, std::span<const uint8_t> packet);
// One SEND per packet, all to dst, laid out back to back in `scratch` and
// handed to the stream in a single Write: a batch of packets costs one
// system call instead of one per packet, and the relay reads them in as
// few reads. A packet over the SEND limit fails the call before anything is
// written.
base::Status EncodeSends(Writer& w, const Key& dst, std::span<const std::span<const uint8_t>> packets,
                         std::vector<uint8_t>& scratch);

// The REGISTER_CHALLENGE payload.
struct RegisterChallenge {
  Key RelayPub{};
  Key Nonce{};
};
// The REGISTER_PROOF payload.
struct PoPResponse {
  Key Tag{};
};

base::Result<RegisterChallenge> DecodeRegisterChallenge(std::span<const uint8_t> payload);
// The proof tag: X25519 of the own private key and RelayPub, HKDF-BLAKE2s
// with the nonce as salt and the proof label as info, HMAC-BLAKE2s of the
// nonce under that key. A relay checks a proof with its own private value
// and the client's registered key in place of RelayPub (X25519 gives both
// sides one shared value).
base::Result<Key> SignPoP(const Key& ownPrivate, const RegisterChallenge& ch);
// The key derivation and MAC step of SignPoP.
base::Result<Key> popTag(std::span<const uint8_t> shared, const Key& nonce);

// The region text of a REGISTER_ACK as an error shows it: at most 64 bytes
// cut back to a UTF-8 character boundary, then "…(truncated)".
std::string cutRegionText(std::string_view reported);

// The client's side of registration on a fresh stream: REGISTER, the proof
// when the relay challenges, REGISTER_ACK and the region check. `dialed` is
// the address named in a mismatch error. Returns the acknowledged region
// text. The caller closes the stream on failure.
base::Result<std::string> registerClient(Reader& r, Writer& w, const Key& ownPublic, const Key& ownPrivate,
                                         std::string_view expectRegion, std::string_view dialed);

}  // namespace kavri::derp
