/*
 * Reads and writes JSON text. Input takes two passes: Scanner checks the grammar and can count the
 * children of each container, then Builder or Reader walks the same text and relies on it being
 * well formed, looking at little more than the first byte of a token. Output goes through Writer,
 * which keeps a stack of open containers to place commas, colons and indentation, and holds its
 * first error until Finish. The codecs join typed values to Reader and Writer, while Decoder keeps
 * the first decoding error and the field path that led to it.
 */
#include "internal/base/json.h"

#include <cxxabi.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
// A byte of a number literal (which checked text ends at the first other).
bool IsNumberByte(char c) { return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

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
  // The two quote characters are settled here because the result stands in single quotes: ' needs
  // a backslash and " does not, the reverse of a double-quoted form.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, c);
  std::string q = Quote(rune);
  // Swaps the outer double quotes that Quote added for single ones.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The offset travels in the payload and is not part of the text.
Error MakeSyntaxError(std::string text, size_t offset) {
  return Error::WithPayload(std::move(text), SyntaxError{offset});
}

// Decimal form for 1e-6 <= |x| < 1e21, exponent form outside, shortest
// digits either way; "e-07" is shortened to "e-7".
std::string FormatFloatBits(double v, bool is32) {
  // An empty result means that JSON has no form for NaN or an infinity; Writer::Float tests for
  // it.
  if (!std::isfinite(v)) return {};
  double a = std::fabs(v);
  bool exp = false;
  // Zero lies below 1e-6 too and has to be kept out of the test, or it would be written in
  // exponent form.
  if (a != 0) {
    if (is32) {
      // Compared as a 32-bit value: 1e-6f widened to double is slightly below 1e-6 and would
      // wrongly take the exponent form.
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
    // Only a one-digit negative exponent has this shape: 1e-07 becomes 1e-7, while 1e-10 and
    // 1e-100 do not match.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Scanning strings

namespace {

#if !defined(__SSE2__)
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// A mask with the high bit set in each byte of x that equals b; bits above
// the lowest true match may be set falsely, the lowest one is exact.
inline uint64_t BytesEqual(uint64_t x, unsigned char b) {
  // The XOR turns matching bytes into zero. Subtracting one from a zero byte borrows and sets its
  // high bit, and the borrow can run into the bytes above it, which is where false matches come
  // from.
  uint64_t y = x ^ (kOnes * b);
  return (y - kOnes) & ~y & kHighs;
}
// The same for bytes below b (b <= 0x80).
inline uint64_t BytesBelow(uint64_t x, unsigned char b) { return (x - kOnes * b) & ~x & kHighs; }

inline uint64_t Load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  // Makes p[0] the lowest byte on big-endian hosts too, since FirstFlagged counts from the low
  // end.
  if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
  return x;
}

// Flags sit at bit 8k+7 for byte k, so dividing the trailing zero count by 8 gives k. The mask
// must not be zero.
inline size_t FirstFlagged(uint64_t mask) { return static_cast<size_t>(std::countr_zero(mask)) / 8; }
#endif

// The length of the run at the start of [p, p+n) that holds no '"', '\\' or
// control byte; `high` is set when the run holds a byte from 0x80 up.
size_t PlainRun(const char* p, size_t n, bool& high) {
  // `high` is set but not cleared here, so a caller can carry it across several runs of one string
  // and need only set it to false at the start.
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  unsigned seen = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // SSE2 has no unsigned byte comparison, and a signed one would count bytes from 0x80 up as
    // below 0x20. The maximum of x and 0x1F equals 0x1F exactly when x is a control byte.
    __m128i below = _mm_cmpeq_epi8(_mm_max_epu8(x, control), control);  // x <= 0x1F
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), below);
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stop));
    // Taking the top bit of each raw byte marks the non-ASCII ones.
    unsigned h = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (m != 0) {
      unsigned k = static_cast<unsigned>(std::countr_zero(m));
      // With the stop at k = 3 the mask is 0b111, which keeps bytes 0 to 2.
      seen |= h & ((1u << k) - 1);  // only the bytes before the stop
      if (seen) high = true;
      return i + k;
    }
    seen |= h;
  }
  if (seen) high = true;
#else
  uint64_t seen = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = Load8(p + i);
    // Each mask can have false flags only above its own true match, so the lowest flag of the
    // combined mask is still exact.
    uint64_t stop = BytesEqual(x, '"') | BytesEqual(x, '\\') | BytesBelow(x, 0x20);
    if (stop != 0) {
      // k == 0 needs its own case below, because shifting a 64-bit value by 64 is undefined. For k
      // = 3 the shift is 40, which keeps the low 24 bits.
      size_t k = FirstFlagged(stop);
      // Only the bytes before the stop count towards `high`.
      seen |= k == 0 ? 0 : (x & kHighs & (~0ULL >> (64 - 8 * k)));
      if (seen) high = true;
      return i + k;
    }
    seen |= x & kHighs;
  }
  if (seen) high = true;
