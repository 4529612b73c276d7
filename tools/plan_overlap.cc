#include "plan_overlap.h"

#include "update_plan.h"

void plan_find_overlap(const update_plan& plan, plan_overlap* out) {
  *out = plan_overlap{};
  for (size_t later = 1; later < plan.entries.size(); ++later) {
    for (const plan_piece& piece : plan.entries[later].pieces) {
      if (piece.status != kStatusOk)
        continue;
      const burn_piece& cut = piece.cut;
      const uint64_t erase_from =
          uint64_t{cut.partition->start} + cut.start_off;
      const uint64_t length = piece.erase_known ? piece.erase_length
                              : cut.erase_only  ? cut.end_off - cut.start_off
                                                : cut.len;
      const uint64_t erase_to = erase_from + length;
      for (size_t earlier = 0; earlier < later; ++earlier) {
        const image_entry& e = plan.entries[earlier].entry;
        if (e.size == 0)
          continue;
        const uint64_t data_from = e.flash_start_address;
        const uint64_t data_to = data_from + e.size;
        if (data_from < erase_to && erase_from < data_to) {
          *out = {true,     earlier,   later,  erase_from,
                  erase_to, data_from, data_to};
          return;
        }
      }
    }
  }
}
