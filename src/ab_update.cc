#include "ab_update.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "burn_plan.h"
#include "mtd_node.h"
#include "report.h"
#include "status.h"
#include "table_seal.h"
#include "uboot_env.h"

namespace {

// The kernel keeps at most COMMAND_LINE_SIZE bytes of its command line:
// 1024 on 32-bit ARM, 4096 at most elsewhere.
constexpr size_t kCmdlineBytes = 4096;

// Reads up to `size` bytes at offset of the device, opened for reading
// only. The count read, or -1 when the device cannot be opened or its node
// is not the partition it names.
long read_flash(const char* path,
                uint32_t offset,
                unsigned char* buf,
                uint32_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (!mtd_node_is(fd, path)) {
    close(fd);
    return -1;
  }
  uint32_t got = 0;
  while (got < size) {
    const ssize_t n =
        pread(fd, buf + got, size - got, static_cast<off_t>(offset) + got);
    if (n <= 0)
      break;
    got += static_cast<uint32_t>(n);
  }
  close(fd);
  return static_cast<long>(got);
}

// Both copies of the environment as read, and where they lie.
struct env_copies {
  ab_env env;
  const pelk_mtd_info* part[2];
  uint32_t off[2];
};

// A copy's CRC matches over another size than the table's when the
// bootloader was built with another CONFIG_ENV_SIZE: says which.
void report_other_sizes(const unsigned char* copy,
                        long got,
                        uint32_t size,
                        int k) {
  for (uint32_t other = 0x400;
       static_cast<long>(other) <= got && other <= kEnvMaxBytes; other *= 2)
    if (other != size && env_copy_valid(copy, other))
      report(
          "environment: copy %d is valid with 0x%08x bytes, not the table's "
          "0x%08x: pack the environment with the bootloader's size "
          "(CONFIG_ENV_SIZE)\n",
          k + 1, other, size);
}

// Reads both copies as they lie on the flash.
void env_read(const ab_run& ab,
              const pelk_mtd_info* partitions,
              env_copies* env) {
  const slot_record& record = ab.record;
  for (int k = 0; k < 2; ++k) {
    const pelk_mtd_info* part =
        slot_partition_of(partitions, record.env_copy[k], record.env_size);
    env->part[k] = part;
    env->off[k] = record.env_copy[k] - part->start;
    const uint32_t room = part->end - record.env_copy[k];
    env->env.got[k] = read_flash(part->dev_path, env->off[k], env->env.bytes[k],
                                 room < kEnvMaxBytes ? room : kEnvMaxBytes);
  }
}

// The floor: a table whose release is below the confirmed one is refused
// unless it allows a downgrade. 0, or the refusal's status.
int release_check(const ab_run& ab, const boot_state& boot) {
  if (ab.release == 0 || ab.downgrade || boot.release == 0)
    return kStatusOk;
  if (boot.release < 0) {
    report_line(
        "environment: fwrelease is not a release number; nothing written");
    return kStatusRefused;
  }
  if (ab.release >= boot.release)
    return kStatusOk;
  report(
      "release %u is older than the confirmed release %u: say 'option "
      "downgrade on' in the manifest to allow it; nothing written\n",
      ab.release, static_cast<uint32_t>(boot.release));
  return kStatusRefused;
}

// Sets the boot with one write of the environment copy that is not
// current, and prints the outcome once the copy is written and read back;
// nothing when the current copy holds the settings already. Without
// `act`, reads the copies and prints what it would do, writing nothing.
// 0 or the failure's status.
int boot_set(const ab_run& ab,
             const image_table_view& table,
             const pelk_mtd_info* partitions,
             boot_setting how,
             bool act = true) {
  env_copies env;
  bool same = false;
  env_read(ab, partitions, &env);
  int status = ab_env_take(ab, &env.env);
  if (status == kStatusOk)
    status = ab_env_setting(ab, how, &env.env, &same);
  if (status != kStatusOk)
    return status;
  const uint32_t size = ab.record.env_size;
  const int current = env.env.current;
  const int other = 1 - current;
  if (act && !same) {
    piece_work work{};
    progress_line progress{};
    status = pelk_flash_update({env.part[other], env.off[other],
                                env.off[other] + size, 0, size, false},
                               env.env.bytes[other], {true, true},
                               {table, ~0u, partitions}, &work, &progress);
    // The old copy becomes obsolete: the new one is taken from here on.
    const uint8_t obsolete = kEnvFlagObsolete;
    if (status == kStatusOk && ab.active_obsolete &&
        env.env.bytes[current][kEnvFlagOffset] != kEnvFlagObsolete)
      status =
          pelk_flash_program(env.part[current]->dev_path,
                             env.off[current] + kEnvFlagOffset, &obsolete, 1);
    if (status != kStatusOk)
      return status;
  }
  ab_report_setting(ab, how, same, other, act);
  return kStatusOk;
}

// Reads the environment and the boot it sets (ab_env_state). 0, or the
// refusal's status.
int boot_state_read(const ab_run& ab,
                    const pelk_mtd_info* partitions,
                    boot_state* state) {
  env_copies env;
  env_read(ab, partitions, &env);
  return ab_env_state(ab, &env.env, state);
}

// The devices of the environment's copies, held to the listing as every
// device the run writes: writable, of the listed size and erase size.
// (That each copy is whole erase blocks is the pre-check's.)
int env_devices_check(const slot_record& record,
                      const pelk_mtd_info* partitions) {
  const pelk_mtd_info* checked = nullptr;
  for (const uint32_t at : record.env_copy) {
    const pelk_mtd_info* part =
        slot_partition_of(partitions, at, record.env_size);
    if (part == checked)
      continue;
    const int status =
        pelk_flash_check(part->dev_path, part->end - part->start,
                         part->erasesize_listed ? part->erasesize : 0);
    if (status != kStatusOk)
      return status;
    checked = part;
  }
  return kStatusOk;
}

// Whether the flash holds every entry of `entries` as the whole update
// leaves it: 0 when it does, kFlashDiffers when not, or a device failure.
// Reads only.
int slot_holds(const image_table_view& table,
               uint32_t entries,
               const pelk_mtd_info* partitions) {
  const uint32_t table_size = image_table_size(table);
  int status = kStatusOk;
  for (uint32_t p = 0; status == kStatusOk && p < table_size;
       p += kEntryBytes) {
    if (((entries >> (p / kEntryBytes)) & 1u) == 0)
      continue;
    burn_cursor cursor;
    burn_cut_begin(&cursor, image_table_entry(table, p), partitions);
    burn_piece piece;
    while (status == kStatusOk && burn_cut_next(&cursor, &piece) == kCutPiece) {
      piece_work work{};
      status = pelk_flash_update(
          piece, table.base + kPayloadOffset, {true, false, true},
          {table, p + static_cast<uint32_t>(kEntryBytes), partitions}, &work,
          nullptr);
    }
  }
  return status;
}

}  // namespace

