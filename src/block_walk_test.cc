#include "block_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The runs a walk hands out, as "first+blocks", and its block counts.
std::string walk_runs(const burn_piece& piece,
                      const unsigned char* payload,
                      uint32_t extent,
                      uint32_t erasesize,
                      flash_reader* flash) {
  block_walk walk;
  block_walk_begin(&walk, piece, payload, extent, erasesize, true, nullptr);
  piece_work work{};
  block_run run{};
  std::string out;
  while (block_walk_next(&walk, flash, &work, nullptr, &run)) {
    out += std::to_string(run.first) + "+" + std::to_string(run.blocks) + " ";
    // What the updater does after placing a run: the buffer is stale.
    flash_forget(flash);
  }
  return out + "changed " + std::to_string(work.blocks_changed) +
         " unchanged " + std::to_string(work.blocks_unchanged);
}

// The device's flash is read into the buffer many blocks at a time, or a
// block in several reads, from wherever the data's words fall: the walk
// must decide every block as the walk over the same flash in memory does,
// for block sizes that divide the buffer, do not, and exceed it, and for
// data at every alignment, with differences just before and after the
// buffer's edges, at blocks' last bytes and in the erased tail.
TEST(BlockWalk, DeviceReadsDecideAsTheFlashInMemory) {
  char path[] = "/tmp/block_walk_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  constexpr uint32_t kStart = 0x1000;  // the piece's first byte on the device
  for (uint32_t erasesize : {0x1000u, 0xc000u, 0x20000u}) {
    // At least six blocks and two buffers' worth.
    const uint32_t blocks = 2 * kFlashReadBytes / erasesize + 2;
    const uint32_t extent = (blocks > 6 ? blocks : 6) * erasesize;
    const uint32_t len = extent - erasesize - erasesize / 2;
    for (uint32_t shift : {0u, 1u, 3u}) {
      SCOPED_TRACE("erasesize " + std::to_string(erasesize) + " data +" +
                   std::to_string(shift));
      std::vector<unsigned char> payload(shift + len);
      for (uint32_t i = 0; i < len; ++i)
        payload[shift + i] = static_cast<unsigned char>(i * 13 + (i >> 9));
      const burn_piece piece{nullptr, kStart, kStart + extent,
                             shift,   len,    false};
      std::vector<unsigned char> flash(extent, 0xff);
      std::memcpy(flash.data(), payload.data() + shift, len);
      // Differences: the last byte before the first buffer's end and the
      // first after it, a block's last byte, and one in the erased tail.
      for (uint32_t at : {kFlashReadBytes - 1, kFlashReadBytes,
                          3 * erasesize - 1, extent - 7})
        flash[at] ^= 0x40;
      std::vector<unsigned char> device(kStart + extent, 0x00);
      std::memcpy(device.data() + kStart, flash.data(), extent);
      ASSERT_EQ(pwrite(fd, device.data(), device.size(), 0),
                static_cast<ssize_t>(device.size()));

      alignas(uint32_t) unsigned char buffer[kFlashBufferBytes];
      flash_reader on_device = flash_on_device(fd, kStart, buffer);
      flash_reader in_memory = flash_in_dump(flash.data(), kStart);
      const std::string want =
          walk_runs(piece, payload.data(), extent, erasesize, &in_memory);
      EXPECT_EQ(walk_runs(piece, payload.data(), extent, erasesize, &on_device),
                want);
      EXPECT_NE(want.find("unchanged"), std::string::npos);

      // The first difference of a run, as the read-back finds it: the
      // same offset from the device as in memory.
      block_walk walk;
      block_walk_begin(&walk, piece, payload.data(), extent, erasesize, true,
                       nullptr);
      for (uint32_t at = 0; at < extent; at += erasesize / 2) {
        flash_forget(&on_device);
        EXPECT_EQ(
            flash_first_difference(&on_device, walk.target, at, extent - at),
            flash_first_difference(&in_memory, walk.target, at, extent - at))
            << "from " << at;
      }
    }
  }
  close(fd);
  unlink(path);
}

// A read that fails counts the block it starts in as differing, and the
// next block is read again: on a device that cannot be read, every block
// differs.
TEST(BlockWalk, FailedReadsCountAsDiffering) {
  std::vector<unsigned char> payload(0x3000, 0x5a);
  const burn_piece piece{nullptr, 0, 0x4000, 0, 0x3000, false};
  alignas(uint32_t) unsigned char buffer[kFlashBufferBytes];
  flash_reader unreadable = flash_on_device(-1, 0, buffer);
  EXPECT_EQ(walk_runs(piece, payload.data(), 0x4000, 0x1000, &unreadable),
            "0+4 changed 4 unchanged 0");
}

// Asked past the piece's extent, the read-back finds a difference where
// the extent ends, on a device that would read there as on one that would
// not; it never waits on an empty read. Run in a child that an alarm ends,
// so that a loop fails the test instead of hanging it.
TEST(BlockWalk, FirstDifferencePastTheExtentEnds) {
  std::vector<unsigned char> payload(0x2000, 0x5a);
  const piece_target target{payload.data(), 0x2000, 0x2000, 0x1000};
  char path[] = "/tmp/block_walk_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(pwrite(fd, payload.data(), payload.size(), 0x100),
            static_cast<ssize_t>(payload.size()));
  const struct {
    uint32_t at, length, want;
  } cases[] = {
      {0, 0x3000, 0x2000}, {0x2000, 0x1000, 0x2000}, {0x2800, 0x10, 0x2800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(5);
      alignas(uint32_t) unsigned char buffer[kFlashBufferBytes];
      flash_reader flash = flash_on_device(fd, 0x100, buffer);
      bool unreadable = false;
      const uint32_t got =
          flash_first_difference(&flash, target, c.at, c.length, &unreadable);
      _exit(got == c.want && unreadable ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status;
  }
  close(fd);
}

}  // namespace
