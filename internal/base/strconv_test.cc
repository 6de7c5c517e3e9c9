/*
 * Checks the number parsers and FormatFloat mostly through tables of inputs, with limits tested on
 * both sides. Failures are compared either by their full text, which fixes the function name and
 * the quoted input, or by cause through Is. The loops stream the input into their messages so that
 * a failing row can be identified.
 */
#include "internal/base/strconv.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

TEST(StrconvTest, Atoi) {
  EXPECT_EQ(*Atoi("42"), 42);
  EXPECT_EQ(*Atoi("+5"), 5);
  // The magnitude 9223372036854775808 is accepted only with a minus sign; the table below has the
  // same digits without one as a range error.
  EXPECT_EQ(*Atoi("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  struct Bad {
    const char* in;
    const char* err;
  };
  const Bad bad[] = {
      {"x", R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {"", R"(strconv.Atoi: parsing "": invalid syntax)"},
      {" 1", R"(strconv.Atoi: parsing " 1": invalid syntax)"},
      {"1_000", R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {"0x10", R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"+", R"(strconv.Atoi: parsing "+": invalid syntax)"},
      {"9223372036854775808", R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
  };
  for (const Bad& b : bad) {
    Result<int64_t> r = Atoi(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().text(), b.err);
  }
  // Twenty nines exceed even uint64_t, so this fails inside the unsigned parser, whereas
  // 9223372036854775808 above fits there and fails at the signed limit. The payload must still
  // name Atoi and hold the whole input.
  Result<int64_t> r = Atoi("99999999999999999999");
  EXPECT_TRUE(Is(r.error(), kErrRange));
  const NumError* ne = As<NumError>(r.error());
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->func, "Atoi");
  EXPECT_EQ(ne->num, "99999999999999999999");
}

TEST(StrconvTest, ParseIntBasesAndPrefixes) {
  struct Case {
    const char* in;
    int base;
    int bits;
    int64_t want;
  };
  // With base 0, "01200" is octal, 1*512 + 2*64 = 640, and "-0x_1F" is -(1*16 + 15) = -31. "-128"
  // is the lowest value that 8 bits can hold.
  const Case ok[] = {
      {"0x500", 0, 64, 1280}, {"01200", 0, 64, 640}, {"1_200", 0, 64, 1200}, {"+5", 0, 64, 5},
      {"0b101", 0, 64, 5},    {"0o17", 0, 64, 15},   {"0", 0, 64, 0},        {"-0x_1F", 0, 64, -31},
      {"7f", 16, 64, 127},    {"-128", 10, 8, -128}, {"z", 36, 64, 35},
  };
  for (const Case& c : ok) {
    Result<int64_t> r = ParseInt(c.in, c.base, c.bits);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // "01280" fails because its leading zero selects octal, where 8 is no digit. "0x" has no digit
  // after the prefix, and the next three break the placement rule for underscores.
  const char* syntax[] = {"01280", "1__2", "_12", "12_", "0x", "1_2"};
  for (const char* s : syntax) {
    const int base = std::string_view(s) == "1_2" ? 10 : 0;  // underscores only with base 0
    Result<int64_t> r = ParseInt(s, base, 64);
    ASSERT_FALSE(r) << s;
    EXPECT_TRUE(Is(r.error(), kErrSyntax)) << s << ": " << r.error().text();
  }
  // 128 is within the unsigned 8-bit limit of 255, so it is the signed check that refuses it. The
  // twenty nines below fail earlier, in the unsigned parser, and must give the same kind of text.
  EXPECT_EQ(ParseInt("128", 10, 8).error().text(), R"(strconv.ParseInt: parsing "128": value out of range)");
  EXPECT_EQ(ParseInt("99999999999999999999", 0, 64).error().text(),
            R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)");
  // The unsigned parser finds the bad base, and its cause must survive when the error is rebuilt
  // under the name ParseInt.
  EXPECT_EQ(ParseInt("1", 1, 64).error().text(), R"(strconv.ParseInt: parsing "1": invalid base 1)");
}

TEST(StrconvTest, ParseUintAsProcFlags) {
  // The /proc flags field: ParseUint(s, 16, 32) takes no prefix, sign or
  // blank, and stops at ffffffff.
  EXPECT_EQ(*ParseUint("0003", 16, 32), 3u);
  EXPECT_EQ(*ParseUint("ffffffff", 16, 32), 0xffffffffu);
  // One more than ffffffff: the ninth digit brings the value to 2^32, past the 32-bit maximum.
  EXPECT_EQ(ParseUint("100000000", 16, 32).error().text(),
            R"(strconv.ParseUint: parsing "100000000": value out of range)");
  // An explicit base 16 switches prefix detection off, so the 'x' in "0x1" is just a letter beyond
  // 'f'.
  for (const char* s : {"0x1", "+1", "-1", " 1", "1 ", ""}) {
    Result<uint64_t> r = ParseUint(s, 16, 32);
    ASSERT_FALSE(r) << s;
    EXPECT_TRUE(Is(r.error(), kErrSyntax)) << s;
  }
  EXPECT_EQ(*ParseUint("18446744073709551615", 10, 64), std::numeric_limits<uint64_t>::max());
  // Before the last digit the value is 18446744073709551610; adding 6 wraps to 0, which the parser
  // notices because the sum is smaller than what it started from.
  EXPECT_TRUE(Is(ParseUint("18446744073709551616", 10, 64).error(), kErrRange));
}

TEST(StrconvTest, ParseBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Only the listed spellings count, so mixed case such as "tRUE" and a leading blank are errors.
  for (const char* bad : {"tRUE", "yes", "", " true"}) {
    Result<bool> r = ParseBool(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", bad));
  }
}

TEST(StrconvTest, ParseFloat) {
  struct Case {
    const char* in;
    double want;
  };
  // "0x1.8p1" is 1.5 * 2 = 3. "1e-400" is too small for a double and must give 0 without an error.
  const Case ok[] = {
      {"0.8", 0.8},   {"1.5", 1.5}, {"-2", -2},          {".5", 0.5},      {"5.", 5},      {"1e3", 1000},
      {"1E-2", 0.01}, {"+3", 3},    {"1_000.5", 1000.5}, {"0x1p-2", 0.25}, {"0x1.8p1", 3}, {"1e-400", 0},
  };
  for (const Case& c : ok) {
    Result<double> r = ParseFloat(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
  EXPECT_TRUE(std::isinf(*ParseFloat("infinity")));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  // The rows stop at different checks: "1e" has no exponent digits, "0x1" lacks its 'p' exponent,
  // "1.2.3" leaves text after the number, and "1__0" fails only at the underscore check.
  for (const char* bad : {"", "x", "1.5x", "1e", "0x1", "1__0", "+nan", "1.2.3", " 1", "-"}) {
    Result<double> r = ParseFloat(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), kErrSyntax)) << bad;
  }
  // One integer digit plus the exponent 400 gives 401, which is positive and therefore overflow;
  // the same sum for "1e-400" is -399.
  EXPECT_EQ(ParseFloat("1e400").error().text(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
}

TEST(StrconvTest, FormatFloatShortest) {
  struct Case {
    double v;
    char fmt;
    const char* want;
  };
  // The 'g' rows sit on both sides of each switch: 123456 has exponent 5 and stays plain while 1e6
  // does not, and 0.0001 has exponent -4 and stays plain while 1e-5 does not. 0.1 + 0.2 needs all
  // 17 digits to read back as the same double.
  const Case cases[] = {
      {3, 'g', "3"},
      {0.5, 'g', "0.5"},
      {123456, 'g', "123456"},
      {1e6, 'g', "1e+06"},
      {1234567, 'g', "1.234567e+06"},
      {1e-5, 'g', "1e-05"},
      {0.0001, 'g', "0.0001"},
      {0.8, 'g', "0.8"},
      {0.1 + 0.2, 'g', "0.30000000000000004"},
      {-0.0, 'g', "-0"},
      {1e21, 'e', "1e+21"},
      {1.5e300, 'e', "1.5e+300"},
      {1e20, 'f', "100000000000000000000"},
      {1e-7, 'f', "0.0000001"},
      {std::numeric_limits<double>::infinity(), 'g', "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'g', "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), 'g', "NaN"},
  };
  // Comparing text makes the NaN and "-0" rows meaningful: as doubles, NaN equals nothing and -0.0
  // equals 0.
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v, c.fmt), c.want) << c.want;
}

}  // namespace
}  // namespace kavri::base
