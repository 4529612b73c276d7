/*
 * Prints the table and the plan as plain text. report_plan drives the plan's part: partitions
 * first, then either the table's refusal or the entries with their pieces followed by one result
 * line. The functions only read what they are given, and the verdicts come from the table check
 * and from the status and overlap already stored in the plan. Ranges held with an exclusive end
 * are printed with their last address where they stand as from..to.
 */
#include "plan_report.h"

#include "compatible_string.h"
#include "table_check.h"

void report_table(FILE* out, const image_table_view& table) {
  char problem[kTableProblemChars];
  const bool ok = image_table_check(table, problem) == 0;
  // The check has already run, but its verdict waits until the entries are out, so a refused table
  // still shows its contents. A file too short to reach the payload has no entries listed.
  if (table.length >= kPayloadOffset) {
    const uint32_t table_size = image_table_size(table);
    std::fprintf(out, "image table size:0x%08x\n", table_size);
    // A refused table may claim any size, so the loop is also held by the largest table size and
    // by the file's length. Because p is a byte offset, it advances by kEntryBytes, and that
    // offset is what "index:" prints.
    for (uint32_t p = 0; p < table_size && p <= kMaxTableSize &&
                         kFirstEntryOffset + p + kEntryBytes <= table.length;
         p += kEntryBytes) {
      const image_entry e = image_table_entry(table, p);
      std::fprintf(out, "index:%d\n", static_cast<int>(p));
      std::fprintf(out, "reservations:0x%08x\n", e.reservations);
      std::fprintf(out, "offset:0x%08x\n", e.offset);
      std::fprintf(out, "size:0x%08x\n", e.size);
      std::fprintf(out, "flash start address:0x%08x\n", e.flash_start_address);
      std::fprintf(out, "flash end address:0x%08x\n", e.flash_end_address);
      std::fputs("\n\n", out);
    }
  }
  if (!ok) {
    std::fprintf(out, "%s\n", problem);
    return;
  }
  // Rounded up, so a size one byte over a whole number of entries counts one more, just as the
  // loop above would visit it.
  const auto entries = static_cast<unsigned>(
      (image_table_size(table) + kEntryBytes - 1) / kEntryBytes);
  std::fprintf(out, "Image table well-formed: %u %s, payload 0x%08zx bytes.\n",
               entries, entries == 1 ? "entry" : "entries",
               table.length - kPayloadOffset);
}

void report_partitions(FILE* out, const flash_layout& layout) {
  std::fprintf(out, "partitions:\n");
  for (const partition_info& info : layout.partitions) {
    std::fprintf(out, "  %s %s 0x%08x +0x%08x erasesize ", info.label.c_str(),
                 info.mtd->dev_path, info.mtd->start,
                 info.mtd->end - info.mtd->start);
    // An erase size of zero is ambiguous by itself: with erasesize_zero set it is a known value
    // and prints as 0x00000000, otherwise it is unknown and prints as "?".
    if (info.erasesize != 0 || info.erasesize_zero)
      std::fprintf(out, "0x%08x", info.erasesize);
    else
      std::fputs("?", out);
    std::fprintf(out, " \"%s\"\n", shown_escaped(info.name).c_str());
  }
}

void report_plan(FILE* out,
                 const flash_layout& layout,
                 const update_plan& plan) {
  report_partitions(out, layout);
  std::fprintf(out, "plan:\n");
  // A refused table ends the report here, with the table's problem standing in place of the
  // entries.
  if (!plan.table_ok) {
    std::fprintf(out, "%s\n", plan.table_problem.c_str());
    std::fprintf(out,
                 "result: fwupdate refuses the table before any erase, "
                 "status %d, exit status %d\n",
                 plan.status, plan_exit_status(plan.status));
    return;
  }
  report_plan_entries(out, plan);
  report_plan_result(out, plan);
}

void report_plan_entries(FILE* out, const update_plan& plan) {
  const entry_overlap& overlap = plan.overlap;
  for (const plan_entry& e : plan.entries) {
    if (e.entry.size == 0)
      std::fprintf(out, "index:%d erase 0x%08x..0x%08x\n",
                   static_cast<int>(e.p), e.entry.flash_start_address,
                   e.entry.flash_end_address);
    else
      std::fprintf(out, "index:%d write 0x%08x..0x%08x\n",
                   static_cast<int>(e.p), e.entry.flash_start_address,
                   e.entry.flash_end_address);
    for (const plan_piece& piece : e.pieces) {
      const burn_piece& c = piece.cut;
      std::fprintf(out, "  %s start 0x%08x end 0x%08x erase ",
                   c.partition->dev_path, c.start_off, c.end_off);
      // A refused piece shows "-" because it erases nothing, which differs from "?", an accepted
      // piece whose erase length is not known.
      if (piece.status != kStatusOk)
        std::fputs("-", out);
      else if (piece.erase_known)
        std::fprintf(out, "0x%08x", piece.erase_length);
      else
        std::fputs("?", out);
      std::fprintf(out, " data 0x%08x", c.len);
      if (!c.erase_only)
        std::fprintf(out, " data_off 0x%08x", c.data_off);
      std::fputs("\n", out);
    }
    if (e.status != kStatusOk)
      std::fprintf(out, "  %s\n", e.failure.c_str());
    // The entry is recognised by its address, so the loop must go by reference; a copy would never
    // match. Testing found first keeps the overlap's indices from being used when there are none.
    if (overlap.found && &e == &plan.entries[overlap.later])
      std::fprintf(
          out,
          "  erasing 0x%08llx..0x%08llx destroys data that index:%d wrote "
          "at 0x%08llx..0x%08llx\n",
          static_cast<unsigned long long>(overlap.erase_from),
          static_cast<unsigned long long>(overlap.erase_to - 1),
          static_cast<int>(plan.entries[overlap.earlier].p),
          static_cast<unsigned long long>(overlap.data_from),
          static_cast<unsigned long long>(overlap.data_to - 1));
  }
}

void report_plan_result(FILE* out, const update_plan& plan) {
  const entry_overlap& overlap = plan.overlap;
  // A failed run takes precedence over an overlap. The last planned entry is named as the one that
  // stopped it, so a plan that fails after its table was accepted must hold at least one entry.
  if (plan.status != kStatusOk)
    std::fprintf(out,
                 "result: fwupdate stops at index:%d, status %d, exit "
                 "status %d\n",
                 static_cast<int>(plan.entries.back().p), plan.status,
                 plan_exit_status(plan.status));
  else if (overlap.found)
    std::fprintf(out,
                 "result: the flash ends up wrong: index:%d erases data that "
                 "index:%d wrote, though fwupdate exits 0\n",
                 static_cast<int>(plan.entries[overlap.later].p),
                 static_cast<int>(plan.entries[overlap.earlier].p));
  else
    std::fprintf(out, "result: fwupdate places every entry, exit status 0\n");
  // Independent of the result above, so it can follow success as well as failure.
  if (plan.unchecked)
    std::fprintf(out,
                 "note: some erase sizes are unknown ('?'): those "
                 "pieces' alignment is not checked; give --erase-size\n");
}
