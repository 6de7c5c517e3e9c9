// JSON with the forms every wire record, state file and local API reply of
// this system uses: keys in declared order, omit-when-empty, a list never
// filled written as null, HTML-safe escaping, invalid UTF-8 turned into
// U+FFFD, exact 64-bit integers, shortest floats; reading that ignores
// unknown keys, matches keys exactly and then case-insensitively, and tells
// absent, null and empty apart.
//
// A record declares its fields once, for both directions:
//
//   struct AuthToken {
//     std::string Token;
//     base::Time ExpiresAt;
//     bool MustChangePassword = false;
//     std::vector<std::string> Scopes;
//     std::optional<base::Time> LastSeen;
//
//     static json::Fields<AuthToken> JsonFields() {
//       return {
//           {"token", &AuthToken::Token},
//           {"expiresAt", &AuthToken::ExpiresAt},
//           {"mustChangePassword", &AuthToken::MustChangePassword, json::kOmitEmpty},
//           {"scopes", &AuthToken::Scopes, json::kOmitEmpty},
//           {"lastSeen", &AuthToken::LastSeen, json::kOmitEmpty},
//       };
//     }
//   };
//
//   auto text = json::Marshal(token);          // Result<std::string>
//   AuthToken back;
//   base::Status st = json::Unmarshal(*text, back);
//
// A record that embeds another one writes the embedded keys first, at its
// own top level: derive from it and list json::Embed<Base>() first, or hold
// it as a member and list json::Embed(&Outer::member).
//
// Value types: bool, every integer type, double and float, std::string,
// base::Time, std::optional<T>, std::vector<T>, std::map / std::unordered_map
// with text or integer keys, records (types with JsonFields), RawValue,
// Value, and anything with a Codec specialization.
//
// null versus []: an empty std::vector or map is a list "never filled" and
// is written null; the field flag kNeverNull writes it [] / {}. Where absent,
// null and empty must all stay apart, use std::optional<std::vector<T>>:
// nullopt is null (or omitted), an empty vector is [].
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/walltime.h"

namespace kavri::base::json {

// ---------------------------------------------------------------------------
// Writing

struct Options {
  // Two-space indentation with "key": value, [] and {} inline when empty
  // (the state file layout); compact otherwise.
  bool indent = false;
  // <, > and & as \u003c, \u003e, \u0026 (in keys too).
  bool escape_html = true;
};

// The one string escaper: appends s as a quoted JSON string. " and \ are
// escaped, \b \f \n \r \t use short escapes, other bytes below 0x20 become
// \u00XX, U+2028 and U+2029 become \u2028 and \u2029, each invalid UTF-8 byte
// becomes \ufffd; 0x7F and valid non-ASCII are written raw; / is not escaped.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

// The number as JSON writes it: decimal form for 1e-6 <= |x| < 1e21 (and 0),
// exponent form otherwise ("1e-7", "1e+21"), shortest digits that read back
// to the same value. Empty for NaN and infinities, which JSON cannot hold.
std::string FormatFloat(double v);
std::string FormatFloat32(float v);

// A streaming writer. Values inside an object must each follow a Key. The
// first failure (NaN, a bad raw value, a codec's own error) is kept and
// returned by Finish; writing goes on but the text is discarded.
class Writer {
 public:
  explicit Writer(Options opts = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  // A key given already quoted as AppendQuoted writes it under this
  // writer's escape_html (records keep their keys so).
  void QuotedKey(std::string_view quoted);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);  // NaN and infinities fail: "json: unsupported value: NaN"
  void Float32(float v);
  void Bool(bool v);
  void Null();
  // A number literal written as given; it must be valid JSON number text.
  void Number(std::string_view literal);
  // A complete JSON text written as a value: checked, then compacted (or
  // re-indented) with its strings kept as written apart from HTML escaping.
  // Empty text writes null.
  void Raw(std::string_view text);

  // Records a failure (the first one wins).
  void Fail(Error err);
  bool failed() const { return static_cast<bool>(err_); }
  const Options& options() const { return opts_; }

