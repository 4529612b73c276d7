// The device calls: erase, erase-then-write, and the sealed block-by-block
// update, each through the partition's MTD character device.
#include "mtd_device.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "mtd_node.h"
#include "payload_copy.h"
#include "piece_policy.h"
#include "report.h"
#include "signal_hold.h"

// Seek offsets are 64-bit in every build (musl always; glibc with
// _FILE_OFFSET_BITS=64), so that a partition offset is never cut short.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits");
static_assert(sizeof(mtd_info_user) == 32);
static_assert(offsetof(mtd_info_user, erasesize) == 12);
static_assert(sizeof(erase_info_user) == 8);
#if defined(__arm__)
static_assert(MEMGETINFO == 0x80204d01u);
static_assert(MEMERASE == 0x40084d02u);
#endif

namespace {

// The request type of this C library's ioctl (unsigned long in glibc, int
// in musl); the MTD request numbers are converted to it explicitly.
template <typename R, typename A, typename B>
B request_type(R (*)(A, B, ...));
using ioctl_request = decltype(request_type(&ioctl));
constexpr auto kMemGetInfo = static_cast<ioctl_request>(MEMGETINFO);
constexpr auto kMemErase = static_cast<ioctl_request>(MEMERASE);

// A device descriptor that is closed whatever way the call ends.
class device_fd {
 public:
  device_fd() = default;
  device_fd(const device_fd&) = delete;
  device_fd& operator=(const device_fd&) = delete;
  ~device_fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  void open_rw_sync(const char* path) { fd_ = open(path, O_RDWR | O_SYNC); }
  void open_ro(const char* path) { fd_ = open(path, O_RDONLY); }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens the device for writing and asks its geometry. The report so far
// reaches its file first, so that a signal that ends the run at a device
// call loses none of it. Prints the failure, on a line of its own when a
// progress line is shown, and returns its status.
int open_device(const char* dev_path,
                device_fd* fd,
                mtd_info_user* info,
                progress_line* progress = nullptr,
                bool for_writing = true) {
  report_flush();
  if (for_writing)
    fd->open_rw_sync(dev_path);
  else
    fd->open_ro(dev_path);
  if (fd->get() < 0) {
    progress_stop(progress);
    report("Open '%s' error.\n", dev_path);
    return kStatusNotFound;
  }
  // A node that is not partition N (a symlink to another partition's
  // node, a regular file, another driver's node) gets no ioctl at all.
  if (!mtd_node_is(fd->get(), dev_path) ||
      ioctl(fd->get(), kMemGetInfo, info) != 0 || info->erasesize == 0) {
    progress_stop(progress);
    report("'%s' isn't a MTD Flash device\n", dev_path);
    return kStatusNotMtd;
  }
  return kStatusOk;
}

// The opening every device call shares: opens the device, reads its erase
// size and decides the piece by the device policy. Prints the failure,
// on a line of its own when a progress line is shown, and returns its
// status.
int open_piece(const char* dev_path,
               const piece_request& piece,
               device_fd* fd,
               piece_decision* decision,
               uint32_t* erasesize,
               progress_line* progress = nullptr,
               bool for_writing = true) {
  mtd_info_user info{};
  const int status = open_device(dev_path, fd, &info, progress, for_writing);
  if (status != kStatusOk)
    return status;
  *erasesize = info.erasesize;
  piece_decide(piece, info.erasesize, decision);
  if (decision->status != kStatusOk) {
    progress_stop(progress);
    report_line(decision->problem);
  }
  return decision->status;
}

int erase(int fd,
          const char* dev_path,
          const piece_extent& extent,
          progress_line* progress = nullptr) {
  erase_info_user request{extent.start, extent.length};
  if (ioctl(fd, kMemErase, &request) != 0) {
    progress_stop(progress);
    report("erase error at 0x%08x on %s\n", extent.start, dev_path);
    return kStatusEraseFailed;
  }
  return kStatusOk;
}

// Writes length bytes of data at start. The data goes there and nowhere
// else: a seek that does not land there fails the write before a byte is
// sent.
int write_at(int fd,
             const char* dev_path,
             uint32_t start,
             const unsigned char* data,
             uint32_t length,
             progress_line* progress = nullptr) {
  ssize_t written = -1;
  if (lseek(fd, static_cast<off_t>(start), SEEK_SET) ==
      static_cast<off_t>(start))
    written = write(fd, data, length);
  if (written != static_cast<ssize_t>(length)) {
    progress_stop(progress);
    report("write error at 0x%08x on %s, write returned %d, rw_size= %d\n",
           start, dev_path, static_cast<int>(written),
           static_cast<int>(length));
    return kStatusWriteFailed;
  }
  return kStatusOk;
}

// A plain table's piece, placed whole: erased, then written from data
// when the decision has bytes to write.
int place_piece(const char* dev_path,
                const piece_request& piece,
                const unsigned char* data) {
  device_fd fd;
  piece_decision decision;
  uint32_t erasesize = 0;
  int status = open_piece(dev_path, piece, &fd, &decision, &erasesize);
  if (status != kStatusOk)
    return status;
  const signal_hold hold;
  status = erase(fd.get(), dev_path, decision.erase);
  const piece_extent& out = decision.write;
  if (status != kStatusOk || out.length == 0)
    return status;
  return write_at(fd.get(), dev_path, out.start, data, out.length);
}

}  // namespace

int pelk_flash_check(const char* dev_path, uint32_t size, uint32_t erasesize) {
  device_fd fd;
  mtd_info_user info{};
  int status = open_device(dev_path, &fd, &info);
  if (status != kStatusOk)
    return status;
  // A read-only partition: the kernel refuses to open it for writing; one
  // that let it open would refuse its erase.
  if ((info.flags & MTD_WRITEABLE) == 0) {
    report("Open '%s' error.\n", dev_path);
    return kStatusNotFound;
  }
  if (info.size != size || (erasesize != 0 && info.erasesize != erasesize)) {
    report(
        "Image table refused: %s size 0x%08x erase size 0x%08x on this "
        "device.\n",
        dev_path, info.size, info.erasesize);
    return kStatusRefused;
  }
  return kStatusOk;
}

int pelk_flash_erase(const char* dev_path,
                     uint32_t start_off,
                     uint32_t end_off) {
  return place_piece(dev_path, {start_off, end_off, 0, true}, nullptr);
}

int pelk_flash_write(const char* dev_path,
                     uint32_t start_off,
                     uint32_t end_off,
                     const unsigned char* payload,
                     uint32_t data_off,
                     uint32_t len) {
  return place_piece(dev_path, {start_off, end_off, len, false},
                     payload + data_off);
}

int pelk_flash_program(const char* dev_path,
                       uint32_t offset,
                       const unsigned char* data,
                       uint32_t length) {
  device_fd fd;
  mtd_info_user info{};
  int status = open_device(dev_path, &fd, &info);
  if (status != kStatusOk)
    return status;
  {
    const signal_hold hold;
    status = write_at(fd.get(), dev_path, offset, data, length);
  }
  if (status != kStatusOk)
    return status;
  unsigned char back[4];
  for (uint32_t done = 0; done < length; done += sizeof back) {
    const uint32_t n =
        length - done < sizeof back ? length - done : sizeof back;
    if (pread(fd.get(), back, n, static_cast<off_t>(offset + done)) !=
            static_cast<ssize_t>(n) ||
        std::memcmp(back, data + done, n) != 0) {
      report("verify error at 0x%08x on %s\n", offset + done, dev_path);
      return kStatusVerifyFailed;
    }
  }
  return kStatusOk;
}

// The sealed update of one piece, block by block.
namespace {

// The run stops at a block whose data changed under it, before that
// block is erased.
int stop_changed(const char* dev_path, uint32_t at, progress_line* progress) {
  progress_stop(progress);
  report(
      "the program's data changed under the run at payload offset 0x%08x: "
      "stopped before erasing 0x%08x on %s\n",
      payload_copy_changed_at(), at, dev_path);
  return kStatusRefused;
}

// Erases a run, writes its data, and reads it back if asked, with the
// signals that would end the run held until it is done. The data written
// and read back is a checked copy's, taken before the erase (a run is at
// most kCopyHoldBytes, see block_walk_next).
int place_run(flash_reader* flash,
              const char* dev_path,
              const block_walk& walk,
              const block_run& run,
              update_mode mode,
              piece_work* work,
              progress_line* progress) {
  piece_target t = walk.target;
  const int fd = flash->fd;
  flash_forget(flash);
  const uint32_t at = run_start(t, run);
  const uint32_t length = run_length(t, run);
  if (!payload_copy_target(&t, at, length))
    return stop_changed(dev_path, flash->start_off + at, progress);
  const signal_hold hold;
  const uint32_t done = block_walk_progress(walk, at);
  progress_show(progress, kPhaseErase, done);
  int status = erase(fd, dev_path, {flash->start_off + at, length}, progress);
  if (status != kStatusOk)
    return status;
  work->bytes_erased += length;

  const uint32_t data = run_data_length(t, run);
  if (data != 0) {
    progress_show(progress, kPhaseWrite, done);
    status = write_at(fd, dev_path, flash->start_off + at, t.data + at, data,
                      progress);
    if (status != kStatusOk)
      return status;
    work->bytes_written += data;
  }

  if (mode.verify) {
    progress_show(progress, kPhaseVerify, done);
    bool unreadable = false;
    const uint32_t differs =
        flash_first_difference(flash, t, at, length, &unreadable);
    if (differs != at + length) {
      progress_stop(progress);
      // A read that fails is not a mismatch: the flash may hold the data.
      report(unreadable ? "verify read error at 0x%08x on %s\n"
                        : "verify error at 0x%08x on %s\n",
             flash->start_off + differs, dev_path);
      return kStatusVerifyFailed;
    }
  }
  return kStatusOk;
}

}  // namespace

int pelk_flash_update(const burn_piece& piece,
                      const unsigned char* payload,
                      update_mode mode,
                      const update_rest& rest,
                      piece_work* work,
                      progress_line* progress) {
  const char* dev_path = piece.partition->dev_path;
  device_fd fd;
  piece_decision decision;
  uint32_t erasesize = 0;
  int status = open_piece(
      dev_path, {piece.start_off, piece.end_off, piece.len, piece.erase_only},
      &fd, &decision, &erasesize, progress, !mode.compare_only);
  if (status != kStatusOk)
    return status;
  if (erasesize > kCopyHoldBytes) {
    progress_stop(progress);
    report(
        "Image table refused: %s erases 0x%08x bytes at a time, more than "
        "the 0x%08x a sealed run checks at a time.\n",
        dev_path, erasesize, kCopyHoldBytes);
    return kStatusRefused;
  }
  later_pieces later;
  if (mode.skip_unchanged)
    later_pieces_find(rest.table, rest.from, rest.partitions, piece.partition,
                      erasesize, &later);
  block_walk walk;
  block_walk_begin(&walk, piece, payload, decision.erase.length, erasesize,
                   mode.skip_unchanged, &later);
  alignas(uint32_t) unsigned char buffer[kFlashBufferBytes];
  flash_reader flash = flash_on_device(fd.get(), piece.start_off, buffer);
  block_run run{};
  while (block_walk_next(&walk, &flash, work, progress, &run)) {
    if (mode.compare_only)
      return kFlashDiffers;
    status = place_run(&flash, dev_path, walk, run, mode, work, progress);
    if (status != kStatusOk)
      return status;
  }
  return walk.changed
             ? stop_changed(dev_path,
                            piece.start_off + (walk.next - 1) * erasesize,
                            progress)
             : kStatusOk;
}
