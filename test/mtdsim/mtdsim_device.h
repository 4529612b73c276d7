// The simulated MTD character devices: what mtdchar and a NOR flash
// driver do for open, MEMGETINFO, MEMERASE, lseek, write and close, over
// a flash file changed in place. Every call is logged, and faults are
// injected as the faults file says. The functions take the caller's
// arguments and return what the system call would, with the errno in *err.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mtdsim_config.h"

struct sim_file {
  const sim_partition* partition;
  uint64_t pos;     // the file position, as the kernel keeps it
  bool writable;    // opened O_WRONLY or O_RDWR
  bool write_only;  // opened O_WRONLY: reads fail
};

struct sim_state {
  std::string dir;
  std::vector<sim_partition> partitions;
  std::vector<sim_fault> faults;
  int flash_fd = -1;
  int log_fd = -1;
  uint64_t ops = 0;  // device operations so far
  uint64_t ops_of_kind[kOpCount] = {};
  bool cut_pending = false;  // the current operation is the last
  bool cut_now = false;      // the caller must end the process
  // Signal, sleep and reread faults of the current operation, carried
  // out once it is logged.
  std::vector<const sim_fault*> after;
  std::map<int, sim_file> files;  // descriptors handed out
};

// Exit status of a process ended by a "cut" fault.
constexpr int kCutExitStatus = 99;

// Reads DIR/layout and DIR/faults and opens DIR/flash.bin and DIR/log.
// 0, or -1 with *error set.
int sim_load(const std::string& dir, sim_state* state, std::string* error);

// Closes what sim_load opened.
void sim_unload(sim_state* state);

bool sim_is_device_path(const char* path);
bool sim_owns(const sim_state& state, int fd);

int sim_open(sim_state& state, const char* path, int flags, int* err);
// The open of a device node for its run lock (kRunLockDeviceFlags): not a
// device operation, neither counted nor logged. A descriptor on the
// simulation's own file for the device, DIR/lock_dev_mtdN, which the
// caller's flock locks: updaters on one simulation meet there, those on
// others never do. ENOENT for a device the layout does not list.
int sim_open_lock(const sim_state& state, const char* path, int* err);
int sim_ioctl(sim_state& state,
              int fd,
              unsigned long request,
              void* arg,
              int* err);
off_t sim_lseek(sim_state& state, int fd, off_t offset, int whence, int* err);
ssize_t sim_write(sim_state& state,
                  int fd,
                  const void* data,
                  size_t count,
                  int* err);
int sim_close(sim_state& state, int fd, int* err);
// What fstat answers for the descriptor: the node's type and numbers (see
// sim_partition). Not a device operation: neither logged nor counted.
int sim_fstat(const sim_state& state, int fd, struct stat* st);
// read (at == -1: at the file position, which advances) or pread (at the
// offset given).
ssize_t sim_read(sim_state& state,
                 int fd,
                 void* data,
                 size_t count,
                 int64_t at,
                 int* err);

// A call of the process itself (kOpExe, kOpMlockall): counted apart from
// the device operations. The errno it must fail with, or 0.
int sim_process_fault(sim_state& state, int op);

// open/write/close straight to the kernel, past any interposer.
int sim_raw_open(const char* path, int flags, int mode);
ssize_t sim_raw_write(int fd, const void* data, size_t count);
int sim_raw_close(int fd);

// The whole content of a file, read past any interposer; false if it
// cannot be read.
bool sim_raw_read_file(const std::string& path, std::string* text);
