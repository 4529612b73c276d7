/*
 * Works out the minor number the path promises and compares it with what the open descriptor
 * reports: /dev/mtd3 must be minor 6.
 */
#include "mtd_node.h"

#include <linux/major.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>

static_assert(kMtdCharMajor == MTD_CHAR_MAJOR);

bool mtd_node_is(int fd, const char* dev_path) {
  constexpr char kPrefix[] = "/dev/mtd";
  // A path shorter than the prefix mismatches at its terminator, so nothing past it is read.
  for (unsigned i = 0; i + 1 < sizeof kPrefix; ++i)
    if (dev_path[i] != kPrefix[i])
      return false;
  const char* digits = dev_path + sizeof kPrefix - 1;
  // Minors have 20 bits: a larger N names no device (and 2N cannot wrap).
  uint32_t n = 0;
  for (const char* d = digits; *d != '\0'; ++d) {
    if (*d < '0' || *d > '9' || n > (1u << 20))
      return false;
    n = n * 10 + static_cast<uint32_t>(*d - '0');
  }
  struct stat st {};
  // Without the digit test, a bare "/dev/mtd" would pass for N = 0.
  return *digits != '\0' && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
         major(st.st_rdev) == kMtdCharMajor && minor(st.st_rdev) == 2 * n;
}