int ab_check(const image_table_view& table,
             uint32_t seal_flags,
             const pelk_mtd_info* partitions,
             ab_run* ab) {
  ab->on = false;
  ab->slots = (seal_flags & kSealSlots) != 0;
  ab->active_obsolete = (seal_flags & kSealEnvActiveObsolete) != 0;
  ab->release = (seal_flags & kSealRelease) != 0
                    ? word_at(table.base + kReleaseOffset)
                    : 0;
  ab->downgrade = (seal_flags & kSealDowngrade) != 0;
  ab->retry = (seal_flags & kSealRetry) != 0;
  if (!ab->slots)
    return kStatusOk;
  // This update's mark: the seal digest's first 16 digits (the rest is
  // cut off by the mark's size).
  char hex[2 * kSha256Bytes + 1];
  table_seal_hex(table_seal_read(table).digest, hex);
  format_text(ab->trial, sizeof ab->trial, "fwtrial=%s", hex);
  slot_record& record = ab->record;
  if (slot_record_read(table, partitions, &record) != 0) {
    report_line(kSlotRecordRefused);
    return kStatusRefused;
  }
  // The whole command line: a fwslot= word cut off by a bound would be
  // read as another slot, so a longer line than the bound is refused.
  const int fd = open(kCmdlinePath, O_RDONLY | O_CLOEXEC);
  char* cmdline = nullptr;
  long length = -1;
  if (fd >= 0) {
    length = read_whole(fd, kCmdlineBytes, &cmdline);
    close(fd);
  }
  const int running = running_slot(
      cmdline, length > static_cast<long>(kCmdlineBytes) ? -1 : length);
  if (length >= 0)
    munmap(cmdline, kCmdlineBytes + 1);
  if (running == kSlotsDisagree) {
    report_line(
        "Image table refused: the kernel command line names both fwslot=a and "
        "fwslot=b.");
    return kStatusRefused;
  }
  if (running < 0) {
    report_line(
        "Image table refused: no fwslot=a or fwslot=b on the kernel command "
        "line.");
    return kStatusRefused;
  }
  ab->running = running;
  ab->target = 1 - running;
  return kStatusOk;
}

