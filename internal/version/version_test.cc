#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace kavri::version {
namespace {

TEST(VersionTest, StringForm) {
  EXPECT_FALSE(Version().empty());
  EXPECT_EQ(String(), Version() + " (commit " + Commit() + ", built " + BuildDate() + ")");
}

}  // namespace
}  // namespace kavri::version
