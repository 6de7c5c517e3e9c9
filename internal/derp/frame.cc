/*
 * Turns frames into bytes and back, and runs the client's side of registration on top of that.
 * Outgoing messages pass through EncodeFrame, except batches of SENDs, which are laid out by hand
 * in a caller's buffer; incoming ones come from DecodeFrame, which relies on ReadFull to gather
 * short reads. Registration strings these together in a fixed order, deriving its proof with
 * X25519, HKDF and HMAC in between. The functions keep no state between calls, so the position in
 * the stream is all that ties one call to the next.
 */
#include "internal/derp/frame.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

#include "internal/base/quote.h"
#include "internal/wireguard/crypto.h"

namespace kavri::derp {

const base::Error ErrRelayRegionMismatch = base::Error::Sentinel("derp: relay region mismatch");
const base::Error errBadMagic = base::Error::Sentinel("derp: bad magic");
const base::Error errClientNotConnected = base::Error::Sentinel("derp: client not connected");

// Loops because one Read may return fewer bytes than asked for. An empty buf succeeds without
// touching the stream. After an error, bytes already taken are not put back, so the stream cannot
// be resumed at a frame boundary.
base::Status ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(got == 0 ? base::kErrEOF : base::kErrUnexpectedEOF);
    got += *n;
  }
  return base::Ok();
}

base::Status EncodeFrame(Writer& w, uint8_t type, std::span<const uint8_t> payload) {
  // The length field has 16 bits; a larger size would be cut silently by the casts below and put
  // the receiver out of step.
  if (payload.size() > kMaxPayload)
    return base::Failf("derp: payload too large ({} > {})", payload.size(), kMaxPayload);
  // The length goes high byte first: a payload of 300 bytes gives 0x01, 0x2C.
  std::array<uint8_t, kHeaderLen> hdr{kMagic[0],
                                      kMagic[1],
                                      kMagic[2],
                                      kMagic[3],
                                      type,
                                      static_cast<uint8_t>(payload.size() >> 8),
                                      static_cast<uint8_t>(payload.size())};
  return w.WriteFrame(hdr, payload);
}

base::Result<Frame> DecodeFrame(Reader& r) {
  std::array<uint8_t, kHeaderLen> hdr{};
  if (auto st = ReadFull(r, hdr); !st) return base::Fail(st.error());
  // Checked before the length is used, so a stream out of step does not lead to waiting for a
  // payload of arbitrary size. The seven header bytes are consumed by then.
  if (std::memcmp(hdr.data(), kMagic.data(), kMagic.size()) != 0) return base::Fail(errBadMagic);
  Frame f;
  f.type = hdr[4];
  // Bytes 0x01, 0x02 give 258. Two bytes cannot exceed 65535, which bounds the allocation below.
  const size_t len = (size_t{hdr[5]} << 8) | hdr[6];
  if (len == 0) return f;
  f.payload.resize(len);
  if (auto st = ReadFull(r, f.payload); !st) {
    // The header promised a payload: an end here is always inside a frame.
    if (base::Is(st.error(), base::kErrEOF)) return base::Fail(base::kErrUnexpectedEOF);
    return base::Fail(st.error());
  }
  return f;
}

base::Status EncodeRegisterPoP(Writer& w, const Key& ownPublic) {
  std::array<uint8_t, 33> p{};
  std::memcpy(p.data(), ownPublic.data(), 32);
  p[32] = 0x01;
  return EncodeFrame(w, kFrameRegister, p);
}

base::Status EncodeSend(Writer& w, const Key& dst, std::span<const uint8_t> packet) {
  if (packet.size() > kMaxSendPacket) return base::Failf("derp: payload too large for SEND ({})", packet.size());
  std::vector<uint8_t> buf(32 + packet.size());
  std::memcpy(buf.data(), dst.data(), 32);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!packet.empty()) std::memcpy(buf.data() + 32, packet.data(), packet.size());
  return EncodeFrame(w, kFrameSend, buf);
}

// The packets must not point into scratch: the resize may move its storage, and the copies
// overwrite it. A caller that passes the same vector again reuses its capacity.
base::Status EncodeSends(Writer& w, const Key& dst, std::span<const std::span<const uint8_t>> packets,
                         std::vector<uint8_t>& scratch) {
  // The first pass checks and sums all sizes, so the second can write through a raw pointer
  // without bounds checks. Packets of 100 and 0 bytes need 139 + 39 = 178 bytes.
  size_t total = 0;
  for (const auto& p : packets) {
    if (p.size() > kMaxSendPacket) return base::Failf("derp: payload too large for SEND ({})", p.size());
    total += kHeaderLen + 32 + p.size();
  }
  scratch.resize(total);
  uint8_t* out = scratch.data();
  for (const auto& p : packets) {
    const size_t len = 32 + p.size();
    std::memcpy(out, kMagic.data(), kMagic.size());
    out[4] = kFrameSend;
    out[5] = static_cast<uint8_t>(len >> 8);
    out[6] = static_cast<uint8_t>(len);
    std::memcpy(out + kHeaderLen, dst.data(), 32);
    if (!p.empty()) std::memcpy(out + kHeaderLen + 32, p.data(), p.size());
    out += kHeaderLen + len;
  }
  // Zero only for an empty batch; an empty packet still makes a 39-byte frame.
  if (total == 0) return base::Ok();
  return w.Write(scratch);
}