int ab_env_take(const ab_run& ab, ab_env* env) {
  const uint32_t size = ab.record.env_size;
  bool valid[2];
  for (int k = 0; k < 2; ++k)
    valid[k] = env->got[k] >= static_cast<long>(size) &&
               env_copy_valid(env->bytes[k], size);
  const uint8_t flag0 = env->bytes[0][kEnvFlagOffset];
  const uint8_t flag1 = env->bytes[1][kEnvFlagOffset];
  env->current =
      ab.active_obsolete
          ? env_current_active_obsolete(valid[0], flag0, valid[1], flag1)
          : env_current(valid[0], flag0, valid[1], flag1);
  // The new copy is written as active over the current one, whose flag is
  // then programmed to obsolete: bits cleared only, and a pair that the
  // bootloader places at every step.
  const uint8_t current_flag = env->current == 1 ? flag1 : flag0;
  if (env->current == kEnvFlagsUnplaced ||
      (ab.active_obsolete && env->current >= 0 &&
       current_flag != kEnvFlagActive && current_flag != kEnvFlagObsolete &&
       current_flag != kEnvFlagErased)) {
    report(
        "environment: the copies' flags 0x%02x and 0x%02x are not the "
        "bootloader's active (1) and obsolete (0); nothing written\n",
        flag0, flag1);
    return kStatusRefused;
  }
  if (env->current < 0) {
    report_line("environment: neither copy is valid; nothing written");
    for (int k = 0; k < 2; ++k)
      report_other_sizes(env->bytes[k], env->got[k], size, k);
    return kStatusRefused;
  }
  uint32_t at = 0;
  switch (env_entries_check(env->bytes[env->current], size, &at)) {
    case kEnvEntriesOk:
      return kStatusOk;
    case kEnvEntriesNoEnd:
      report(
          "environment: copy %d has no end to its variables; nothing "
          "written\n",
          env->current + 1);
      return kStatusRefused;
    case kEnvEntryMisread:
      break;
  }
  report(
      "environment: copy %d has an entry the bootloader reads otherwise at "
      "0x%08x (a leading blank, no '=' or an empty name); nothing written\n",
      env->current + 1, at);
  return kStatusRefused;
}

int ab_env_state(const ab_run& ab, ab_env* env, boot_state* state) {
  bool same = false;
  int status = ab_env_take(ab, env);
  if (status == kStatusOk)
    status = ab_env_setting(ab, kBootConfirm, env, &same);
  if (status == kStatusOk)
    status = ab_env_setting(ab, kBootSwitch, env, &same);
  if (status != kStatusOk)
    return status;
  const unsigned char* copy = env->bytes[env->current];
  const uint32_t size = ab.record.env_size;
  const char* trial = env_value(copy, size, "fwtrial");
  state->tried = trial != nullptr && std::strcmp(trial, ab.trial + 8) == 0;
  const char* slot = env_value(copy, size, "fwslot");
  state->fwslot = slot == nullptr || slot[0] == 0 || slot[1] != 0 ? -1
                  : slot[0] == 'a'                                ? 0
                  : slot[0] == 'b'                                ? 1
                                                                  : -1;
  // The bootloader reads upgrade_available as a decimal number, up to its
  // first other character.
  state->trial = false;
  for (const char* d = env_value(copy, size, "upgrade_available");
       d && *d >= '0' && *d <= '9'; ++d)
    state->trial = state->trial || *d != '0';
  // The confirmed release, as this program writes it: decimal digits.
  state->release = 0;
  if (const char* d = env_value(copy, size, "fwrelease")) {
    const char* p = d;
    uint64_t n = 0;
    while (*p >= '0' && *p <= '9' && n <= UINT32_MAX)
      n = n * 10 + static_cast<unsigned>(*p++ - '0');
    state->release =
        *p != 0 || p == d || n > UINT32_MAX ? -1 : static_cast<int64_t>(n);
  }
  return release_check(ab, *state);
}

