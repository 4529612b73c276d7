#include "image_file.h"

#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "report.h"

uint64_t image_file_needed() {
  const auto* phdr = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
  const unsigned long count = getauxval(AT_PHNUM);
  uint64_t needed = 0;
  for (unsigned long i = 0; phdr && i < count; ++i) {
    const uint64_t end = uint64_t{phdr[i].p_offset} + phdr[i].p_filesz;
    if (phdr[i].p_type == PT_LOAD && end > needed)
      needed = end;
  }
  return needed;
}

int image_file_check(uint64_t needed, char (&problem)[kTableProblemChars]) {
  problem[0] = '\0';
  // The size from a seek to the end: stat would link musl's 64-bit time
  // conversions, over a kilobyte, for one number.
  // A file that cannot be looked at is refused too: its size is unknown,
  // so a copy cut short would go on into pages the file does not back.
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  const off_t size = fd < 0 ? -1 : lseek(fd, 0, SEEK_END);
  if (fd >= 0)
    close(fd);
  if (size < 0) {
    format_text(problem, sizeof problem,
                "Image table refused: this program's file cannot be read.");
    return -1;
  }
  if (static_cast<uint64_t>(size) >= needed)
    return 0;
  format_text(problem, sizeof problem,
              "Image table refused: this program's file is 0x%08llx bytes, "
              "cut short of the 0x%08llx it was built with.",
              static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(needed));
  return -1;
}
