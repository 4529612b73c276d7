// What the rest of an update does to one partition after the entry being
// placed: the pieces of the later entries on that partition. A block is
// left alone when it already holds what the whole update leaves there,
// which is what the last entry to erase it puts there (an entry writes
// only into blocks it erases). So a rerun of an update whose erase is
// followed by writes inside its range touches nothing.
#pragma once

#include <cstdint>

#include "block_policy.h"
#include "image_table.h"
#include "mtd_partitions.h"
#include "table_seal.h"

// One later entry's piece on the partition: its erase extent, and its
// data from the extent's start.
struct later_piece {
  uint32_t start_off;  // partition offset of the extent's first byte
  piece_target target;
};

// A range meets a partition at most once, so one piece per later entry.
struct later_pieces {
  later_piece pieces[kMaxSealedEntries];
  uint32_t count;
};

// Collects the pieces that the entries from byte position `from` of the
// checked `table` on will place on `partition` (one of the list from
// `partitions`), whose erase blocks are `erasesize` bytes. A piece that
// would fail its alignment check places nothing and is left out.
void later_pieces_find(const image_table_view& table,
                       uint32_t from,
                       const pelk_mtd_info* partitions,
                       const pelk_mtd_info* partition,
                       uint32_t erasesize,
                       later_pieces* out);

// The last of the pieces whose erase extent holds partition offset `off`,
// or null when no later entry erases it.
const later_piece* later_piece_at(const later_pieces& later, uint32_t off);
