// Entries of a plan that destroy each other on the device: a piece whose
// erase, as the device's erase size makes it, reaches data an earlier
// entry wrote. The updater does not see it and exits 0; the flash ends up
// wrong.
#pragma once

#include "entry_overlap.h"

struct update_plan;

// The first such piece in run order, found by erases_find_overlap; its
// indices are into update_plan::entries. A piece whose partition's erase
// size is unknown is taken to erase its data bytes only (the least any
// erase size erases), or its whole extent when erase-only; a piece the
// updater refuses erases nothing.
void plan_find_overlap(const update_plan& plan, entry_overlap* out);
