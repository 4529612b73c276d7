// Little-endian 32-bit words in byte buffers, as image tables hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline uint32_t le32_at(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

// The word at byte `at`; the caller has made sure that at + 4 <= size.
inline uint32_t le32_at(const std::vector<unsigned char>& bytes, size_t at) {
  return le32_at(bytes.data() + at);
}

inline void put_le32(unsigned char* p, uint32_t value) {
  for (size_t i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(value >> (8 * i));
}
