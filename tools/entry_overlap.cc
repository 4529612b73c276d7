/*
 * Finds the first erase that meets data written by an earlier entry. entries_find_overlap works
 * out one erase for each entry and hands them to erases_find_overlap, which also takes erases
 * measured elsewhere. Ranges are half-open and held in 64 bits.
 */
#include "entry_overlap.h"

namespace {

// The bytes entry e erases, [*from, *to), as entries_find_overlap says.
void entry_erase_extent(const image_entry& e,
                        uint32_t erase_size,
                        uint64_t* from,
                        uint64_t* to) {
  *from = e.flash_start_address;
  // In 32 bits an end address of 0xffffffff would wrap to 0; here it gives 0x100000000.
  const uint64_t range_end = uint64_t{e.flash_end_address} + 1;
  if (e.size == 0) {
    *to = range_end;
    return;
  }
  // Size 0x1001 with blocks of 0x1000 rounds up to 0x2000, then is cut at range_end.
  uint64_t length = e.size;
  if (erase_size != 0)
    length = (length + erase_size - 1) / erase_size * erase_size;
  *to = *from + length < range_end ? *from + length : range_end;
}

}  // namespace

bool erases_find_overlap(const std::vector<image_entry>& entries,
                         const std::vector<entry_erase>& erases,
                         entry_overlap* out) {
  *out = entry_overlap{};
  for (const entry_erase& erase : erases) {
    // erase.entry must not exceed entries.size(), since it bounds the index.
    for (size_t earlier = 0; earlier < erase.entry; ++earlier) {
      const image_entry& e = entries[earlier];
      if (e.size == 0)
        continue;
      const uint64_t data_from = e.flash_start_address;
      const uint64_t data_to = data_from + e.size;
      // Ranges that only touch do not overlap: an erase from 0x2000 spares data ending at 0x2000.
      if (data_from < erase.to && erase.from < data_to) {
        *out = {true,     earlier,   erase.entry, erase.from,
                erase.to, data_from, data_to};
        return true;
      }
    }
  }
  return false;
}

bool entries_find_overlap(const std::vector<image_entry>& entries,
                          uint32_t erase_size,
                          entry_overlap* out) {
  std::vector<entry_erase> erases(entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    erases[k].entry = k;
    entry_erase_extent(entries[k], erase_size, &erases[k].from, &erases[k].to);
  }
  return erases_find_overlap(entries, erases, out);
}
