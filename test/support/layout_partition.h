// One MTD partition of a test layout: the partitions lie back to back
// from flash address 0, mtd0 first.
#pragma once

#include <cstdint>

struct layout_partition {
  uint32_t size;
  uint32_t erasesize;
};
