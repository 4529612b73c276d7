/*
 * Builds the binding record that ties a table to one device and appends it after the payload. With
 * a layout, the updater's own fit check runs first. The table's pieces, and then an A/B update's
 * environment copies, decide how many partitions from mtd0 on are recorded. Every refusal comes
 * before the first write to the table, so a failed call leaves its bytes as they were.
 */
#include "table_bind.h"

#include <cstring>

#include "burn_plan.h"
#include "image_table.h"
#include "manifest_slots.h"
#include "text_format.h"

namespace {

void append_le(std::vector<unsigned char>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The number of partitions from mtd0 through the last one a piece of the
// table touches; 0 when there is none.
size_t touched_partitions(const image_table_view& table,
                          const flash_layout& layout) {
  size_t touched = 0;
  const uint32_t table_size = image_table_size(table);
  for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
    burn_cursor cursor;
    burn_cut_begin(&cursor, image_table_entry(table, p), layout.head);
    burn_piece piece;
    // The pieces come in map order: one pass over the layout an entry.
    size_t k = 0;
    // k has no bound of its own: each piece's partition must be in the layout, at or after the
    // previous piece's. table_bind therefore runs the fit check before calling this.
    while (burn_cut_next(&cursor, &piece) == kCutPiece) {
      while (layout.partitions[k].mtd != piece.partition)
        ++k;
      // Entries need not be in address order, so the furthest partition wins: pieces in mtd1 and
      // then mtd0 still give 2.
      touched = k + 1 > touched ? k + 1 : touched;
    }
  }
  return touched;
}

}  // namespace

std::vector<partition_geometry> layout_geometry(const flash_layout& layout) {
  std::vector<partition_geometry> geometry;
  // A listed erase size of 0 counts as known; a missing one does not.
  for (const partition_info& info : layout.partitions)
    geometry.push_back(
        {info.erasesize, info.erasesize != 0 || info.erasesize_zero});
  return geometry;
}

int table_bind(const manifest& m,
               const flash_layout* layout,
               const std::string& listing_name,
               std::vector<unsigned char>* table,
               std::string* error) {
  const image_table_view view{table->data(), table->size()};
  size_t touched = 0;
  if (layout) {
    const std::vector<partition_geometry> geometry = layout_geometry(*layout);
    char problem[kTableProblemChars];
    // The check reports the entry's byte offset in the table, and entries stand in manifest order:
    // 20 / 20 = 1 is the second entry, whose line is named.
    uint32_t failed = 0;
    if (update_fit_check(view, layout->head, geometry.data(), geometry.size(),
                         &failed, problem) != 0) {
      const std::string line = problem;
      const std::string prefix = "Image table refused: ";
      *error = manifest_error(
          m.name, m.entries[failed / kEntryBytes].line,
          "does not fit " + listing_name + ": " +
              (line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line));
      return -1;
    }
    touched = touched_partitions(view, *layout);
    // An A/B update's environment copies are written too: their
    // partitions are bound with the slots' (table_pack has placed each
    // copy inside one partition).
    for (int c = 0; c < 2 && manifest_has_slots(m); ++c) {
      const uint32_t at = m.environment[c].start;
      // Starting at touched means a copy can only raise the count: with slots in mtd0 and mtd1, a
      // copy in mtd2 makes it 3, and one in mtd0 changes nothing.
      for (size_t k = touched; k < layout->partitions.size(); ++k)
        if (at >= layout->partitions[k].mtd->start &&
            at < layout->partitions[k].mtd->end)
          touched = k + 1;
    }
    if (touched == 0 && m.compatible.empty()) {
      *error = listing_name +
               ": the update touches no partition and names no compatible "
               "string: the binding would record nothing";
      return -1;
    }
    if (touched > kMaxBindingPartitions) {
      *error = format(
          "%s: the update reaches mtd%zu: a table records at "
          "most %u partitions",
          listing_name.c_str(), touched - 1,
          static_cast<unsigned>(kMaxBindingPartitions));
      return -1;
    }
  }
  // Two counts, the string, then three words and a name per partition: "acme,board-2" with "boot"
  // and "kernel" takes 8 + 12 + 16 + 18 = 54 bytes.
  std::vector<unsigned char> record;
  append_le(&record, static_cast<uint32_t>(m.compatible.size()));
  append_le(&record, static_cast<uint32_t>(touched));
  record.insert(record.end(), m.compatible.begin(), m.compatible.end());
  // Without a layout touched is 0, so the null pointer is not followed.
  for (size_t k = 0; k < touched; ++k) {
    const partition_info& info = layout->partitions[k];
    if (info.erasesize == 0 && !info.erasesize_zero) {
      *error = listing_name + ": " + info.label + " lists no erase size";
      return -1;
    }
    if (info.name.size() > kMaxBindingName) {
      *error = format("%s: %s's name is %zu bytes long: at most %u",
                      listing_name.c_str(), info.label.c_str(),
                      info.name.size(), static_cast<unsigned>(kMaxBindingName));
      return -1;
    }
    append_le(&record, info.mtd->end - info.mtd->start);
    append_le(&record, info.erasesize);
    append_le(&record, static_cast<uint32_t>(info.name.size()));
    record.insert(record.end(), info.name.begin(), info.name.end());
  }
  // Counted from the payload's start, so the table area must already be there: 0x1800 bytes of
  // data put the record at 0x1800.
  const uint64_t offset = table->size() - kPayloadOffset;
  if (offset + record.size() > UINT32_MAX) {
    *error = m.name + ": no room for the binding record past a 4 GiB payload";
    return -1;
  }
  table_binding_locator locator{};
  std::memcpy(locator.magic, kBindingMagic, sizeof kBindingMagic);
  locator.offset = static_cast<uint32_t>(offset);
  locator.length = static_cast<uint32_t>(record.size());
  std::memcpy(table->data() + kBindingLocatorOffset, &locator, sizeof locator);
  table->insert(table->end(), record.begin(), record.end());
  return 0;
}
