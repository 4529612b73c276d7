// What a sealed table is held to on this device before anything is
// erased: the binding its seal may carry (the device-tree compatible
// string, the layout of the partitions it touches), then the fit of every
// entry on the partitions as /proc/mtd lists them, then every device the
// update touches, opened and asked its geometry (device_precheck.h).
#pragma once

#include <cstdint>

#include "image_table.h"
#include "mtd_partitions.h"

constexpr char kCompatiblePath[] = "/proc/device-tree/compatible";

// Reads /proc/mtd's name and erase-size columns (and, for a compatible
// string, kCompatiblePath), prints "image table binding checked: ..." for
// a bound table, and returns 0; or prints the refusal line and returns
// the status of the refusal (-1, or the status the entry that cannot be
// placed, or the device that cannot take it, would end with).
int sealed_precheck(const image_table_view& table,
                    uint32_t seal_flags,
                    const pelk_mtd_info* partitions);
