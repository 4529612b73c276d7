// Host side of the emulated board.
//
//   board_check pattern SIZE OUT
//     Writes the old flash contents for SIZE bytes of flash to OUT.
//   board_check noise SIZE SEED OUT
//     Writes SIZE bytes of noise, a sequence of its own for each SEED, to
//     OUT: data for a generated update's files.
//   board_check verify TABLE ERASE_KIB LAYOUT EXIT RUN_DIR
//     Compares what the guest recorded in RUN_DIR (report, exit,
//     proc_mtd, offsets, mtd0, mtd1, ...) with the run worked out from
//     TABLE and the layout alone, byte for byte. EXIT is the exit status
//     the scenario is written for; the worked-out run must agree with it.
//     Prints a summary per partition. Exit status 0 when all matches.
//   board_check pieces TABLE ERASE_SIZE LAYOUT
//     Prints the device calls the updater makes for TABLE on the layout,
//     one piece a line: /dev/mtdN START_OFF ERASE_LEN DATA_OFF LEN
//     (decimal; DATA_OFF is relative to the payload), worked out by the
//     oracle. Exit status 0, or 1 when a piece is not on erase blocks or
//     a range runs out of partitions.
//   board_check placed MANIFEST LAYOUT RUN_DIR
//     Checks the flash dumped in RUN_DIR against the manifest itself:
//     every 'write' file's bytes at its start address, every 'erase'
//     range all 0xff. Prints one line per entry. Exit status 0 when all
//     are there.
//   board_check verify-chip TABLE ERASE_KIB LAYOUT EXIT RUN_DIR CHIP
//   board_check placed-chip MANIFEST LAYOUT CHIP
//     The same, with the flash read from CHIP, the whole chip's file as
//     the SPI NOR board leaves it, in place of the partitions' dumps;
//     verify-chip also checks that every byte past the partitions still
//     holds the old contents.
//   board_check unpack TABLE OUT_MANIFEST
//     Writes a manifest that packs to the same entries as TABLE, with
//     each entry's data as a file beside it (OUT_MANIFEST.K.bin): an
//     image table made into an update description, so that fwpack can
//     pack the reference table again, sealed or not.
//   board_check blocks-differ CHIP_A CHIP_B BLOCK_SIZE
//     Prints how many blocks of BLOCK_SIZE bytes differ between the two
//     files (of one size): the blocks an update still had to do at a
//     power cut.
#include <string>

#include "board_commands.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pattern" && argc == 4)
    return write_pattern(argv[2], argv[3]);
  if (mode == "noise" && argc == 5)
    return write_noise(argv[2], argv[3], argv[4]);
  if (mode == "verify" && argc == 7)
    return verify(argv[2], argv[3], argv[4], argv[5], argv[6], nullptr);
  if (mode == "verify-chip" && argc == 8)
    return verify(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
  if (mode == "pieces" && argc == 5)
    return pieces(argv[2], argv[3], argv[4]);
  if (mode == "placed" && argc == 5)
    return placed(argv[2], argv[3], argv[4], nullptr);
  if (mode == "placed-chip" && argc == 5)
    return placed(argv[2], argv[3], "", argv[4]);
  if (mode == "unpack" && argc == 4)
    return unpack(argv[2], argv[3]);
  if (mode == "blocks-differ" && argc == 5)
    return blocks_differ(argv[2], argv[3], argv[4]);
  std::printf(
      "usage: board_check pattern SIZE OUT\n"
      "       board_check noise SIZE SEED OUT\n"
      "       board_check verify TABLE ERASE_KIB LAYOUT EXIT RUN_DIR\n"
      "       board_check pieces TABLE ERASE_SIZE LAYOUT\n"
      "       board_check placed MANIFEST LAYOUT RUN_DIR\n"
      "       board_check verify-chip TABLE ERASE_KIB LAYOUT EXIT RUN_DIR "
      "CHIP\n"
      "       board_check placed-chip MANIFEST LAYOUT CHIP\n"
      "       board_check unpack TABLE OUT_MANIFEST\n"
      "       board_check blocks-differ CHIP_A CHIP_B BLOCK_SIZE\n");
  return 2;
}
