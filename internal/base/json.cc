#include "internal/base/json.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "internal/base/quote.h"
#include "internal/base/strconv.h"
#include "internal/base/unicode.h"
#include "internal/base/utf8.h"

namespace kavri::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 1000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// A byte named as syntax errors name it: 'x', '"', '\'', '\n', '\x00'; a
// byte from 0x80 up stands for the rune of the same value.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, c);
  std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error MakeSyntaxError(std::string text, size_t offset) {
  return Error::WithPayload(std::move(text), SyntaxError{offset});
}

// Decimal form for 1e-6 <= |x| < 1e21, exponent form outside, shortest
// digits either way; "e-07" is shortened to "e-7".
std::string FormatFloatBits(double v, bool is32) {
  if (!std::isfinite(v)) return {};
  double a = std::fabs(v);
  bool exp = false;
  if (a != 0) {
    if (is32) {
      float f = static_cast<float>(a);
      exp = f < 1e-6f || f >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  std::string s;
  if (is32) {
    // Shortest digits of the 32-bit value, not of its widening.
    char buf[64];
    auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
    s.assign(buf, std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt).ptr);
  } else {
    s = base::FormatFloat(v, exp ? 'e' : 'f');
  }
  if (exp) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Escaping and numbers

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' &&
                   !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (plain) {
        i++;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendUnicodeEscape(out, b);
      }
      i++;
      start = i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.width == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendUnicodeEscape(out, r.rune);
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

std::string FormatFloat(double v) { return FormatFloatBits(v, false); }
std::string FormatFloat32(float v) { return FormatFloatBits(v, true); }

// ---------------------------------------------------------------------------
// Writer

Writer::Writer(Options opts) : opts_(opts) {}

void Writer::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

void Writer::Newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::BeforeValue() {
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.object) {
    if (!after_key_) Fail(Error::New("json: value without a key inside an object"));
    after_key_ = false;
    return;
  }
  if (top.count > 0) out_ += ',';
  if (opts_.indent) Newline(stack_.size());
  top.count++;
}

void Writer::BeforeKey() {
  if (stack_.empty() || !stack_.back().object || after_key_) {
    Fail(Error::New("json: key outside an object"));
    return;
  }
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  if (opts_.indent) Newline(stack_.size());
  top.count++;
  after_key_ = true;
}

void Writer::Key(std::string_view key) {
  BeforeKey();
  AppendQuoted(out_, key, opts_.escape_html);
  out_ += opts_.indent ? ": " : ":";
}

void Writer::Open(char c, bool object) {
  BeforeValue();
  out_ += c;
  stack_.push_back(Level{object, 0});
}

void Writer::Close(char c) {
  if (stack_.empty() || stack_.back().object != (c == '}') || after_key_) {
    Fail(Error::New("json: unbalanced end of object or array"));
    return;
  }
  size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0 && opts_.indent) Newline(stack_.size());
  out_ += c;
}

void Writer::BeginObject() { Open('{', true); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('[', false); }
void Writer::EndArray() { Close(']'); }

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s, opts_.escape_html);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Float(double v) {
  BeforeValue();
  std::string s = FormatFloat(v);
  if (s.empty()) {
    Fail(Errorf("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    s = "null";
  }
  out_ += s;
}

void Writer::Float32(float v) {
  if (!std::isfinite(v)) return Float(v);  // the same failure
  BeforeValue();
  out_ += FormatFloat32(v);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Number(std::string_view literal) {
  BeforeValue();
  out_ += literal;
}

void Writer::Raw(std::string_view text) {
  if (text.empty()) {
    Null();
    return;
  }
  Result<Value> check = Parse(text);
  if (!check) {
    Fail(Wrap(check.error(), "json: error calling MarshalJSON for type json.RawMessage"));
    Null();
    return;
  }
  EmitRaw(text);
}

// Writes an already checked JSON text token by token, so that the layout
// follows this writer's; strings keep their escapes as written, apart from
// the HTML and line-separator escapes this writer always applies.
void Writer::EmitRaw(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsSpace(c) || c == ',' || c == ':') {
      i++;
      continue;
    }
    if (c == '{' || c == '[') {
      Open(c, c == '{');
      i++;
      continue;
    }
    if (c == '}' || c == ']') {
      Close(c);
      i++;
      continue;
    }
    size_t start = i;
    if (c == '"') {
      i++;
      while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      i++;
      std::string_view tok = text.substr(start, i - start);
      bool is_key = !stack_.empty() && stack_.back().object && !after_key_;
      if (is_key) {
        BeforeKey();
      } else {
        BeforeValue();
      }
      for (size_t k = 0; k < tok.size(); k++) {
        unsigned char b = static_cast<unsigned char>(tok[k]);
        if (opts_.escape_html && (b == '<' || b == '>' || b == '&')) {
          AppendUnicodeEscape(out_, b);
        } else if (b == 0xE2 && k + 2 < tok.size() && static_cast<unsigned char>(tok[k + 1]) == 0x80 &&
                   (static_cast<unsigned char>(tok[k + 2]) == 0xA8 ||
                    static_cast<unsigned char>(tok[k + 2]) == 0xA9)) {
          AppendUnicodeEscape(out_, 0x2000 | (static_cast<unsigned char>(tok[k + 2]) == 0xA8 ? 0x28 : 0x29));
          k += 2;
        } else {
          out_ += static_cast<char>(b);
        }
      }
      if (is_key) out_ += opts_.indent ? ": " : ":";
      continue;
    }
    while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}') i++;
    BeforeValue();
    out_ += text.substr(start, i - start);
  }
}

