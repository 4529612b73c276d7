// The simulated flash's configuration: the layout of its devices and the
// faults to inject, each read from a small text file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One /dev/mtdN: where its bytes lie in the flash file and its geometry.
struct sim_partition {
  std::string path;       // "/dev/mtdN"
  uint64_t flash_offset;  // first byte in the flash file
  uint32_t size;
  uint32_t erasesize;
  uint32_t flags;  // as MEMGETINFO answers them
  bool read_only;  // opening for writing fails with EACCES, as in mtdchar
  // What fstat of a descriptor answers: a character device (st_rdev
  // `rdev`, by default the kernel's makedev(90, 2N)), or a regular file
  // whose ioctls fail with ENOTTY.
  bool regular;
  uint64_t rdev;
  // A symlink: opening the path opens this device instead (empty: none).
  std::string node;
};

// The operations that are counted, in the order of sim_op_name.
enum sim_op {
  kOpOpen,
  kOpGetinfo,
  kOpErase,
  kOpSeek,
  kOpWrite,
  kOpClose,
  kOpIoctl,
  kOpRead,
  // Calls of the process, not of a device: not counted among the device
  // operations, only with #N and "fail".
  kOpExe,       // open of /proc/self/exe
  kOpMlockall,  // mlockall
  kOpAny,
  kOpCount
};

const char* sim_op_name(int op);

constexpr int kFaultFail = 0;        // the call fails with errno `arg`
constexpr int kFaultErasesize0 = 1;  // MEMGETINFO answers erasesize 0
constexpr int kFaultShort = 2;       // write transfers `arg` bytes at most
constexpr int kFaultCut = 3;         // the process ends after the call
constexpr int kFaultStuck = 4;       // a write leaves bits unprogrammed
// After the call completes and is logged:
constexpr int kFaultSignal = 5;  // the process sends itself signal `arg`
constexpr int kFaultSleep = 6;   // the call returns `arg` ms later
constexpr int kFaultReread = 7;  // the program's table pages are dropped
constexpr int kFaultChange = 8;  // a byte of the program's table changes

struct sim_fault {
  int op;         // sim_op; kOpAny only with a global count
  bool global;    // `when` counts all operations (@K), else this op's (#N)
  uint64_t when;  // 1-based
  int action;     // kFault*
  long arg;       // errno for kFaultFail, byte count for kFaultShort, byte
                  // index within the write for kFaultStuck, the signal for
                  // kFaultSignal, milliseconds for kFaultSleep
  unsigned char stuck_mask;  // kFaultStuck: the bits left unprogrammed
  int line;                  // line in the faults file, for messages
};

// Lines "PATH OFFSET SIZE ERASESIZE [OPTION...]" (numbers in C notation),
// options ro, flags=N, regular, rdev=MAJ:MIN, node=PATH; '#' starts a
// comment. 0, or -1 with *error set.
int sim_parse_layout(const std::string& text,
                     std::vector<sim_partition>* out,
                     std::string* error);

// Lines "OP WHEN ACTION [ARG]", see README.md. 0, or -1 with *error set.
int sim_parse_faults(const std::string& text,
                     std::vector<sim_fault>* out,
                     std::string* error);

// True for the actions carried out after the call: cut, signal, sleep,
// reread.
bool sim_fault_is_after(int action);

// "EIO" for EIO, "E<number>" for errnos without a name here.
std::string sim_errno_name(int err);

// The errno named by `name` ("EIO" or a number), or -1.
int sim_errno_value(const std::string& name);
