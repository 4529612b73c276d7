// Packing a manifest into a table-and-payload file: table_size, the
// 20-byte entries, zero fill up to byte 512, then each entry's data back
// to back in table order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash_layout.h"
#include "manifest.h"

// Reads every entry's file and builds the bytes. With erase_size not 0,
// every range must start and end on erase-block boundaries. With `sealed`
// the table ends in a seal carrying the manifest's options, and holds at
// most 22 entries. A sealed table is bound (tools/table_bind.h) to the
// manifest's compatible string and to `layout`, a /proc/mtd copy named
// listing_name, when given; a plain table cannot be bound. Refuses what
// the updater's own table check refuses. 0, or -1 with *error
// ("NAME:LINE: message" for an entry's fault).
int table_pack(const manifest& m,
               uint32_t erase_size,
               std::vector<unsigned char>* out,
               std::string* error,
               bool sealed = false,
               const flash_layout* layout = nullptr,
               const std::string& listing_name = "");
