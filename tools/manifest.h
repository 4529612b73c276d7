// The manifest of an update: one line per image table entry, in table
// order.
//
//   # comment
//   write FILE at START..END [reservations N]
//   write FILE at START +LENGTH [reservations N]
//   erase START..END [reservations N]
//   erase START +LENGTH [reservations N]
//   option verify off
//   option skip-unchanged off
//   option compatible STRING   (the device tree's compatible string)
//   option release N           (an A/B update's release, decimal, from 1;
//                               one older than the device's confirmed
//                               release is refused)
//   option downgrade on|off    (with a release: take it over a newer
//                               confirmed one)
//   option retry on|off        (an A/B update: armed again after the
//                               bootloader went back from the slot it
//                               was tried on)
//
// An A/B update (tools/manifest_slots.h) names its two slots, the
// bootloader's environment, and writes only into the slots, at offsets
// from the slot's start; each such line is an entry in each slot:
//
//   slot a START..END | START +LENGTH
//   slot b START..END | START +LENGTH
//   environment RANGE RANGE [flags counter|active-obsolete]
//                                  (the two copies of the environment, and
//                                  how the bootloader reads their flags:
//                                  its counter, or the active and obsolete
//                                  states of its parallel-NOR reader)
//   write FILE at slot START..END | START +LENGTH [reservations N]
//   erase slot START..END | START +LENGTH [reservations N]
//
// A slot of several ranges (kernel-a and rootfs-a apart, the other
// slot's ranges between them) names each range once in each slot, of one
// size in both, and each entry names the range it is written into, at
// offsets from that range's start (the whole range without them):
//
//   slot a NAME at RANGE
//   slot b NAME at RANGE
//   write FILE at slot NAME [START..END | START +LENGTH] [reservations N]
//   erase slot NAME [START..END | START +LENGTH] [reservations N]
//
// A slot is either one range or named ranges, alike in both slots. The
// word before 'at' is the range's name; the RANGE after it may name a
// partition as any range outside a slot ('slot a kernel at kernel-a').
//
// END is the range's last byte, inclusive, as the image table stores it.
// FILE is relative to the manifest's folder unless it is absolute.
//
// With a copy of the device's /proc/mtd (fwpack --proc-mtd), a RANGE
// outside a slot (in 'write', 'erase', 'slot a|b' and 'environment'
// lines) may name a partition by its quoted name in the listing:
//
//   NAME                  the whole partition
//   NAME START..END       a range inside it, from the partition's start
//   NAME START +LENGTH
//
// e.g. 'write kernel.img at kernel', 'erase rootfs', 'slot a kernel-a',
// 'write env.img at u-boot-env 0 +64K'. A name is a word that does not
// start with a digit or '+' and holds no '..'; a partition whose name
// has blanks or '#' in it, or is 'slot', cannot be named.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image_table.h"

struct flash_layout;

constexpr uint32_t kDefaultReservations = 0x12345678;
// The entries of a plain table: as many as the updater reads.
constexpr size_t kMaxManifestEntries = kMaxTableSize / kEntryBytes;
// 25 entries need a few KiB; comments may take more, but not without end.
constexpr size_t kMaxManifestBytes = 1 << 20;

// An entry's end that stands for the end of the slot range it names
// ('write FILE at slot NAME'); no range given in a manifest ends there.
constexpr uint32_t kWholeSlotRange = UINT32_MAX;

struct manifest_entry {
  int line;          // 1-based line of the manifest
  bool erase_only;   // an 'erase' line: no data
  std::string file;  // FILE as written; empty for 'erase'
  std::string path;  // FILE resolved against the manifest's folder
  uint32_t start;    // first byte of the range
  uint32_t end;      // last byte of the range, inclusive
  uint32_t reservations;
  // In an A/B update: 0 for slot a, 1 for slot b; -1 outside the slots.
  // While parsing, 0 marks a line whose range is from the slot's start.
  int slot = -1;
  int twin = -1;  // slot b's entry: the slot a entry whose data it shares
  std::string partition{};  // the partition the range names; "": addresses
  // In an A/B update: the slot range written into, as an index in
  // manifest::slot_ranges, and its name as the line gives it ("": the
  // slot of one range).
  int slot_range = -1;
  std::string slot_range_name{};
};

// A range named by a line of its own; line 0: not given.
struct manifest_range {
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive
  int line = 0;
  std::string partition{};  // the partition the range names; "": addresses
};

// A range of both slots: where slot a and slot b hold it, of one size.
// name "": a slot of one range ('slot a RANGE').
struct manifest_slot_range {
  std::string name;
  manifest_range in[2];  // in slot a, in slot b
};

struct manifest {
  std::string name;  // the manifest's path, for messages
  std::vector<manifest_entry> entries;
  bool verify = true;          // a sealed table's updater reads back
  bool skip_unchanged = true;  // and leaves blocks that already match
  // The line of the option that set each flag, 0 when none did. Each
  // option may be given once.
  int verify_line = 0;
  int skip_unchanged_line = 0;
  std::string compatible;   // the device the update is for; "": any
  int compatible_line = 0;  // its manifest line
  manifest_range slots[2];  // slot a's and slot b's first range
  std::vector<manifest_slot_range> slot_ranges;  // in the order named
  manifest_range environment[2];  // its two copies, from one line
  // The copies' flags are U-Boot's parallel-NOR active and obsolete
  // states (env/flash.c), not the counter of its other readers.
  bool env_active_obsolete = false;
  uint32_t release = 0;  // the update's release; 0: none
  int release_line = 0;
  bool downgrade = false;  // taken over a newer confirmed release
  int downgrade_line = 0;
  bool retry = false;  // armed again after the bootloader went back
  int retry_line = 0;
};

// Parses manifest text. name is used in messages, base_dir to resolve
// FILE, layout (when not null) to place the ranges that name partitions;
// without it a name is refused. 0, or -1 with "NAME:LINE: message" in
// *error.
int manifest_parse(std::string_view name,
                   std::string_view text,
                   std::string_view base_dir,
                   manifest* out,
                   std::string* error,
                   const flash_layout* layout = nullptr);

// Reads and parses the manifest file at path. 0 or -1 with *error.
int manifest_read(const std::string& path,
                  manifest* out,
                  std::string* error,
                  const flash_layout* layout = nullptr);

// "NAME:LINE: message", the form of every manifest error.
std::string manifest_error(std::string_view name,
                           int line,
                           std::string_view message);
