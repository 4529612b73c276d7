// The flash contents board_check writes: the old contents the boards'
// flash starts from, and noise for a generated update's files.
#include <cstdint>
#include <vector>

#include "board_commands.h"
#include "command_io.h"
#include "expected_flash.h"

int write_pattern(const char* size_text, const char* path) {
  unsigned long long size = 0;
  if (parse_number(size_text, &size) != 0 || size > UINT32_MAX) {
    std::printf("bad flash size '%s'\n", size_text);
    return 2;
  }
  std::vector<char> bytes(size);
  for (unsigned long long a = 0; a < size; ++a)
    bytes[a] = static_cast<char>(old_flash_byte(static_cast<uint32_t>(a)));
  return write_bytes(bytes, path);
}

// A xorshift sequence: no byte value favoured, no period an offset error
// could hide in, and different for each seed.
int write_noise(const char* size_text,
                const char* seed_text,
                const char* path) {
  unsigned long long size = 0, seed = 0;
  if (parse_number(size_text, &size) != 0 || size > UINT32_MAX ||
      parse_number(seed_text, &seed) != 0 || seed == 0 || seed > 0xffff) {
    std::printf("bad noise size '%s' or seed '%s' (1..65535)\n", size_text,
                seed_text);
    return 2;
  }
  std::vector<char> bytes(size);
  uint32_t x = 0x2545f491u * static_cast<uint32_t>(seed);
  for (unsigned long long i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  return write_bytes(bytes, path);
}
