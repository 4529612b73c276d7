/*
 * Splits an entry's flash range at partition ends in a resumable walk: burn_cut_begin loads the
 * cursor, and each burn_cut_next call fills one piece and moves the cursor past it. The walk only
 * goes forward through the list, so partitions that share a range must be listed in ascending
 * address order. Data fills the range from its start, so later pieces may get none.
 */
#include "burn_plan.h"

void burn_cut_begin(burn_cursor* cursor,
                    const image_entry& entry,
                    const pelk_mtd_info* partitions) {
  cursor->next_partition = partitions;
  cursor->cur = entry.flash_start_address;
  cursor->range_end = entry.flash_end_address + 1;
  cursor->data_off = entry.offset;
  cursor->remaining = entry.size;
  cursor->erase_only = entry.size == 0;
  cursor->done = false;
}

burn_cut_result burn_cut_next(burn_cursor* cursor, burn_piece* piece) {
  if (cursor->done)
    return kCutDone;
  for (const pelk_mtd_info* p = cursor->next_partition; p; p = p->next) {
    if (!(p->start <= cursor->cur && cursor->cur < p->end))
      continue;
    piece->partition = p;
    piece->start_off = cursor->cur - p->start;
    piece->erase_only = cursor->erase_only;
    piece->data_off = cursor->data_off;
    if (p->end >= cursor->range_end) {
      // The rest of the range lies inside p.
      piece->end_off = cursor->range_end - p->start;
      // The last piece takes all remaining data without comparing it to the piece's length, so the
      // entry's size must fit its range.
      piece->len = cursor->erase_only ? 0 : cursor->remaining;
      cursor->done = true;
      cursor->next_partition = nullptr;
      return kCutPiece;
    }
    // The range goes on past p: give p the part up to its end.
    const uint32_t chunk = p->end - cursor->cur;
    piece->end_off = p->end - p->start;
    if (cursor->erase_only) {
      piece->len = 0;
    } else if (cursor->remaining > chunk) {
      // From cur 0xc0000 to a partition end of 0x200000, chunk is 0x140000; of 0x2e5774 data
      // bytes, 0x1a5774 stay for the next partition.
      piece->len = chunk;
      cursor->remaining -= chunk;
      cursor->data_off += chunk;
    } else {
      piece->len = cursor->remaining;
      cursor->remaining = 0;
    }
    cursor->cur = p->end;
    cursor->next_partition = p->next;
    return kCutPiece;
  }
  cursor->done = true;
  cursor->next_partition = nullptr;
  return kCutNoPartition;
}
