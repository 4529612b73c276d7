// An A/B update: a sealed table whose seal carries kSealSlots
// (src/boot_slot.h) names two slots and the bootloader's redundant
// environment (src/uboot_env.h). The updater never writes the slot it
// runs from.
//
// - The running slot does not hold this update: the other slot's entries
//   are placed as every sealed entry is (skip, read-back), and only then
//   the boot is switched with one write of the environment copy that is
//   not current: fwslot set to the slot written, upgrade_available=1 and
//   bootcount=0, the other variables kept. The bootloader then boots the
//   new slot, counts its boots, and goes back to the old one after
//   bootlimit boots that were not confirmed. A switch already in place
//   is not written again.
// - The running slot holds this update (read and compared, nothing
//   written): the same program run from the new slot confirms it, with
//   one environment write of fwslot, upgrade_available=0 and bootcount=0
//   unless the environment holds them already. So install, reboot, run
//   again: the second run confirms, a third touches nothing.
//
// A power cut at any point leaves a slot that boots: the slot being
// written is not the one booted until the environment copy that names it
// is whole, and a copy is whole only when its CRC matches.
#pragma once

#include <cstdint>

#include "boot_slot.h"
#include "image_table.h"
#include "mtd_device.h"
#include "mtd_partitions.h"

constexpr char kCmdlinePath[] = "/proc/cmdline";
constexpr int kAbDone = 1;  // ab_begin: nothing more to do, not a failure

struct ab_run {
  bool slots;        // the table carries slots
  bool on;           // this run writes one of them
  int running;       // the slot running: 0 a, 1 b
  int target;        // the slot to write: 0 a, 1 b
  uint32_t entries;  // its entries, bit k for the entry at 4 + 20k
  slot_record record;
};

// For a table whose seal_flags hold kSealSlots: checks the slot record and
// reads the running slot from the kernel command line, before any device
// is opened (a refusal prints one line and is -1). Without the flag: 0,
// ab->slots false.
int ab_check(const image_table_view& table,
             uint32_t seal_flags,
             const pelk_mtd_info* partitions,
             ab_run* ab);

// After ab_check: compares the running slot's entries with the flash.
// When the running slot holds the update it confirms it and returns
// kAbDone; otherwise *ab names the entries to place and the result is 0.
// Without slots: 0, ab->on false.
int ab_begin(const image_table_view& table,
             const pelk_mtd_info* partitions,
             ab_run* ab);

// Whether the entry at byte position p is placed in this run.
constexpr bool ab_places(const ab_run& ab, uint32_t p) {
  return !ab.on || ((ab.entries >> (p / kEntryBytes)) & 1u) != 0;
}

// Sets the boot to `slot` with one write of the environment copy that is
// not current: fwslot, upgrade_available (1 to try the slot, 0 when it is
// confirmed) and bootcount 0, every other variable kept; nothing when the
// current copy holds them already. Prints the outcome. 0 or the failure's
// status.
int ab_boot_set(const ab_run& ab,
                const image_table_view& table,
                const pelk_mtd_info* partitions,
                int slot,
                bool confirm);

// After every entry of the target slot is placed: switches the boot to
// it. 0 when ab is off; otherwise 0 or the failure's status.
inline int ab_switch(const ab_run& ab,
                     const image_table_view& table,
                     const pelk_mtd_info* partitions) {
  return ab.on ? ab_boot_set(ab, table, partitions, ab.target, false) : 0;
}
