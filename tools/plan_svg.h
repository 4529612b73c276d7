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
// Every range element carries data-start and data-end (exclusive) flash
// addresses in hexadecimal.
#pragma once

#include <string>

#include "flash_layout.h"
#include "image_table.h"
#include "update_plan.h"

std::string plan_svg(const image_table_view& table,
                     const flash_layout& layout,
                     const update_plan& plan);
