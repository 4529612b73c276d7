// U-Boot environment copies built in memory for the tests: the header
// (CRC-32 of the data, flag), the variables and the closing empty string,
// then padding. Needs src/ (uboot_env.h), like table_bytes.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uboot_env.h"

// A valid copy of `size` bytes holding `data` (the variables, each with
// its NUL, without the closing empty string), padded with `pad`.
inline std::vector<unsigned char> env_copy_bytes(uint32_t size,
                                                 const std::string& data,
                                                 uint8_t flag,
                                                 unsigned char pad = 0) {
  std::vector<unsigned char> copy(size, pad);
  std::copy(data.begin(), data.end(), copy.begin() + kEnvHeaderBytes);
  copy[kEnvHeaderBytes + data.size()] = 0;
  copy[kEnvFlagOffset] = flag;
  const uint32_t crc =
      env_crc32(copy.data() + kEnvHeaderBytes, size - kEnvHeaderBytes);
  for (size_t i = 0; i < 4; ++i)
    copy[i] = static_cast<unsigned char>(crc >> (8 * i));
  return copy;
}

// U-Boot's parallel-NOR choice of two good copies (env/flash.c,
// env_flash_init), as its source has it: 0 or 1, -1 when it places
// neither. The tests' oracle for the active-obsolete flags.
inline int parallel_nor_choice(uint8_t f0, uint8_t f1) {
  if (f0 == 1 && f1 == 0)
    return 0;
  if (f0 == 0 && f1 == 1)
    return 1;
  if (f0 == f1 || f0 == 0xff)
    return 0;
  return f1 == 0xff ? 1 : -1;
}
