#include "internal/service/rootfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/owndir_testutil.h"

namespace kavri::service {
namespace {

namespace fs = std::filesystem;

// A scratch directory whose directories up to "/" are the runner's or
// root's and writable by no one else (unlike /tmp, wherever the checkout
// lies): good/ holds the file; bad/ beside it is writable by others,
// group/ by its group; good/link leads to bad/.
class RootFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (scratch.path().empty()) GTEST_SKIP() << scratch.reason();
    dir = scratch.path();
    // Modes set whatever the caller's umask.
    for (const auto& [name, mode] :
         {std::pair<const char*, mode_t>{"good", 0755}, {"good/sub", 0755}, {"bad", 0757}, {"group", 0775}}) {
      fs::create_directories(dir + "/" + name);
      ASSERT_EQ(::chmod((dir + "/" + name).c_str(), mode), 0);
      std::ofstream(dir + "/" + name + "/ca.pem") << name;
    }
    fs::create_directory_symlink(dir + "/bad", dir + "/good/link");
  }
  base::Result<std::string> Read(const std::string& path) { return ReadRootFile(path, 1 << 20, ::geteuid()); }
  base::testutil::OwnDir scratch;
  std::string dir;
};

TEST_F(RootFileTest, ByWhatIsOpenedNotByItsSpelling) {
  for (const std::string& good : {dir + "/good/ca.pem", dir + "//good/./ca.pem", dir + "/good/sub/../ca.pem",
                                  "/proc/self/root" + dir + "/good/ca.pem", dir + "/bad/../good/ca.pem"}) {
    auto text = Read(good);
    ASSERT_TRUE(text.has_value()) << good << ": " << text.error().text();
    EXPECT_EQ(*text, "good");
  }
  // A directory above the file that others, or only its group, may write.
  const std::string others = "the directory " + dir + "/bad is writable by others than its owner (mode 0757)";
  const std::string group = "the directory " + dir + "/group is writable by others than its owner (mode 0775)";
  for (const auto& [bad, says] : std::vector<std::pair<std::string, std::string>>{
           {dir + "/bad/ca.pem", others},
           {dir + "//bad/ca.pem", others},
           {dir + "/./bad/ca.pem", others},
           {"/" + dir + "/bad/ca.pem", others},
           {"/proc/self/root" + dir + "/bad/ca.pem", others},
           {dir + "/good/link/ca.pem", others},
           {dir + "/good/../bad/ca.pem", others},
           {dir + "/group/ca.pem", group},
           {dir + "/good/../group/ca.pem", group},
       }) {
    auto text = Read(bad);
    ASSERT_FALSE(text.has_value()) << bad;
    EXPECT_EQ(text.error().text(), bad + ": " + says);
  }
  for (const auto& [path, says] : std::vector<std::pair<std::string, std::string>>{
           {"good/ca.pem", "good/ca.pem: not an absolute path"},
           {dir + "/good/", dir + "/good/: not the path of a file"},
           {dir + "/good/sub", "read " + dir + "/good/sub: not a regular file"},
           {dir + "/good/nope", dir + "/good/nope: no such file or directory"},
       }) {
    auto text = Read(path);
    ASSERT_FALSE(text.has_value()) << path;
    EXPECT_NE(text.error().text().find(says), std::string::npos) << text.error().text();
  }
  // A link as the file's own name is not followed; a FIFO is not waited on.
  fs::create_symlink(dir + "/good/ca.pem", dir + "/good/ca-link.pem");
  EXPECT_TRUE(base::IsErrno(Read(dir + "/good/ca-link.pem").error(), ELOOP));
  ASSERT_EQ(::mkfifo((dir + "/good/fifo").c_str(), 0644), 0);
  EXPECT_FALSE(Read(dir + "/good/fifo").has_value());
}

// A file that is not there is judged where it could be put: the not-exist
// error only where no other user could make the rest of its path.
TEST_F(RootFileTest, AMissingFileIsJudgedByTheDeepestDirectoryThatIsThere) {
  fs::create_symlink(dir + "/bad/later", dir + "/good/dangling");
  const std::string others = "the directory " + dir + "/bad is writable by others than its owner (mode 0757)";
  struct Case {
    std::string path;
    std::string says;  // empty: not there, IsNotExist
  };
  for (const Case& c : std::vector<Case>{
           {dir + "/good/nope.env", ""},
           {dir + "/good/sub/a/b/nope.env", ""},
           {dir + "/nope/nope.env", ""},
           {dir + "/bad/nope.env", dir + "/bad/nope.env: " + others},
           {dir + "/bad/sub/nope.env", dir + "/bad/sub/nope.env: " + others},
           {dir + "/bad/a/b/nope.env", dir + "/bad/a/b/nope.env: " + others},
           {dir + "/good/link/sub/nope.env", dir + "/good/link/sub/nope.env: " + others},
           {dir + "/good/dangling/nope.env",
            dir + "/good/dangling/nope.env: " + dir + "/good/dangling leads to no directory"},
       }) {
    auto text = Read(c.path);
    ASSERT_FALSE(text.has_value()) << c.path;
    if (c.says.empty()) {
      EXPECT_TRUE(base::IsNotExist(text.error())) << c.path << ": " << text.error().text();
    } else {
      EXPECT_FALSE(base::IsNotExist(text.error())) << c.path;
      EXPECT_EQ(text.error().text(), c.says);
    }
  }
}

// A link to the null device reads as empty where that is asked for (a
// drop-in systemd has switched off); any other link stays refused.
TEST_F(RootFileTest, ALinkToTheNullDevice) {
  fs::create_symlink("/dev/null", dir + "/good/off.conf");
  fs::create_symlink("../../../../../../../../../../../../dev/null", dir + "/good/relative.conf");
  fs::create_symlink(dir + "/good/ca.pem", dir + "/good/file.conf");
  fs::create_symlink(dir + "/bad/null", dir + "/good/others.conf");
  fs::create_symlink("/dev/zero", dir + "/good/zero.conf");
  auto off = ReadRootFile(dir + "/good/off.conf", 1 << 20, ::geteuid(), /*null_device=*/true);
  ASSERT_TRUE(off.has_value()) << off.error().text();
  EXPECT_EQ(*off, "");
  EXPECT_TRUE(base::IsErrno(Read(dir + "/good/off.conf").error(), ELOOP));
  for (const char* name : {"relative.conf", "file.conf", "others.conf", "zero.conf"}) {
    auto text = ReadRootFile(dir + "/good/" + name, 1 << 20, ::geteuid(), /*null_device=*/true);
    ASSERT_FALSE(text.has_value()) << name;
    EXPECT_TRUE(base::IsErrno(text.error(), ELOOP)) << name << ": " << text.error().text();
  }
}

// As root: root's own file only, in directories only root can change.
using RootFileRootTest = RootFileTest;
TEST_F(RootFileRootTest, RootsFileInRootsDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(ReadRootFile(dir + "/good/ca.pem", 1 << 20).has_value());
  ASSERT_EQ(::chown((dir + "/good/ca.pem").c_str(), 65534, 65534), 0);
  auto text = ReadRootFile(dir + "/good/ca.pem", 1 << 20);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), "read " + dir + "/good/ca.pem: owned by uid 65534, not 0");
  ASSERT_EQ(::chown((dir + "/good/ca.pem").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((dir + "/good").c_str(), 65534, 65534), 0);
  text = ReadRootFile(dir + "/good/ca.pem", 1 << 20);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), dir + "/good/ca.pem: the directory " + dir + "/good is owned by uid 65534");
}

}  // namespace
}  // namespace kavri::service
