// The partition map built from /proc/mtd.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status.h"

// One partition, in flash addresses. The list runs in /proc/mtd order
// and the partitions lie back to back from address 0.
struct pelk_mtd_info {
  uint32_t start;  // first byte
  uint32_t end;    // one past the last byte
  char* dev_path;  // "/dev/mtdN", owned by the record
  pelk_mtd_info* next;
  // The line's other columns, which the checks of a sealed table compare.
  uint32_t erasesize;     // 0 when the line lists none
  bool erasesize_listed;  // the line has an erase-size column
  uint32_t name_length;
  const char* name;  // between the line's first and last '"', not terminated
};

// The most of /proc/mtd that is read. The kernel writes a header line and
// then one line per MTD device, "mtd%d: %8.8llx %8.8x \"%s\"\n": at most
// 3 + 10 + 2 + 16 + 1 + 8 + 2 + 2 bytes around the device's name. It sets
// no limit on the devices or on a name's length, but names are labels of
// tens of bytes and a board has tens of devices: a mebibyte holds 4096
// devices whose names are 200 bytes long. A longer listing is refused,
// never cut. The pages are mapped for the list (their address space is
// reserved, not filled) and only those read stay mapped.
constexpr size_t kMaxListingBytes = size_t{1} << 20;

// Why a listing is refused (no newline, no terminating period).
constexpr size_t kListingProblemChars = 128;
using listing_problem = char[kListingProblemChars];

// Reads "/proc/mtd" and stores the list's head in *head_out. 0; -1 when
// it cannot be opened or is refused (see pelk_parse_mtd_info), with its
// line printed; -2 (allocation failed, nothing kept).
int pelk_create_mtd_info(pelk_mtd_info** head_out);

// Builds the list from a /proc/mtd text held in memory. The first line is
// the header; the first later line that does not have the kernel's form
// ends the listing. Each device is the one its line names: a header line
// labelled like a device, a line whose label is not mtd0:, mtd1:, ... in
// line order, or a text longer than kMaxListingBytes is refused with -1
// and the reason in *problem. 0, -1 or -2.
int pelk_parse_mtd_info(const char* text,
                        size_t length,
                        pelk_mtd_info** head_out,
                        listing_problem& problem);

// The same from what an open descriptor reads, up to its end.
int pelk_read_mtd_info(int fd,
                       pelk_mtd_info** head_out,
                       listing_problem& problem);

// Frees the list that head leads, as built by the functions above (an
// empty head too). Always 0.
int pelk_destroy_mtd_info(pelk_mtd_info* head);

// Reads what fd holds, up to its end or a failed read, into pages mapped
// for it, `bound` + 1 bytes, at *pages. The length read (bound + 1 when
// the file is longer than `bound`), or -1 when no pages could be mapped.
// Otherwise the caller unmaps the bound + 1 bytes at *pages.
long read_whole(int fd, size_t bound, char** pages);
