// Lexical slash-separated paths with Go's path/filepath rules; nothing here
// touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kavri::base {

// The shortest equivalent path: "a/../b" → "b", "a//b/" → "a/b",
// "./x/" → "x", "/.." → "/", "" → ".".
std::string CleanPath(std::string_view p);
// Joins the non-empty parts with "/" and cleans; all empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> parts);
// target relative to base: Rel("/b/profiles", "/b/other") = "../other".
// An absolute and a relative path, or a base with ".." left after
// cleaning, give "Rel: can't make <target> relative to <base>".
Result<std::string> RelPath(std::string_view base, std::string_view target);
// The last element ("." for "", "/" for "/"), trailing slashes ignored.
std::string BasePath(std::string_view p);
// All but the last element, cleaned ("." when there is no slash).
std::string DirPath(std::string_view p);

}  // namespace kavri::base