#endif
  // Handles the tail that is too short for a full block, and so the whole of a short string.
  for (; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    if (c >= 0x80) high = true;
  }
  return i;
}

// The length of the run at the start of [p, p+n) that holds no '"' or '\\'.
size_t QuoteOrEscapeFree(const char* p, size_t n) {
  // Control bytes are not looked for: this serves to skip strings that have already been checked.
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned m =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash))));
    if (m != 0) return i + static_cast<size_t>(std::countr_zero(m));
  }
#else
  for (; i + 8 <= n; i += 8) {
    uint64_t x = Load8(p + i);
    uint64_t stop = BytesEqual(x, '"') | BytesEqual(x, '\\');
    if (stop != 0) return i + FirstFlagged(stop);
  }
#endif
  while (i < n && p[i] != '"' && p[i] != '\\') i++;
  return i;
}

// The length of the run at the start of [p, p+n) that a JSON string can
// hold as it is: no '"', '\\', control byte or byte from 0x80 up, and with
// `html` no '<', '>' or '&'.
size_t WritableRun(const char* p, size_t n, bool html) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
    if (html) {
      stop = _mm_or_si128(
          stop, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt)), _mm_cmpeq_epi8(x, amp)));
    }
    // Adding the top bits of x itself turns non-ASCII bytes into stops without another comparison.
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stop)) | static_cast<unsigned>(_mm_movemask_epi8(x));
    if (m != 0) return i + static_cast<size_t>(std::countr_zero(m));
  }
#else
  for (; i + 8 <= n; i += 8) {
    uint64_t x = Load8(p + i);
    uint64_t stop = BytesEqual(x, '"') | BytesEqual(x, '\\') | BytesBelow(x, 0x20) | (x & kHighs);
    if (html) stop |= BytesEqual(x, '<') | BytesEqual(x, '>') | BytesEqual(x, '&');
    if (stop != 0) return i + FirstFlagged(stop);
  }
#endif
  for (; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80 || (html && (c == '<' || c == '>' || c == '&'))) break;
  }
  return i;
}

}  // namespace

// ---------------------------------------------------------------------------
// Escaping and numbers

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;  // the first byte not yet written
  size_t i = 0;
  while (i < s.size()) {
    // The run also ends at non-ASCII bytes, which have to be decoded below before they can be
    // accepted.
    i += WritableRun(s.data() + i, s.size() - i, escape_html);
    if (i >= s.size()) break;
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Reached by control bytes without a short escape and, with escape_html, by <, > and &.
          AppendUnicodeEscape(out, b);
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
    // JSON allows these two separators in strings, but older JavaScript ends a line at them, so
    // they are escaped whatever escape_html says.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendUnicodeEscape(out, r.rune);
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;  // valid non-ASCII is written as it is
  }
  // Flushes what is still pending, which is the whole string when nothing needed an escape.
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

std::string FormatFloat(double v) { return FormatFloatBits(v, false); }
std::string FormatFloat32(float v) { return FormatFloatBits(v, true); }

// ---------------------------------------------------------------------------
// Writer

Writer::Writer(Options opts) : opts_(opts) {}

void Writer::Fail(Error err) {
  // The first error wins and writing carries on, so callers need not test after each call; Finish
  // reports it.
  if (!err_) err_ = std::move(err);
}

void Writer::Newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Runs before any value is output. Inside an object the key has already written the comma and
// colon, so just the pending flag is cleared; inside an array the separator is written here.
void Writer::BeforeValue() {
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.object) {
    if (!after_key_) Fail(Error::New("json: value without a key inside an object"));
    after_key_ = false;
    return;
  }
  // The count is still that of the earlier items, so the first item gets no comma.
  if (top.count > 0) out_ += ',';
  if (opts_.indent) Newline(stack_.size());
  top.count++;
}

void Writer::BeforeKey() {
  // after_key_ here means that the previous key has not received its value.
  if (stack_.empty() || !stack_.back().object || after_key_) {
    Fail(Error::New("json: key outside an object"));
    return;
  }
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  if (opts_.indent) Newline(stack_.size());
  top.count++;
  // Stays set until BeforeValue clears it; Close and Finish refuse to go on while a key is
  // waiting.
  after_key_ = true;
}

void Writer::Key(std::string_view key) {
  BeforeKey();
  AppendQuoted(out_, key, opts_.escape_html);
  out_ += opts_.indent ? ": " : ":";
}

// The text is copied unchanged, so it must already be a complete JSON string literal with its
// quotes and escapes.
void Writer::QuotedKey(std::string_view quoted) {
  BeforeKey();
  out_ += quoted;
  out_ += opts_.indent ? ": " : ":";
}

void Writer::Open(char c, bool object) {
  // Comes before the push because the new container is itself a value of its parent and has to be
  // separated and counted there.
  BeforeValue();
  out_ += c;
  stack_.push_back(Level{object, 0});
}

