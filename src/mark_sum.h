// The keyed universal sums a sealed run keeps of each 64 KiB mark of its
// digested bytes (src/payload_copy.h): NH, the sum over pairs of 32-bit
// words of (m0 + k0) * (m1 + k1) mod 2^64, once with the key from the
// pair's own word and once from two words on. The bulk of a re-check:
// ARM code built for speed (src/CMakeLists.txt).
#pragma once

#include <cstdint>

#include "table_seal.h"

// Adds the sums of p[0, n) to `sums`, with key[0] the word of the key for
// p's first word (key[n / 4 + 3] the last read). `p` is word-aligned; a
// short last pair is read with zeros.
void mark_sum_add(seal_mark& sums,
                  const uint32_t* key,
                  const unsigned char* p,
                  uint32_t n);
