// Entries that destroy each other: a later entry whose erase reaches
// bytes an earlier entry wrote leaves that data wrong on the flash, since
// erased flash reads as 0xff and nothing writes it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_table.h"

struct entry_overlap {
  size_t earlier;       // index of the entry whose data is destroyed
  size_t later;         // index of the entry whose erase destroys it
  uint64_t erase_from;  // the later entry's erase, flash addresses
  uint64_t erase_to;    // (end exclusive)
  uint64_t data_from;   // the earlier entry's data (end exclusive)
  uint64_t data_to;
};

// The bytes an entry erases: an erase-only entry (size 0) its whole
// range; a write entry its data rounded up to whole blocks of erase_size
// within its range, or, with erase_size 0 (unknown), the data bytes
// themselves, the least any block size erases. [*from, *to).
void entry_erase_extent(const image_entry& e,
                        uint32_t erase_size,
                        uint64_t* from,
                        uint64_t* to);

// The first later entry, in table order, whose erase reaches data an
// earlier entry wrote. An erase-only entry followed by writes inside its
// range is the normal pattern and no overlap. True with *out filled.
bool entries_find_overlap(const std::vector<image_entry>& entries,
                          uint32_t erase_size,
                          entry_overlap* out);
