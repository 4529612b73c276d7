// Flash contents that no update leaves by chance: a xorshift sequence of
// its own for each seed, never 0xff and never 0 (bit 0 always set), so
// that an erase or a stray write shows in every byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<unsigned char> noise_bytes(size_t length, uint32_t seed) {
  std::vector<unsigned char> bytes(length);
  uint32_t x = seed;
  for (unsigned char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x | 0x01);
  }
  return bytes;
}