int ab_decide(ab_run* ab, const boot_state& boot, bool running_holds) {
  const int running = ab->running;
  const int target = ab->target;
  if (running_holds) {
    // Run again from the slot it wrote: the update is running, and is
    // kept.
    report("slot %c running holds this update\n", kSlotNames[running]);
    return kAbDone;
  }
  // The other slot is the only one known to boot while the running one is
  // on trial: it is not written until the running slot is confirmed or
  // the boot has gone back to the other.
  if (boot.fwslot == running && boot.trial) {
    report(
        "slot %c is on trial and does not hold this update: confirm it, "
        "or go back to slot %c; nothing written\n",
        kSlotNames[running], kSlotNames[target]);
    return kStatusRefused;
  }
  if (boot.fwslot < 0) {
    report(
        "environment: fwslot names neither slot; set it to the running "
        "slot (%c); nothing written\n",
        kSlotNames[running]);
    return kStatusRefused;
  }
  // The bootloader went back from the slot this update was tried on (or
  // an operator did): running it again would switch to that slot again.
  if (boot.fwslot == running && !boot.trial && boot.tried && !ab->retry) {
    report(
        "this update was not confirmed on slot %c and the boot went back to "
        "slot %c: say 'option retry on' in the manifest to arm it again; "
        "nothing written\n",
        kSlotNames[target], kSlotNames[running]);
    return kStatusRefused;
  }
  ab->on = true;
  ab->entries = ab->record.slot_entries[target];
  report("slot %c running, slot %c to be written\n", kSlotNames[running],
         kSlotNames[target]);
  // The bootloader would boot the slot about to be written (a switch not
  // yet booted, or one set by hand): the boot goes back to the running
  // slot before that slot's first erase, unless it holds the update.
  return boot.fwslot == target ? kAbSetBack : kStatusOk;
}

int ab_env_setting(const ab_run& ab,
                   boot_setting how,
                   ab_env* env,
                   bool* same) {
  char fwslot[] = "fwslot=a";
  fwslot[7] = kSlotNames[how == kBootSwitch ? ab.target : ab.running];
  char fwrelease[24];
  format_text(fwrelease, sizeof fwrelease, "fwrelease=%u", ab.release);
  const char* const settings[] = {
      fwslot,
      how == kBootSwitch ? "upgrade_available=1" : "upgrade_available=0",
      "bootcount=0", how == kBootSwitch ? ab.trial : "fwtrial=", fwrelease};
  const unsigned char* from = env->bytes[env->current];
  unsigned char* copy = env->bytes[1 - env->current];
  const uint32_t size = ab.record.env_size;
  if (env_build(from, size, settings,
                how == kBootConfirm && ab.release != 0 ? 5 : 4,
                ab.active_obsolete ? kEnvFlagActive
                                   : env_next_flag(from[kEnvFlagOffset]),
                copy) != 0) {
    report_line("environment: no room for the variables");
    return kStatusRefused;
  }
  // A copy built from one this program wrote with the same settings is
  // the same copy but for its flag and CRC: nothing to write.
  *same = std::memcmp(copy + kEnvHeaderBytes, from + kEnvHeaderBytes,
                      size - kEnvHeaderBytes) == 0;
  return kStatusOk;
}

void ab_report_setting(const ab_run& ab,
                       boot_setting how,
                       bool same,
                       int copy,
                       bool done) {
  const char name = kSlotNames[how == kBootSwitch ? ab.target : ab.running];
  if (!done)
    report(how == kBootConfirm ? "slot %c to be confirmed"
                               : "boot to be set back to slot %c",
           name);
  else
    report(how == kBootSwitch    ? "boot switched to slot %c"
           : how == kBootConfirm ? "slot %c confirmed"
                                 : "boot set back to slot %c",
           name);
  if (same)
    report_line(": environment unchanged");
  else if (!done)
    report(": environment copy %d to be written\n", copy + 1);
  else
    report(": environment copy %d written\n", copy + 1);
}

int ab_begin(const image_table_view& table,
             const pelk_mtd_info* partitions,
             ab_run* ab,
             bool act) {
  if (!ab->slots)
    return kStatusOk;
  boot_state boot{};
  int status = env_devices_check(ab->record, partitions);
  if (status == kStatusOk)
    status = boot_state_read(*ab, partitions, &boot);
  if (status == kStatusOk)
    status =
        slot_holds(table, ab->record.slot_entries[ab->running], partitions);
  if (status != kStatusOk && status != kFlashDiffers)
    return status;
  status = ab_decide(ab, boot, status == kStatusOk);
  if (status == kAbDone) {
    status = boot_set(*ab, table, partitions, kBootConfirm, act);
    return status == kStatusOk ? kAbDone : status;
  }
  if (status != kAbSetBack)
    return status;
  status = slot_holds(table, ab->entries, partitions);
  return status == kFlashDiffers
             ? boot_set(*ab, table, partitions, kBootBack, act)
             : status;
}

int ab_switch(const ab_run& ab,
              const image_table_view& table,
              const pelk_mtd_info* partitions) {
  return ab.on ? boot_set(ab, table, partitions, kBootSwitch) : kStatusOk;
}
