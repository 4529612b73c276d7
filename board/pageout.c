/* Memory pressure aimed at one process, for the board: while the process
   PID lives, asks the kernel over and over to page out every page of its
   file-backed mappings (process_madvise with MADV_PAGEOUT over the ranges
   /proc/PID/maps lists with a path), so that a page it touches again is
   read again from its file. Locked mappings are refused (EINVAL) and keep
   their pages.

     pageout PID

   Ends when the process is gone, printing one line on standard output:
   "pageout rounds R advised B bytes refused E failed F" (calls that
   returned bytes, calls refused with EINVAL, other failed calls). Exit
   status 0, or 1 after a message on standard error. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

/* The system call numbers of 32-bit ARM (EABI) and the advice, for C
   libraries whose headers predate them (Linux 5.10). */
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_process_madvise
#define SYS_process_madvise 440
#endif
#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

enum { kMaxRanges = 256 };

struct counts {
  unsigned long rounds;
  unsigned long long advised;
  unsigned long refused;
  unsigned long failed;
};

/* The file-backed ranges of /proc/PID/maps, at most kMaxRanges; their
   number, or -1 when the process is gone. */
static int read_ranges(const char* maps_path, struct iovec* ranges) {
  FILE* maps = fopen(maps_path, "r");
  if (maps == NULL)
    return -1;
  char line[512];
  int count = 0;
  while (count < kMaxRanges && fgets(line, sizeof line, maps) != NULL) {
    unsigned long start = 0;
    unsigned long end = 0;
    int path_at = 0;
    if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &path_at) <
            2 ||
        path_at == 0 || line[path_at] != '/')
      continue;
    ranges[count].iov_base = (void*)start;
    ranges[count].iov_len = end - start;
    ++count;
  }
  fclose(maps);
  return count;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: pageout PID\n", stderr);
    return 1;
  }
  char* end = NULL;
  const long pid = strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || pid <= 0) {
    fputs("pageout: not a process id\n", stderr);
    return 1;
  }
  const int pidfd = (int)syscall(SYS_pidfd_open, (int)pid, 0U);
  if (pidfd < 0) {
    perror("pageout: pidfd_open");
    return 1;
  }
  char maps_path[32];
  snprintf(maps_path, sizeof maps_path, "/proc/%ld/maps", pid);
  struct counts counts = {0, 0, 0, 0};
  struct iovec ranges[kMaxRanges];
  for (;;) {
    const int count = read_ranges(maps_path, ranges);
    if (count < 0)
      break;
    ++counts.rounds;
    /* One call per range: a call stops at the first range it refuses. */
    for (int i = 0; i < count; ++i) {
      const long advised = syscall(SYS_process_madvise, pidfd, &ranges[i], 1UL,
                                   MADV_PAGEOUT, 0U);
      if (advised >= 0)
        counts.advised += (unsigned long long)advised;
      else if (errno == EINVAL)
        ++counts.refused;
      else if (errno == ESRCH)
        break;
      else
        ++counts.failed;
    }
  }
  close(pidfd);
  printf("pageout rounds %lu advised %llu bytes refused %lu failed %lu\n",
         counts.rounds, counts.advised, counts.refused, counts.failed);
  return 0;
}
