#include "boot_slot.h"

#include <cstring>

#include "uboot_env.h"

int slot_record_read(const image_table_view& table,
                     slot_record* record,
                     char (&problem)[kTableProblemChars]) {
  std::memcpy(record, table.base + kSlotRecordOffset, sizeof *record);
  const uint32_t table_size = image_table_size(table);
  const uint32_t entries = table_size / kEntryBytes;
  const uint32_t all = entries >= 32 ? ~0u : (1u << entries) - 1;
  const uint32_t a = record->slot_entries[0];
  const uint32_t b = record->slot_entries[1];
  const uint32_t size = record->env_size;
  const uint32_t apart = record->env_copy[0] > record->env_copy[1]
                             ? record->env_copy[0] - record->env_copy[1]
                             : record->env_copy[1] - record->env_copy[0];
  if (std::memcmp(record->magic, kSlotMagic, sizeof kSlotMagic) == 0 &&
      table_size <= kMaxSlotTableSize && a != 0 && b != 0 && (a & b) == 0 &&
      (a | b) == all && size >= kEnvMinBytes && size <= kEnvMaxBytes &&
      apart >= size)
    return 0;
  std::strcpy(problem,
              "Image table refused: the seal's slot record is damaged.");
  return -1;
}

const pelk_mtd_info* slot_partition_of(const pelk_mtd_info* partitions,
                                       uint32_t address,
                                       uint32_t size) {
  for (const pelk_mtd_info* p = partitions; p; p = p->next)
    if (address >= p->start && address < p->end && size <= p->end - address)
      return p;
  return nullptr;
}

int running_slot(const char* cmdline, long length) {
  constexpr char kWord[] = "fwslot=";
  constexpr long kWordLength = sizeof kWord - 1;
  int slot = -1;
  long at = 0;
  while (at < length) {
    long end = at;
    while (end < length && cmdline[end] != ' ' && cmdline[end] != '\n')
      ++end;
    if (end - at >= kWordLength &&
        std::memcmp(cmdline + at, kWord, kWordLength) == 0) {
      const char* name =
          end - at == kWordLength + 1
              ? std::strchr(kSlotNames, cmdline[at + kWordLength])
              : nullptr;
      slot = name && *name ? static_cast<int>(name - kSlotNames) : -1;
    }
    at = end + 1;
  }
  return slot;
}
