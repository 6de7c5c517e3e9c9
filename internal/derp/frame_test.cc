/*
 * Checks the frame codec and the client's side of registration against literal bytes, without a
 * socket. Encoders write into a recordWriter, which shows both the bytes and how they were split
 * into writes; the joined bytes then feed a bytesReader, from which DecodeFrame or registerClient
 * reads. For registration the relay's answers are encoded up front as a script, so the client gets
 * them in order whatever it sends, and meets the end of the stream when the script runs out.
 */
#include "internal/derp/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "internal/base/encoding.h"
#include "internal/wireguard/crypto.h"

namespace kavri::derp {
namespace {

// A stream over fixed bytes that counts how much was read.
class bytesReader : public Reader {
 public:
  explicit bytesReader(std::vector<uint8_t> b) : b_(std::move(b)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // A request past the end gets what is left, then 0 with no error, so the decoder has to take a
    // zero-length read as the end of the stream. The subtraction cannot wrap because pos_ never
    // passes the size.
    size_t n = std::min(buf.size(), b_.size() - pos_);
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(buf.data(), b_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Public so that a test can see how far the decoder has read.
  size_t pos_ = 0;

 private:
  std::vector<uint8_t> b_;
};

// Records every write separately.
class recordWriter : public Writer {
 public:
  base::Status Write(std::span<const uint8_t> d) override {
    // The bytes are copied because the span need not outlive the call.
    writes.emplace_back(d.begin(), d.end());
    return base::Ok();
  }
  std::vector<uint8_t> all() const {
    std::vector<uint8_t> out;
    for (auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  // One element per Write call, so the size counts calls and an index picks a header or a payload.
  std::vector<std::vector<uint8_t>> writes;
};

// A bad literal marks the test as failed but still yields an empty vector, so the caller never
// dereferences a missing result.
std::vector<uint8_t> hexBytes(std::string_view hex) {
  auto b = base::HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b ? std::vector<uint8_t>(b->begin(), b->end()) : std::vector<uint8_t>{};
}

Key filled(uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

TEST(FrameTest, GoldenFramesPerType) {
  struct Case {
    uint8_t type;
    std::vector<uint8_t> payload;
    std::string hex;
  };
  // In the hex, the four bytes de12fe34 are followed by the type and a big-endian 16-bit length:
  // 02 0002 7231 is type 2 with the two bytes of "r1".
  const std::vector<Case> cases = {
      {kFrameKeepalive, {}, "de12fe34050000"},
      {kFrameRegisterAck, {'r', '1'}, "de12fe340200027231"},
      {kFrameClose, {}, "de12fe34070000"},
      {kFrameEcho, {0, 0, 0, 0, 0, 0, 0, 1}, "de12fe340a00080000000000000001"},
      {kFrameEchoReply, {}, "de12fe340b0000"},
      {kFrameEchoBusy, {}, "de12fe340c0000"},
      {kFrameKeepaliveAnswer, {}, "de12fe34060000"},
  };
  for (const auto& c : cases) {
    recordWriter w;
    ASSERT_TRUE(EncodeFrame(w, c.type, c.payload));
    EXPECT_EQ(base::HexEncode(w.all()), c.hex) << int(c.type);
    // An empty payload must not cause a second, zero-length write.
    EXPECT_EQ(w.writes.size(), c.payload.empty() ? 1u : 2u) << "header and payload in separate writes";
    bytesReader r(w.all());
    auto f = DecodeFrame(r);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->payload, c.payload);
  }
  // The empty frame is exactly the header.
  recordWriter w;
  ASSERT_TRUE(EncodeFrame(w, kFrameKeepalive, {}));
  EXPECT_EQ(w.all().size(), 7u);

  // REGISTER carries the key and the proof flag.
  recordWriter reg;
  ASSERT_TRUE(EncodeRegisterPoP(reg, filled(0xab)));
  auto all = reg.all();
  // The payload is 32 key bytes and one flag byte, 33 in all, which the length field below shows
  // as 0021.
  ASSERT_EQ(all.size(), 7u + 33u);
  EXPECT_EQ(base::HexEncode(std::span(all).first(7)), "de12fe34010021");
  EXPECT_EQ(all[7], 0xab);
  EXPECT_EQ(all.back(), 0x01);

  // SEND: destination key, then the packet.
  recordWriter send;
  std::vector<uint8_t> pkt = {1, 2, 3};
  ASSERT_TRUE(EncodeSend(send, filled(0x07), pkt));
  all = send.all();
  // The length 0x0023 is 35: 32 bytes of destination key plus the 3 packet bytes.
  EXPECT_EQ(base::HexEncode(std::span(all).first(7)), "de12fe34030023");
  EXPECT_EQ(all[7], 0x07);
  EXPECT_EQ(base::HexEncode(std::span(all).last(3)), "010203");
}

TEST(FrameTest, PayloadLimits) {
  recordWriter w;
  std::vector<uint8_t> max(65535, 0x11);
  ASSERT_TRUE(EncodeFrame(w, kFrameRecv, max));
  // The length field starts at offset 5 of the header, and ffff is the largest value it can hold.
  EXPECT_EQ(base::HexEncode(std::span(w.writes[0]).subspan(5)), "ffff");

  recordWriter none;
  // 65536 would become 0 in the 16-bit length, so it has to be refused before the header goes out;
  // otherwise the reader would take payload bytes for the next header.
  std::vector<uint8_t> over(65536);
  auto st = EncodeFrame(none, kFrameRecv, over);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "derp: payload too large (65536 > 65535)");
  EXPECT_TRUE(none.writes.empty());

  recordWriter send;
  // 65503 is 65535 less the 32-byte key, so this packet fills the payload exactly.
  std::vector<uint8_t> pkt(65503);
  ASSERT_TRUE(EncodeSend(send, filled(1), pkt));
  EXPECT_EQ(base::HexEncode(std::span(send.writes[0]).subspan(5)), "ffff");

  recordWriter refused;
  pkt.push_back(0);
  // With one more byte the payload would be 65504 + 32 = 65536. The error gives the packet's size,
  // without the key.
  auto st2 = EncodeSend(refused, filled(1), pkt);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().text(), "derp: payload too large for SEND (65504)");
  EXPECT_TRUE(refused.writes.empty());
}

// A batch of SENDs is the same bytes as one EncodeSend per packet, handed
// to the stream in a single write, and decodes back in order.
TEST(FrameTest, SendBatchIsOneWriteOfTheSameFrames) {
  std::vector<std::vector<uint8_t>> pkts;
  // Lengths run from 0 to 1443 (39 * 37), and each packet has its own fill byte, so a swapped
  // packet or a wrong offset shows up.
  for (size_t i = 0; i < 40; i++) pkts.emplace_back(i * 37 % 1500, static_cast<uint8_t>(i));
  pkts.emplace_back();                      // an empty packet is still a frame
  pkts.emplace_back(kMaxSendPacket, 0x7e);  // the largest one allowed
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());

  recordWriter batch, single;
  // Shared by both batch calls, so the second starts with whatever the first left in it.
  std::vector<uint8_t> scratch;
  ASSERT_TRUE(EncodeSends(batch, filled(3), views, scratch));
  ASSERT_EQ(batch.writes.size(), 1u);
  for (const auto& p : pkts) ASSERT_TRUE(EncodeSend(single, filled(3), p));
  EXPECT_EQ(batch.all(), single.all());

  bytesReader r(batch.all());
  for (const auto& p : pkts) {
    auto f = DecodeFrame(r);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, kFrameSend);
    // The frame's payload is the 32-byte key and then the packet, hence the offset of 32 in both
    // checks.
    ASSERT_EQ(f->payload.size(), 32 + p.size());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), f->payload.begin() + 32));
  }
  // One more read must fail, which shows that no bytes follow the last frame.
  EXPECT_FALSE(DecodeFrame(r));

  // One packet over the limit: nothing of the batch is written.
  pkts.insert(pkts.begin() + 1, std::vector<uint8_t>(kMaxSendPacket + 1));
  // The views are built again because the old list lacks the inserted packet. It sits second,
  // behind a valid one, so an encoder that checked sizes while writing would already have sent
  // something.
  std::vector<std::span<const uint8_t>> bad(pkts.begin(), pkts.end());
  recordWriter refused;
  auto st = EncodeSends(refused, filled(3), bad, scratch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "derp: payload too large for SEND (65504)");
  EXPECT_TRUE(refused.writes.empty());
}

