// board_check blocks-differ: the blocks an update still had to do at a
// power cut.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "board_commands.h"
#include "command_io.h"
#include "file_text.h"

// Holds both files in memory and compares them block by block; the count is only printed, so files
// that differ still give 0.
int blocks_differ(const char* a_path,
                  const char* b_path,
                  const char* block_text) {
  std::string a, b;
  unsigned long long block = 0;
  // A block size of 0 would keep the loop below from ever advancing.
  if (parse_number(block_text, &block) != 0 || block == 0 ||
      block > UINT32_MAX) {
    std::printf("bad block size '%s'\n", block_text);
    return 2;
  }
  if (!read_file_text(a_path, &a) || !read_file_text(b_path, &b) ||
      a.size() != b.size()) {
    std::printf("cannot read %s and %s, or their sizes differ\n", a_path,
                b_path);
    return 2;
  }
  uint64_t count = 0;
  for (uint64_t at = 0; at < a.size(); at += block) {
    // The last block may be short: 10 bytes in blocks of 4 are compared as 4, 4 and 2.
    const uint64_t n = std::min<uint64_t>(block, a.size() - at);
    if (a.compare(at, n, b, at, n) != 0)
      ++count;
  }
  std::printf("%" PRIu64 "\n", count);
  return 0;
}
