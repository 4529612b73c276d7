#include "block_walk.h"

#include <unistd.h>

#include "payload_copy.h"

uint32_t flash_first_difference(flash_reader* flash,
                                const piece_target& t,
                                uint32_t at,
                                uint32_t length,
                                bool* unreadable) {
  const uint32_t end = at + length;
  for (uint32_t off = at; off < end;) {
    const unsigned char* bytes = nullptr;
    uint32_t n = end - off;
    if (flash->dump) {
      bytes = flash->dump + off;
    } else {
      // Past the piece's extent there is nothing to read: a difference,
      // never an empty read to wait on forever.
      if (off >= t.extent) {
        if (unreadable)
          *unreadable = true;
        return off;
      }
      if (off < flash->held_at || off - flash->held_at >= flash->held) {
        const uint32_t want =
            t.extent - off < kFlashReadBytes ? t.extent - off : kFlashReadBytes;
        // Read to where the data's word boundaries fall.
        unsigned char* into =
            flash->buffer +
            (off < t.len ? reinterpret_cast<uintptr_t>(t.data + off) % 4 : 0);
        flash->held = 0;
        if (pread(flash->fd, into, want,
                  static_cast<off_t>(flash->start_off + off)) !=
            static_cast<ssize_t>(want)) {
          if (unreadable)
            *unreadable = true;
          return off;
        }
        flash->held_at = off;
        flash->held = want;
        flash->held_bytes = into;
      }
      bytes = flash->held_bytes + (off - flash->held_at);
      if (flash->held_at + flash->held - off < n)
        n = flash->held_at + flash->held - off;
    }
    const uint32_t d = block_first_difference(t, off, bytes, n);
    if (d != n)
      return off + d;
    off += n;
  }
  return end;
}

void block_walk_begin(block_walk* w,
                      const burn_piece& piece,
                      const unsigned char* payload,
                      uint32_t extent,
                      uint32_t erasesize,
                      bool skip_unchanged,
                      const later_pieces* later) {
  const uint32_t len = piece.erase_only ? 0 : piece.len;
  w->target = {len != 0 ? payload + piece.data_off : payload, len, extent,
               erasesize};
  w->erase_only = piece.erase_only;
  w->range = piece.end_off - piece.start_off;
  w->skip_unchanged = skip_unchanged;
  w->later = skip_unchanged ? later : nullptr;
  run_begin(&w->runs);
  w->next = 0;
  w->settled = 0;
  w->changed = false;
}

bool block_walk_next(block_walk* w,
                     flash_reader* flash,
                     piece_work* work,
                     progress_line* progress,
                     block_run* run) {
  const piece_target& t = w->target;
  while (w->next < piece_blocks(t)) {
    const uint32_t i = w->next++;
    const uint32_t at = i * t.erasesize;
    if (w->skip_unchanged && progress)
      progress_show(progress, kPhaseRead, block_walk_progress(*w, w->settled));
    // The data compared is a checked copy's, held from the open run's
    // first block on, so that the run is written from the same copy.
    const block_run& open = w->runs.open;
    const uint32_t from = open.blocks != 0 ? run_start(t, open) : at;
    piece_target held = t;
    if (w->skip_unchanged &&
        !payload_copy_target(&held, from, at + t.erasesize - from)) {
      w->changed = true;
      return false;
    }
    bool differs = !w->skip_unchanged ||
                   flash_first_difference(flash, held, at, t.erasesize) !=
                       at + t.erasesize;
    const later_piece* last =
        differs && w->later ? later_piece_at(*w->later, flash->start_off + at)
                            : nullptr;
    if (last) {
      // The block as the whole update leaves it: the last later piece
      // that erases it writes it again, so it may already hold that. Its
      // flash is read through the same buffer, which then holds no longer
      // what this piece's reads left there.
      const uint32_t there = flash->start_off + at - last->start_off;
      flash_reader later_flash =
          flash->dump
              ? flash_in_dump(flash->dump - flash->start_off + last->start_off,
                              last->start_off)
              : flash_on_device(flash->fd, last->start_off, flash->buffer);
      held = last->target;
      if (!payload_copy_target(&held, there, t.erasesize)) {
        w->changed = true;
        return false;
      }
      differs = flash_first_difference(&later_flash, held, there,
                                       t.erasesize) != there + t.erasesize;
      flash_forget(flash);
    }
    ++(differs ? work->blocks_changed : work->blocks_unchanged);
    if (!differs)
      w->settled = at + t.erasesize;
    if (run_add(&w->runs, i, differs, run))
      return true;
    // A run is placed once it holds as many bytes as the checked copy.
    if (w->runs.open.blocks * t.erasesize >= kCopyHoldBytes)
      return run_end(&w->runs, run);
  }
  return run_end(&w->runs, run);
}
