/*
 * Runs a CookieChecker and a CookieGenerator against each other under a fake clock, both set up
 * with one responder key. Messages are stamped by the generator, checked by the checker, and
 * cookie replies carried back by hand, so each test can alter a message, a source address or the
 * time in between.
 */
#include "internal/wireguard/cookie.h"

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/wireguard/messages.h"

namespace kavri::wireguard {
namespace {

using namespace std::chrono_literals;

class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    responder_pub_ = PublicFromPrivate(NewPrivateKey());
    checker_.Init(responder_pub_);
    generator_.Init(responder_pub_);
  }
  // Different fill bytes give different messages; AddMacs overwrites the fill in the last 32
  // bytes.
  std::vector<uint8_t> Initiation(uint8_t fill) {
    std::vector<uint8_t> m(kInitiationSize, fill);
    m[0] = kMessageInitiation;
    m[1] = m[2] = m[3] = 0;
    generator_.AddMacs(m, clock_.Now());
    return m;
  }

  base::FakeClock clock_;
  Key responder_pub_{};
  CookieChecker checker_;
  CookieGenerator generator_;
  std::vector<uint8_t> source_ = {198, 18, 0, 1, 0x6C, 0xCA};
};

TEST_F(CookieTest, Mac1BindsMessageAndResponderKey) {
  auto m = Initiation(5);
  EXPECT_TRUE(checker_.CheckMac1(m));
  auto tampered = m;
  tampered[40] ^= 1;
  EXPECT_FALSE(checker_.CheckMac1(tampered));
  CookieChecker other;
  other.Init(PublicFromPrivate(NewPrivateKey()));
  EXPECT_FALSE(other.CheckMac1(m));
  // Without a cookie MAC2 is zeros, which never checks.
  EXPECT_TRUE(IsZero(std::span(m).subspan(kInitMac2, kMacLen)));
  // No reply has been made yet, so the checker has no secret and refuses before comparing
  // anything.
  EXPECT_FALSE(checker_.CheckMac2(m, source_, clock_.Now()));
}

TEST_F(CookieTest, CookieReplyRoundTrip) {
  auto first = Initiation(5);
  uint8_t reply[kCookieReplySize];
  checker_.CreateReply(first, 0x11223344, source_, clock_.Now(), reply);
  EXPECT_EQ(reply[0], kMessageCookieReply);
  EXPECT_EQ(LoadLe32(reply + kCookieReceiver), 0x11223344u);
  ASSERT_TRUE(generator_.ConsumeReply(std::span(reply, sizeof reply), clock_.Now()));
  // A reply answers one message: the same reply again is refused.
  EXPECT_FALSE(generator_.ConsumeReply(std::span(reply, sizeof reply), clock_.Now()));

  clock_.Advance(30s);
  auto second = Initiation(6);
  EXPECT_TRUE(checker_.CheckMac1(second));
  EXPECT_TRUE(checker_.CheckMac2(second, source_, clock_.Now()));
  std::vector<uint8_t> elsewhere = {198, 18, 0, 9, 0x6C, 0xCA};
  EXPECT_FALSE(checker_.CheckMac2(second, elsewhere, clock_.Now()));

  // Cookies live two minutes on both sides.
  clock_.Advance(91s);
  // 121 seconds have now passed since the reply, one more than both sides allow.
  auto late = Initiation(7);
  EXPECT_TRUE(IsZero(std::span(late).subspan(kInitMac2, kMacLen)));
  EXPECT_FALSE(checker_.CheckMac2(second, source_, clock_.Now()));
}

TEST_F(CookieTest, ReplyToAnotherMessageIsRefused) {
  auto sent = Initiation(5);
  auto other = sent;
  other[kInitMac1] ^= 1;  // a message we never sent
  uint8_t reply[kCookieReplySize];
  checker_.CreateReply(other, 1, source_, clock_.Now(), reply);
  EXPECT_FALSE(generator_.ConsumeReply(std::span(reply, sizeof reply), clock_.Now()));
  // The refused reply left the generator waiting, so this one, made for the right message, can
  // fail only because of the flipped byte.
  checker_.CreateReply(sent, 1, source_, clock_.Now(), reply);
  reply[kCookieEncrypted] ^= 1;
  EXPECT_FALSE(generator_.ConsumeReply(std::span(reply, sizeof reply), clock_.Now()));
}

}  // namespace
}  // namespace kavri::wireguard
