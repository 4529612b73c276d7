#include "entry_overlap.h"

void entry_erase_extent(const image_entry& e,
                        uint32_t erase_size,
                        uint64_t* from,
                        uint64_t* to) {
  *from = e.flash_start_address;
  const uint64_t range_end = uint64_t{e.flash_end_address} + 1;
  if (e.size == 0) {
    *to = range_end;
    return;
  }
  uint64_t length = e.size;
  if (erase_size != 0)
    length = (length + erase_size - 1) / erase_size * erase_size;
  *to = *from + length < range_end ? *from + length : range_end;
}

bool entries_find_overlap(const std::vector<image_entry>& entries,
                          uint32_t erase_size,
                          entry_overlap* out) {
  for (size_t later = 1; later < entries.size(); ++later) {
    uint64_t erase_from = 0;
    uint64_t erase_to = 0;
    entry_erase_extent(entries[later], erase_size, &erase_from, &erase_to);
    for (size_t earlier = 0; earlier < later; ++earlier) {
      const image_entry& e = entries[earlier];
      if (e.size == 0)
        continue;
      const uint64_t data_from = e.flash_start_address;
      const uint64_t data_to = data_from + e.size;
      if (data_from < erase_to && erase_from < data_to) {
        *out = {earlier, later, erase_from, erase_to, data_from, data_to};
        return true;
      }
    }
  }
  return false;
}