TEST(FrameTest, DecodeErrors) {
  // Bad magic fails after the header alone: no payload is read.
  bytesReader bad(
      hexBytes("df12fe3403000a"
               "00112233445566778899"));
  // The first byte differs from the magic by one bit. The header announces 0x000a = 10 payload
  // bytes and all ten are there, so it is the magic check that must stop the read at 7.
  auto f = DecodeFrame(bad);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), errBadMagic));
  EXPECT_EQ(f.error().text(), "derp: bad magic");
  EXPECT_EQ(bad.pos_, 7u);

  struct Case {
    std::string name;
    std::string hex;
    base::Error want;
  };
  // A stream that ends between frames gives plain EOF. An end inside a frame is unexpected, even
  // straight after a complete header, when 4 payload bytes are still owed.
  const std::vector<Case> cases = {
      {"empty stream", "", base::kErrEOF},
      {"short header", "de12fe", base::kErrUnexpectedEOF},
      {"end inside payload", "de12fe34040004aabb", base::kErrUnexpectedEOF},
      {"end before payload", "de12fe34040004", base::kErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    bytesReader r(hexBytes(c.hex));
    auto g = DecodeFrame(r);
    ASSERT_FALSE(g) << c.name;
    EXPECT_TRUE(base::Is(g.error(), c.want)) << c.name << ": " << g.error().text();
  }
}

