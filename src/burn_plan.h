// The cutting of one entry's flash range into pieces, one per partition,
// each in that partition's own offsets. Touches no device, so host tools
// can show exactly what the updater will do.
#pragma once

#include <cstdint>

#include "image_table.h"
#include "mtd_partitions.h"

// One device call's piece (src/mtd_device.h): pelk_flash_erase for an
// erase-only entry, otherwise pelk_flash_write with data_off and len; the
// whole record for a sealed table's pelk_flash_update.
struct burn_piece {
  const pelk_mtd_info* partition;
  uint32_t start_off;  // partition-relative
  uint32_t end_off;    // partition-relative, exclusive
  uint32_t data_off;   // payload-relative data of this piece
  uint32_t len;        // data bytes; 0 for an erase-only entry
  bool erase_only;
};

// The walk over the partitions for one entry.
struct burn_cursor {
  const pelk_mtd_info* next_partition;  // where the walk goes on
  uint32_t cur;        // first flash address still to be placed
  uint32_t range_end;  // flash_end_address + 1
  uint32_t data_off;   // payload offset of data not yet handed out
  uint32_t remaining;  // data bytes not yet handed out
  bool erase_only;
  bool done;  // the last piece has been handed out
};

// What burn_cut_next did.
enum burn_cut_result {
  kCutDone,         // the range is fully placed; no piece
  kCutPiece,        // *piece holds the next piece
  kCutNoPartition,  // no partition holds the rest of the range
};

// Starts the walk for one entry. The entry must come from a table that
// image_table_check accepted: a flash_end_address of 0xffffffff would
// make range_end wrap to 0, and one below flash_start_address would make
// the range run the wrong way.
void burn_cut_begin(burn_cursor* cursor,
                    const image_entry& entry,
                    const pelk_mtd_info* partitions);

// Hands out the next piece. After kCutDone or kCutNoPartition the walk
// has ended and hands out nothing more.
burn_cut_result burn_cut_next(burn_cursor* cursor, burn_piece* piece);
