/*
 * Turns argument text into numbers and writes whole files, reporting failure by return value.
 */
#include "command_io.h"

#include <cstdio>
#include <cstdlib>

#include "file_text.h"

int parse_number(const char* text, unsigned long long* out) {
  char* end = nullptr;
  *out = std::strtoull(text, &end, 0);
  // Text without digits leaves end at text; "12k" stops at k, so both fail.
  return end != text && *end == '\0' ? 0 : -1;
}

int write_bytes(const std::vector<char>& bytes, const char* path) {
  if (!write_file_text(path, bytes.data(), bytes.size())) {
    std::printf("cannot write %s\n", path);
    return 2;
  }
  return 0;
}
