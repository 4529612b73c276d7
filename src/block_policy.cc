#include "block_policy.h"

#include "image_table.h"

namespace {

// Whether the 16 bytes at a differ from those at b, or from 0xff when b
// is null. Both are aligned for words, so each word is one load.
bool chunk_differs(const unsigned char* a, const unsigned char* b) {
  a = static_cast<const unsigned char*>(
      __builtin_assume_aligned(a, alignof(uint32_t)));
  b = static_cast<const unsigned char*>(
      __builtin_assume_aligned(b, alignof(uint32_t)));
  if (b == nullptr)
    return (word_at(a) & word_at(a + 4) & word_at(a + 8) & word_at(a + 12)) !=
           0xffffffffu;
  return ((word_at(a) ^ word_at(b)) | (word_at(a + 4) ^ word_at(b + 4)) |
          (word_at(a + 8) ^ word_at(b + 8)) |
          (word_at(a + 12) ^ word_at(b + 12))) != 0;
}

bool aligned(const unsigned char* p) {
  return reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0;
}

// The first of n bytes at a that differs from the byte at b, or from 0xff
// when b is null; n when all match. Once a is aligned for words, and b
// too, 16 bytes are compared at a time and only the chunk that differs is
// searched byte by byte.
uint32_t first_difference(const unsigned char* a,
                          const unsigned char* b,
                          uint32_t n) {
  uint32_t i = 0;
  for (; i < n && !aligned(a + i); ++i) {
    if (a[i] != (b != nullptr ? b[i] : 0xff))
      return i;
  }
  if (b == nullptr || aligned(b + i)) {
    for (; n - i >= 16; i += 16) {
      if (chunk_differs(a + i, b != nullptr ? b + i : nullptr))
        break;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != (b != nullptr ? b[i] : 0xff))
      return i;
  }
  return n;
}

}  // namespace

uint32_t block_first_difference(const piece_target& t,
                                uint32_t at,
                                const unsigned char* flash,
                                uint32_t count) {
  const uint32_t data =
      at < t.len ? (t.len - at < count ? t.len - at : count) : 0;
  if (data != 0) {
    const uint32_t d = first_difference(flash, t.data + at, data);
    if (d != data)
      return d;
  }
  return data + first_difference(flash + data, nullptr, count - data);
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