void Writer::Close(char c) {
  // The emptiness test must come first, as back() on an empty stack is undefined. The rest catches
  // a bracket of the wrong kind and a key left without a value.
  if (stack_.empty() || stack_.back().object != (c == '}') || after_key_) {
    Fail(Error::New("json: unbalanced end of object or array"));
    return;
  }
  // Read before the pop. An empty container stays "{}" or "[]" even when indenting; otherwise the
  // closing bracket goes on its own line at the parent's depth.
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
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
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
    // Fills the value's place; Finish will return the error and not this text.
    s = "null";
  }
  out_ += s;
}

void Writer::Float32(float v) {
  // Has to come before BeforeValue, since Float calls that itself and a second call would count
  // the value twice.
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
  // The literal is copied digit for digit, so large numbers lose no precision; the caller must
  // pass valid number text.
  out_ += literal;
}

void Writer::Raw(std::string_view text) {
  // An empty text stands for a missing value and is written as null.
  if (text.empty()) {
    Null();
    return;
  }
  Status check = internal::Check(text);
  if (!check) {
    Fail(Wrap(check.error(), "json: error calling MarshalJSON for type json.RawMessage"));
    // Null still consumes a pending key, so one bad text does not lead to a second, misleading
    // error about the structure.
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
    // The input's own spaces, commas and colons are dropped; BeforeValue and BeforeKey write new
    // ones in this writer's layout.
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
      // The loop below steps over a backslash together with the byte after it, so an escaped quote
      // does not end the literal. It has no bounds test and depends on the check having found the
      // closing quote.
      i++;
      while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      i++;
      std::string_view tok = text.substr(start, i - start);
      // A string is a key when the innermost container is an object and no key is waiting for its
      // value.
      bool is_key = !stack_.empty() && stack_.back().object && !after_key_;
      if (is_key) {
        BeforeKey();
      } else {
        BeforeValue();
      }
      for (size_t k = 0; k < tok.size(); k++) {
        unsigned char b = static_cast<unsigned char>(tok[k]);
        // These characters cannot follow a backslash in checked text, so replacing them byte by
        // byte does not break an existing escape.
        if (opts_.escape_html && (b == '<' || b == '>' || b == '&')) {
          AppendUnicodeEscape(out_, b);
        } else if (b == 0xE2 && k + 2 < tok.size() && static_cast<unsigned char>(tok[k + 1]) == 0x80 &&
                   (static_cast<unsigned char>(tok[k + 2]) == 0xA8 || static_cast<unsigned char>(tok[k + 2]) == 0xA9)) {
          // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; the last byte picks 0x28 or 0x29
          // for the low part.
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
    // Numbers, true, false and null are copied as written, so 1.0 stays 1.0.
    BeforeValue();
    out_ += text.substr(start, i - start);
  }
}

Result<std::string> Writer::Finish() && {
  // Tested before the balance, so that the first cause is reported and not the unfinished
  // structure it may have led to.
  if (err_) return base::Fail(err_);
  if (!stack_.empty() || after_key_) return base::Fail(Error::New("json: unfinished object or array"));
  return std::move(out_);
}

// ---------------------------------------------------------------------------
// Decoding strings

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of 4 hex digits at p (checked already), or of a checked "\uXXXX".
long Hex4(const char* p) {
  // Without a check of its own: a non-digit would mix -1 into the result. "00e9" gives 0xE9.
  return (HexValue(p[0]) << 12) | (HexValue(p[1]) << 8) | (HexValue(p[2]) << 4) | HexValue(p[3]);
}

// Whether body[i..] starts with "\uXXXX" holding a low surrogate.
bool LowSurrogateAt(std::string_view body, size_t i, long& low) {
  // The length test covers all six bytes before any is read. `low` is written on success alone, so
  // callers must not use it after false.
  if (i + 6 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return false;
  for (size_t k = 2; k < 6; k++) {
    if (HexValue(body[i + k]) < 0) return false;
  }
  long v = Hex4(body.data() + i + 2);
  if (v < 0xDC00 || v > 0xDFFF) return false;
  low = v;
  return true;
}

// Decodes the text between the quotes of a checked string literal into out:
// escapes resolved, invalid UTF-8 bytes and lone surrogates as U+FFFD.
void DecodeStringBody(std::string_view body, std::string& out) {
  // body must not point into out, which is emptied before the reading starts.
  out.clear();
  // A first guess and not a bound: escapes shrink, but an invalid byte grows to the three bytes of
  // U+FFFD.
  out.reserve(body.size());
  size_t i = 0;
  const size_t n = body.size();
  while (i < n) {
    size_t start = i;
    while (i < n && body[i] != '\\' && static_cast<unsigned char>(body[i]) < 0x80) i++;
    out.append(body.data() + start, i - start);
    if (i >= n) break;
    if (body[i] == '\\') {
      if (i + 1 >= n) break;  // not in checked text
      char e = body[i + 1];
      i += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          long r = kRuneError;
          if (i + 4 <= n && HexValue(body[i]) >= 0 && HexValue(body[i + 1]) >= 0 && HexValue(body[i + 2]) >= 0 &&
              HexValue(body[i + 3]) >= 0) {
            r = Hex4(body.data() + i);
            i += 4;
          }
          if (r >= 0xD800 && r <= 0xDBFF) {
            long low;
            if (LowSurrogateAt(body, i, low)) {
              i += 6;
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // Just the first escape has been consumed here, so whatever follows is decoded on
              // its own.
              r = kRuneError;
            }
          } else if (r >= 0xDC00 && r <= 0xDFFF) {
            // A low surrogate that follows a high one was consumed above, so one met here stands
            // alone.
            r = kRuneError;
          }
          AppendRune(out, static_cast<Rune>(r));
          break;
        }
        default:
          break;  // not in checked text
      }
      continue;
    }
    DecodedRune r = DecodeRune(body.substr(i));
    if (r.rune == kRuneError && r.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      // Valid sequences, a real U+FFFD included, are copied as their original bytes.
      out.append(body.data() + i, r.width);
    }
    i += r.width;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Checking and parsing

namespace {

// Checks one JSON value, with the standard syntax error texts, allocating
// nothing. With kCount it also records how many children each list and
// object has, in the order they open, so that building can size every
// container once.
template <bool kCount>
class Scanner {
 public:
  // counts may be null only when kCount is false, since OpenCount and Counted then compile to
  // nothing that uses it.
  Scanner(std::string_view s, size_t pos, std::vector<uint32_t>* counts = nullptr)
      : s_(s), pos_(pos), counts_(counts) {}

  // Checks the value at pos_. On failure err_ is set, or eof_ when the text
  // ended inside the value.
  bool Value(int depth) {
    // Leading space is passed over here, so callers need not do it; space after the value is left
    // to them.
    SkipSpace();
    if (AtEnd()) return Eof();
    char c = s_[pos_];
    switch (c) {
      case '{':
        return Object(depth);
      case '[':
        return Array(depth);
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (c == '-' || IsDigit(c)) return Number();
        return Bad("looking for beginning of value");
    }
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
    // Reads the byte at pos_, so callers test AtEnd first; running out of text goes through Eof
    // instead.
    err_ = MakeSyntaxError(
        "invalid character " + QuoteChar(static_cast<unsigned char>(s_[pos_])) + " " + std::string(context), pos_);
    return false;
  }

 private:
  bool Eof() {
    // Only a flag is set because the error depends on the caller: CheckWhole makes a syntax error
    // of it, CheckStream returns kErrUnexpectedEOF.
    eof_ = true;
    return false;
  }

  size_t OpenCount() {
    if constexpr (kCount) {
      // The slot is taken when the container opens, before its children are scanned, so
      // [1,{"a":[]}] records 2, 1, 0. An index is returned because nested containers may make the
      // vector reallocate.
      counts_->push_back(0);
      return counts_->size() - 1;
    }
    return 0;
  }
  void Counted(size_t slot) {
    if constexpr (kCount) (*counts_)[slot]++;
  }

  bool Object(int depth) {
    // The outermost container has depth 0, so 1000 nested levels pass and the next one is refused.
    if (depth >= kMaxDepth) return Bad("exceeded max depth");
    size_t slot = OpenCount();
    pos_++;
    SkipSpace();
    if (AtEnd()) return Eof();
    // The empty object is settled before the loop, so a brace after a comma, as in {"a":1,}, fails
    // as a missing key.
    if (s_[pos_] == '}') {
      pos_++;
      return true;
    }
    for (;;) {
      if (AtEnd()) return Eof();
      if (s_[pos_] != '"') return Bad("looking for beginning of object key string");
      if (!String()) return false;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos_] != ':') return Bad("after object key");
      pos_++;
      if (!Value(depth + 1)) return false;
      // Repeated keys are counted separately, and Builder will store them all.
      Counted(slot);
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

  bool Array(int depth) {
    if (depth >= kMaxDepth) return Bad("exceeded max depth");
    size_t slot = OpenCount();
    pos_++;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos_] == ']') {
      pos_++;
      return true;
    }
    for (;;) {
      if (!Value(depth + 1)) return false;
      Counted(slot);
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos_] == ',') {
        pos_++;
        // Goes straight to Value, which rejects the bracket in [1,] as no beginning of a value.
        continue;
      }
      if (s_[pos_] == ']') {
        pos_++;
        return true;
      }
      return Bad("after array element");
    }
  }

  bool String() {
    pos_++;  // the opening quote
    bool high = false;
    for (;;) {
      // Stops at a quote, a backslash, a control byte or the end of the text; the tests below tell
      // these apart. `high` is ignored because invalid UTF-8 is not an error here but is replaced
      // when decoding.
      pos_ += PlainRun(s_.data() + pos_, s_.size() - pos_, high);
      if (AtEnd()) return Eof();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        pos_++;
        return true;
      }
      if (c < 0x20) return Bad("in string literal");
      // A backslash.
      pos_++;
      if (AtEnd()) return Eof();
      switch (s_[pos_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          pos_++;
          break;
        case 'u':
          pos_++;
          // All four digits are tested here, which lets Hex4 do without checks later.
          for (int k = 0; k < 4; k++) {
            if (AtEnd()) return Eof();
            if (HexValue(s_[pos_]) < 0) return Bad("in \\u hexadecimal character escape");
            pos_++;
          }
          break;
        default:
          return Bad("in string escape code");
      }
    }
  }

  bool Number() {
    if (s_[pos_] == '-') {
      pos_++;
      if (AtEnd()) return Eof();
      if (!IsDigit(s_[pos_])) return Bad("in numeric literal");
    }
    // A leading zero stands alone: for 012 the number ends after the 0, and the caller then
    // reports the 1 as an unexpected character.
    if (s_[pos_] == '0') {
      pos_++;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      // Text that ends after the point is cut short, while text that ends after a digit is a
      // complete number.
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
    return true;
  }

  bool Literal(std::string_view word) {
    // Value has already matched the first letter to choose the word.
    pos_++;
    for (size_t k = 1; k < word.size(); k++) {
      if (AtEnd()) return Eof();
      if (s_[pos_] != word[k]) {
        return Bad("in literal " + std::string(word) + " (expecting " + QuoteChar(static_cast<unsigned char>(word[k])) +
                   ")");
      }
      pos_++;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool eof_ = false;
  Error err_;
  std::vector<uint32_t>* counts_;
};

// Checks a whole document: trailing bytes other than white space are an
// error.
template <bool kCount>
Status CheckWhole(std::string_view text, std::vector<uint32_t>* counts) {
  Scanner<kCount> sc(text, 0, counts);
  if (!sc.Value(0)) {
    // Text that ends too early is reported at its full length, as there is no offending byte to
    // name.
    if (sc.eof()) return base::Fail(MakeSyntaxError("unexpected end of JSON input", text.size()));
    return base::Fail(sc.err());
  }
  sc.SkipSpace();
  if (!sc.AtEnd()) {
    sc.Bad("after top-level value");
    return base::Fail(sc.err());
  }
  return Ok();
}

// Checks the first value of a stream; returns where it ends.
template <bool kCount>
Result<size_t> CheckStream(std::string_view text, std::vector<uint32_t>* counts) {
  Scanner<kCount> sc(text, 0, counts);
  sc.SkipSpace();
  // Blank text means that the stream has no further value, which callers can tell from one cut off
  // inside a value.
  if (sc.AtEnd()) return base::Fail(kErrEOF);
  if (!sc.Value(0)) {
    if (sc.eof()) return base::Fail(kErrUnexpectedEOF);
    return base::Fail(sc.err());
  }
  // Points just behind the value; what follows is neither skipped nor checked.
  return sc.pos();
}

}  // namespace

// Builds the tree of a checked value, given the child counts the check
// recorded.
class Builder {
 public:
  // counts must come from a scan that began at the same pos, and must outlive the builder, which
  // keeps a reference to it.
  Builder(std::string_view s, size_t pos, const std::vector<uint32_t>& counts) : s_(s), pos_(pos), counts_(counts) {}

  void Build(Value& out) {
    SkipSpace();
    // begin_ and end_ enclose the value without the space around it; Decoder::SourceOf cuts the
    // original text with them.
    out.begin_ = pos_;
    switch (s_[pos_]) {
      case '{': {
        out.kind_ = Value::Kind::kObject;
        uint32_t n = NextCount();
        // The recorded count is exact, so members are added without reallocation, and m stays
        // valid while its value is built.
        out.members_.reserve(n);
        for (uint32_t i = 0; i < n; i++) {
          SkipSpace();
          if (i > 0) {
            pos_++;  // the comma
            SkipSpace();
          }
          Member& m = out.members_.emplace_back();
          String(m.key);
          SkipSpace();
          pos_++;  // the colon
          Build(m.value);
        }
        SkipSpace();
        pos_++;  // the closing brace
        break;
      }
      case '[': {
        out.kind_ = Value::Kind::kArray;
        uint32_t n = NextCount();
        out.items_.reserve(n);
        for (uint32_t i = 0; i < n; i++) {
          if (i > 0) {
            SkipSpace();
            pos_++;  // the comma
          }
          // Build skips the space after the comma itself, which is why there is no second
          // SkipSpace as for object keys.
          Build(out.items_.emplace_back());
        }
        SkipSpace();
        pos_++;  // the closing bracket
        break;
      }
      case '"':
        out.kind_ = Value::Kind::kString;
        String(out.text_);
        break;
      case 't':
        out.kind_ = Value::Kind::kBool;
        out.bool_ = true;
        pos_ += 4;
        break;
      case 'f':
        out.kind_ = Value::Kind::kBool;
        // bool_ is left as it is for false, so out has to be a newly made Value.
        pos_ += 5;
        break;
      case 'n':
        out.kind_ = Value::Kind::kNull;
        pos_ += 4;
        break;
      default: {
        out.kind_ = Value::Kind::kNumber;
        size_t start = pos_;
        while (pos_ < s_.size() && IsNumberByte(s_[pos_])) pos_++;
        // Numbers are kept as their literal text and not converted, so large or long ones stay
        // exact.
        out.text_.assign(s_.data() + start, pos_ - start);
      }
    }
    out.end_ = pos_;
  }

  size_t pos() const { return pos_; }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) pos_++;
  }

  uint32_t NextCount() {
    pos_++;  // the opening bracket or brace
    // Containers are entered in the same order in which the scan opened them, so stepping through
    // the counts in turn finds the right one.
    return counts_[next_count_++];
  }

  // The string literal at pos_, decoded into out.
  void String(std::string& out) {
    size_t start = ++pos_;
    bool high = false;
    bool escaped = false;
    for (;;) {
      pos_ += PlainRun(s_.data() + pos_, s_.size() - pos_, high);
      if (pos_ >= s_.size() || s_[pos_] == '"') break;
      escaped = true;  // a backslash: checked text has no control bytes
      pos_ += 2;
    }
    std::string_view body = s_.substr(start, pos_ - start);
    pos_++;
    // Decoding is needed for escapes or invalid UTF-8; any other string is copied in one go, and
    // pure ASCII skips the UTF-8 test.
    if (escaped || (high && !ValidUTF8(body))) {
      DecodeStringBody(body, out);
    } else {
      out.assign(body);
    }
  }

  std::string_view s_;
  size_t pos_;
  const std::vector<uint32_t>& counts_;
  size_t next_count_ = 0;
};