base::Result<RegisterChallenge> DecodeRegisterChallenge(std::span<const uint8_t> payload) {
  if (payload.size() != kChallengeLen) {
    return base::Failf("derp: challenge payload len {}, want {}", payload.size(), kChallengeLen);
  }
  RegisterChallenge ch;
  std::memcpy(ch.RelayPub.data(), payload.data(), 32);
  std::memcpy(ch.Nonce.data(), payload.data() + 32, 32);
  return ch;
}

namespace {

// Deleters for the OpenSSL handles, so that every early return below frees them.
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// HKDF (RFC 5869) over BLAKE2s-256: 32 bytes of output.
base::Result<Key> hkdfBlake2s(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return base::Failf("hkdf unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::Failf("hkdf context");
  // A writable array because the OSSL_PARAM constructor takes a non-const pointer; the size 0
  // there makes it use the string's own length.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  Key out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return base::Failf("short output (want {} bytes)", out.size());
  }
  return out;
}

}  // namespace

base::Result<Key> popTag(std::span<const uint8_t> shared, const Key& nonce) {
  auto key = hkdfBlake2s(shared, nonce, kPopLabel);
  if (!key) return base::Fail(base::Wrap(key.error(), "derp: hkdf"));
  Key tag = wireguard::HmacBlake2s(*key, nonce);
  // The derived key is wiped once the tag exists; wiping `shared` is left to the caller.
  OPENSSL_cleanse(key->data(), key->size());
  return tag;
}

base::Result<Key> SignPoP(const Key& ownPrivate, const RegisterChallenge& ch) {
  Key shared{};
  // A low-order relay value yields the same all-zero secret for every private key, so a tag made
  // from it would prove nothing.
  if (!wireguard::X25519(ownPrivate, ch.RelayPub, &shared)) {
    return base::Fail(
        base::Wrap(base::Error::New("low-order relay value (all-zero shared secret)"), "derp: pop x25519"));
  }
  auto tag = popTag(shared, ch.Nonce);
  // Runs whether or not popTag succeeded, since its result is already held in tag.
  OPENSSL_cleanse(shared.data(), shared.size());
  return tag;
}

std::string cutRegionText(std::string_view reported) {
  constexpr size_t kMax = 64;
  if (reported.size() <= kMax) return std::string(reported);
  // Steps back while the first byte to be dropped is a UTF-8 continuation byte. With a three-byte
  // character at offsets 63 to 65, cut goes from 64 to 63 and the whole character is dropped. The
  // index is valid because the text is longer than 64 bytes here.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<uint8_t>(reported[cut]) & 0xC0) == 0x80) --cut;
  return std::string(reported.substr(0, cut)) + "…(truncated)";
}

base::Result<std::string> registerClient(Reader& r, Writer& w, const Key& ownPublic, const Key& ownPrivate,
                                         std::string_view expectRegion, std::string_view dialed) {
  if (auto st = EncodeRegisterPoP(w, ownPublic); !st) return base::Fail(base::Wrap(st.error(), "derp register"));
  auto f = DecodeFrame(r);
  if (!f) return base::Fail(base::Wrap(f.error(), "derp ack"));
  // The challenge is optional: a relay may acknowledge at once. Only one is answered, so a second
  // challenge after the proof fails the type check below.
  if (f->type == kFrameRegisterChallenge) {
    auto ch = DecodeRegisterChallenge(f->payload);
    if (!ch) return base::Fail(base::Wrap(ch.error(), "derp challenge"));
    auto tag = SignPoP(ownPrivate, *ch);
    if (!tag) return base::Fail(base::Wrap(tag.error(), "derp pop sign"));
    if (auto st = EncodeFrame(w, kFrameRegisterProof, *tag); !st) {
      return base::Fail(base::Wrap(st.error(), "derp pop proof"));
    }
    f = DecodeFrame(r);
    if (!f) return base::Fail(base::Wrap(f.error(), "derp ack after proof"));
  }
  if (f->type != kFrameRegisterAck) return base::Failf("derp: expected REGISTER_ACK, got type {}", f->type);
  std::string reported(f->payload.begin(), f->payload.end());
  // The regions are compared only when both are non-empty, byte for byte and on the uncut text;
  // shortening applies to the error message alone.
  if (!expectRegion.empty() && !reported.empty() && reported != expectRegion) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: dialed {} expecting region {} but relay reports {}", ErrRelayRegionMismatch.text(), dialed,
                    base::Quote(expectRegion), base::Quote(cutRegionText(reported))),
        ErrRelayRegionMismatch));
  }
  return reported;
}

}  // namespace kavri::derp
