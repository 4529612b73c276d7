// Entries of a plan that destroy each other on the device: a piece whose
// erase, as the device's erase size makes it, reaches data an earlier
// entry wrote. The updater does not see it and exits 0; the flash ends up
// wrong.
#pragma once

#include <cstddef>
#include <cstdint>

struct update_plan;

struct plan_overlap {
  bool found;
  size_t earlier;       // index into update_plan::entries: data destroyed
  size_t later;         // index into update_plan::entries: the erase
  uint64_t erase_from;  // the later piece's erase, flash addresses
  uint64_t erase_to;    // (end exclusive)
  uint64_t data_from;   // the earlier entry's data (end exclusive)
  uint64_t data_to;
};

// The first such piece in run order. A piece whose partition's erase
// size is unknown is taken to erase its data bytes only (the least any
// erase size erases), or its whole extent when erase-only.
void plan_find_overlap(const update_plan& plan, plan_overlap* out);
