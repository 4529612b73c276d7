#include "block_policy.h"

uint32_t block_first_difference(const piece_target& t,
                                uint32_t at,
                                const unsigned char* flash,
                                uint32_t count) {
  uint32_t i = 0;
  for (; i < count && at + i < t.len; ++i) {
    if (flash[i] != t.data[at + i])
      return i;
  }
  for (; i < count; ++i) {
    if (flash[i] != 0xff)
      return i;
  }
  return count;
}

bool run_add(run_builder* b, uint32_t index, bool differs, block_run* done) {
  if (differs) {
    if (b->open.blocks == 0)
      b->open.first = index;
    ++b->open.blocks;
    return false;
  }
  return run_end(b, done);
}

bool run_end(run_builder* b, block_run* done) {
  if (b->open.blocks == 0)
    return false;
  *done = b->open;
  b->open = {0, 0};
  return true;
}