  // The text, or the first failure.
  Result<std::string> Finish() &&;

 private:
  void BeforeValue();
  void BeforeKey();
  void Newline(size_t depth);
  void Open(char c, bool object);
  void Close(char c);
  void EmitRaw(std::string_view text);

  struct Level {
    bool object = false;
    size_t count = 0;
  };
  Options opts_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  Error err_;
};

// ---------------------------------------------------------------------------
// Reading: a parsed document

class Value;
struct Member;
class Builder;

// A parsed JSON value. Strings hold their decoded text (invalid UTF-8 and
// lone surrogate escapes turned into U+FFFD); numbers hold their literal
// text, so 64-bit integers stay exact.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool boolean() const { return bool_; }
  // The literal digits of a number ("-12", "1.5e3").
  const std::string& number() const { return text_; }
  const std::string& str() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // The member with this exact key (the last one of duplicates), or null.
  const Value* Find(std::string_view key) const;

  // Where the value lies in the text it was parsed from.
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }

  // The kind as decoding errors name it: "string", "number", "bool",
  // "array", "object", "null".
  std::string_view KindName() const;

 private:
  friend class Builder;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

struct Member {
  std::string key;
  Value value;
};

// Parses one whole JSON text. Errors use the standard texts:
// "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", "invalid character 't' after top-level value".
Result<Value> Parse(std::string_view text);

// Parses the first JSON value of a stream (an HTTP body): bytes after it are
// ignored; an empty or blank input gives base::kErrEOF and a cut one
// base::kErrUnexpectedEOF. `consumed`, when given, receives where the value
// ended.
Result<Value> ParseFirst(std::string_view text, size_t* consumed = nullptr);

// Payload of a syntax error, readable with base::As<SyntaxError>.
struct SyntaxError {
  size_t offset = 0;  // bytes read before the error
};
// Payload of a type mismatch, readable with base::As<TypeError>.
struct TypeError {
  std::string value;   // "string", "number 1.5", ...
  std::string type;    // the target's type name
  std::string record;  // the innermost record's name; empty at top level
  std::string field;   // the key path from the top ("device.id")
};

// ---------------------------------------------------------------------------
// Reading into typed values

class Reader;
namespace internal {
struct ReaderAccess;
}  // namespace internal

// A cursor over a JSON text that was checked to be valid before decoding
// started, so that a syntax error fills nothing. Codecs read their value
// straight from it, without building a parsed tree first. A string or key
// handed out as a view points into the text or into a buffer and stays valid
// only until the next call on the reader.
class Reader {
 public:
  using Kind = Value::Kind;

  // The kind of the next value (null past the end, which a codec that
  // takes values of the wrong kind can cause).
  Kind Peek() {
    SkipSpace();
    return pos_ < s_.size() ? KindOf(s_[pos_]) : Kind::kNull;
  }
  // The kind of the next value as decoding errors name it ("string",
  // "number", "bool", "array", "object", "null").
  std::string_view PeekKindName();

  // Each of these takes the next value, which must be of that kind (taking
  // a value of another kind leaves the cursor astray, though never outside
  // the text).
  bool TakeBool();
  void TakeNull();
  // The number's literal text ("-12", "1.5e3").
  std::string_view TakeNumber();
  // The string's decoded text (invalid UTF-8 and lone surrogate escapes
  // turned into U+FFFD) into out.
  void TakeString(std::string& out);
  // The same as a view: into the text when nothing needs decoding, else
  // into scratch.
  std::string_view TakeStringView(std::string& scratch);

  // Passes over the next value, of any kind; returns its text as it stood.
  std::string_view Skip();
  // The next value as a parsed tree; its offsets are into the whole text.
  Value TakeValue();

  // An object: EnterObject(), then while (NextKey(key)) read the member's
  // value (every value must be taken or skipped). NextKey consumes the
  // closing brace when it returns false.
  void EnterObject();
  bool NextKey(std::string_view& key);
  // A list: EnterArray(), then while (NextItem()) read one item.
  void EnterArray();
  bool NextItem();

