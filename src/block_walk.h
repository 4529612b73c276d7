// The walk over one piece's erase blocks in a sealed update: each block is
// read, compared with what it must hold (src/block_policy.h) and the
// differing ones are handed out in runs. The flash is read from a device
// (the updater, /dev/mtdN) or from a dump in memory (the preview), so both
// decide every block by the same loop.
#pragma once

#include <cstdint>

#include "block_policy.h"
#include "burn_plan.h"
#include "later_pieces.h"
#include "progress.h"

// Device flash is read into a buffer of this many bytes (and 3 more, so
// that the bytes read can share the data's alignment for words): from
// the block to decide or check on to the end of the erase extent, as far
// as the buffer holds, so that the blocks after it are decided from the
// same read.
constexpr uint32_t kFlashReadBytes = 65536;
constexpr uint32_t kFlashBufferBytes = kFlashReadBytes + 3;

// Where a piece's flash is read: a dump in memory when `dump` is set,
// otherwise the device open on `fd`, read into `buffer`. The buffer
// holds the piece offsets [held_at, held_at + held), from `held_bytes` on.
struct flash_reader {
  int fd;
  uint32_t start_off;         // the piece's first byte on the device
  const unsigned char* dump;  // the piece's first byte in a dump, or null
  unsigned char* buffer;      // kFlashBufferBytes, for the device
  uint32_t held_at;
  uint32_t held;
  const unsigned char* held_bytes;
};

constexpr flash_reader flash_on_device(int fd,
                                       uint32_t start_off,
                                       unsigned char* buffer) {
  return {fd, start_off, nullptr, buffer, 0, 0, nullptr};
}

constexpr flash_reader flash_in_dump(const unsigned char* dump,
                                     uint32_t start_off) {
  return {-1, start_off, dump, nullptr, 0, 0, nullptr};
}

// The piece's flash has changed: what the buffer holds is read again.
constexpr void flash_forget(flash_reader* flash) {
  flash->held = 0;
}

// The piece offset of the first byte in [at, at + length) whose flash
// differs from the target, or at + length when all match. A device read
// that fails or comes back short, or a byte past the piece's extent,
// counts as a difference at its first byte, and sets *unreadable when
// given.
uint32_t flash_first_difference(flash_reader* flash,
                                const piece_target& t,
                                uint32_t at,
                                uint32_t length,
                                bool* unreadable = nullptr);

// What placing a piece did (or would do), added up per entry for the
// report.
struct piece_work {
  uint32_t blocks_changed;
  uint32_t blocks_unchanged;
  uint32_t bytes_erased;
  uint32_t bytes_written;
};

struct block_walk {
  piece_target target;
  bool erase_only;
  uint32_t range;       // the piece's bytes, end_off - start_off
  bool skip_unchanged;  // false: every block differs, nothing is read
  // With skip_unchanged: the later entries' pieces on this partition. A
  // block that differs from this piece's target is still left alone when
  // it holds what the last later piece to erase it puts there.
  const later_pieces* later;
  run_builder runs;
  uint32_t next;     // the next block to decide
  uint32_t settled;  // blocks before this piece offset hold their data
  bool changed;      // the walk stopped at block next - 1: its data (or a
                     // later piece's there) changed under the run
};

// Starts the walk over `piece`, whose erase extent is `extent` bytes of
// blocks of `erasesize` (both from the piece's decision), with its data
// in `payload`; `later` (may be null) as in block_walk.
void block_walk_begin(block_walk* w,
                      const burn_piece& piece,
                      const unsigned char* payload,
                      uint32_t extent,
                      uint32_t erasesize,
                      bool skip_unchanged,
                      const later_pieces* later);

// Decides blocks until a run of differing blocks ends, or holds
// kCopyHoldBytes (or one block, if larger): true with *run set, for the caller
// to place before it walks on; false at the end of the piece, or with
// w->changed set when a block's data read through the checked copy
// (src/payload_copy.h) changed. Counts the blocks in *work; shows the read
// phase on *progress (may be null) while it reads.
bool block_walk_next(block_walk* w,
                     flash_reader* flash,
                     piece_work* work,
                     progress_line* progress,
                     block_run* run);

// The progress line's bytes of the piece once its first `at` bytes hold
// their data.
constexpr uint32_t block_walk_progress(const block_walk& w, uint32_t at) {
  return progress_bytes(w.erase_only, w.target.len, w.range, at);
}
