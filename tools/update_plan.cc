/*
 * Turns an image table and a flash layout into the ordered pieces the updater would erase and
 * write. plan_build first has image_table_check accept the table, then cuts the entries into
 * pieces with the burn_cut cursor, and plan_one judges a piece against its partition's erase size.
 * The first failure ends the plan, so a failing entry is the last one in it. The overlap search
 * then runs over whatever entries were planned.
 */
#include "update_plan.h"

#include "piece_policy.h"
#include "table_check.h"

namespace {

// The pieces of an entry come in partition order: each search starts
// where the last one ended, so an entry costs one pass over the layout.
size_t partition_index(const flash_layout& layout,
                       const pelk_mtd_info* mtd,
                       size_t from) {
  size_t k = from < layout.partitions.size() ? from : 0;
  while (k < layout.partitions.size() && layout.partitions[k].mtd != mtd)
    ++k;
  // The search wraps round to the partitions before from. mtd must belong to this layout, since
  // plan_one indexes partitions with the result.
  if (k == layout.partitions.size()) {
    k = 0;
    while (k < from && layout.partitions[k].mtd != mtd)
      ++k;
  }
  return k;
}

// One piece as pelk_flash_erase or pelk_flash_write will handle it.
plan_piece plan_one(const flash_layout& layout,
                    const burn_piece& cut,
                    size_t from,
                    std::string* failure) {
  plan_piece piece{cut, partition_index(layout, cut.partition, from), false, 0,
                   kStatusOk};
  if (layout.partitions[piece.partition].erasesize_zero) {
    // The device answers with an erase size of 0, which the updater
    // treats as no answer at all.
    *failure = std::string("'") + cut.partition->dev_path +
               "' isn't a MTD Flash device";
    piece.status = kStatusNotMtd;
    return piece;
  }
  const uint32_t erasesize = layout.partitions[piece.partition].erasesize;
  // Zero without erasesize_zero means the size is unknown: the piece keeps kStatusOk with
  // erase_known false, and plan_build marks the plan as unchecked.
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
  plan->overlap = entry_overlap{};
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
      const size_t from =
          entry.pieces.empty() ? 0 : entry.pieces.back().partition;
      entry.pieces.push_back(plan_one(layout, cut, from, &entry.failure));
      const plan_piece& piece = entry.pieces.back();
      // Once set, this stays set for later entries. A kStatusNotMtd piece also has erase_known
      // false, but it counts as a failure, not as unchecked.
      plan->unchecked =
          plan->unchecked || (!piece.erase_known && piece.status == kStatusOk);
      if (piece.status != kStatusOk) {
        entry.status = piece.status;
        break;
      }
    }
    // The cutting ended before the range was covered. A piece that failed by itself keeps its own
    // status and text.
    if (entry.status == kStatusOk && step != kCutDone) {
      entry.status = kStatusNotFound;
      entry.failure = "Can't find the partition of image.";
    }
    const int status = entry.status;
    plan->entries.push_back(std::move(entry));
    if (status != kStatusOk) {
      plan->status = status;
      break;
    }
  }
  plan_find_overlap(*plan, &plan->overlap);
}
