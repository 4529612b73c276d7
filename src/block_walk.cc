#include "block_walk.h"

#include <unistd.h>

namespace {

// Device flash is read and compared in chunks of this size, on the stack.
constexpr uint32_t kReadChunk = 16384;

}  // namespace

uint32_t flash_first_difference(const flash_reader& flash,
                                const piece_target& t,
                                uint32_t at,
                                uint32_t length) {
  if (flash.dump)
    return at + block_first_difference(t, at, flash.dump + at, length);
  unsigned char chunk[kReadChunk];
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = length - done < kReadChunk ? length - done : kReadChunk;
    const uint32_t off = at + done;
    if (pread(flash.fd, chunk, n, static_cast<off_t>(flash.start_off + off)) !=
        static_cast<ssize_t>(n))
      return off;
    const uint32_t d = block_first_difference(t, off, chunk, n);
    if (d != n)
      return off + d;
    done += n;
  }
  return at + length;
}

void block_walk_begin(block_walk* w,
                      const burn_piece& piece,
                      const unsigned char* payload,
                      uint32_t extent,
                      uint32_t erasesize,
                      bool skip_unchanged) {
  const uint32_t len = piece.erase_only ? 0 : piece.len;
  w->target = {len != 0 ? payload + piece.data_off : payload, len, extent,
               erasesize};
  w->erase_only = piece.erase_only;
  w->range = piece.end_off - piece.start_off;
  w->skip_unchanged = skip_unchanged;
  run_begin(&w->runs);
  w->next = 0;
  w->settled = 0;
}

bool block_walk_next(block_walk* w,
                     const flash_reader& flash,
                     piece_work* work,
                     progress_line* progress,
                     block_run* run) {
  const piece_target& t = w->target;
  while (w->next < piece_blocks(t)) {
    const uint32_t i = w->next++;
    const uint32_t at = i * t.erasesize;
    if (w->skip_unchanged && progress)
      progress_show(progress, kPhaseRead, block_walk_progress(*w, w->settled));
    const bool differs =
        !w->skip_unchanged ||
        flash_first_difference(flash, t, at, t.erasesize) != at + t.erasesize;
    ++(differs ? work->blocks_changed : work->blocks_unchanged);
    if (!differs)
      w->settled = at + t.erasesize;
    if (run_add(&w->runs, i, differs, run))
      return true;
  }
  return run_end(&w->runs, run);
}
