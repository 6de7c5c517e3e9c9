/*
 * Rewrites slash-separated paths purely as text. CleanPath splits a path into elements and
 * resolves "." and ".." on a stack. JoinPath and DirPath pass their result through it, and RelPath
 * cleans both inputs first, so its element-by-element comparison never meets doubled or trailing
 * slashes. Symbolic links are not consulted: "a/../b" becomes "b" even where a is a link.
 */
#include "internal/base/path.h"

#include <vector>

namespace kavri::base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it unless that is itself a kept "..": "a/../.." pops a,
      // then pushes "..". With nothing to pop in a rooted path it is dropped, as "/" has no
      // parent.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (const std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

Result<std::string> RelPath(std::string_view basepath, std::string_view targpath) {
  const std::string base = CleanPath(basepath);
  const std::string targ = CleanPath(targpath);
  if (targ == base) return std::string(".");
  // An empty view for "." leaves the base no element to climb out of, so "." to "x/y" gives "x/y".
  std::string_view b = base == "." ? std::string_view() : std::string_view(base);
  std::string_view t = targ == "." ? std::string_view() : std::string_view(targ);
  const bool base_slashed = !b.empty() && b[0] == '/';
  const bool targ_slashed = !t.empty() && t[0] == '/';
  auto cannot = [&] { return Fail(Errorf("Rel: can't make {} relative to {}", targpath, basepath)); };
  if (base_slashed != targ_slashed) return cannot();
  // Skip the common leading elements.
  const size_t bl = b.size(), tl = t.size();
  // b0 and t0 mark the start of the current element, bi and ti its end. For "/b/profiles" and
  // "/b/other" the loop stops with both starts at 3.
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && b[bi] != '/') ++bi;
    while (ti < tl && t[ti] != '/') ++ti;
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // The name of the directory below an unmatched ".." is unknown, so no text could lead back down
  // into it.
  if (b.substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Base elements left: climb out of each.
    size_t seps = 0;
    // One ".." covers the first base element left and each slash adds another: "b/c" left over
    // gives "../..".
    for (size_t k = b0; k < bl; ++k) seps += b[k] == '/';
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += '/';
      out += t.substr(t0);
    }
    return out;
  }
  return std::string(t.substr(t0));
}

std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  const size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

std::string DirPath(std::string_view p) {
  const size_t i = p.rfind('/');
  // The slash is kept so that "/x" yields "/"; an empty string would be cleaned to ".".
  const std::string_view dir = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return CleanPath(dir);
}

}  // namespace kavri::base
