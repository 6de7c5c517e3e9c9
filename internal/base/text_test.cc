/*
 * Pins down the rune decoder, the character classes and the text helpers with literal byte
 * strings. Cases sit at the edges: overlong, surrogate and cut sequences, spaces beyond ASCII, and
 * folds that cross from ASCII to other blocks. Fields returns views, and its inputs here are
 * string literals, so the views stay valid through the comparison.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include "internal/base/unicode.h"
#include "internal/base/utf8.h"

namespace kavri::base {
namespace {

using Strs = std::vector<std::string_view>;

TEST(TextTest, DecodeRuneFollowsGoValidity) {
  struct Case {
    std::string in;
    Rune rune;
    size_t width;
  };
  // Width tells a well-formed U+FFFD (3 bytes) from a bad byte (1), and is 0 for empty input
  // alone.
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC2\xB5", 0xB5, 2},
      {"\xE4\xB8\xBB", 0x4E3B, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", kRuneError, 3},
      {"\xC0\x80", kRuneError, 1},          // overlong
      {"\xE0\x80\x80", kRuneError, 1},      // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xE4\xB8", kRuneError, 1},          // cut
      {"\x80", kRuneError, 1},
      {"", kRuneError, 0},
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.width, c.width) << c.in;
  }
  // One each for the letter, the three-byte rune and the stray byte.
  EXPECT_EQ(RuneCount("a主\xFF"), 3u);
  EXPECT_TRUE(ValidUTF8("主机 ok"));
  EXPECT_FALSE(ValidUTF8("ab\xE4\xB8"));
  std::string s;
  AppendRune(s, 0x1F600);
  AppendRune(s, 0xD800);  // not a scalar value: written as U+FFFD
  EXPECT_EQ(s, "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(TextTest, Classes) {
  for (Rune r : {Rune(' '), Rune('a'), Rune(0x4E3B), Rune(0xFE0F), Rune(0x2014), Rune(0xB5), Rune(0x1F600)}) {
    EXPECT_TRUE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
  // U+00A0 and U+3000 count as space below but are not printable, unlike U+0020 above.
  for (Rune r : {Rune('\t'), Rune(0x7F), Rune(0xA0), Rune(0xAD), Rune(0x85), Rune(0x2028), Rune(0x200B), Rune(0xFEFF),
                 Rune(0x3000), Rune(0xE0001), Rune(0x378)}) {
    EXPECT_FALSE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
  for (Rune r : {Rune('\t'), Rune('\n'), Rune('\v'), Rune('\f'), Rune('\r'), Rune(' '), Rune(0x85), Rune(0xA0),
                 Rune(0x2000), Rune(0x200A), Rune(0x3000), Rune(0x1680)}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  // The zero-width U+200B and U+FEFF don't separate words.
  for (Rune r : {Rune('a'), Rune(0x200B), Rune(0xFEFF), Rune(0)}) EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
}

TEST(TextTest, FieldsAndTrim) {
  EXPECT_EQ(Fields("  a\tb \n c  "), (Strs{"a", "b", "c"}));
  // The separators are U+00A0 in two bytes and U+3000 in three, so splitting must step by whole
  // runes.
  EXPECT_EQ(Fields("default\xC2\xA0via\xE3\x80\x80x"), (Strs{"default", "via", "x"}));
  EXPECT_EQ(Fields(" \t\n"), Strs{});
  EXPECT_EQ(Fields(""), Strs{});
  EXPECT_EQ(Fields("a\xFF b"), (Strs{"a\xFF", "b"}));
  EXPECT_EQ(TrimSpace(" \t key=\xE4\xB8\xBB \r\n"), "key=\xE4\xB8\xBB");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xC2\x85"), "x");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80"), "");
  EXPECT_EQ(TrimSpace("x\xE4\xB8"), "x\xE4\xB8");  // a cut rune is not space
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(TextTest, EqualFold) {
  EXPECT_TRUE(EqualFold("yes", "YES"));
  EXPECT_TRUE(EqualFold("y", "Y"));
  EXPECT_TRUE(EqualFold("None", "nONE"));
  EXPECT_TRUE(EqualFold("k", "\xE2\x84\xAA"));     // KELVIN SIGN
  EXPECT_TRUE(EqualFold("s", "\xC5\xBF"));         // LONG S
  // Both fold to small sigma, so two different runes match though neither is the fold itself.
  EXPECT_TRUE(EqualFold("\xCF\x82", "\xCE\xA3"));  // final sigma, capital sigma
  EXPECT_FALSE(EqualFold("yes", "ye"));
  EXPECT_FALSE(EqualFold("yes", "yeah"));
  EXPECT_FALSE(EqualFold("ss", "\xC3\x9F"));  // simple folding only
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_TRUE(EqualFold("\xFF", "\xEF\xBF\xBD"));  // a bad byte reads as U+FFFD
}

TEST(TextTest, RunePadding) {
  // Two runes of three bytes each leave four spaces to reach 6; counting bytes would add none.
  EXPECT_EQ(PadRight("主机", 6) + "|", "主机    |");
  EXPECT_EQ(PadRight("\xE2\x9C\x93 ok", 6) + "|", "\xE2\x9C\x93 ok  |");
  EXPECT_EQ(PadRight("too long", 3), "too long");
  EXPECT_EQ(PadLeft("42", 5), "   42");
  EXPECT_EQ(PadLeft("张三", 3), " 张三");
}

}  // namespace
}  // namespace kavri::base
