// The device call of a sealed update: one piece placed block by block,
// leaving blocks that already hold their data, and reading back what it
// wrote. Unsealed tables keep pelk_flash_erase and pelk_flash_write.
#pragma once

#include <cstdint>

#include "progress.h"

struct update_mode {
  bool skip_unchanged;  // read each block first; leave those that match
  bool verify;          // read back every written run
};

// What a piece's placing did, added up per entry for the report.
struct piece_work {
  uint32_t blocks_changed;
  uint32_t blocks_unchanged;
  uint32_t bytes_erased;
  uint32_t bytes_written;
};

// Places the piece [start_off, end_off) of the partition behind dev_path:
// the blocks that must hold len bytes from payload + data_off and then
// 0xff (an erase-only piece: 0xff throughout). Blocks that differ are
// erased and written in runs of adjacent blocks, one MEMERASE and one
// write per run. Adds to *work. 0, -1, -2, -3, -4, -6 or -7.
int pelk_flash_update(const char* dev_path,
                      uint32_t start_off,
                      uint32_t end_off,
                      const unsigned char* payload,
                      uint32_t data_off,
                      uint32_t len,
                      bool erase_only,
                      update_mode mode,
                      piece_work* work,
                      progress_line* progress);
