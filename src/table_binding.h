// The binding of a sealed table to the device it was made for: the
// device-tree compatible string it needs, and the layout of the partitions
// it touches (name, size and erase size of /proc/mtd's lines from the
// first through the last one the update writes or erases).
//
// A sealed table whose seal flags hold kSealBound carries a locator in the
// 16 bytes between the largest sealed entry array (which ends at byte 444)
// and the seal (byte 460); the locator names the record, which lies in the
// payload after every entry's data. Both are covered by the seal's digest.
// Without the flag those bytes are fill and the table is unbound.
//
//   locator, table bytes 444..459:
//     0   magic    "FWBIND\r\n"
//     8   offset   the record's first byte, from the payload's first byte
//     12  length   the record's bytes
//   record, all words little-endian, no padding:
//     0   compatible_length  bytes of the compatible string; 0: none
//     4   partitions         partitions recorded, mtd0 on; 0: no layout
//                            (the k-th is the device labelled mtdk: the
//                            map refuses any other numbering)
//     8   the compatible string, without a terminating NUL
//     then per partition: size, erasesize, name_length, the name's bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_table.h"
#include "mtd_partitions.h"
#include "table_check.h"
#include "table_seal.h"

struct table_binding_locator {
  unsigned char magic[8];
  uint32_t offset;
  uint32_t length;
};

constexpr unsigned char kBindingMagic[8] = {'F', 'W', 'B',  'I',
                                            'N', 'D', '\r', '\n'};
constexpr size_t kBindingLocatorOffset = 444;
constexpr size_t kBindingHeaderBytes = 8;      // the record's two words
constexpr size_t kBindingPartitionBytes = 12;  // before each name
constexpr uint32_t kMaxBindingPartitions = 64;
constexpr uint32_t kMaxBindingName = 63;
constexpr uint32_t kMaxCompatible = 127;
static_assert(kMaxDeviceCompatible == 4096);  // as the refusal says

static_assert(sizeof(table_binding_locator) == 16);
static_assert(offsetof(table_binding_locator, offset) == 8);
static_assert(offsetof(table_binding_locator, length) == 12);
// The locator lies after the largest sealed entry array, before the seal.
static_assert(kBindingLocatorOffset ==
              kFirstEntryOffset + kMaxSealedEntries * kEntryBytes);
static_assert(kBindingLocatorOffset + sizeof(table_binding_locator) ==
              kSealOffset);

// One recorded partition; name points into the table, not terminated.
struct binding_partition {
  uint32_t size;
  uint32_t erasesize;
  uint32_t name_length;
  const char* name;
};

// A checked record, read in place.
struct table_binding {
  const char* compatible;  // compatible_length bytes, not terminated
  uint32_t compatible_length;
  uint32_t partitions;
  const unsigned char* first;  // the first partition's record
};

// Reads the record that a sealed table's locator names. 0, or -1 with one
// line in *problem when the locator or the record does not hold together.
int table_binding_read(const image_table_view& table,
                       table_binding* binding,
                       char (&problem)[kTableProblemChars]);

// The partition record at *at, which then moves past it. The record must
// come from a binding that table_binding_read accepted.
binding_partition table_binding_next(const unsigned char** at);

// The compatible check: 0 when `listed` (the NUL-terminated strings of
// /proc/device-tree/compatible, `length` bytes; -1 when it cannot be
// read, -2 when it is longer than kMaxDeviceCompatible) holds the recorded
// string exactly, otherwise -1 with the refusal line in *problem, which names
// the first string of the list in full. Bytes after the last NUL are not a
// string.
int binding_check_compatible(const table_binding& binding,
                             const char* listed,
                             long length,
                             char (&problem)[kTableProblemChars]);

// The layout check: every recorded partition must be in the map in its
// place with its size, name and erase size. 0, or -1 with the first
// difference in *problem.
int binding_check_layout(const table_binding& binding,
                         const pelk_mtd_info* partitions,
                         char (&problem)[kTableProblemChars]);

// For an A/B table (src/boot_slot.h) bound to a layout: each environment
// copy must lie inside the recorded partitions, mtd0 through the last
// one, which binding_check_layout holds to the device; a copy past them
// may lie in any partition the device lists there. 0 (also when no layout
// is recorded), or -1 with the refusal line in *problem.
int binding_check_environment(const table_binding& binding,
                              const image_table_view& table,
                              char (&problem)[kTableProblemChars]);
