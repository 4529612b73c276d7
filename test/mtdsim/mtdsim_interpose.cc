// The LD_PRELOAD face of the simulated flash. With MTDSIM_DIR set, "/proc/mtd"
// is served from MTDSIM_DIR/proc_mtd, "/proc/device-tree/compatible" from
// MTDSIM_DIR/dt_compatible, "/proc/cmdline" from MTDSIM_DIR/cmdline, and
// "/dev/mtd*" are simulated; every other call goes on to the next definition
// (the C library's, or a sanitizer's interceptor) unchanged. An abstract
// Unix socket name is bound with the simulation's folder added, and a device
// node opened for its run lock is a file of the simulation's folder, so
// that runs on different simulations never meet at either lock and runs on
// one always do.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "mtdsim_device.h"
#include "run_lock.h"

namespace {

template <class F>
F next_definition(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  F f;
  static_assert(sizeof f == sizeof symbol);
  std::memcpy(&f, &symbol, sizeof f);
  return f;
}

#define NEXT(name) \
  static const auto next_fn = next_definition<decltype(&name)>(#name)

[[noreturn]] void die(const std::string& message) {
  const std::string line = "mtdsim: " + message + "\n";
  sim_raw_write(2, line.data(), line.size());
  _exit(97);
}

// The simulation, or nullptr when MTDSIM_DIR is not set. Made on first
// use and kept to the end of the process.
sim_state* sim() {
  static sim_state* state = []() -> sim_state* {
    const char* dir = std::getenv("MTDSIM_DIR");
    if (!dir || !*dir)
      return nullptr;
    auto* s = new sim_state;
    std::string error;
    if (sim_load(dir, s, &error) != 0)
      die(error);
    return s;
  }();
  return state;
}

sim_state* owner_of(int fd) {
  sim_state* s = sim();
  return s && sim_owns(*s, fd) ? s : nullptr;
}

// Sets errno from the simulated call and ends the process after a cut.
template <class T>
T finish(sim_state* s, T result, int err) {
  if (s->cut_now)
    _exit(kCutExitStatus);
  if (result < 0)
    errno = err;
  return result;
}

bool is_proc_mtd(const char* path) {
  return path && std::strcmp(path, "/proc/mtd") == 0;
}

std::string proc_mtd_path(const sim_state& s) {
  return s.dir + "/proc_mtd";
}

int open_device(const char* path, int flags) {
  sim_state* s = sim();
  int err = 0;
  if (flags == kRunLockDeviceFlags) {
    const int fd = sim_open_lock(*s, path, &err);
    errno = err;
    return fd;
  }
  const int fd = sim_open(*s, path, flags, &err);
  return finish(s, fd, err);
}

bool simulated(const char* path) {
  return sim_is_device_path(path) && sim();
}

// The path to open in place of `path`: the served listing for
// "/proc/mtd", the served device-tree list for
// "/proc/device-tree/compatible", the served kernel command line for
// "/proc/cmdline", the path itself otherwise.
const char* opened_path(const char* path) {
  if (!sim())
    return path;
  if (is_proc_mtd(path)) {
    static const std::string listing = proc_mtd_path(*sim());
    return listing.c_str();
  }
  if (std::strcmp(path, "/proc/device-tree/compatible") == 0) {
    static const std::string compatible = sim()->dir + "/dt_compatible";
    return compatible.c_str();
  }
  if (std::strcmp(path, "/proc/cmdline") == 0) {
    static const std::string cmdline = sim()->dir + "/cmdline";
    return cmdline.c_str();
  }
  return path;
}

// True, with errno set, when the faults make this open of the program's
// own file fail.
bool own_file_fails(const char* path) {
  sim_state* s =
      path && std::strcmp(path, "/proc/self/exe") == 0 ? sim() : nullptr;
  const int err = s ? sim_process_fault(*s, kOpExe) : 0;
  if (err != 0)
    errno = err;
  return err != 0;
}

}  // namespace

extern "C" {

FILE* fopen(const char* path, const char* mode) {
  NEXT(fopen);
  if (is_proc_mtd(path) && sim())
    return next_fn(proc_mtd_path(*sim()).c_str(), mode);
  return next_fn(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  NEXT(fopen64);
  if (is_proc_mtd(path) && sim())
    return next_fn(proc_mtd_path(*sim()).c_str(), mode);
  return next_fn(path, mode);
}

int open(const char* path, int flags, ...) {
  NEXT(open);
  if (simulated(path))
    return open_device(path, flags);
  if (own_file_fails(path))
    return -1;
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return next_fn(opened_path(path), flags, mode);
}

int open64(const char* path, int flags, ...) {
  NEXT(open64);
  if (simulated(path))
    return open_device(path, flags);
  if (own_file_fails(path))
    return -1;
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return next_fn(opened_path(path), flags, mode);
}

int __open_2(const char* path, int flags);
int __open_2(const char* path, int flags) {
  NEXT(__open_2);
  if (simulated(path))
    return open_device(path, flags);
  if (own_file_fails(path))
    return -1;
  return next_fn(opened_path(path), flags);
}

int __open64_2(const char* path, int flags);
int __open64_2(const char* path, int flags) {
  NEXT(__open64_2);
  if (simulated(path))
    return open_device(path, flags);
  if (own_file_fails(path))
    return -1;
  return next_fn(opened_path(path), flags);
}

int ioctl(int fd, unsigned long request, ...) __THROW {
  NEXT(ioctl);
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (sim_state* s = owner_of(fd)) {
    int err = 0;
    const int result = sim_ioctl(*s, fd, request, arg, &err);
    return finish(s, result, err);
  }
  return next_fn(fd, request, arg);
}

off_t lseek(int fd, off_t offset, int whence) __THROW {
  NEXT(lseek);
  if (sim_state* s = owner_of(fd)) {
    int err = 0;
    const off_t result = sim_lseek(*s, fd, offset, whence, &err);
    return finish(s, result, err);
  }
  return next_fn(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) __THROW {
  NEXT(lseek64);
  if (sim_state* s = owner_of(fd)) {
    int err = 0;
    const off64_t result = sim_lseek(*s, fd, offset, whence, &err);
    return finish(s, result, err);
  }
  return next_fn(fd, offset, whence);
}

ssize_t write(int fd, const void* data, size_t count) {
  NEXT(write);
  if (sim_state* s = owner_of(fd)) {
    int err = 0;
    const ssize_t result = sim_write(*s, fd, data, count, &err);
    return finish(s, result, err);
  }
  return next_fn(fd, data, count);
}

ssize_t read(int fd, void* data, size_t count) {
  NEXT(read);
  if (sim_state* s = owner_of(fd)) {
    int err = 0;
    const ssize_t result = sim_read(*s, fd, data, count, -1, &err);
    return finish(s, result, err);
  }
  return next_fn(fd, data, count);
}

ssize_t pread(int fd, void* data, size_t count, off_t at) {
  NEXT(pread);
  if (sim_state* s = owner_of(fd)) {
    int err = 0;
    const ssize_t result =
        sim_read(*s, fd, data, count, at < 0 ? -2 : at, &err);
    return finish(s, result, err);
  }
  return next_fn(fd, data, count, at);
}

ssize_t pread64(int fd, void* data, size_t count, off64_t at) {
  NEXT(pread64);
  if (sim_state* s = owner_of(fd)) {
    int err = 0;
    const ssize_t result =
        sim_read(*s, fd, data, count, at < 0 ? -2 : at, &err);
    return finish(s, result, err);
  }
  return next_fn(fd, data, count, at);
}

int mlockall(int flags) __THROW {
  NEXT(mlockall);
  if (sim_state* s = sim()) {
    if (const int err = sim_process_fault(*s, kOpMlockall)) {
      errno = err;
      return -1;
    }
  }
  return next_fn(flags);
}

// A sealed run locks parts of its memory with mlock: each call counts as
// one of the `mlockall` process calls.
int mlock(const void* address, size_t length) __THROW {
  NEXT(mlock);
  if (sim_state* s = sim()) {
    if (const int err = sim_process_fault(*s, kOpMlockall)) {
      errno = err;
      return -1;
    }
  }
  return next_fn(address, length);
}

int bind(int fd, const sockaddr* address, socklen_t length) __THROW {
  NEXT(bind);
  constexpr size_t kPath = offsetof(sockaddr_un, sun_path);
  sim_state* s = sim();
  sockaddr_un named{};
  if (!s || !address || address->sa_family != AF_UNIX || length <= kPath ||
      length > sizeof named ||
      reinterpret_cast<const sockaddr_un*>(address)->sun_path[0] != '\0')
    return next_fn(fd, address, length);
  // The abstract name, then '@' and the folder's hash.
  std::memcpy(&named, address, length);
  char tag[24];
  const size_t tag_length = static_cast<size_t>(
      std::snprintf(tag, sizeof tag, "@%zx", std::hash<std::string>{}(s->dir)));
  const size_t used = length - kPath;
  if (used + tag_length > sizeof named.sun_path)
    die("abstract socket name too long to tag");
  std::memcpy(named.sun_path + used, tag, tag_length);
  return next_fn(fd, reinterpret_cast<const sockaddr*>(&named),
                 static_cast<socklen_t>(length + tag_length));
}

// glibc 2.33 and later export fstat and fstat64 (the program calls the
// one its _FILE_OFFSET_BITS picks); their own calls inside the C library
// go to the system call directly. On x86_64 both fill the same layout.
static_assert(sizeof(struct stat) == sizeof(struct stat64));
static_assert(offsetof(struct stat, st_rdev) ==
              offsetof(struct stat64, st_rdev));

int fstat(int fd, struct stat* st) __THROW {
  NEXT(fstat);
  if (const sim_state* s = owner_of(fd))
    return sim_fstat(*s, fd, st);
  return next_fn(fd, st);
}

int fstat64(int fd, struct stat64* st) __THROW {
  NEXT(fstat64);
  if (const sim_state* s = owner_of(fd))
    return sim_fstat(*s, fd, reinterpret_cast<struct stat*>(st));
  return next_fn(fd, st);
}

int close(int fd) {
  NEXT(close);
  if (sim_state* s = owner_of(fd)) {
    int err = 0;
    const int result = sim_close(*s, fd, &err);
    return finish(s, result, err);
  }
  return next_fn(fd);
}

}  // extern "C"
