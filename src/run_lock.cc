#include "run_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

// The lock's address: the start of a sockaddr_un, its path an abstract
// name (a NUL byte first, then the name with no terminating NUL, its
// length the address's).
struct lock_address {
  sa_family_t family;
  char path[14];
};
static_assert(offsetof(lock_address, path) == offsetof(sockaddr_un, sun_path));
constexpr lock_address kLockAddress = {AF_UNIX, "\0fwupdate.run"};
constexpr socklen_t kLockAddressBytes =
    offsetof(lock_address, path) + sizeof kLockAddress.path - 1;

}  // namespace

int run_lock_take() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&kLockAddress),
           kLockAddressBytes) == 0)
    return fd;
  const int error = errno;
  close(fd);
  return error == EADDRINUSE ? kRunLockBusy : -1;
}
