// Image tables built in memory for tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "image_table.h"

inline std::vector<unsigned char> make_table(
    const std::vector<image_entry>& entries,
    size_t payload_length,
    uint32_t table_size_override = 0) {
  std::vector<unsigned char> bytes(kPayloadOffset + payload_length, 0);
  // An override of 0 means none: two entries then give 2 * kEntryBytes. Any other value is stored
  // as it is, so a test can claim a size that its entries do not have.
  const uint32_t table_size =
      table_size_override ? table_size_override
                          : static_cast<uint32_t>(entries.size() * kEntryBytes);
  std::memcpy(bytes.data(), &table_size, 4);
  // The entries must end within the kPayloadOffset + payload_length bytes allocated above.
  for (size_t k = 0; k < entries.size(); ++k)
    std::memcpy(bytes.data() + kFirstEntryOffset + k * kEntryBytes, &entries[k],
                kEntryBytes);
  return bytes;
}