// Pins the proof tag to fixed values. X25519 gives the same shared secret from either side's
// private key and the other's public key, so the tag may not depend on whose public value stands
// in RelayPub, or the relay could not check it.
TEST(FrameTest, ProofVector) {
  const Key clientPriv = filled(0x11);
  const Key relayPriv = filled(0x22);
  RegisterChallenge ch;
  ch.RelayPub = wireguard::PublicFromPrivate(relayPriv);
  // Checked before the tag, so that a wrong key derivation is not mistaken for a wrong signature.
  EXPECT_EQ(base::HexEncode(ch.RelayPub), "0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20");
  // The nonce bytes run from 0x40 to 0x5f, all different, so a reordering would change the tag.
  for (int i = 0; i < 32; i++) ch.Nonce[i] = static_cast<uint8_t>(0x40 + i);
  auto tag = SignPoP(clientPriv, ch);
  ASSERT_TRUE(tag) << tag.error().text();
  EXPECT_EQ(base::HexEncode(*tag), "34ba5ec93cb10894295747f8a8757decfaaf1d2baf9af7fd6f7ca10e815738a3");

  // The relay reaches the same tag from its own private value and the
  // client's public key.
  auto relaySide = SignPoP(relayPriv, {.RelayPub = wireguard::PublicFromPrivate(clientPriv), .Nonce = ch.Nonce});
  ASSERT_TRUE(relaySide);
  EXPECT_EQ(*relaySide, *tag);

  // Deterministic; one flipped bit of the nonce or of the relay value
  // changes the tag.
  EXPECT_EQ(*SignPoP(clientPriv, ch), *tag);
  auto nonceFlip = ch;
  nonceFlip.Nonce[5] ^= 0x01;
  EXPECT_NE(*SignPoP(clientPriv, nonceFlip), *tag);
  auto pubFlip = ch;
  pubFlip.RelayPub[9] ^= 0x01;
  auto t2 = SignPoP(clientPriv, pubFlip);
  // The altered value must still be accepted: the test is about a different tag, not a refusal.
  ASSERT_TRUE(t2);
  EXPECT_NE(*t2, *tag);

  // A low-order relay value is refused.
  auto zero = SignPoP(clientPriv, RegisterChallenge{});
  ASSERT_FALSE(zero);
  // Just the prefix is fixed, which leaves the wording of the cause open.
  EXPECT_THAT(zero.error().text(), testing::StartsWith("derp: pop x25519: "));
}

// The client's side of registration against scripted relay bytes.
struct registerRun {
  base::Result<std::string> result;
  // Filled after a failure too, so tests can check that the client stopped sending.
  std::vector<std::vector<uint8_t>> writes;
};

// Each relay frame is a type byte followed by its payload and must not be empty, since f[0] is
// read unchecked. An empty list plays a relay that closes without answering, and an empty expect
// accepts whatever region is reported.
registerRun runRegister(const std::vector<std::vector<uint8_t>>& relayFrames, std::string_view expect) {
  recordWriter script;
  for (const auto& f : relayFrames) {
    EXPECT_TRUE(EncodeFrame(script, f[0], std::span(f).subspan(1)));
  }
  bytesReader r(script.all());
  recordWriter w;
  registerRun out{registerClient(r, w, filled(0x33), filled(0x11), expect, "127.0.0.1:7"), {}};
  // Copied once registerClient has returned; the braces above leave the list empty until then.
  out.writes = w.writes;
  return out;
}

