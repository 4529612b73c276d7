/*
 * Follows an ELF file from its header to the section headers, from there to the name table, and
 * then to the header whose name matches. Both ELF classes take the same path: an elf_class holds
 * the field offsets, and read_section uses them to fill one common section_header. Offsets and
 * sizes taken from the file are 64-bit and go through fits() before they are followed, so the
 * order of the checks matters.
 */
#include "elf_section.h"

#include <cstring>

namespace {

constexpr unsigned char kClass32 = 1;
constexpr unsigned char kClass64 = 2;
constexpr unsigned char kLittleEndian = 1;
constexpr uint32_t kSectionNoBits = 8;     // SHT_NOBITS
constexpr uint32_t kIndexEscape = 0xffff;  // SHN_XINDEX

// Starts at the last byte, the most significant one: bytes 34 12 give 0x12, then 0x1234. n may be
// at most 8.
uint64_t read_le(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;)
    v = v << 8 | p[i];
  return v;
}

// The fields read from a section header, either class.
struct section_header {
  uint32_t name;
  uint32_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
};

// Field offsets of the two ELF classes.
struct elf_class {
  size_t header_size;  // e_ehsize minimum
  size_t shoff_at, shoff_len;
  size_t shentsize_at, shnum_at, shstrndx_at;
  size_t section_size;                                // minimum e_shentsize
  size_t sh_offset_at, sh_size_at, sh_link_at, word;  // word: address size
};

// Values follow the order of the members: in the 32-bit class the section header offset is 4 bytes
// at 32, in the 64-bit class 8 bytes at 40.
constexpr elf_class kElf32{52, 32, 4, 46, 48, 50, 40, 16, 20, 24, 4};
constexpr elf_class kElf64{64, 40, 8, 58, 60, 62, 64, 24, 32, 40, 8};

section_header read_section(const unsigned char* p, const elf_class& c) {
  return {static_cast<uint32_t>(read_le(p, 4)),
          static_cast<uint32_t>(read_le(p + 4, 4)),
          read_le(p + c.sh_offset_at, c.word),
          read_le(p + c.sh_size_at, c.word),
          static_cast<uint32_t>(read_le(p + c.sh_link_at, 4))};
}

// Subtracting avoids the sum offset + size, which could wrap. With length 100, offset 90 and size
// 20, the test is 20 <= 10 and fails.
bool fits(uint64_t offset, uint64_t size, size_t length) {
  return offset <= length && size <= length - offset;
}

}  // namespace

bool elf_is_elf(const unsigned char* data, size_t length) {
  return length >= 4 && std::memcmp(data,
                                    "\x7f"
                                    "ELF",
                                    4) == 0;
}

int elf_find_section(const unsigned char* data,
                     size_t length,
                     std::string_view name,
                     size_t* offset,
                     size_t* size,
                     std::string* error) {
  // The class and byte order are read from bytes 4 and 5 next, so the magic's four bytes alone are
  // not enough.
  if (!elf_is_elf(data, length) || length < 16) {
    *error = "not an ELF file";
    return -1;
  }
  if (data[5] != kLittleEndian) {
    *error = "not a little-endian ELF file";
    return -1;
  }
  const elf_class* c = data[4] == kClass32   ? &kElf32
                       : data[4] == kClass64 ? &kElf64
                                             : nullptr;
  if (!c) {
    *error = "unknown ELF class";
    return -1;
  }
  if (length < c->header_size) {
    *error = "truncated ELF header";
    return -1;
  }
  const uint64_t shoff = read_le(data + c->shoff_at, c->shoff_len);
  const uint64_t shentsize = read_le(data + c->shentsize_at, 2);
  uint64_t shnum = read_le(data + c->shnum_at, 2);
  uint64_t shstrndx = read_le(data + c->shstrndx_at, 2);
  if (shoff == 0) {
    *error = "no section headers";
    return -1;
  }
  // This makes shentsize nonzero for the division below and proves that section 0 is in the file
  // before it is read.
  if (shentsize < c->section_size || !fits(shoff, shentsize, length)) {
    *error = "section headers lie outside the file";
    return -1;
  }
  // Section 0 carries the real count and string table index when they do
  // not fit the ELF header's 16-bit fields.
  const section_header first = read_section(data + shoff, *c);
  if (shnum == 0)
    shnum = first.size;
  if (shstrndx == kIndexEscape)
    shstrndx = first.link;
  // The division comes first so that the product cannot overflow: 1000 bytes with 40-byte headers
  // allow at most 25.
  if (shnum > length / shentsize || !fits(shoff, shnum * shentsize, length)) {
    *error = "section headers lie outside the file";
    return -1;
  }
  if (shstrndx >= shnum) {
    *error = "no section name table";
    return -1;
  }
  const section_header names =
      read_section(data + shoff + shstrndx * shentsize, *c);
  // A NOBITS section takes no space in the file, so its offset leads to no bytes of its own.
  if (names.type == kSectionNoBits || !fits(names.offset, names.size, length)) {
    *error = "section name table lies outside the file";
    return -1;
  }
  const char* strings = reinterpret_cast<const char*>(data + names.offset);
  for (uint64_t k = 0; k < shnum; ++k) {
    const section_header s = read_section(data + shoff + k * shentsize, *c);
    // A header with a bad name offset is skipped, not refused, so it does not hide a good section
    // after it.
    if (s.name >= names.size)
      continue;
    const size_t room = static_cast<size_t>(names.size - s.name);
    const size_t n = strnlen(strings + s.name, room);
    // n == room means that no terminator came before the end of the name table, so the name is
    // incomplete.
    if (n == room || std::string_view(strings + s.name, n) != name)
      continue;
    // The extent is checked for the matching section alone; damage to the others does not stop the
    // search.
    if (s.type == kSectionNoBits || !fits(s.offset, s.size, length)) {
      *error = "section " + std::string(name) + " lies outside the file";
      return -1;
    }
    *offset = static_cast<size_t>(s.offset);
    *size = static_cast<size_t>(s.size);
    return 0;
  }
  *error = "no section " + std::string(name);
  return -1;
}
