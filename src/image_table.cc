/*
 * Both readers copy bytes out through memcpy, so the table's base may have any alignment.
 */
#include "image_table.h"

#include <cstring>

image_entry image_table_entry(const image_table_view& table, uint32_t p) {
  image_entry entry;
  std::memcpy(&entry, table.base + kFirstEntryOffset + p, sizeof entry);
  return entry;
}

uint32_t image_table_size(const image_table_view& table) {
  return word_at(table.base);
}
