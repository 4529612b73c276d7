// What the updater will do with a table on a given flash layout: every
// device call in order, and the failure that ends the run, worked out
// with the updater's own cutting code and table check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "burn_plan.h"
#include "flash_layout.h"
#include "image_table.h"
#include "plan_overlap.h"

struct plan_piece {
  burn_piece cut;         // as the updater's cutting hands it out
  size_t partition;       // index into flash_layout::partitions
  bool erase_known;       // the partition's erase size is known
  uint32_t erase_length;  // bytes erased from start_off, if erase_known
  int status;             // 0, or kStatusMisaligned
};

struct plan_entry {
  uint32_t p;  // byte position in the entry array
  image_entry entry;
  std::vector<plan_piece> pieces;
  int status;           // 0, kStatusNotFound or kStatusMisaligned
  std::string failure;  // the line the updater prints, without newline
};

struct update_plan {
  bool table_ok;
  std::string table_problem;        // the updater's refusal line
  std::vector<plan_entry> entries;  // up to and including a failing one
  int status;                       // the run's status
  bool unchecked;                   // some piece's erase size was unknown
  entry_overlap overlap;            // entries that destroy each other
};

// Works the plan out, and finds entries that destroy each other. Never
// touches a device.
void plan_build(const image_table_view& table,
                const flash_layout& layout,
                update_plan* plan);

// The process exit status for a run status: its low 8 bits.
constexpr int plan_exit_status(int status) {
  return status & 0xff;
}
