// The update driver and the entry burner.
#include "fw_burn.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>

#include "ab_update.h"
#include "burn_plan.h"
#include "image_file.h"
#include "payload_copy.h"
#include "report.h"
#include "run_args.h"
#include "run_lock.h"
#include "sealed_precheck.h"
#include "table_check.h"
#include "table_seal.h"

// The table and payload linked into .image.table; see image/.
extern "C" const unsigned char image_table[];
extern "C" const unsigned char image_table_end[];
// The seal trailer of the table the program was built with, recorded by
// the build outside .image.table (image/seal_record.cmake); all zeros
// when it was built from a plain table. See "Sealed or plain" in
// table_seal.h.
extern "C" const unsigned char image_seal_record[kSealBytes];
// The program's first byte, from the linker: its code and data lie from
// here to image_table (image/table_last.ld).
extern "C" const unsigned char __executable_start[];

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
  int status = kStatusOk;
  while (status == kStatusOk &&
         (cut = burn_cut_next(&cursor, &piece)) == kCutPiece) {
    const char* dev = piece.partition->dev_path;
    if (sealed) {
      status = pelk_flash_update(piece, payload, sealed->mode, sealed->rest,
                                 &work, &progress);
      progress.base += progress_bytes(piece.erase_only, piece.len,
                                      piece.end_off - piece.start_off);
    } else {
      status = piece.erase_only
                   ? pelk_flash_erase(dev, piece.start_off, piece.end_off)
                   : pelk_flash_write(dev, piece.start_off, piece.end_off,
                                      payload, piece.data_off, piece.len);
    }
  }
  if (status == kStatusOk && cut != kCutDone) {
    if (sealed)
      progress_stop(&progress);
    report_line("Can't find the partition of image.");
    status = kStatusNotFound;
  }
  if (!sealed)
    return status;
  // A sealed entry always says what it erased and wrote, also when a
  // failure stopped it partway.
  if (status == kStatusOk)
    progress_end(&progress);
  report(
      "blocks changed:%u unchanged:%u, bytes erased:0x%08x "
      "written:0x%08x\n",
      work.blocks_changed, work.blocks_unchanged, work.bytes_erased,
      work.bytes_written);
  return status;
}