Result<Value> Parse(std::string_view text) {
  std::vector<uint32_t> counts;
  // Must succeed before Builder runs, because Builder indexes the text without looking for syntax
  // errors.
  if (Status st = CheckWhole<true>(text, &counts); !st) return base::Fail(st.error());
  Value v;
  Builder(text, 0, counts).Build(v);
  return v;
}

Result<Value> ParseFirst(std::string_view text, size_t* consumed) {
  std::vector<uint32_t> counts;
  Result<size_t> end = CheckStream<true>(text, &counts);
  if (!end) return base::Fail(end.error());
  Value v;
  Builder(text, 0, counts).Build(v);
  // Set on success alone. Callers can continue with the next value of the stream from this offset.
  if (consumed) *consumed = *end;
  return v;
}

namespace internal {

Status Check(std::string_view text) { return CheckWhole<false>(text, nullptr); }

Result<size_t> CheckFirst(std::string_view text) { return CheckStream<false>(text, nullptr); }

}  // namespace internal

// ---------------------------------------------------------------------------
// Reader: the text was checked, so only the shape of each token is looked at.

namespace {

// The kind as decoding errors name it, for a parsed value and a peeked one.
std::string_view KindText(Value::Kind kind) {
  using Kind = Value::Kind;
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace

std::string_view Reader::PeekKindName() { return KindText(Peek()); }

bool Reader::TakeBool() {
  SkipSpace();
  bool v = pos_ < s_.size() && s_[pos_] == 't';
  // Whatever does not start with t is taken as false and moves five bytes, so the caller must have
  // seen a bool. The clamp keeps pos_ within the text.
  pos_ = std::min(pos_ + (v ? 4 : 5), s_.size());
  return v;
}

void Reader::TakeNull() {
  SkipSpace();
  pos_ = std::min(pos_ + 4, s_.size());
}

std::string_view Reader::TakeNumber() {
  SkipSpace();
  size_t start = pos_;
  while (pos_ < s_.size() && IsNumberByte(s_[pos_])) pos_++;
  // The result is a view into the reader's text and shares its lifetime.
  return s_.substr(start, pos_ - start);
}

// Passes over the string literal at pos_.
void Reader::SkipString() {
  pos_++;
  for (;;) {
    // A shorter set of stops than PlainRun's is enough, as nothing needs to be known about the
    // content.
    pos_ += QuoteOrEscapeFree(s_.data() + pos_, s_.size() - pos_);
    if (pos_ >= s_.size()) return;
    if (s_[pos_] == '"') {
      pos_++;
      return;
    }
    pos_ = std::min(pos_ + 2, s_.size());  // an escape; a \u escape's digits hold no quote or backslash
  }
}

std::string_view Reader::TakeStringView(std::string& scratch) {
  SkipSpace();
  if (pos_ < s_.size()) pos_++;  // the opening quote
  size_t start = pos_;
  bool high = false;
  bool escaped = false;
  for (;;) {
    pos_ += PlainRun(s_.data() + pos_, s_.size() - pos_, high);
    if (pos_ >= s_.size() || s_[pos_] == '"') break;
    escaped = true;  // a backslash (no control bytes in checked text)
    pos_ = std::min(pos_ + 2, s_.size());
  }
  std::string_view body = s_.substr(start, pos_ - start);
  pos_ = std::min(pos_ + 1, s_.size());
  // In the common case the view points into the reader's text and scratch is untouched. Otherwise
  // it points into scratch and is valid until that string changes.
  if (!escaped && !(high && !ValidUTF8(body))) return body;
  DecodeStringBody(body, scratch);
  return scratch;
}

void Reader::TakeString(std::string& out) {
  std::string_view v = TakeStringView(out);
  // When decoding was needed, out already holds the result because it served as the scratch;
  // copying is for views into the text.
  if (v.data() != out.data()) out.assign(v);
}

std::string_view Reader::Skip() {
  SkipSpace();
  size_t start = pos_;
  if (pos_ >= s_.size()) return {};
  char c = s_[pos_];
  if (c == '"') {
    SkipString();
  } else if (c == '{' || c == '[') {
    // Counts both kinds of bracket together, which is enough because checked text pairs them
    // properly. Strings are passed over whole, so brackets inside them do not count.
    size_t depth = 0;
    while (pos_ < s_.size()) {
      c = s_[pos_];
      if (c == '"') {
        SkipString();
        continue;
      }
      pos_++;
      if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) break;
      }
    }
  } else {
    while (pos_ < s_.size()) {
      c = s_[pos_];
      // The same delimiters end a number, true, false or null, so the scalars need no case each.
      if (IsSpace(c) || c == ',' || c == ']' || c == '}') break;
      pos_++;
    }
  }
  // The returned text covers the value without the space around it, for callers that want it raw.
  return s_.substr(start, pos_ - start);
}

