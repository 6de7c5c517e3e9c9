/*
 * Pins the exact quoted text for both quoting functions. The table for Quote covers short escapes,
 * invalid UTF-8, and characters that are valid but not printable, such as U+200B; the second test
 * shows where the time form differs.
 */
#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

TEST(QuoteTest, GoQuote) {
  struct Case {
    // A std::string, since one row holds a zero byte at its start; its explicit length of 7 keeps
    // the bytes after it.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\"b\n", R"("a\"b\n")"},
      {"C:\\x", R"("C:\\x")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x00\x07\x08\x0B\x0C\x1B\x7F", 7), R"("\x00\a\b\v\f\x1b\x7f")"},
      {"\xFF\xFE", R"("\xff\xfe")"},
      {"ab\xE4\xB8", R"("ab\xe4\xb8")"},
      {"主机", "\"主机\""},
      {"解析失败(x),", "\"解析失败(x),\""},
      {"—→…µ", "\"—→…µ\""},
      {"\xE2\x9A\xA0\xEF\xB8\x8F", "\"\xE2\x9A\xA0\xEF\xB8\x8F\""},  // ⚠️ keeps its selector
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xE2\x80\x8D", R"("\u200d")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xE3\x80\x80", R"("\u3000")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // 😀
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},   // a real U+FFFD is printable
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // a surrogate is three bad bytes
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong
      {"default dev x\n", R"("default dev x\n")"},
  };
  // The expected text serves as the failure label because it is readable even where the input is
  // not.
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(QuoteTest, TimeTextQuotesEveryNonASCIIByte) {
  EXPECT_EQ(QuoteTimeText("1d"), R"("1d")");
  EXPECT_EQ(QuoteTimeText("a\"\\"), R"("a\"\\")");
  // The newline becomes \x0a here, where Quote would write \n, and the two bytes of the micro sign
  // are escaped one by one.
  EXPECT_EQ(QuoteTimeText("\xC2\xB5\n"), R"("\xc2\xb5\x0a")");
}

}  // namespace
}  // namespace kavri::base
