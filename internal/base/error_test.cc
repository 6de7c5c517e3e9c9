/*
 * Checks that text, identity, payload and errno survive wrapping and joining, and that null errors
 * behave as "no error". Most tests build a small chain, then search it from the outermost error.
 */
#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

const Error kErrTest = Error::Sentinel("test sentinel");

struct APIErrorLike {
  int status;
};

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  Error e = Wrapf(Wrap(kErrTest, "inner"), "outer {}", 1);
  EXPECT_EQ(e.text(), "outer 1: inner: test sentinel");
  EXPECT_TRUE(Is(e, kErrTest));
  EXPECT_FALSE(Is(e, kErrEOF));
  // Same text, different identity.
  EXPECT_FALSE(Is(Error::New("test sentinel"), kErrTest));
}

TEST(ErrorTest, NullError) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "<nil>");
  EXPECT_FALSE(Is(e, kErrTest));
}

TEST(ErrorTest, JoinedMembers) {
  Error j = Error::Join({Error::New("a"), Error(), Wrap(kErrTest, "b")});
  EXPECT_EQ(j.text(), "a\nb: test sentinel");
  // The search goes from the wrapper's cause to the joined members, then to the second member's
  // cause.
  EXPECT_TRUE(Is(Wrap(j, "ctx"), kErrTest));
  EXPECT_TRUE(Error::Join({}).ok());
  EXPECT_EQ(Error::JoinWith({Error::New("x"), Error::New("y")}, "; ").text(), "x; y");
}

TEST(ErrorTest, TypedPayloadThroughWrapping) {
  Error e = Error::WithPayload("coord 500: boom", APIErrorLike{500});
  Error w = Wrap(Wrap(e, "a"), "b");
  const APIErrorLike* p = As<APIErrorLike>(w);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 500);
  // The lookup needs the exact stored type; the int field inside the payload does not count.
  EXPECT_EQ(As<int>(w), nullptr);
}

TEST(ErrorTest, ErrnoTexts) {
  struct Case {
    int errnum;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},  {EEXIST, "file exists"},
      {EACCES, "permission denied"},          {ECONNREFUSED, "connection refused"},
      {EADDRINUSE, "address already in use"}, {EAGAIN, "resource temporarily unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.errnum), c.text);
  Error p = PathError("open", "/p/wg.key", ENOENT);
  EXPECT_EQ(p.text(), "open /p/wg.key: no such file or directory");
  // The errno lies two causes down: the "load" wrapper, the path error, then the errno error.
  EXPECT_TRUE(IsErrno(Wrap(p, "load"), ENOENT));
  EXPECT_EQ(LinkError("rename", "/a", "/b", EEXIST).text(), "rename /a /b: file exists");
}

TEST(ErrorTest, ResultHelpers) {
  // The return type is spelled out because the two returns have different types, and both convert
  // to Result<int>.
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Failf("bad {}", 7);
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(ErrorOf(f(false)).text(), "bad 7");
}

}  // namespace
}  // namespace kavri::base
