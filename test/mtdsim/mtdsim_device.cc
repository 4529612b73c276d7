/*
 * Plays the /dev/mtdN devices out of one flash file, with NOR programming rules, injected faults
 * and a log. After sim_load has succeeded, each counted device call takes the same path: begin_op
 * counts it and picks a fault, the operation sets its result and *err, log_line records them, and
 * end_op carries out what was queued for after the call. The counters, fault queue and open files
 * all live in sim_state, and nothing here locks it, so calls that share a state must not overlap.
 * Open files point into the partition list, which must not change while any is open.
 */
#include "mtdsim_device.h"

#include <fcntl.h>
#include <link.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>  // before mtd-user.h, which uses _IOR
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// The raw calls go straight to the kernel, past any open, write or close that is interposed in
// this process, so the simulation does not call itself. They return -1 with errno set, like the
// library's own.
int sim_raw_open(const char* path, int flags, int mode) {
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

ssize_t sim_raw_write(int fd, const void* data, size_t count) {
  return static_cast<ssize_t>(syscall(SYS_write, fd, data, count));
}

int sim_raw_close(int fd) {
  return static_cast<int>(syscall(SYS_close, fd));
}

// True only when reading stopped at the end of the file. After a read error *text holds the part
// read so far.
bool sim_raw_read_file(const std::string& path, std::string* text) {
  const int fd = sim_raw_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0)
    return false;
  text->clear();
  char buffer[4096];
  ssize_t n;
  while ((n = static_cast<ssize_t>(
              syscall(SYS_read, fd, buffer, sizeof buffer))) > 0)
    text->append(buffer, static_cast<size_t>(n));
  sim_raw_close(fd);
  return n == 0;
}

namespace {

// The sim's own descriptors go high, out of the way of the program's.
int move_high(int fd) {
  if (fd < 0)
    return fd;
  // Takes the lowest free number from 200 up. If there is none the result is -1, which the
  // callers' checks for a failed open catch as well.
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 200);
  sim_raw_close(fd);
  return high;
}

void log_line(sim_state& s, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void log_line(sim_state& s, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length it wanted, not what it wrote, so n can exceed the buffer. Text
  // beyond 510 characters is cut, and the newline then takes the terminator's place.
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0)
    return;
  size_t length = static_cast<size_t>(n) < sizeof line - 1
                      ? static_cast<size_t>(n)
                      : sizeof line - 2;
  line[length++] = '\n';
  if (s.log_fd >= 0)
    sim_raw_write(s.log_fd, line, length);  // one write: one whole line
}

// " -> 0", " -> -1 EIO": the result as the caller sees it.
std::string result_text(long long value, int err) {
  if (value < 0)
    return "-1 " + sim_errno_name(err);
  return std::to_string(value);
}

// Counts the operation and returns the fault that applies to it, if any.
// A cut fault is remembered and acted on in end_op.
const sim_fault* begin_op(sim_state& s, int op) {
  // Both counters rise before the comparison, so the first operation is number 1. After open, seek
  // and write, the write matches both "write @3" and "write #1".
  ++s.ops;
  const uint64_t nth = ++s.ops_of_kind[op];
  const sim_fault* hit = nullptr;
  for (const sim_fault& f : s.faults) {
    if (f.global ? f.when != s.ops : (f.op != op || f.when != nth))
      continue;
    // Only a global entry gets this far with another operation. "erase @3" when the third
    // operation is a write is logged and dropped, which shows that the script no longer fits the
    // program's calls.
    if (f.op != kOpAny && f.op != op) {
      log_line(s,
               "MISMATCH faults line %d: operation %" PRIu64 " is %s, not %s",
               f.line, s.ops, sim_op_name(op), sim_op_name(f.op));
      continue;
    }
    // One call can meet several faults. Those for after the call are all queued in file order, but
    // only the first of the others is returned. The queue points into s.faults, so that list must
    // stay as it is until end_op.
    if (f.action == kFaultCut)
      s.cut_pending = true;
    else if (sim_fault_is_after(f.action))
      s.after.push_back(&f);
    else if (!hit)
      hit = &f;
  }
  return hit;
}