namespace {

// The table's own checks, before any device: the program's file, the
// table area, a sealed build's seal, the entries. Prints the table-size
// line and, sealed, the seal's; locks the process's memory first when
// `pin` (a sealed run refuses to go on without). 0, or -1 with its line
// printed.
int table_checks(const image_table_view& table, bool pin, table_seal* seal) {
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
  // Pinned before the seal is checked: a page dropped later would be read
  // again from the program's file, which the update itself may be
  // erasing. A plain run pins the whole program, its payload included.
  // A sealed run pins its code and data and the table area, and reads the
  // payload only through checked copies (src/payload_copy.h), so that the
  // bytes written are the bytes checked in memory that does not grow with
  // the update.
  const bool sealed = table_seal_recorded(image_seal_record);
  const bool pinned =
      !pin || (sealed ? mlock(__executable_start,
                              static_cast<size_t>(table.base + kPayloadOffset -
                                                  __executable_start)) == 0 &&
                            payload_copy_begin(table) == 0
                      : mlockall(MCL_CURRENT) == 0);
  report("image table size:0x%08x\n", image_table_size(table));
  // A sealed build stays sealed: its table must still carry the seal it
  // was built with, and every byte must be as it was packed.
  if (sealed) {
    if (!pinned) {
      report_line(
          "Image table refused: this program cannot be locked in memory.");
      return kStatusRefused;
    }
    if (std::memcmp(table.base + kSealOffset, image_seal_record, kSealBytes) !=
        0) {
      report_line(
          "Image table refused: the seal is not the one this program was "
          "built with.");
      return kStatusRefused;
    }
    if (table_seal_check(table, seal, problem,
                         pin ? payload_copy_marks() : nullptr) != 0) {
      report_line(problem);
      return kStatusRefused;
    }
    if (pin)
      payload_copy_arm(seal->digest);
    char hex[2 * kSha256Bytes + 1];
    table_seal_hex(seal->digest, hex);
    report("image table seal checked, sha256:%s\n", hex);
  }
  if (image_table_check(table, problem) != 0) {
    report_line(problem);
    return kStatusRefused;
  }
  return kStatusOk;
}

// The run, or with `check` every check of it and its plan, nothing
// erased or written.
int burn_table(const image_table_view& table,
               const pelk_mtd_info* partitions,
               bool check) {
  table_seal seal{};
  if (table_checks(table, true, &seal) != kStatusOk)
    return kStatusRefused;
  const uint32_t table_size = image_table_size(table);
  sealed_run sealed_mode{};
  const sealed_run* sealed = nullptr;
  if (table_seal_recorded(image_seal_record)) {
    sealed_mode.mode = {(seal.flags & kSealSkipUnchanged) != 0,
                        (seal.flags & kSealVerify) != 0};
    sealed_mode.progress_shown = isatty(STDERR_FILENO) != 0;
    sealed_mode.rest = {table, 0, partitions};
    sealed = &sealed_mode;
  }
  // The devices this run will open, locked before the first of them is:
  // an updater the socket does not meet (another network namespace) meets
  // these.
  if (run_lock_devices(table, seal.flags, partitions) != 0) {
    report_line(kRunLockBusyLine);
    return kStatusRefused;
  }
  // Nothing is started on a device that the sealed table is not bound to,
  // nor anything that cannot finish. A plain table's check is the same
  // plan, held to the listing and the devices.
  ab_run ab{};
  int status = kStatusOk;
  if (sealed || check) {
    status = sealed_precheck(table, seal.flags, partitions, &ab);
    if (status == kStatusOk)
      status = ab_begin(table, partitions, &ab, !check);
    if (status != kStatusOk && !(check && status == kAbDone))
      return status == kAbDone ? kStatusOk : status;
  }
  if (check)
    return check_plan(table, partitions, sealed ? &sealed_mode.mode : nullptr,
                      ab, status == kAbDone);
  const unsigned char* payload = table.base + kPayloadOffset;
  for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
    if (!ab_places(ab, p))
      continue;
    report("index:%d\n", static_cast<int>(p));
    sealed_mode.rest.from = p + kEntryBytes;
    status = pelk_burn_image(image_table_entry(table, p), payload, partitions,
                             sealed);
    if (status != kStatusOk)
      return status;
  }
  return ab_switch(ab, table, partitions);
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments first: an option that is not one is refused, and --help
  // and --version answer, before any run's step is taken.
  const run_mode mode = run_args_mode(argc, argv);
  const image_table_view table{
      image_table,
      static_cast<size_t>(reinterpret_cast<uintptr_t>(image_table_end) -
                          reinterpret_cast<uintptr_t>(image_table))};
  if (mode != kModeRun && mode != kModeCheck) {
    if (mode == kModeHelp)
      report_line("Usage: fwupdate [--check | --help | --version]");
    if (mode != kModeRefused)
      report_line("fwupdate " FWUPDATE_VERSION);
    table_seal seal{};
    // What the program carries, from the table's own checks: no device,
    // no listing, no lock, memory not locked.
    if (mode == kModeHelp) {
      if (table_checks(table, false, &seal) == kStatusOk)
        help_table(table, table_seal_recorded(image_seal_record), seal.flags);
      report_line(kHelpOptions);
    }
    report_flush();
    return mode == kModeRefused ? kExitUsage : 0;
  }
  // Once a burn has started it runs to its end. A reader that went away
  // (`fwupdate | head`) or a dropped session (hang-up) must not kill the
  // process between an erase and its write: the report may be lost, the
  // flash and the exit status may not. Dispositions only, no handlers.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  // One updater per kernel: a second one is refused before it reads the
  // listing or opens a device. The lock goes with the process, however it
  // ends.
  const int lock = run_lock_take();
  int status = kStatusRefused;
  // The run's last line: a map that cannot be made ends the run with its
  // own.
  const char* last_line = "fwupdate end!";
  if (lock == kRunLockBusy) {
    report_line(kRunLockBusyLine);
  } else {
    pelk_mtd_info* partitions = nullptr;
    status = pelk_create_mtd_info(&partitions);
    if (status != kStatusOk) {
      last_line = "Create MTD information failed!";
    } else {
      status = burn_table(table, partitions, mode == kModeCheck);
    }
    pelk_destroy_mtd_info(partitions);
  }
  report_line(last_line);
  report_flush();
  if (lock >= 0)
    close(lock);
  return status;
}
