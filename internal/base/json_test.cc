/*
 * Pins down the JSON reader and writer by comparing exact output text and exact error messages, so
 * a change of one character in either direction shows up. The record structs name their keys in a
 * static JsonFields table that serves both ways: its order is the order of writing, and reading
 * looks keys up in it to fill members in place. MustMarshal is the shortcut where success is
 * expected; Marshal and MarshalIndent are called directly where the error or the layout matters.
 * The Codec specialisations have to stand in the library's own namespace, which is why the
 * anonymous one is closed and reopened around them.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavri::base::json {
namespace {

// EXPECT is used because gtest's ASSERT macros need a function returning void. A failure is
// recorded and "" handed back, so the caller's comparison can still run without touching a missing
// value. The error text is evaluated only when the check fails.
std::string MustMarshal(const auto& v, Options opts = {}) {
  Result<std::string> r = Marshal(v, opts);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or("");
}

// ---------------------------------------------------------------------------
// Strings

TEST(JsonEscapeTest, Table) {
  // The input is a std::string rather than a char pointer because one row starts with a NUL byte
  // and needs its explicit length of 4.
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"<&>", R"("\u003c\u0026\u003e")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"主机 —→…µ ⚠️", "\"主机 —→…µ ⚠️\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"ab\xe4\xb8", R"("ab\ufffd\ufffd")"},        // a character cut after two bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong form
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays raw
      {"😀", "\"😀\""},
  };
  for (const Row& r : rows) {
    std::string out;
    AppendQuoted(out, r.in);
    EXPECT_EQ(out, r.out) << "input " << testing::PrintToString(r.in);
  }
}

TEST(JsonEscapeTest, HtmlEscapingCanBeOffAndAppliesToKeys) {
  std::string out;
  AppendQuoted(out, "<&>", false);
  EXPECT_EQ(out, R"("<&>")");

  // Map keys go through the same escaping as values under the default options, so the "<" in a key
  // may not slip out raw.
  std::map<std::string, int> m{{"a<b", 1}};
  EXPECT_EQ(MustMarshal(m), R"({"a\u003cb":1})");
}

// ---------------------------------------------------------------------------
// Numbers

TEST(JsonNumberTest, FloatRows) {
  struct Row {
    double in;
    const char* out;
  };
  // The notation switches on magnitude, whatever the sign: 1e-6 is still written 0.000001 but 1e-7
  // takes an exponent, and 1e20 is spelled out in 21 digits while 1e21 becomes 1e+21. Exponents
  // are not zero-padded, positive ones carry a plus, and whole values get no ".0".
  const Row rows[] = {
      {3, "3"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {12.50, "12.5"},
      {-2.5e-9, "-2.5e-9"},
      {0, "0"},
      {-1e21, "-1e+21"},
      {5e-324, "5e-324"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(MustMarshal(r.in), r.out) << r.in;
  }
  // Widening to double before formatting would give 0.10000000149011612, so floats need formatting
  // at their own precision.
  EXPECT_EQ(MustMarshal(0.1f), "0.1");  // the float's own shortest digits
  EXPECT_EQ(MustMarshal(1e-7f), "1e-7");
}

TEST(JsonNumberTest, NanAndInfinityAreErrors) {
  Result<std::string> r = Marshal(std::nan(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: unsupported value: NaN");
  // One bad element fails the whole call; the good 1 before it does not lead to a partial
  // document.
  r = Marshal(std::vector<double>{1, std::numeric_limits<double>::infinity()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: unsupported value: +Inf");
  r = Marshal(-std::numeric_limits<double>::infinity());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: unsupported value: -Inf");
}

TEST(JsonNumberTest, IntegersAreExact) {
  EXPECT_EQ(MustMarshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(MustMarshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");

  uint64_t u = 0;
  ASSERT_TRUE(Unmarshal("18446744073709551615", u));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  // The magnitude 9223372036854775808 is one more than int64 can hold, so reading the digits as a
  // positive int64 and negating afterwards would overflow.
  int64_t i = 0;
  ASSERT_TRUE(Unmarshal("-9223372036854775808", i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  // This is 2^53 + 1. Going through a double would round it to 9007199254740992, so integers have
  // to be read from their digits.
  ASSERT_TRUE(Unmarshal("9007199254740993", i));  // not representable as a double
  EXPECT_EQ(i, 9007199254740993);
}

TEST(JsonNumberTest, IntegerFieldsTakeOnlyIntegerLiteralsInRange) {
  struct Row {
    const char* in;
    const char* err;
  };
  // The spelling decides, not the value: 1.0 and 1e3 are whole numbers but are refused for an
  // integer. 9223372036854775808 is one past the largest int64. The message quotes a number's
  // literal but names a string only by its kind.
  const Row rows[] = {
      {"1.0", "json: cannot unmarshal number 1.0 into Go value of type int64"},
      {"1e3", "json: cannot unmarshal number 1e3 into Go value of type int64"},
      {"9223372036854775808", "json: cannot unmarshal number 9223372036854775808 into Go value of type int64"},
      {"\"5\"", "json: cannot unmarshal string into Go value of type int64"},
  };
  for (const Row& r : rows) {
    // The 7 is a marker: a failed read has to leave the target as it was, not zeroed or half
    // converted.
    int64_t v = 7;
    Status st = Unmarshal(r.in, v);
    ASSERT_FALSE(st) << r.in;
    EXPECT_EQ(st.error().text(), r.err);
    EXPECT_EQ(v, 7);
  }
  // The range is that of the target's own type: 256 is one over the 255 of uint8_t, and below, -1
  // is one under the 0 of uint64_t.
  uint8_t small = 0;
  Status st = Unmarshal("256", small);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal number 256 into Go value of type uint8");
  uint64_t u = 0;
  st = Unmarshal("-1", u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal number -1 into Go value of type uint64");
  double d = 0;
  ASSERT_TRUE(Unmarshal("1e3", d));
  EXPECT_EQ(d, 1000);
  // The largest double is about 1.8e308, so this literal is reported as an error rather than
  // turned into infinity.
  st = Unmarshal("1e400", d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal number 1e400 into Go value of type float64");
}

// ---------------------------------------------------------------------------
// Records

struct Rule {
  std::string DomainSuffix;
  std::string DNSServerIP;
  // Each entry pairs a key with a pointer to member. The key is free to differ from the member's
  // name, and the order of entries is the order written.
  static Fields<Rule> JsonFields() {
    return {{"domainSuffix", &Rule::DomainSuffix}, {"dnsServerIP", &Rule::DNSServerIP}};
  }
};

struct Dev {
  std::string ID;
  std::string Hostname;
  std::optional<std::string> Endpoint;
  bool IsExit = false;
  std::vector<std::string> Tags;
  std::vector<Rule> Rules;
  std::map<std::string, std::string> Dial;
  uint64_t Counter = 0;
  // kOmitEmpty drops a key for an unset optional, an empty list or map and a zero counter. isExit
  // goes without the flag, so its false is still written, and so are empty id and hostname
  // strings.
  static Fields<Dev> JsonFields() {
    return {
        {"id", &Dev::ID},
        {"hostname", &Dev::Hostname},
        {"endpoint", &Dev::Endpoint, kOmitEmpty},
        {"isExit", &Dev::IsExit},
        {"tags", &Dev::Tags, kOmitEmpty},
        {"rules", &Dev::Rules, kOmitEmpty},
        {"dial", &Dev::Dial, kOmitEmpty},
        {"counter", &Dev::Counter, kOmitEmpty},
    };
  }
};

// Holds the three treatments of an empty list side by side: peers has no flag and becomes null,
// routes has kNeverNull and becomes [], and servers is an optional list that can say either.
struct PeerList {
  std::string Version;
  std::vector<Dev> Peers;
  std::vector<std::string> Routes;
  std::optional<bool> Writable;
  std::optional<std::vector<std::string>> Servers;
  // Holds JSON text rather than a decoded value; reading stores the text as it stood.
  RawValue Params;
  static Fields<PeerList> JsonFields() {
    return {
        {"version", &PeerList::Version},           {"peers", &PeerList::Peers},
        {"routes", &PeerList::Routes, kNeverNull}, {"writable", &PeerList::Writable, kOmitEmpty},
        {"servers", &PeerList::Servers},           {"params", &PeerList::Params, kOmitEmpty},
    };
  }
};

TEST(JsonRecordTest, WritesKeysInOrderWithOmitEmptyAndNull) {
  PeerList pl;
  pl.Version = "v<&>";
  Dev d;
  d.ID = "n\xff";
  d.Hostname = "主机";
  pl.Peers.push_back(d);
  // The unset endpoint, tags, rules, dial and counter vanish from the device, as do writable and
  // params from the outer record. servers has no flag, so its unset optional comes out as null.
  EXPECT_EQ(MustMarshal(pl),
            R"({"version":"v\u003c\u0026\u003e","peers":[{"id":"n\ufffd","hostname":"主机","isExit":false}],)"
            R"("routes":[],"servers":null})");

  pl.Peers.clear();                         // a list never filled is null
  pl.Writable = false;                      // a present false is written
  pl.Servers = std::vector<std::string>{};  // filled but empty: []
  pl.Params.text = "{ \"a\" : [1, 2] ,\"b\":\"<x>\" }";
  EXPECT_EQ(MustMarshal(pl),
            R"({"version":"v\u003c\u0026\u003e","peers":null,"routes":[],"writable":false,"servers":[],)"
            R"("params":{"a":[1,2],"b":"\u003cx\u003e"}})");
}

struct Issued {
  std::string Name;
  std::vector<std::string> Tags;
  std::vector<std::string> Routes;
  Time IssuedAt;
  // Wrapping the time in an optional is what lets kOmitEmpty drop it. A bare time has no state
  // that counts as empty, and its zero value is written as year 1.
  std::optional<Time> SeenAt;
  std::string Note;
  static Fields<Issued> JsonFields() {
    return {
        {"name", &Issued::Name},
        {"tags", &Issued::Tags, kOmitEmpty},
        {"routes", &Issued::Routes},
        {"issuedAt", &Issued::IssuedAt, kOmitEmpty},  // a time is written even so
        {"seenAt", &Issued::SeenAt, kOmitEmpty},
        {"note", &Issued::Note},
    };
  }
};

TEST(JsonRecordTest, OmittedListNullListZeroTimeHtmlAndBadUtf8) {
  Issued r;
  r.Name = "<&>";
  // Built from separate pieces because a hex escape takes as many hex digits as follow: in
  // "\xfebyte" the b would be read as part of the escape.
  r.Note = std::string("bad") + "\xfe" + "byte";
  EXPECT_EQ(MustMarshal(r), R"({"name":"\u003c\u0026\u003e","routes":null,"issuedAt":"0001-01-01T00:00:00Z",)"
                            R"("note":"bad\ufffdbyte"})");
}

TEST(JsonTimeTest, WrittenInTheirOwnOffsetAndReadBack) {
  struct Row {
    Time t;
    const char* out;
  };
  // The last argument is the offset in seconds, so 8 * 3600 prints as +08:00, -90 * 60 as -01:30
  // and 0 as Z. The one before it is nanoseconds: 42000000 prints as .042 with its trailing zeros
  // cut, and 0 leaves out the fraction altogether.
  const Row rows[] = {
      {Time::Date(2026, 3, 7, 9, 5, 3, 42000000, 0), R"("2026-03-07T09:05:03.042Z")"},
      {Time::Date(2026, 3, 7, 9, 5, 3, 123456789, 8 * 3600), R"("2026-03-07T09:05:03.123456789+08:00")"},
      {Time::Date(2026, 3, 7, 9, 5, 3, 0, -90 * 60), R"("2026-03-07T09:05:03-01:30")"},
      {Time(), R"("0001-01-01T00:00:00Z")"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(MustMarshal(r.t), r.out);
    Time back;
    ASSERT_TRUE(Unmarshal(r.out, back)) << r.out;
    EXPECT_EQ(back, r.t) << r.out;
    // The offset is checked on its own, so the round trip has to keep the zone as written and not
    // just the moment it stands for.
    EXPECT_EQ(back.Offset(), r.t.Offset()) << r.out;
  }
  // Year 10000 would need a fifth digit. The time's own message comes back wrapped in one naming
  // the type that failed to write.
  Result<std::string> bad = Marshal(Time::Date(10000, 1, 1, 0, 0, 0, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(JsonTimeTest, ReadingRules) {
  Issued r;
  // A non-zero start value makes it visible that null leaves a plain time alone. The optional
  // seenAt below behaves differently: null resets it.
  r.IssuedAt = Time::Date(2020, 1, 1, 0, 0, 0, 0);
  ASSERT_TRUE(Unmarshal(R"({"issuedAt":null,"seenAt":"2026-03-07T01:05:03Z"})", r));
  EXPECT_EQ(r.IssuedAt, Time::Date(2020, 1, 1, 0, 0, 0, 0));  // null: unchanged
  ASSERT_TRUE(r.SeenAt.has_value());
  EXPECT_EQ(*r.SeenAt, Time::Date(2026, 3, 7, 1, 5, 3, 0));
  ASSERT_TRUE(Unmarshal(R"({"seenAt":null})", r));
  EXPECT_FALSE(r.SeenAt.has_value());

  // The date and time have to be joined by a capital T and UTC marked by a capital Z; a lower-case
  // letter or a space in their place is refused.
  for (const char* in : {R"({"issuedAt":"2026-03-07t01:05:03Z"})", R"({"issuedAt":"2026-03-07 01:05:03Z"})",
                         R"({"issuedAt":"2026-03-07T01:05:03z"})"}) {
    Status st = Unmarshal(in, r);
    EXPECT_FALSE(st) << in;
  }
  // The error does not stop the read: name comes after the bad time and is filled all the same.
  // The message is the time's own, without the "json:" prefix or a field path.
  Status st = Unmarshal(R"({"issuedAt":5,"name":"still"})", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Time.UnmarshalJSON: input is not a JSON string");
  EXPECT_EQ(r.Name, "still");
}

TEST(JsonRecordTest, MapsAreSortedByKeyBytes) {
  // Order is by byte value, not alphabetical regardless of case: 'B' is 0x42 and comes before 'a'
  // at 0x61.
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}};
  EXPECT_EQ(MustMarshal(m), R"({"B":3,"a":2,"b":1})");
  // Integer keys are sorted as the text they become, not as numbers. The map itself iterates -1,
  // 9, 10, but "10" comes before "9" because '1' is less than '9'.
  std::map<int, std::string> byint{{10, "x"}, {9, "y"}, {-1, "z"}};
  EXPECT_EQ(MustMarshal(byint), R"({"-1":"z","10":"x","9":"y"})");
  // An unordered_map iterates in no fixed order, so its keys have to be sorted for the output to
  // be repeatable.
  std::unordered_map<std::string, bool> um{{"z", true}, {"y", false}};
  EXPECT_EQ(MustMarshal(um), R"({"y":false,"z":true})");
  // A whole document that is an empty map or list is {} or [], not null.
  EXPECT_EQ(MustMarshal(std::map<std::string, int>{}, Options{.indent = true}), "{}");
  EXPECT_EQ(MustMarshal(std::vector<int>{}), "[]");
}

TEST(JsonRecordTest, IndentedLayout) {
  struct Doc {
    std::vector<int> a;
    std::map<std::string, int> b;
    std::vector<int> c;
    static Fields<Doc> JsonFields() { return {{"a", &Doc::a, kNeverNull}, {"b", &Doc::b, kNeverNull}, {"c", &Doc::c}}; }
  };
  Doc doc;
  doc.c = {1, 2};
  Result<std::string> r = MarshalIndent(doc);
  ASSERT_TRUE(r);
  // Nesting adds two spaces per level, and a colon is followed by one space. Empty lists and maps
  // stay closed up on one line instead of opening a blank level.
  EXPECT_EQ(*r, "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    2\n  ]\n}");

  // Raw text is laid out afresh along with the rest: its own spacing is discarded, and "[ ]" comes
  // out as "[]".
  RawValue raw{"{\"x\": {\"y\":[ ]}, \"z\":[true]}"};
  r = MarshalIndent(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{\n  \"x\": {\n    \"y\": []\n  },\n  \"z\": [\n    true\n  ]\n}");
}

TEST(JsonRecordTest, BadRawValueIsAnError) {
  // Raw text is checked when it is written, so a broken fragment becomes an error of Marshal
  // instead of spoiling the document around it.
  RawValue raw{"{\"a\":"};
  Result<std::string> r = Marshal(raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input");
}

struct Token {
  std::string Token;
  std::string AccountID;
  // Inside this class the plain name Token means the string member, which hides the type, so the
  // type has to be written as "struct Token". Classes derived from it need the same spelling.
  static Fields<struct Token> JsonFields() { return {{"token", &Token::Token}, {"accountId", &Token::AccountID}}; }
};

// The base's keys are lifted to the level of this record's own instead of being nested. Embed
// takes no pointer here because the embedded part is a base class, not a member.
struct WithKey : Token {
  Dev Device;
  std::string Overlay;
  static Fields<WithKey> JsonFields() {
    return {
        Embed<struct Token>(),
        {"device", &WithKey::Device},
        {"overlay", &WithKey::Overlay, kOmitEmpty},
    };
  }
};

// Embeds a member instead of a base, so Embed is given the pointer to it. The member's own name,
// rule, does not appear as a key.
struct Composed {
  std::string Extra;
  Rule rule;
  std::string DomainSuffix;  // hides the embedded key of the same name
  static Fields<Composed> JsonFields() {
    return {{"extra", &Composed::Extra}, Embed(&Composed::rule), {"domainSuffix", &Composed::DomainSuffix}};
  }
};

TEST(JsonRecordTest, EmbeddedRecordsComeFirstAtTopLevel) {
  WithKey w;
  w.Token = "t";
  w.AccountID = "acc";
  w.Device.ID = "d1";
  EXPECT_EQ(MustMarshal(w), R"({"token":"t","accountId":"acc","device":{"id":"d1","hostname":"","isExit":false}})");

  WithKey back;
  // The keys arrive in another order than the table's, and "TOKEN" finds token by ignoring case;
  // embedded keys are matched just like direct ones.
  ASSERT_TRUE(Unmarshal(R"({"device":{"id":"x"},"TOKEN":"tt","accountId":"a2"})", back));
  EXPECT_EQ(back.Token, "tt");
  EXPECT_EQ(back.AccountID, "a2");
  EXPECT_EQ(back.Device.ID, "x");

  Composed c;
  c.Extra = "e";
  c.rule.DomainSuffix = "inner";
  c.rule.DNSServerIP = "1.1.1.1";
  c.DomainSuffix = "outer";
  // The hidden inner value is not written at all, and the outer one stands at its own place in the
  // table, after dnsServerIP, not where the embedded key would have been.
  EXPECT_EQ(MustMarshal(c), R"({"extra":"e","dnsServerIP":"1.1.1.1","domainSuffix":"outer"})");
  Composed cb;
  // Hiding works for reading too: the value goes to the outer member and the inner one stays
  // empty, while the embedded key that is not hidden is still filled.
  ASSERT_TRUE(Unmarshal(R"({"domainSuffix":"o","dnsServerIP":"9.9.9.9"})", cb));
  EXPECT_EQ(cb.DomainSuffix, "o");
  EXPECT_EQ(cb.rule.DomainSuffix, "");
  EXPECT_EQ(cb.rule.DNSServerIP, "9.9.9.9");
}

// ---------------------------------------------------------------------------
// Reading

TEST(JsonReadTest, KeysMatchExactlyThenIgnoringCase) {
  // Two keys differing only in case tell an exact match apart from one that ignores case.
  struct Sw {
    bool on = false;
    bool On = false;
    std::string k;
    static Fields<Sw> JsonFields() { return {{"on", &Sw::on}, {"On", &Sw::On}, {"k", &Sw::k}}; }
  };
  Sw s;
  // "On" would also match the earlier field "on" if case were ignored, so an exact match has to be
  // tried over the whole table first.
  ASSERT_TRUE(Unmarshal(R"({"On":true})", s));
  EXPECT_FALSE(s.on);
  EXPECT_TRUE(s.On);

  Sw t;
  ASSERT_TRUE(Unmarshal(R"({"ON":true,"\u212a":"kelvin"})", t));
  EXPECT_TRUE(t.on);  // the first field that folds to "on"
  EXPECT_FALSE(t.On);
  EXPECT_EQ(t.k, "kelvin");

  Sw u;  // duplicates: the last one wins
  // "K" has no exact field and folds to k, so it counts as a repeat of "k" and its "b" replaces
  // the "a".
  ASSERT_TRUE(Unmarshal(R"({"on":true,"on":false,"k":"a","K":"b"})", u));
  EXPECT_FALSE(u.on);
  EXPECT_EQ(u.k, "b");
}

TEST(JsonReadTest, UnknownKeysAreIgnoredAndAbsentKeysKeepTheirValue) {
  Dev d;
  // Reading fills the record in place without resetting it first, so a caller can set defaults
  // beforehand.
  d.Hostname = "keep";
  ASSERT_TRUE(Unmarshal(R"({"id":"x","new":{"deep":[1,{"a":null}]},"alsoNew":3})", d));
  EXPECT_EQ(d.ID, "x");
  EXPECT_EQ(d.Hostname, "keep");
}

TEST(JsonReadTest, AbsentNullAndEmptyStayApart) {
  struct Row {
    const char* in;
    std::optional<std::vector<std::string>> servers;
    std::optional<bool> writable;
    std::string params;
  };
  // For servers and writable, an absent key and null both end as nullopt, while [] and false are
  // present values. Only the raw params separates absent from null, as empty text against the text
  // "null", and it keeps inner spaces, as in "[ ]".
  const Row rows[] = {
      {R"({})", std::nullopt, std::nullopt, ""},
      {R"({"servers":null,"writable":null,"params":null})", std::nullopt, std::nullopt, "null"},
      {R"({"servers":[],"writable":false,"params":[ ]})", std::vector<std::string>{}, false, "[ ]"},
      {R"({"servers":["a"],"writable":true,"params":{"x" : 1}})", std::vector<std::string>{"a"}, true, R"({"x" : 1})"},
  };
  for (const Row& r : rows) {
    // A new record per row is needed, because absent keys would otherwise keep the values of the
    // row before.
    PeerList pl;
    ASSERT_TRUE(Unmarshal(r.in, pl)) << r.in;
    EXPECT_EQ(pl.Servers, r.servers) << r.in;
    EXPECT_EQ(pl.Writable, r.writable) << r.in;
    EXPECT_EQ(pl.Params.text, r.params) << r.in;
  }
}

TEST(JsonReadTest, NullLeavesScalarsAndRecordsAndEmptiesLists) {
  Dev d;
  d.ID = "keep";
  d.IsExit = true;
  d.Tags = {"a"};
  d.Endpoint = "1.2.3.4:5";
  d.Dial = {{"r", "x"}};
  // null does nothing to a string or bool, but it clears lists, maps and optionals, which can
  // express having nothing.
  ASSERT_TRUE(Unmarshal(R"({"id":null,"isExit":null,"tags":null,"endpoint":null,"dial":null})", d));
  EXPECT_EQ(d.ID, "keep");
  EXPECT_TRUE(d.IsExit);
  EXPECT_TRUE(d.Tags.empty());
  EXPECT_FALSE(d.Endpoint.has_value());
  EXPECT_TRUE(d.Dial.empty());

  Dev whole;
  whole.ID = "stay";
  // The same holds for a whole record: null at the top succeeds and changes nothing.
  ASSERT_TRUE(Unmarshal("null", whole));
  EXPECT_EQ(whole.ID, "stay");
}

TEST(JsonReadTest, WrongTypeIsAnErrorButOtherKeysAreFilled) {
  struct T {
    bool on = false;
    std::string name;
    static Fields<T> JsonFields() { return {{"on", &T::on}, {"name", &T::name}}; }
  };
  T t;
  Status st = Unmarshal(R"({"on":"yes","name":"n"})", t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal string into Go struct field T.on of type bool");
  EXPECT_EQ(t.name, "n");
  // The typed error gives the key path by itself, without the struct name that the message puts in
  // front of it.
  const TypeError* te = As<TypeError>(st.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->field, "on");

  PeerList pl;
  st = Unmarshal(R"({"peers":[{"id":"a"},{"id":5}],"version":"v2"})", pl);
  ASSERT_FALSE(st);
  // The path runs from the outermost key, peers.id, but the struct named before it is the
  // innermost one, Dev. List positions are not part of the path.
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal number into Go struct field Dev.peers.id of type string");
  EXPECT_EQ(pl.Version, "v2");
  // The element that failed still takes its place in the list, so later elements keep their
  // positions.
  ASSERT_EQ(pl.Peers.size(), 2u);
  EXPECT_EQ(pl.Peers[0].ID, "a");

  st = Unmarshal(R"({"peers":{}})", pl);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal object into Go struct field PeerList.peers of type []Dev");
}

// The id stands before the fault and is valid, yet it is not stored: the syntax of the whole text
// has to be settled before the target is touched. A value of the wrong type, by contrast, leaves
// its neighbours filled.
TEST(JsonReadTest, SyntaxErrorFillsNothing) {
  Dev d;
  Status st = Unmarshal(R"({"id":"x","hostname":})", d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid character '}' looking for beginning of value");
  EXPECT_NE(As<SyntaxError>(st.error()), nullptr);
  EXPECT_EQ(d.ID, "");
}

TEST(JsonReadTest, SyntaxErrorTexts) {
  struct Row {
    std::string in;
    const char* err;
  };
  // Text that merely stops early, like "tru", is an unexpected end, while "trux" names the letter
  // that was due. In "01" the number ends after the 0, so the 1 is reported as following a
  // finished value. The offending byte is shown as a character: quotes and control bytes are
  // escaped, and the byte ff appears as ÿ, its Latin-1 reading.
  const Row rows[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\":1} true", "invalid character 't' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {std::string("\x00", 1), "invalid character '\\x00' looking for beginning of value"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
  };
  for (const Row& r : rows) {
    Result<Value> v = Parse(r.in);
    ASSERT_FALSE(v) << testing::PrintToString(r.in);
    EXPECT_EQ(v.error().text(), r.err) << testing::PrintToString(r.in);
  }
}

TEST(JsonReadTest, StreamReadTakesTheFirstValue) {
  Dev d;
  // Decode stops after the first complete value and does not judge what follows, unlike Unmarshal,
  // so the trailing junk is no error.
  ASSERT_TRUE(Decode("{\"id\":\"a\"}\n{\"id\":\"b\"} trailing junk", d));
  EXPECT_EQ(d.ID, "a");

  // Nothing but white space is a clean end of the stream and gives kErrEOF. A value cut off
  // halfway gives kErrUnexpectedEOF below, so a reading loop can tell the two apart.
  Status st = Decode("  \n", d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrEOF));
  EXPECT_EQ(st.error().text(), "EOF");

  st = Decode("{\"id\":", d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrUnexpectedEOF));

  // This text is cut short as well, but the misplaced x comes first, so a syntax error is reported
  // rather than an early end.
  st = Decode("{\"id\" x", d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid character 'x' after object key");

  // Receives the number of bytes consumed: "[1]" takes 3, which leaves the second value to be read
  // from there.
  size_t used = 0;
  ASSERT_TRUE(ParseFirst("[1] [2]", &used));
  EXPECT_EQ(used, 3u);
}

TEST(JsonReadTest, StringsDecodeEscapesAndRepairBadText) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4e3b")", "é主"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", "\xef\xbf\xbd"},  // lone high surrogate
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high surrogate then a plain escape
      {R"("\udc00x")",
       "\xef\xbf\xbd"
       "x"},                                         // lone low surrogate
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},              // invalid UTF-8 byte
      {"\"\xe4\xb8\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // cut character
      {R"("\u0000")", std::string("\0", 1)},
  };
  for (const Row& r : rows) {
    std::string s;
    ASSERT_TRUE(Unmarshal(r.in, s)) << r.in;
    EXPECT_EQ(s, r.out) << r.in;
  }
}

TEST(JsonReadTest, MapsReadIntoExistingEntriesAndIntegerKeys) {
  std::map<std::string, int> m{{"keep", 1}};
  ASSERT_TRUE(Unmarshal(R"({"a":2,"keep":3})", m));
  EXPECT_EQ(m, (std::map<std::string, int>{{"a", 2}, {"keep", 3}}));

  // Keys are text in JSON, so "53" has to be converted to the key type. One that does not convert
  // is reported as a number that does not fit, as with "x" below.
  std::map<uint16_t, std::string> byport;
  ASSERT_TRUE(Unmarshal(R"({"53":"dns","443":"https"})", byport));
  EXPECT_EQ(byport[53], "dns");
  Status st = Unmarshal(R"({"x":"bad"})", byport);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal number x into Go value of type uint16");
}

TEST(JsonReadTest, RoundTripKeepsEveryModelledKey) {
  PeerList pl;
  pl.Version = "7";
  Dev d;
  d.ID = "i";
  d.Endpoint = "[::1]:5";
  d.Tags = {"x", "y"};
  d.Rules = {Rule{"corp.", "10.0.0.1"}};
  d.Dial = {{"1", "a:1"}};
  // The largest counter would lose digits on the way if it passed through a double.
  d.Counter = std::numeric_limits<uint64_t>::max();
  pl.Peers = {d};
  pl.Writable = true;
  pl.Params.text = R"({"target":"x"})";
  std::string text = MustMarshal(pl);
  PeerList back;
  ASSERT_TRUE(Unmarshal(text, back));
  // The records define no equality, so the two texts are compared; a key lost in reading would be
  // missing from the second one.
  EXPECT_EQ(MustMarshal(back), text);
}

// The string scanners look at eight bytes at a time; a special byte at every
// position of a word, and past it, must be found where it stands.
TEST(JsonReadTest, SpecialBytesAtEveryPositionOfAWord) {
  // Offsets 0 to 19 cover two full words of eight bytes and four bytes of a third, so both the
  // word loop and the leftover bytes meet the special byte.
  for (size_t at = 0; at < 20; at++) {
    const std::string pad(at, 'a');
    struct Row {
      std::string raw;      // as it stands between the quotes
      std::string decoded;  // what reading gives
    };
    // The 7f row is a byte that must not be taken for a special one, and the bare pad is a string
    // with nothing to find, empty when at is 0.
    const Row rows[] = {
        {pad + "\\\"" + "tail", pad + "\"tail"},
        {pad + "\\n" + "tail", pad + "\ntail"},
        {pad + "\\u00e9" + "tail", pad + "\xc3\xa9tail"},
        {pad + "\xc3\xa9" + "tail", pad + "\xc3\xa9tail"},
        {pad + "\xff" + "tail", pad + "\xef\xbf\xbdtail"},
        {pad + "\x7f" + "tail", pad + "\x7ftail"},
        {pad, pad},
    };
    for (const Row& r : rows) {
      const std::string doc = "\"" + r.raw + "\"";
      Result<Value> v = Parse(doc);
      ASSERT_TRUE(v) << testing::PrintToString(doc);
      EXPECT_EQ(v->str(), r.decoded) << testing::PrintToString(doc);
      // The old content shows that a string is replaced, not appended to.
      std::string s = "old";
      ASSERT_TRUE(Unmarshal(doc, s)) << testing::PrintToString(doc);
      EXPECT_EQ(s, r.decoded) << testing::PrintToString(doc);
      // The same text as a key, after a raw value (passed over) holding it.
      std::map<std::string, RawValue> m;
      // This sends the same text through two more paths: skipping over a raw value, where an
      // escaped quote must not end the string, and reading a key.
      ASSERT_TRUE(Unmarshal("{\"x\":[" + doc + "]," + doc + ":1}", m)) << testing::PrintToString(doc);
      // The raw value keeps its escapes and bad bytes untouched, while the key is found under its
      // decoded form.
      EXPECT_EQ(m["x"].text, "[" + doc + "]");
      EXPECT_EQ(m[r.decoded].text, "1");
    }
    Result<Value> bad = Parse("\"" + pad + "\x01" + "tail\"");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid character '\\x01' in string literal");
    ASSERT_NE(As<SyntaxError>(bad.error()), nullptr);
    // The offset is the bad byte's index from zero. With at = 3 the quote is at 0, the padding at
    // 1 to 3 and the bad byte at 4.
    EXPECT_EQ(As<SyntaxError>(bad.error())->offset, at + 1);
  }
}

TEST(JsonReadTest, EscapedKeysAndSkippedValuesHoldingBrackets) {
  Dev d;
  // Brackets and escaped quotes inside strings must not count when an unknown value is skipped,
  // and in "\\" the second backslash must not escape the closing quote. The keys decode to "id"
  // and "HOSTNAME", and the latter then matches by ignoring case.
  ASSERT_TRUE(Unmarshal(R"({"unknown":"]}\"{[","more":[{"a":"}"},["\\",{}]],"i\u0064":"x","HOST\u004eAME":"h"})", d));
  EXPECT_EQ(d.ID, "x");
  EXPECT_EQ(d.Hostname, "h");

  // A value of the wrong kind is passed over whole, and what follows is read.
  PeerList pl;
  // The rejected object holds a "]" inside a string. If the skip ended too early or too late, the
  // second peer or the version would be lost.
  Status st = Unmarshal(R"({"peers":[{"id":{"x":["]"]}},{"id":"b"}],"version":"v"})", pl);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal object into Go struct field Dev.peers.id of type string");
  ASSERT_EQ(pl.Peers.size(), 2u);
  EXPECT_EQ(pl.Peers[1].ID, "b");
  EXPECT_EQ(pl.Version, "v");
}

TEST(JsonReadTest, WhiteSpaceEverywhere) {
  PeerList pl;
  pl.Version = "7";
  Dev d;
  d.ID = "i";
  d.Tags = {"x", "y"};
  d.Rules = {Rule{"corp.", "10.0.0.1"}};
  d.Dial = {{"1", "a:1"}, {"2", "b:2"}};
  pl.Peers = {d, d};
  pl.Writable = false;
  pl.Servers = std::vector<std::string>{};
  pl.Params.text = R"({"target":"x","n":[1,2]})";
  Result<std::string> indented = MarshalIndent(pl);
  ASSERT_TRUE(indented);
  // Puts the four white space characters JSON allows in front, on top of the line breaks and
  // indentation already inside.
  std::string spaced = " \t\r\n" + *indented + " \n";
  PeerList back;
  ASSERT_TRUE(Unmarshal(spaced, back));
  EXPECT_EQ(MustMarshal(back), MustMarshal(pl));
  // The target still holds the first read, so this also shows that lists are replaced: appending
  // would leave four peers instead of two. The "{}" follows directly and has to be left alone.
  ASSERT_TRUE(Decode(spaced + "{}", back));
  EXPECT_EQ(MustMarshal(back), MustMarshal(pl));
  // A raw value keeps its text as it stood, spaces inside included.
  EXPECT_EQ(back.Params.text, "{\n    \"target\": \"x\",\n    \"n\": [\n      1,\n      2\n    ]\n  }");
}

TEST(JsonValueTest, ListsAndObjectsOfEverySizeParse) {
  // Going through the sizes one by one, from empty to 39, catches an error that appears just where
  // storage grows.
  for (int n = 0; n < 40; n++) {
    std::string list = "[";
    std::string object = "{";
    for (int i = 0; i < n; i++) {
      if (i) {
        list += ',';
        object += ',';
      }
      // Every third element is itself a list holding an empty object, so children are parsed while
      // the parent is still being filled; n = 4 gives [[0,{}],1,2,[3,{}]].
      list += i % 3 == 0 ? "[" + std::to_string(i) + ",{}]" : std::to_string(i);
      object += "\"k" + std::to_string(i) + "\":" + (i % 2 ? "[[],{\"a\":null}]" : "true");
    }
    list += "]";
    object += "}";
    // The key after the two containers shows that the parser returns to the right level once they
    // close.
    std::string doc = "{\"list\":" + list + ",\"object\":" + object + ",\"after\":[1]}";
    Result<Value> v = Parse(doc);
    ASSERT_TRUE(v) << doc;
    // The document is built without spaces or characters needing escapes, so writing it back has
    // to give the identical text.
    EXPECT_EQ(MustMarshal(*v), doc);
    ASSERT_NE(v->Find("list"), nullptr);
    EXPECT_EQ(v->Find("list")->items().size(), static_cast<size_t>(n));
    EXPECT_EQ(v->Find("object")->members().size(), static_cast<size_t>(n));
    EXPECT_EQ(v->Find("after")->items().size(), 1u);
  }
}

// A leaf type whose codec takes the value parsed rather than from the
// cursor: "host:port" given either as a string or as {"host":..,"port":..}.
struct HostPort {
  std::string host;
  int port = 0;
};

}  // namespace

// The first parameter of Read settles how the codec is fed: a const Value& here means the value
// has already been parsed, whereas the codec for Careless takes a Reader& and moves the cursor
// itself.
template <>
struct Codec<HostPort> {
  // Both input forms are written as the string form, so {"host":"h2","port":5} comes back as
  // "h2:5".
  static void Write(Writer& w, const HostPort& v) { w.String(v.host + ":" + std::to_string(v.port)); }
  static void Read(const Value& v, HostPort& out, Decoder& d) {
    if (v.is_string()) {
      // The last colon is the separator, so a host may contain colons itself: "::1:53" splits into
      // "::1" and 53.
      size_t colon = v.str().rfind(':');
      out.host = v.str().substr(0, colon);
      out.port = std::stoi(v.str().substr(colon + 1));
      return;
    }
    // An object without a host is reported just like a value of the wrong kind. The mismatch is
    // recorded in the decoder and the target left as it was.
    if (!v.is_object() || v.Find("host") == nullptr) {
      d.TypeMismatch(v.KindName(), TypeName());
      return;
    }
    ReadValue(*v.Find("host"), out.host, d);
    // The port is optional; without it the target keeps the port it had. Passing on the same
    // decoder lets an error in a part reach the caller of the whole read.
    if (const Value* port = v.Find("port")) ReadValue(*port, out.port, d);
  }
  static bool IsEmpty(const HostPort& v) { return v.host.empty(); }
  static std::string TypeName() { return "HostPort"; }
};

namespace {

TEST(JsonReadTest, CodecsMayTakeTheValueParsed) {
  struct Conf {
    HostPort a;
    std::vector<HostPort> more;
    std::string after;
    static Fields<Conf> JsonFields() { return {{"a", &Conf::a}, {"more", &Conf::more}, {"after", &Conf::after}}; }
  };
  Conf c;
  ASSERT_TRUE(Unmarshal(R"({"a":"h1:53","more":[{"host":"h2","port":5},"h3:7"],"after":"x"})", c));
  EXPECT_EQ(c.a.host, "h1");
  EXPECT_EQ(c.a.port, 53);
  ASSERT_EQ(c.more.size(), 2u);
  EXPECT_EQ(c.more[0].host, "h2");
  EXPECT_EQ(c.more[0].port, 5);
  EXPECT_EQ(c.more[1].port, 7);
  EXPECT_EQ(c.after, "x");
  EXPECT_EQ(MustMarshal(c), R"({"a":"h1:53","more":["h2:5","h3:7"],"after":"x"})");

  // The path ends at Conf.a because the codec reads its parts itself and port is not an entry in a
  // field table. The type shown is that of the int being filled, int32.
  Status st = Unmarshal(R"({"a":{"host":"h","port":"p"},"after":"y"})", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal string into Go struct field Conf.a of type int32");
  EXPECT_EQ(c.after, "y");
}

// A codec that takes whatever comes in one fixed way. The cursor goes
// astray, but it must never read outside the text.
struct Careless {
  // Selects the misuse to perform; it has to be set before the read, because Read takes it from
  // the very object it is asked to fill.
  int how = 0;
};

}  // namespace

template <>
struct Codec<Careless> {
  static void Write(Writer& w, const Careless&) { w.Null(); }
  // Each branch takes a fixed kind of value without looking at what stands there and ignores the
  // outcome. Cases 4 and the default also loop, so these loops have to end even when the cursor is
  // not in an object or list.
  static void Read(Reader& r, Careless& out, Decoder&) {
    std::string s;
    switch (out.how) {
      case 0:
        r.TakeString(s);
        break;
      case 1:
        r.TakeBool();
        break;
      case 2:
        r.TakeNull();
        break;
      case 3:
        r.TakeNumber();
        break;
      case 4: {
        r.EnterObject();
        std::string_view key;
        while (r.NextKey(key)) r.TakeString(s);
        break;
      }
      default: {
        r.EnterArray();
        while (r.NextItem()) r.TakeBool();
      }
    }
  }
  static bool IsEmpty(const Careless&) { return false; }
  static std::string TypeName() { return "Careless"; }
};

namespace {

TEST(JsonReadTest, ACodecTakingTheWrongKindStaysInsideTheText) {
  struct Holder {
    Careless a;
    static Fields<Holder> JsonFields() { return {{"a", &Holder::a}}; }
  };
  // Several documents end a string in an escaped backslash, where a cursor that has lost its place
  // could mistake the closing quote for an escaped one.
  const char* docs[] = {R"({"a":5})",          R"({"a":true})", R"({"a":[1,"x\\"]})", R"({"a":{"b":"\\"}})",
                        R"({"a":"\u00e9\\"})", R"({"a":-1e5})", R"({"a":{}})",        R"({"a":[]})"};
  // Six values reach the five numbered cases and the default.
  for (int how = 0; how < 6; how++) {
    for (const char* doc : docs) {
      Holder h;
      h.a.how = how;
      (void)Unmarshal(doc, h);  // any outcome but reading out of bounds
      // The same value is then read on its own: five characters of {"a": are cut from the front
      // and the closing brace from the end. For {"a":5}, seven characters long, substr(5, 1)
      // leaves "5".
      Careless top{how};
      (void)Unmarshal(std::string_view(doc).substr(5, std::string_view(doc).size() - 6), top);
    }
  }
}

TEST(JsonValueTest, AParsedValueReadsIntoARecord) {
  Result<Value> v = Parse(R"({"outer":{"id":"d1","tags":["t"],"isExit":true,"endpoint":null}})");
  ASSERT_TRUE(v);
  Dev d;
  d.Endpoint = "x";
  // ReadValue reports through the decoder, so the outcome has to be asked of it afterwards.
  Decoder dec;
  ReadValue(*v->Find("outer"), d, dec);
  EXPECT_FALSE(dec.error());
  EXPECT_EQ(d.ID, "d1");
  EXPECT_EQ(d.Tags, std::vector<std::string>{"t"});
  EXPECT_TRUE(d.IsExit);
  EXPECT_FALSE(d.Endpoint.has_value());

  // A Value can itself be the target, in which case it takes the whole document without a field
  // table.
  Value copy;
  ASSERT_TRUE(Unmarshal(R"( {"a": [1, "<"]} )", copy));
  EXPECT_EQ(MustMarshal(copy), R"({"a":[1,"\u003c"]})");
}

TEST(JsonValueTest, ParsedValuesWriteBack) {
  Result<Value> v = Parse(R"( {"a": [1, 2.50, "x<"], "b": {"c": null, "d": true}} )");
  ASSERT_TRUE(v);
  // Numbers in a parsed value keep their literal, so 2.50 is written back with its last zero,
  // where a double would give 2.5. Spacing is not kept.
  EXPECT_EQ(MustMarshal(*v), R"({"a":[1,2.50,"x\u003c"],"b":{"c":null,"d":true}})");
  ASSERT_NE(v->Find("b"), nullptr);
  EXPECT_TRUE(v->Find("b")->Find("d")->boolean());
  // Find gives a null pointer for a missing key, which is why the lookups that are followed
  // further are checked first.
  EXPECT_EQ(v->Find("nope"), nullptr);
}

TEST(JsonValueTest, DeepNestingIsRefused) {
  // The brackets are never closed, yet the error is about depth rather than an unexpected end, so
  // the limit has to take effect on the way down, before the text runs out.
  std::string deep(5000, '[');
  Result<Value> v = Parse(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().text().find("exceeded max depth"), std::string::npos);
}

}  // namespace
}  // namespace kavri::base::json
