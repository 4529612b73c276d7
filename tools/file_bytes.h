// Whole files in and out of memory.
#pragma once

#include <string>
#include <vector>

// Reads the whole file. 0, or -1 with "PATH: reason" in *error.
int read_file_bytes(const std::string& path,
                    std::vector<unsigned char>* out,
                    std::string* error);

// Writes bytes to path through a temporary file beside it that is then
// renamed, so that a failed run leaves no half-written file.
// 0, or -1 with "PATH: reason" in *error.
int write_file_bytes(const std::string& path,
                     const std::vector<unsigned char>& bytes,
                     std::string* error);
