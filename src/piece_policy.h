// The device policy for one piece, shared by the updater's device calls
// and the host preview: whether the piece may be erased at all (its bounds
// on erase blocks, and the line printed when not), and which bytes its
// erase and its write cover. Pure: no device, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status.h"

// One piece as the device calls see it, in the partition's own offsets.
struct piece_request {
  uint32_t start_off;  // first byte
  uint32_t end_off;    // one past the last byte
  uint32_t len;        // data bytes to write from start_off
  bool erase_only;     // erase the whole piece, write nothing
};

// A stretch of a partition, in its own offsets.
struct piece_extent {
  uint32_t start;
  uint32_t length;
};

constexpr size_t kPieceProblemChars = 64;  // the longest line is 51

struct piece_decision {
  int status;                        // kStatusOk or kStatusMisaligned
  char problem[kPieceProblemChars];  // the failure's line, no newline
  piece_extent erase;                // what MEMERASE covers
  piece_extent write;                // what is written; length 0: nothing
};

// Decides a piece on a device with erase blocks of erasesize bytes (not
// 0). A piece whose start or end is not on an erase-block boundary is
// refused with "erase section (0x%08x, 0x%08x) don't align" and gets no
// extents. Otherwise an erase-only piece erases all of itself; a write
// piece erases len rounded up to whole erase blocks, by division and never
// past end_off, and writes len bytes at start_off. A reversed piece
// erases nothing.
void piece_decide(const piece_request& piece,
                  uint32_t erasesize,
                  piece_decision* out);