  // The whole text being read.
  std::string_view source() const { return s_; }

 private:
  friend struct internal::ReaderAccess;
  explicit Reader(std::string_view checked) : s_(checked) {}

  static Kind KindOf(char c) {
    switch (c) {
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      case '"':
        return Kind::kString;
      case 't':
      case 'f':
        return Kind::kBool;
      case 'n':
        return Kind::kNull;
      default:
        return Kind::kNumber;
    }
  }
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      pos_++;
    }
  }
  void SkipString();

  std::string_view s_;
  size_t pos_ = 0;
  std::string key_scratch_;
};

// The decoding context: the key path for error texts and the first error.
// A type mismatch is recorded and decoding goes on with the other keys.
class Decoder {
 public:
  explicit Decoder(std::string_view source = {}) : source_(source) {}

  // Records "json: cannot unmarshal <got> into Go struct field R.f of type T"
  // (or "... into Go value of type T" outside any record).
  void TypeMismatch(std::string_view got, std::string_view type);
  // Records a codec's own failure (a bad time or address text).
  void Fail(Error err);

  const Error& error() const { return err_; }
  // The text of v as it stood in the source (for raw values); written
  // afresh when the decoder has no source.
  std::string SourceOf(const Value& v) const;

  // Key path bookkeeping used by record decoding. The texts are kept as
  // views: they must outlive the decode (record decoding passes the field
  // table's own strings).
  void PushField(std::string_view key, std::string_view record) { path_.emplace_back(key, record); }
  void PopField() {
    if (!path_.empty()) path_.pop_back();
  }

 private:
  std::string_view source_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;  // key, record
  Error err_;
};

// ---------------------------------------------------------------------------
// Codecs: how one C++ type is written and read. Specialize Codec<T> for a
// new leaf type with:
//   static void Write(Writer& w, const T& v);
//   static void Read(Reader& r, T& out, Decoder& d);  // the next value is not null
//   static bool IsEmpty(const T& v);                   // for kOmitEmpty
//   static std::string TypeName();                     // for error texts
// A Read that must take the value in whatever kind it comes skips it after
// recording a mismatch (Reader::Skip). Instead of reading from the cursor a
// codec may take the value parsed:
//   static void Read(const Value& v, T& out, Decoder& d);
// null is handled before Read: it leaves a plain value unchanged.

template <typename T, typename Enable = void>
struct Codec;

// A JSON value kept as its text (parameters handed on unparsed). Read keeps
// the bytes as they came (also "null"); written compacted; empty text is
// null and counts as empty.
struct RawValue {
  std::string text;
  bool operator==(const RawValue&) const = default;
};

