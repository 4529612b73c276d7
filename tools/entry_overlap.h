// Entries that destroy each other: a later entry whose erase reaches
// bytes an earlier entry wrote leaves that data wrong on the flash, since
// erased flash reads as 0xff and nothing writes it again. One search for
// fwpack and fwpreview; each measures the erases its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_table.h"

// One erase of a run: the entry it belongs to (an index into the
// entries searched) and the flash bytes it reaches, [from, to).
struct entry_erase {
  size_t entry;
  uint64_t from;
  uint64_t to;
};

struct entry_overlap {
  bool found;
  size_t earlier;       // index of the entry whose data is destroyed
  size_t later;         // index of the entry whose erase destroys it
  uint64_t erase_from;  // the later entry's erase, flash addresses
  uint64_t erase_to;    // (end exclusive)
  uint64_t data_from;   // the earlier entry's data (end exclusive)
  uint64_t data_to;
};

// The first erase, in the order given (the run's), that reaches the data
// of an entry before its own in `entries`. An erase-only entry followed
// by writes inside its range is the normal pattern and no overlap. True
// with *out filled; false with *out cleared.
bool erases_find_overlap(const std::vector<image_entry>& entries,
                         const std::vector<entry_erase>& erases,
                         entry_overlap* out);

// The search as fwpack makes it, before any device is known: each entry
// erases, from its start, its whole range if erase-only (size 0), else
// its data rounded up to whole blocks of erase_size within its range or,
// with erase_size 0 (unknown), the data bytes themselves, the least any
// block size erases.
bool entries_find_overlap(const std::vector<image_entry>& entries,
                          uint32_t erase_size,
                          entry_overlap* out);
