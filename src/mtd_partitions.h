// The partition map built from /proc/mtd, and the two requests made of
// one partition through its MTD character device.
#pragma once

#include <cstdint>
#include <cstdio>

// Status codes shared by the whole program.
constexpr int kStatusOk = 0;
constexpr int kStatusNotFound = -1;      // open failed, or no partition
constexpr int kStatusRefused = -1;       // the image table is refused
constexpr int kStatusNoMemory = -2;      // allocation failed
constexpr int kStatusNotMtd = -2;        // no usable MEMGETINFO answer
constexpr int kStatusMisaligned = -3;    // piece not on erase-block bounds
constexpr int kStatusEraseFailed = -4;   // MEMERASE failed
constexpr int kStatusWriteFailed = -6;   // seek or write failed or short
constexpr int kStatusVerifyFailed = -7;  // read back differs from the data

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

// Builds the list from an open /proc/mtd text. The first line that does
// not have the kernel's form ends the listing. 0 or -2.
int pelk_parse_mtd_info(FILE* listing, pelk_mtd_info** head_out);

// Frees every record from head on. Always 0.
int pelk_destroy_mtd_info(pelk_mtd_info* head);

// Erases [start_off, end_off) of the partition behind dev_path.
// 0, -1, -2, -3 or -4.
int pelk_flash_erase(const char* dev_path,
                     uint32_t start_off,
                     uint32_t end_off);

// Erases as many blocks from start_off as len bytes need (never past
// end_off) and writes len bytes from payload + data_off at start_off.
// 0, -1, -2, -3, -4 or -6.
int pelk_flash_write(const char* dev_path,
                     uint32_t start_off,
                     uint32_t end_off,
                     const unsigned char* payload,
                     uint32_t data_off,
                     uint32_t len);

// The erase length of a write piece: len rounded up to whole erase
// blocks, but never more than the piece [start_off, end_off).
// erasesize must not be 0.
constexpr uint32_t pelk_erase_length(uint32_t start_off,
                                     uint32_t end_off,
                                     uint32_t len,
                                     uint32_t erasesize) {
  const uint64_t blocks = (uint64_t{len} + erasesize - 1) / erasesize;
  const uint64_t rounded = blocks * erasesize;
  const uint64_t piece = end_off >= start_off ? end_off - start_off : 0;
  return static_cast<uint32_t>(rounded < piece ? rounded : piece);
}
