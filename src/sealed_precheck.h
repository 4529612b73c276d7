// What a sealed table is held to on this device before anything is
// erased: the binding its seal may carry (the device-tree compatible
// string, the layout of the partitions it touches), then the fit of every
// entry on the partitions as /proc/mtd lists them, for an A/B table its
// slot record, the running slot (ab_update.h) and its environment copies'
// erase blocks (update_fit.h), then every device the update touches,
// opened and asked its geometry (device_precheck.h).
#pragma once

#include <cstdint>

#include "ab_update.h"
#include "image_table.h"
#include "mtd_partitions.h"

constexpr char kCompatiblePath[] = "/proc/device-tree/compatible";

// Compares the map's names and erase sizes (and, for a compatible string,
// kCompatiblePath), prints "image table binding checked: ..." for a bound
// table, fills *ab (ab_check), and returns 0; or prints the refusal line
// and returns the status of the refusal (-1, or the status the entry that
// cannot be placed, or the device that cannot take it, would end with).
int sealed_precheck(const image_table_view& table,
                    uint32_t seal_flags,
                    const pelk_mtd_info* partitions,
                    ab_run* ab);
