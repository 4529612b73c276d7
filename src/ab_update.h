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
//   is not written again. While the running slot is on trial (switched
//   to and not confirmed), the other slot is the only one known to boot:
//   an update that is not the running one is refused. When the
//   environment names the slot to be written, the boot is set back to
//   the running slot before that slot's first erase.
// - The running slot holds this update (read and compared, nothing
//   written): the same program run from the new slot confirms it, with
//   one environment write of fwslot, upgrade_available=0 and bootcount=0
//   unless the environment holds them already. So install, reboot, run
//   again: the second run confirms, a third touches nothing.
// - A table that records its release (kSealRelease) sets fwrelease to it
//   with the confirmation, in the same write. Before anything is written,
//   such a table is refused when its release is below the environment's
//   fwrelease, unless its seal also holds kSealDowngrade. A table without
//   a release neither checks nor changes fwrelease.
// - The switch also writes fwtrial, naming this update by the first 16
//   hexadecimal digits of its seal digest; the confirmation and the
//   setting back remove it, in their one write. An update the bootloader
//   went back from is not armed again: on the slot the environment names,
//   not on trial, fwtrial naming this update and the running slot not
//   holding it, the run is refused before anything is written, unless the
//   seal holds kSealRetry. A different update is armed as ever.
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
#include "uboot_env.h"

constexpr char kCmdlinePath[] = "/proc/cmdline";
constexpr int kAbDone = 1;  // ab_begin: nothing more to do, not a failure

struct ab_run {
  bool slots;            // the table carries slots
  bool on;               // this run writes one of them
  bool active_obsolete;  // the environment's flags: kSealEnvActiveObsolete
  int running;           // the slot running: 0 a, 1 b
  int target;            // the slot to write: 0 a, 1 b
  uint32_t entries;      // its entries, bit k for the entry at 4 + 20k
  uint32_t release;      // the table's release; 0: it records none
  bool downgrade;        // an older release than the confirmed one is taken
  bool retry;            // armed again after the bootloader went back
  char trial[25];        // "fwtrial=" and 16 digits of the seal digest
  slot_record record;
};

// The run's decision, made from bytes alone: the updater reads them from
// its devices, fwpreview from dumps, and both print the same lines. Each
// step prints its refusal's or outcome's line with report().
//
// Both environment copies as read: up to kEnvMaxBytes of each, from the
// copy's address to the end of its partition.
struct ab_env {
  alignas(uint32_t) unsigned char bytes[2][kEnvMaxBytes];
  long got[2];  // bytes read of each; fewer than env_size: no copy
  int current;  // the copy the bootloader takes, set by ab_env_take
};

// The boot as the environment sets it, read before anything is written.
struct boot_state {
  int fwslot;       // the slot fwslot names: 0 a, 1 b, -1 neither
  bool trial;       // upgrade_available is set: the bootloader counts boots
  int64_t release;  // fwrelease: 0 when unset, -1 when not a number
  bool tried;       // fwtrial names this update
};

// Takes the current copy by the bootloader's rule (env->current) and
// holds it to what both the bootloader and the updater read alike. 0, or
// kStatusRefused with its line printed.
int ab_env_take(const ab_run& ab, ab_env* env);

// ab_env_take, then checks that every setting of this run fits (a
// confirmation's and a switch's), reads the boot the environment sets, and
// holds the table's release to the confirmed one. The copy that is not
// current is used as scratch. 0, or kStatusRefused with its line printed.
int ab_env_state(const ab_run& ab, ab_env* env, boot_state* state);

// What the run does once the environment is read and the running slot's
// entries compared with the flash (running_holds: they hold the update).
// The rules, in order, each a refusal with its line or an outcome:
//   the running slot holds the update: kAbDone, confirm it;
//   the running slot is on trial: refused;
//   fwslot names neither slot: refused;
//   the boot went back from this update (fwtrial names it, fwslot the
//   running slot, not on trial) and the seal has no kSealRetry: refused;
//   otherwise ab->on and ab->entries are set, "slot X running, slot Y to
//   be written" printed, and kAbSetBack when the environment names the
//   slot to be written (the boot is set back first unless that slot holds
//   the update already), 0 when not.
constexpr int kAbSetBack = 2;
int ab_decide(ab_run* ab, const boot_state& boot, bool running_holds);

// How the boot is set: to the slot just written, on trial; to the running
// slot, confirmed; back to the running slot before the slot the
// environment names is written.
enum boot_setting { kBootSwitch, kBootConfirm, kBootBack };

// Builds, over the copy of env that is not current (after ab_env_take),
// the copy that sets the boot `how`: fwslot, upgrade_available and
// bootcount 0, the switch's mark of this update as fwtrial (removed
// otherwise), with a confirmation the table's release as fwrelease,
// every other variable kept. *same: the current copy holds it already
// (nothing to write). 0, or kStatusRefused with its line printed.
int ab_env_setting(const ab_run& ab, boot_setting how, ab_env* env, bool* same);

// The line of a setting: done ("boot switched to slot b: environment
// copy 2 written") or, without `done`, what would be done. `copy`: the
// copy written (0 or 1), unless `same`.
void ab_report_setting(const ab_run& ab,
                       boot_setting how,
                       bool same,
                       int copy,
                       bool done);

// For a table whose seal_flags hold kSealSlots: checks the slot record and
// reads the running slot from the kernel command line, before any device
// is opened (a refusal prints one line and is -1). Without the flag: 0,
// ab->slots false.
int ab_check(const image_table_view& table,
             uint32_t seal_flags,
             const pelk_mtd_info* partitions,
             ab_run* ab);

// After ab_check and the device check, before anything is erased: checks
// the environment's devices, reads both copies and takes the current one
// (a copy the bootloader and the updater would read differently, or
// settings that do not fit, are refused), then compares the running
// slot's entries with the flash (opened for reading only); a table whose
// release is below the confirmed one is refused first, an update the
// bootloader went back from after the other refusals. When the
// running slot holds the update it confirms it and returns kAbDone.
// Otherwise the running slot must not be on trial (refused: the other
// slot is the only good one), and the environment must name one of the
// slots; *ab names the entries to place, and when the environment names
// the slot about to be written and that slot does not hold them yet, the
// boot is first set back to the running slot. 0 or the refusal's or
// failure's status. Without slots: 0, ab->on false. Without `act`
// (--check) every decision is made and printed alike, but the
// confirmation and the setting back are only read and said, with
// "would be": nothing is written.
int ab_begin(const image_table_view& table,
             const pelk_mtd_info* partitions,
             ab_run* ab,
             bool act);

// Whether the entry at byte position p is placed in this run.
constexpr bool ab_places(const ab_run& ab, uint32_t p) {
  return !ab.on || ((ab.entries >> (p / kEntryBytes)) & 1u) != 0;
}

// After every entry of the target slot is placed: switches the boot to
// it with one write of the environment copy that is not current (fwslot,
// upgrade_available=1, bootcount=0, every other variable kept; nothing
// when the current copy holds them already), and prints the outcome once
// the copy is written and read back. 0 when ab is off; otherwise 0 or the
// failure's status.
int ab_switch(const ab_run& ab,
              const image_table_view& table,
              const pelk_mtd_info* partitions);
