/*
 * Decides whether an image table can be followed without reading outside the section or taking an
 * address range that does not hold together. It first makes sure the table area exists, then that
 * the entry list stays inside it, then tests the entries in order and stops at the first fault.
 * Later tests rely on earlier ones, so their order matters.
 */
#include "table_check.h"

#include <cinttypes>

#include "report.h"

int image_table_check(const image_table_view& table,
                      char (&problem)[kTableProblemChars]) {
  problem[0] = '\0';
  if (table.length < kPayloadOffset) {
    format_text(problem, sizeof problem,
                "Image table refused: the table is %zu bytes, shorter than "
                "its 512-byte table area.",
                table.length);
    return -1;
  }
  const uint32_t table_size = image_table_size(table);
  if (table_size > kMaxTableSize) {
    format_text(problem, sizeof problem,
                "Image table refused: index:%u lies outside the 512-byte "
                "table area (table size 0x%08x).",
                static_cast<unsigned>(kMaxTableSize), table_size);
    return -1;
  }
  const uint64_t payload_length = table.length - kPayloadOffset;
  // A partial last entry is checked whole: a table size of 30 visits p = 0 and p = 20.
  for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
    const image_entry e = image_table_entry(table, p);
    // End addresses are inclusive, so one past this end would be 0 in 32 bits.
    if (e.flash_end_address == UINT32_MAX) {
      format_text(problem, sizeof problem,
                  "Image table refused: index:%u flash end address "
                  "0x%08x wraps past the last flash address.",
                  p, e.flash_end_address);
      return -1;
    }
    if (e.flash_end_address < e.flash_start_address) {
      format_text(problem, sizeof problem,
                  "Image table refused: index:%u flash end address 0x%08x "
                  "lies below flash start address 0x%08x.",
                  p, e.flash_end_address, e.flash_start_address);
      return -1;
    }
    // Cannot go below 1, as the end is not below the start: 0x1000 to 0x1fff gives 0x1000.
    const uint64_t range_length =
        uint64_t{e.flash_end_address} + 1 - e.flash_start_address;
    if (e.size > range_length) {
      format_text(problem, sizeof problem,
                  "Image table refused: index:%u size 0x%08x is larger "
                  "than its range of 0x%08" PRIx64 " bytes.",
                  p, e.size, range_length);
      return -1;
    }
    // The sum is made in 64 bits, since 0xfffff000 + 0x1000 is 0 in 32. An entry of size 0 has no
    // data, so its offset is ignored.
    if (e.size != 0 && uint64_t{e.offset} + e.size > payload_length) {
      format_text(problem, sizeof problem,
                  "Image table refused: index:%u data 0x%08x + 0x%08x runs "
                  "past the payload of 0x%08" PRIx64 " bytes.",
                  p, e.offset, e.size, payload_length);
      return -1;
    }
  }
  return 0;
}
