// The columns of /proc/mtd that the partition map does not keep: each
// line's erase size and name. Read for sealed tables only, into a fixed
// buffer with no allocation and no stdio.
#pragma once

#include <cstddef>
#include <cstdint>

#include "table_binding.h"

constexpr size_t kListingBytes = 4096;  // some 90 lines of the kernel's
constexpr size_t kMaxListed = kMaxBindingPartitions;

struct mtd_listing {
  char text[kListingBytes];
  size_t count;  // lines read, in listing order
  listed_partition parts[kMaxListed];
  uint32_t sizes[kMaxListed];  // each line's size column
};

// Parses `length` bytes of out->text: the header is skipped, and the
// first line without a label, a size and an erase size (or with no
// newline) ends the lines read. The name is what lies between the line's
// first and last double quote.
void mtd_listing_parse(mtd_listing* out, size_t length);

// Reads path (/proc/mtd) into out->text and parses it; a file that cannot
// be read gives no lines.
void mtd_listing_read(const char* path, mtd_listing* out);

// Reads up to `size` bytes of the file at path into buf. The count, or -1
// when the file cannot be opened or read.
long read_small_file(const char* path, char* buf, size_t size);