Value Reader::TakeValue() {
  SkipSpace();
  std::vector<uint32_t> counts;
  if (!Scanner<true>(s_, pos_, &counts).Value(0)) {  // checked text: this only counts
    Skip();
    return Value();
  }
  // Starts at the same pos_ as the scan, so the counts line up, and the value's offsets are
  // relative to the reader's whole text.
  Builder b(s_, pos_, counts);
  Value v;
  b.Build(v);
  pos_ = b.pos();
  return v;
}

void Reader::EnterObject() {
  // Steps over the brace. After this, call NextKey until it returns false, taking or skipping each
  // key's value in between.
  SkipSpace();
  if (pos_ < s_.size()) pos_++;
}

bool Reader::NextKey(std::string_view& key) {
  SkipSpace();
  if (pos_ >= s_.size()) return false;
  char c = s_[pos_];
  if (c == '}') {
    pos_++;
    // The closing brace is consumed, so the reader now stands behind the object.
    return false;
  }
  if (c == ',') pos_++;
  // The key may point into key_scratch_, which a later NextKey can overwrite, also one for a
  // nested object; copy it if it is needed after the value is read.
  key = TakeStringView(key_scratch_);
  SkipSpace();
  if (pos_ < s_.size()) pos_++;  // the colon
  return true;
}

