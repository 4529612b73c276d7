// Writes a table-and-payload file for an end-to-end test updater:
//   make_test_table OUTPUT PAYLOAD_LENGTH TABLE_SIZE ENTRY...
// TABLE_SIZE is a number or "auto" (20 per entry); each ENTRY is
// RESERVATIONS:OFFSET:SIZE:START:END. Numbers in C notation (0x.. hex).
// Entries are written whole even when TABLE_SIZE covers fewer bytes; the
// payload (from byte 512) is a fixed pseudo-random pattern.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_text.h"
#include "le_words.h"

namespace {

constexpr size_t kPayloadOffset = 512;
constexpr size_t kMaxEntries = (kPayloadOffset - 4) / 20;

bool parse_word(const std::string& text, uint32_t* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || errno != 0 || *end != '\0' || v > UINT32_MAX)
    return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s OUTPUT PAYLOAD_LENGTH TABLE_SIZE|auto "
               "RES:OFFSET:SIZE:START:END...\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4)
    return usage(argv[0]);
  uint32_t payload_length = 0;
  if (!parse_word(argv[2], &payload_length))
    return usage(argv[0]);
  const size_t entries = static_cast<size_t>(argc - 4);
  if (entries > kMaxEntries) {
    std::fprintf(stderr, "at most %zu entries fit the table area\n",
                 kMaxEntries);
    return 2;
  }
  uint32_t table_size = static_cast<uint32_t>(20 * entries);
  if (std::string(argv[3]) != "auto" && !parse_word(argv[3], &table_size))
    return usage(argv[0]);

  std::vector<unsigned char> table(kPayloadOffset + payload_length, 0);
  put_le32(table.data(), table_size);
  for (size_t k = 0; k < entries; ++k) {
    std::string spec = argv[4 + k];
    uint32_t words[5];
    for (int w = 0; w < 5; ++w) {
      const size_t colon = spec.find(':');
      if ((colon == std::string::npos) != (w == 4) ||
          !parse_word(spec.substr(0, colon), &words[w])) {
        std::fprintf(stderr, "bad entry '%s'\n", argv[4 + k]);
        return 2;
      }
      spec = colon == std::string::npos ? "" : spec.substr(colon + 1);
    }
    for (int w = 0; w < 5; ++w)
      put_le32(table.data() + 4 + 20 * k + 4 * w, words[w]);
  }
  // xorshift32: every byte differs from its neighbours and from erased flash
  // often enough that misplaced data shows.
  uint32_t x = 0x9e3779b9;
  for (size_t i = kPayloadOffset; i < table.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    table[i] = static_cast<unsigned char>(x);
  }

  if (!write_file_text(argv[1], table.data(), table.size())) {
    std::fprintf(stderr, "%s: cannot write\n", argv[1]);
    return 1;
  }
  return 0;
}
