// The update driver and the entry burner.
#include "fw_burn.h"

#include <unistd.h>

#include <csignal>
#include <cstdint>

#include "burn_plan.h"
#include "image_file.h"
#include "report.h"
#include "table_check.h"
#include "table_seal.h"

// The table and payload linked into .image.table; see image/.
extern "C" const unsigned char image_table[];
extern "C" const unsigned char image_table_end[];

int pelk_burn_image(const image_entry& entry,
                    const unsigned char* payload,
                    const pelk_mtd_info* partitions,
                    const sealed_run* sealed) {
  report("reservations:0x%08x\n", entry.reservations);
  report("offset:0x%08x\n", entry.offset);
  report("size:0x%08x\n", entry.size);
  report("flash start address:0x%08x\n", entry.flash_start_address);
  report("flash end address:0x%08x\n", entry.flash_end_address);
  report_line("\n");

  piece_work work{};
  progress_line progress{};
  if (sealed)
    progress_begin(&progress, sealed->progress_shown,
                   progress_bytes(entry.size == 0, entry.size,
                                  entry.flash_end_address + 1 -
                                      entry.flash_start_address));
  burn_cursor cursor;
  burn_cut_begin(&cursor, entry, partitions);
  burn_piece piece;
  burn_cut_result cut;
  while ((cut = burn_cut_next(&cursor, &piece)) == kCutPiece) {
    const char* dev = piece.partition->dev_path;
    int status;
    if (sealed) {
      status =
          pelk_flash_update(piece, payload, sealed->mode, &work, &progress);
      progress.base += progress_bytes(piece.erase_only, piece.len,
                                      piece.end_off - piece.start_off);
    } else {
      status = piece.erase_only
                   ? pelk_flash_erase(dev, piece.start_off, piece.end_off)
                   : pelk_flash_write(dev, piece.start_off, piece.end_off,
                                      payload, piece.data_off, piece.len);
    }
    if (status != kStatusOk)
      return status;
  }
  if (cut != kCutDone) {
    if (sealed)
      progress_stop(&progress);
    report_line("Can't find the partition of image.");
    return kStatusNotFound;
  }
  if (sealed) {
    progress_end(&progress);
    report(
        "blocks changed:%u unchanged:%u, bytes erased:0x%08x "
        "written:0x%08x\n",
        work.blocks_changed, work.blocks_unchanged, work.bytes_erased,
        work.bytes_written);
  }
  return kStatusOk;
}

namespace {

int burn_table(const image_table_view& table, const pelk_mtd_info* partitions) {
  char problem[kTableProblemChars];
  // A copy cut short in transit is refused before its table is touched.
  if (image_file_check(image_file_needed(), problem) != 0) {
    report_line(problem);
    return kStatusRefused;
  }
  if (table.length < kPayloadOffset) {
    image_table_check(table, problem);
    report_line(problem);
    return kStatusRefused;
  }
  const uint32_t table_size = image_table_size(table);
  report("image table size:0x%08x\n", table_size);
  // A sealed table is refused unless every byte is as it was packed.
  sealed_run sealed_mode{};
  const sealed_run* sealed = nullptr;
  if (table_seal_present(table)) {
    table_seal seal;
    if (table_seal_check(table, &seal, problem) != 0) {
      report_line(problem);
      return kStatusRefused;
    }
    char hex[2 * kSha256Bytes + 1];
    table_seal_hex(seal.digest, hex);
    report("image table seal checked, sha256:%s\n", hex);
    sealed_mode.mode = {(seal.flags & kSealSkipUnchanged) != 0,
                        (seal.flags & kSealVerify) != 0};
    sealed_mode.progress_shown = isatty(STDERR_FILENO) != 0;
    sealed = &sealed_mode;
  }
  if (image_table_check(table, problem) != 0) {
    report_line(problem);
    return kStatusRefused;
  }
  const unsigned char* payload = table.base + kPayloadOffset;
  for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
    report("index:%d\n", static_cast<int>(p));
    const int status = pelk_burn_image(image_table_entry(table, p), payload,
                                       partitions, sealed);
    if (status != kStatusOk)
      return status;
  }
  return kStatusOk;
}

}  // namespace

int main() {
  // Once a burn has started it runs to its end. A reader that went away
  // (`fwupdate | head`) or a dropped session (hang-up) must not kill the
  // process between an erase and its write: the report may be lost, the
  // flash and the exit status may not. Dispositions only, no handlers.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  pelk_mtd_info* partitions = nullptr;
  int status = pelk_create_mtd_info(&partitions);
  if (status != kStatusOk) {
    report_line("Create MTD information failed!");
    report_flush();
    return status;
  }
  const image_table_view table{
      image_table,
      static_cast<size_t>(reinterpret_cast<uintptr_t>(image_table_end) -
                          reinterpret_cast<uintptr_t>(image_table))};
  status = burn_table(table, partitions);
  pelk_destroy_mtd_info(partitions);
  report_line("fwupdate end!");
  report_flush();
  return status;
}
