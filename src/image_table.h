// Layout of the image table that is linked into the .image.table section:
// a 4-byte table_size, image_entry records from byte 4, the payload from
// byte 512. All words are little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the image table is read in place as little-endian words");

struct image_entry {
  uint32_t reservations;         // not interpreted, only printed
  uint32_t offset;               // data offset from the first payload byte
  uint32_t size;                 // data length; 0 makes an erase-only entry
  uint32_t flash_start_address;  // first byte of the target range
  uint32_t flash_end_address;    // last byte of the target range, inclusive
};

constexpr size_t kEntryBytes = 20;       // one image_entry
constexpr size_t kFirstEntryOffset = 4;  // entry k lies at 4 + 20 * k
constexpr size_t kPayloadOffset = 512;   // the payload starts here
constexpr uint32_t kMaxTableSize = 500;  // 25 whole entries fit before 512

static_assert(sizeof(image_entry) == kEntryBytes);
static_assert(offsetof(image_entry, offset) == 4);
static_assert(offsetof(image_entry, size) == 8);
static_assert(offsetof(image_entry, flash_start_address) == 12);
static_assert(offsetof(image_entry, flash_end_address) == 16);
static_assert(kFirstEntryOffset + kMaxTableSize <= kPayloadOffset);
static_assert(kFirstEntryOffset + kMaxTableSize + kEntryBytes > kPayloadOffset);

// The word at p, which need not be aligned for it. Always inlined, so
// that a caller whose pointer is known to be aligned gets one load.
[[gnu::always_inline]] inline uint32_t word_at(const unsigned char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// A table and payload as the burner sees them: a view of bytes that may
// come from the program's own section or, in host tools, from a file.
struct image_table_view {
  const unsigned char* base;  // byte 0 of the table
  size_t length;              // bytes from base to the end of the payload
};

// Reads entry k's record at byte position p = 20 * k of the entry array.
// The caller has made sure that 4 + p + 20 <= length.
image_entry image_table_entry(const image_table_view& table, uint32_t p);

// The table_size word; the caller has made sure that length >= 4.
uint32_t image_table_size(const image_table_view& table);
