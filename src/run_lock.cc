#include "run_lock.h"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "boot_slot.h"
#include "table_seal.h"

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

// Whether m holds a byte of [first, last].
bool holds_any(const pelk_mtd_info& m, uint32_t first, uint32_t last) {
  return m.start < m.end && first < m.end && m.start <= last;
}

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

int run_lock_devices(const image_table_view& table,
                     uint32_t seal_flags,
                     const pelk_mtd_info* partitions) {
  slot_record record{};
  const bool slots = (seal_flags & kSealSlots) != 0 &&
                     slot_record_read(table, partitions, &record) == 0;
  const uint32_t table_size = image_table_size(table);
  for (const pelk_mtd_info* m = partitions; m; m = m->next) {
    bool reached = false;
    for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
      const image_entry e = image_table_entry(table, p);
      reached =
          reached || holds_any(*m, e.flash_start_address, e.flash_end_address);
    }
    for (int copy = 0; slots && copy < 2; ++copy)
      reached =
          reached || holds_any(*m, record.env_copy[copy],
                               record.env_copy[copy] + record.env_size - 1);
    if (!reached)
      continue;
    // Left open: the lock goes with the process.
    const int fd = open(m->dev_path, kRunLockDeviceFlags);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      return kRunLockBusy;
  }
  return 0;
}
