/*
 * Builds a small ELF file in memory and runs elf_find_section on it whole, patched and cut short.
 * The intact file must give back exactly the table's bytes. Each patch damages one field and must
 * bring the error of the check that guards it, while the cut files need only be refused.
 */
#include "elf_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes the low n bytes of v, lowest first, as the reader expects them; at + n must lie within
// the vector.
void put(std::vector<unsigned char>* b, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    (*b)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A 32-bit ARM relocatable file: header, the table bytes, the section
// name table, then three section headers (null, .image.table, .shstrtab).
std::vector<unsigned char> elf32(const std::string& table) {
  // The explicit length keeps the NULs: 1 + 12 + 1 + 9 + 1 = 24 bytes, which puts the two names at
  // offsets 1 and 14.
  const std::string names = std::string("\0.image.table\0.shstrtab\0", 24);
  const size_t table_at = 52;
  // The parts lie back to back: an 11-byte table puts the names at 63, the headers at 87 and the
  // end of the file at 207.
  const size_t names_at = table_at + table.size();
  const size_t headers_at = names_at + names.size();
  // The zero fill already makes the null section header, and leaves the fields not set below at 0.
  std::vector<unsigned char> b(headers_at + 3 * 40, 0);
  std::memcpy(b.data(),
              "\x7f"
              "ELF\x01\x01\x01",
              7);
  put(&b, 16, 1, 2);   // ET_REL
  put(&b, 18, 40, 2);  // EM_ARM
  put(&b, 32, headers_at, 4);
  put(&b, 40, 52, 2);  // e_ehsize
  put(&b, 46, 40, 2);  // e_shentsize
  put(&b, 48, 3, 2);   // e_shnum
  put(&b, 50, 2, 2);   // e_shstrndx
  std::memcpy(b.data() + table_at, table.data(), table.size());
  std::memcpy(b.data() + names_at, names.data(), names.size());
  // Headers 1 and 2, after the null one; within each, the file offset is at 16 and the size at 20.
  const size_t s1 = headers_at + 40, s2 = headers_at + 80;
  put(&b, s1 + 0, 1, 4);  // ".image.table"
  put(&b, s1 + 4, 1, 4);  // SHT_PROGBITS
  put(&b, s1 + 16, table_at, 4);
  put(&b, s1 + 20, table.size(), 4);
  put(&b, s2 + 0, 14, 4);  // ".shstrtab"
  put(&b, s2 + 4, 3, 4);   // SHT_STRTAB
  put(&b, s2 + 16, names_at, 4);
  put(&b, s2 + 20, names.size(), 4);
  return b;
}

TEST(ElfSection, FindsTheTableSection) {
  const std::vector<unsigned char> b = elf32("TABLE-BYTES");
  size_t offset = 0, size = 0;
  std::string error;
  ASSERT_EQ(elf_find_section(b.data(), b.size(), ".image.table", &offset, &size,
                             &error),
            0)
      << error;
  EXPECT_EQ(std::string(b.begin() + static_cast<long>(offset),
                        b.begin() + static_cast<long>(offset + size)),
            "TABLE-BYTES");
  // The same file has no .text, so a miss must name the section asked for.
  EXPECT_EQ(
      elf_find_section(b.data(), b.size(), ".text", &offset, &size, &error),
      -1);
  EXPECT_EQ(error, "no section .text");
}

TEST(ElfSection, RefusesDamagedFilesWithoutReadingOutsideThem) {
  const std::vector<unsigned char> good = elf32("0123456789abcdef");
  // The header, the 16-byte table and the names put the section headers at 92; headers + 40 is
  // .image.table and headers + 80 is .shstrtab.
  const size_t headers = 52 + 16 + 24;
  // Each case writes the low n bytes of value at `at`. For example, 8 at 46 makes the entry size
  // smaller than the 40 bytes a header needs, and a name offset of 0x7fffffff gets its section
  // skipped, so the search ends without a match.
  struct {
    const char* what;
    size_t at, n;
    uint64_t value;
    const char* error;
  } const cases[] = {
      {"big-endian", 5, 1, 2, "not a little-endian ELF file"},
      {"class", 4, 1, 3, "unknown ELF class"},
      {"no headers", 32, 4, 0, "no section headers"},
      {"headers past the end", 32, 4, 0xfffffff0,
       "section headers lie outside the file"},
      {"small entries", 46, 2, 8, "section headers lie outside the file"},
      {"too many", 48, 2, 0xfff0, "section headers lie outside the file"},
      {"name table index", 50, 2, 7, "no section name table"},
      {"name table offset", headers + 80 + 16, 4, 0xffffff00,
       "section name table lies outside the file"},
      {"table past the end", headers + 40 + 20, 4, 0x10000,
       "section .image.table lies outside the file"},
      {"table offset wraps", headers + 40 + 16, 4, 0xffffffff,
       "section .image.table lies outside the file"},
      {"name past its table", headers + 40, 4, 0x7fffffff,
       "no section .image.table"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the damage from adding up.
    std::vector<unsigned char> b = good;
    put(&b, c.at, c.value, c.n);
    size_t offset = 0, size = 0;
    std::string error;
    EXPECT_EQ(elf_find_section(b.data(), b.size(), ".image.table", &offset,
                               &size, &error),
              -1)
        << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  // Every truncation of the file is refused, never read past.
  for (size_t length = 0; length < good.size(); ++length) {
    size_t offset = 0, size = 0;
    std::string error;
    // The section headers end the file, so even 211 of its 212 bytes leave the last one
    // incomplete.
    EXPECT_EQ(elf_find_section(good.data(), length, ".image.table", &offset,
                               &size, &error),
              -1)
        << length;
  }
}

}  // namespace
