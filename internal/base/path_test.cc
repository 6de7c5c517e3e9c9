/*
 * Checks the path functions against tables and single cases, with the weight on the edges: empty
 * input, the root, leading ".." and repeated slashes. No case needs a real file, since the
 * functions work on text alone.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"a/../b", "b"}, {"a//b/", "a/b"}, {"./x/", "x"},      {"/..", "/"},          {"", "."},
      {"/", "/"},      {"..", ".."},     {"../..", "../.."}, {"a/../..", ".."},     {"/a/./b/../c", "/a/c"},
      {"a/b/..", "a"}, {"//a", "/a"},    {"./", "."},        {"a/../../b", "../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, JoinBaseDir) {
  EXPECT_EQ(JoinPath({"/var/lib", "kavri-agent", "state.json"}), "/var/lib/kavri-agent/state.json");
  // Empty parts add no slash, so the joined text is "a/../b/". Were they kept, the leading one
  // would make the result absolute.
  EXPECT_EQ(JoinPath({"", "a", "", "../b/"}), "b");
  EXPECT_EQ(JoinPath({"", ""}), "");
  // A later part with a leading slash does not start over: "/a//b" is cleaned to "/a/b".
  EXPECT_EQ(JoinPath({"/a", "/b"}), "/a/b");
  EXPECT_EQ(BasePath("/b/profiles/"), "profiles");
  EXPECT_EQ(BasePath("file"), "file");
  EXPECT_EQ(BasePath("///"), "/");
  EXPECT_EQ(BasePath(""), ".");
  EXPECT_EQ(DirPath("/b/profiles/x.json"), "/b/profiles");
  EXPECT_EQ(DirPath("x.json"), ".");
  EXPECT_EQ(DirPath("/x"), "/");
}

TEST(PathTest, Rel) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  };
  // The last two rows fail for different reasons: one mixes an absolute with a relative path, the
  // other has a base that climbs above its start.
  const Case cases[] = {
      {"/b/profiles", "/b/other", "../other"},
      {"/b/profiles", "/b/profiles/a/c", "a/c"},
      {"/b/profiles", "/b/profiles", "."},
      {"/a/b/c", "/a", "../.."},
      {"a", "b", "../b"},
      {".", "x/y", "x/y"},
      {"/", "/x", "x"},
      {"/a", "b", nullptr},
      {"..", "a", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> r = RelPath(c.base, c.target);
    if (c.want) {
      // ASSERT stops the test here, so the next line never dereferences a failed result.
      ASSERT_TRUE(r) << c.base << " " << c.target;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.base << " " << c.target;
      EXPECT_EQ(r.error().text(), fmt::format("Rel: can't make {} relative to {}", c.target, c.base));
    }
  }
}

}  // namespace
}  // namespace kavri::base
