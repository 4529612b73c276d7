/*
 * Turns the accepted pieces of a plan into erase ranges of absolute flash addresses, end
 * exclusive, each tagged with its entry's index, and leaves the comparison with the entries to
 * erases_find_overlap, which fills out.
 */
#include "plan_overlap.h"

#include "update_plan.h"

void plan_find_overlap(const update_plan& plan, entry_overlap* out) {
  std::vector<image_entry> entries;
  std::vector<entry_erase> erases;
  for (size_t k = 0; k < plan.entries.size(); ++k) {
    // Added even when none of its pieces is accepted, so that k is the same index here and in the
    // plan.
    entries.push_back(plan.entries[k].entry);
    for (const plan_piece& piece : plan.entries[k].pieces) {
      if (piece.status != kStatusOk)
        continue;
      const burn_piece& cut = piece.cut;
      const uint64_t from = uint64_t{cut.partition->start} + cut.start_off;
      const uint64_t length = piece.erase_known ? piece.erase_length
                              : cut.erase_only  ? cut.end_off - cut.start_off
                                                : cut.len;
      erases.push_back({k, from, from + length});
    }
  }
  erases_find_overlap(entries, erases, out);
}