void Reader::EnterArray() {
  SkipSpace();
  if (pos_ < s_.size()) pos_++;
}

bool Reader::NextItem() {
  // Does not consume the item itself: the caller must take or skip it before the next call, or the
  // position stops matching.
  SkipSpace();
  if (pos_ >= s_.size()) return false;
  char c = s_[pos_];
  if (c == ']') {
    pos_++;
    return false;
  }
  if (c == ',') pos_++;
  return true;
}

// ---------------------------------------------------------------------------
// Values

const Value* Value::Find(std::string_view key) const {
  // Searches from the back so that the last of several equal keys wins. The pointer refers into
  // this value's own members.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string_view Value::KindName() const { return KindText(kind_); }

void Codec<Value>::Write(Writer& w, const Value& v) {
  // Walks the tree recursively. Numbers go out as their original literals, while strings and keys
  // are escaped afresh by the writer's options.
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.Null();
      break;
    case Value::Kind::kBool:
      w.Bool(v.boolean());
      break;
    case Value::Kind::kNumber:
      w.Number(v.number());
      break;
    case Value::Kind::kString:
      w.String(v.str());
      break;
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
  // RFC 3339 has room for exactly four year digits.
  if (t.Year() < 0 || t.Year() > 9999) {
    w.Fail(Error::New(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]"));
    // Gives a pending key its value, so the writer's structure stays balanced after the failure.
    w.Null();
    return;
  }
  w.String(t.RFC3339Nano());
}

void Codec<Time>::Read(Reader& r, Time& out, Decoder& d) {
  if (r.Peek() != Reader::Kind::kString) {
    d.Fail(Error::New("Time.UnmarshalJSON: input is not a JSON string"));
    // Moves past the value so that decoding can continue with the next one after the error is
    // recorded.
    r.Skip();
    return;
  }
  // Must outlive the parse, since the view passed to it may point here.
  std::string scratch;
  Result<Time> t = Time::ParseRFC3339(r.TakeStringView(scratch));
  if (!t) {
    // The reader is already behind the string and out keeps its earlier value.
    d.Fail(t.error());
    return;
  }
  out = *t;
}

// ---------------------------------------------------------------------------
// Decoder

void Decoder::TypeMismatch(std::string_view got, std::string_view type) {
  // Returns early because a later mismatch would not replace the first error anyway.
  if (err_) return;
  TypeError te;
  te.value = std::string(got);
  te.type = std::string(type);
  std::string text = "json: cannot unmarshal " + te.value;
  if (path_.empty()) {
    text += " into Go value of type " + te.type;
  } else {
    // The record is the innermost one but the field is the full path: key a in Outer, then b in
    // Inner, reads "Go struct field Inner.a.b".
    te.record = std::string(path_.back().second);
    for (const auto& [key, record] : path_) {
      if (!te.field.empty()) te.field += '.';
      te.field.append(key);
    }
    text += " into Go struct field " + te.record + "." + te.field + " of type " + te.type;
  }
  err_ = Error::WithPayload(std::move(text), std::move(te));
}

void Decoder::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

std::string Decoder::SourceOf(const Value& v) const {
  // The offsets are used only if they fit the source and enclose something. A value without such a
  // span is written out again, which may differ in layout and escapes.
  if (!source_.empty() && v.end() <= source_.size() && v.begin() < v.end()) {
    return std::string(source_.substr(v.begin(), v.end() - v.begin()));
  }
  Writer w;
  Codec<Value>::Write(w, v);
  Result<std::string> text = std::move(w).Finish();
  return text ? *text : std::string();
}

// ---------------------------------------------------------------------------
// Helpers for the codecs

namespace internal {

std::string ShortTypeName(const std::type_info& t) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  // If demangling fails, the raw name from type_info is used.
  std::string name = status == 0 && demangled ? demangled : t.name();
  // __cxa_demangle allocates its result with malloc, so it is released with free, which accepts
  // null as well.
  std::free(demangled);
  // Drop template arguments and namespaces: "kavri::protocol::Device" is
  // "Device".
  if (size_t lt = name.find('<'); lt != std::string::npos) name.resize(lt);
  // Comes after the template cut, as the arguments may hold "::" too: a::List<b::Item> must give
  // List and not Item>.
  if (size_t colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

void Mismatch(Reader& r, Decoder& d, std::string_view type) {
  // Names the kind before Skip moves past the value.
  d.TypeMismatch(r.PeekKindName(), type);
  r.Skip();
}

// Decimal integers as strconv reads them in base 10: an optional sign ("+"
// only for signed), digits, range-checked. No fraction or exponent.
bool ParseInt(std::string_view lit, int64_t& out) {
  std::string_view digits = lit;
  // from_chars takes a minus but no plus, so the plus is removed by hand.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // The pointer comparison allows a minus only if no plus was removed, so "+-5" is refused.
  if (digits.empty() || !(IsDigit(digits[0]) || (digits[0] == '-' && digits.data() == lit.data()))) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The end test refuses 1.0 and 1e3, and the error code catches overflow. out may already hold
  // the leading digits when false is returned.
  return ec == std::errc() && end == digits.data() + digits.size();
}

bool ParseUint(std::string_view lit, uint64_t& out) {
  // Requiring a digit first turns away signs and the empty text.
  if (lit.empty() || !IsDigit(lit[0])) return false;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return ec == std::errc() && end == lit.data() + lit.size();
}

bool ParseDouble(std::string_view lit, double& out) {
  // The literal is JSON number text already; only overflow fails here.
  Result<double> r = base::ParseFloat(lit);
  if (!r) return false;
  out = *r;
  return true;
}

std::string IntTypeName(bool is_signed, size_t bytes) {
  // Eight bytes, signed, give "int64".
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
    // Other characters go through SimpleFold one rune at a time, and the folded form may differ in
    // length from the original.
    AppendRune(out, SimpleFold(r.rune));
    i += r.width;
  }
  return out;
}

// folded must already be FoldKey's output, since only key is folded here: "DeviceID" matches
// "deviceid".
bool FoldedEqual(std::string_view key, std::string_view folded) {
  bool ascii = true;
  for (char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Handled before the length test because folding can change the length of non-ASCII text. ASCII
  // keys take the loop below, which allocates nothing.
  if (!ascii) return FoldKey(key) == folded;
  if (key.size() != folded.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != folded[i]) return false;
  }
  return true;
}

std::string ValueText(const Value& v) {
  // HTML escaping is off so that <, > and & stay readable in the text.
  Writer w(Options{.escape_html = false});
  Codec<Value>::Write(w, v);
  Result<std::string> text = std::move(w).Finish();
  return text ? *text : std::string("null");
}

}  // namespace internal

}  // namespace kavri::base::json
