// Writes the reference image table: four entries (a 4 KB boot block, a
// small configuration block, a kernel image and a file-system image) over
// a payload of 0x7f5a90 bytes. The bytes are generated, not stored, and
// the same every time.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kSectionLength = 0x7f5c90;
constexpr uint32_t kPayloadOffset = 512;

struct row {
  uint32_t offset, size, start, end;
};
constexpr row kRows[] = {
    {0x00005e44, 0x00001000, 0x00001000, 0x00001fff},
    {0x00006e44, 0x00000444, 0x00080000, 0x000bffff},
    {0x00007288, 0x002e5774, 0x000c0000, 0x003bffff},
    {0x002ec9fc, 0x00509070, 0x003c0000, 0x00a3ffff},
};

void put_le(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_be(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * (3 - i)));
}

// xorshift32: cheap, fixed, and rarely 0xff, so erased flash shows.
void fill_noise(unsigned char* p, size_t n, uint32_t seed) {
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = static_cast<unsigned char>(x);
  }
}

// The short descriptive record at the end of an image: name, version and
// date texts in fixed 32-byte fields.
void put_record(unsigned char* end,
                const char* name,
                const char* version,
                const char* date) {
  unsigned char* p = end - 96;
  std::memset(p, 0, 96);
  std::memcpy(p, name, std::strlen(name));
  std::memcpy(p + 32, version, std::strlen(version));
  std::memcpy(p + 64, date, std::strlen(date));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::vector<unsigned char> table(kSectionLength, 0);
  unsigned char* payload = table.data() + kPayloadOffset;
  const uint32_t payload_length = kSectionLength - kPayloadOffset;

  put_le(table.data(), sizeof kRows / sizeof kRows[0] * 20);
  for (size_t k = 0; k < sizeof kRows / sizeof kRows[0]; ++k) {
    unsigned char* e = table.data() + 4 + 20 * k;
    put_le(e + 0, 0x12345678);
    put_le(e + 4, kRows[k].offset);
    put_le(e + 8, kRows[k].size);
    put_le(e + 12, kRows[k].start);
    put_le(e + 16, kRows[k].end);
  }
  fill_noise(payload, payload_length, 0x2545f491);

  // Boot block and configuration block: noise with a tag in front.
  std::memcpy(payload + kRows[0].offset, "BOOT", 4);
  std::memcpy(payload + kRows[1].offset, "CONF", 4);

  // Kernel: a length word, then a legacy U-Boot header (big-endian).
  unsigned char* kernel = payload + kRows[2].offset;
  const uint32_t kernel_size = kRows[2].size;
  put_le(kernel, kernel_size - 4);
  unsigned char* header = kernel + 4;
  std::memset(header, 0, 64);
  put_be(header + 0, 0x27051956);                  // magic
  put_be(header + 8, 1700000000);                  // time
  put_be(header + 12, kernel_size - 4 - 64 - 96);  // data size
  put_be(header + 16, 0x80008000);                 // load address
  put_be(header + 20, 0x80008000);                 // entry point
  header[28] = 5;                                  // OS: Linux
  header[29] = 2;                                  // CPU: ARM
  header[30] = 2;                                  // type: kernel
  std::memcpy(header + 32, "Linux-demo", 10);
  put_record(kernel + kernel_size, "kernel", "2.6.36-demo", "2026-12-15");

  // File system: CramFS superblock magic and signature.
  unsigned char* fs = payload + kRows[3].offset;
  const uint32_t fs_size = kRows[3].size;
  put_le(fs + 0, 0x28cd3d45);
  put_le(fs + 4, fs_size - 96);
  std::memcpy(fs + 16, "Compressed ROMFS", 16);
  put_record(fs + fs_size, "rootfs", "1.0.0-demo", "2026-12-15");

  FILE* out = std::fopen(argv[1], "wb");
  if (!out || std::fwrite(table.data(), 1, table.size(), out) != table.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