// The main program's last loaded segment: its table (see
// image/table_last.ld), page-aligned.
struct table_pages {
  uintptr_t start = 0;
  size_t length = 0;
};

int find_table_pages(dl_phdr_info* info, size_t, void* data) {
  auto* pages = static_cast<table_pages*>(data);
  const ElfW(Phdr)* last = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD &&
        (!last || info->dlpi_phdr[i].p_vaddr > last->p_vaddr))
      last = &info->dlpi_phdr[i];
  if (last) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounded outwards to whole pages, as madvise and mprotect need an aligned start. With
    // 0x1000-byte pages, a segment at 0x5f40 of 0x200 bytes covers 0x5000 to 0x7000.
    const uintptr_t begin = (info->dlpi_addr + last->p_vaddr) & ~(page - 1);
    const uintptr_t end =
        (info->dlpi_addr + last->p_vaddr + last->p_memsz + page - 1) &
        ~(page - 1);
    pages->start = begin;
    pages->length = end - begin;
  }
  return 1;  // the first object is the program itself
}

// A stand-in for a program file whose blocks changed under it (its file
// system erased or rewritten) while the page cache lets go of its pages:
// the kernel is asked to drop the table's pages, which it refuses for
// locked memory; pages it drops come back as zeros.
void reread_table(sim_state& s) {
  table_pages pages;
  dl_iterate_phdr(find_table_pages, &pages);
  void* start = reinterpret_cast<void*>(pages.start);
  if (pages.length == 0 || madvise(start, pages.length, MADV_DONTNEED) != 0) {
    log_line(s, "REREAD after operation %" PRIu64 ": table pages kept", s.ops);
    return;
  }
  // Dropped pages would come back from the file unchanged, so the zeros are written by hand. The
  // pages end up read-only whatever they were before, so the program must not write to this
  // segment later.
  mprotect(start, pages.length, PROT_READ | PROT_WRITE);
  std::memset(start, 0, pages.length);
  mprotect(start, pages.length, PROT_READ);
  log_line(s, "REREAD after operation %" PRIu64 ": table pages read as zeros",
           s.ops);
}

// A stand-in for one byte of the program's file read again changed after
// its page was dropped: byte `at` of the table has its bits inverted in
// the process's own (private) copy of the page, locked or not.
void change_table(sim_state& s, long at) {
  table_pages pages;
  dl_iterate_phdr(find_table_pages, &pages);
  // `at` counts from the page-aligned start, not from the segment's first byte, and the parser has
  // already ruled out negative values.
  if (pages.length == 0 || static_cast<size_t>(at) >= pages.length) {
    log_line(s, "CHANGE after operation %" PRIu64 ": no table byte %ld", s.ops,
             at);
    return;
  }
  // Only the page that holds the byte is opened for writing. With 4096-byte pages, `at` 0x1234
  // opens the page at offset 0x1000, and a byte 0x3c becomes 0xc3.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto* byte = reinterpret_cast<unsigned char*>(pages.start) + at;
  void* start =
      reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(byte) & ~(page - 1));
  mprotect(start, page, PROT_READ | PROT_WRITE);
  *byte = static_cast<unsigned char>(~*byte);
  mprotect(start, page, PROT_READ);
  log_line(s, "CHANGE after operation %" PRIu64 ": table byte 0x%lx", s.ops,
           at);
}

void end_op(sim_state& s) {
  // The queue is emptied before any fault runs, so a device call made by a signal handler that
  // kill sets off would fill a fresh list, not the one being walked.
  std::vector<const sim_fault*> after;
  after.swap(s.after);
  for (const sim_fault* f : after) {
    if (f->action == kFaultSleep) {
      usleep(static_cast<useconds_t>(f->arg) * 1000);
    } else if (f->action == kFaultReread) {
      reread_table(s);
    } else if (f->action == kFaultChange) {
      change_table(s, f->arg);
    } else if (f->action == kFaultSignal) {
      // Logged before the kill, because after a fatal signal the line would never be written.
      log_line(s, "SIGNAL %ld after operation %" PRIu64, f->arg, s.ops);
      kill(getpid(), static_cast<int>(f->arg));
    }
  }
  if (!s.cut_pending)
    return;
  // Comes last, so other faults on the same operation still take place. The process is not ended
  // here; end_op only raises cut_now.
  log_line(s, "CUT after operation %" PRIu64, s.ops);
  s.cut_pending = false;
  s.cut_now = true;
}

