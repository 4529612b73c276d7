// The two boot slots of an A/B update and where the bootloader's
// environment lies. A sealed table whose seal flags hold kSealSlots
// carries this record in the table area, between its entries and the
// binding locator; it is covered by the seal's digest. The entries must
// then end at byte 416 (20 entries at most). Without the flag those bytes
// are fill and the table is run as every sealed table is.
//
//   table bytes 416..443, words little-endian:
//     0   magic    "FWSLOT\r\n"
//     8   slot_a   the entries of slot a: bit k for the entry at 4 + 20k
//     12  slot_b   the entries of slot b
//     16  env_a    flash address of the environment's first copy
//     20  env_b    flash address of its second copy
//     24  env_size bytes of each copy (src/uboot_env.h)
//
// With kSealRelease the table's release, a number from 1 up, is the word
// at table bytes 412..415 (also covered by the digest); bytes 404..411
// stay fill. A confirmation records it in the environment as fwrelease,
// and a table whose release is below that is refused unless its seal
// also holds kSealDowngrade (src/ab_update.h).
//
// Every entry is in exactly one slot. The slot written is the one not
// running: the kernel command line's fwslot=a or fwslot=b, which the
// bootloader sets from its environment variable fwslot when it boots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_table.h"
#include "mtd_partitions.h"

struct slot_record {
  unsigned char magic[8];
  uint32_t slot_entries[2];  // entry masks of slot a and b
  uint32_t env_copy[2];      // flash addresses of the environment's copies
  uint32_t env_size;
};

constexpr unsigned char kSlotMagic[8] = {'F', 'W', 'S',  'L',
                                         'O', 'T', '\r', '\n'};
constexpr size_t kSlotRecordOffset = 416;
constexpr uint32_t kMaxSlotTableSize =
    static_cast<uint32_t>(kSlotRecordOffset - kFirstEntryOffset) / kEntryBytes *
    kEntryBytes;
constexpr char kSlotNames[] = "ab";
constexpr size_t kReleaseOffset = kSlotRecordOffset - 4;

static_assert(sizeof(slot_record) == 28);
static_assert(offsetof(slot_record, slot_entries) == 8);
static_assert(offsetof(slot_record, env_size) == 24);
// The record ends where the binding locator starts.
static_assert(kSlotRecordOffset + sizeof(slot_record) == 444);
static_assert(kMaxSlotTableSize == 20 * kEntryBytes);
static_assert(kFirstEntryOffset + kMaxSlotTableSize <= kReleaseOffset);

// Reads and checks the record of a sealed, checked table: every entry in
// exactly one slot, each slot with an entry, copies of a size between
// kEnvMinBytes and kEnvMaxBytes that, when partitions are given, each lie
// inside one of them. (That the copies do not overlap each other or a
// slot is the packer's check.) 0, or -1 when not (the
// updater's line: kSlotRecordRefused).
int slot_record_read(const image_table_view& table,
                     const pelk_mtd_info* partitions,
                     slot_record* record);

constexpr char kSlotRecordRefused[] =
    "Image table refused: the slot record does not fit this device.";

// The partition that holds [address, address + size) whole, or null.
const pelk_mtd_info* slot_partition_of(const pelk_mtd_info* partitions,
                                       uint32_t address,
                                       uint32_t size);

// The running slot from the kernel command line (`length` bytes; < 0 when
// it cannot be read): 0 when its fwslot= words all say "fwslot=a", 1 when
// all say "fwslot=b"; -1 when there is none or one names neither slot,
// kSlotsDisagree when words name both. A built-in command line the kernel
// appends after the bootloader's may carry a word of its own; which of
// them the bootloader booted cannot be told then.
constexpr int kSlotsDisagree = -2;
int running_slot(const char* cmdline, long length);
