/*
 * Turns a stat mode into Go's text form, with type and special letters first, then nine permission
 * characters.
 */
#include "internal/base/filemode.h"

#include <sys/stat.h>

namespace kavri::base {

std::string FileModeString(mode_t mode) {
  std::string out;
  // Type and special bits in Go's letter order "dalTLDpSugct?".
  switch (mode & S_IFMT) {
    case S_IFDIR:
      out += 'd';
      break;
    case S_IFLNK:
      out += 'L';
      break;
    case S_IFBLK:
    case S_IFCHR:
      out += 'D';
      break;
    case S_IFIFO:
      out += 'p';
      break;
    case S_IFSOCK:
      out += 'S';
      break;
    default:
      break;
  }
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  // Kept out of the switch so that 'c' lands after 'u' and 'g', as the letter order requires.
  if ((mode & S_IFMT) == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  static constexpr char kRWX[] = "rwxrwxrwx";
  // Goes from bit 8 down to bit 0, so 0644 gives "rw-r--r--".
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kRWX[i] : '-';
  return out;
}

}  // namespace kavri::base
