// Finding one section's bytes in an ELF file held in memory: 32- or
// 64-bit, little-endian, every header and offset checked against the
// file's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// True when the bytes start with the ELF magic.
bool elf_is_elf(const unsigned char* data, size_t length);

// Finds the section called name. 0 with its file offset and size (both
// within length), or -1 with *error.
int elf_find_section(const unsigned char* data,
                     size_t length,
                     std::string_view name,
                     size_t* offset,
                     size_t* size,
                     std::string* error);
