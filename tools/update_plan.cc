#include "update_plan.h"

#include "piece_policy.h"
#include "table_check.h"

namespace {

size_t partition_index(const flash_layout& layout, const pelk_mtd_info* mtd) {
  size_t k = 0;
  while (k < layout.partitions.size() && layout.partitions[k].mtd != mtd)
    ++k;
  return k;
}

// One piece as pelk_flash_erase or pelk_flash_write will handle it.
plan_piece plan_one(const flash_layout& layout,
                    const burn_piece& cut,
                    std::string* failure) {
  plan_piece piece{cut, partition_index(layout, cut.partition), false, 0,
                   kStatusOk};
  const uint32_t erasesize = layout.partitions[piece.partition].erasesize;
  if (erasesize == 0)
    return piece;
  piece.erase_known = true;
  piece_decision decision;
  piece_decide({cut.start_off, cut.end_off, cut.len, cut.erase_only}, erasesize,
               &decision);
  piece.status = decision.status;
  if (decision.status != kStatusOk) {
    *failure = decision.problem;
    return piece;
  }
  piece.erase_length = decision.erase.length;
  return piece;
}

}  // namespace

void plan_build(const image_table_view& table,
                const flash_layout& layout,
                update_plan* plan) {
  plan->entries.clear();
  plan->unchecked = false;
  char problem[kTableProblemChars];
  plan->table_ok = image_table_check(table, problem) == 0;
  plan->table_problem = plan->table_ok ? "" : problem;
  if (!plan->table_ok) {
    plan->status = kStatusNotFound;
    return;
  }
  plan->status = kStatusOk;
  const uint32_t table_size = image_table_size(table);
  for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
    plan_entry entry{p, image_table_entry(table, p), {}, kStatusOk, ""};
    burn_cursor cursor;
    burn_cut_begin(&cursor, entry.entry, layout.head);
    burn_piece cut;
    burn_cut_result step;
    while ((step = burn_cut_next(&cursor, &cut)) == kCutPiece) {
      entry.pieces.push_back(plan_one(layout, cut, &entry.failure));
      const plan_piece& piece = entry.pieces.back();
      plan->unchecked = plan->unchecked || !piece.erase_known;
      if (piece.status != kStatusOk) {
        entry.status = piece.status;
        break;
      }
    }
    if (entry.status == kStatusOk && step != kCutDone) {
      entry.status = kStatusNotFound;
      entry.failure = "Can't find the partition of image.";
    }
    const int status = entry.status;
    plan->entries.push_back(std::move(entry));
    if (status != kStatusOk) {
      plan->status = status;
      return;
    }
  }
}
