// The plan as a flash map in SVG: partitions as bands along the address
// space, each entry's range in a lane below them with the blocks to be
// erased and the bytes to be written, the partition boundaries it
// crosses, and a failing piece with its reason.
//
// Elements tests and readers can find by id:
//   partition-K            band of partition K (K = ordinal, as /dev/mtdK)
//   boundary-K             tick at the end of partition K
//   entry-P                range of the entry at byte position P
//   erase-P-J, write-P-J   blocks erased and bytes written by piece J
//   cross-P-K              the entry at P crosses the end of partition K
//   fail-P                 the part of entry P where the run fails
//   reason-P               the failure text
//   slot-a, slot-b         an A/B table's slots (with --running), each a
//                          group of its entries' ranges, data-role
//                          "running" or "written"
//   env-copy-1, env-copy-2 the environment's copies
// Every range element carries data-start and data-end (exclusive) flash
// addresses in hexadecimal.
#pragma once

#include <string>

#include "flash_layout.h"
#include "image_table.h"
#include "plan_ab.h"
#include "update_plan.h"

// With `ab` on, the plan is an A/B run's (ab_preview_build): the slots
// and the environment's copies are drawn, and the verdict is the run's.
std::string plan_svg(const image_table_view& table,
                     const flash_layout& layout,
                     const update_plan& plan,
                     const ab_preview* ab = nullptr);
