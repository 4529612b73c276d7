/*
 * Picks the run mode from the command line and prints what the help and check modes show.
 * run_args_mode needs only argv, and help_table only the table and its flags; check_plan also
 * takes the partitions, cuts each entry into pieces with a burn cursor and calls pelk_flash_update
 * only for a skip-unchanged table. Their text goes through report, so it may stay buffered until a
 * flush. The index printed for an entry is its byte offset in the table, a multiple of
 * kEntryBytes, not its ordinal.
 */
#include "run_args.h"

#include <cstring>

#include "boot_slot.h"
#include "report.h"
#include "table_binding.h"
#include "table_seal.h"

const char kHelpOptions[] =
    "  --check    make every check of a run and print its plan; write nothing\n"
    "  --help     print this\n"
    "  --version  print the version\n"
    "One option at most; -- ends them. No option: update the flash.";

// An argument is accepted only if it is a known option, no option came before it and it doesn't
// follow --. So "--check --help" is refused at --help and "-- --check" at --check, while "--check
// --" gives kModeCheck.
run_mode run_args_mode(int argc, char** argv) {
  // Must keep the order of run_mode from kModeCheck on, because the index is added to kModeCheck:
  // --help at 1 becomes kModeHelp. The loop's bound of 3 is the length of this array.
  constexpr const char* kOptions[] = {"--check", "--help", "--version"};
  run_mode mode = kModeRun;
  for (int i = 1; i < argc; ++i) {
    // `--` ends the options: what follows it is not one, and the program
    // takes nothing else.
    const bool ended = std::strcmp(argv[i], "--") == 0;
    if (ended && i + 1 == argc)
      break;
    const char* arg = argv[ended ? i + 1 : i];
    run_mode next = kModeRefused;
    for (int k = 0; k < 3 && !ended && mode == kModeRun; ++k)
      if (std::strcmp(arg, kOptions[k]) == 0)
        next = static_cast<run_mode>(kModeCheck + k);
    if (next == kModeRefused) {
      char shown[200];
      format_escaped(shown, sizeof shown, arg, std::strlen(arg));
      report("Argument '%s' refused: see fwupdate --help.\n", shown);
      return kModeRefused;
    }
    mode = next;
  }
  return mode;
}

// A binding or slot record that can't be read ends the account with its problem line, before any
// entry is listed.
void help_table(const image_table_view& table, bool sealed, uint32_t flags) {
  const auto on = [flags](uint32_t flag) {
    return (flags & flag) != 0 ? "on" : "off";
  };
  if (sealed)
    report("verify %s, skip-unchanged %s\n", on(kSealVerify),
           on(kSealSkipUnchanged));
  // Holds the failure's line or, once the binding is read, each escaped name in turn.
  char problem[kTableProblemChars];
  table_binding binding;
  if ((flags & kSealBound) != 0) {
    if (table_binding_read(table, &binding, problem) != 0) {
      report_line(problem);
      return;
    }
    if (binding.compatible_length != 0) {
      format_escaped(problem, sizeof problem, binding.compatible,
                     binding.compatible_length);
      report("bound to compatible \"%s\"\n", problem);
    }
    // table_binding_next moves this pointer on, so the partitions have to be read in sequence.
    const unsigned char* at = binding.first;
    for (uint32_t k = 0; k < binding.partitions; ++k) {
      const binding_partition part = table_binding_next(&at);
      format_escaped(problem, sizeof problem, part.name, part.name_length);
      report("bound to mtd%u: %08x %08x \"%s\"\n", k, part.size, part.erasesize,
             problem);
    }
  }
  slot_record record{};
  const bool slots = (flags & kSealSlots) != 0;
  if (slots) {
    if (slot_record_read(table, nullptr, &record) != 0) {
      report_line(kSlotRecordRefused);
      return;
    }
    report(
        "slots a, b; environment copies 0x%08x, 0x%08x of 0x%08x bytes, "
        "flags %s\n",
        record.env_copy[0], record.env_copy[1], record.env_size,
        (flags & kSealEnvActiveObsolete) != 0 ? "active/obsolete" : "counter");
    if ((flags & kSealRelease) != 0)
      report("release %u, downgrade %s\n", word_at(table.base + kReleaseOffset),
             on(kSealDowngrade));
  }
  const uint32_t table_size = image_table_size(table);
  for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
    const image_entry e = image_table_entry(table, p);
    report("index:%d 0x%08x..0x%08x size:0x%08x", static_cast<int>(p),
           e.flash_start_address, e.flash_end_address, e.size);
    // The entry's bit in slot_entries[1] picks the letter: clear gives kSlotNames[0], set gives
    // kSlotNames[1].
    if (slots)
      report(" slot %c",
             kSlotNames[(record.slot_entries[1] >> (p / kEntryBytes)) & 1u]);
    report_line("");
  }
}

int check_plan(const image_table_view& table,
               const pelk_mtd_info* partitions,
               const update_mode* mode,
               const ab_run& ab,
               bool confirmed) {
  // Size 0 skips the loop, so a confirmed run lists no pieces but still reaches the closing line.
  const uint32_t table_size = confirmed ? 0 : image_table_size(table);
  for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
    if (!ab_places(ab, p))
      continue;
    burn_cursor cursor;
    burn_cut_begin(&cursor, image_table_entry(table, p), partitions);
    burn_piece piece;
    while (burn_cut_next(&cursor, &piece) == kCutPiece) {
      // Without skip-unchanged this value stands, and the piece is listed as to be erased or
      // written with no look at the flash.
      int status = kFlashDiffers;
      // Read as the run reads it: a block that holds what the whole
      // update leaves there is left alone.
      if (mode && mode->skip_unchanged) {
        piece_work work{};
        status = pelk_flash_update(
            piece, table.base + kPayloadOffset, {true, false, true},
            {table, p + static_cast<uint32_t>(kEntryBytes), partitions}, &work,
            nullptr);
        // A negative status ends the plan here, so the line that says the check passed isn't
        // printed.
        if (status < 0)
          return status;
      }
      // end_off is one past the last byte, hence the - 1. kStatusOk is tested first, so an
      // erase-only piece that already matches is shown as holding its data.
      report("index:%d %s 0x%08x..0x%08x: %s\n", static_cast<int>(p),
             piece.partition->dev_path, piece.start_off, piece.end_off - 1,
             status == kStatusOk ? "holds its data"
             : piece.erase_only  ? "to be erased"
                                 : "to be written");
    }
  }
  if (ab.on)
    report("boot to be switched to slot %c\n", kSlotNames[ab.target]);
  report_line("Check passed: nothing was erased or written.");
  return kStatusOk;
}
