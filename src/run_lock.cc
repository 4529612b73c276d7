#include "run_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

// The lock's name: an abstract address starts with a NUL byte, and its
// length is the address's, with no terminating NUL.
constexpr char kLockName[] = "\0fwupdate.run";

}  // namespace

int run_lock_take() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  static_assert(sizeof kLockName - 1 <= sizeof address.sun_path);
  for (size_t i = 0; i + 1 < sizeof kLockName; ++i)
    address.sun_path[i] = kLockName[i];
  const socklen_t length = static_cast<socklen_t>(
      offsetof(sockaddr_un, sun_path) + sizeof kLockName - 1);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
    return fd;
  const int error = errno;
  close(fd);
  return error == EADDRINUSE ? kRunLockBusy : -1;
}
