// What a sealed updater run must do, worked out from the table file and
// the flash before the run, without the updater's own code: each piece
// is compared block by block with what a plain run leaves there, and only
// the runs of differing blocks are erased and written again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash_model.h"

// One erase block a piece covers: its partition and flash address.
struct model_block {
  size_t partition;
  uint64_t at;
  uint32_t length;
};

// The blocks a piece erases in a plain run (model_erase_length), first
// to last: the units a sealed run compares and rewrites.
std::vector<model_block> model_piece_blocks(
    const model_piece& piece,
    const std::vector<model_partition>& layout);

// How the run decides. Without skip_unchanged every block counts as
// differing; first_block_differs counts the run's first block as
// differing whatever it holds, as a failed read of it does.
struct sealed_decisions {
  bool skip_unchanged = true;
  bool first_block_differs = false;
};

struct sealed_expectation {
  std::vector<unsigned char> flash;  // as a plain run leaves it
  std::vector<std::string> calls;    // erase, seek and write, as logged
  std::string out;                   // standard output, byte for byte
};

// The run of an updater carrying `table` (the table-and-payload file's
// bytes, seal included) on `before`, a flash of `layout`. False when the
// bytes are shorter than the 512-byte table area.
bool expect_sealed_run(const std::vector<unsigned char>& table,
                       const std::vector<model_partition>& layout,
                       const std::vector<unsigned char>& before,
                       const sealed_decisions& decisions,
                       sealed_expectation* out);
