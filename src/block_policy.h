// The per-block decisions of a sealed update, without any device: what
// each erase block of a piece must hold afterwards, whether bytes read
// from the flash already hold it, and the grouping of differing blocks
// into runs that are erased and written together. The updater feeds them
// bytes read from /dev/mtdN; the preview feeds them a flash dump.
#pragma once

#include <cstdint>

// The target of one piece: `extent` bytes from the piece's start must hold
// the piece's `len` data bytes and then 0xff (an erase-only piece has no
// data and its extent is the whole piece).
struct piece_target {
  const unsigned char* data;  // the piece's data, len bytes
  uint32_t len;
  uint32_t extent;     // a multiple of erasesize
  uint32_t erasesize;  // not 0
};

constexpr uint32_t piece_blocks(const piece_target& t) {
  return t.extent / t.erasesize;
}

// The first of `count` flash bytes, which lie from piece offset `at` on,
// that differs from what the piece must hold there; `count` when all match.
uint32_t block_first_difference(const piece_target& t,
                                uint32_t at,
                                const unsigned char* flash,
                                uint32_t count);

// A run of adjacent differing blocks: one erase and one write.
struct block_run {
  uint32_t first;   // block index within the piece
  uint32_t blocks;  // 0: no run
};

// Piece-relative byte ranges of a run.
constexpr uint32_t run_start(const piece_target& t, const block_run& r) {
  return r.first * t.erasesize;
}
constexpr uint32_t run_length(const piece_target& t, const block_run& r) {
  return r.blocks * t.erasesize;
}
// The data bytes a run writes: those of the piece's data inside the run.
constexpr uint32_t run_data_length(const piece_target& t, const block_run& r) {
  const uint64_t begin = uint64_t{r.first} * t.erasesize;
  const uint64_t end = begin + uint64_t{r.blocks} * t.erasesize;
  if (t.len <= begin)
    return 0;
  return static_cast<uint32_t>((t.len < end ? t.len : end) - begin);
}

// Block decisions are fed in block order; a run is handed out when it
// ends, at a matching block or at the end of the piece.
struct run_builder {
  block_run open;
};

constexpr void run_begin(run_builder* b) {
  b->open = {0, 0};
}

// Records block `index`'s decision. True with *done set when a run ended
// just before this block.
bool run_add(run_builder* b, uint32_t index, bool differs, block_run* done);

// True with *done set when a run is still open at the end of the piece.
bool run_end(run_builder* b, block_run* done);
