#include "run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int run_lock_take() {
  const int fd = open("/proc/mtd", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return kRunLockBusy;
  }
  return fd;
}
