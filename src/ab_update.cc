#include "ab_update.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "burn_plan.h"
#include "mtd_partitions.h"
#include "report.h"
#include "status.h"
#include "table_seal.h"
#include "uboot_env.h"

namespace {

constexpr size_t kCmdlineBytes = 4096;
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

int ab_boot_set(const ab_run& ab,
                const image_table_view& table,
                const pelk_mtd_info* partitions,
                int slot,
                bool confirm) {
  char fwslot[] = "fwslot=a";
  fwslot[7] = kSlotNames[slot];
  const char* const settings[] = {
      fwslot, confirm ? "upgrade_available=0" : "upgrade_available=1",
      "bootcount=0"};
  const uint32_t size = ab.record.env_size;
  alignas(uint32_t) unsigned char copies[2][kEnvMaxBytes];
  bool valid[2];
  uint32_t off[2];
  const pelk_mtd_info* part[2];
  for (int k = 0; k < 2; ++k) {
    part[k] = slot_partition_of(partitions, ab.record.env_copy[k], size);
    off[k] = ab.record.env_copy[k] - part[k]->start;
    valid[k] = read_flash(part[k]->dev_path, off[k], copies[k], size) &&
               env_copy_valid(copies[k], size);
  }
  const int current = env_current(valid[0], copies[0][kEnvFlagOffset], valid[1],
                                  copies[1][kEnvFlagOffset]);
  if (current < 0) {
    report_line("environment: neither copy is valid; nothing written");
    return kStatusRefused;
  }
  const unsigned char* from = copies[current];
  const int other = 1 - current;
  unsigned char* copy = copies[other];
  if (env_build(from, size, settings, 3, env_next_flag(from[kEnvFlagOffset]),
                copy) != 0) {
    report_line("environment: no room for the variables");
    return kStatusRefused;
  }
  report(confirm ? "slot %s confirmed" : "boot switched to slot %s",
         fwslot + 7);
  // A copy built from one this program wrote with the same settings is
  // the same copy but for its flag and CRC: nothing to write.
  if (std::memcmp(copy + kEnvHeaderBytes, from + kEnvHeaderBytes,
                  size - kEnvHeaderBytes) == 0) {
    report_line(": environment unchanged");
    return kStatusOk;
  }
  report(": environment copy %d written\n", other + 1);
  piece_work work{};
  progress_line progress{};
  return pelk_flash_update(
      {part[other], off[other], off[other] + size, 0, size, false}, copy,
      {true, true}, {table, ~0u, partitions}, &work, &progress);
}

int ab_begin(const image_table_view& table,
             uint32_t seal_flags,
             const pelk_mtd_info* partitions,
             ab_run* ab) {
  ab->on = false;
  if ((seal_flags & kSealSlots) == 0)
    return kStatusOk;
  slot_record& record = ab->record;
  if (slot_record_read(table, partitions, &record) != 0) {
    report_line(kSlotRecordRefused);
    return kStatusRefused;
  }
  // The command line is read as /proc/mtd is, its first kCmdlineBytes
  // taken (the kernel's is shorter).
  char* cmdline = nullptr;
  long length = -1;
  const int fd = open(kCmdlinePath, O_RDONLY);
  if (fd >= 0) {
    length = read_whole(fd, kCmdlineBytes, &cmdline);
    close(fd);
  }
  const int running =
      running_slot(cmdline, length > static_cast<long>(kCmdlineBytes)
                                ? static_cast<long>(kCmdlineBytes)
                                : length);
  if (length >= 0)
    munmap(cmdline, kCmdlineBytes + 1);
  if (running < 0) {
    report_line(
        "Image table refused: no fwslot=a or fwslot=b on the kernel command "
        "line.");
    return kStatusRefused;
  }
  int status = slot_holds(table, record.slot_entries[running], partitions);
  if (status == kStatusOk) {
    // Run again from the slot it wrote: the update is running, and is
    // kept.
    report("slot %c running holds this update\n", kSlotNames[running]);
    status = ab_boot_set(*ab, table, partitions, running, true);
    return status == kStatusOk ? kAbDone : status;
  }
  if (status != kFlashDiffers)
    return status;
  ab->on = true;
  ab->target = 1 - running;
  ab->entries = record.slot_entries[ab->target];
  report("slot %c running, slot %c to be written\n", kSlotNames[running],
         kSlotNames[ab->target]);
  return kStatusOk;
}
