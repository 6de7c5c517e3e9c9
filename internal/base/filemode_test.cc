/*
 * Checks FileModeString against a table of made-up modes, then against modes that lstat and stat
 * report for a real device and a fresh directory.
 */
#include "internal/base/filemode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace kavri::base {
namespace {

TEST(FileModeTest, GoLetters) {
  struct Case {
    mode_t mode;
    const char* want;
  };
  const Case cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFREG | 0600, "-rw-------"},
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFSOCK | 0666, "Srw-rw-rw-"},
      {S_IFIFO | 0600, "prw-------"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
      {S_IFREG | S_ISGID | 0755, "grwxr-xr-x"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileModeString(c.mode), c.want) << c.want;
}

TEST(FileModeTest, RealFiles) {
  struct stat st;
  ASSERT_EQ(lstat("/dev/null", &st), 0);
  EXPECT_EQ(FileModeString(st.st_mode), "Dcrw-rw-rw-");
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/kavri-mode-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Pins the permission bits, so the expected text rests on this call and not on how the directory
  // was created.
  ASSERT_EQ(chmod(dir, 0700), 0);
  ASSERT_EQ(stat(dir, &st), 0);
  EXPECT_EQ(FileModeString(st.st_mode), "drwx------");
  rmdir(dir);
}

}  // namespace
}  // namespace kavri::base
