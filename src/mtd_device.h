// The device calls: what the updater does to one piece of a partition
// through the partition's MTD character device. A plain table's pieces
// are erased, or erased and written, whole; a sealed table's are placed
// block by block.
#pragma once

#include <cstdint>

#include "block_walk.h"
#include "burn_plan.h"
#include "image_table.h"
#include "progress.h"

// The check of a device before anything is erased: opens it for writing
// as the device calls do and asks its geometry, which must say writable,
// `size` bytes and, unless `erasesize` is 0, that erase size. 0, or the
// status and line the device call would end with (-1 cannot be opened or
// read-only, -2 no usable answer), or -1 with a refusal line for another
// geometry.
int pelk_flash_check(const char* dev_path, uint32_t size, uint32_t erasesize);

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

// Programs length bytes of data at offset without erasing (NOR: bits
// go from 1 to 0 only; the caller makes sure the data clears bits only)
// and reads them back. 0, -1, -2, -6 or -7.
int pelk_flash_program(const char* dev_path,
                       uint32_t offset,
                       const unsigned char* data,
                       uint32_t length);

// How a sealed table's pieces are placed.
struct update_mode {
  bool skip_unchanged;        // read each block first; leave those that match
  bool verify;                // read back every written run
  bool compare_only = false;  // open for reading and write nothing: the first
                              // differing block ends the walk with
                              // kFlashDiffers
};

constexpr int kFlashDiffers = 1;  // not a failure

// The rest of the update after the entry being placed: the checked table
// from byte position `from` on, over the partition list.
struct update_rest {
  image_table_view table;
  uint32_t from;
  const pelk_mtd_info* partitions;
};

// Places a sealed table's piece on its partition: the blocks that must
// hold the piece's data from payload and then 0xff (an erase-only piece:
// 0xff throughout). Blocks that differ are erased and written in runs of
// adjacent blocks, one MEMERASE and one write per run; with skip-unchanged,
// a block that holds what the whole update (`rest`) leaves in it is left
// alone too. Adds to *work and shows the phases on *progress. 0, -1, -2,
// -3, -4, -6 or -7; a read-back that fails or comes back short is -7 with
// its own line. With compare_only: 0 when the piece holds its data (as
// skip-unchanged decides it), kFlashDiffers when not, or a failure of the
// device's opening.
int pelk_flash_update(const burn_piece& piece,
                      const unsigned char* payload,
                      update_mode mode,
                      const update_rest& rest,
                      piece_work* work,
                      progress_line* progress);