namespace internal {
std::string ShortTypeName(const std::type_info& t);
// Records a mismatch for the next value and passes over it.
void Mismatch(Reader& r, Decoder& d, std::string_view type);
// Integer and float parsing from a number literal; false on a literal the
// type cannot hold (a type mismatch "number <lit>").
bool ParseInt(std::string_view lit, int64_t& out);
bool ParseUint(std::string_view lit, uint64_t& out);
bool ParseDouble(std::string_view lit, double& out);
std::string IntTypeName(bool is_signed, size_t bytes);
// The case-insensitive comparison key: every rune simply folded.
std::string FoldKey(std::string_view key);
// Whether key folds to `folded` (a FoldKey result), without allocating for
// ASCII keys.
bool FoldedEqual(std::string_view key, std::string_view folded);

struct ReaderAccess {
  static Reader Make(std::string_view checked) { return Reader(checked); }
};
// Checks that text is one whole JSON document (Parse's errors).
Status Check(std::string_view text);
// Checks the first JSON value of a stream (ParseFirst's errors) and returns
// where it ends.
Result<size_t> CheckFirst(std::string_view text);
// The compact text of a parsed value, strings written without HTML escapes.
std::string ValueText(const Value& v);
}  // namespace internal

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static void Read(Reader& r, bool& out, Decoder& d) {
    if (r.Peek() != Reader::Kind::kBool) return internal::Mismatch(r, d, "bool");
    out = r.TakeBool();
  }
  static bool IsEmpty(bool v) { return !v; }
  static std::string TypeName() { return "bool"; }
};

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static void Read(Reader& r, std::string& out, Decoder& d) {
    if (r.Peek() != Reader::Kind::kString) return internal::Mismatch(r, d, "string");
    r.TakeString(out);
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static std::string TypeName() { return "string"; }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static void Write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
  static void Read(Reader& r, T& out, Decoder& d) {
    if (r.Peek() != Reader::Kind::kNumber) return internal::Mismatch(r, d, TypeName());
    std::string_view lit = r.TakeNumber();
    if constexpr (std::is_signed_v<T>) {
      int64_t x;
      if (!internal::ParseInt(lit, x) || x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
        d.TypeMismatch("number " + std::string(lit), TypeName());
        return;
      }
      out = static_cast<T>(x);
    } else {
      uint64_t x;
      if (!internal::ParseUint(lit, x) || x > std::numeric_limits<T>::max()) {
        d.TypeMismatch("number " + std::string(lit), TypeName());
        return;
      }
      out = static_cast<T>(x);
    }
  }
  static bool IsEmpty(T v) { return v == 0; }
  static std::string TypeName() { return internal::IntTypeName(std::is_signed_v<T>, sizeof(T)); }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Write(Writer& w, T v) {
    if constexpr (sizeof(T) == sizeof(float)) {
      w.Float32(v);
    } else {
      w.Float(static_cast<double>(v));
    }
  }
  static void Read(Reader& r, T& out, Decoder& d) {
    if (r.Peek() != Reader::Kind::kNumber) return internal::Mismatch(r, d, TypeName());
    std::string_view lit = r.TakeNumber();
    double x;
    if (!internal::ParseDouble(lit, x) ||
        (sizeof(T) == sizeof(float) && x != 0 &&
         (x > std::numeric_limits<float>::max() || x < -std::numeric_limits<float>::max()))) {
      d.TypeMismatch("number " + std::string(lit), TypeName());
      return;
    }
    out = static_cast<T>(x);
  }
  static bool IsEmpty(T v) { return v == 0; }
  static std::string TypeName() { return sizeof(T) == sizeof(float) ? "float32" : "float64"; }
};

template <>
struct Codec<RawValue> {
  static void Write(Writer& w, const RawValue& v) { w.Raw(v.text); }
  static void Read(Reader& r, RawValue& out, Decoder&) { out.text.assign(r.Skip()); }
  static bool IsEmpty(const RawValue& v) { return v.text.empty(); }
  static std::string TypeName() { return "json.RawMessage"; }
};

// Times as RFC 3339 text in the value's own offset, with the fraction up to
// nanoseconds and trailing zeros dropped; the zero time is
// "0001-01-01T00:00:00Z". A time is never empty, so a time key is written
// even when marked kOmitEmpty (std::optional<Time> is omitted when absent).
// A year outside 0-9999 fails the write. Reading takes RFC 3339 with
// upper-case "T" and "Z" and keeps the parsed offset; null leaves the time
// unchanged.
template <>
struct Codec<Time> {
  static void Write(Writer& w, const Time& t);
  static void Read(Reader& r, Time& out, Decoder& d);
  static bool IsEmpty(const Time&) { return false; }
  static std::string TypeName() { return "time.Time"; }
};

// A parsed value read as it is and written back compactly (strings are
// re-escaped, numbers keep their literal text).
template <>
struct Codec<Value> {
  static void Write(Writer& w, const Value& v);
  static void Read(Reader& r, Value& out, Decoder&) { out = r.TakeValue(); }
  static bool IsEmpty(const Value& v) { return v.is_null(); }
  static std::string TypeName() { return "interface {}"; }
};

