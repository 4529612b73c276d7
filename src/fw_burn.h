// The entry burner: places one image entry onto the partitions.
#pragma once

#include "image_table.h"
#include "mtd_device.h"
#include "mtd_partitions.h"

// How a sealed table's entries are placed; a plain table has none.
struct sealed_run {
  update_mode mode;
  bool progress_shown;  // standard error is a terminal
  update_rest rest;     // the entries after the one being placed
};

// Prints the entry, then places each piece of its range: for a plain
// table (sealed null) erases or erases-and-writes it whole, for a sealed
// one updates it block by block with a progress line and ends with the
// entry's block counts, also after a failure (what was erased and written
// before it). 0, or the first failure's status.
int pelk_burn_image(const image_entry& entry,
                    const unsigned char* payload,
                    const pelk_mtd_info* partitions,
                    const sealed_run* sealed);
