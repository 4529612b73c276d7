// The bootloader's redundant environment, as U-Boot keeps it in flash:
// two copies of the same size, each
//
//   0  crc   CRC-32 (zlib's, little-endian) of bytes 5..size-1
//   4  flag  which copy is newer (below)
//   5  data  "name=value\0" ... then an empty string ("\0"), then
//            padding up to the copy's end
//
// U-Boot pads with 0x00 and so does env_build; libubootenv leaves
// whatever its buffer held, so a reader stops at the empty string and
// never looks at the padding (the CRC still covers it).
//
// Which copy is current (U-Boot's env_import_redund): a copy whose CRC
// does not match is not a copy; of two good copies, 0 beats 255, else the
// larger flag wins, and equal flags go to the first copy. U-Boot's own
// save on NOR leaves 1 in the copy it wrote and programs the other's flag
// to 0; a cut between the two leaves both at 1 (the first copy wins).
// env_next_flag gives the flag that beats the current copy's under that
// rule for every value, so a single write of the other copy switches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_table.h"

constexpr uint32_t kEnvHeaderBytes = 5;  // crc, flag
constexpr uint32_t kEnvFlagOffset = 4;
// The smallest copy holds an empty environment; the largest is what the
// updater reads into memory (two copies on its stack).
constexpr uint32_t kEnvMinBytes = kEnvHeaderBytes + 2;
constexpr uint32_t kEnvMaxBytes = 0x20000;

// zlib's CRC-32 of `length` bytes, bit by bit (no table).
uint32_t env_crc32(const unsigned char* data, size_t length);

// Whether the copy's stored CRC matches its data (size >= kEnvMinBytes).
inline bool env_copy_valid(const unsigned char* copy, uint32_t size) {
  return env_crc32(copy + kEnvHeaderBytes, size - kEnvHeaderBytes) ==
         word_at(copy);
}

// The copy U-Boot takes: 0 or 1, or -1 when neither is valid.
constexpr int env_current(bool valid0,
                          uint8_t flag0,
                          bool valid1,
                          uint8_t flag1) {
  if (!valid0 || !valid1)
    return valid0 ? 0 : valid1 ? 1 : -1;
  if (flag0 == 255 && flag1 == 0)
    return 1;
  if (flag1 == 255 && flag0 == 0)
    return 0;
  return flag1 > flag0 ? 1 : 0;
}

// The flag that makes a copy beat one whose flag is `current`.
constexpr uint8_t env_next_flag(uint8_t current) {
  return static_cast<uint8_t>(current + 1);
}

// U-Boot's parallel-NOR environment (env/flash.c) reads the flags as two
// states instead: its save writes the new copy as active (1) and then
// programs the old copy's flag to obsolete (0), one byte without an erase.
// Of two good copies: active over obsolete, equal flags the first, then a
// flag still erased (255) wins. Any other pair is not placed (-2): the
// bootloader's choice is then left to chance.
constexpr uint8_t kEnvFlagActive = 1;
constexpr uint8_t kEnvFlagObsolete = 0;
constexpr uint8_t kEnvFlagErased = 255;
constexpr int kEnvFlagsUnplaced = -2;
constexpr int env_current_active_obsolete(bool valid0,
                                          uint8_t flag0,
                                          bool valid1,
                                          uint8_t flag1) {
  if (!valid0 || !valid1)
    return valid0 ? 0 : valid1 ? 1 : -1;
  if (flag0 == kEnvFlagActive && flag1 == kEnvFlagObsolete)
    return 0;
  if (flag0 == kEnvFlagObsolete && flag1 == kEnvFlagActive)
    return 1;
  if (flag0 == flag1 || flag0 == kEnvFlagErased)
    return 0;
  return flag1 == kEnvFlagErased ? 1 : kEnvFlagsUnplaced;
}

// How the variables of a valid copy read. U-Boot (himport_r) skips
// blanks before a name, takes "name" and "name=" as deleting the variable,
// and gives a name met twice its later value; the updater matches names
// exactly and puts its own settings first. So a copy is only taken when
// both read it alike: each entry "name=value" with a non-empty name that
// starts with no blank, or a comment ("#" first, skipped by U-Boot), and
// the entries ended by an empty string.
enum env_entries_result {
  kEnvEntriesOk = 0,
  kEnvEntriesNoEnd = -1,  // no empty string before the copy's end
  kEnvEntryMisread = -2,  // an entry U-Boot reads otherwise
};

// Checks the entries of `copy` (size bytes); *at: the offset in the copy
// of the entry that is misread.
env_entries_result env_entries_check(const unsigned char* copy,
                                     uint32_t size,
                                     uint32_t* at);

// The value of the variable `name` in a copy that env_entries_check
// accepts: its last entry of that name (as U-Boot keeps it), or null.
const char* env_value(const unsigned char* copy,
                      uint32_t size,
                      const char* name);

// The variables set are "name=value" each; "name=" (an empty value)
// removes the variable.
//
// Builds a copy in `out` (size bytes, not overlapping `from`): the
// settings, then the variables of the valid copy `from` in their order
// but those the settings name, the empty string, 0x00 padding, `flag` and
// the CRC. (Readers take the variables in any order; U-Boot sorts them
// when it saves.) 0, or -1 when they do not fit or `from`'s data has no
// empty string.
int env_build(const unsigned char* from,
              uint32_t size,
              const char* const* settings,
              uint32_t count,
              uint8_t flag,
              unsigned char* out);