// Builds the form runRegister takes apart again, type first and then payload. It is not the wire
// format: magic and length are added by EncodeFrame.
std::vector<uint8_t> frameOf(uint8_t type, std::string_view payload) {
  std::vector<uint8_t> f{type};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(FrameTest, RegistrationExchange) {
  // A relay that acknowledges at once registers the client without a proof.
  auto direct = runRegister({frameOf(kFrameRegisterAck, "r1")}, "r1");
  ASSERT_TRUE(direct.result) << direct.result.error().text();
  EXPECT_EQ(direct.writes.size(), 2u);  // REGISTER header and payload only

  // Challenge: the proof follows, then the acknowledgement.
  std::string challenge(64, '\x09');
  // The acknowledgement names no region, which passes although "r1" is expected.
  auto pop = runRegister({frameOf(kFrameRegisterChallenge, challenge), frameOf(kFrameRegisterAck, "")}, "r1");
  ASSERT_TRUE(pop.result) << pop.result.error().text();
  // Writes 0 and 1 are the REGISTER header and payload, 2 and 3 those of the proof. Offset 4 of a
  // header is its type, and the tag is 32 bytes.
  ASSERT_EQ(pop.writes.size(), 4u);
  EXPECT_EQ(pop.writes[2][4], kFrameRegisterProof);
  EXPECT_EQ(pop.writes[3].size(), 32u);

  // One byte either side of 64: neither a short nor a long challenge is tolerated. The two writes
  // counted are REGISTER's own.
  for (int len : {63, 65}) {
    auto bad = runRegister({frameOf(kFrameRegisterChallenge, std::string(len, '\x09'))}, "");
    ASSERT_FALSE(bad.result);
    EXPECT_EQ(bad.result.error().text(), fmt::format("derp challenge: derp: challenge payload len {}, want 64", len));
    EXPECT_EQ(bad.writes.size(), 2u) << "no proof sent";
  }

  auto other = runRegister({frameOf(kFrameRecv, "x")}, "");
  ASSERT_FALSE(other.result);
  EXPECT_EQ(other.result.error().text(), "derp: expected REGISTER_ACK, got type 4");

  // A single challenge is answered. After the proof the client accepts nothing but an
  // acknowledgement, so a relay cannot keep it signing.
  auto twice =
      runRegister({frameOf(kFrameRegisterChallenge, challenge), frameOf(kFrameRegisterChallenge, challenge)}, "");
  ASSERT_FALSE(twice.result);
  EXPECT_EQ(twice.result.error().text(), "derp: expected REGISTER_ACK, got type 8");

  auto silent = runRegister({}, "");
  ASSERT_FALSE(silent.result);
  EXPECT_EQ(silent.result.error().text(), "derp ack: EOF");

  // The stream ends as in the case before, but the text tells that the proof had already been
  // sent.
  auto noAck = runRegister({frameOf(kFrameRegisterChallenge, challenge)}, "");
  ASSERT_FALSE(noAck.result);
  EXPECT_EQ(noAck.result.error().text(), "derp ack after proof: EOF");
}

TEST(FrameTest, RegionCheck) {
  struct Case {
    std::string expect, reported;
    bool ok;
  };
  // The check fails when both sides name a region and the names differ; an empty name on either
  // side passes.
  const std::vector<Case> cases = {
      {"2", "2", true},
      {"2", "", true},
      {"", "3", true},
      {"2", "3", false},
  };
  for (const auto& c : cases) {
    auto r = runRegister({frameOf(kFrameRegisterAck, c.reported)}, c.expect);
    EXPECT_EQ(r.result.has_value(), c.ok) << c.expect << "/" << c.reported;
  }
  auto mismatch = runRegister({frameOf(kFrameRegisterAck, "3")}, "2");
  ASSERT_FALSE(mismatch.result);
  EXPECT_TRUE(base::Is(mismatch.result.error(), ErrRelayRegionMismatch));
  EXPECT_EQ(mismatch.result.error().text(),
            R"(derp: relay region mismatch: dialed 127.0.0.1:7 expecting region "2" but relay reports "3")");

  // 100 bytes are shown as 64 and the mark; a cut inside a character moves
  // back to its start.
  auto longID = runRegister({frameOf(kFrameRegisterAck, std::string(100, 'x'))}, "2");
  ASSERT_FALSE(longID.result);
  // The closing quote after the mark shows that the shortened text is what gets quoted.
  EXPECT_THAT(longID.result.error().text(), testing::EndsWith("\"" + std::string(64, 'x') + "…(truncated)\""));
  // The character takes three bytes in UTF-8, so a cut at 64 would keep its first byte alone; the
  // cut moves back to 63.
  EXPECT_EQ(cutRegionText(std::string(63, 'a') + "区区"), std::string(63, 'a') + "…(truncated)");
  // Exactly 64 bytes still fit, so no mark is added.
  EXPECT_EQ(cutRegionText(std::string(64, 'a')), std::string(64, 'a'));
}

}  // namespace
}  // namespace kavri::derp
