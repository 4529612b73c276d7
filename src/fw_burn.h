// The entry burner: places one image entry onto the partitions.
#pragma once

#include "image_table.h"
#include "mtd_partitions.h"

// Prints the entry, then erases or erases-and-writes each piece of its
// range. 0, or the first failure's status.
int pelk_burn_image(const image_entry& entry,
                    const unsigned char* payload,
                    const pelk_mtd_info* partitions);
