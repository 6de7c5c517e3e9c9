// Go's %q of a string (strconv.Quote): double quotes, backslash escapes
// for quotes, backslashes and control characters, \xNN for each invalid
// UTF-8 byte, and printable non-ASCII text (Chinese, "—→…µ", "⚠️") kept
// literal.
#pragma once

#include <string>
#include <string_view>

namespace kavri::base {

// `a"b⏎` → `"a\"b\n"`; `主机` → `"主机"`; bytes FF FE → `"\xff\xfe"`;
// U+00A0 → `"\u00a0"`; U+E0001 → `"\U000e0001"`.
std::string Quote(std::string_view s);

// The quoting of duration and time parse errors: double quotes, `"` and
// `\` backslashed, and every byte of a control or non-ASCII character as
// \xNN (`"1\xc2\xb5"`).
std::string QuoteTimeText(std::string_view s);

}  // namespace kavri::base
