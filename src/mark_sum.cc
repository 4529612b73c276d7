/*
 * Walks data and key together, eight bytes to two key words, holding both sums in locals until the
 * end.
 */
#include "mark_sum.h"

#include <cstring>

void mark_sum_add(seal_mark& sums,
                  const uint32_t* key,
                  const unsigned char* p,
                  uint32_t n) {
  const auto* w =
      static_cast<const unsigned char*>(__builtin_assume_aligned(p, 4));
  uint64_t s0 = sums[0];
  uint64_t s1 = sums[1];
  uint32_t m[2];
  for (uint32_t i = 0; i < n; i += 8, key += 2) {
    if (n - i >= 8) {
      std::memcpy(m, w + i, 8);
    } else {
      m[0] = m[1] = 0;
      std::memcpy(m, w + i, n - i);
    }
    // Each word plus its key wraps at 32 bits before widening: 0xffffffff + 2 gives 1.
    s0 += uint64_t{m[0] + key[0]} * uint32_t(m[1] + key[1]);
    s1 += uint64_t{m[0] + key[2]} * uint32_t(m[1] + key[3]);
  }
  sums[0] = s0;
  sums[1] = s1;
}