Result<std::string> Writer::Finish() && {
  if (err_) return base::Fail(err_);
  if (!stack_.empty() || after_key_) return base::Fail(Error::New("json: unfinished object or array"));
  return std::move(out_);
}

// ---------------------------------------------------------------------------
// Parser

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Parses one value at pos_. On failure err_ is set, or eof_ when the text
  // ended inside the value.
  bool ParseValue(Value& out, int depth) {
    SkipSpace();
    if (AtEnd()) return Eof();
    out.begin_ = pos_;
    char c = s_[pos_];
    bool ok;
    switch (c) {
      case '{': ok = ParseObject(out, depth); break;
      case '[': ok = ParseArray(out, depth); break;
      case '"':
        out.kind_ = Value::Kind::kString;
        ok = ParseString(out.text_);
        break;
      case 't': ok = ParseLiteral(out, "true"); break;
      case 'f': ok = ParseLiteral(out, "false"); break;
      case 'n': ok = ParseLiteral(out, "null"); break;
      default:
        if (c == '-' || IsDigit(c)) {
          ok = ParseNumber(out);
        } else {
          return Bad("looking for beginning of value");
        }
    }
    out.end_ = pos_;
    return ok;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) pos_++;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }
  bool eof() const { return eof_; }
  const Error& err() const { return err_; }

  // A syntax error at the current byte.
  bool Bad(std::string_view context) {
    err_ = MakeSyntaxError("invalid character " + QuoteChar(static_cast<unsigned char>(s_[pos_])) + " " +
                               std::string(context),
                           pos_);
    return false;
  }

 private:
  bool Eof() {
    eof_ = true;
    return false;
  }

  bool ParseObject(Value& out, int depth) {
    if (depth >= kMaxDepth) return Bad("exceeded max depth");
    out.kind_ = Value::Kind::kObject;
    pos_++;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos_] == '}') {
      pos_++;
      return true;
    }
    for (;;) {
      if (AtEnd()) return Eof();
      if (s_[pos_] != '"') return Bad("looking for beginning of object key string");
      Member m;
      if (!ParseString(m.key)) return false;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos_] != ':') return Bad("after object key");
      pos_++;
      if (!ParseValue(m.value, depth + 1)) return false;
      out.members_.push_back(std::move(m));
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos_] == ',') {
        pos_++;
        SkipSpace();
        continue;
      }
      if (s_[pos_] == '}') {
        pos_++;
        return true;
      }
      return Bad("after object key:value pair");
    }
  }

  bool ParseArray(Value& out, int depth) {
    if (depth >= kMaxDepth) return Bad("exceeded max depth");
    out.kind_ = Value::Kind::kArray;
    pos_++;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos_] == ']') {
      pos_++;
      return true;
    }
    for (;;) {
      out.items_.emplace_back();
      if (!ParseValue(out.items_.back(), depth + 1)) return false;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (s_[pos_] == ']') {
        pos_++;
        return true;
      }
      return Bad("after array element");
    }
  }

  int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads 4 hex digits after "\u" at pos_; -1 with an error set on failure.
  long ReadHex4() {
    long v = 0;
    for (int k = 0; k < 4; k++) {
      if (AtEnd()) {
        Eof();
        return -1;
      }
      int h = HexValue(s_[pos_]);
      if (h < 0) {
        Bad("in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
      pos_++;
    }
    return v;
  }

  // Whether "\uXXXX" with a low surrogate starts at pos_.
  bool LowSurrogateAhead(long& low) const {
    if (pos_ + 6 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
    long v = 0;
    for (size_t k = 2; k < 6; k++) {
      char c = s_[pos_ + k];
      int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (h < 0) return false;
      v = v * 16 + h;
    }
    if (v < 0xDC00 || v > 0xDFFF) return false;
    low = v;
    return true;
  }

  bool ParseString(std::string& out) {
    pos_++;  // opening quote
    out.clear();
    for (;;) {
      if (AtEnd()) return Eof();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        pos_++;
        return true;
      }
      if (c < 0x20) return Bad("in string literal");
      if (c == '\\') {
        pos_++;
        if (AtEnd()) return Eof();
        char e = s_[pos_];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            pos_++;
            long r = ReadHex4();
            if (r < 0) return false;
            if (r >= 0xD800 && r <= 0xDBFF) {
              long low;
              if (LowSurrogateAhead(low)) {
                pos_ += 6;
                r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              } else {
                r = kRuneError;
              }
            } else if (r >= 0xDC00 && r <= 0xDFFF) {
              r = kRuneError;
            }
            AppendRune(out, static_cast<Rune>(r));
            continue;
          }
          default: return Bad("in string escape code");
        }
        pos_++;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        pos_++;
        continue;
      }
      DecodedRune r = DecodeRune(s_.substr(pos_));
      if (r.rune == kRuneError && r.width == 1) {
        AppendRune(out, kRuneError);
      } else {
        out.append(s_.data() + pos_, r.width);
      }
      pos_ += r.width;
    }
  }

  bool ParseNumber(Value& out) {
    size_t start = pos_;
    if (s_[pos_] == '-') {
      pos_++;
      if (AtEnd()) return Eof();
      if (!IsDigit(s_[pos_])) return Bad("in numeric literal");
    }
    if (s_[pos_] == '0') {
      pos_++;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (AtEnd()) return Eof();
      if (!IsDigit(s_[pos_])) return Bad("after decimal point in numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (AtEnd()) return Eof();
      if (s_[pos_] == '+' || s_[pos_] == '-') {
        pos_++;
        if (AtEnd()) return Eof();
      }
      if (!IsDigit(s_[pos_])) return Bad("in exponent of numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    out.kind_ = Value::Kind::kNumber;
    out.text_.assign(s_.data() + start, pos_ - start);
    return true;
  }

  bool ParseLiteral(Value& out, std::string_view word) {
    pos_++;
    for (size_t k = 1; k < word.size(); k++) {
      if (AtEnd()) return Eof();
      if (s_[pos_] != word[k]) {
        return Bad("in literal " + std::string(word) + " (expecting " +
                   QuoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
      pos_++;
    }
    if (word == "null") {
      out.kind_ = Value::Kind::kNull;
    } else {
      out.kind_ = Value::Kind::kBool;
      out.bool_ = word == "true";
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool eof_ = false;
  Error err_;
};

Result<Value> Parse(std::string_view text) {
  Parser p(text);
  Value v;
  if (!p.ParseValue(v, 0)) {
    if (p.eof()) return base::Fail(MakeSyntaxError("unexpected end of JSON input", text.size()));
    return base::Fail(p.err());
  }
  p.SkipSpace();
  if (!p.AtEnd()) {
    p.Bad("after top-level value");
    return base::Fail(p.err());
  }
  return v;
}

Result<Value> ParseFirst(std::string_view text, size_t* consumed) {
  Parser p(text);
  p.SkipSpace();
  if (p.AtEnd()) return base::Fail(kErrEOF);
  Value v;
  if (!p.ParseValue(v, 0)) {
    if (p.eof()) return base::Fail(kErrUnexpectedEOF);
    return base::Fail(p.err());
  }
  if (consumed) *consumed = p.pos();
  return v;
}

// ---------------------------------------------------------------------------
// Values

const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

void Codec<Value>::Write(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: w.Null(); break;
    case Value::Kind::kBool: w.Bool(v.boolean()); break;
    case Value::Kind::kNumber: w.Number(v.number()); break;
    case Value::Kind::kString: w.String(v.str()); break;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const Value& item : v.items()) Write(w, item);
      w.EndArray();
      break;
    case Value::Kind::kObject:
      w.BeginObject();
      for (const Member& m : v.members()) {
        w.Key(m.key);
        Write(w, m.value);
      }
      w.EndObject();
      break;
  }
}

void Codec<Time>::Write(Writer& w, const Time& t) {
  if (t.Year() < 0 || t.Year() > 9999) {
    w.Fail(Error::New(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]"));
    w.Null();
    return;
  }
  w.String(t.RFC3339Nano());
}

void Codec<Time>::Read(const Value& v, Time& out, Decoder& d) {
  if (!v.is_string()) {
    d.Fail(Error::New("Time.UnmarshalJSON: input is not a JSON string"));
    return;
  }
  Result<Time> t = Time::ParseRFC3339(v.str());
  if (!t) {
    d.Fail(t.error());
    return;
  }
  out = *t;
}

// ---------------------------------------------------------------------------
// Decoder

void Decoder::TypeMismatch(std::string_view got, std::string_view type) {
  if (err_) return;
  TypeError te;
  te.value = std::string(got);
  te.type = std::string(type);
  std::string text = "json: cannot unmarshal " + te.value;
  if (path_.empty()) {
    text += " into Go value of type " + te.type;
  } else {
    te.record = path_.back().second;
    for (const auto& [key, record] : path_) {
      if (!te.field.empty()) te.field += '.';
      te.field += key;
    }
    text += " into Go struct field " + te.record + "." + te.field + " of type " + te.type;
  }
  err_ = Error::WithPayload(std::move(text), std::move(te));
}

void Decoder::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

std::string Decoder::SourceOf(const Value& v) const {
  if (!source_.empty() && v.end() <= source_.size() && v.begin() < v.end()) {
    return std::string(source_.substr(v.begin(), v.end() - v.begin()));
  }
  Writer w;
  Codec<Value>::Write(w, v);
  Result<std::string> text = std::move(w).Finish();
  return text ? *text : std::string();
}

void Decoder::PushField(std::string_view key, std::string_view record) {
  path_.emplace_back(std::string(key), std::string(record));
}

void Decoder::PopField() {
  if (!path_.empty()) path_.pop_back();
}

// ---------------------------------------------------------------------------
// Helpers for the codecs

namespace internal {

std::string ShortTypeName(const std::type_info& t) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : t.name();
  std::free(demangled);
  // Drop template arguments and namespaces: "kavri::protocol::Device" is
  // "Device".
  if (size_t lt = name.find('<'); lt != std::string::npos) name.resize(lt);
  if (size_t colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

void ReadBool(const Value& v, bool& out, Decoder& d) {
  if (!v.is_bool()) {
    d.TypeMismatch(v.KindName(), "bool");
    return;
  }
  out = v.boolean();
}

void ReadString(const Value& v, std::string& out, Decoder& d) {
  if (!v.is_string()) {
    d.TypeMismatch(v.KindName(), "string");
    return;
  }
  out = v.str();
}

namespace {
bool IsIntegerLiteral(const std::string& lit) {
  return !lit.empty() && lit.find_first_of(".eE") == std::string::npos;
}
}  // namespace

bool ParseInt(const std::string& lit, int64_t& out) {
  if (!IsIntegerLiteral(lit)) return false;
  Result<int64_t> r = base::ParseInt(lit, 10, 64);
  if (!r) return false;
  out = *r;
  return true;
}

bool ParseUint(const std::string& lit, uint64_t& out) {
  if (!IsIntegerLiteral(lit)) return false;
  Result<uint64_t> r = base::ParseUint(lit, 10, 64);
  if (!r) return false;
  out = *r;
  return true;
}

bool ParseDouble(const std::string& lit, double& out) {
  // The literal is JSON number text already; only overflow fails here.
  Result<double> r = base::ParseFloat(lit);
  if (!r) return false;
  out = *r;
  return true;
}

std::string IntTypeName(bool is_signed, size_t bytes) {
  return std::string(is_signed ? "int" : "uint") + std::to_string(bytes * 8);
}

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  size_t i = 0;
  while (i < key.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      i++;
      continue;
    }
    DecodedRune r = DecodeRune(key.substr(i));
    AppendRune(out, SimpleFold(r.rune));
    i += r.width;
  }
  return out;
}

}  // namespace internal

}  // namespace kavri::base::json
