// A device's partitions as the updater will see them, from a copy of its
// /proc/mtd, with what the preview needs besides: each partition's name
// and erase-block size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mtd_partitions.h"

struct partition_info {
  pelk_mtd_info* mtd;   // the updater's own record, with its columns
  std::string label;    // "mtd2", the line's label and the device path's
  std::string name;     // the quoted name; empty when the line has none
  uint32_t erasesize;   // 0 when unknown
  bool erasesize_zero;  // the listing's erasesize column says 0
};

// Owns the updater's partition list; partitions follow it in order.
struct flash_layout {
  flash_layout() = default;
  flash_layout(const flash_layout&) = delete;
  flash_layout& operator=(const flash_layout&) = delete;
  ~flash_layout() { pelk_destroy_mtd_info(head); }

  pelk_mtd_info* head = nullptr;
  std::vector<partition_info> partitions;
};

// What flash_layout_parse returns for a copy that the updater refuses
// before any device (labels out of place, no header line, too long).
constexpr int kLayoutRefused = 1;
// What flash_layout_read returns for a file that is no copy of /proc/mtd
// as the kernel writes it: an update, or a shell prompt copied with it.
constexpr int kLayoutWrongKind = 2;

// Builds the map with the updater's own reader, which also takes each
// line's erase size and name. 0; -1 with *error; kLayoutRefused with the
// updater's reason in *error (no path, no period) and no partitions.
int flash_layout_parse(FILE* listing, flash_layout* out, std::string* error);
// The same from a file; a folder, a device or a copy larger than
// kMaxListingBytes is refused as the updater refuses it; a file that is
// no copy (tools/input_kind.h) with kLayoutWrongKind and why in *error.
int flash_layout_read(const std::string& path,
                      flash_layout* out,
                      std::string* error);

// Applies "--erase-size" values: "N" for every partition, or "mtdK=N" for
// the partition of /dev/mtdK. 0, or -1 with *error.
int flash_layout_set_erase_size(flash_layout* layout,
                                const std::string& arg,
                                std::string* error);
