#include "ab_update.h"

#include <fcntl.h>
#include <unistd.h>

#include "burn_plan.h"
#include "mtd_listing.h"
#include "report.h"
#include "status.h"
#include "table_seal.h"
#include "uboot_env.h"

namespace {

constexpr size_t kCmdlineBytes = 4096;
// The variables of a boot switch, shown from the current copy.
constexpr const char* kBootVariables[] = {"fwslot", "upgrade_available",
                                          "bootcount"};

// Reads size bytes at offset of the device; false when it cannot.
bool read_flash(const char* path,
                uint32_t offset,
                unsigned char* buf,
                uint32_t size) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0)
    return false;
  uint32_t got = 0;
  while (got < size) {
    const ssize_t n =
        pread(fd, buf + got, size - got, static_cast<off_t>(offset) + got);
    if (n <= 0)
      break;
    got += static_cast<uint32_t>(n);
  }
  close(fd);
  return got == size;
}

// Whether the flash holds every entry of `entries` as the whole update
// leaves it: 0 when it does, kFlashDiffers when not, or a device failure.
// Reads only.
int slot_holds(const image_table_view& table,
               uint32_t entries,
               const pelk_mtd_info* partitions) {
  const uint32_t table_size = image_table_size(table);
  for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
    if (((entries >> (p / kEntryBytes)) & 1u) == 0)
      continue;
    burn_cursor cursor;
    burn_cut_begin(&cursor, image_table_entry(table, p), partitions);
    burn_piece piece;
    while (burn_cut_next(&cursor, &piece) == kCutPiece) {
      piece_work work{};
      const int status = pelk_flash_update(
          piece, table.base + kPayloadOffset, {true, false, true},
          {table, p + static_cast<uint32_t>(kEntryBytes), partitions}, &work,
          nullptr);
      if (status != kStatusOk)
        return status;
    }
  }
  return kStatusOk;
}

// Sets the variables in the environment with one write of the copy that
// is not current. *written: the copy written (0 or 1), -1 when the
// current copy holds them already. 0 or the failure's status.
int env_set(const slot_record& record,
            const image_table_view& table,
            const pelk_mtd_info* partitions,
            const env_setting* settings,
            uint32_t count,
            int* written) {
  const uint32_t size = record.env_size;
  alignas(uint32_t) unsigned char copies[2][kEnvMaxBytes];
  const pelk_mtd_info* part[2];
  bool valid[2];
  for (int k = 0; k < 2; ++k) {
    const uint32_t at = record.env_copy[k];
    part[k] = slot_partition_of(partitions, at, size);
    valid[k] =
        read_flash(part[k]->dev_path, at - part[k]->start, copies[k], size) &&
        env_copy_valid(copies[k], size);
  }
  const int current = env_current(valid[0], copies[0][kEnvFlagOffset], valid[1],
                                  copies[1][kEnvFlagOffset]);
  *written = -1;
  if (current < 0) {
    report_line("environment: neither copy is valid; nothing written");
    return kStatusRefused;
  }
  const unsigned char* from = copies[current];
  report("environment copy %d current:", current + 1);
  for (const char* name : kBootVariables) {
    const char* value = env_find(from, size, name);
    report(" %s=%s", name, value ? value : "");
  }
  report("\n");
  if (env_holds(from, size, settings, count))
    return kStatusOk;
  const int other = 1 - current;
  if (env_build(from, size, settings, count,
                env_next_flag(from[kEnvFlagOffset]), copies[other]) != 0) {
    report_line(
        "environment: the variables do not fit a copy; nothing written");
    return kStatusRefused;
  }
  const uint32_t off = record.env_copy[other] - part[other]->start;
  piece_work work{};
  progress_line progress{};
  const int status = pelk_flash_update(
      {part[other], off, off + size, 0, size, false}, copies[other],
      {true, true, false}, {table, image_table_size(table), partitions}, &work,
      &progress);
  if (status == kStatusOk)
    *written = other;
  return status;
}

}  // namespace

int ab_begin(const image_table_view& table,
             uint32_t seal_flags,
             const pelk_mtd_info* partitions,
             ab_run* ab) {
  ab->on = false;
  if ((seal_flags & kSealSlots) == 0)
    return kStatusOk;
  char problem[kTableProblemChars];
  slot_record& record = ab->record;
  if (slot_record_read(table, &record, problem) != 0) {
    report_line(problem);
    return kStatusRefused;
  }
  for (const uint32_t at : record.env_copy) {
    if (!slot_partition_of(partitions, at, record.env_size)) {
      report(
          "Image table refused: the environment copy at 0x%08x is not inside "
          "one partition.\n",
          at);
      return kStatusRefused;
    }
  }
  char cmdline[kCmdlineBytes];
  const int running = running_slot(
      cmdline, read_small_file(kCmdlinePath, cmdline, sizeof cmdline));
  if (running < 0) {
    report_line(
        "Image table refused: the kernel command line names no slot "
        "(fwslot=a or fwslot=b).");
    return kStatusRefused;
  }
  const char name = kSlotNames[running];
  int status = slot_holds(table, record.slot_entries[running], partitions);
  if (status == kStatusOk) {
    // Run again from the slot it wrote: the update is running, and is
    // kept.
    report("slot %c running holds this update\n", name);
    const char slot[2] = {name, '\0'};
    const env_setting confirm[] = {
        {"fwslot", slot}, {"upgrade_available", "0"}, {"bootcount", "0"}};
    int written = -1;
    status = env_set(record, table, partitions, confirm, 3, &written);
    if (status != kStatusOk)
      return status;
    if (written < 0)
      report("slot %c already confirmed\n", name);
    else
      report("slot %c confirmed: environment copy %d written\n", name,
             written + 1);
    return kAbDone;
  }
  if (status != kFlashDiffers)
    return status;
  ab->on = true;
  ab->target = 1 - running;
  ab->entries = record.slot_entries[ab->target];
  report("slot %c running, slot %c to be written\n", name,
         kSlotNames[ab->target]);
  return kStatusOk;
}

int ab_switch(const ab_run& ab,
              const image_table_view& table,
              const pelk_mtd_info* partitions) {
  if (!ab.on)
    return kStatusOk;
  const char name = kSlotNames[ab.target];
  const char slot[2] = {name, '\0'};
  const env_setting start[] = {
      {"fwslot", slot}, {"upgrade_available", "1"}, {"bootcount", "0"}};
  int written = -1;
  const int status = env_set(ab.record, table, partitions, start, 3, &written);
  if (status != kStatusOk)
    return status;
  if (written < 0)
    report("boot already set to slot %c\n", name);
  else
    report("boot switched to slot %c: environment copy %d written\n", name,
           written + 1);
  return kStatusOk;
}
