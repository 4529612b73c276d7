// Tables for the oracle's own tests: entries of reservations 0x12345678
// over a payload of 0x4000 bytes whose byte i is i % 251.
#pragma once

#include <cstdint>
#include <vector>

#include "le_words.h"

struct oracle_row {
  uint32_t offset, size, first, last;
};

// The table area (entries, then zeros) followed by the payload.
inline std::vector<unsigned char> oracle_test_table(
    const std::vector<oracle_row>& rows) {
  std::vector<unsigned char> t(512 + 0x4000, 0);
  put_le32(t.data(), static_cast<uint32_t>(rows.size() * 20));
  for (size_t k = 0; k < rows.size(); ++k) {
    unsigned char* entry = t.data() + 4 + 20 * k;
    put_le32(entry, 0x12345678);
    put_le32(entry + 4, rows[k].offset);
    put_le32(entry + 8, rows[k].size);
    put_le32(entry + 12, rows[k].first);
    put_le32(entry + 16, rows[k].last);
  }
  for (size_t i = 0; i < 0x4000; ++i)
    t[512 + i] = static_cast<unsigned char>(i % 251);
  return t;
}