// Goes on after short reads. End of file counts as failure, since sim_load has checked that the
// partitions lie inside the flash file. A length of 0 succeeds without a call.
bool pread_all(int fd, unsigned char* p, size_t n, uint64_t at) {
  while (n > 0) {
    // Past the interposer's own pread.
    const ssize_t got =
        static_cast<ssize_t>(syscall(SYS_pread64, fd, p, n, at));
    if (got <= 0)
      return false;
    p += got;
    n -= static_cast<size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return true;
}

bool pwrite_all(int fd, const unsigned char* p, size_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t put = pwrite(fd, p, n, static_cast<off_t>(at));
    // A result of 0 is a failure too; otherwise the loop could run for ever without progress.
    if (put <= 0)
      return false;
    p += put;
    n -= static_cast<size_t>(put);
    at += static_cast<uint64_t>(put);
  }
  return true;
}

// MEMERASE as mtdchar + mtd_erase + a NOR driver see it.
int erase(sim_state& s,
          sim_file& file,
          const erase_info_user* request,
          int* err) {
  const sim_partition& p = *file.partition;
  const sim_fault* fault = begin_op(s, kOpErase);
  int result = 0;
  *err = 0;
  // The first condition that holds decides the errno, so an injected fault outranks every real
  // check. The range test subtracts instead of adding, because start 0x10000 plus length
  // 0xffff0000 would wrap to 0 in 32 bits and pass. With an erase size of 0x10000, start 0x8000
  // fails the alignment test.
  if (fault) {
    *err = static_cast<int>(fault->arg);
  } else if (p.regular) {
    *err = ENOTTY;
  } else if (!file.writable) {
    *err = EPERM;
  } else if (request->start >= p.size ||
             request->length > p.size - request->start) {
    *err = EINVAL;
  } else if (request->length != 0 && (request->start % p.erasesize != 0 ||
                                      request->length % p.erasesize != 0)) {
    *err = EINVAL;
  } else {
    // Erased NOR reads as 0xff. A request of length 0 that passes the range test also comes here
    // and succeeds without writing.
    const std::vector<unsigned char> blank(request->length, 0xff);
    if (!pwrite_all(s.flash_fd, blank.data(), blank.size(),
                    p.flash_offset + request->start))
      *err = EIO;
  }
  if (*err != 0)
    result = -1;
  log_line(s, "erase %s start=0x%08x len=0x%08x -> %s", p.path.c_str(),
           request->start, request->length, result_text(result, *err).c_str());
  end_op(s);
  return result;
}

int getinfo(sim_state& s, const sim_file& file, mtd_info_user* info, int* err) {
  const sim_partition& p = *file.partition;
  const sim_fault* fault = begin_op(s, kOpGetinfo);
  // An injected errno outranks the ENOTTY of a regular file, and for a regular file an erasesize0
  // fault has no effect.
  if ((fault && fault->action == kFaultFail) || p.regular) {
    *err = fault && fault->action == kFaultFail ? static_cast<int>(fault->arg)
                                                : ENOTTY;
    log_line(s, "getinfo %s -> %s", p.path.c_str(),
             result_text(-1, *err).c_str());
    end_op(s);
    return -1;
  }
  std::memset(info, 0, sizeof *info);
  info->type = MTD_NORFLASH;
  info->flags = p.flags;
  info->size = p.size;
  // A fault still present here can only be erasesize0, because the parser allows getinfo no other
  // action besides fail that begin_op returns.
  info->erasesize = fault ? 0 : p.erasesize;
  info->writesize = 1;
  log_line(s, "getinfo %s -> 0 size=0x%08x erasesize=0x%08x", p.path.c_str(),
           info->size, info->erasesize);
  end_op(s);
  return 0;
}

