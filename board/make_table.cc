// Writes a table-and-payload file for an updater build (-DIMAGE_TABLE=).
//
//   board_make_table OUT FIRST:LAST:SIZE...
//
// One entry per argument, in order: the range FIRST..LAST (inclusive) and
// SIZE bytes of data; SIZE 0 makes an erase-only entry. Numbers are C
// integer literals. Each entry's data is generated noise of its own, laid
// back to back in the payload after a short unused lead, so that every
// entry has a distinct, non-zero offset.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

constexpr size_t kPayloadStart = 512;
constexpr int kMaxEntries = 25;
constexpr uint32_t kUnusedLead = 0x40;

void put_le32(std::vector<unsigned char>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    (*out)[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

// Parses "FIRST:LAST:SIZE"; 0 on success.
int parse_entry(const char* text, uint32_t* first, uint32_t* last,
                uint32_t* size) {
  char* end = nullptr;
  const unsigned long long a = std::strtoull(text, &end, 0);
  if (*end != ':')
    return -1;
  const unsigned long long b = std::strtoull(end + 1, &end, 0);
  if (*end != ':')
    return -1;
  const unsigned long long c = std::strtoull(end + 1, &end, 0);
  if (*end != '\0' || a > UINT32_MAX || b > UINT32_MAX || c > UINT32_MAX)
    return -1;
  *first = static_cast<uint32_t>(a);
  *last = static_cast<uint32_t>(b);
  *size = static_cast<uint32_t>(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc - 2;
  if (argc < 2 || entries > kMaxEntries) {
    std::fprintf(stderr, "usage: board_make_table OUT FIRST:LAST:SIZE... "
                         "(at most %d entries)\n", kMaxEntries);
    return 2;
  }
  std::vector<unsigned char> out(kPayloadStart + kUnusedLead, 0);
  put_le32(&out, 0, static_cast<uint32_t>(entries) * 20);
  uint32_t data_offset = kUnusedLead;
  for (int k = 0; k < entries; ++k) {
    uint32_t first = 0, last = 0, size = 0;
    if (parse_entry(argv[2 + k], &first, &last, &size) != 0) {
      std::fprintf(stderr, "board_make_table: bad entry '%s'\n", argv[2 + k]);
      return 2;
    }
    const size_t at = 4 + 20 * static_cast<size_t>(k);
    put_le32(&out, at, 0xb0a7d000u + static_cast<uint32_t>(k));
    put_le32(&out, at + 4, data_offset);
    put_le32(&out, at + 8, size);
    put_le32(&out, at + 12, first);
    put_le32(&out, at + 16, last);
    uint32_t x = 0x2545f491u * static_cast<uint32_t>(k + 1);
    for (uint32_t i = 0; i < size; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      out.push_back(static_cast<unsigned char>(x));
    }
    data_offset += size;
  }
  std::ofstream file(argv[1], std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()),
             static_cast<std::streamsize>(out.size()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "board_make_table: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
