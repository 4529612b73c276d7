// Binding a packed table to the device it is made for (src/
// table_binding.h): the manifest's compatible string and, from a copy of
// the device's /proc/mtd, the layout of every partition from mtd0 through
// the last one the update touches: an entry writes or erases it, or, for
// an A/B update, one of the environment's copies lies in it.
#pragma once

#include <string>
#include <vector>

#include "flash_layout.h"
#include "manifest.h"
#include "table_binding.h"
#include "update_fit.h"

// A /proc/mtd copy's erase sizes as the updater's fit check takes them.
std::vector<partition_geometry> layout_geometry(const flash_layout& layout);

// Appends the binding record to `table` (the table area and the payload,
// not yet sealed) and writes its locator. `layout` may be null: only the
// compatible string is recorded. With a layout, an entry that the device
// could not take (the updater's own fit check) is refused with its
// manifest line. 0, or -1 with *error.
int table_bind(const manifest& m,
               const flash_layout* layout,
               const std::string& listing_name,
               std::vector<unsigned char>* table,
               std::string* error);