// Compares the whole path and takes the first match, so a path repeated in the layout is reached
// only through its first entry.
const sim_partition* find_partition(const sim_state& s, const char* path) {
  for (const sim_partition& p : s.partitions)
    if (p.path == path)
      return &p;
  return nullptr;
}

}  // namespace

// Reads the layout, then the faults, then opens the flash and last the log. After a failure, a
// descriptor opened before it stays in the state until sim_unload.
int sim_load(const std::string& dir, sim_state* state, std::string* error) {
  state->dir = dir;
  std::string text;
  if (!sim_raw_read_file(dir + "/layout", &text)) {
    *error = dir + "/layout: cannot read";
    return -1;
  }
  if (sim_parse_layout(text, &state->partitions, error) != 0) {
    *error = dir + "/layout: " + *error;
    return -1;
  }
  // The faults file is optional: if it cannot be read, the run simply has no faults. One that is
  // read but malformed is an error.
  if (sim_raw_read_file(dir + "/faults", &text) &&
      sim_parse_faults(text, &state->faults, error) != 0) {
    *error = dir + "/faults: " + *error;
    return -1;
  }
  state->flash_fd = move_high(
      sim_raw_open((dir + "/flash.bin").c_str(), O_RDWR | O_CLOEXEC, 0));
  if (state->flash_fd < 0) {
    *error = dir + "/flash.bin: cannot open";
    return -1;
  }
  // Past the interposer's own fstat, which would ask for the simulation
  // being made.
  struct stat flash_stat {};
  // The struct starts zeroed, so if this call fails the size is 0 and any partition with a size is
  // refused below.
  syscall(SYS_fstat, state->flash_fd, &flash_stat);
  const off_t flash_size = flash_stat.st_size;
  for (const sim_partition& p : state->partitions) {
    // The sum is in 64 bits: offset 0x20000 with size 0x60000 needs a flash file of at least
    // 0x80000 bytes.
    if (p.flash_offset + p.size > static_cast<uint64_t>(flash_size)) {
      *error = p.path + " lies past the end of flash.bin";
      return -1;
    }
  }
  state->log_fd = move_high(sim_raw_open(
      (dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (state->log_fd < 0) {
    *error = dir + "/log: cannot open";
    return -1;
  }
  return 0;
}

// Closes the placeholder descriptors as well as the simulation's own, then sets both numbers to -1
// so that a second call closes nothing. Partitions, faults and counters are kept.
void sim_unload(sim_state* state) {
  for (const auto& [fd, file] : state->files)
    sim_raw_close(fd);
  state->files.clear();
  if (state->flash_fd >= 0)
    sim_raw_close(state->flash_fd);
  if (state->log_fd >= 0)
    sim_raw_close(state->log_fd);
  state->flash_fd = state->log_fd = -1;
}

int sim_process_fault(sim_state& s, int op) {
  // Raises only this kind's counter, not s.ops, so the @K numbers of device operations do not
  // shift. With "exe #1 fail" the first call returns EACCES and later ones 0, meaning go ahead.
  const uint64_t nth = ++s.ops_of_kind[op];
  for (const sim_fault& f : s.faults)
    if (f.op == op && !f.global && f.when == nth && f.action == kFaultFail)
      return static_cast<int>(f.arg);
  return 0;
}

// Tests the prefix only, so "/dev/mtdblock0" also counts as a device path; sim_open then answers
// ENOENT, as a layout cannot hold that name.
bool sim_is_device_path(const char* path) {
  return path && std::strncmp(path, "/dev/mtd", 8) == 0;
}

// Must be true before a descriptor goes to the calls below that look it up with files.at, which
// throws for an unknown number.
bool sim_owns(const sim_state& state, int fd) {
  return state.files.count(fd) != 0;
}

int sim_open(sim_state& s, const char* path, int flags, int* err) {
  const sim_fault* fault = begin_op(s, kOpOpen);
  const sim_partition* p = find_partition(s, path);
  // Follows one level only; the target's own node is ignored. Later log lines name the target,
  // while the open line shows the path as it was passed.
  if (p && !p->node.empty())
    p = find_partition(s, p->node.c_str());  // a symlink: its target
  int fd = -1;
  *err = 0;
  // A fault wins even over a missing device. The access mode is compared as a field under
  // O_ACCMODE, because O_RDONLY is 0 and cannot be tested as a bit.
  if (fault) {
    *err = static_cast<int>(fault->arg);
  } else if (!p) {
    *err = ENOENT;
  } else if (p->read_only && (flags & O_ACCMODE) != O_RDONLY) {
    *err = EACCES;
  } else {
    // A real descriptor keeps the number from being handed out twice.
    fd = sim_raw_open("/dev/null", O_RDONLY | (flags & O_CLOEXEC), 0);
    if (fd < 0) {
      *err = errno;
    } else {
      // O_RDWR allows both directions. With O_WRONLY sim_read answers EBADF, and with O_RDONLY
      // sim_write does.
      const int mode = flags & O_ACCMODE;
      s.files[fd] = {p, 0, mode == O_WRONLY || mode == O_RDWR,
                     mode == O_WRONLY};
    }
  }
  log_line(s, "open %s flags=0x%08x -> %s", path, static_cast<unsigned>(flags),
           result_text(fd, *err).c_str());
  end_op(s);
  return fd;
}

int sim_open_lock(const sim_state& s, const char* path, int* err) {
  // Nothing is counted or logged here, and no fault applies. A device that is a symlink is not
  // followed, so the lock belongs to the name that was passed.
  if (!find_partition(s, path)) {
    *err = ENOENT;
    return -1;
  }
  std::string name = s.dir + "/lock" + path;
  // Starts after the folder's own slash, so only the added part changes: "/dev/mtd0" becomes the
  // file "lock_dev_mtd0" in the scratch folder.
  std::replace(name.begin() + static_cast<std::ptrdiff_t>(s.dir.size()) + 1,
               name.end(), '/', '_');
  const int fd = sim_raw_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  *err = fd < 0 ? errno : 0;
  return fd;
}

int sim_ioctl(sim_state& s,
              int fd,
              unsigned long request,
              void* arg,
              int* err) {
  sim_file& file = s.files.at(fd);
  // These two requests count as getinfo and erase, not as ioctl, so "ioctl #1" means the first
  // request of any other kind.
  if (request == MEMGETINFO)
    return getinfo(s, file, static_cast<mtd_info_user*>(arg), err);
  if (request == MEMERASE)
    return erase(s, file, static_cast<const erase_info_user*>(arg), err);
  // Other requests fail with or without a fault; a fault only changes the errno from ENOTTY.
  const sim_fault* fault = begin_op(s, kOpIoctl);
  *err = fault ? static_cast<int>(fault->arg) : ENOTTY;
  log_line(s, "ioctl %s cmd=0x%08lx -> %s", file.partition->path.c_str(),
           request, result_text(-1, *err).c_str());
  end_op(s);
  return -1;
}

off_t sim_lseek(sim_state& s, int fd, off_t offset, int whence, int* err) {
  sim_file& file = s.files.at(fd);
  const sim_partition& p = *file.partition;
  const sim_fault* fault = begin_op(s, kOpSeek);
  const char* whence_name = whence == SEEK_SET   ? "SET"
                            : whence == SEEK_CUR ? "CUR"
                            : whence == SEEK_END ? "END"
                                                 : "?";
  int64_t target = offset;
  *err = 0;
  // The target may equal the size but not pass it. For size 0x60000, SEEK_END with -0x10 gives
  // 0x5fff0, while SEEK_END with 1 fails with EINVAL and leaves the position alone. sim_write
  // relies on this bound when it subtracts the position from the size.
  if (fault) {
    *err = static_cast<int>(fault->arg);
  } else {
    if (whence == SEEK_CUR)
      target += static_cast<int64_t>(file.pos);
    else if (whence == SEEK_END)
      target += p.size;
    else if (whence != SEEK_SET)
      *err = EINVAL;
    if (*err == 0 && (target < 0 || target > static_cast<int64_t>(p.size)))
      *err = EINVAL;
  }
  off_t result = -1;
  char result_buf[32];
  if (*err == 0) {
    file.pos = static_cast<uint64_t>(target);
    result = static_cast<off_t>(target);
    std::snprintf(result_buf, sizeof result_buf, "0x%08" PRIx64, file.pos);
  } else {
    std::snprintf(result_buf, sizeof result_buf, "%s",
                  result_text(-1, *err).c_str());
  }
  // Negated as unsigned, because the lowest off_t has no positive counterpart. An offset of -16 is
  // logged as "-0x00000010".
  const uint64_t magnitude = offset < 0 ? 0 - static_cast<uint64_t>(offset)
                                        : static_cast<uint64_t>(offset);
  log_line(s, "seek %s offset=%s0x%08" PRIx64 " whence=%s -> %s",
           p.path.c_str(), offset < 0 ? "-" : "", magnitude, whence_name,
           result_buf);
  end_op(s);
  return result;
}

ssize_t sim_write(sim_state& s,
                  int fd,
                  const void* data,
                  size_t count,
                  int* err) {
  sim_file& file = s.files.at(fd);
  const sim_partition& p = *file.partition;
  const sim_fault* fault = begin_op(s, kOpWrite);
  // Kept from before the write, since file.pos has moved on by the time the log lines are made.
  const uint64_t pos = file.pos;
  *err = 0;
  size_t n = 0;
  uint64_t violations = 0, first_violation = 0;
  if (fault && fault->action == kFaultFail) {
    *err = static_cast<int>(fault->arg);
  } else if (!file.writable) {
    *err = EBADF;
  } else if (pos == p.size) {
    *err = ENOSPC;
  } else {
    // Truncated at the partition's end, as mtdchar does.
    n = count < p.size - pos ? count : static_cast<size_t>(p.size - pos);
    // With `arg` 100 and a count of 4096 the write programs 100 bytes and returns 100. An `arg` of
    // n or more changes nothing, and 0 makes the write return 0.
    if (fault && fault->action == kFaultShort &&
        static_cast<size_t>(fault->arg) < n)
      n = static_cast<size_t>(fault->arg);
    // The present contents are needed because programming combines them with the new data instead
    // of replacing them.
    std::vector<unsigned char> cells(n);
    const auto* in = static_cast<const unsigned char*>(data);
    if (!pread_all(s.flash_fd, cells.data(), n, p.flash_offset + pos)) {
      *err = EIO;
    } else {
      // NOR programming only clears bits; a stuck fault's bits stay.
      for (size_t i = 0; i < n; ++i) {
        // Picks out bits that would have to go from 0 to 1, which only an erase can do. Cell 0x0f
        // with input 0xf0 is a violation and ends as 0x00. The counter rises only for such bytes,
        // so its first step marks the first position.
        if ((in[i] & ~cells[i]) != 0 && violations++ == 0)
          first_violation = pos + i;
        // The bits of the mask are set to 1 in the programmed value, so the AND leaves them as
        // they were. Cell 0xff, input 0x3c and mask 0x0f give 0x3f instead of 0x3c. Violations are
        // judged on the caller's byte, before the mask.
        unsigned char program = in[i];
        if (fault && fault->action == kFaultStuck &&
            i == static_cast<size_t>(fault->arg))
          program |= fault->stuck_mask;
        cells[i] &= program;
      }
      if (!pwrite_all(s.flash_fd, cells.data(), n, p.flash_offset + pos))
        *err = EIO;
    }
    // A failed write leaves the position where it was, so a retry starts at the same byte.
    if (*err == 0)
      file.pos += n;
  }
  const ssize_t result = *err == 0 ? static_cast<ssize_t>(n) : -1;
  log_line(s, "write %s pos=0x%08" PRIx64 " len=0x%08zx -> %s", p.path.c_str(),
           pos, count, result_text(result, *err).c_str());
  // A stuck write still reports full success to the caller; only this line and the flash contents
  // show it. No line is written when the index lies past the bytes transferred.
  if (fault && fault->action == kFaultStuck && *err == 0 &&
      static_cast<size_t>(fault->arg) < n)
    log_line(s, "STUCK %s at=0x%08" PRIx64 " mask=0x%02x", p.path.c_str(),
             pos + static_cast<uint64_t>(fault->arg), fault->stuck_mask);
  // `len` is the number of bytes transferred here, whereas the write line above gives the count
  // the caller asked for.
  if (violations != 0)
    log_line(s,
             "VIOLATION %s pos=0x%08" PRIx64 " len=0x%08zx first=0x%08" PRIx64
             " bytes=%" PRIu64,
             p.path.c_str(), pos, n, first_violation, violations);
  end_op(s);
  return result;
}

int sim_fstat(const sim_state& s, int fd, struct stat* st) {
  // Neither counted nor logged, so the program can call fstat without shifting the @K numbers of a
  // fault script.
  const sim_partition& p = *s.files.at(fd).partition;
  std::memset(st, 0, sizeof *st);
  st->st_nlink = 1;
  st->st_blksize = 4096;
  if (p.regular) {
    st->st_mode = S_IFREG | 0644;
    st->st_size = p.size;
  } else {
    // st_size stays 0 for a character device, so the size has to come from MEMGETINFO.
    st->st_mode = S_IFCHR | 0600;
    st->st_rdev = p.rdev;
  }
  return 0;
}

int sim_close(sim_state& s, int fd, int* err) {
  // A copy, because the entry is gone by the time the log line needs the name.
  const std::string path = s.files.at(fd).partition->path;
  const sim_fault* fault = begin_op(s, kOpClose);
  // The entry goes before the descriptor is closed, since the kernel may hand the number out again
  // from then on.
  s.files.erase(fd);
  sim_raw_close(fd);
  // A failing close still releases the descriptor, as on Linux.
  *err = fault ? static_cast<int>(fault->arg) : 0;
  const int result = *err == 0 ? 0 : -1;
  log_line(s, "close %s -> %s", path.c_str(),
           result_text(result, *err).c_str());
  end_op(s);
  return result;
}

ssize_t sim_read(sim_state& s,
                 int fd,
                 void* data,
                 size_t count,
                 int64_t at,
                 int* err) {
  sim_file& file = s.files.at(fd);
  const sim_partition& p = *file.partition;
  const sim_fault* fault = begin_op(s, kOpRead);
  // An `at` of -1 reads at the file position and advances it. From 0 up it is a positional read
  // that leaves the position alone. Values below -1 are refused with EINVAL, and `pos` then serves
  // only the log line.
  const uint64_t pos = at < 0 ? file.pos : static_cast<uint64_t>(at);
  *err = 0;
  // Stays 0 for a read at or past the end, which therefore succeeds and returns 0, whereas a write
  // at the end fails with ENOSPC.
  size_t n = 0;
  if (fault) {
    *err = static_cast<int>(fault->arg);
  } else if (file.write_only) {
    *err = EBADF;
  } else if (at < -1) {
    *err = EINVAL;
  } else if (pos < p.size) {
    // Truncated at the partition's end; 0 at or past it, as mtdchar does.
    n = count < p.size - pos ? count : static_cast<size_t>(p.size - pos);
    if (!pread_all(s.flash_fd, static_cast<unsigned char*>(data), n,
                   p.flash_offset + pos))
      *err = EIO;
  }
  // Only a successful read without an offset of its own moves the position; after a fault the next
  // read starts at the same place.
  if (*err == 0 && at < 0)
    file.pos += n;
  const ssize_t result = *err == 0 ? static_cast<ssize_t>(n) : -1;
  log_line(s, "read %s pos=0x%08" PRIx64 " len=0x%08zx -> %s", p.path.c_str(),
           pos, count, result_text(result, *err).c_str());
  end_op(s);
  return result;
}
