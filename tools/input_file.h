// Reading an input file whole, never more than a bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kInputTooLarge = -2;

// Reads the whole file at path when it holds at most limit bytes.
// A folder or a device (/dev/zero, a disk, a terminal) is refused before
// a byte is read; a regular file is judged by its size first; anything
// else (a pipe) is read at most limit + 1 bytes. Returns 0; -1 with
// "PATH: reason" in *error; or kInputTooLarge with the size found in
// *error ("0x00400000 bytes", or "more than 0x00001000 bytes").
int read_input_file(const std::string& path,
                    uint64_t limit,
                    std::vector<unsigned char>* out,
                    std::string* error);
