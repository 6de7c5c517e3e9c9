/*
 * Runs ParseAuthKey over a table of texts, most of them one small change away from a valid key.
 * Accepted keys must split at the right offsets, and rejected ones must give the one shared error.
 */
#include "internal/crypto/authkey.h"

#include <gtest/gtest.h>

#include <string>

namespace kavri::crypto {
namespace {

const std::string kID = "AbCdEf012345";                                     // 12
const std::string kSecret = "abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJ_01234";  // 43

TEST(AuthKeyTest, FormatTable) {
  // The cases cut or extend kSecret by one character, so their stated lengths hold only if this
  // one does.
  ASSERT_EQ(kSecret.size(), 43u);
  const std::string p(kAuthKeyPrefix);
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"valid", p + kID + "-" + kSecret, true},
      {"secret holds dashes", p + kID + "-" + std::string(21, '-') + "x" + std::string(21, '-'), true},
      {"id of 11", p + kID.substr(1) + "-" + kSecret, false},
      {"id of 13", p + kID + "Z-" + kSecret, false},
      {"secret of 42", p + kID + "-" + kSecret.substr(1), false},
      {"secret of 44", p + kID + "-" + kSecret + "x", false},
      {"secret with +", p + kID + "-" + kSecret.substr(1) + "+", false},
      {"secret with /", p + kID + "-/" + kSecret.substr(1), false},
      {"id with _", p + "AbCdEf01234_" + "-" + kSecret, false},
      {"prefix alone", p, false},
      {"prefix cut", p.substr(0, 6), false},
      {"no dash", p + kID + kSecret, false},
      {"wrong prefix", "xvauth_" + kID + "-" + kSecret, false},
      {"trailing newline", p + kID + "-" + kSecret + "\n", false},
      {"leading space", " " + p + kID + "-" + kSecret, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseAuthKey(c.text);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      // The prefix takes offsets 0 to 6, the ID 7 to 18 and the dash 19, so the secret starts at 7
      // + 13 = 20 and runs to the end.
      EXPECT_EQ(r->id, c.text.substr(p.size(), 12));
      EXPECT_EQ(r->secret, c.text.substr(p.size() + 13));
      EXPECT_EQ(c.text.size(), 63u);
    } else {
      ASSERT_FALSE(r.has_value());
      // The identity of the error is checked as well as its text, since callers can match on the
      // sentinel.
      EXPECT_TRUE(base::Is(r.error(), kErrAuthKeyFormat));
      EXPECT_EQ(r.error().text(), "auth key: bad format");
    }
  }
}

}  // namespace
}  // namespace kavri::crypto
