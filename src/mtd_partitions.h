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
};

// Reads "/proc/mtd" and stores the list's head in *head_out.
// 0, -1 (cannot open) or -2 (allocation failed, nothing kept).
int pelk_create_mtd_info(pelk_mtd_info** head_out);

// Builds the list from a /proc/mtd text held in memory. The first line
// that does not have the kernel's form ends the listing. 0 or -2.
int pelk_parse_mtd_info(const char* text,
                        size_t length,
                        pelk_mtd_info** head_out);

// The same from what an open descriptor reads, up to its end.
int pelk_read_mtd_info(int fd, pelk_mtd_info** head_out);

// Frees the list that head leads, as built by the functions above (an
// empty head too). Always 0.
int pelk_destroy_mtd_info(pelk_mtd_info* head);
