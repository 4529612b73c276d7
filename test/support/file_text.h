// Whole files read and written as bytes held in a string.
#pragma once

#include <cstddef>
#include <string>

// The whole file; false if it cannot be opened or read.
bool read_file_text(const std::string& path, std::string* text);

// Creates or replaces the file with exactly these bytes; false on failure.
bool write_file_text(const std::string& path, const void* data, size_t size);
bool write_file_text(const std::string& path, const std::string& text);