// Reads the next value, handling null first as reading always does: null
// resets an optional, empties a list or map, keeps the text "null" for raw
// and parsed values, and leaves anything else unchanged.
template <typename T>
void ReadValue(Reader& r, T& out, Decoder& d) {
  if (r.Peek() == Reader::Kind::kNull) {
    if constexpr (std::is_same_v<T, RawValue> || std::is_same_v<T, Value>) {
      Codec<T>::Read(r, out, d);
      return;
    } else if constexpr (requires { out.reset(); }) {
      out.reset();  // optional: absent
    } else if constexpr (requires { out.clear(); } && !std::is_same_v<T, std::string>) {
      out.clear();  // list or map: empty
    }
    r.TakeNull();
    return;  // scalars and records: unchanged, no error
  }
  if constexpr (requires { Codec<T>::Read(r, out, d); }) {
    Codec<T>::Read(r, out, d);
  } else {
    Value v = r.TakeValue();
    Codec<T>::Read(v, out, d);
  }
}

// Reads a parsed value into out by the same rules (a raw value receives the
// value's compact text).
template <typename T>
void ReadValue(const Value& v, T& out, Decoder& d) {
  std::string text = internal::ValueText(v);
  Reader r = internal::ReaderAccess::Make(text);
  ReadValue(r, out, d);
}

