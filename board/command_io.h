// What the board_check commands share: a number from an argument and a
// whole file written.
#pragma once

#include <vector>

// Parses a C integer literal that is the whole text. 0 or -1.
int parse_number(const char* text, unsigned long long* out);

// Writes bytes as the whole file at path. 0, or 2 after a message.
int write_bytes(const std::vector<char>& bytes, const char* path);
