/*
 * Validates the slot record held in an image table and works out the running slot from a command
 * line. The record check uses the partition lookup for each environment copy. The command-line
 * scan is independent of both, and nothing here keeps state between calls.
 */
#include "boot_slot.h"

#include <cstring>

#include "uboot_env.h"

int slot_record_read(const image_table_view& table,
                     const pelk_mtd_info* partitions,
                     slot_record* record) {
  // The record is overwritten even when -1 is returned, so its fields count only after 0.
  std::memcpy(record, table.base + kSlotRecordOffset, sizeof *record);
  const uint32_t table_size = image_table_size(table);
  // The two masks must split the entries exactly: with three entries, 1 and 6 pass, while 3 and 6
  // share a bit and fail.
  const uint32_t a = record->slot_entries[0];
  const uint32_t b = record->slot_entries[1];
  const uint32_t size = record->env_size;
  // Copies that overlap are refused by the packer; the seal's digest
  // covers the record.
  bool ok = std::memcmp(record->magic, kSlotMagic, sizeof kSlotMagic) == 0 &&
            table_size <= kMaxSlotTableSize && a != 0 && b != 0 &&
            (a & b) == 0 && (a | b) == (1u << (table_size / kEntryBytes)) - 1 &&
            size >= kEnvMinBytes && size <= kEnvMaxBytes;
  // With null partitions, placement goes unchecked.
  for (const uint32_t at : record->env_copy)
    ok = ok && (!partitions || slot_partition_of(partitions, at, size));
  return ok ? 0 : -1;
}

const pelk_mtd_info* slot_partition_of(const pelk_mtd_info* partitions,
                                       uint32_t address,
                                       uint32_t size) {
  // Subtracting from the end avoids the wraparound that address + size could have.
  for (const pelk_mtd_info* p = partitions; p; p = p->next)
    if (address >= p->start && address < p->end && size <= p->end - address)
      return p;
  return nullptr;
}

int running_slot(const char* cmdline, long length) {
  constexpr char kWord[] = "fwslot=";
  constexpr long kWordLength = sizeof kWord - 1;
  int slot = -1;
  bool disagree = false;
  for (long at = 0; at < length;) {
    long end = at;
    while (end < length && cmdline[end] != ' ' && cmdline[end] != '\n')
      ++end;
    if (end - at >= kWordLength &&
        std::memcmp(cmdline + at, kWord, kWordLength) == 0) {
      const char name = end - at == kWordLength + 1 ? cmdline[end - 1] : 0;
      const int named = name == 'a' ? 0 : name == 'b' ? 1 : -1;
      if (named < 0)
        return -1;
      // Scanning continues after a conflict, so a later malformed word still returns -1.
      if (slot >= 0 && named != slot)
        disagree = true;
      slot = named;
    }
    at = end + 1;
  }
  return disagree ? kSlotsDisagree : slot;
}