template <typename T>
struct Codec<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.Null();
    } else if constexpr (requires { Codec<T>::WriteItems(w, *v); }) {
      Codec<T>::WriteItems(w, *v);  // a present list or map is never null
    } else {
      Codec<T>::Write(w, *v);
    }
  }
  static void Read(Reader& r, std::optional<T>& out, Decoder& d) {
    if (!out) out.emplace();
    ReadValue(r, *out, d);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static std::string TypeName() { return Codec<T>::TypeName(); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static void Write(Writer& w, const std::vector<T>& v) {
    if (v.empty()) {
      w.Null();
      return;
    }
    WriteItems(w, v);
  }
  static void WriteItems(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& item : v) Codec<T>::Write(w, item);
    w.EndArray();
  }
  static void Read(Reader& r, std::vector<T>& out, Decoder& d) {
    if (r.Peek() != Reader::Kind::kArray) return internal::Mismatch(r, d, TypeName());
    out.clear();
    r.EnterArray();
    while (r.NextItem()) {
      out.emplace_back();
      ReadValue(r, out.back(), d);
    }
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
};

// Maps with text keys or integer keys (written as decimal text). Keys are
// written sorted by the bytes of their text.
template <typename M>
struct MapCodec {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static_assert(std::is_same_v<K, std::string> || std::is_integral_v<K>, "JSON map keys must be text or integers");

  // A std::map with text keys and the standard order iterates in byte
  // order already.
  static constexpr bool kInByteOrder = [] {
    if constexpr (requires { typename M::key_compare; }) {
      return std::is_same_v<K, std::string> && (std::is_same_v<typename M::key_compare, std::less<std::string>> ||
                                                std::is_same_v<typename M::key_compare, std::less<>>);
    } else {
      return false;
    }
  }();

  static void Write(Writer& w, const M& m) {
    if (m.empty()) {
      w.Null();
      return;
    }
    WriteItems(w, m);
  }
  static void WriteItems(Writer& w, const M& m) {
    if constexpr (kInByteOrder) {
      w.BeginObject();
      for (const auto& [k, v] : m) {
        w.Key(k);
        Codec<V>::Write(w, v);
      }
      w.EndObject();
    } else {
      std::vector<std::pair<std::string, const V*>> entries;
      entries.reserve(m.size());
      for (const auto& [k, v] : m) entries.emplace_back(KeyText(k), &v);
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      w.BeginObject();
      for (const auto& [k, v] : entries) {
        w.Key(k);
        Codec<V>::Write(w, *v);
      }
      w.EndObject();
    }
  }
  static std::string KeyText(const K& k) {
    if constexpr (std::is_same_v<K, std::string>) {
      return k;
    } else {
      return std::to_string(k);
    }
  }
  static void Read(Reader& r, M& out, Decoder& d) {
    if (r.Peek() != Reader::Kind::kObject) return internal::Mismatch(r, d, TypeName());
    r.EnterObject();
    std::string_view text;
    while (r.NextKey(text)) {
      K key{};
      if constexpr (std::is_same_v<K, std::string>) {
        key.assign(text);
      } else {
        if (!KeyFromText(text, key)) {
          d.TypeMismatch("number " + std::string(text), Codec<K>::TypeName());
          r.Skip();
          continue;
        }
      }
      V& slot = out[std::move(key)];
      ReadValue(r, slot, d);
    }
  }
  static bool KeyFromText(std::string_view text, K& key) {
    if constexpr (std::is_signed_v<K>) {
      int64_t x;
      if (!internal::ParseInt(text, x) || x < std::numeric_limits<K>::min() || x > std::numeric_limits<K>::max()) {
        return false;
      }
      key = static_cast<K>(x);
    } else {
      uint64_t x;
      if (!internal::ParseUint(text, x) || x > std::numeric_limits<K>::max()) return false;
      key = static_cast<K>(x);
    }
    return true;
  }
  static bool IsEmpty(const M& m) { return m.empty(); }
  static std::string TypeName() { return "map[" + Codec<K>::TypeName() + "]" + Codec<V>::TypeName(); }
};

template <typename K, typename V, typename C, typename A>
struct Codec<std::map<K, V, C, A>> : MapCodec<std::map<K, V, C, A>> {};
template <typename K, typename V, typename H, typename E, typename A>
struct Codec<std::unordered_map<K, V, H, E, A>> : MapCodec<std::unordered_map<K, V, H, E, A>> {};

// ---------------------------------------------------------------------------
// Records

enum FieldFlags : unsigned {
  kNone = 0,
  // Left out when false, 0, "", absent, or an empty list or map. A time is
  // never empty, so a time key is always written.
  kOmitEmpty = 1u << 0,
  // An empty list or map is written [] / {} rather than null.
  kNeverNull = 1u << 1,
};

template <typename T>
class FieldDef;
template <typename T>
using Fields = std::vector<FieldDef<T>>;

// A record: a type that lists its fields with a static JsonFields().
template <typename T>
concept Record = requires {
  { T::JsonFields() } -> std::convertible_to<Fields<T>>;
};

namespace internal {

// One flattened field of record T, type-erased.
template <typename T>
struct FieldOps {
  virtual ~FieldOps() = default;
  virtual void Write(Writer& w, const T& obj, unsigned flags) const = 0;
  virtual bool IsEmpty(const T& obj) const = 0;
  virtual void Read(Reader& r, T& obj, Decoder& d) const = 0;
};

template <typename T, typename M>
struct MemberOps final : FieldOps<T> {
  explicit MemberOps(M T::*m) : member(m) {}
  void Write(Writer& w, const T& obj, unsigned flags) const override {
    const M& v = obj.*member;
    if constexpr (requires { Codec<M>::WriteItems(w, v); }) {
      if ((flags & kNeverNull) && v.empty()) {
        Codec<M>::WriteItems(w, v);
        return;
      }
    }
    Codec<M>::Write(w, v);
  }
  bool IsEmpty(const T& obj) const override { return Codec<M>::IsEmpty(obj.*member); }
  void Read(Reader& r, T& obj, Decoder& d) const override { ReadValue(r, obj.*member, d); }
  M T::*member;
};

// A field of record E embedded in T, either as T's base class (member is
// null) or as the member `member`.
template <typename T, typename E>
struct EmbeddedOps final : FieldOps<T> {
  EmbeddedOps(std::shared_ptr<const FieldOps<E>> in, E T::*m) : inner(std::move(in)), member(m) {}
  const E& Get(const T& t) const {
    if constexpr (std::is_base_of_v<E, T>) {
      if (member == nullptr) return static_cast<const E&>(t);
    }
    return t.*member;
  }
  E& Get(T& t) const {
    if constexpr (std::is_base_of_v<E, T>) {
      if (member == nullptr) return static_cast<E&>(t);
    }
    return t.*member;
  }
  void Write(Writer& w, const T& obj, unsigned flags) const override { inner->Write(w, Get(obj), flags); }
  bool IsEmpty(const T& obj) const override { return inner->IsEmpty(Get(obj)); }
  void Read(Reader& r, T& obj, Decoder& d) const override { inner->Read(r, Get(obj), d); }
  std::shared_ptr<const FieldOps<E>> inner;
  E T::*member;
};

template <typename T>
struct FlatField {
  std::string key;
  std::string folded;
  std::string quoted;       // the key as written, HTML-escaped
  std::string quoted_text;  // the key as written without HTML escapes
  unsigned flags = 0;
  int depth = 0;  // 0 for T's own fields, 1 for an embedded record's, ...
  std::shared_ptr<const FieldOps<T>> ops;
};

}  // namespace internal

// One entry of a record's field list: a key with a member, or an embedded
// record's whole list.
template <typename T>
class FieldDef {
 public:
  // A member of T (or of a base class of T) under this key.
  template <typename M, typename C>
    requires std::is_base_of_v<C, T>
  FieldDef(const char* key, M C::*member, unsigned flags = kNone) {
    M T::*m = member;
    internal::FlatField<T> f;
    f.key = key;
    f.flags = flags;
    f.ops = std::make_shared<internal::MemberOps<T, M>>(m);
    fields_.push_back(std::move(f));
  }

  // The fields of an embedded record, already flattened (see Embed).
  explicit FieldDef(std::vector<internal::FlatField<T>> flat) : fields_(std::move(flat)) {}

  const std::vector<internal::FlatField<T>>& flat() const { return fields_; }

 private:
  std::vector<internal::FlatField<T>> fields_;
};

namespace internal {

template <typename T>
struct RecordInfo {
  std::string name;
  std::vector<FlatField<T>> fields;

  static const RecordInfo& Get() {
    static const RecordInfo info = Build();
    return info;
  }

  static RecordInfo Build() {
    RecordInfo info;
    info.name = ShortTypeName(typeid(T));
    std::vector<FlatField<T>> all;
    for (const FieldDef<T>& def : T::JsonFields()) {
      for (const FlatField<T>& f : def.flat()) all.push_back(f);
    }
    // A key declared at a shallower level hides the same key of an
    // embedded record; among equals the first declaration wins.
    for (size_t i = 0; i < all.size(); i++) {
      bool hidden = false;
      for (size_t j = 0; j < all.size() && !hidden; j++) {
        if (i == j || all[j].key != all[i].key) continue;
        hidden = all[j].depth < all[i].depth || (all[j].depth == all[i].depth && j < i);
      }
      if (!hidden) {
        all[i].folded = FoldKey(all[i].key);
        AppendQuoted(all[i].quoted, all[i].key, true);
        AppendQuoted(all[i].quoted_text, all[i].key, false);
        info.fields.push_back(all[i]);
      }
    }
    return info;
  }

  // Exact key first, then case-insensitive. Keys mostly come in declared
  // order, so the exact search starts where the previous match left off
  // (`next`, updated); keys are unique, so where it starts does not change
  // which field an exact match finds.
  const FlatField<T>* Lookup(std::string_view key, size_t& next) const {
    const size_t n = fields.size();
    if (next >= n) next = 0;
    for (size_t k = 0, i = next; k < n; k++) {
      if (fields[i].key == key) {
        next = i + 1;
        return &fields[i];
      }
      if (++i == n) i = 0;
    }
    for (const FlatField<T>& f : fields) {
      if (FoldedEqual(key, f.folded)) return &f;
    }
    return nullptr;
  }
};

template <typename T, typename E>
std::vector<FlatField<T>> EmbedFields(E T::*member) {
  std::vector<FlatField<T>> out;
  for (const FlatField<E>& f : RecordInfo<E>::Get().fields) {
    FlatField<T> g;
    g.key = f.key;
    g.flags = f.flags;
    g.depth = f.depth + 1;
    g.ops = std::make_shared<EmbeddedOps<T, E>>(f.ops, member);
    out.push_back(std::move(g));
  }
  return out;
}

template <typename Base>
struct EmbedBase {
  template <typename T>
    requires std::is_base_of_v<Base, T>
  operator FieldDef<T>() const {  // NOLINT(google-explicit-constructor)
    return FieldDef<T>(EmbedFields<T, Base>(nullptr));
  }
};

}  // namespace internal

// The fields of base class Base, written first at the record's top level:
//   struct RegisterReply : Device { ... {json::Embed<Device>(), {"x", ...}} }
template <typename Base>
internal::EmbedBase<Base> Embed() {
  return {};
}

// The fields of the record held in `member`, written at the record's top
// level.
template <typename T, typename E>
FieldDef<T> Embed(E T::*member) {
  return FieldDef<T>(internal::EmbedFields<T, E>(member));
}

template <Record T>
struct Codec<T, void> {
  static void Write(Writer& w, const T& v) {
    const bool html = w.options().escape_html;
    w.BeginObject();
    for (const auto& f : internal::RecordInfo<T>::Get().fields) {
      if ((f.flags & kOmitEmpty) && f.ops->IsEmpty(v)) continue;
      w.QuotedKey(html ? f.quoted : f.quoted_text);
      f.ops->Write(w, v, f.flags);
    }
    w.EndObject();
  }
  static void Read(Reader& r, T& out, Decoder& d) {
    const auto& info = internal::RecordInfo<T>::Get();
    if (r.Peek() != Reader::Kind::kObject) return internal::Mismatch(r, d, info.name);
    r.EnterObject();
    std::string_view key;
    size_t next = 0;
    while (r.NextKey(key)) {
      const internal::FlatField<T>* f = info.Lookup(key, next);
      if (f == nullptr) {
        r.Skip();  // unknown keys are ignored
        continue;
      }
      d.PushField(f->key, info.name);
      f->ops->Read(r, out, d);
      d.PopField();
    }
  }
  static bool IsEmpty(const T&) { return false; }
  static std::string TypeName() { return internal::RecordInfo<T>::Get().name; }
};

// ---------------------------------------------------------------------------
// Top level

// Writes v compactly (or as Options say). A list or map given here is a
// whole document and is written [] / {} when empty, never null.
template <typename T>
Result<std::string> Marshal(const T& v, Options opts = {}) {
  Writer w(opts);
  if constexpr (requires { Codec<T>::WriteItems(w, v); }) {
    Codec<T>::WriteItems(w, v);
  } else {
    Codec<T>::Write(w, v);
  }
  return std::move(w).Finish();
}

// Writes v with two-space indentation.
template <typename T>
Result<std::string> MarshalIndent(const T& v) {
  return Marshal(v, Options{.indent = true});
}

// Reads one whole JSON document into out. A syntax error changes nothing; a
// type mismatch is returned as an error after every other key was filled.
template <typename T>
Status Unmarshal(std::string_view text, T& out) {
  if (Status st = internal::Check(text); !st) return st;
  Decoder d(text);
  Reader r = internal::ReaderAccess::Make(text);
  ReadValue(r, out, d);
  if (d.error()) return Fail(d.error());
  return Ok();
}

// Reads the first JSON value of a stream (an HTTP body) into out: bytes after
// it are ignored; empty input gives base::kErrEOF ("EOF"), a cut value
// base::kErrUnexpectedEOF.
template <typename T>
Status Decode(std::string_view text, T& out) {
  Result<size_t> used = internal::CheckFirst(text);
  if (!used) return Fail(used.error());
  text = text.substr(0, *used);
  Decoder d(text);
  Reader r = internal::ReaderAccess::Make(text);
  ReadValue(r, out, d);
  if (d.error()) return Fail(d.error());
  return Ok();
}

}  // namespace kavri::base::json
