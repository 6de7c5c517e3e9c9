#include "internal/version/version.h"

#include <gtest/gtest.h>

#include <regex>

namespace kavri::version {
namespace {

TEST(VersionTest, StringForm) {
  // Release manifests name versions "v" and three numbers, and the upgrade
  // compares them with this stamp byte for byte.
  EXPECT_TRUE(std::regex_match(Version(), std::regex(R"(v[0-9]+\.[0-9]+\.[0-9]+)"))) << Version();
  EXPECT_EQ(String(), Version() + " (commit " + Commit() + ", built " + BuildDate() + ")");
}

}  // namespace
}  // namespace kavri::version
