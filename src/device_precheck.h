// The devices a sealed table's update touches, each held to what the plan
// expects before the first erase: a table that would stop halfway on a
// device that cannot be opened for writing, is read-only, or is not the
// partition planned is refused with nothing erased.
#pragma once

#include <cstddef>

#include "image_table.h"
#include "mtd_partitions.h"
#include "update_fit.h"

// Checks (pelk_flash_check), in map order, every partition that an entry
// of `entries` (bit k for the entry at 4 + 20k) reaches: its size in the
// map, and the erase size geometry_at gives when known. The table must have
// passed update_fit_check on the same map and geometry. 0, or the first
// failure's status, with its line printed.
int device_precheck(const image_table_view& table,
                    uint32_t entries,
                    const pelk_mtd_info* partitions,
                    const partition_geometry* geometry,
                    size_t count);
