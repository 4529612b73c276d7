// Whether a whole table can be placed on a partition map, worked out
// before any device is opened: every entry's range is cut as the burner
// cuts it, and every piece is held to the erase size that /proc/mtd lists
// for its partition. A sealed table is refused at its first entry that
// would fail, so that nothing is started that cannot finish. Pure: no
// device, no I/O; the host preview uses it too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot_slot.h"
#include "image_table.h"
#include "mtd_partitions.h"
#include "table_check.h"

// A partition's erase size as listed; unknown ones are left to the run's
// own check of each piece.
struct partition_geometry {
  uint32_t erasesize;
  bool known;
};

// The erase size the k-th partition m is held to: geometry[k] (unknown
// from `count` on), or with no geometry the one m's own line lists, for
// every partition of the map.
inline partition_geometry geometry_at(const pelk_mtd_info& m,
                                      size_t k,
                                      const partition_geometry* geometry,
                                      size_t count) {
  if (!geometry)
    return {m.erasesize, m.erasesize_listed};
  return k < count ? geometry[k] : partition_geometry{0, false};
}

// Each partition held to geometry_at (the updater gives no geometry:
// the listing's own; the tools may give other erase sizes). The table
// must have passed image_table_check.
// 0 when every entry fits; otherwise the status that entry's run would
// end with (-1 no partition, -2 an erase size of 0, -3 a piece off its
// erase blocks), that entry's byte position p in *failed, and one line in
// *problem naming the entry and the cause.
//
// A table that reaches both a whole device and its partitions is refused
// too (-1, the later of the two entries in *failed). A kernel built with
// CONFIG_MTD_PARTITIONED_MASTER lists a partitioned chip itself, right
// before its partitions; laid back to back, the chip and its partitions
// are two stretches of flash addresses for the same blocks, and an update
// that writes through both destroys one write with the other, on every
// run again. /proc/mtd does not mark the whole device; it is known by the
// sizes, and only where the whole listing shows it: every line is either
// a device or one of the two or more partitions right after it whose
// sizes add up exactly to the device's. A single such group inside a
// longer listing may be mere chance (a 512 KiB boot loader before two
// 256 KiB environments) and is left alone, and so is a chip whose
// partitions leave part of it out or that has a single partition.
int update_fit_check(const image_table_view& table,
                     const pelk_mtd_info* partitions,
                     const partition_geometry* geometry,
                     size_t count,
                     uint32_t* failed,
                     char (&problem)[kTableProblemChars]);

// For an A/B table whose slot record fits the partitions (slot_record_read
// with them): each environment copy must be whole erase blocks of its
// partition as /proc/mtd lists them (an erase size not listed is left to
// the run), since the switch erases the blocks of the copy it writes. 0,
// or kStatusMisaligned with one line in *problem naming the copy, as for
// an entry's piece.
int slot_env_fit_check(const slot_record& record,
                       const pelk_mtd_info* partitions,
                       char (&problem)[kTableProblemChars]);
